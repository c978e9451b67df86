/*
 * Copies text between 16-bit units and bytes one for one, without reporting characters that do not
 * fit; the calls that fill a buffer stop at the smaller of capacity and count.
 */
#include "processor/converter.h"

#include <algorithm>

namespace Processor {

std::unique_ptr<Converter> Converter::CreateFast() { return std::make_unique<ConverterFast>(); }

std::int32_t ConverterFast::ToNarrow(char* buffer, std::int32_t capacity, const String& text) {
  return WideToNarrow(buffer, capacity, text.getBuffer(), text.length());
}

std::int32_t ConverterFast::WideToNarrow(char* buffer, std::int32_t capacity, const char16_t* units, std::int32_t count) {
  const std::int32_t n = std::max(0, std::min(capacity, count));
  // Only the low byte is kept: U+0141 comes out as 0x41, the letter A.
  for (std::int32_t i = 0; i < n; ++i) buffer[i] = static_cast<char>(units[i] & 0xFF);
  return n;
}

std::int32_t ConverterFast::AppendToString(String& out, const char* bytes, std::int32_t count) {
  // Going through unsigned char prevents sign extension where char is signed: byte 0xE9 must
  // become U+00E9, not U+FFE9.
  for (std::int32_t i = 0; i < count; ++i) out.append(static_cast<char16_t>(static_cast<unsigned char>(bytes[i])));
  return count;
}

std::int32_t ConverterFast::NarrowToWide(char16_t* buffer, std::int32_t capacity, const char* bytes, std::int32_t count) {
  const std::int32_t n = std::max(0, std::min(capacity, count));
  for (std::int32_t i = 0; i < n; ++i) buffer[i] = static_cast<unsigned char>(bytes[i]);
  return n;
}

}  // namespace Processor
