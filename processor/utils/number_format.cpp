/*
 * Keeps the process-wide set of format factories, and writes and reads whole numbers in a small
 * radix. Installing replaces the whole set, and a FormatersHolder calls the factories once, in its
 * constructor, so holders built earlier do not change. The set has no lock, so install it before
 * other threads build holders. Writing goes through FormatToBuffer, which Format wraps with a
 * stack buffer; Parse is the separate way back.
 */
#include "processor/utils/number_format.h"

#include "processor/utils/variant.h"

namespace Processor {

namespace {

FormatFactories gFactories;

constexpr char16_t kDigits[] = u"0123456789ABCDEF";
constexpr std::int32_t kRadixBuffer = 33;

std::int32_t DigitValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'A' && c <= u'Z') return c - u'A' + 10;
  if (c >= u'a' && c <= u'z') return c - u'a' + 10;
  // One more than the value of Z, so Parse stops at such a character.
  return 36;
}

}  // namespace

void InstallFormatFactories(const FormatFactories& factories) { gFactories = factories; }
const FormatFactories& InstalledFormatFactories() { return gFactories; }

std::int32_t NumberFormatHEX::FormatToBuffer(char16_t* buffer, std::int32_t capacity, const Variant& value,
                                             std::int32_t minimumDigits) const {
  std::uint64_t bits = 0;
  switch (value.GetType()) {
    case Variant::TLong:
    case Variant::TULong:
      bits = value.Unsigned() & 0xFFFFFFFFu;  // 32-bit values are zero-extended
      break;
    case Variant::TLong64:
    case Variant::TULong64:
      bits = value.Unsigned();
      break;
    default:
      return 0;
  }
  if (capacity <= 0 || radix_ < 2 || radix_ > 16) return 0;
  // Digits from the least significant end, filling the buffer from its end.
  std::int32_t at = capacity;
  // The body runs at least once, so zero still writes "0". For 255 in radix 16 it puts F and F at
  // the buffer's end.
  do {
    buffer[--at] = kDigits[bits % static_cast<std::uint64_t>(radix_)];
    bits /= static_cast<std::uint64_t>(radix_);
  } while (bits != 0 && at > 0);
  while (capacity - at < minimumDigits && at > 0) buffer[--at] = u'0';
  const std::int32_t count = capacity - at;
  // Moves the digits to the front. Source and target may overlap, and going upwards reads each
  // unit before it is overwritten.
  for (std::int32_t i = 0; i < count; ++i) buffer[i] = buffer[at + i];
  return count;
}

std::int32_t NumberFormatHEX::Format(String& out, const Variant& value, std::int32_t minimumDigits) {
  char16_t buffer[kRadixBuffer];
  const std::int32_t count = FormatToBuffer(buffer, kRadixBuffer, value, minimumDigits);
  out.setTo(buffer, count);
  return count;
}

double NumberFormatHEX::Parse(const String& text, std::int32_t* end) {
  std::int32_t radix = radix_;
  bool negative = false, signSeen = false, sawDigit = false, leadingZero = false, switched = false;
  std::uint64_t value = 0;
  std::int32_t i = 0;
  for (; i < text.length(); ++i) {
    const char16_t c = text.charAt(i);
    if ((c == u'+' || c == u'-') && !sawDigit && !leadingZero && !signSeen) {
      signSeen = true;
      negative = c == u'-';
      continue;
    }
    if (c == u'0' && !sawDigit) {
      leadingZero = true;
      continue;
    }
    if ((c == u'x' || c == u'X') && leadingZero && !sawDigit && !switched) {
      // A prefix overrides the radix: "-0x1F" gives -(1 * 16 + 15) = -31.
      radix = 16;
      switched = true;
      continue;
    }
    const std::int32_t digit = DigitValue(c);
    if (digit >= radix) break;
    sawDigit = true;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);  // wraps
  }
  if (end) *end = i;
  const double magnitude = static_cast<double>(value);
  return negative ? -magnitude : magnitude;
}

FormatersHolder::FormatersHolder() {
  // Without a factory the member stays as default-constructed.
  if (gFactories.makeLocaleNumberFormat) locale_ = gFactories.makeLocaleNumberFormat();
  if (gFactories.makeSizeFormat) size_ = gFactories.makeSizeFormat();
}

}  // namespace Processor
