// The batch text's lexical layer: tokens, numbers, the letter encoding and
// the disk line, each against hand-made texts.
#include "processor/batch/tokens.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "processor/batch/names.h"

namespace {

using namespace batch;

// Stops at the first NextToken() that gives nothing, which happens both at the end of the text and
// when only separators remain, so trailing blanks add no empty string to the result.
std::vector<std::string> Tokens(std::string_view text) {
  BatchTokenReader reader(text);
  std::vector<std::string> out;
  while (reader.NextToken()) out.push_back(reader.Token());
  return out;
}

// Each text runs through a fresh reader and the whole list is compared, so a lost, split or extra
// token fails its case. In the third text the two apostrophes in the middle are no escape: one
// closes a stretch and the other opens the next, and the two stretches join into "its".
TEST(BatchTokens, SeparatorsQuotesAndTheEnd) {
  struct Case {
    std::string text;
    std::vector<std::string> tokens;
  };
  const Case cases[] = {
      {"a b\tc\r\nd", {"a", "b", "c", "d"}},
      {"key=value==x", {"key", "value", "x"}},
      {"\"two words\" 'it''s'", {"two words", "its"}},
      {"ab\"c d\"ef", {"abc def"}},
      {"x \"\" '' y", {"x", "y"}},  // empty quotes are no token
      {"'a\"b' \"c'd\"", {"a\"b", "c'd"}},
      {"\"open to the end", {"open to the end"}},
      {std::string("one\0two", 7), {"one"}},  // the text ends at its NUL
      {"\x80\xff bytes", {"\x80\xff", "bytes"}},
      {"   \n ", {}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Tokens(c.text), c.tokens) << c.text;
}

// The separator that ends a token is consumed with it. In the first text that gives 2 + 2 + 1 = 5
// bytes, then one leftover blank, "cd" and the last blank for 4, and 0 once the cursor stands at
// the end.
TEST(BatchTokens, NextCountsTheBytesItPassed) {
  BatchTokenReader reader("  ab  cd ");
  EXPECT_EQ(reader.Next(), 5u);  // two blanks, the token and the blank after it
  EXPECT_EQ(reader.Token(), "ab");
  EXPECT_EQ(reader.Next(), 4u);
  EXPECT_EQ(reader.Token(), "cd");
  EXPECT_EQ(reader.Next(), 0u);
  BatchTokenReader trailing("x   ");
  EXPECT_EQ(trailing.Next(), 2u);
  EXPECT_EQ(trailing.Next(), 2u);  // only separators: counted, no token
  EXPECT_TRUE(trailing.Token().empty());
}

// The calls are interleaved on purpose: with a token buffer common to both readers, reading
// "gamma" would overwrite "alpha", and reading "beta" would overwrite "gamma".
TEST(BatchTokens, TwoReadersDoNotShareTheirToken) {
  BatchTokenReader first("alpha beta");
  BatchTokenReader second("gamma");
  ASSERT_TRUE(first.NextToken());
  ASSERT_TRUE(second.NextToken());
  EXPECT_EQ(first.Token(), "alpha");
  ASSERT_TRUE(first.NextToken());
  EXPECT_EQ(first.Token(), "beta");
  EXPECT_EQ(second.Token(), "gamma");
}

TEST(BatchNumbers, BasesAndOverflow) {
  struct Case {
    const char* text;
    bool ok;
    std::uint64_t value;
  };
  // The decimal cases stand on both sides of the limit: 18446744073709551615 is the largest 64-bit
  // value and one more must fail instead of wrapping to 0. "08" fails because its leading zero
  // selects octal, and "0x" because no digit follows the prefix.
  const Case cases[] = {
      {"0", true, 0},
      {"1234", true, 1234},
      {"0x1F", true, 31},
      {"0XfF", true, 255},
      {"017", true, 15},
      {"18446744073709551615", true, ~0ull},
      {"0xFFFFFFFFFFFFFFFF", true, ~0ull},
      {"18446744073709551616", false, 0},
      {"0x10000000000000000", false, 0},
      {"0x", false, 0},
      {"08", false, 0},
      {"12a", false, 0},
      {"-1", false, 0},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    // The value is compared only on success, since a refused number leaves the parser's partial
    // result in it and not the 99 set here.
    std::uint64_t value = 99;
    EXPECT_EQ(ParseBatchNumber(c.text, value), c.ok) << c.text;
    if (c.ok) EXPECT_EQ(value, c.value) << c.text;
  }
}

TEST(BatchLetters, BytesAndTextsRoundTrip) {
  std::string text;
  const std::uint8_t count[] = {3, 0, 0, 0};
  DaEncodeLetters(text, count);
  // The byte 3 has the nibbles 0 and 3, hence "ad"; each of the three zero bytes gives "aa".
  EXPECT_EQ(text, "adaaaaaa");
  std::uint8_t back[4] = {9, 9, 9, 9};
  DaDecodeLetters(text, back);
  EXPECT_EQ(std::vector<std::uint8_t>(back, back + 4), std::vector<std::uint8_t>(count, count + 4));

  // Decoding stops at the first character outside "a" to "p" and never
  // writes past the buffer.
  std::uint8_t two[2] = {7, 7};
  // Three letters p fill one and a half bytes. The low nibble of the second byte must read 0
  // although the buffer held 7, which shows that the buffer is cleared first.
  DaDecodeLetters("pppzpppp", two);
  EXPECT_EQ(two[0], 0xFF);
  EXPECT_EQ(two[1], 0xF0);
  // Ten letters meet a buffer of two bytes, so just the first four, "abcd", are decoded: nibbles
  // 0, 1, 2 and 3.
  DaDecodeLetters("abcdefghij", two);
  EXPECT_EQ(two[0], 0x01);
  EXPECT_EQ(two[1], 0x23);

  for (const std::u16string& value : {std::u16string(u"DATA \u00e9\u4e2d"), std::u16string()}) {
    std::string letters;
    DaEncodeWideLetters(letters, value);
    const std::vector<char16_t> units = DecodeWideLetters(letters);
    // Building the string from the bare pointer relies on the closing zero unit. The empty text
    // comes back as two zero units, one decoded from "aaaa" and one closing, and still reads as
    // empty.
    EXPECT_EQ(std::u16string(units.data()), value);
    EXPECT_EQ(units.back(), u'\0');
  }
  std::string empty;
  DaEncodeWideLetters(empty, u"");
  EXPECT_EQ(empty, "aaaa");
}

TEST(BatchDiskLine, FieldsMissingFieldsAndBadValues) {
  struct Case {
    bool dynamic;
    const char* text;
    int code;
  };
  // Each refused line breaks off at one field. The first short line lacks just its last number,
  // which must be reported as an early end and not as corruption. In the line with 384 that field
  // passes, because it is narrowed to 8 bits; the sector count above 64 bits is what fails.
  const Case cases[] = {
      {false, "3 512 305419896 128 63 254 125829119 0 4096", kBatchOk},
      {false, "3 512 305419896 128 63 254 125829119 0", kBatchUnexpectedEnd},
      {false, "0 512 1 128 63 254 1 0 0", kBatchCorrupted},              // id 0
      {false, "3 0 1 128 63 254 1 0 0", kBatchCorrupted},                // sector size 0
      {false, "3 512 1 128 0 254 1 0 0", kBatchCorrupted},               // no sectors per track
      {false, "3 512 4294967296 128 63 254 1 0 0", kBatchCorrupted},     // checksum above 32 bits
      {false, "3 512 1 384 63 254 99999999999999999999 0 0", kBatchCorrupted},
      {false, "3 512 x 128 63 254 1 0 0", kBatchCorrupted},
      {true, "5", kBatchOk},
      {true, "", kBatchUnexpectedEnd},
  };
  for (const Case& c : cases) {
    BatchTokenReader reader(c.text);
    BatchDiskKey key;
    EXPECT_EQ(DaParseDiskLine(c.dynamic, false, reader, key), c.code) << c.text;
  }
  BatchTokenReader reader("3 512 305419896 384 63 254 125829119 7 4096");
  BatchDiskKey key;
  ASSERT_EQ(DaParseDiskLine(false, false, reader, key), kBatchOk);
  EXPECT_EQ(key.id, 3u);
  EXPECT_EQ(key.layoutChecksum, 305419896u);
  // 384 is 0x180, and its low 8 bits are 0x80.
  EXPECT_EQ(key.biosNumber, 0x80);  // 384 keeps its low bits
  EXPECT_EQ(key.sectorsPerTrack, 63);
  EXPECT_EQ(key.highestHead, 254);
  EXPECT_EQ(key.sectorCount, 125829119u);
  EXPECT_EQ(key.logicalSectorOffset, 7u);
  EXPECT_EQ(key.physicalSectorSize, 4096u);
  BatchTokenReader archive("4 512 77");
  // The archive form ends after the link, so three numbers are a full line. The key still holds
  // the previous line's values when it is passed in; the parser clears it first.
  ASSERT_EQ(DaParseDiskLine(false, true, archive, key), kBatchOk);
  EXPECT_EQ(key.archiveLink, 77u);
}

TEST(BatchNames, FileSystemKindsInTheirOrder) {
  const auto rows = DaFsKindNames();
  // The 26 rows are one name for each kind from 0 to 23, the second name for kind 14, and the
  // closing row without a name.
  ASSERT_EQ(rows.size(), 26u);
  EXPECT_EQ(rows.back().name, nullptr);
  EXPECT_EQ(rows.back().number, kUnknownFsKind);
  EXPECT_STREQ(DaFsKindNameOf(14), "fat");  // "fat" stands before "fat16"
  EXPECT_EQ(DaFsKindOf("fat16"), 14u);
  EXPECT_EQ(DaFsKindOf("ntfs"), 10u);
  EXPECT_EQ(DaFsKindOf("apfs"), 23u);
  EXPECT_EQ(DaFsKindOf("nope"), kUnknownFsKind);
  EXPECT_EQ(DaFsKindNameOf(24), nullptr);
  // A number must survive the trip to its name and back. For kind 14 the trip goes through "fat",
  // so both of its names have to lead to the same number.
  for (std::uint64_t kind = 0; kind < 24; ++kind) {
    const char* name = DaFsKindNameOf(kind);
    ASSERT_NE(name, nullptr) << kind;
    EXPECT_EQ(DaFsKindOf(name), kind);
  }
}

}  // namespace
