/*
 * Tests message patterns whose braces name an argument by number and, optionally, a subformat and
 * its style. Most cases sit in one table that runs through Fill, which adds the arguments in order
 * and returns the finished text. The last test installs its own subformat class to show how a
 * pattern reaches it and who deletes it.
 */
#include "core/common/format_message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Makes the texts printable in gtest messages; a character from 0x80 up becomes a question mark.
std::string Narrow(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

std::u16string Fill(const std::u16string& pattern, const std::vector<std::u16string>& args) {
  Fdisk::FormatMessage f(pattern);
  for (const auto& a : args) f.AddArgumentW(a);
  return f.Text();
}

// A placeholder without an argument stays as written, and inserted argument text is not expanded
// again. In a choice, "5#" applies from 5 upwards and "1<" above 1; the last limit that holds
// wins, so 7 in "5#five|10#ten" gives five. A value below the first limit takes the first text.
// The chosen text is expanded, which is how "{1} files" becomes "3 files".
TEST(FormatMessageTest, PatternTable) {
  // Byte sizes divide by 1024 and cut extra decimals without rounding: 3000000 / 1048576 is 2.86
  // and prints as 2.8, and 1536 with no decimals prints as 1 KB. Between two U+F800 characters a
  // bar is plain text.
  struct Case {
    std::u16string pattern;
    std::vector<std::u16string> args;
    std::u16string expected;
  } cases[] = {
      // simple
      {u"(hd{0},{1})", {u"0", u"2"}, u"(hd0,2)"},
      {u"(hd{0},{1})", {u"0"}, u"(hd0,{1})"},
      {u"{1} {0}", {u"a", u"b"}, u"b a"},
      {u"{0}-{0}", {u"x"}, u"x-x"},
      {u"{0}", {u"A{0}"}, u"A{0}"},
      {u"HD({0},{1},{2},{3})", {u"1", u"GPT", u"sig", u"0x800"}, u"HD(1,GPT,sig,0x800)"},
      {u"{ 0x0 }|{0h}", {u"v"}, u"v|v"},  // the number reads like any number
      {u"{0,simple}{0,}", {u"s"}, u"ss"},
      {u"{0,unknown,style}!", {u"x"}, u"!"},
      // choice
      {u"{0, choice, 0#none|1#one|1<many}", {u"0"}, u"none"},
      {u"{0, choice, 0#none|1#one|1<many}", {u"1"}, u"one"},
      {u"{0, choice, 0#none|1#one|1<many}", {u"7"}, u"many"},
      {u"{0,choice,5#five|10#ten}", {u"3"}, u"five"},
      {u"{0,choice,5#five|10#ten}", {u"12"}, u"ten"},
      {u"{0,choice,5#five|10#ten}", {u"7"}, u"five"},
      {u"{0,choice,0#no files|1#one file|1<{1} files}", {u"3", u"3"}, u"3 files"},
      {u"{1,choice,0#none|1<{0} items}", {u"9", u"2"}, u"9 items"},
      {u"{0,choice,0#x\uF800|\uF800y|1#c}", {u"0"}, u"x|y"},
      {u"{0,choice,1\u2264at least one|5<more}", {u"1"}, u"at least one"},
      // bytesize and currency
      {u"{0,bytesize,2}", {u"1536"}, u"1.50 KB"},
      {u"{0,bytesize,2}", {u"512"}, u"512 Bytes"},
      {u"{0,bytesize,1}", {u"5368709120"}, u"5.0 GB"},
      {u"{0,bytesize,3}", {u"1099511627776"}, u"1.000 TB"},
      {u"{0,bytesize,1}", {u"3000000"}, u"2.8 MB"},
      {u"{0,bytesize,0}", {u"1536"}, u"1 KB"},
      {u"{0,currency,2}", {u"3.14159"}, u"3.14"},
      {u"{0,currency,2}", {u"3"}, u"3"},
      {u"{0,currency}", {u"3.14159"}, u"3.14159"},
      // malformed braces
      {u"{0 and {0}", {u"x"}, u"{0 and {0}"},
      {u"{x}{0}", {u"y"}, u"{x}y"},
      {u"{}{0}", {u"y"}, u"{}y"},
      {u"a}{0}", {u"y"}, u"a}y"},
      {u"{0,choice,1#a,b}", {u"1"}, u"ab}"},  // a comma ends the style
      {u"{0", {u"x"}, u"{0"},
      {u"{", {u"x"}, u"{"},
  };
  for (const Case& c : cases) EXPECT_EQ(Narrow(Fill(c.pattern, c.args)), Narrow(c.expected)) << Narrow(c.pattern);
}

TEST(FormatMessageTest, NarrowArgumentsWidenByteForByte) {
  Fdisk::FormatMessage f(u"<{0}>");
  f.AddArgument("caf\xE9");
  EXPECT_EQ(f.Text(), u"<caf\u00E9>");
  EXPECT_EQ(f.Count(), 1u);
}

// Shows its two inputs in the result and counts its own destructions. The counter is not owned and
// must outlive the FormatMessage that holds the object.
class Shout : public Fdisk::SubformatBase {
 public:
  explicit Shout(int* deleted) : deleted_(deleted) {}
  ~Shout() override { ++*deleted_; }
  int Format(const std::u16string& argument, std::u16string& out, const std::u16string& style) override {
    out = argument + style + u"!";
    return 0;
  }

 private:
  int* deleted_;
};

TEST(FormatMessageTest, RegisteredSubformatsReplaceAndAreOwned) {
  int deleted = 0;
  {
    Fdisk::FormatMessage f(u"{0,shout,?} {1,simple}");
    f.SetSubformat(u"shout", std::make_unique<Shout>(&deleted));
    f.SetSubformat(u"shout", std::make_unique<Shout>(&deleted));
    // Registering under a name already in use destroys the earlier object at once.
    EXPECT_EQ(deleted, 1);
    f.SetSubformat(u"simple", std::make_unique<Shout>(&deleted));
    f.AddArgumentW(u"hey");
    f.AddArgumentW(u"you");
    EXPECT_EQ(f.Text(), u"hey?! you!");
  }
  // The second "shout" and the replacement for the built-in "simple" die with the FormatMessage,
  // which makes three.
  EXPECT_EQ(deleted, 3);
}

}  // namespace
