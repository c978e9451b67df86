// The system's regional-settings calls (national-language support): locale
// values, number pictures, date and time pictures, the time zone and the time
// conversions.
//
// The user's settings are the values of the key
// HKEY_CURRENT_USER\Control Panel\International in the registry stand-in
// (core/platform/registry); each missing value takes the English (United
// States) one. Names of days and
// months come from ICU for the locale that the value LocaleName names. The
// time zone is ICU's default zone, which follows TZ. There is one user and one
// thread locale: every locale id answers the user's settings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace PlatformNls {

using Lcid = std::uint32_t;
inline constexpr Lcid kLocaleUserDefault = 0x0400;

// Locale items, numbered as the system numbers them.
inline constexpr std::uint32_t kLocaleSDecimal = 0x000E;
inline constexpr std::uint32_t kLocaleSThousand = 0x000F;
inline constexpr std::uint32_t kLocaleSGrouping = 0x0010;
inline constexpr std::uint32_t kLocaleIDigits = 0x0011;
inline constexpr std::uint32_t kLocaleILZero = 0x0012;
inline constexpr std::uint32_t kLocaleSNativeDigits = 0x0013;
inline constexpr std::uint32_t kLocaleSShortDate = 0x001F;
inline constexpr std::uint32_t kLocaleSLongDate = 0x0020;
inline constexpr std::uint32_t kLocaleS1159 = 0x0028;
inline constexpr std::uint32_t kLocaleS2359 = 0x0029;
inline constexpr std::uint32_t kLocaleSDayName1 = 0x002A;        // Monday; 0x2A..0x30
inline constexpr std::uint32_t kLocaleSAbbrevDayName1 = 0x0031;  // 0x31..0x37
inline constexpr std::uint32_t kLocaleSMonthName1 = 0x0038;      // 0x38..0x43
inline constexpr std::uint32_t kLocaleSAbbrevMonthName1 = 0x0044;  // 0x44..0x4F
inline constexpr std::uint32_t kLocaleSPositiveSign = 0x0050;
inline constexpr std::uint32_t kLocaleSNegativeSign = 0x0051;
inline constexpr std::uint32_t kLocaleSName = 0x005C;
inline constexpr std::uint32_t kLocaleSMonthName13 = 0x100E;
inline constexpr std::uint32_t kLocaleINegNumber = 0x1010;
inline constexpr std::uint32_t kLocaleSTimeFormat = 0x1003;

// The value of a locale item; nothing for an item this stand-in does not know.
// Day names run from Monday (item 1) to Sunday (item 7); month 13 is empty in
// the Gregorian calendar.
std::optional<std::u16string> GetLocaleInfo(Lcid locale, std::uint32_t item);

// The language id of the user's locale (from LocaleName); the thread locale is
// the same.
std::uint16_t GetUserDefaultLangID();
Lcid GetThreadLocale();

// The number picture of GetNumberFormat. Grouping is written as the system's
// record holds it: 3 groups of three ("3;0"), 32 three then twos ("3;2;0"),
// 2 groups of two; a final digit 0 means the last group does not repeat, and
// 0 means no grouping.
struct NumberFmt {
  std::uint32_t numDigits = 2;
  std::uint32_t leadingZero = 1;
  std::uint32_t grouping = 3;
  std::u16string decimalSep = u".";
  std::u16string thousandSep = u",";
  std::uint32_t negativeOrder = 1;  // 0 "(1.1)", 1 "-1.1", 2 "- 1.1", 3 "1.1-", 4 "1.1 -"
  // The system takes the sign from the locale; a caller that caches the
  // settings passes the one it read, so the picture is complete.
  std::u16string negativeSign = u"-";
};

// Writes a plain number ("-1234.5678": an optional "-", digits, an optional
// "." and digits) by the picture (the user's settings when null): rounded half
// away from zero to numDigits, grouped, with the negative sign placed by
// negativeOrder. Nothing for a text that is not such a number or a picture out
// of range (negativeOrder above 4, numDigits above 9).
std::optional<std::u16string> GetNumberFormat(Lcid locale, std::uint32_t flags, const std::u16string& value,
                                              const NumberFmt* format);

struct SystemTime {
  std::uint16_t year = 0;
  std::uint16_t month = 0;      // 1..12
  std::uint16_t dayOfWeek = 0;  // 0 Sunday .. 6 Saturday
  std::uint16_t day = 0;
  std::uint16_t hour = 0;
  std::uint16_t minute = 0;
  std::uint16_t second = 0;
  std::uint16_t milliseconds = 0;
};

// Date pictures: d dd ddd dddd, M MM MMM MMMM (the genitive form when the
// picture also holds a day number), y yy yyyy, g gg (era); time pictures:
// h hh H HH m mm s ss t tt. Text between single quotes is literal ("''" is a
// quote); other characters are copied. Nothing when the date is not valid.
std::optional<std::u16string> GetDateFormat(Lcid locale, std::uint32_t flags, const SystemTime& time,
                                            const std::u16string& picture);
std::optional<std::u16string> GetTimeFormat(Lcid locale, std::uint32_t flags, const SystemTime& time,
                                            const std::u16string& picture);

// Time zone: biases in minutes (UTC = local + bias); the two transition rules
// give month, weekday (0 Sunday), occurrence (day: 1..4, 5 = last) and hour.
// Months are 0 when the zone keeps no daylight time.
struct TimeZoneInformation {
  std::int32_t bias = 0;
  std::u16string standardName;
  SystemTime standardDate;
  std::int32_t standardBias = 0;
  std::u16string daylightName;
  SystemTime daylightDate;
  std::int32_t daylightBias = 0;
};
inline constexpr std::uint32_t kTimeZoneIdInvalid = 0xFFFFFFFF;
inline constexpr std::uint32_t kTimeZoneIdUnknown = 0;
inline constexpr std::uint32_t kTimeZoneIdStandard = 1;
inline constexpr std::uint32_t kTimeZoneIdDaylight = 2;

// The zone of TZ (ICU's default zone) with the rules in force now.
std::uint32_t GetTimeZoneInformation(TimeZoneInformation& out);

// File times count 100-nanosecond units since 1601-01-01 00:00 UTC.
bool FileTimeToSystemTime(std::uint64_t fileTime, SystemTime& out);
// False for fields out of range (year 1601..30827, month, day of that month,
// hour, minute, second, milliseconds).
bool SystemTimeToFileTime(const SystemTime& time, std::uint64_t& fileTime);
void GetSystemTime(SystemTime& out);
void GetLocalTime(SystemTime& out);

// Stands in for the settings-change notice that the system sends to top-level
// windows: a stamp of the file the settings live in (its path, size and
// modification time). Two stamps differ when the settings may have changed.
struct SettingsStamp {
  std::string path;
  bool exists = false;
  std::int64_t size = 0;
  std::int64_t modifiedSeconds = 0;
  std::int64_t modifiedNanoseconds = 0;
  bool operator==(const SettingsStamp&) const = default;
};
SettingsStamp CurrentSettingsStamp();

// True on the process's main thread, the one that owns the notice window.
bool OnMainThread();

}  // namespace PlatformNls
