// Configuration files read and written back, judged by GRUB's own tools
// (grub-script-check, grub-menulst2cfg) and by Python's shell-word splitter.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/grub_parser/common.h"
#include "core/grub_parser/config.h"
#include "core/grub_parser/tests/grub_test_util.h"
#include "testing/testkit.h"

namespace {

namespace fs = std::filesystem;
using grub_test::ReadText;
using grub_test::Menus;
using grub_test::Text;

// Most tests take a configuration file along one path: Parse builds a Grub::Config, Text turns it
// back into a string, and that string is compared with the original or handed to an outside tool.
// GRUB 2 menu titles are read in two independent ways, as the parser's own arguments through
// FactsOf and as Python's view of the header lines through ShlexTitles, so a wrong quoting rule
// does not pass just because reader and writer agree on it. The detection test looks at the
// dialect alone. Files that a test writes go to a temporary directory.
fs::path Fixture(const std::string& name) {
  return testkit::SourceDir() / "core/grub_parser/tests/fixtures" / name;
}

// grub-common's sample configuration.
const fs::path kGrubExample = "/usr/share/doc/grub-common/examples/grub.cfg";

// An error is recorded with its code in hexadecimal but does not end the test, since gtest's
// ASSERT macros need a function that returns void.
std::shared_ptr<Grub::Config> Parse(const std::string& text) {
  std::shared_ptr<Grub::Config> config;
  const Common::Error e = Grub::ParseConfiguration(text, config);
  EXPECT_FALSE(e.HasError()) << std::hex << e.GetCode();
  return config;
}

// Lines of a text; a final line ending ends the last line, it does not start
// an empty one.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // "a\n\nb\n" gives "a", "" and "b": after the last LF `start` is 5, the size of the text, so
  // find() reports npos and nothing more is added. An empty text gives no lines at all.
  while (start <= text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      if (start < text.size()) lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The tool wants a file, so the text is put in a temporary one. A failure prints the tool's
// messages and the whole text, because the file is gone by then.
void ExpectScriptCheckAccepts(const std::string& text, const std::string& what) {
  testkit::TempDir tmp;
  testkit::WriteFile(tmp / "grub.cfg", text);
  const testkit::RunResult run = testkit::Run({"grub-script-check", (tmp / "grub.cfg").string()});
  EXPECT_EQ(run.exitCode, 0) << what << "\n" << run.out << run.err << "\n" << text;
}

// The second shell word of each line, as Python's shlex reads it.
std::vector<std::string> ShlexTitles(const std::vector<std::string>& headerLines) {
  std::string input;
  // Each line ends in LF, so the script's split leaves one empty piece at the end, which [:-1]
  // drops. A header with fewer than two words would stop the script with an IndexError.
  for (const std::string& line : headerLines) input += line + "\n";
  const std::string out = testkit::RunOk(
      {"/usr/bin/python3", "-c",
       "import shlex, sys\n"
       "for line in sys.stdin.read().split('\\n')[:-1]:\n"
       "    sys.stdout.write(shlex.split(line)[1] + '\\0')\n"},
      input);
  std::vector<std::string> titles;
  std::size_t start = 0;
  // Each title ends in NUL, so "A\0B\0" gives "A" and "B", and an empty title still counts as one.
  for (std::size_t end; (end = out.find('\0', start)) != std::string::npos; start = end + 1)
    titles.push_back(out.substr(start, end - start));
  return titles;
}

// The two lists run in parallel: titles[i] and headerLines[i] belong to the same menu entry.
struct MenuFacts {
  std::vector<std::string> titles;
  std::vector<std::string> headerLines;
};

MenuFacts FactsOf(Grub::Config& config) {
  MenuFacts facts;
  for (Grub::MenuEntryImpl* menu : Menus(config)) {
    // The title is the header's first argument. at() throws for a header without arguments, where
    // [] would read past the end.
    facts.titles.push_back(menu->Header()->Arguments().at(0));
    facts.headerLines.push_back(menu->Header()->LineText());
  }
  return facts;
}

TEST(GrubDetectionTest, DialectOfEachKindOfFile) {
  struct Case {
    std::string what;
    std::string text;
    int dialect;
  };
  // The last four rows have no menu entry to go by. Nothing, comments, or default and timeout
  // alone count as GRUB Legacy, while prompt with delay=5 and chooser=simple is enough for ELILO.
  const Case cases[] = {
      {"grub-common's example grub.cfg", ReadText(kGrubExample), Grub::kGrub2},
      {"a Debian grub.cfg", ReadText(Fixture("debian-grub.cfg")), Grub::kGrub2},
      {"a grub.cfg of blscfg only", ReadText(Fixture("bls-grub.cfg")), Grub::kGrub2},
      {"a menu.lst", ReadText(Fixture("menu.lst")), Grub::kGrubLegacy},
      {"an elilo.conf", ReadText(Fixture("elilo.conf")), Grub::kElilo},
      {"an empty file", "", Grub::kGrubLegacy},
      {"comments only", "# one\n\n# two\n", Grub::kGrubLegacy},
      {"default and timeout only", "default 0\ntimeout 5\n", Grub::kGrubLegacy},
      {"ELILO options only", "prompt\ndelay=5\nchooser=simple\n", Grub::kElilo},
  };
  for (const Case& c : cases) {
    auto config = Parse(c.text);
    ASSERT_TRUE(config) << c.what;
    EXPECT_EQ(config->GetType(), c.dialect) << c.what;
  }
}

TEST(GrubOracleTest, Grub2FilesComeBackAsTheyWereRead) {
  for (const fs::path& file : {kGrubExample, Fixture("debian-grub.cfg"), Fixture("bls-grub.cfg")}) {
    const std::string original = ReadText(file);
    auto config = Parse(original);
    ASSERT_EQ(config->GetType(), Grub::kGrub2) << file;
    const std::string written = Text(*config);
    ExpectScriptCheckAccepts(written, file.string());

    // Equal line for line, but that the closing brace of a menu entry loses
    // its indentation and the last line its line ending.
    const std::vector<std::string> before = Lines(original), after = Lines(written);
    // The loop below indexes both lists with one counter, so a difference in length has to end the
    // test here.
    ASSERT_EQ(before.size(), after.size()) << file;
    for (std::size_t i = 0; i < before.size(); ++i) {
      // "  }" that came back as "}" passes. Any other difference fails and is reported with its
      // line number counted from 1.
      if (before[i] != after[i])
        EXPECT_TRUE(Grub::TrimBlanks(before[i]) == "}" && after[i] == "}") << file << ":" << i + 1 << ": " << after[i];
    }
    // Lines() gives the same list with and without a final LF, so the dropped line ending needs a
    // check of its own.
    EXPECT_NE(written.back(), '\n');

    const MenuFacts facts = FactsOf(*config);
    EXPECT_EQ(facts.titles, ShlexTitles(facts.headerLines)) << file;
  }
}

TEST(GrubOracleTest, ChangedGrub2TitlesReadBackTheSame) {
  for (const fs::path& file : {kGrubExample, Fixture("debian-grub.cfg")}) {
    auto config = Parse(ReadText(file));
    std::vector<std::string> wanted;
    int number = 0;
    for (Grub::MenuEntryImpl* menu : Menus(*config)) {
      std::vector<std::string> values;
      // The whole value list is fetched and set again, so that the header's other values go back
      // along with the new title at index 0.
      ASSERT_FALSE(menu->Header()->GetValues(values).HasError());
      // The new title joins an apostrophe, double quotes, braces, a dollar sign and a backslash,
      // each special to some quoting rule. The running number makes the titles distinct, so
      // entries that changed places would show.
      values.at(0) = "Entry " + std::to_string(++number) + " of Foo's \"disk\" {$x} \\ " + values.at(0);
      wanted.push_back(values[0]);
      ASSERT_FALSE(menu->Header()->SetValues(values).HasError());
    }
    // With no entries the comparisons below would hold for empty lists and prove nothing.
    ASSERT_GE(wanted.size(), 5u) << file;
    const std::string written = Text(*config);
    ExpectScriptCheckAccepts(written, file.string());

    // A second parse starts from the written text, so the titles compared are those that survived
    // writing, not those still held in the first tree.
    auto again = Parse(written);
    const MenuFacts facts = FactsOf(*again);
    EXPECT_EQ(facts.titles, wanted) << file;
    EXPECT_EQ(ShlexTitles(facts.headerLines), wanted) << file;
  }
}

TEST(GrubOracleTest, GrubLegacyFilesComeBackAsTheyWereRead) {
  testkit::TempDir tmp;
  const std::string original = ReadText(Fixture("menu.lst"));
  auto config = Parse(original);
  ASSERT_EQ(config->GetType(), Grub::kGrubLegacy);
  const std::string unchanged = Text(*config);
  EXPECT_EQ(unchanged, original);

  // Writes a menu.lst, has GRUB convert it and returns the lines of the result. Each call needs
  // its own name, because the files share one directory.
  auto converted = [&tmp](const std::string& text, const std::string& name) {
    testkit::WriteFile(tmp / (name + ".lst"), text);
    testkit::RunOk({"grub-menulst2cfg", (tmp / (name + ".lst")).string(), (tmp / (name + ".cfg")).string()});
    return Lines(ReadText(tmp / (name + ".cfg")));
  };
  const std::vector<std::string> fromOriginal = converted(original, "original");
  EXPECT_EQ(converted(unchanged, "unchanged"), fromOriginal);

  // One kernel path changed: that line alone differs, in the file and in
  // what GRUB makes of it.
  auto menus = Menus(*config);
  ASSERT_GE(menus.size(), 2u);
  Grub::EntryIterator kernel;
  ASSERT_FALSE(menus[1]->GetCommandByType(Grub::CommandType::Kernel, kernel).HasError());
  // The iterator leads to a pointer and that to the entry, hence the two stars. The cast to a
  // reference throws std::bad_cast if the entry is not a Command.
  ASSERT_FALSE(dynamic_cast<Grub::Command&>(**kernel).SetValue("/boot/vmlinuz-new").HasError());
  const std::string changed = Text(*config);
  // Gives the lines of `b` that differ from the line at the same index in `a`. Unequal lengths are
  // recorded as a failure, and the loop stops at the shorter list so that neither is read past its
  // end.
  auto differing = [](const std::vector<std::string>& a, const std::vector<std::string>& b) {
    std::vector<std::string> lines;
    EXPECT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
      if (a[i] != b[i]) lines.push_back(b[i]);
    return lines;
  };
  EXPECT_EQ(differing(Lines(original), Lines(changed)), std::vector<std::string>{"kernel /boot/vmlinuz-new"});
  const auto converts = differing(fromOriginal, converted(changed, "changed"));
  ASSERT_EQ(converts.size(), 1u);
  // The quotes are part of the search, so the path has to stand as a whole quoted word, not as the
  // start of a longer one.
  EXPECT_NE(converts[0].find("'/boot/vmlinuz-new'"), std::string::npos) << converts[0];
}

// No outside tool judges this dialect here. The text must come back byte for byte, and a value
// looked up by command type shows that the file was split into entries and commands and not just
// kept as text.
TEST(GrubOracleTest, EliloFilesComeBackAsTheyWereRead) {
  const std::string original = ReadText(Fixture("elilo.conf"));
  auto config = Parse(original);
  ASSERT_EQ(config->GetType(), Grub::kElilo);
  EXPECT_EQ(Text(*config), original);
  const auto menus = Menus(*config);
  ASSERT_EQ(menus.size(), 3u);
  Grub::EntryIterator root;
  ASSERT_FALSE(menus[1]->GetCommandByType(Grub::CommandType::Root, root).HasError());
  std::string value;
  ASSERT_FALSE(dynamic_cast<Grub::Command&>(**root).GetValue(value).HasError());
  EXPECT_EQ(value, "/dev/sda3");
}

}  // namespace
