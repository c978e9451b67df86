#include "core/resizer/library/refs_boot.h"

namespace resizer {

std::uint16_t ReFSBootChecksum(std::uint16_t start, std::span<const std::uint8_t> bytes) {
  std::uint16_t sum = start;
  for (const std::uint8_t b : bytes) {
    sum = static_cast<std::uint16_t>(((sum >> 1) | (sum << 15)) + b);
  }
  return sum;
}

bool IsValidReFSClusterSize(std::uint64_t bytes) { return bytes == 4096 || bytes == 65536; }

}  // namespace resizer
