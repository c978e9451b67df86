#include "core/resizer/library/upcase_table.h"


namespace resizer {

namespace {

// Stored units as little-endian bytes, whatever the host's byte order.
std::array<std::uint8_t, kCompressedUpcaseBytes> StoredBytes() {
  std::array<std::uint8_t, kCompressedUpcaseBytes> bytes{};
  for (std::size_t i = 0; i < kCompressedUpcaseBytes / 2; ++i) {
    bytes[2 * i] = static_cast<std::uint8_t>(detail::kCompressedUpcaseUnits[i]);
    bytes[2 * i + 1] = static_cast<std::uint8_t>(detail::kCompressedUpcaseUnits[i] >> 8);
  }
  return bytes;
}

// The expansion: a run marker 0xFFFF and its count stand for that many
// entries mapping to themselves; every other unit is the next entry.
std::array<char16_t, kUpcaseEntries> Expand() {
  constexpr std::uint16_t kRunMarker = 0xFFFF;
  constexpr std::size_t kUnits = kCompressedUpcaseBytes / 2;
  std::array<char16_t, kUpcaseEntries> table{};
  std::size_t next = 0;
  for (std::size_t i = 0; i < kUnits && next < kUpcaseEntries; ++i) {
    const std::uint16_t unit = detail::kCompressedUpcaseUnits[i];
    if (unit == kRunMarker && i + 1 < kUnits) {
      const std::size_t run = detail::kCompressedUpcaseUnits[++i];
      for (std::size_t k = 0; k < run && next < kUpcaseEntries; ++k, ++next) table[next] = static_cast<char16_t>(next);
    } else {
      table[next++] = static_cast<char16_t>(unit);
    }
  }
  // Units the table does not reach map to themselves.
  for (; next < kUpcaseEntries; ++next) table[next] = static_cast<char16_t>(next);
  return table;
}

}  // namespace

std::span<const std::uint8_t, kCompressedUpcaseBytes> CompressedUpcaseTable() {
  static const std::array<std::uint8_t, kCompressedUpcaseBytes> bytes = StoredBytes();
  return bytes;
}

const std::array<char16_t, kUpcaseEntries>& ExpandedUpcaseTable() {
  static const std::array<char16_t, kUpcaseEntries> table = Expand();
  return table;
}

}  // namespace resizer
