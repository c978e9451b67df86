/*
 * Covers conversion between numbers and text in narrow and wide buffers, plus small helpers for
 * words, byte order and splitting. The formatters take a buffer, its capacity and flags, and
 * return the number of characters without the terminator, or 0 when the buffer is too small. The
 * parser returns success separately from the value, and the tests fix what the output holds after
 * a failure too.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/common/number_text.h"
#include "core/common/utilities.h"

namespace {

using namespace Common;

TEST(NumberTextTest, HexForms) {
  struct Case {
    std::uint64_t value;
    int bits;
    unsigned flags;
    const char* expected;
  } cases[] = {
      {0x1F, 8, 0, "1F"},
      {0xBEEF, 16, 0, "BEEF"},
      {0x1F, 32, 0, "0000001F"},
      {0x1F, 32, kHexPrefix, "0x0000001F"},
      {0x1F, 32, kHexPrefix | kHexUpperAffix, "0X0000001F"},
      {0xFF, 8, kHexSuffix, "0FFh"},
      {0xFF, 8, kHexSuffix | kHexUpperAffix, "0FFH"},
      {0x0123456789ABCDEFull, 64, 0, "0123456789ABCDEF"},
  };
  for (const Case& c : cases) {
    char buf[32];
    // The filler makes a missing terminator visible, since the string read back would then run on
    // into '#' characters.
    std::memset(buf, '#', sizeof buf);
    // The value is cut to the width under test. With the suffix flag 0xFF gets a leading 0, so two
    // digits turn into the four characters of "0FFh".
    std::size_t n = c.bits == 8    ? FormatHex8(buf, sizeof buf, static_cast<std::uint8_t>(c.value), c.flags | kTerminate)
                    : c.bits == 16 ? FormatHex16(buf, sizeof buf, static_cast<std::uint16_t>(c.value), c.flags | kTerminate)
                    : c.bits == 32 ? FormatHex32(buf, sizeof buf, static_cast<std::uint32_t>(c.value), c.flags | kTerminate)
                                   : FormatHex64(buf, sizeof buf, c.value, c.flags | kTerminate);
    EXPECT_EQ(std::string(buf), c.expected);
    EXPECT_EQ(n, std::strlen(c.expected));
  }
  char16_t wide[12];
  // Two characters of prefix and eight digits give 10; the terminator is written but not counted.
  ASSERT_EQ(FormatHex32W(wide, 12, 0xABCDEF01, kHexPrefix | kTerminate), 10u);
  EXPECT_EQ(std::u16string(wide), u"0xABCDEF01");
  // Without the terminator flag nothing is written past the digits.
  char raw[4] = {'#', '#', '#', '#'};
  EXPECT_EQ(FormatHex8(raw, 4, 0xA5, 0), 2u);
  EXPECT_EQ(std::string(raw, 4), "A5##");
  // A buffer too small for what the flags ask is left alone.
  char tiny[8] = "keep";
  // Eight digits and the terminator need 9 places, one more than the buffer has.
  EXPECT_EQ(FormatHex32(tiny, 8, 1, kTerminate), 0u);
  EXPECT_STREQ(tiny, "keep");
}

TEST(NumberTextTest, DecimalForms) {
  char buf[24];
  // The field is as wide as the largest 32-bit number, 4294967295, and the padding blanks count in
  // the result.
  EXPECT_EQ(FormatDecimal32(buf, sizeof buf, 42, kDecRightAlign | kTerminate), 10u);
  EXPECT_EQ(std::string(buf), "        42");
  EXPECT_EQ(FormatDecimal32(buf, sizeof buf, 42, kTerminate), 2u);
  // Comparing with an explicit length includes the terminator, which must directly follow the last
  // digit.
  EXPECT_EQ(std::string(buf, 3), std::string("42\0", 3));
  EXPECT_EQ(FormatDecimal32(buf, sizeof buf, 0, kTerminate), 1u);
  EXPECT_STREQ(buf, "0");
  // Blank field, number at the start, NUL after the last digit.
  std::memset(buf, '#', sizeof buf);
  EXPECT_EQ(FormatDecimal16(buf, sizeof buf, 7, kDecBlankField | kTerminate), 1u);
  // The 16-bit field is five wide, as for 65535. The terminator lies inside it, so the text reads
  // "7" although blanks follow, and the sixth character is not touched.
  EXPECT_EQ(std::string(buf, 5), std::string("7\0   ", 5));
  EXPECT_EQ(buf[5], '#');
  EXPECT_EQ(FormatDecimal64(buf, sizeof buf, UINT64_MAX, kTerminate), 20u);
  EXPECT_STREQ(buf, "18446744073709551615");
  char16_t wide[21];
  EXPECT_EQ(FormatDecimal64W(wide, 21, 12345, kDecRightAlign | kTerminate), 20u);
  EXPECT_EQ(std::u16string(wide), std::u16string(15, u' ') + u"12345");
  // The right-aligned field needs its full width.
  EXPECT_EQ(FormatDecimal32(buf, 10, 1, kDecRightAlign | kTerminate), 0u);
}

// Base 10 is what the caller asks for, but a 0x prefix or an h suffix switches to hexadecimal;
// using both fails. Blanks around the number are accepted, a sign is not. After a failure the
// output can hold a partial value: "12x" leaves 12, and a number one above the 64-bit maximum
// leaves the value from before its last digit.
TEST(NumberTextTest, ParseNumber) {
  struct Case {
    const char16_t* text;
    bool ok;
    std::uint64_t value;
  } cases[] = {
      {u" 0x1F ", true, 31},        {u"1Fh", true, 31},       {u"1FH  ", true, 31},
      {u"12", true, 12},            {u"  12  ", true, 12},    {u"18446744073709551615", true, UINT64_MAX},
      {u"1 2", false, 1},           {u"0x", false, 0},        {u"12x", false, 12},
      {u"0x1Fh", false, 0},         {u"1h2", false, 1},       {u"00x1", false, 0},
      {u"18446744073709551616", false, 1844674407370955161ull},
      {u"   ", false, 0},           {u"-1", false, 0},
  };
  for (const Case& c : cases) {
    std::uint64_t v = 99;
    EXPECT_EQ(ParseNumber64W(v, c.text, 10), c.ok) << std::string(c.text, c.text + std::char_traits<char16_t>::length(c.text));
    EXPECT_EQ(v, c.value);
  }
  std::uint64_t v = 99;
  EXPECT_FALSE(ParseNumber64(v, "", 10));
  EXPECT_EQ(v, 99u);  // an empty text fails before the output is written
  EXPECT_TRUE(ParseNumber64(v, "777", 8));
  EXPECT_EQ(v, 0777u);
  EXPECT_FALSE(ParseNumber64(v, "8", 8));
  EXPECT_TRUE(ParseNumber64(v, "zz", 36));
  // Letters continue after 9, so z is 35 and "zz" is 35 * 36 + 35 = 1295.
  EXPECT_EQ(v, 35u * 36 + 35);
}

TEST(UtilitiesTest, WordsSwapAndSplit) {
  // The first argument becomes the high word, the reverse of the Windows MAKELONG macro.
  EXPECT_EQ(MakeLong(0x1234, 0xABCD), 0x1234ABCDu);
  EXPECT_EQ(LoWord(0x1234ABCD), 0xABCD);
  EXPECT_EQ(HighWord(0x1234ABCD), 0x1234);
  std::uint64_t f = 0x0102030405060708ull;
  SwapBytes64(f);
  EXPECT_EQ(f, 0x0807060504030201ull);

  struct Case {
    const char* text;
    std::vector<std::string> pieces;
  } cases[] = {{"a,,b", {"a", "", "b"}}, {"", {""}}, {"a,", {"a", ""}}, {",", {"", ""}}, {"abc", {"abc"}}};
  for (const Case& c : cases) {
    // The old element must be gone afterwards, so SplitString replaces the contents. One separator
    // more gives one piece more, and empty text gives a single empty piece.
    std::vector<std::string> out{"stale"};
    SplitString(c.text, ',', out);
    EXPECT_EQ(out, c.pieces) << c.text;
  }
  EXPECT_EQ(GetLocalizedInt(), 1);
}

}  // namespace
