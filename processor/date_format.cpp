/*
 * Formats and parses dates, times and time spans, with a point in time held as milliseconds since
 * 1970 in universal time. Formatting turns that number into a file time and then into calendar
 * fields, local ones except in the ISO style, and hands these to the system with a pattern.
 * Parsing splits the same kind of pattern into tokens, reads the text token by token over today's
 * date and converts the fields back. The subformats at the end choose style and unit from the
 * message argument and append the result.
 */
#include "processor/date_format.h"

#include <cmath>
#include <string>
#include <vector>

#include <unicode/uchar.h>

#include "processor/utils/number_format.h"

namespace Processor {

namespace {

using PlatformNls::SystemTime;
using PlatformNls::TimeZoneInformation;

constexpr std::int64_t kEpochFileTime = 116444736000000000LL;  // 1970-01-01 in 100 ns units since 1601
constexpr std::int64_t kTicksPerMillisecond = 10000;
constexpr std::int64_t kTicksPerMinute = 600000000;
// File times the system converts: 0 to 2^63-1.
constexpr double kFirstMilliseconds = -11644473600000.0;
// Excluded bound: (2^63-1) / 10000 - 11644473600000, rounded down. Below it the multiplication and
// addition in ToFileTime stay within 64 signed bits.
constexpr double kEndMilliseconds = 910692730085477.0;

// Unlike kParseFailed, which lets Parse go on to its next pattern. It stays internal: Parse
// answers kParseFailed for both.
constexpr std::int32_t kParseRange = -2;  // a value out of range ends the attempts

bool ToFileTime(double milliseconds, std::int64_t& fileTime) {
  // Written as a negated "inside" test so that NaN, for which every comparison is false, is
  // refused as well.
  if (!(milliseconds >= kFirstMilliseconds && milliseconds < kEndMilliseconds)) return false;
  // Floor, not truncation, so times before 1970 also go to the earlier millisecond: -0.5 becomes
  // -1. Zero gives exactly kEpochFileTime.
  fileTime = static_cast<std::int64_t>(std::floor(milliseconds)) * kTicksPerMillisecond + kEpochFileTime;
  return true;
}

bool ToSystem(std::int64_t fileTime, SystemTime& out) {
  // The sign is tested before the cast, since a negative value would turn into a huge unsigned
  // file time. Subtracting a zone's bias near 1601 can produce one.
  return fileTime >= 0 && PlatformNls::FileTimeToSystemTime(static_cast<std::uint64_t>(fileTime), out);
}

// The day of the month on which a rule's transition falls in `year`: the
// occurrence-th such weekday, or the last when the month ends first.
std::uint16_t TransitionDay(std::uint16_t year, const SystemTime& rule) {
  std::uint16_t found = 0, count = 0;
  for (std::uint16_t day = 1; day <= 31; ++day) {
    SystemTime probe{year, rule.month, 0, day};
    std::uint64_t fileTime = 0;
    // A day past the month's end does not convert, which ends the loop with the last match in
    // found. The conversion back fills in the weekday of the probe. With Sunday as the weekday,
    // rule.day 2 in March 2024 gives 10 (Sundays 3 and 10), and rule.day 5 in October 2024 gives
    // 27, the fourth and last Sunday.
    if (!PlatformNls::SystemTimeToFileTime(probe, fileTime)) break;
    if (!PlatformNls::FileTimeToSystemTime(fileTime, probe)) break;
    if (probe.dayOfWeek != rule.dayOfWeek) continue;
    found = day;
    if (++count == rule.day) break;
  }
  return found;
}

bool HasDaylightRule(const TimeZoneInformation& zone) {
  // Month 0 marks a zone without transitions. InDaylight relies on this check having been made,
  // because it looks up both transition days without testing the months.
  return zone.daylightDate.month != 0 && zone.standardDate.month != 0 && zone.daylightBias != 0;
}

// Whether a local time lies in daylight time: from the daylight start
// (included) to the standard start (excluded), wrapping over the year's end
// when daylight time starts later in the year (southern zones). The daylight
// start is given in standard wall time and the standard start in daylight
// wall time; a time computed from universal time by the bias alone is in
// standard time, so for it the standard start moves by the daylight bias
// (2:00 daylight is 1:00 standard), or the hour after the change back would
// still count as daylight time.
bool InDaylight(const SystemTime& local, const TimeZoneInformation& zone, bool standardClock) {
  // Packs month, day and minute into one number that sorts like the calendar; 32 exceeds any day
  // number, so months cannot overlap. 10 March 02:00 gives (3 * 32 + 10) * 1440 + 120 = 152760.
  auto key = [](std::int32_t month, std::int32_t day, std::int32_t minutes) { return (month * 32 + day) * 1440 + minutes; };
  const std::int32_t now = key(local.month, local.day, local.hour * 60 + local.minute);
  const std::int32_t daylight = key(zone.daylightDate.month, TransitionDay(local.year, zone.daylightDate),
                                    zone.daylightDate.hour * 60 + zone.daylightDate.minute);
  const std::int32_t standard =
      key(zone.standardDate.month, TransitionDay(local.year, zone.standardDate),
          zone.standardDate.hour * 60 + zone.standardDate.minute) +
      (standardClock ? zone.daylightBias : 0);
  if (daylight <= standard) return now >= daylight && now < standard;
  return now >= daylight || now < standard;
}

String FromUnits(const std::u16string& text) { return String(text.data(), static_cast<std::int32_t>(text.size())); }

String LocaleText(std::uint32_t item) {
  return FromUnits(PlatformNls::GetLocaleInfo(PlatformNls::GetThreadLocale(), item).value_or(u""));
}

// --- Reading ----------------------------------------------------------------------------

struct DateToken {
  std::u16string name;  // empty: literal
  String literal;
};

// Cuts a pattern into field names and literal runs, with neighbouring literal characters joined
// into one token. "HH:mm:ss 'UNC'" gives HH, ":", mm, ":", ss and " UNC": the quotes are dropped
// and the quoted text joins the space before it.
std::vector<DateToken> SplitDatePattern(const String& pattern) {
  // Longer names stand before shorter ones of the same letter because the first match wins; with
  // "yy" ahead, "yyyy" would split into two tokens.
  static const char16_t* const kNames[] = {u"yyyy", u"yy", u"y",  u"dddd", u"ddd", u"dd", u"d",  u"MMMM", u"MMM",
                                           u"MM",   u"M",  u"HH", u"H",    u"hh",  u"h",  u"mm", u"ss",   u"tt"};
  std::vector<DateToken> tokens;
  auto literal = [&](char16_t c) {
    if (tokens.empty() || !tokens.back().name.empty()) tokens.push_back({});
    tokens.back().literal.append(c);
  };
  for (std::int32_t at = 0; at < pattern.length();) {
    if (pattern.charAt(at) == u'\'') {
      for (++at; at < pattern.length() && pattern.charAt(at) != u'\''; ++at) literal(pattern.charAt(at));
      ++at;
      continue;
    }
    bool matched = false;
    for (const char16_t* name : kNames) {
      const std::int32_t length = static_cast<std::int32_t>(std::char_traits<char16_t>::length(name));
      if (pattern.compare(at, length, String(name, length)) == 0) {
        tokens.push_back({name, {}});
        at += length;
        matched = true;
        break;
      }
    }
    if (!matched) literal(pattern.charAt(at++));
  }
  return tokens;
}

// A digit is a character that is alphanumeric and not a letter.
bool IsDigitChar(char16_t c) { return u_isalnum(c) && !u_isalpha(c); }
std::int32_t DigitValue(char16_t c) { return u_charDigitValue(c); }

// The calendar fields collected so far, plus what a "tt" token said. The hour is corrected only
// after all tokens are read, so the marker may stand before or after the hour.
struct DateFields {
  SystemTime time;
  bool twelveHour = false;
  bool pm = false;
};

// A cursor over the text being parsed. Each reading call moves it only on success, so after a
// failure the next attempt at the same place sees the same characters; the month names depend on
// this.
class DateReader {
 public:
  // The text is held by reference and must outlive the reader.
  DateReader(const String& text, std::int32_t at) : text_(text), at_(at) {}
  bool Done() const { return at_ >= text_.length(); }

  // Exactly `count` digits.
  std::int32_t Fixed(std::int32_t count, std::int32_t shortResult, std::int32_t& value) {
    // The caller decides what too little text means: the year tokens pass kParseRange, which ends
    // all attempts, while two-digit days and months pass kParseFailed, which leaves the other
    // patterns a chance.
    if (text_.length() - at_ < count) return shortResult;
    value = 0;
    for (std::int32_t i = 0; i < count; ++i) {
      const char16_t c = text_.charAt(at_ + i);
      if (!IsDigitChar(c)) return kParseFailed;
      value = value * 10 + DigitValue(c);
    }
    at_ += count;
    return kParseOk;
  }

  // One digit, or two when the next is a digit too (a first "0" stands alone
  // when `zeroAlone`).
  std::int32_t Flexible(bool zeroAlone, std::int32_t& value) {
    if (Done() || !IsDigitChar(text_.charAt(at_))) return kParseFailed;
    value = DigitValue(text_.charAt(at_++));
    if (zeroAlone && value == 0) return kParseOk;
    // At most two digits are taken: "7:" gives 7 and stops at the colon, "123" gives 12 and leaves
    // the 3.
    if (!Done() && IsDigitChar(text_.charAt(at_))) value = value * 10 + DigitValue(text_.charAt(at_++));
    return kParseOk;
  }

  // The first of the names that stands here, compared without regard to
  // case; its index, or -1.
  std::int32_t Name(const std::vector<String>& names) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      const String& name = names[i];
      // A name the locale does not supply is empty and would match anywhere, so it is passed over.
      // Its place in the list still counts, which keeps the index equal to the month's position.
      if (name.isEmpty() || text_.length() - at_ < name.length()) continue;
      if (text_.caseCompare(at_, name.length(), name, U_FOLD_CASE_DEFAULT) == 0) {
        at_ += name.length();
        return static_cast<std::int32_t>(i);
      }
    }
    return -1;
  }

  // Matches exactly, case included, and fails when less text is left than the literal needs.
  bool Literal(const String& literal) {
    if (text_.compare(at_, literal.length(), literal) != 0) return false;
    at_ += literal.length();
    return true;
  }

 private:
  const String& text_;
  std::int32_t at_;
};

std::vector<String> LocaleNames(std::uint32_t first, std::uint32_t count) {
  std::vector<String> names;
  // Relies on the system's item numbers for these names being consecutive.
  for (std::uint32_t i = 0; i < count; ++i) names.push_back(LocaleText(first + i));
  return names;
}

// Month names in the genitive form, as a day number before them shows them.
std::vector<String> GenitiveMonthNames() {
  std::vector<String> names;
  for (std::uint16_t month = 1; month <= 13; ++month) {
    const SystemTime first{2006, month, 0, 1};
    // A day number before the month makes the system use the genitive form. The two digits are
    // then cut off: in Russian "01января" leaves "января". A month that cannot be formatted adds
    // an empty entry, so the later ones keep their index.
    const auto text = PlatformNls::GetDateFormat(PlatformNls::GetThreadLocale(), 0, first, u"ddMMMM");
    names.push_back(text && text->size() > 2 ? FromUnits(text->substr(2)) : String());
  }
  return names;
}

// Reads one named field at the cursor and stores it in fields. The outcome is kParseOk,
// kParseFailed when the text does not fit the token, or kParseRange when a number is too large.
std::int32_t ReadToken(DateReader& reader, const std::u16string& name, DateFields& fields) {
  SystemTime& t = fields.time;
  std::int32_t value = 0;
  // Stores a read number in its field when it is in range.
  auto number = [&](std::int32_t outcome, std::uint16_t& field, std::int32_t limit) {
    if (outcome != kParseOk) return outcome;
    // Only the upper limit is tested here. A day or month of 0 passes and is left to the
    // conversion to a file time at the end of ParseOne.
    if (value > limit) return kParseRange;
    field = static_cast<std::uint16_t>(value);
    return kParseOk;
  };
  // The reader call is an argument, so it has filled value before the body of number looks at it
  // through its reference capture.
  if (name == u"yyyy") return number(reader.Fixed(4, kParseRange, value), t.year, 0xFFFF);
  if (name == u"yy") return number(reader.Fixed(2, kParseRange, value), t.year, 0xFFFF);
  if (name == u"y") return number(reader.Flexible(true, value), t.year, 0xFFFF);
  if (name == u"dd") return number(reader.Fixed(2, kParseFailed, value), t.day, 31);
  if (name == u"d") return number(reader.Flexible(true, value), t.day, 31);
  if (name == u"MM") return number(reader.Fixed(2, kParseFailed, value), t.month, 13);
  if (name == u"M") return number(reader.Flexible(true, value), t.month, 13);
  // Hours are read alike for the 12- and 24-hour names; the narrower range of 1 to 12 is enforced
  // in ParseOne once a "tt" has been seen.
  if (name == u"HH" || name == u"H" || name == u"hh" || name == u"h")
    return number(reader.Flexible(false, value), t.hour, 23);
  if (name == u"mm") return number(reader.Flexible(false, value), t.minute, 59);
  if (name == u"ss") return number(reader.Flexible(false, value), t.second, 59);
  // A weekday is only stepped over: it must be a known name, but it is neither stored nor compared
  // with the date.
  if (name == u"dddd" || name == u"ddd") {
    const std::uint32_t first = name == u"dddd" ? PlatformNls::kLocaleSDayName1 : PlatformNls::kLocaleSAbbrevDayName1;
    return reader.Name(LocaleNames(first, 7)) >= 0 ? kParseOk : kParseFailed;
  }
  if (name == u"MMMM") {
    // The genitive goes first because it can begin with the plain form: trying "март" on the
    // Russian "марта" would succeed and leave the "а" to upset the next token.
    std::int32_t month = reader.Name(GenitiveMonthNames());
    if (month < 0) {
      std::vector<String> names = LocaleNames(PlatformNls::kLocaleSMonthName1, 12);
      // The thirteenth name has an item number of its own, apart from the other twelve. Appended
      // last it gets index 12, hence month 13.
      names.push_back(LocaleText(PlatformNls::kLocaleSMonthName13));
      month = reader.Name(names);
    }
    if (month < 0) return kParseFailed;
    t.month = static_cast<std::uint16_t>(month + 1);
    return kParseOk;
  }
  if (name == u"MMM") {
    const std::int32_t month = reader.Name(LocaleNames(PlatformNls::kLocaleSAbbrevMonthName1, 12));
    if (month < 0) return kParseFailed;
    t.month = static_cast<std::uint16_t>(month + 1);
    return kParseOk;
  }
  if (name == u"tt") {
    String am = LocaleText(PlatformNls::kLocaleS1159), pm = LocaleText(PlatformNls::kLocaleS2359);
    // Locales with a 24-hour clock may have no markers. Name skips empty entries, so without these
    // defaults "tt" could not be read there.
    if (am.isEmpty()) am = u"AM";
    if (pm.isEmpty()) pm = u"PM";
    const std::int32_t which = reader.Name({am, pm});
    if (which < 0) return kParseFailed;
    fields.twelveHour = true;
    fields.pm = which == 1;
    return kParseOk;
  }
  return kParseFailed;
}

// Decimal digits, at least `minimum` of them.
void AppendDigits(String& out, std::uint32_t value, std::int32_t minimum) {
  String text;
  NumberFormatHEX(10).Format(text, Variant::ULong(value), minimum);
  out.append(text);
}

}  // namespace

// --- Time-zone conversions ----------------------------------------------------------------

bool LocalTimeOf(double milliseconds, SystemTime& out) {
  std::int64_t fileTime = 0;
  if (!ToFileTime(milliseconds, fileTime)) return false;
  TimeZoneInformation zone;
  if (PlatformNls::GetTimeZoneInformation(zone) == PlatformNls::kTimeZoneIdInvalid) return false;
  // The bias is the minutes to add to local time to reach universal time, so it is subtracted
  // here. With bias 300, 12:00 universal becomes 07:00 standard time.
  const std::int64_t standard = fileTime - zone.bias * kTicksPerMinute;
  if (!ToSystem(standard, out)) return false;
  // The daylight bias is normally negative, so subtracting it moves the clock forward: with -60,
  // the 07:00 above becomes 08:00. The rule read from the system is applied to whatever year is
  // converted.
  if (HasDaylightRule(zone) && InDaylight(out, zone, true)) return ToSystem(standard - zone.daylightBias * kTicksPerMinute, out);
  return true;
}

// The reverse of LocalTimeOf. On failure milliseconds keeps its old value.
bool PointOfLocalTime(const SystemTime& local, double& milliseconds) {
  std::uint64_t fileTime = 0;
  if (!PlatformNls::SystemTimeToFileTime(local, fileTime)) return false;
  TimeZoneInformation zone;
  if (PlatformNls::GetTimeZoneInformation(zone) == PlatformNls::kTimeZoneIdInvalid) return false;
  std::int64_t universal = static_cast<std::int64_t>(fileTime) + zone.bias * kTicksPerMinute;
  // The input is wall time, hence standardClock is false. In the hour that occurs twice when
  // daylight time ends, the first pass is assumed: with a change at 2:00, 1:30 is before the end
  // and counts as daylight time.
  if (HasDaylightRule(zone) && InDaylight(local, zone, false)) universal += zone.daylightBias * kTicksPerMinute;
  milliseconds = static_cast<double>((universal - kEpochFileTime) / kTicksPerMillisecond);
  return true;
}

// --- Patterns -----------------------------------------------------------------------------

const String& DateTimeWinBase::DatePattern() {
  // Looked up once and kept, from the thread's locale at the first call. The flag, not the text,
  // records the lookup, because an empty pattern is a valid outcome, for instance for a style that
  // matches none of the branches.
  if (!haveDate_) {
    haveDate_ = true;
    if (style_ == kDateStyleShort) datePattern_ = LocaleText(PlatformNls::kLocaleSShortDate);
    else if (style_ >= kDateStyleMedium && style_ <= kDateStyleFull) datePattern_ = LocaleText(PlatformNls::kLocaleSLongDate);
    else if (style_ == kDateStyleIso) datePattern_ = u"yyyy-MM-dd";
  }
  return datePattern_;
}

String DateTimeWinBase::TimePattern(bool written) {
  // The quoted suffix is wanted when writing, while Parse tries the ISO pattern with and without
  // it. Other styles ignore the argument.
  if (style_ == kDateStyleIso) return written ? String(u"HH:mm:ss 'UNC'") : String(u"HH:mm:ss");
  if (!haveTime_) {
    haveTime_ = true;
    timePattern_ = LocaleText(PlatformNls::kLocaleSTimeFormat);
  }
  return timePattern_;
}

// --- Date format --------------------------------------------------------------------------

std::unique_ptr<DateFormat> DateFormatWin::CreateDate(std::int32_t style) {
  return std::make_unique<DateFormatWin>(style, kDateModeDate);
}
std::unique_ptr<DateFormat> DateFormatWin::CreateDateTime(std::int32_t style) {
  return std::make_unique<DateFormatWin>(style, kDateModeDateTime);
}
std::unique_ptr<DateFormat> DateFormatWin::CreateTime(std::int32_t style) {
  return std::make_unique<DateFormatWin>(style, kDateModeTime);
}

std::int32_t DateFormatWin::Format(String& out, double milliseconds) {
  out.remove();
  SystemTime time;
  bool converted = false;
  // The ISO style shows universal time and needs no zone; all other styles show local time.
  if (style_ == kDateStyleIso) {
    std::int64_t fileTime = 0;
    converted = ToFileTime(milliseconds, fileTime) && ToSystem(fileTime, time);
  } else {
    converted = LocalTimeOf(milliseconds, time);
  }
  // Answers 0 with out empty when the time cannot be represented; SubformatDate relies on this to
  // append nothing.
  if (!converted) return 0;
  const PlatformNls::Lcid locale = PlatformNls::GetThreadLocale();
  String datePart, timePart;
  if (mode_ != kDateModeTime && !DatePattern().isEmpty()) {
    const std::u16string pattern(DatePattern().getBuffer(), static_cast<std::size_t>(DatePattern().length()));
    datePart = FromUnits(PlatformNls::GetDateFormat(locale, 0, time, pattern).value_or(u""));
  }
  if (mode_ != kDateModeDate) {
    const String pattern = TimePattern(true);
    if (!pattern.isEmpty()) {
      const std::u16string units(pattern.getBuffer(), static_cast<std::size_t>(pattern.length()));
      timePart = FromUnits(PlatformNls::GetTimeFormat(locale, 0, time, units).value_or(u""));
    }
  }
  if (mode_ == kDateModeDate) out = datePart;
  else if (mode_ == kDateModeTime) out = timePart;
  else out = datePart + u" " + timePart;
  return out.length();
}

std::int32_t DateFormatWin::FormatToBuffer(char16_t* buffer, std::int32_t capacity, double milliseconds) {
  String text;
  const std::int32_t length = Format(text, milliseconds);
  for (std::int32_t i = 0; i < std::min(std::max(capacity, 0), length); ++i) buffer[i] = text.charAt(i);
  // Answers the full length even when less was copied, so a result above capacity means the text
  // was cut. No terminator is written.
  return length;
}

std::int32_t DateFormatWin::ParseOne(const String& text, const String& pattern, double& result) {
  // Today, at midnight.
  DateFields fields;
  // Fields the text does not mention keep these values: a time alone falls on today's date, a date
  // alone at midnight. Today is taken on the same clock, universal or local, with which the result
  // is converted below.
  if (style_ == kDateStyleIso) PlatformNls::GetSystemTime(fields.time);
  else PlatformNls::GetLocalTime(fields.time);
  fields.time.hour = fields.time.minute = fields.time.second = fields.time.milliseconds = 0;

  std::int32_t start = 0;
  while (start < text.length() && !u_isalnum(text.charAt(start))) ++start;
  DateReader reader(text, start);
  for (const DateToken& token : SplitDatePattern(pattern)) {
    // Lets a shorter text satisfy a longer pattern: "2024-03-10" read with a date and time pattern
    // gives midnight of that day.
    if (reader.Done()) break;  // the remaining tokens are not needed
    if (token.name.empty()) {
      if (!reader.Literal(token.literal)) return kParseFailed;
      continue;
    }
    if (const std::int32_t outcome = ReadToken(reader, token.name, fields); outcome != kParseOk) return outcome;
  }
  SystemTime& t = fields.time;
  if (fields.twelveHour) {
    // With a marker the hour must be 1 to 12. 12 AM becomes 0, 12 PM stays 12 and 3 PM becomes 15.
    if (t.hour < 1 || t.hour > 12) return kParseRange;
    if (!fields.pm && t.hour == 12) t.hour = 0;
    if (fields.pm && t.hour < 12) t.hour = static_cast<std::uint16_t>(t.hour + 12);
  }
  if (style_ == kDateStyleIso) {
    std::uint64_t fileTime = 0;
    if (!PlatformNls::SystemTimeToFileTime(t, fileTime)) return kParseRange;
    result = static_cast<double>((static_cast<std::int64_t>(fileTime) - kEpochFileTime) / kTicksPerMillisecond);
    return kParseOk;
  }
  return PointOfLocalTime(t, result) ? kParseOk : kParseRange;
}

std::int32_t DateFormatWin::Parse(const String& text, double& result) {
  std::vector<String> patterns;
  if (mode_ == kDateModeDate) {
    patterns.push_back(DatePattern());
  } else if (mode_ == kDateModeTime) {
    // The order goes from long to short. "10:30 PM" fails the first pattern at the second colon
    // and fits the next one, giving 22:30; "10:30:00" fits the first, since the text ends before
    // the marker is needed.
    patterns = {u"HH:mm:ss tt", u"HH:mm tt", u"HH tt", TimePattern(true)};
  } else if (style_ != kDateStyleIso) {
    patterns.push_back(DatePattern() + u" " + TimePattern(true));
  } else {
    const String date = DatePattern();
    // Tried in turn: "2024-03-10T08:00:00" fails the first two at the space and fits the third
    // through its quoted T. "08:15:00" fails the dated patterns because its third character is no
    // digit, then fits "HH:mm:ss" on today's date.
    patterns = {date + u" " + TimePattern(true), date + u" " + TimePattern(false), date + u"'T'" + TimePattern(false),
                u"HH:mm:ss", u"HH:mm:ss tt", u"HH:mm tt"};
  }
  for (const String& pattern : patterns) {
    // Each attempt starts from fresh fields, so nothing read under a failed pattern carries over.
    // The result is written only on success.
    const std::int32_t outcome = ParseOne(text, pattern, result);
    if (outcome == kParseOk) return kParseOk;
    if (outcome == kParseRange) return kParseFailed;
  }
  return kParseFailed;
}

std::int32_t DateFormatWin::ParseSeconds(const String& text, std::int64_t& result) {
  double milliseconds = 0;
  if (Parse(text, milliseconds) != kParseOk) return kParseFailed;
  // Truncates toward zero, so -1500 ms gives -1. The result stays untouched when parsing fails.
  result = static_cast<std::int64_t>(std::trunc(milliseconds / 1000));
  return kParseOk;
}

// --- Time spans ---------------------------------------------------------------------------

std::unique_ptr<TimeSpanFormat> TimeSpanFormat::Create() { return std::make_unique<TimeSpanFormatImpl>(); }

std::int32_t TimeSpanFormatImpl::Format(String& out, std::uint32_t milliseconds, bool withMilliseconds) {
  out.remove();
  // Hours are not reduced to days, so they can exceed two digits: 3725004 ms gives 01:02:05, with
  // .004 if asked for, and the largest input, 4294967295, gives 1193:02:47.
  AppendDigits(out, milliseconds / 3600000, 2);
  out.append(u':');
  AppendDigits(out, milliseconds % 3600000 / 60000, 2);
  out.append(u':');
  AppendDigits(out, milliseconds % 60000 / 1000, 2);
  if (withMilliseconds) {
    out.append(u'.');
    AppendDigits(out, milliseconds % 1000, 3);
  }
  return out.length();
}

// --- Subformats ---------------------------------------------------------------------------

std::int32_t SubformatDate::Format(const Variant& value, String& out, const String* fields, std::int32_t count) {
  const String style = count > kFieldStyle ? fields[kFieldStyle] : String();
  const std::int32_t wanted = style == u"full"     ? kDateStyleFull
                              : style == u"medium" ? kDateStyleMedium
                              : style == u"long"   ? kDateStyleLong
                                                   : kDateStyleShort;
  // A format object is built for one style and caches its patterns, so it is kept between calls
  // only while the style stays the same. An absent or unknown style means short.
  if (wanted != style_) format_.reset();
  style_ = wanted;
  if (!format_) {
    format_ = kind_ == kDateKindDate   ? DateFormatWin::CreateDate(wanted)
              : kind_ == kDateKindTime ? DateFormatWin::CreateTime(wanted)
                                       : DateFormatWin::CreateDateTime(wanted);
  }
  double milliseconds = 0;
  // The type decides the unit: dates, doubles and 64-bit integers are milliseconds, TLong and
  // TULong are seconds. A TLong of 86400 becomes 86400000 ms, one day after the start of 1970.
  switch (value.GetType()) {
    case Variant::TDate: milliseconds = value.GetDate(); break;
    case Variant::TDouble: milliseconds = value.GetDouble(); break;
    case Variant::TLong: milliseconds = static_cast<double>(value.Signed()) * 1000; break;
    case Variant::TULong: milliseconds = static_cast<double>(value.Unsigned() & 0xFFFFFFFFu) * 1000; break;
    case Variant::TLong64: milliseconds = static_cast<double>(value.Signed()); break;
    case Variant::TULong64: milliseconds = static_cast<double>(value.Unsigned()); break;
    case Variant::TString:
      out.append(value.GetString());
      return out.length();
    default:
      out.append(u"<invalid date>");
      return out.length();
  }
  // Formatted into a separate text because Format clears its output, while out may already hold
  // the earlier part of the message.
  String text;
  if (format_->Format(text, milliseconds) == 0) return 0;
  out.append(text);
  return out.length();
}

std::int32_t SubformatTimeSpan::Format(const Variant& value, String& out, const String*, std::int32_t) {
  std::uint32_t milliseconds = 0;
  switch (value.GetType()) {
    case Variant::TDouble: {
      // Truncated toward zero; the low 32 bits taken as unsigned.
      const double whole = std::trunc(value.GetDouble());
      // Infinity and NaN are turned away first: fmod would give NaN for them, and converting that
      // to an integer is undefined.
      if (!std::isfinite(whole)) {
        out.append(u"<invalid time span>");
        return out.length();
      }
      // fmod keeps the sign of its first operand, so negative remainders are lifted by 2^32: -1
      // becomes 4294967295.
      double low = std::fmod(whole, 4294967296.0);
      if (low < 0) low += 4294967296.0;
      milliseconds = static_cast<std::uint32_t>(low);
      break;
    }
    case Variant::TLong:
    case Variant::TULong:
    case Variant::TLong64:
    case Variant::TULong64:
      // Wider values keep their low 32 bits, as the doubles above do, so an unsigned 4294967296
      // shows as a span of zero.
      milliseconds = static_cast<std::uint32_t>(value.Unsigned());
      break;
    default:
      out.append(u"<invalid time span>");
      return out.length();
  }
  String text;
  if (format_.Format(text, milliseconds, false) == 0) return 0;
  out.append(text);
  return out.length();
}

}  // namespace Processor
