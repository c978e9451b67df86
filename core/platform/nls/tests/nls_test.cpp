/*
 * Checks the regional-settings calls by comparing their answers with tables of expected texts and
 * numbers. Each test that depends on settings or a zone first makes a testkit::RegionalSettings
 * object, then calls the library, and some write new values midway and call again to see them take
 * effect. Most text answers pass through one helper that turns a missing result into a visible
 * marker, so refusals sit in the same tables as successes. The file-time test uses fixed instants
 * and needs no settings.
 */
#include "core/platform/nls/nls.h"

#include <gtest/gtest.h>

#include "testing/regional_settings.h"

namespace {

using namespace PlatformNls;

std::string Utf8(const std::optional<std::u16string>& text) {
  if (!text) return "<none>";
  return std::string(text->begin(), text->end());  // the cases below are ASCII
}

TEST(NlsSettings, MissingValuesTakeTheEnglishOnesAndFileValuesWin) {
  testkit::RegionalSettings settings;
  EXPECT_EQ(Utf8(GetLocaleInfo(kLocaleUserDefault, kLocaleSDecimal)), ".");
  EXPECT_EQ(Utf8(GetLocaleInfo(kLocaleUserDefault, kLocaleSGrouping)), "3;0");
  EXPECT_EQ(Utf8(GetLocaleInfo(kLocaleUserDefault, kLocaleSLongDate)), "dddd, MMMM d, yyyy");
  EXPECT_EQ(Utf8(GetLocaleInfo(kLocaleUserDefault, kLocaleSDayName1)), "Monday");
  // Names are numbered from their first item, so 0x44 + 11 = 0x4F is December.
  EXPECT_EQ(Utf8(GetLocaleInfo(kLocaleUserDefault, kLocaleSAbbrevMonthName1 + 11)), "Dec");
  EXPECT_EQ(GetUserDefaultLangID(), 0x0409);

  settings.Write(testkit::GermanRegionalValues());
  EXPECT_EQ(Utf8(GetLocaleInfo(kLocaleUserDefault, kLocaleSDecimal)), ",");
  EXPECT_EQ(Utf8(GetLocaleInfo(kLocaleUserDefault, kLocaleSDayName1 + 6)), "Sonntag");
  // The positive sign is a known item with an empty value, unlike the unknown item 0x7777 below,
  // which has no value at all.
  EXPECT_EQ(Utf8(GetLocaleInfo(kLocaleUserDefault, kLocaleSPositiveSign)), "");
  EXPECT_EQ(GetUserDefaultLangID(), 0x0407);
  EXPECT_EQ(Utf8(GetLocaleInfo(kLocaleUserDefault, 0x7777)), "<none>");
}

TEST(NlsNumbers, PicturesRoundGroupAndPlaceTheSign) {
  testkit::RegionalSettings settings;
  struct Case {
    const char16_t* value;
    NumberFmt format;
    const char* expected;
  };
  const NumberFmt us;
  // Copies the default picture and changes only the named fields, so each row shows just what it
  // varies.
  auto with = [&](auto change) {
    NumberFmt f = us;
    change(f);
    return f;
  };
  // Grouping counts from the right: 32 splits 123456789 into 789, then 56, 34 and 12. The number
  // 30 cuts off 789 once and leaves 123456 whole, whereas the settings text "3;0" means repeating
  // threes, written here as 3.
  const Case cases[] = {
      {u"1234567", with([](NumberFmt& f) { f.numDigits = 0; }), "1,234,567"},
      {u"1234567.891", us, "1,234,567.89"},
      {u"2.255", us, "2.26"},                   // half away from zero
      {u"-2.255", us, "-2.26"},
      {u"9.999", us, "10.00"},                  // the carry reaches the whole part
      {u"999999.5", with([](NumberFmt& f) { f.numDigits = 0; }), "1,000,000"},
      {u"0.5", with([](NumberFmt& f) { f.leadingZero = 0; }), ".50"},
      {u"0", with([](NumberFmt& f) { f.leadingZero = 0; f.numDigits = 0; }), "0"},
      {u"-0.001", us, "0.00"},                  // rounds to zero: no sign
      {u"123456789", with([](NumberFmt& f) { f.numDigits = 0; f.grouping = 32; }), "12,34,56,789"},
      {u"123456789", with([](NumberFmt& f) { f.numDigits = 0; f.grouping = 2; }), "1,23,45,67,89"},
      {u"123456789", with([](NumberFmt& f) { f.numDigits = 0; f.grouping = 30; }), "123456,789"},
      {u"123456789", with([](NumberFmt& f) { f.numDigits = 0; f.grouping = 0; }), "123456789"},
      {u"-1.5", with([](NumberFmt& f) { f.negativeOrder = 0; }), "(1.50)"},
      {u"-1.5", with([](NumberFmt& f) { f.negativeOrder = 2; }), "- 1.50"},
      {u"-1.5", with([](NumberFmt& f) { f.negativeOrder = 3; }), "1.50-"},
      {u"-1.5", with([](NumberFmt& f) { f.negativeOrder = 4; }), "1.50 -"},
      {u"-1234.5", with([](NumberFmt& f) { f.decimalSep = u","; f.thousandSep = u"."; }), "-1.234,50"},
      {u"1.2.3", us, "<none>"},
      {u"12a", us, "<none>"},
      {u"", us, "<none>"},
      {u"-", us, "<none>"},
      {u"1", with([](NumberFmt& f) { f.negativeOrder = 5; }), "<none>"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Utf8(GetNumberFormat(kLocaleUserDefault, 0, c.value, &c.format)), c.expected)
        << std::string(c.value, c.value + std::char_traits<char16_t>::length(c.value));
  // Without a picture the user's settings hold.
  settings.Write({{"sDecimal", ","}, {"sThousand", " "}, {"iDigits", "3"}, {"iNegNumber", "3"}});
  // Three digits round .6789 to .679, order 3 puts the sign last, and grouping, which was not
  // written, stays at threes.
  EXPECT_EQ(Utf8(GetNumberFormat(kLocaleUserDefault, 0, u"-12345.6789", nullptr)), "12 345,679-");
}

TEST(NlsDates, PicturesWriteFieldsNamesAndQuotes) {
  testkit::RegionalSettings settings;
  // Sunday, 2023-12-31 19:05:09.
  const SystemTime t{2023, 12, 0, 31, 19, 5, 9, 0};
  struct Case {
    const char16_t* picture;
    bool time;
    const char* expected;
  };
  // Hour 19 is 7 PM on the 12-hour clock; the doubled quote inside a quoted text yields one quote.
  const Case cases[] = {
      {u"M/d/yyyy", false, "12/31/2023"},
      {u"dddd, MMMM d, yyyy", false, "Sunday, December 31, 2023"},
      {u"ddd MMM yy", false, "Sun Dec 23"},
      {u"'day' d 'of' MMMM", false, "day 31 of December"},
      {u"'it''s' y", false, "it's 23"},
      {u"h:mm:ss tt", true, "7:05:09 PM"},
      {u"HH:mm t", true, "19:05 P"},
      {u"hh 'h' m", true, "07 h 5"},
  };
  for (const Case& c : cases) {
    const auto text = c.time ? GetTimeFormat(kLocaleUserDefault, 0, t, c.picture) : GetDateFormat(kLocaleUserDefault, 0, t, c.picture);
    EXPECT_EQ(Utf8(text), c.expected) << c.expected;
  }
  // The third field is the weekday, so 29 is the day, and February 2023 has only 28.
  EXPECT_FALSE(GetDateFormat(kLocaleUserDefault, 0, SystemTime{2023, 2, 0, 29}, u"d"));
  EXPECT_FALSE(GetTimeFormat(kLocaleUserDefault, 0, SystemTime{2023, 1, 0, 1, 24}, u"H"));

  // Genitive month names beside a day number, the plain name alone.
  settings.Write({{"LocaleName", "ru-RU"}});
  const SystemTime june{2006, 6, 0, 1};
  // Compared as UTF-16 because the names are Cyrillic.
  EXPECT_EQ(*GetDateFormat(kLocaleUserDefault, 0, june, u"d MMMM"), u"1 июня");
  EXPECT_EQ(*GetDateFormat(kLocaleUserDefault, 0, june, u"MMMM"), u"июнь");
}

TEST(NlsTime, FileTimesAndSystemTimesConvertBothWays) {
  SystemTime t;
  ASSERT_TRUE(FileTimeToSystemTime(116444736000000000ull, t));  // 1970-01-01, a Thursday
  EXPECT_EQ(t.year, 1970);
  EXPECT_EQ(t.month, 1);
  EXPECT_EQ(t.day, 1);
  EXPECT_EQ(t.dayOfWeek, 4);
  // 2024-02-29 23:59:59.999 and back.
  const SystemTime leap{2024, 2, 4, 29, 23, 59, 59, 999};
  std::uint64_t ft = 0;
  ASSERT_TRUE(SystemTimeToFileTime(leap, ft));
  // 1709251199999 is the milliseconds since 1970; times 10000 gives 100-nanosecond units, added to
  // the 1970 file time.
  EXPECT_EQ(ft, 116444736000000000ull + 1709251199999ull * 10000);
  ASSERT_TRUE(FileTimeToSystemTime(ft, t));
  EXPECT_EQ(t.dayOfWeek, 4);
  EXPECT_EQ(t.milliseconds, 999);
  EXPECT_FALSE(SystemTimeToFileTime(SystemTime{2023, 2, 0, 29}, ft));
  EXPECT_FALSE(SystemTimeToFileTime(SystemTime{1600, 1, 0, 1}, ft));
  // The smallest value with the top bit set, negative if read as a signed count, is refused.
  EXPECT_FALSE(FileTimeToSystemTime(0x8000000000000000ull, t));
}

TEST(NlsTime, TheZoneComesFromTzWithItsTwoRules) {
  struct Case {
    const char* zone;
    std::int32_t bias, daylightBias;
    SystemTime daylight, standard;  // month, weekday, occurrence, hour
  };
  // A rule {0, 3, 0, 2, 2} reads as March, Sunday, second occurrence, 2 o'clock. New York's 300
  // plus -60 gives 240 minutes in summer. Sydney's daylight time starts in October and ends in
  // April, so its daylight month is the later one.
  const Case cases[] = {
      {"America/New_York", 300, -60, {0, 3, 0, 2, 2}, {0, 11, 0, 1, 2}},
      {"Europe/Berlin", -60, -60, {0, 3, 0, 5, 2}, {0, 10, 0, 5, 3}},
      {"Australia/Sydney", -600, -60, {0, 10, 0, 1, 2}, {0, 4, 0, 1, 3}},
      {"Asia/Tokyo", -540, 0, {}, {}},
  };
  for (const Case& c : cases) {
    // Made inside the loop so that each zone's object is destroyed before the next one is set up.
    testkit::RegionalSettings settings({}, c.zone);
    TimeZoneInformation info;
    // Only failure is ruled out, since whether standard or daylight time holds depends on the day
    // the test runs.
    ASSERT_NE(GetTimeZoneInformation(info), kTimeZoneIdInvalid) << c.zone;
    EXPECT_EQ(info.bias, c.bias) << c.zone;
    EXPECT_EQ(info.daylightBias, c.daylightBias) << c.zone;
    EXPECT_EQ(info.daylightDate.month, c.daylight.month) << c.zone;
    EXPECT_EQ(info.standardDate.month, c.standard.month) << c.zone;
    // Tokyo stops here: both months were just checked to be 0, so there is no rule left to
    // compare.
    if (c.daylight.month == 0) continue;
    EXPECT_EQ(info.daylightDate.dayOfWeek, 0) << c.zone;
    EXPECT_EQ(info.daylightDate.day, c.daylight.day) << c.zone;
    EXPECT_EQ(info.daylightDate.hour, c.daylight.hour) << c.zone;
    EXPECT_EQ(info.standardDate.day, c.standard.day) << c.zone;
    EXPECT_EQ(info.standardDate.hour, c.standard.hour) << c.zone;
  }
}

}  // namespace
