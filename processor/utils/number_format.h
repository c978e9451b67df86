// Number formats that turn the processor's numeric values into text and read
// numbers back, and the process-wide holder of the formats the value
// conversions use. The radix format (plain decimal or upper-case hexadecimal)
// lives here; the formats that follow the user's regional settings, sizes and
// dates come from the processor's formatting, which installs their factories
// (InstallFormatFactories). Until it has, conversions that need them fail.
#pragma once

#include <cstdint>
#include <memory>

#include "processor/ref/ref.h"
#include "processor/utils/string.h"

namespace Processor {

class Variant;

class NumberFormat {
 public:
  virtual ~NumberFormat() = default;
  // Replaces out with the text of the value; the new length, or 0 when the
  // value cannot be rendered. Fewer digits than minimumDigits get leading "0"s.
  virtual std::int32_t Format(String& out, const Variant& value, std::int32_t minimumDigits) = 0;
  // Reads a number from the start of the text; end (when not null) receives
  // the number of UTF-16 units consumed.
  virtual double Parse(const String& text, std::int32_t* end) = 0;
  virtual void SetFractionDigits(std::int32_t digits) = 0;
};

// Plain digits in radix 10 or 16 ("0123456789ABCDEF"); integers only. 32-bit
// values are zero-extended, so TLong -1 is "4294967295" in radix 10. Reading
// switches to radix 16 after a leading "0x".
class NumberFormatHEX : public NumberFormat {
 public:
  explicit NumberFormatHEX(std::int32_t radix) : radix_(radix) {}
  std::int32_t Format(String& out, const Variant& value, std::int32_t minimumDigits) override;
  double Parse(const String& text, std::int32_t* end) override;
  void SetFractionDigits(std::int32_t) override {}
  // Writes at most `capacity` units, no terminator; answers the count.
  std::int32_t FormatToBuffer(char16_t* buffer, std::int32_t capacity, const Variant& value,
                              std::int32_t minimumDigits) const;

 private:
  std::int32_t radix_;
};

// Byte counts for people: a binary unit (0 bytes, 1 KB, 2 MB, 3 GB, 4 TB; 5
// chooses one), the figure in the user's regional number format and the unit
// name; and such texts read back. The processor's formatting implements it.
class SizeFormat {
 public:
  static constexpr std::int32_t kAutomaticUnit = 5;
  static constexpr std::int32_t kAutomaticDigits = -1;
  virtual ~SizeFormat() = default;
  // Replaces out; digits 0 to 3, or kAutomaticDigits for about three
  // significant digits. Answers the new length.
  virtual std::int32_t Format(String& out, double bytes, std::int32_t unit, std::int32_t digits) = 0;
  // A number and an optional unit name; without a name the default unit
  // holds, and with kAutomaticUnit the text reads as 0 with end untouched.
  virtual double Parse(const String& text, std::int32_t* end, std::int32_t defaultUnit) = 0;
  virtual std::int32_t ChooseUnit(double bytes, std::int32_t minimumUnit) = 0;
  virtual std::int32_t ChooseFractionDigits(double bytes, std::int32_t unit, std::int32_t maximumDigits) = 0;
};

// The processor's formatting installs these; each may stay null.
struct FormatFactories {
  // The number format of the user's regional settings.
  std::unique_ptr<NumberFormat> (*makeLocaleNumberFormat)() = nullptr;
  std::unique_ptr<SizeFormat> (*makeSizeFormat)() = nullptr;
  // A date and time (milliseconds since 1970, UTC) in the short date-and-time
  // style; false when it cannot be written.
  bool (*formatDateTime)(double milliseconds, String& out) = nullptr;
  // The full text of an error chain.
  bool (*formatError)(const Common::Error& error, String& out) = nullptr;
  // A message pattern filled with values.
  bool (*formatMessage)(const String& pattern, const Variant* arguments, std::int32_t count, String& out) = nullptr;
};

void InstallFormatFactories(const FormatFactories& factories);
const FormatFactories& InstalledFormatFactories();

// The formats used to read numbers from text, made when the holder is made.
// The regional and size formats are null until the formatting installs them.
class FormatersHolder : public Singleton<FormatersHolder> {
 public:
  FormatersHolder();
  NumberFormatHEX& Hex() { return hex_; }
  NumberFormatHEX& Decimal() { return decimal_; }
  NumberFormat* Locale() { return locale_.get(); }
  SizeFormat* Size() { return size_.get(); }

 private:
  NumberFormatHEX hex_{16};
  NumberFormatHEX decimal_{10};
  std::unique_ptr<NumberFormat> locale_;
  std::unique_ptr<SizeFormat> size_;
};

}  // namespace Processor
