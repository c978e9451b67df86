// The FAT name and time rules on their own: the short-name basis of a long
// name, the 8.3 lookup form, and the years a FAT date can hold.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "core/file/filesys/fat.h"
#include "testing/scoped_env.h"
#include "testing/thrown_code.h"

namespace fat_names_test {

// Calls four static FATDriver functions directly, with no volume mounted, and compares their
// results with fixed tables and packed values. The first two tests cover the name-making side,
// which either builds a padded 11-byte basis or throws. The third covers the lookup side, which
// reports a misfit by returning false. The last converts times to FAT fields and back, with the
// time zone pinned to UTC first.
std::string Basis(const FATDriver::ShortNameBasis& b) { return std::string(b.name.begin(), b.name.end()); }

TEST(FatNames, ShortNameBasisOfLongNames) {
  struct Case {
    std::u16string longName;
    const char* basis;
    bool exact;
    bool needsLongName;
    // Basis bytes kept in front of a tail: at most 2 here and at most 6 below, fewer when the base
    // is shorter. "A_B" has three, so it gives 2 and 3.
    std::uint32_t tailBase2;
    std::uint32_t tailBase6;
  } cases[] = {
      {u"readme.txt", "README  TXT", true, true, 2, 6},
      {u"README.TXT", "README  TXT", true, false, 2, 6},
      {u"Long File Name.text", "LONGFILETEX", false, true, 2, 6},
      {u".profile", "PROFILE    ", false, true, 2, 6},
      {u"a+b", "A_B        ", false, true, 2, 3},
      {u"x+", "X_         ", false, true, 2, 2},
      {u"", "_          ", false, true, 1, 1},
      {u"...", "_          ", false, true, 1, 1},
      {u"\u00e9t\u00e9.doc", "\x90T\x90     DOC", true, true, 2, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.basis);
    const FATDriver::ShortNameBasis b = FATDriver::GetShortNameForCreate(c.longName);
    EXPECT_EQ(Basis(b), c.basis);
    EXPECT_EQ(b.exact, c.exact);
    EXPECT_EQ(b.needsLongName, c.needsLongName);
    EXPECT_EQ(b.tailBase2, c.tailBase2);
    EXPECT_EQ(b.tailBase6, c.tailBase6);
  }
}

TEST(FatNames, ForbiddenCharactersRefuseTheName) {
  // Unlike the '+' above, which becomes '_', these characters are illegal in long names too, so no
  // substitution can save the name.
  for (const char16_t* name : {u"a*b", u"what?", u"pipe|d", u"quo\"te", u"tab\tname", u"a<b"}) {
    EXPECT_EQ(testkit::ThrownCode([&] { static_cast<void>(FATDriver::GetShortNameForCreate(name)); }),
              Msg::Id::FileCreateError)
        << "accepted";
  }
}

TEST(FatNames, LookupFormOfEightDotThreeNames) {
  struct Case {
    std::u16string name;
    const char* bytes;  // null: not a valid 8.3 name
  } cases[] = {
      {u"readme.txt", "README  TXT"}, {u"A", "A          "},     {u"ABCDEFGH.XYZ", "ABCDEFGHXYZ"},
      {u"ABCDEFGHI", nullptr},       {u".hidden", nullptr},    {u"a.b.c", nullptr},
      {u"name.long", nullptr},       {u"trail .txt", nullptr}, {u"\u03c3x", "\xE4X         "},
  };
  for (const auto& c : cases) {
    std::uint8_t out[11] = {};
    const bool ok = FATDriver::ToShortName(c.name, out);
    EXPECT_EQ(ok, c.bytes != nullptr);
    // The length is given because the 11 bytes carry no terminator. The null check keeps a wrongly
    // accepted name from being compared with a null pointer.
    if (ok && c.bytes) EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 11), c.bytes);
  }
}

TEST(FatNames, DatesOnlyFrom1980To2107) {
  testkit::ScopedEnv tz("TZ", "UTC");
  tzset();
  auto at = [](int year, int month, int day, int hour, int minute, int second) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    return static_cast<std::int64_t>(timegm(&tm)) * 1000;
  };
  // Filler values, so that a refused conversion that still wrote its output would show.
  std::uint16_t date = 0xAAAA, time = 0xAAAA;
  std::uint8_t ten = 0xAA;
  EXPECT_FALSE(FATDriver::ToFatTime(at(1979, 12, 31, 23, 59, 58), &date, &time, &ten));
  // The year field has seven bits counted from 1980, so 127, the year 2107, is its last value.
  EXPECT_FALSE(FATDriver::ToFatTime(at(2108, 1, 1, 0, 0, 0), &date, &time, &ten));
  EXPECT_EQ(date, 0xAAAA);  // nothing written
  ASSERT_TRUE(FATDriver::ToFatTime(at(2107, 12, 31, 23, 59, 59) + 990, &date, &time, &ten));
  EXPECT_EQ(date, (127 << 9) | (12 << 5) | 31);
  EXPECT_EQ(time, (23 << 11) | (59 << 5) | 29);
  // The time field counts two-second steps, so 59 is stored as 29 with one second left over: 100
  // units of 10 ms, plus 99 for the 990 ms.
  EXPECT_EQ(ten, 199);
  // Back again: the seconds' odd half and the hundredths come from the 10 ms byte.
  EXPECT_EQ(FATDriver::FromFatTime(date, time, ten), at(2107, 12, 31, 23, 59, 58) + 1990);
  // A zero date field means no date, and the result is 0 whatever the 10 ms byte holds.
  EXPECT_EQ(FATDriver::FromFatTime(0, 0, 5), 0);
}

}  // namespace fat_names_test
