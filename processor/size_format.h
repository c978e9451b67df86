// Byte counts for people: a binary unit (bytes, KB, MB, GB or TB, steps of
// 1024), the figure in the user's regional number format with about three
// significant digits, and the localised unit name; and such texts read back.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "processor/message_format.h"
#include "processor/number_formats.h"
#include "processor/utils/number_format.h"

namespace Processor {

inline constexpr std::int32_t kUnitBytes = 0;
inline constexpr std::int32_t kUnitKB = 1;
inline constexpr std::int32_t kUnitMB = 2;
inline constexpr std::int32_t kUnitGB = 3;
inline constexpr std::int32_t kUnitTB = 4;
inline constexpr std::int32_t kUnitCount = 5;

std::unique_ptr<SizeFormat> CreateSizeFormat();

class SizeFormatImpl : public SizeFormat {
 public:
  SizeFormatImpl();
  std::int32_t Format(String& out, double bytes, std::int32_t unit, std::int32_t digits) override;
  double Parse(const String& text, std::int32_t* end, std::int32_t defaultUnit) override;
  std::int32_t ChooseUnit(double bytes, std::int32_t minimumUnit) override;
  std::int32_t ChooseFractionDigits(double bytes, std::int32_t unit, std::int32_t maximumDigits) override;
  // At most `capacity` units, a terminating zero only when there is room;
  // answers the full length.
  std::int32_t FormatToBuffer(char16_t* buffer, std::int32_t capacity, double bytes, std::int32_t unit,
                              std::int32_t digits);

 private:
  NumberFormatWin reading_;
  std::array<NumberFormatWin, 4> writing_;  // 0 to 3 fraction digits
  std::array<double, kUnitCount> divisors_{};
  std::array<double, kUnitCount> thresholds_{};
  std::array<String, kUnitCount> upperUnits_;  // trimmed, upper case, for reading
};

// "{n,size}" chooses the unit; the styles "bytes", "KB", "MB", "GB" and "TB"
// fix it.
class SubformatSize : public SubformatBase {
 public:
  std::int32_t Format(const Variant& value, String& out, const String* fields, std::int32_t count) override;

 private:
  SizeFormatImpl format_;
};

}  // namespace Processor
