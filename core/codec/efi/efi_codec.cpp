/*
 * Reads and appends the NUL-terminated UTF-16LE strings of boot records.
 */
#include "core/codec/efi/efi_codec.h"

namespace Codec::Efi {

bool ReadUtf16z(std::span<const std::uint8_t> bytes, std::size_t units, std::u16string& out, std::size_t& used) {
  for (std::size_t i = 0; i < units && 2 * i + 2 <= bytes.size(); ++i) {
    const auto unit = static_cast<char16_t>(LoadField<std::uint16_t, ByteOrder::kLittle>(bytes.data() + 2 * i));
    if (unit == 0) {
      // Counts the NUL: two characters and a NUL give 3.
      used = i + 1;
      return true;
    }
    out += unit;
  }
  // Without a NUL, the units read so far stay in out and used is unchanged.
  return false;
}

void AppendUtf16z(std::vector<std::uint8_t>& out, std::u16string_view text) {
  for (char16_t unit : text) {
    out.push_back(static_cast<std::uint8_t>(unit));
    out.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
  out.push_back(0);
  out.push_back(0);
}

}  // namespace Codec::Efi
