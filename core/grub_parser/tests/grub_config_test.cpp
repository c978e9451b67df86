// The configuration tree: what each dialect makes of a line, how the tree is
// changed, and how it is written back.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/grub_parser/config.h"
#include "core/grub_parser/factory.h"
#include "core/grub_parser/tests/grub_test_util.h"
#include "messages/core_grub_parser.h"

namespace {

using grub_test::ParseAs;
using grub_test::Picture;
using grub_test::Text;

// The first top-level entry of a parsed text, as a command or menu entry.
template <typename T>
T& First(Grub::Config& config) {
  // The tree must not be empty, since Begin() is dereferenced unchecked. A wrong entry kind throws
  // std::bad_cast and so fails the test. The reference points into the tree and is of no use once
  // that entry is erased or the config is replaced.
  return dynamic_cast<T&>(**config.Begin());
}

// In GRUB legacy "title" alone stays a plain command, because StartsSection needs a blank after
// the keyword. "title   " does start a section, and then GetRestOfString finds no title and the
// whole file fails. ELILO sections start at "image" and, as in legacy, end at an empty line or at
// the start of the next section.
TEST(GrubRecognitionTest, WhatEachDialectMakesOfALine) {
  struct Case {
    const char* what;
    int dialect;
    std::string text;
    // In a picture, C is a command with its type in hex, its name and, in parentheses, its values
    // split by "|"; V is a line kept verbatim; M[...] is a menu entry with its header first. Type
    // 102 is the end of an entry, and a dot behind it marks an end where the next section follows
    // without an empty line.
    std::string picture;  // or the failure below
    Common::MessageId failure = 0;
  };
  std::string deep, deeper;
  // None of these entries is closed, and a missing "}" is no error, so the depth alone decides:
  // kMaxMenuDepth open entries parse, one more gives GrubNoEntry.
  for (int i = 0; i < Grub::Grub2Factory::kMaxMenuDepth; ++i) deep += "menuentry a {\n";
  deeper = deep + "menuentry a {\n";
  const Case cases[] = {
      {"set root keeps its quotes; other names are variables", Grub::kGrub2,
       "set root='hd0,msdos1'\nset default=0\nset next_entry=", "C6:root('hd0,msdos1') Cd:default(0) Cd:next_entry()"},
      {"set without =", Grub::kGrub2, "set x\n", "", Msg::Id::GrubNotFound},
      {"set with an empty name is a variable", Grub::kGrub2, "set =x", "Cd:?(x)"},
      {"menuentry without {", Grub::kGrub2, "menuentry 'x'\n linux /a\n}\n",
       "M[C5:menuentry(x|'|) C1:linux(/a) C102:}\n()]"},
      {"blank tab } does not close", Grub::kGrub2, "menuentry 'x' {\n \t}\n}",
       "M[C5:menuentry(x|'| ) V \t} C102:}\n()]"},
      {"blanks } close", Grub::kGrub2, "menuentry 'x' {\n   }\nlinux /b",
       "M[C5:menuentry(x|'| ) C102:}\n()] C1:linux(/b)"},
      {"a submenu stays verbatim around its entries", Grub::kGrub2, "submenu 'S' {\n\tmenuentry 'x' {\n\t}\n}",
       "Vsubmenu 'S' { M[C5:menuentry(x|'| ) C102:}\n()] V}"},
      {"quotes and backslashes mean nothing in commands", Grub::kGrub2, "linux /a 'b c' \\\ninitrd /i",
       "C1:linux(/a|'b|c'|\\) C2:initrd(/i)"},
      {"an unquoted title", Grub::kGrub2, "menuentry Linux --class os {\n}",
       "M[C5:menuentry(Linux|'| --class os ) C102:}\n()]"},
      {"a double-quoted title with an apostrophe", Grub::kGrub2, "menuentry \"John's \\\"x\\\"\" --class x {\n}",
       "M[C5:menuentry(John's \"x\"|'| --class x ) C102:}\n()]"},
      {"pieces of one title word", Grub::kGrub2, "menuentry 'Foo'\\''s' a\\ b'{' {\n}",
       "M[C5:menuentry(Foo's|'| a\\ b'{' ) C102:}\n()]"},
      {"an open quote is no menu entry", Grub::kGrub2, "menuentry 'x {\n", "C5:menuentry('x|{)"},
      {"an empty title is no menu entry", Grub::kGrub2, "menuentry '' {", "C5:menuentry(''|{)"},
      {"blscfg", Grub::kGrub2, "blscfg", "Ce:blscfg()"},
      {"entries nested as deep as allowed", Grub::kGrub2, deep, ""},
      {"entries nested deeper", Grub::kGrub2, deeper, "", Msg::Id::GrubNoEntry},
      {"a title block ends at the first empty line", Grub::kGrubLegacy,
       "title A\nroot (hd0,0)\n   \nkernel /k\n\nfind /x",
       "M[C5:title(A|\"|) C6:root((hd0,0)) V    C1:kernel(/k) C102:()] C4:find(/x)"},
      {"two title blocks without an empty line", Grub::kGrubLegacy, "title A\nkernel /a\ntitle B\nkernel /b",
       "M[C5:title(A|\"|) C1:kernel(/a) C102:().] M[C5:title(B|\"|) C1:kernel(/b)]"},
      {"the keyword ends at =", Grub::kGrubLegacy, "kernel=/boot/vmlinuz", "C1:kernel(/boot/vmlinuz)"},
      {"rootnoverify is written root", Grub::kGrubLegacy, "rootnoverify (hd0,1)", "C6:root((hd0,1))"},
      {"title followed by blanks only", Grub::kGrubLegacy, "title   \n", "", Msg::Id::GrubNotFound},
      {"title alone", Grub::kGrubLegacy, "title", "C5:title()"},
      {"comments and empty lines stay verbatim", Grub::kGrubLegacy, "#x\n\n  # y", "V#x V V  # y"},
      {"an option keeps its keyword and its whole value", Grub::kElilo, "append=quiet splash",
       "C101:append(quiet splash)"},
      {"image with nothing but =", Grub::kElilo, "image=\n", "", Msg::Id::GrubNotFound},
      {"an image section", Grub::kElilo,
       "prompt\ntimeout=5\nimage=/vmlinuz\n\tlabel=linux\n\tread-only\n\nroot = /dev/sda",
       "Vprompt C103:delay(5) M[C1:image(/vmlinuz) C5:label(linux) V\tread-only C102:()] C6:root(/dev/sda)"},
      {"two image sections without an empty line", Grub::kElilo, "image=/a\nimage=/b\n\tlabel=b",
       "M[C1:image(/a) C102:().] M[C1:image(/b) C5:label(b)]"},
  };
  for (const Case& c : cases) {
    std::shared_ptr<Grub::ConfigImpl> config;
    const Common::Error e = ParseAs(c.dialect, c.text, config);
    EXPECT_EQ(e.GetCode(), c.failure) << c.what;
    // A row with an empty picture checks only that parsing succeeds; the deeply nested text uses
    // this.
    if (!c.failure && !c.picture.empty()) EXPECT_EQ(Picture(*config), c.picture) << c.what;
  }
}

TEST(GrubRecognitionTest, KeywordsAreCaseSensitive) {
  for (int dialect : {Grub::kGrubLegacy, Grub::kGrub2, Grub::kElilo}) {
    std::shared_ptr<Grub::CommonFactory> factory;
    ASSERT_FALSE(Grub::CommonFactory::CreateFactory(dialect, factory).HasError());
    // Initialised so that the comparisons below never read an indeterminate value, even if a
    // lookup fails without setting it.
    Grub::CommandType type{};
    if (dialect == Grub::kElilo) {
      // ELILO has no unknown keywords: what no table holds becomes an Option that keeps its own
      // spelling. A wrong case therefore gives no error there, only another type than Root.
      EXPECT_FALSE(factory->NameToType("ROOT", type).HasError());
      EXPECT_EQ(type, Grub::CommandType::Option) << "an ELILO keyword of no table is an option";
    } else {
      EXPECT_EQ(factory->NameToType("ROOT", type).GetCode(), Msg::Id::GrubUnknownKeyword) << dialect;
    }
    EXPECT_FALSE(factory->NameToType("root", type).HasError());
    EXPECT_EQ(type, Grub::CommandType::Root);
  }
  std::shared_ptr<Grub::CommonFactory> factory;
  // A number that is no dialect must leave the pointer null, so a caller that checks only the
  // pointer notices the failure as well.
  EXPECT_EQ(Grub::CommonFactory::CreateFactory(3, factory).GetCode(), Msg::Id::GrubUnknownDialect);
  EXPECT_FALSE(factory);
}

TEST(GrubModelTest, AnUnchangedCommandKeepsItsLine) {
  std::shared_ptr<Grub::ConfigImpl> config;
  ASSERT_FALSE(ParseAs(Grub::kGrubLegacy, "\tkernel  /vmlinuz  ro # boot\ntimeout 5", config).HasError());
  // The tab, the double blanks and the missing last line feed all come back, because an unchanged
  // command is written from the line it was read from.
  EXPECT_EQ(Text(*config), "\tkernel  /vmlinuz  ro # boot\ntimeout 5");
  auto& kernel = First<Grub::Command>(*config);
  std::vector<std::string> values;
  ASSERT_FALSE(kernel.GetValues(values).HasError());
  // Inside a command "#" starts no comment: it is a value like the others, so this line has four.
  EXPECT_EQ(values, (std::vector<std::string>{"/vmlinuz", "ro", "#", "boot"}));
  std::string value;
  // GetValue answers only for a command with exactly one value; with four it fails and does not
  // pick the first.
  EXPECT_EQ(kernel.GetValue(value).GetCode(), Msg::Id::GrubNotOneValue);
  // SetValue replaces all four values by one and drops the stored line. The command is then built
  // from keyword, one space and value, without the tab, and GetValue works from here on.
  ASSERT_FALSE(kernel.SetValue("/new").HasError());
  EXPECT_EQ(Text(*config), "kernel /new\ntimeout 5");
  ASSERT_FALSE(kernel.GetValue(value).HasError());
  EXPECT_EQ(value, "/new");
}

TEST(GrubModelTest, TypesFromTheHundredUpAreFoundButReadAsUnknown) {
  std::shared_ptr<Grub::ConfigImpl> config;
  ASSERT_FALSE(ParseAs(Grub::kGrubLegacy, "color a/b\ntimeout 5\n", config).HasError());
  Grub::EntryIterator position;
  ASSERT_FALSE(config->GetCommandByType(Grub::CommandType::Timeout, position).HasError());
  auto& timeout = dynamic_cast<Grub::Command&>(**position);
  // GetCommandByType finds the command as Timeout, yet GetType answers Unknown. Code that goes
  // through the tree and switches on GetType must tell such commands apart by name.
  EXPECT_EQ(timeout.GetType(), Grub::CommandType::Unknown);
  std::string name;
  ASSERT_FALSE(timeout.GetName(name).HasError());
  EXPECT_EQ(name, "timeout");
  EXPECT_EQ(config->GetCommandByType(Grub::CommandType::Kernel, position).GetCode(), Msg::Id::GrubNotFound);
  // A failed search moves the position to End() and does not leave the earlier hit in it, so a
  // caller must not dereference it after an error.
  EXPECT_EQ(position, config->End());
  ASSERT_FALSE(config->GetCommandByName("timeout", position).HasError());
  EXPECT_EQ(config->GetCommandByName("color", position).GetCode(), Msg::Id::GrubNotFound);
}

TEST(GrubModelTest, KernelAndInitrdFallBackToTheirEfiForms) {
  std::shared_ptr<Grub::ConfigImpl> config;
  ASSERT_FALSE(
      ParseAs(Grub::kGrub2, "menuentry 'x' {\n\tlinuxefi /vmlinuz\n\tinitrd16 /a\n\tinitrdefi /b\n}", config)
          .HasError());
  auto& menu = First<Grub::MenuEntry>(*config);
  Grub::EntryIterator position;
  ASSERT_FALSE(menu.GetCommandByType(Grub::CommandType::Kernel, position).HasError());
  // The caller asked for Kernel and gets a command of type LinuxEfi, so it must not take the type
  // it asked for as the type it got.
  EXPECT_EQ(dynamic_cast<Grub::Command&>(**position).GetType(), Grub::CommandType::LinuxEfi);
  ASSERT_FALSE(menu.GetCommandByType(Grub::CommandType::Initrd, position).HasError());
  // Both other forms are present, and the answer is initrd16, which also stands first in the
  // entry.
  EXPECT_EQ(dynamic_cast<Grub::Command&>(**position).GetType(), Grub::CommandType::Initrd16);
  EXPECT_EQ(menu.GetCommandByType(Grub::CommandType::Root, position).GetCode(), Msg::Id::GrubNotFound);
}

TEST(GrubModelTest, InsertStoresIndependentCopies) {
  std::shared_ptr<Grub::ConfigImpl> config;
  ASSERT_FALSE(ParseAs(Grub::kGrubLegacy, "title A\nkernel /k\n", config).HasError());
  auto& menu = First<Grub::MenuEntry>(*config);
  std::shared_ptr<Grub::Command> root;
  // The empty third argument ends the list, so "ignored" never becomes a value and the command is
  // written as "root (hd0,1)".
  Grub::CreateCommand(Grub::CommandType::Root, "(hd0,1)", "", "ignored", root);
  // The header is the first element of a menu entry, so std::next(Begin()) is the first place for
  // a command; inserting at Begin() would put it before the title.
  ASSERT_FALSE(menu.Insert(std::next(menu.Begin()), root).HasError());
  ASSERT_FALSE(menu.Insert(menu.End(), root).HasError());
  // Changing the caller's object after both inserts must not reach the tree. The same object was
  // inserted twice, so shared storage would show up as two wrong root lines.
  ASSERT_FALSE(root->SetValue("(hd9,9)").HasError());
  EXPECT_EQ(Text(*config), "title A\nroot (hd0,1)\nkernel /k\nroot (hd0,1)\n");
  // The stored copies are separate objects.
  Grub::EntryIterator position;
  ASSERT_FALSE(menu.GetCommandByType(Grub::CommandType::Root, position).HasError());
  // The search returns the first of the two root commands. Only that line changes, which shows
  // that the copies are independent of each other and not just of the original.
  ASSERT_FALSE(dynamic_cast<Grub::Command&>(**position).SetValue("(hd1,0)").HasError());
  EXPECT_EQ(Text(*config), "title A\nroot (hd1,0)\nkernel /k\nroot (hd0,1)\n");
  ASSERT_FALSE(menu.Erase(position).HasError());
  EXPECT_EQ(Text(*config), "title A\nkernel /k\nroot (hd0,1)\n");
}

TEST(GrubModelTest, CreateCommandTakesArgumentsUpToTheFirstEmptyOne) {
  std::shared_ptr<Grub::Command> command;
  // The first argument is already empty, so "(hd0,1)" behind it is not taken and the command has
  // no values. The "x" put into the vector below shows that GetValues clears it first.
  Grub::CreateCommand(Grub::CommandType::Root, "", "(hd0,1)", "", command);
  std::vector<std::string> values{"x"};
  ASSERT_FALSE(command->GetValues(values).HasError());
  EXPECT_TRUE(values.empty());
  std::string name;
  // A command made by a program knows only its type. The keyword depends on the dialect, as Kernel
  // is "linux" in GRUB 2 and "kernel" in GRUB legacy, so name and text are available only inside a
  // tree that has one.
  EXPECT_EQ(command->GetName(name).GetCode(), Msg::Id::GrubNoFactory) << "no keyword before it joins a tree";
  EXPECT_EQ(command->ToString(name).GetCode(), Msg::Id::GrubNoFactory);
}

TEST(GrubModelTest, WritingAMenuEntryClosesItOnce) {
  std::shared_ptr<Grub::ConfigImpl> config;
  ASSERT_FALSE(ParseAs(Grub::kGrub2, "menuentry 'x' {\n\tlinux /a\nset b=1", config).HasError());
  // Parsing adds no end to an entry that the text leaves open; the picture stops at the last
  // command.
  EXPECT_EQ(Picture(*config), "M[C5:menuentry(x|'| ) C1:linux(/a) Cd:b(1)]");
  // The end written from nothing is "}" and a line ending: an empty line follows.
  EXPECT_EQ(Text(*config), "menuentry 'x' {\n\tlinux /a\nset b=1\n}\n");
  // The first ToString put the missing end into the tree itself, as the picture below shows. The
  // second one finds it there and adds no other "}". Writing can thus change the tree, and code
  // that counts entries gets another number afterwards.
  EXPECT_EQ(Text(*config), "menuentry 'x' {\n\tlinux /a\nset b=1\n}\n");
  EXPECT_EQ(Picture(*config), "M[C5:menuentry(x|'| ) C1:linux(/a) Cd:b(1) C102:}\n()]");
}

TEST(GrubModelTest, AConfigurationWithoutDialect) {
  auto config = std::make_shared<Grub::ConfigImpl>();
  EXPECT_EQ(config->GetType(), Grub::kNoDialect);
  std::string text;
  // Without a dialect even an empty tree cannot be written; once one is set, the same tree gives
  // an empty text.
  EXPECT_EQ(config->ToString(text).GetCode(), Msg::Id::GrubNoFactory);
  // A refused dialect leaves the earlier setting as it was, here still none.
  EXPECT_EQ(config->SetType(5).GetCode(), Msg::Id::GrubUnknownDialect);
  EXPECT_EQ(config->GetType(), Grub::kNoDialect);
  ASSERT_FALSE(config->SetType(Grub::kElilo).HasError());
  EXPECT_EQ(config->GetType(), Grub::kElilo);
  EXPECT_EQ(Text(*config), "") << "no entries, no text";

  // Only the tree's own entry kinds can be inserted.
  class ForeignCommand final : public Grub::Command {
   public:
    Common::Error ToString(std::string&) override { return {}; }
    // The kind says Command and all the methods succeed, yet Insert refuses the object. The
    // interface and its kind are not enough; entries for a tree have to come from its parser or
    // from functions such as CreateCommand and CreateMenuEntry.
    Grub::EntryKind GetKind() const override { return Grub::EntryKind::Command; }
    Common::Error GetName(std::string&) override { return {}; }
    Common::Error GetValue(std::string&) override { return {}; }
    Common::Error SetValue(const std::string&) override { return {}; }
    Common::Error GetValues(std::vector<std::string>&) override { return {}; }
    Common::Error SetValues(const std::vector<std::string>&) override { return {}; }
    Grub::CommandType GetType() override { return Grub::CommandType::Variable; }
  };
  EXPECT_EQ(config->Insert(config->End(), std::make_shared<ForeignCommand>()).GetCode(), Msg::Id::GrubNotThisKind);
  EXPECT_EQ(config->Begin(), config->End());
}

TEST(GrubOutputTest, ChangedAndNewEntriesAreWrittenByTheDialect) {
  struct Case {
    const char* what;
    int dialect;
    std::string text;
    std::vector<std::string> values;  // given to the first command of the first entry (or its header)
    std::string written;
  };
  // A changed command is built anew from its values, so quotes that belong to a value, as in
  // 'hd1,gpt2', must be given with it. A GRUB 2 title is put in quotes by the writer: an
  // apostrophe cannot stand in a single-quoted word, so Foo's becomes 'Foo'\''s', that is close,
  // escaped apostrophe, reopen. A legacy title changed to B loses its stored line, and
  // MenuEntryToString builds "title B" from the first argument.
  const Case cases[] = {
      {"a changed command loses its indentation", Grub::kGrub2, "\tlinux /a ro # x\n\tinitrd /i",
       {"/b", "quiet"}, "linux /b quiet\n\tinitrd /i"},
      {"a GRUB 2 variable", Grub::kGrub2, "set timeout=5\nset b=2", {"10"}, "set timeout=10\nset b=2"},
      {"GRUB 2 root", Grub::kGrub2, "  set root='hd0,gpt1'", {"'hd1,gpt2'"}, "set root='hd1,gpt2'"},
      {"a GRUB legacy title", Grub::kGrubLegacy, "title A \nkernel /k", {"B"}, "title B\nkernel /k\n"},
      {"a GRUB 2 title keeps its options", Grub::kGrub2, "menuentry \"A\" --class x {\n}",
       {"Foo's", "'", " --class x "}, "menuentry 'Foo'\\''s' --class x {\n}"},
      {"a GRUB 2 title without options", Grub::kGrub2, "menuentry A{\n}", {"B"}, "menuentry 'B' {\n}"},
      {"an ELILO image line", Grub::kElilo, "image=/a\n\tlabel=a\n", {"/b"}, "image=/b\n\tlabel=a\n"},
      {"ELILO timeout is written delay", Grub::kElilo, "timeout=5", {"7"}, "delay=7"},
      {"an ELILO section without label", Grub::kElilo, "image=/a\n\troot=/dev/sda\n", {},
       "image=/a\n\troot=/dev/sda\n"},
      {"a title straight before the next one", Grub::kGrubLegacy, "title A\ntitle B\nkernel /b\n", {},
       "title A\ntitle B\nkernel /b\n"},
      {"a CR LF file is written with CR LF", Grub::kGrubLegacy, "a\r\nb\nc\r\n", {}, "a\r\nb\r\nc"},
      {"an LF file is written with LF", Grub::kGrubLegacy, "a\nb\r\nc", {}, "a\nb\nc"},
  };
  for (const Case& c : cases) {
    std::shared_ptr<Grub::ConfigImpl> config;
    ASSERT_FALSE(ParseAs(c.dialect, c.text, config).HasError()) << c.what;
    // Rows without values write the parsed tree unchanged and so test the writer alone.
    if (!c.values.empty()) {
      Grub::StringEntry* first = config->Begin()->get();
      // The first element of a menu entry is its header, so for a section the values go to the
      // title or the image line and not to a command inside it.
      if (auto* menu = dynamic_cast<Grub::MenuEntry*>(first)) first = menu->Begin()->get();
      ASSERT_FALSE(dynamic_cast<Grub::Command&>(*first).SetValues(c.values).HasError()) << c.what;
    }
    // The two rows with mixed line endings show that one ending is used for the whole output, here
    // that of the first line in each text: "a\r\nb\nc\r\n" becomes "a\r\nb\r\nc", with nothing
    // after the last line.
    EXPECT_EQ(Text(*config), c.written) << c.what;
  }
}

TEST(GrubOutputTest, EntriesMadeByAProgram) {
  for (int dialect : {Grub::kGrub2, Grub::kGrubLegacy}) {
    auto config = std::make_shared<Grub::ConfigImpl>();
    ASSERT_FALSE(config->SetType(dialect).HasError());
    // CreateMenuEntry takes no dialect, so the same call serves both rounds. The header has no
    // line it was read from, and its spelling comes from the tree it is inserted into.
    ASSERT_FALSE(config->Insert(config->End(), Grub::CreateMenuEntry("New Entry")).HasError());
    auto& menu = First<Grub::MenuEntry>(*config);
    std::shared_ptr<Grub::Command> kernel;
    Grub::CreateCommand(Grub::CommandType::Kernel, "/vmlinuz", "ro", "", kernel);
    ASSERT_FALSE(menu.Insert(menu.End(), kernel).HasError());
    // GRUB 2 quotes the title and closes the entry with "}". For GRUB legacy the header is "title
    // ", then the title as it is, and the section ends with a line ending only.
    EXPECT_EQ(Text(*config), dialect == Grub::kGrub2 ? "menuentry 'New Entry' {\nlinux /vmlinuz ro\n}\n"
                                                     : "title New Entry\nkernel /vmlinuz ro\n");
  }
}

TEST(GrubOutputTest, TheFirstEntryThatCannotBeWrittenIsReported) {
  std::shared_ptr<Grub::ConfigImpl> config;
  ASSERT_FALSE(ParseAs(Grub::kGrub2, "set a=1\nset b=2", config).HasError());
  // A command of no type and no keyword has no spelling in GRUB 2.
  std::shared_ptr<Grub::Command> nameless;
  Grub::CreateCommand(Grub::CommandType::Unknown, "x", "", "", nameless);
  // The nameless command goes between two good ones. ToString must fail as a whole and not leave
  // it out, since a configuration written without it would look complete.
  ASSERT_FALSE(config->Insert(std::next(config->Begin()), nameless).HasError());
  std::string text;
  EXPECT_EQ(config->ToString(text).GetCode(), Msg::Id::GrubNotACommand);

  // A GRUB 2 or legacy menu entry whose header was erased cannot be written.
  ASSERT_FALSE(ParseAs(Grub::kGrubLegacy, "title A\nkernel /k\n\ndefault 0", config).HasError());
  auto& menu = First<Grub::MenuEntry>(*config);
  // Erase accepts the header like any other element, so a caller can leave an entry that cannot be
  // written. The mistake shows only in ToString, where MenuEntryToString calls ValidateMenu before
  // it uses the header.
  ASSERT_FALSE(menu.Erase(menu.Begin()).HasError());
  EXPECT_EQ(config->ToString(text).GetCode(), Msg::Id::GrubNoTitle);
}

}  // namespace
