// The up-case table that new exFAT and NTFS volumes carry: the recommended
// table of exFAT (compressed, 5836 bytes, checksum 0xE619D30D), from which
// NTFS's $UpCase (65536 entries) is expanded. Both formats write it so that
// names compare the way the readers of those volumes expect.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace resizer {

inline constexpr std::size_t kCompressedUpcaseBytes = 5836;
inline constexpr std::uint32_t kCompressedUpcaseChecksum = 0xE619D30D;
inline constexpr std::size_t kUpcaseEntries = 65536;

// The compressed table as it is stored on an exFAT volume (little-endian
// 16-bit units; 0xFFFF followed by n stands for n entries equal to their index).
std::span<const std::uint8_t, kCompressedUpcaseBytes> CompressedUpcaseTable();
// The full table: entry i is the upper case of UTF-16 unit i.
const std::array<char16_t, kUpcaseEntries>& ExpandedUpcaseTable();

namespace detail {
extern const std::uint16_t kCompressedUpcaseUnits[kCompressedUpcaseBytes / 2];
}  // namespace detail

}  // namespace resizer
