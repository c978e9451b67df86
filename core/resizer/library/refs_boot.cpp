#include "core/resizer/library/refs_boot.h"

namespace resizer {

std::uint16_t ReFSBootChecksum(std::uint16_t start, std::span<const std::uint8_t> bytes) {
  std::uint16_t sum = start;
  for (const std::uint8_t b : bytes) {
    // In 32 unsigned bits: a 16-bit value promoted to int would overflow it
    // when rotated and added.
    const std::uint32_t s = sum;
    sum = static_cast<std::uint16_t>(((s >> 1) | (s << 15)) + b);
  }
  return sum;
}

bool IsValidReFSClusterSize(std::uint64_t bytes) { return bytes == 4096 || bytes == 65536; }

}  // namespace resizer
