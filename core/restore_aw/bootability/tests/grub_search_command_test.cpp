// GRUB 2 "search" commands: how their words parse (key kind, key, variable),
// which words make no command, and how a key is rewritten to the label or
// UUID of the restored partition, in the configuration's text.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/grub_parser/config.h"
#include "core/restore_aw/bootability/grub_search_command.h"
#include "core/restore_aw/bootability/tests/boot_model_fakes.h"
#include "messages/core_products_zarn.h"
#include "messages/core_restore_aw_bootability.h"
#include "testing/trace_recorder.h"

namespace grub_search_command_test {

using boot_model_fakes::FakeLayout;
using boot_model_fakes::FakeMapping;
using boot_model_fakes::FakePartitionInfo;
using RestoreAnywhere::CreateGrubSearchCommand;
using RestoreAnywhere::GrubSearchCommand;

struct Parsed {
  std::shared_ptr<Grub::Config> config;
  std::shared_ptr<Grub::Command> command;
  std::shared_ptr<GrubSearchCommand> search;

  std::string Text() const {
    std::string text;
    EXPECT_FALSE(config->ToString(text).HasError());
    return text;
  }
};

// The one line as a GRUB 2 configuration; its first command.
Parsed ParseLine(const std::string& line) {
  Parsed p;
  EXPECT_FALSE(Grub::ParseConfiguration("set timeout=5\n" + line + "\n", p.config).HasError()) << line;
  for (auto it = p.config->Begin(); it != p.config->End(); ++it) {
    auto command = std::dynamic_pointer_cast<Grub::Command>(*it);
    if (command && command->GetType() == Grub::CommandType::Find) p.command = command;
  }
  EXPECT_TRUE(p.command) << line;
  if (p.command) p.search = CreateGrubSearchCommand(p.command, Grub::kGrub2);
  return p;
}

TEST(GrubSearchCommand, WordsParse) {
  constexpr int L = GrubSearchCommand::kLabel, U = GrubSearchCommand::kUuid, F = GrubSearchCommand::kFile;
  struct Case {
    std::string line;
    int kind;
    std::string key, variable;
  } cases[] = {
      {"search --no-floppy --fs-uuid --set=root 1b2c-33", U, "1b2c-33", "root"},
      // The word after "--set" is first the variable; with no key after it,
      // it is the key and the variable is root.
      {"search --fs-uuid --set 1b2c-33", U, "1b2c-33", "root"},
      {"search --fs-uuid --set boot 1b2c-33", U, "1b2c-33", "boot"},
      {"search -fs name /boot/grub/grub.cfg", F, "/boot/grub/grub.cfg", "name"},
      {"search --hint hd0,msdos1 --label BOOT", L, "BOOT", ""},
      {"search --label --hint-bios=hd0,msdos1 --hint-efi=hd0,gpt2 BOOT", L, "BOOT", ""},
      {"search -u -h hd0,1 abcd", U, "abcd", ""},
      {"search -n -l -s var MINE", L, "MINE", "var"},
      {"search --label -- -odd", L, "-odd", ""},
      {"search --label first -- -second", L, "first", ""},
      {"search --label - ", L, "-", ""},
      // The first flag set decides: label before UUID before file.
      {"search --file --fs-uuid --label X", L, "X", ""},
      {"search -fu X", U, "X", ""},
  };
  for (const Case& c : cases) {
    const Parsed p = ParseLine(c.line);
    ASSERT_TRUE(p.search) << c.line;
    EXPECT_EQ(p.search->GetSearchKind(), c.kind) << c.line;
    EXPECT_EQ(p.search->GetSpecString(), c.key) << c.line;
    EXPECT_EQ(p.search->GetVariableName(), c.variable) << c.line;
  }
}

TEST(GrubSearchCommand, WordsThatMakeNoCommand) {
  for (const char* line : {
           "search --label BOOT --hint",          // an option value missing at the end
           "search --foo --label BOOT",           // an unknown long option
           "search -x --label BOOT",              // an unknown short option
           "search --label",                      // no key
           "search --set=root BOOT",              // neither file, label nor UUID
           "search --no-floppy --set=root",
           "search -u -h",
       }) {
    const Parsed p = ParseLine(line);
    EXPECT_FALSE(p.search) << line;
  }
  // An empty word.
  Parsed empty = ParseLine("search --label BOOT");
  ASSERT_FALSE(empty.command->SetValues({"--label", "", "BOOT"}).HasError());
  EXPECT_FALSE(CreateGrubSearchCommand(empty.command, Grub::kGrub2));
  // Only GRUB 2 configurations have them.
  const Parsed p = ParseLine("search --label BOOT");
  EXPECT_FALSE(CreateGrubSearchCommand(p.command, Grub::kGrubLegacy));
  EXPECT_FALSE(CreateGrubSearchCommand(p.command, Grub::kElilo));
  EXPECT_FALSE(CreateGrubSearchCommand(nullptr, Grub::kGrub2));
}

TEST(GrubSearchCommand, FixupRewritesTheKeyToTheRestoredPartition) {
  FakeMapping mapping;
  auto restored = std::make_shared<FakePartitionInfo>(u"NEWBOOT", "9F8E-7D6C");
  mapping.byUuid["1b2c-33"] = restored;
  auto upper = std::make_shared<FakePartitionInfo>(u"", "ABCD-EF01");
  mapping.byUuid["ABCD-EF01"] = upper;
  mapping.byUuid["abcd-ef01"] = upper;
  mapping.byUuid["5555"] = std::make_shared<FakePartitionInfo>(u"", "");
  mapping.byLabel["BOOT"] = restored;
  mapping.byLabel["EMPTY"] = std::make_shared<FakePartitionInfo>(u"", "x");

  struct Case {
    std::string line;
    Common::MessageId result;
    std::string after;  // the line as written after the fixup
    bool traced;
  } cases[] = {
      {"search --no-floppy --fs-uuid --set=root 1b2c-33", 0, "search --no-floppy --fs-uuid --set=root 9f8e-7d6c",
       true},
      // Already the restored UUID in lower case: nothing changes, nothing is said.
      {"search --fs-uuid --set=root abcd-ef01", 0, "search --fs-uuid --set=root abcd-ef01",
       false},
      {"search --fs-uuid --set=root ABCD-EF01", 0, "search --fs-uuid --set=root abcd-ef01", true},
      {"search --label --set=root BOOT", 0, "search --label --set=root NEWBOOT", true},
      {"search --fs-uuid --set=root 5555", Msg::Id::BootabSetParametersFailed, "search --fs-uuid --set=root 5555",
       false},
      {"search --label EMPTY", Msg::Id::BootabSetParametersFailed, "search --label EMPTY", false},
      {"search -fs name /boot/grub/grub.cfg", Msg::Id::ZarnNotFound, "search -fs name /boot/grub/grub.cfg", false},
      {"search --label OTHER", Msg::Id::ZarnNotFound, "search --label OTHER", false},
  };
  for (const Case& c : cases) {
    Parsed p = ParseLine(c.line);
    ASSERT_TRUE(p.search) << c.line;
    testkit::TraceRecorder trace;
    EXPECT_EQ(p.search->Fixup(mapping).GetCode(), c.result) << c.line;
    EXPECT_EQ(p.Text(), "set timeout=5\n" + c.after) << c.line;
    EXPECT_EQ(!trace.lines.empty(), c.traced) << c.line;
  }

  // The trace line names both keys; a key of "--set=" keeps its prefix.
  Parsed p = ParseLine("search --fs-uuid --set=root 1b2c-33");
  testkit::TraceRecorder trace;
  ASSERT_FALSE(p.search->Fixup(mapping).HasError());
  ASSERT_EQ(trace.lines.size(), 1u);
  EXPECT_EQ(trace.lines[0].text, u"Changing device reference '1b2c-33' to '9f8e-7d6c'.");
  EXPECT_EQ(trace.lines[0].level, 2);
  EXPECT_EQ(trace.lines[0].category, 29u);
  EXPECT_EQ(p.search->GetSpecString(), "9f8e-7d6c");
  EXPECT_EQ(p.search->SetSpecString("").GetCode(), Msg::Id::BootabSetParametersFailed);
}

TEST(GrubSearchCommand, LayoutPartitionByTheKeyKind) {
  FakeLayout layout;
  auto boot = FakeLayout::Token(), data = FakeLayout::Token();
  layout.byLabel[u"BOOT"] = boot;
  layout.byLabel[u"Bö"] = data;
  layout.byUuid["1b2c-33"] = data;

  EXPECT_EQ(ParseLine("search --label --set=root BOOT").search->FindLayoutPartition(layout), boot);
  EXPECT_EQ(layout.uuidLookups, 0);
  EXPECT_EQ(ParseLine("search --label B\xc3\xb6").search->FindLayoutPartition(layout), data);
  EXPECT_EQ(ParseLine("search --fs-uuid 1b2c-33").search->FindLayoutPartition(layout), data);
  EXPECT_FALSE(ParseLine("search --fs-uuid 0000").search->FindLayoutPartition(layout));
  EXPECT_FALSE(ParseLine("search --file /1b2c-33").search->FindLayoutPartition(layout));
}

}  // namespace grub_search_command_test
