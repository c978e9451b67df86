/*
 * Checks the text conversions against fixed tables and against Python's own codecs. The UTF-8
 * tests cover malformed input as well as round trips, and the code page tests compare byte by byte
 * with what a Python process prints. The last tests cover case mapping, byte widening and the copy
 * helpers. The ANSI and OEM settings belong to the whole process, so a test that changes one has
 * to put it back.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/common/text_convert.h"
#include "testing/python.h"
#include "testing/testkit.h"

namespace {

using namespace Common;

TEST(TextConvertTest, Utf8Decoding) {
  struct Case {
    std::string bytes;
    std::u16string text;
    bool valid;
  } cases[] = {
      {"\xC3\xA9", u"\u00E9", true},
      {"\xC0\xAF", u"/", false},                     // over-long form kept
      {"\x80", u"\uFFFD", false},                    // lone continuation byte
      {"\xE2\x82\xAC", u"\u20AC", true},
      {"\xE0\x80\xAF", u"/", false},                 // over-long three-byte form
      {"\xF0\x9F\x98\x80", u"\U0001F600", true},     // surrogate pair
      {"\xF0\x80\x80\xAF", u"/", false},             // four-byte form below 0x10000
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD", false},  // above 0x10FFFF
      {"a\xC3", u"a\uFFFD", false},                  // missing continuation
      {std::string("ab\0cd", 5), u"ab", true},       // stops at a zero byte
  };
  for (const Case& c : cases) {
    std::u16string out;
    // The text is checked for invalid rows too: a false result still comes with everything that
    // was decoded.
    EXPECT_EQ(Utf8ToUtf16(out, c.bytes.data(), c.bytes.size()), c.valid);
    EXPECT_EQ(out, c.text);
  }
}

TEST(TextConvertTest, Utf16EncodingRoundTripsThroughPython) {
  const std::u16string text = u"Gr\u00FC\u00DFe \u20AC \U0001F600 \u65E5\u672C";
  const std::string utf8 = WideToUtf8(text);
  // Python turns its argument back into raw bytes with surrogateescape, so the hex shows the exact
  // bytes it was given, followed by the newline of print.
  std::string py = testkit::RunOk({testkit::kPython, "-c",
                                   "import sys; print(sys.argv[1].encode('utf-8', 'surrogateescape').hex())", utf8});
  std::string ours;
  // The loop variable is unsigned: a negative char would be widened and printed as more than two
  // digits.
  for (unsigned char c : utf8) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", c);
    ours += b;
  }
  EXPECT_EQ(ours + "\n", py);
  EXPECT_EQ(NarrowToWide(utf8), text);
  // An unpaired surrogate is encoded by its value.
  std::u16string lone = u"a";
  lone.push_back(0xD800);
  EXPECT_EQ(WideToUtf8(lone), "a\xED\xA0\x80");
}

// Every byte of the code page against Python's codec of the same name.
TEST(TextConvertTest, CodePagesAgreeWithPythonCodecs) {
  for (auto [codePage, codec] : {std::pair{437u, "cp437"}, std::pair{1252u, "cp1252"}}) {
    std::string all;
    // Byte 0 is left out, so byte b sits at index b - 1 in both results.
    for (int b = 1; b < 256; ++b) all.push_back(static_cast<char>(b));
    std::u16string ours;
    ASSERT_TRUE(CodePageToWide(codePage, ours, all.data(), all.size()));
    ASSERT_EQ(ours.size(), all.size());
    std::string py = testkit::RunOk(
        {testkit::kPython, "-c",
         std::string("print(' '.join('%04x' % ord(bytes([b]).decode('") + codec +
             "', 'replace')) for b in range(1, 256)))"});
    for (int b = 1; b < 256; ++b) {
      // Each entry is four hex digits and a separator, five characters in all: byte 0x82 (130)
      // starts at 129 * 5 = 645.
      const std::string expected = py.substr(static_cast<std::size_t>(b - 1) * 5, 4);
      if (expected == "fffd") continue;  // undefined in the codec
      char got[5];
      std::snprintf(got, sizeof got, "%04x", static_cast<unsigned>(ours[b - 1]));
      // The control range of 437 is printed as graphics by some tables; compare
      // the printable characters only.
      if (codePage == 437 && (b < 0x20 || b == 0x7F)) continue;
      EXPECT_EQ(got, expected) << codec << " byte " << b;
    }
  }
}

TEST(TextConvertTest, AnsiAndOemDefaultsAndUnmappable) {
  // These two values hold as long as the environment does not choose other code pages.
  EXPECT_EQ(AnsiCodePage(), 1252u);
  EXPECT_EQ(OemCodePage(), 437u);
  // The old content shows that a conversion replaces the output instead of appending to it.
  std::string out = "stale";
  EXPECT_TRUE(WideToOem(out, u"\u00E9t\u00E9", 100));
  EXPECT_EQ(out, "\x82t\x82");
  EXPECT_TRUE(WideToOem(out, u"\u00B5", 100));
  EXPECT_EQ(out, "\xE6");
  EXPECT_FALSE(WideToOem(out, u"\u20AC", 100));  // the euro sign is not in 437
  EXPECT_EQ(out, "");
  EXPECT_TRUE(WideToCodePage(kCodePageAnsi, out, u"\u20AC5", 100));
  // The literal is split because "\x805" would be read as one hex escape.
  EXPECT_EQ(out, "\x80" "5");
  // The maximum cuts the input after three units, and that still counts as success.
  EXPECT_TRUE(WideToCodePage(kCodePageAnsi, out, u"abcdef", 3));
  EXPECT_EQ(out, "abc");
  std::u16string wide;
  // Six bytes are offered, but the zero at index 3 ends the text, so "zz" is not converted.
  EXPECT_TRUE(OemToWide(wide, "\x82t\x82\0zz", 6));
  EXPECT_EQ(wide, u"\u00E9t\u00E9");
  EXPECT_TRUE(CodePageToWide(kCodePageAnsi, wide, "", 0));
  EXPECT_EQ(wide, u"");
  EXPECT_FALSE(CodePageToWide(4242, wide, "a", 1));  // no such code page

  SetOemCodePage(850);
  EXPECT_TRUE(WideToOem(out, u"\u00F0", 10));  // eth exists in 850, not in 437
  EXPECT_EQ(out, "\xD0");
  // Restores the default for the tests that run later in this process.
  SetOemCodePage(437);
}

TEST(TextConvertTest, CaseMappingKeepsLength) {
  struct Case {
    std::u16string in, lower, upper;
  } cases[] = {
      {u"Hello \u00C9t\u00E9", u"hello \u00E9t\u00E9", u"HELLO \u00C9T\u00C9"},
      {u"stra\u00DFe", u"stra\u00DFe", u"STRA\u00DFE"},  // no one-to-many mapping
      {u"\u0394\u03B9", u"\u03B4\u03B9", u"\u0394\u0399"},
      {u"\U00010400", u"\U00010428", u"\U00010400"},     // supplementary letters
      {u"", u"", u""},
  };
  for (const Case& c : cases) {
    std::u16string l = c.in, u = c.in;
    EXPECT_TRUE(ToLowerW(l));
    EXPECT_TRUE(ToUpperW(u));
    EXPECT_EQ(l, c.lower);
    EXPECT_EQ(u, c.upper);
  }
}

TEST(TextConvertTest, WideningAndCopies) {
  auto w = WidenBytes("a\xE9", 2);
  EXPECT_EQ(std::u16string(w.get()), u"a\u00E9");
  // Only the low byte is kept: 0x01E9 & 0xFF is 0xE9.
  auto n = AnsiString(u"a\u01E9", 2);
  EXPECT_STREQ(n.get(), "a\xE9");
  EXPECT_STREQ(DuplicateString("text").get(), "text");
  EXPECT_STREQ(DuplicateString(nullptr).get(), "");
  EXPECT_EQ(std::u16string(DuplicateWideString(u"wide").get()), u"wide");
  char16_t target[4];
  EXPECT_TRUE(CopyWideText(target, 4, u"abcdef", 3));
  EXPECT_EQ(std::u16string(target), u"abc");
  // Four units would fill the target and leave no room for the terminator, so the call fails and
  // empties the text copied before.
  EXPECT_FALSE(CopyWideText(target, 4, u"abcdef", 4));
  EXPECT_EQ(std::u16string(target), u"");
}

}  // namespace
