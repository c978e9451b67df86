/*
 * Turns byte counts into short texts and back. The constructor fills tables indexed by unit
 * number, which the other methods share: Format picks a unit, then the fraction digits, and writes
 * the quotient with the unit name, while Parse reads a number, matches a name and multiplies by
 * the same divisor. SubformatSize maps a style text to a unit and leaves the rest to Format.
 */
#include "processor/size_format.h"

#include <algorithm>

#include "core/common/message_catalog.h"
#include "messages/processor.h"

namespace Processor {

namespace {

// Unit texts of units 0 to 4, looked up once per process.
const std::array<String, kUnitCount>& UnitTexts() {
  static const std::array<String, kUnitCount>* texts = [] {
    const Common::WideMessage messages[kUnitCount] = {Msg::SizeUnitSuffixBytes, Msg::SizeUnitSuffixKB,
                                                      Msg::SizeUnitSuffixMB, Msg::SizeUnitSuffixGB,
                                                      Msg::SizeUnitSuffixTB};
    auto* made = new std::array<String, kUnitCount>;  // kept to the end of the process
    for (std::int32_t i = 0; i < kUnitCount; ++i) (*made)[i] = String(Common::LocalizeText(messages[i]));
    return made;
  }();
  return *texts;
}

std::int32_t UnitOfStyle(const String& style) {
  static const char16_t* const kStyles[kUnitCount] = {u"bytes", u"KB", u"MB", u"GB", u"TB"};
  for (std::int32_t i = 0; i < kUnitCount; ++i)
    if (style == kStyles[i]) return i;
  return SizeFormat::kAutomaticUnit;
}

}  // namespace

std::unique_ptr<SizeFormat> CreateSizeFormat() { return std::make_unique<SizeFormatImpl>(); }

SizeFormatImpl::SizeFormatImpl() {
  for (std::int32_t digits = 0; digits < 4; ++digits) writing_[digits].SetFractionDigits(digits);
  double divisor = 1;
  for (std::int32_t unit = 0; unit < kUnitCount; ++unit) {
    divisors_[unit] = divisor;
    // A limit of 999 rather than 1023 keeps the figure to three whole digits: 1000 bytes already
    // exceed it and become about 0.977 KB.
    thresholds_[unit] = 999 * divisor;
    divisor *= 1024;
    upperUnits_[unit] = UnitTexts()[unit];
    // Parse upper-cases its input and skips blanks before the unit, so the names must have neither
    // lower case nor blanks around them.
    upperUnits_[unit].trim().toUpper();
  }
}

// Takes the first unit whose limit holds the value, and TB beyond the GB limit: 1022976 bytes (999
// * 1024) stay in KB, one more goes to MB. minimumUnit can only raise the choice.
std::int32_t SizeFormatImpl::ChooseUnit(double bytes, std::int32_t minimumUnit) {
  std::int32_t unit = kUnitTB;
  for (std::int32_t i = 0; i < kUnitTB; ++i) {
    if (thresholds_[i] >= bytes) {
      unit = i;
      break;
    }
  }
  return std::max(unit, minimumUnit);
}

std::int32_t SizeFormatImpl::ChooseFractionDigits(double bytes, std::int32_t unit, std::int32_t maximumDigits) {
  if (unit < 0 || unit >= kUnitCount) unit = ChooseUnit(bytes, 0);
  const double figure = bytes / divisors_[unit];
  // 153600 bytes in KB are 150, so one digit. Figures of 1000 and more occur with a fixed unit or
  // in TB, since ChooseUnit moves on after 999.
  const std::int32_t digits = figure >= 1000 ? 0 : figure >= 100 ? 1 : figure >= 10 ? 2 : 3;
  return std::min(digits, maximumDigits);
}

std::int32_t SizeFormatImpl::Format(String& out, double bytes, std::int32_t unit, std::int32_t digits) {
  if (unit < 0 || unit >= kUnitCount) unit = ChooseUnit(bytes, 0);
  if (digits == kAutomaticDigits) digits = ChooseFractionDigits(bytes, unit, 1000);
  digits = std::clamp(digits, 0, 3);  // there are four writing formats
  String text;
  // A failed figure leaves only the unit name.
  (void)writing_[digits].Format(text, Variant::Double(bytes / divisors_[unit]), 0);
  text.append(UnitTexts()[unit]);
  out = text;
  return out.length();
}

double SizeFormatImpl::Parse(const String& source, std::int32_t* end, std::int32_t defaultUnit) {
  String text(source);
  text.toUpper();
  std::int32_t at = 0;
  const double number = reading_.Parse(text, &at);
  // Zero is zero in every unit, so no unit is looked for and *end stops right after the number.
  if (number == 0 || at == 0) {
    if (end) *end = at;
    return number;
  }
  while (at < text.length() && (text.charAt(at) == u' ' || text.charAt(at) == u'\t')) ++at;
  // Longest names first: TB, GB, MB, KB, bytes.
  std::int32_t unit = -1;
  for (std::int32_t i = kUnitTB; i >= kUnitBytes; --i) {
    const String& name = upperUnits_[i];
    if (!name.isEmpty() && text.compare(at, name.length(), name) == 0) {
      unit = i;
      at += name.length();
      break;
    }
  }
  if (unit < 0) {
    // Without a unit name or a usable default the answer is 0 and *end stays unwritten. With
    // kUnitMB as the default, a bare "2" gives 2097152.
    if (defaultUnit == kAutomaticUnit || defaultUnit < 0 || defaultUnit >= kUnitCount) return 0;
    unit = defaultUnit;
  }
  if (end) *end = at;
  return number * divisors_[unit];
}

std::int32_t SizeFormatImpl::FormatToBuffer(char16_t* buffer, std::int32_t capacity, double bytes, std::int32_t unit,
                                            std::int32_t digits) {
  String text;
  (void)Format(text, bytes, unit, digits);
  return CopyToBuffer(text, buffer, capacity);
}

std::int32_t SubformatSize::Format(const Variant& value, String& out, const String* fields, std::int32_t count) {
  const double bytes = value.ToDouble();  // a value without a number form raises
  const std::int32_t unit = UnitOfStyle(count > kFieldStyle ? fields[kFieldStyle] : String());
  // Format replaces its output, so a separate text keeps what the message already holds in out.
  String text;
  format_.Format(text, bytes, unit, SizeFormat::kAutomaticDigits);
  out.append(text);
  return out.length();
}

}  // namespace Processor
