// GRUB variable scopes and the expansion of "$name" and "${name}": where a
// value is found, where a change lands (the configuration's "set" line or the
// environment block), and texts that expand, stay or lose a reference.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/file/posix_dir.h"
#include "core/grub_parser/config.h"
#include "core/grub_parser/grubenv.h"
#include "core/restore_aw/bootability/grub_variables.h"
#include "messages/core_file.h"
#include "testing/testkit.h"

namespace grub_variables_test {

using RestoreAnywhere::CreateGrubVariables;
using RestoreAnywhere::ExpandGrubVariables;
using RestoreAnywhere::ExpandVariables;
using RestoreAnywhere::GrubVariables;

std::shared_ptr<Grub::Config> Parse(const std::string& text) {
  std::shared_ptr<Grub::Config> config;
  EXPECT_FALSE(Grub::ParseConfiguration(text, config).HasError()) << text;
  return config;
}

std::string Text(Grub::Config& config) {
  std::string text;
  EXPECT_FALSE(config.ToString(text).HasError());
  return text;
}

// A grubenv read from a file of 1024 bytes.
std::shared_ptr<Grub::EnvironmentBlock> Block(const testkit::TempDir& dir, const std::string& lines) {
  std::string text = "# GRUB Environment Block\n" + lines;
  text.append(1024 - text.size(), '#');
  const auto path = dir / "grubenv";
  testkit::WriteFile(path, text);
  posix_dir folder(dir.path().string());
  std::unique_ptr<rio_file> file(folder.OpenIO(u"grubenv", false));
  std::shared_ptr<Grub::EnvironmentBlock> block;
  EXPECT_FALSE(Grub::ReadEnvironmentBlock(*file, block).HasError());
  return block;
}

TEST(GrubVariables, ScopesLookUpInOrderAndChangeWhereDefined) {
  auto config = Parse(
      "set default=0\n"
      "set root=(hd0,1)\n"
      "set kernelopts=root=/dev/sda1\n"
      "menuentry 'L' {\n"
      "  set rootdev=/dev/sda3\n"
      "  set default=2\n"
      "  linux /vmlinuz root=$rootdev\n"
      "}\n");
  testkit::TempDir dir;
  auto block = Block(dir, "kernelopts=root=UUID=a resume=UUID=b\nsaved_entry=0\n");

  auto top = CreateGrubVariables(config->Begin(), config->End(), nullptr);
  // "set root=" is the root command, no variable.
  EXPECT_FALSE(top->Find("root"));
  EXPECT_EQ(top->GetValue("default"), "0");
  EXPECT_EQ(top->GetValue("kernelopts"), "root=/dev/sda1");

  auto env = CreateGrubVariables(*block, top);
  EXPECT_EQ(env->GetValue("kernelopts"), "root=UUID=a resume=UUID=b");  // the block hides the "set" line
  EXPECT_EQ(env->GetValue("default"), "0");

  auto menu = std::dynamic_pointer_cast<Grub::MenuEntry>(*std::prev(config->End()));
  ASSERT_TRUE(menu);
  auto entry = CreateGrubVariables(menu->Begin(), menu->End(), env);
  EXPECT_EQ(entry->GetValue("default"), "2");
  EXPECT_EQ(entry->GetValue("rootdev"), "/dev/sda3");
  EXPECT_EQ(entry->GetValue("nothing"), "");

  // A change lands on the nearest definition only.
  ASSERT_FALSE(entry->SetValue("default", "5").HasError());
  EXPECT_EQ(top->GetValue("default"), "0");
  EXPECT_NE(Text(*config).find("set default=5"), std::string::npos);
  EXPECT_NE(Text(*config).find("set default=0\n"), std::string::npos);

  // The block's variable, marked changed only by a new value.
  EXPECT_FALSE(block->IsModified());
  ASSERT_FALSE(entry->SetValue("saved_entry", "0").HasError());
  EXPECT_FALSE(block->IsModified());
  ASSERT_FALSE(entry->SetValue("kernelopts", "root=UUID=c").HasError());
  EXPECT_TRUE(block->IsModified());
  EXPECT_EQ(top->GetValue("kernelopts"), "root=/dev/sda1");

  // No scope defines it: nothing is made.
  EXPECT_EQ(entry->SetValue("fresh", "1").GetCode(), Msg::Id::FileNotFound);
  EXPECT_FALSE(entry->Find("fresh"));
}

TEST(GrubVariables, Expansion) {
  auto config = Parse("set a=A\nset rootdev=/dev/sda1\nset kernelopts=ro\nset x=$a\n");
  auto scope = CreateGrubVariables(config->Begin(), config->End(), nullptr);
  struct Case {
    std::string text, expanded;
    std::vector<std::string> names;
  } cases[] = {
      {"root=$rootdev ro", "root=/dev/sda1 ro", {"rootdev"}},
      {"${kernelopts}", "ro", {"kernelopts"}},
      {"${kernelopts} rd.auto $a", "ro rd.auto A", {"kernelopts", "a"}},
      {"$a$a", "", {"a$a"}},  // only a blank or "}" ends a plain name
      {"$a}b", "Ab", {"a"}},
      {"x${a}y", "xAy", {"a"}},
      {"$unknown end", " end", {"unknown"}},
      {"${a b}", "${a b}", {}},
      {"${}", "${}", {}},
      {"pre ${a", "pre ${a", {}},
      {"${a b} $a", "${a b} $a", {}},  // the rest of an unclosed "${" stays as written
      {"$", "$", {}},
      {"a$", "a$", {}},
      {"$x", "$a", {"x"}},  // values are not expanded again
      {"$a\t$a", "A\tA", {"a", "a"}},
      {"no reference", "no reference", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> names{"left over"};
    EXPECT_EQ(ExpandGrubVariables(c.text, scope.get(), Grub::kGrub2, names), c.expanded) << c.text;
    EXPECT_EQ(names, c.names) << c.text;
  }
  // GRUB legacy and ELILO values are taken as written.
  std::vector<std::string> names{"left over"};
  EXPECT_EQ(ExpandGrubVariables("root=$rootdev", scope.get(), Grub::kGrubLegacy, names), "root=$rootdev");
  EXPECT_TRUE(names.empty());
  EXPECT_EQ(ExpandGrubVariables("root=$rootdev", scope.get(), Grub::kElilo, names), "root=$rootdev");
}

TEST(GrubVariables, LongTextsOfReferencesExpandWithoutDeepCalls) {
  auto config = Parse("set a=x\n");
  auto scope = CreateGrubVariables(config->Begin(), config->End(), nullptr);
  constexpr std::size_t kLine = 1u << 20;
  // One reference per three or four characters, each a step of its own.
  for (const std::string unit : {"$a ", "$a}", "${a}"}) {
    std::string text;
    while (text.size() + unit.size() <= kLine) text += unit;
    const std::size_t count = text.size() / unit.size();
    std::vector<std::string> names;
    const std::string expanded = ExpandVariables(text, scope.get(), names);
    const std::string expected =
        unit == "$a " ? [&] {
          std::string e;
          for (std::size_t i = 0; i < count; ++i) e += "x ";
          return e;
        }()
                      : std::string(count, 'x');
    EXPECT_TRUE(expanded == expected) << unit;
    EXPECT_EQ(names.size(), count) << unit;
  }
  // A line of "$a" is one long name; a line of "$" one long unknown one.
  std::string dollars;
  for (std::size_t i = 0; i < kLine / 2; ++i) dollars += "$a";
  std::vector<std::string> names;
  EXPECT_TRUE(ExpandVariables(dollars, scope.get(), names).empty());
  EXPECT_EQ(names.size(), 1u);
  EXPECT_TRUE(ExpandVariables(std::string(kLine, '$'), nullptr, names).empty());
}

}  // namespace grub_variables_test
