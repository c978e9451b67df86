/*
 * Answers locale, number, date, time and time-zone questions from the user's registry settings and
 * ICU. A setting comes from the registry or else from an English default, and the LocaleName
 * setting picks the ICU locale for day, month and era names; the Lcid arguments choose nothing.
 * Formatters split a picture into tokens and fill each from these sources. Weekdays, file times
 * and the clock share one count of days since 1970. Settings and TZ are read anew at each call,
 * and CurrentSettingsStamp gives callers a mark to compare for changes.
 */
#include "core/platform/nls/nls.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <vector>

#include <unicode/basictz.h>
#include <unicode/dtfmtsym.h>
#include <unicode/locid.h>
#include <unicode/tzrule.h>
#include <unicode/timezone.h>
#include <unicode/ucal.h>
#include <unicode/uloc.h>

#include "core/platform/registry/registry_api.h"

namespace PlatformNls {

namespace {

constexpr char16_t kInternationalKey[] = u"Control Panel\\International";

// A regional value and its English (United States) default.
struct Setting {
  std::uint32_t item;
  const char16_t* name;
  const char16_t* fallback;
};

// ReadSetting takes the first row with a matching item, and an item without a row is left to
// CalendarName. The fallback serves a value that is missing, unreadable or of another type; an
// empty string in the registry counts as a real value and is kept.
constexpr Setting kSettings[] = {
    {kLocaleSDecimal, u"sDecimal", u"."},
    {kLocaleSThousand, u"sThousand", u","},
    {kLocaleSGrouping, u"sGrouping", u"3;0"},
    {kLocaleILZero, u"iLZero", u"1"},
    {kLocaleINegNumber, u"iNegNumber", u"1"},
    {kLocaleIDigits, u"iDigits", u"2"},
    {kLocaleSNegativeSign, u"sNegativeSign", u"-"},
    {kLocaleSPositiveSign, u"sPositiveSign", u""},
    {kLocaleSNativeDigits, u"sNativeDigits", u"0123456789"},
    {kLocaleSShortDate, u"sShortDate", u"M/d/yyyy"},
    {kLocaleSLongDate, u"sLongDate", u"dddd, MMMM d, yyyy"},
    {kLocaleSTimeFormat, u"sTimeFormat", u"h:mm:ss tt"},
    {kLocaleS1159, u"s1159", u"AM"},
    {kLocaleS2359, u"s2359", u"PM"},
    {kLocaleSName, u"LocaleName", u"en-US"},
};

// The registry value as text: strings as they stand (up to the first NUL),
// DWORDs in decimal, as the settings dialog would have written them.
std::optional<std::u16string> ReadRegistryText(const char16_t* name) {
  PlatformReg::HKEY key = nullptr;
  if (PlatformReg::OpenKeyEx(PlatformReg::CurrentUser(), kInternationalKey, 0, PlatformReg::kKeyQueryValue, &key) !=
      PlatformReg::kSuccess)
    return std::nullopt;
  std::optional<std::u16string> result;
  std::uint32_t type = 0, size = 0;
  // The first query asks only for the size, the second fetches the bytes. The data is then cut to
  // the size the second one reports, since that is what was filled.
  if (PlatformReg::QueryValueEx(key, name, &type, nullptr, &size) == PlatformReg::kSuccess) {
    std::vector<std::uint8_t> data(size);
    if (PlatformReg::QueryValueEx(key, name, &type, data.data(), &size) == PlatformReg::kSuccess) {
      data.resize(size);
      if (type == PlatformReg::kRegSz || type == PlatformReg::kRegExpandSz) {
        std::u16string text;
        // Units are little-endian byte pairs. A missing terminator is accepted, and an odd last
        // byte is dropped by the i + 1 test.
        for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
          const char16_t unit = static_cast<char16_t>(data[i] | data[i + 1] << 8);
          if (unit == 0) break;
          text.push_back(unit);
        }
        result = std::move(text);
      } else if (type == PlatformReg::kRegDword && data.size() >= 4) {
        // The top byte is widened to unsigned before its shift, because as an int a value of 0x80
        // or more would run into the sign bit.
        const std::uint32_t v = data[0] | data[1] << 8 | data[2] << 16 | static_cast<std::uint32_t>(data[3]) << 24;
        const std::string digits = std::to_string(v);
        result = std::u16string(digits.begin(), digits.end());
      }
    }
  }
  // Read-only handle: a close failure changes nothing.
  (void)PlatformReg::CloseKey(key);
  return result;
}

// No result means that the table lacks the item, not that the registry does. GetLocaleInfo relies
// on this to go on to the calendar names.
std::optional<std::u16string> ReadSetting(std::uint32_t item) {
  for (const Setting& setting : kSettings) {
    if (setting.item != item) continue;
    if (auto text = ReadRegistryText(setting.name)) return text;
    return std::u16string(setting.fallback);
  }
  return std::nullopt;
}

std::u16string SettingOr(std::uint32_t item) { return ReadSetting(item).value_or(std::u16string()); }

std::uint32_t NumericSetting(std::uint32_t item, std::uint32_t fallback) {
  const std::u16string text = SettingOr(item);
  // Nine digits reach at most 999999999, which fits 32 bits, while ten could overflow. Text with a
  // sign, a space or another non-digit takes the fallback as well.
  if (text.empty() || text.size() > 9) return fallback;
  std::uint32_t value = 0;
  for (char16_t c : text) {
    if (c < u'0' || c > u'9') return fallback;
    value = value * 10 + static_cast<std::uint32_t>(c - u'0');
  }
  return value;
}

std::string Narrow(const std::u16string& text) {
  std::string out;
  icu::UnicodeString(text.data(), static_cast<std::int32_t>(text.size())).toUTF8String(out);
  return out;
}

// The length is passed along because ICU's buffer need not end in a NUL.
std::u16string Wide(const icu::UnicodeString& text) { return std::u16string(text.getBuffer(), static_cast<std::size_t>(text.length())); }

icu::Locale UserLocale() {
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale locale = icu::Locale::forLanguageTag(Narrow(SettingOr(kLocaleSName)), status);
  // A malformed LocaleName must not leave a bogus locale for the symbol lookups, so it counts as
  // English (United States).
  if (U_FAILURE(status) || locale.isBogus()) return icu::Locale("en", "US");
  return locale;
}

// Names of days and months of the user's locale; English when ICU has none.
std::optional<std::u16string> CalendarName(std::uint32_t item) {
  UErrorCode status = U_ZERO_ERROR;
  icu::DateFormatSymbols symbols(UserLocale(), status);
  if (U_FAILURE(status)) return std::nullopt;
  std::int32_t count = 0;
  if (item >= kLocaleSDayName1 && item < kLocaleSDayName1 + 7) {
    // The system counts from Monday; ICU from Sunday (index 1).
    const icu::UnicodeString* days = symbols.getWeekdays(count, icu::DateFormatSymbols::FORMAT, icu::DateFormatSymbols::WIDE);
    // Monday, offset 0, gives (0 + 1) % 7 + 1 = 2, and Sunday, offset 6, gives 7 % 7 + 1 = 1. Slot
    // 0 of ICU's array holds no day.
    const std::int32_t index = static_cast<std::int32_t>((item - kLocaleSDayName1 + 1) % 7) + 1;
    return index < count ? std::optional(Wide(days[index])) : std::nullopt;
  }
  if (item >= kLocaleSAbbrevDayName1 && item < kLocaleSAbbrevDayName1 + 7) {
    const icu::UnicodeString* days =
        symbols.getWeekdays(count, icu::DateFormatSymbols::FORMAT, icu::DateFormatSymbols::ABBREVIATED);
    const std::int32_t index = static_cast<std::int32_t>((item - kLocaleSAbbrevDayName1 + 1) % 7) + 1;
    return index < count ? std::optional(Wide(days[index])) : std::nullopt;
  }
  // The standalone form is the one for a month named by itself. GetDateFormat fetches the form
  // used beside a day number on its own.
  if (item >= kLocaleSMonthName1 && item < kLocaleSMonthName1 + 12) {
    const icu::UnicodeString* months =
        symbols.getMonths(count, icu::DateFormatSymbols::STANDALONE, icu::DateFormatSymbols::WIDE);
    const std::int32_t index = static_cast<std::int32_t>(item - kLocaleSMonthName1);
    return index < count ? std::optional(Wide(months[index])) : std::nullopt;
  }
  if (item >= kLocaleSAbbrevMonthName1 && item < kLocaleSAbbrevMonthName1 + 12) {
    const icu::UnicodeString* months =
        symbols.getMonths(count, icu::DateFormatSymbols::FORMAT, icu::DateFormatSymbols::ABBREVIATED);
    const std::int32_t index = static_cast<std::int32_t>(item - kLocaleSAbbrevMonthName1);
    return index < count ? std::optional(Wide(months[index])) : std::nullopt;
  }
  // The calendar has twelve months, so the thirteenth gets an empty name and not a missing answer.
  if (item == kLocaleSMonthName13) return std::u16string();
  return std::nullopt;
}

// --- Number pictures ------------------------------------------------------------------

// The group sizes of a grouping record, from the decimal point leftwards, and
// whether the last one repeats.
void GroupSizes(std::uint32_t grouping, std::vector<std::uint32_t>& sizes, bool& repeat) {
  sizes.clear();
  repeat = false;
  if (grouping == 0) return;
  // Each decimal digit is one size, the leftmost nearest the decimal point: 3 gives {3} repeating,
  // 32 gives {3, 2} with the 2 repeating. A final 0 stops the repetition, so 30 gives {3} once.
  std::string digits = std::to_string(grouping);
  repeat = digits.back() != '0';
  if (!repeat) digits.pop_back();
  for (char c : digits) sizes.push_back(static_cast<std::uint32_t>(c - '0'));
  // A zero inside, as in 302, would put two separators at the same place.
  std::erase(sizes, 0u);
  if (sizes.empty()) repeat = false;
}

std::u16string GroupDigits(const std::u16string& digits, std::uint32_t grouping, const std::u16string& separator) {
  std::vector<std::uint32_t> sizes;
  bool repeat = false;
  GroupSizes(grouping, sizes, repeat);
  if (sizes.empty()) return digits;
  // Cut points from the right end.
  std::vector<std::size_t> cuts;
  // For 1234567 and grouping 3, `taken` goes 3, 6, 9 and the cuts are 4 and 1: 1,234,567. Grouping
  // 32 takes 3, 5, 7 and gives 12,34,567; grouping 30 stops after one cut and gives 1234,567.
  std::size_t taken = 0, group = 0;
  while (true) {
    std::uint32_t size = 0;
    if (group < sizes.size()) size = sizes[group++];
    else if (repeat) size = sizes.back();
    else break;
    taken += size;
    // Equality stops too, or 123 would come out with a separator in front.
    if (taken >= digits.size()) break;
    cuts.push_back(digits.size() - taken);
  }
  std::u16string out;
  std::size_t from = 0;
  // The cuts were gathered from the right, so they are walked backwards to copy the digits from
  // left to right.
  for (auto it = cuts.rbegin(); it != cuts.rend(); ++it) {
    out.append(digits, from, *it - from);
    out += separator;
    from = *it;
  }
  out.append(digits, from, std::u16string::npos);
  return out;
}

// Rounds the decimal digits whole.fraction half away from zero to `keep`
// fraction digits.
void RoundDigits(std::u16string& whole, std::u16string& fraction, std::size_t keep) {
  if (fraction.size() <= keep) {
    // Too few digits are padded, never rounded: 1.5 with `keep` 2 becomes 1.50.
    fraction.append(keep - fraction.size(), u'0');
    return;
  }
  // The first dropped digit settles the direction, since a remainder starting with 5 is already at
  // least half.
  const bool up = fraction[keep] >= u'5';
  fraction.resize(keep);
  if (!up) return;
  // The carry runs leftwards through the nines. For 9.995 kept to 2 digits, the fraction 99
  // becomes 00, the 9 in front becomes 0, and the final insert puts a 1 before it: 10.00. An empty
  // whole part goes straight to that insert, so .999 gives 1.00.
  for (std::size_t i = fraction.size(); i-- > 0;) {
    if (fraction[i] != u'9') {
      ++fraction[i];
      return;
    }
    fraction[i] = u'0';
  }
  for (std::size_t i = whole.size(); i-- > 0;) {
    if (whole[i] != u'9') {
      ++whole[i];
      return;
    }
    whole[i] = u'0';
  }
  whole.insert(whole.begin(), u'1');
}

bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

// --- Dates ------------------------------------------------------------------------------

constexpr std::int64_t kDaysFrom1601To1970 = 134774;
// File times count 100-nanosecond ticks, 10000 to the millisecond; times 86400000 milliseconds
// this is the day length below.
constexpr std::uint64_t kTicksPerMillisecond = 10000;
constexpr std::uint64_t kTicksPerDay = 864000000000ull;

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t DaysFromCivil(std::int64_t year, unsigned month, unsigned day) {
  // January and February count as the end of the year before. With years starting in March the
  // leap day comes last and shifts no other month.
  year -= month <= 2;
  // Division truncates towards zero, so negative years are moved by 399 to round down and keep
  // `yoe` within 0 to 399.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(year - era * 400);
  // The 153 term gives the days before a month counted from March: 0 for March, 31 for April, 306
  // for January.
  const unsigned doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 moves day 0 from 0000-03-01 to 1970-01-01. For
  // that date, 4 * 146097 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The inverse of DaysFromCivil, over the same March-based years and 400-year eras. Day 0 gives era
// 4, `doe` 135080, `yoe` 369, `doy` 306 and `mp` 10, which is 1970-01-01.
void CivilFromDays(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(days - era * 146097);
  // Leap days are taken out before dividing by 365; otherwise the last day of a leap year would
  // count as the next year.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = doy - (153 * mp + 2) / 5 + 1;
  month = mp < 10 ? mp + 3 : mp - 9;
  // January and February were counted to the year before, so they get their year back here.
  year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2);
}

bool IsLeap(unsigned year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month must be 1 to 12, as it indexes the table. ValidDate tests it before the call.
unsigned DaysInMonth(unsigned year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

bool ValidDate(const SystemTime& t) {
  return t.month >= 1 && t.month <= 12 && t.day >= 1 && t.day <= DaysInMonth(t.year, t.month);
}

bool ValidTime(const SystemTime& t) { return t.hour < 24 && t.minute < 60 && t.second < 60 && t.milliseconds < 1000; }

// The width is a minimum: 5 at width 2 is 05, but 12 at width 1 stays 12.
std::u16string Number(unsigned value, std::size_t width) {
  std::string digits = std::to_string(value);
  if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
  return std::u16string(digits.begin(), digits.end());
}

// Splits a picture into runs of one pattern letter and literal text. Quoted
// text is literal; "''" inside or outside quotes is one apostrophe.
struct PictureToken {
  char16_t letter = 0;  // 0: literal
  // The length of the letter's run; 0 for literal text.
  std::size_t count = 0;
  std::u16string text;
};

// With the date letters, "d 'de' MMMM" becomes d once, the literal " de " and M four times.
// Letters outside `letters` are literal, so an h in a date picture is copied as it stands.
std::vector<PictureToken> SplitPicture(const std::u16string& picture, std::u16string_view letters) {
  std::vector<PictureToken> tokens;
  // Adjacent literal characters join one token, whether they were quoted or not.
  auto literal = [&](char16_t c) {
    if (tokens.empty() || tokens.back().letter != 0) tokens.push_back({});
    tokens.back().text.push_back(c);
  };
  for (std::size_t i = 0; i < picture.size();) {
    const char16_t c = picture[i];
    if (c == u'\'') {
      if (i + 1 < picture.size() && picture[i + 1] == u'\'') {
        literal(u'\'');
        i += 2;
        continue;
      }
      // Within quotes pattern letters lose their meaning. A quote that is never closed makes the
      // rest of the picture literal.
      for (++i; i < picture.size(); ++i) {
        if (picture[i] == u'\'') {
          if (i + 1 < picture.size() && picture[i + 1] == u'\'') {
            literal(u'\'');
            ++i;
            continue;
          }
          break;
        }
        literal(picture[i]);
      }
      ++i;  // the closing quote (or past the end)
      continue;
    }
    if (letters.find(c) != std::u16string_view::npos) {
      std::size_t run = 1;
      while (i + run < picture.size() && picture[i + run] == c) ++run;
      tokens.push_back({c, run, {}});
      i += run;
      continue;
    }
    literal(c);
    ++i;
  }
  return tokens;
}

std::u16string Designator(const SystemTime& time) {
  std::u16string text = SettingOr(time.hour < 12 ? kLocaleS1159 : kLocaleS2359);
  return text;
}

std::int32_t DayOfWeek(const SystemTime& t) {
  const std::int64_t days = DaysFromCivil(t.year, t.month, t.day);
  // The remainder may be as low as -6 for dates before 1970, and adding 11, which is 4 + 7, keeps
  // the sum positive. Day 0 gives 4 and day -1 gives 10 % 7 = 3, a Wednesday.
  return static_cast<std::int32_t>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday (4)
}

// --- Time zone ----------------------------------------------------------------------------

// A transition rule of ICU as the system writes it: month, weekday,
// occurrence (5 = last) and the local wall-clock hour. `wallShiftMs` moves
// ICU's standard or universal times to the wall clock in force before the
// transition.
bool ToSystemRule(const icu::AnnualTimeZoneRule& rule, std::int32_t wallShiftStandard, std::int32_t wallShiftUtc,
                  SystemTime& out) {
  const icu::DateTimeRule* when = rule.getRule();
  if (!when) return false;
  out = SystemTime{};
  // ICU counts months from 0, the system from 1.
  out.month = static_cast<std::uint16_t>(when->getRuleMonth() + 1);
  switch (when->getDateRuleType()) {
    case icu::DateTimeRule::DOW: {
      const std::int32_t week = when->getRuleWeekInMonth();
      // ICU writes counts from the month's end as negative numbers, with -1 for the last week;
      // these become 5.
      out.day = static_cast<std::uint16_t>(week < 0 || week > 4 ? 5 : week);
      break;
    }
    case icu::DateTimeRule::DOW_GEQ_DOM:
      // A weekday on or after the 8th is the second one of its month: (8 + 6) / 7 = 2.
      out.day = static_cast<std::uint16_t>(std::min(5, (when->getRuleDayOfMonth() + 6) / 7));
      break;
    case icu::DateTimeRule::DOW_LEQ_DOM: {
      const std::int32_t dom = when->getRuleDayOfMonth();
      // A weekday on or before the 14th is the second one, 14 / 7 = 2. From the 28th on it is
      // taken as the last.
      out.day = static_cast<std::uint16_t>(dom >= 28 ? 5 : std::max(1, dom / 7));
      break;
    }
    default:
      return false;  // a fixed day of the month has no weekday form
  }
  out.dayOfWeek = static_cast<std::uint16_t>(when->getRuleDayOfWeek() - 1);  // ICU: 1 = Sunday
  std::int32_t ms = when->getRuleMillisInDay();
  // Wall-clock rules need no shift. A rule at 01:00 UTC, in a zone at offset 0 with one hour of
  // savings, becomes 01:00 for the start of daylight time and 02:00 for its end.
  if (when->getTimeRuleType() == icu::DateTimeRule::STANDARD_TIME) ms += wallShiftStandard;
  if (when->getTimeRuleType() == icu::DateTimeRule::UTC_TIME) ms += wallShiftUtc;
  // A shift can leave the day on either side; -3600000 wraps to 23:00, so the unsigned fields
  // below stay in range.
  ms = ((ms % 86400000) + 86400000) % 86400000;
  out.hour = static_cast<std::uint16_t>(ms / 3600000);
  out.minute = static_cast<std::uint16_t>(ms / 60000 % 60);
  return true;
}

// The zone that TZ names (a zone id, with or without a leading ":"), read at
// every call so that a changed TZ takes effect; ICU's default zone when TZ is
// not set or names no zone ICU knows.
std::unique_ptr<icu::TimeZone> CurrentZone() {
  if (const char* tz = std::getenv("TZ"); tz && *tz) {
    const char* id = *tz == ':' ? tz + 1 : tz;
    std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(id)));
    // ICU answers an id it does not recognise with its unknown zone and not with null, so that
    // zone has to be turned away by comparison.
    if (zone && *zone != icu::TimeZone::getUnknown()) return zone;
  }
  return std::unique_ptr<icu::TimeZone>(icu::TimeZone::createDefault());
}

}  // namespace

// Settings come before calendar names, and an item neither knows gives no value.
std::optional<std::u16string> GetLocaleInfo(Lcid, std::uint32_t item) {
  if (auto setting = ReadSetting(item)) return setting;
  return CalendarName(item);
}

std::uint16_t GetUserDefaultLangID() {
  char name[ULOC_FULLNAME_CAPACITY] = {};
  UErrorCode status = U_ZERO_ERROR;
  // The LCID lookup takes ICU's own form of the name, en_US, while the setting holds the tag
  // en-US.
  uloc_forLanguageTag(Narrow(SettingOr(kLocaleSName)).c_str(), name, sizeof name, nullptr, &status);
  const std::uint32_t lcid = U_SUCCESS(status) ? uloc_getLCID(name) : 0;
  // An LCID of 0 means that ICU found none; English (United States) then stands in.
  return static_cast<std::uint16_t>(lcid != 0 ? lcid : 0x0409);
}

Lcid GetThreadLocale() { return GetUserDefaultLangID(); }

std::optional<std::u16string> GetNumberFormat(Lcid, std::uint32_t, const std::u16string& value, const NumberFmt* format) {
  NumberFmt user;
  // Without a format the user's settings fill a local one, and the pointer is turned to it so that
  // the code below has a single path.
  if (!format) {
    user.numDigits = NumericSetting(kLocaleIDigits, 2);
    user.leadingZero = NumericSetting(kLocaleILZero, 1);
    const std::u16string grouping = SettingOr(kLocaleSGrouping);
    // The setting's text becomes the number GroupSizes reads: 3;2;0 is 32, whose 2 repeats, and a
    // lone 0 turns grouping off. Text not listed here counts as 3.
    user.grouping = grouping == u"3;2;0" ? 32 : grouping == u"2" || grouping == u"2;0" ? 2 : grouping == u"0" ? 0 : 3;
    user.decimalSep = SettingOr(kLocaleSDecimal);
    user.thousandSep = SettingOr(kLocaleSThousand);
    user.negativeOrder = NumericSetting(kLocaleINegNumber, 1);
    user.negativeSign = SettingOr(kLocaleSNegativeSign);
    format = &user;
  }
  // The order picks one of the five layouts at the end, 0 to 4, and at most nine fraction digits
  // are accepted.
  if (format->negativeOrder > 4 || format->numDigits > 9) return std::nullopt;
  // Plain number: [-]digits[.digits]
  std::size_t at = 0;
  bool negative = false;
  if (at < value.size() && value[at] == u'-') negative = true, ++at;
  std::u16string whole, fraction;
  while (at < value.size() && IsDigit(value[at])) whole.push_back(value[at++]);
  if (at < value.size() && value[at] == u'.') {
    ++at;
    while (at < value.size() && IsDigit(value[at])) fraction.push_back(value[at++]);
  }
  // Each character must have been used, so spaces, a plus sign or an exponent are refused, as is a
  // lone "-" or ".". Both "5." and ".5" pass.
  if (at != value.size() || (whole.empty() && fraction.empty())) return std::nullopt;
  // Rounding comes before grouping because a carry can add a digit: 999.995 to two digits becomes
  // 1000.00, which needs a separator.
  RoundDigits(whole, fraction, format->numDigits);
  const std::size_t firstNonZero = whole.find_first_not_of(u'0');
  whole = firstNonZero == std::u16string::npos ? std::u16string() : whole.substr(firstNonZero);
  // A number that rounds to zero is written without a sign.
  if (whole.empty() && fraction.find_first_not_of(u'0') == std::u16string::npos) negative = false;
  // The leading zero is optional only while fraction digits follow, .50 or 0.50. With none, the
  // zero is written regardless, or the text would be empty.
  if (whole.empty() && (format->leadingZero != 0 || fraction.empty())) whole = u"0";
  std::u16string text = GroupDigits(whole, format->grouping, format->thousandSep);
  if (!fraction.empty()) text += format->decimalSep + fraction;
  if (!negative) return text;
  const std::u16string& sign = format->negativeSign;
  // For 5 and the sign "-" the orders give (5), -5, - 5, 5- and 5 -. The parentheses replace the
  // sign.
  switch (format->negativeOrder) {
    case 0: return u"(" + text + u")";
    case 1: return sign + text;
    case 2: return sign + u" " + text;
    case 3: return text + sign;
    default: return text + u" " + sign;
  }
}

std::optional<std::u16string> GetDateFormat(Lcid locale, std::uint32_t, const SystemTime& time,
                                            const std::u16string& picture) {
  // The weekday and month lookups below count on a real date, so an impossible one such as 30
  // February is refused first.
  if (!ValidDate(time)) return std::nullopt;
  const std::vector<PictureToken> tokens = SplitPicture(picture, u"dMyg");
  bool hasDayNumber = false;
  // The whole picture is searched before anything is written, since the day number may stand after
  // the month whose form it decides. Runs of three or more d are day names and do not count.
  for (const PictureToken& token : tokens) hasDayNumber |= token.letter == u'd' && token.count <= 2;
  // Computed from the date, so the caller's dayOfWeek field has no influence.
  const std::int32_t weekday = DayOfWeek(time);
  std::u16string out;
  for (const PictureToken& token : tokens) {
    switch (token.letter) {
      case 0:
        out += token.text;
        break;
      case u'd':
        if (token.count <= 2) {
          out += Number(time.day, token.count);
        } else {
          // Day names count from Monday.
          const std::uint32_t base = token.count == 3 ? kLocaleSAbbrevDayName1 : kLocaleSDayName1;
          // Sunday is 0 here but last among the names: (0 + 6) % 7 = 6, while Monday gives 0.
          out += GetLocaleInfo(locale, base + static_cast<std::uint32_t>((weekday + 6) % 7)).value_or(u"");
        }
        break;
      case u'M':
        if (token.count <= 2) {
          out += Number(time.month, token.count);
        } else if (token.count == 3) {
          out += GetLocaleInfo(locale, kLocaleSAbbrevMonthName1 + time.month - 1u).value_or(u"");
        } else if (hasDayNumber) {
          // With a day number the month takes its genitive form ("2 июня").
          UErrorCode status = U_ZERO_ERROR;
          icu::DateFormatSymbols symbols(UserLocale(), status);
          std::int32_t count = 0;
          const icu::UnicodeString* months =
              U_SUCCESS(status) ? symbols.getMonths(count, icu::DateFormatSymbols::FORMAT, icu::DateFormatSymbols::WIDE)
                                : nullptr;
          if (months && time.month <= count) out += Wide(months[time.month - 1]);
        } else {
          out += GetLocaleInfo(locale, kLocaleSMonthName1 + time.month - 1u).value_or(u"");
        }
        break;
      case u'y':
        // For 2005, y gives 5, yy gives 05 and longer runs give 2005.
        if (token.count <= 2) out += Number(time.year % 100u, token.count);
        else out += Number(time.year, 4);
        break;
      case u'g': {
        UErrorCode status = U_ZERO_ERROR;
        icu::DateFormatSymbols symbols(UserLocale(), status);
        std::int32_t count = 0;
        const icu::UnicodeString* eras = U_SUCCESS(status) ? symbols.getEras(count) : nullptr;
        // Index 0 is the era before year 1, index 1 the current one.
        if (eras && count > 1) out += Wide(eras[1]);
        break;
      }
    }
  }
  return out;
}

std::optional<std::u16string> GetTimeFormat(Lcid, std::uint32_t, const SystemTime& time, const std::u16string& picture) {
  if (!ValidTime(time)) return std::nullopt;
  std::u16string out;
  for (const PictureToken& token : SplitPicture(picture, u"hHmst")) {
    // Longer runs act like two letters, so hhh prints as hh.
    const std::size_t width = std::min<std::size_t>(token.count, 2);
    switch (token.letter) {
      case 0: out += token.text; break;
      // Hours 0 and 12 both show as 12, and 13 shows as 1.
      case u'h': out += Number(time.hour % 12 == 0 ? 12u : time.hour % 12u, width); break;
      case u'H': out += Number(time.hour, width); break;
      case u'm': out += Number(time.minute, width); break;
      case u's': out += Number(time.second, width); break;
      case u't': {
        const std::u16string designator = Designator(time);
        // One t takes the first character only; an empty designator stays empty.
        out += token.count == 1 ? designator.substr(0, 1) : designator;
        break;
      }
    }
  }
  return out;
}

std::uint32_t GetTimeZoneInformation(TimeZoneInformation& out) {
  out = TimeZoneInformation{};
  std::unique_ptr<icu::TimeZone> zone = CurrentZone();
  if (!zone) return kTimeZoneIdInvalid;
  const UDate now = ucal_getNow();
  UErrorCode status = U_ZERO_ERROR;
  std::int32_t raw = 0, dst = 0;
  zone->getOffset(now, false, raw, dst, status);
  if (U_FAILURE(status)) return kTimeZoneIdInvalid;
  // ICU counts milliseconds east of UTC, the bias minutes to add to local time to reach UTC, so
  // the sign flips: 3600000 gives -60.
  out.bias = -raw / 60000;
  icu::UnicodeString id;
  zone->getID(id);
  // Both names are the zone's id, not a translated name. They and the bias are set before the
  // rules are sought, so answers of kTimeZoneIdUnknown still carry them.
  out.standardName = out.daylightName = Wide(id);
  auto* basic = dynamic_cast<icu::BasicTimeZone*>(zone.get());
  if (!basic) return kTimeZoneIdUnknown;
  icu::InitialTimeZoneRule* initial = nullptr;
  icu::AnnualTimeZoneRule* standardRule = nullptr;
  icu::AnnualTimeZoneRule* daylightRule = nullptr;
  basic->getSimpleRulesNear(now, initial, standardRule, daylightRule, status);
  // The caller owns the rules ICU hands out. They are taken over before the status is tested so
  // that early returns free them too.
  std::unique_ptr<icu::InitialTimeZoneRule> holdInitial(initial);
  std::unique_ptr<icu::AnnualTimeZoneRule> holdStandard(standardRule), holdDaylight(daylightRule);
  // A zone without daylight time has no such pair of rules.
  if (U_FAILURE(status) || !standardRule || !daylightRule) return kTimeZoneIdUnknown;
  const std::int32_t savings = daylightRule->getDSTSavings();
  if (savings == 0) return kTimeZoneIdUnknown;
  // Filled apart from `out`, so that a zone with just one convertible rule does not return half a
  // pair of dates.
  SystemTime daylightStart, standardStart;
  // Daylight time starts on standard wall time; standard time starts on
  // daylight wall time.
  if (!ToSystemRule(*daylightRule, 0, raw, daylightStart) || !ToSystemRule(*standardRule, savings, raw + savings, standardStart))
    return kTimeZoneIdUnknown;
  // The bias is set again from the standard rule, to which the dates and daylightBias belong.
  out.bias = -standardRule->getRawOffset() / 60000;
  out.daylightDate = daylightStart;
  out.standardDate = standardStart;
  out.daylightBias = -savings / 60000;
  return dst != 0 ? kTimeZoneIdDaylight : kTimeZoneIdStandard;
}

bool FileTimeToSystemTime(std::uint64_t fileTime, SystemTime& out) {
  // Values with the top bit set are refused, since file times are limited to the signed 64-bit
  // range.
  if (fileTime >= 0x8000000000000000ull) return false;
  // Whole days go to the calendar and the remainder to the time of day. File time 0 gives day
  // -134774, which is 1601-01-01, a Monday by the weekday formula below.
  const std::int64_t days = static_cast<std::int64_t>(fileTime / kTicksPerDay) - kDaysFrom1601To1970;
  const std::uint64_t ticks = fileTime % kTicksPerDay;
  std::int64_t year = 0;
  unsigned month = 0, day = 0;
  CivilFromDays(days, year, month, day);
  out.year = static_cast<std::uint16_t>(year);
  out.month = static_cast<std::uint16_t>(month);
  out.day = static_cast<std::uint16_t>(day);
  out.dayOfWeek = static_cast<std::uint16_t>(((days % 7) + 11) % 7);
  const std::uint64_t ms = ticks / kTicksPerMillisecond;
  out.hour = static_cast<std::uint16_t>(ms / 3600000);
  out.minute = static_cast<std::uint16_t>(ms / 60000 % 60);
  out.second = static_cast<std::uint16_t>(ms / 1000 % 60);
  out.milliseconds = static_cast<std::uint16_t>(ms % 1000);
  return true;
}

bool SystemTimeToFileTime(const SystemTime& time, std::uint64_t& fileTime) {
  // File times start with 1601, and 30827 is the last full year below 2^63 ticks, the limit
  // FileTimeToSystemTime keeps. The dayOfWeek field is not checked.
  if (time.year < 1601 || time.year > 30827 || !ValidDate(time) || !ValidTime(time)) return false;
  const std::int64_t days = DaysFromCivil(time.year, time.month, time.day) + kDaysFrom1601To1970;
  const std::uint64_t ms = ((time.hour * 60ull + time.minute) * 60 + time.second) * 1000 + time.milliseconds;
  fileTime = static_cast<std::uint64_t>(days) * kTicksPerDay + ms * kTicksPerMillisecond;
  return true;
}

namespace {

// The offset moves the clock to local time when asked; 0 gives UTC. The clock is cut to whole
// milliseconds.
std::uint64_t NowFileTime(std::int64_t offsetMs) {
  const std::int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return static_cast<std::uint64_t>(ms + offsetMs + kDaysFrom1601To1970 * 86400000) * kTicksPerMillisecond;
}

}  // namespace

void GetSystemTime(SystemTime& out) {
  // The clock lies well inside the file-time range.
  (void)FileTimeToSystemTime(NowFileTime(0), out);
}

void GetLocalTime(SystemTime& out) {
  std::unique_ptr<icu::TimeZone> zone = CurrentZone();
  std::int32_t raw = 0, dst = 0;
  UErrorCode status = U_ZERO_ERROR;
  if (zone) zone->getOffset(ucal_getNow(), false, raw, dst, status);
  // Without a usable offset the local time falls back to UTC.
  if (U_FAILURE(status)) raw = dst = 0;
  (void)FileTimeToSystemTime(NowFileTime(static_cast<std::int64_t>(raw) + dst), out);
}

// Two stamps that differ mean that the registry file was replaced, rewritten, created or removed.
// When stat fails only the path is filled in.
SettingsStamp CurrentSettingsStamp() {
  SettingsStamp stamp;
  stamp.path = PlatformReg::RegistryFilePath();
  struct stat st;
  if (::stat(stamp.path.c_str(), &st) == 0) {
    stamp.exists = true;
    stamp.size = static_cast<std::int64_t>(st.st_size);
    stamp.modifiedSeconds = static_cast<std::int64_t>(st.st_mtim.tv_sec);
    stamp.modifiedNanoseconds = static_cast<std::int64_t>(st.st_mtim.tv_nsec);
  }
  return stamp;
}

// On Linux the first thread's id equals the process id.
bool OnMainThread() { return static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid(); }

}  // namespace PlatformNls
