// Points in time and durations for display: the date format writes a date, a
// time of day or both in the user's regional patterns after converting the
// stored universal time to local time with the zone's rules, and reads such
// texts back; the time-span format writes milliseconds as hours, minutes and
// seconds. The message format reaches them through "date", "time",
// "date_time" and "time_span".
#pragma once

#include <cstdint>
#include <memory>

#include "core/platform/nls/nls.h"
#include "processor/message_format.h"
#include "processor/utils/string.h"

namespace Processor {

// Styles.
inline constexpr std::int32_t kDateStyleShort = 0;
inline constexpr std::int32_t kDateStyleMedium = 1;
inline constexpr std::int32_t kDateStyleLong = 2;
inline constexpr std::int32_t kDateStyleFull = 3;
inline constexpr std::int32_t kDateStyleIso = 4;  // fixed form, universal time
// Modes.
inline constexpr std::int32_t kDateModeDate = 0;
inline constexpr std::int32_t kDateModeDateTime = 1;
inline constexpr std::int32_t kDateModeTime = 2;

// Results of reading.
inline constexpr std::int32_t kParseOk = 0;
inline constexpr std::int32_t kParseFailed = -1;

class DateFormat {
 public:
  virtual ~DateFormat() = default;
  // Replaces out with the text of the point in time (milliseconds since
  // 1970-01-01 00:00 UTC); its length, 0 when nothing could be written.
  virtual std::int32_t Format(String& out, double milliseconds) = 0;
  // kParseOk with the point in time in result, or kParseFailed.
  virtual std::int32_t Parse(const String& text, double& result) = 0;
  // At most `capacity` units, no terminator; answers the text's length.
  virtual std::int32_t FormatToBuffer(char16_t* buffer, std::int32_t capacity, double milliseconds) = 0;
  // As Parse, in whole seconds since 1970.
  virtual std::int32_t ParseSeconds(const String& text, std::int64_t& result) = 0;
};

// The style and the two patterns, read on first need and kept.
class DateTimeWinBase {
 protected:
  explicit DateTimeWinBase(std::int32_t style) : style_(style) {}
  const String& DatePattern();
  // The ISO style writes "UNC" after the time; `written` false gives the
  // pattern without it.
  String TimePattern(bool written);

  std::int32_t style_;

 private:
  bool haveDate_ = false, haveTime_ = false;
  String datePattern_, timePattern_;
};

class DateFormatWin : public DateFormat, private DateTimeWinBase {
 public:
  static std::unique_ptr<DateFormat> CreateDate(std::int32_t style);
  static std::unique_ptr<DateFormat> CreateDateTime(std::int32_t style);
  static std::unique_ptr<DateFormat> CreateTime(std::int32_t style);

  DateFormatWin(std::int32_t style, std::int32_t mode) : DateTimeWinBase(style), mode_(mode) {}
  std::int32_t Format(String& out, double milliseconds) override;
  std::int32_t Parse(const String& text, double& result) override;
  std::int32_t FormatToBuffer(char16_t* buffer, std::int32_t capacity, double milliseconds) override;
  std::int32_t ParseSeconds(const String& text, std::int64_t& result) override;

 private:
  std::int32_t ParseOne(const String& text, const String& pattern, double& result);
  std::int32_t mode_;
};

// Local time of a point in time by the zone's bias and daylight rule; false
// when the point cannot be converted.
bool LocalTimeOf(double milliseconds, PlatformNls::SystemTime& out);
// The point in time of a local time (the inverse).
bool PointOfLocalTime(const PlatformNls::SystemTime& local, double& milliseconds);

class TimeSpanFormat {
 public:
  static std::unique_ptr<TimeSpanFormat> Create();
  virtual ~TimeSpanFormat() = default;
  // "hh:mm:ss" (hours not limited to 24), with ".mmm" when asked; replaces
  // out and answers its length.
  virtual std::int32_t Format(String& out, std::uint32_t milliseconds, bool withMilliseconds) = 0;
};

class TimeSpanFormatImpl : public TimeSpanFormat {
 public:
  std::int32_t Format(String& out, std::uint32_t milliseconds, bool withMilliseconds) override;
};

// Kinds of the date subformat.
inline constexpr std::int32_t kDateKindDate = 0;
inline constexpr std::int32_t kDateKindTime = 1;
inline constexpr std::int32_t kDateKindDateTime = 2;

// "{n,date[,short|medium|long|full]}", "{n,time...}", "{n,date_time...}".
// TLong and TULong are seconds, TLong64 and TULong64 milliseconds; a TString
// is written as it is.
class SubformatDate : public SubformatBase {
 public:
  explicit SubformatDate(std::int32_t kind) : kind_(kind) {}
  std::int32_t Format(const Variant& value, String& out, const String* fields, std::int32_t count) override;

 private:
  std::int32_t kind_;
  std::unique_ptr<DateFormat> format_;
  std::int32_t style_ = kDateStyleShort;
};

// "{n,time_span}": milliseconds as "hh:mm:ss".
class SubformatTimeSpan : public SubformatBase {
 public:
  std::int32_t Format(const Variant& value, String& out, const String* fields, std::int32_t count) override;

 private:
  TimeSpanFormatImpl format_;
};

}  // namespace Processor
