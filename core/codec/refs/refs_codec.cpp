/*
 * Sums the ReFS boot sector in two chained passes that skip the stored checksum, and tests cluster
 * sizes.
 */
#include "core/codec/refs/refs_codec.h"

namespace Codec::Refs {

std::uint16_t BootChecksum(std::uint16_t start, std::span<const std::uint8_t> bytes) {
  std::uint16_t sum = start;
  for (const std::uint8_t b : bytes) {
    // In 32 unsigned bits: a 16-bit value promoted to int would overflow it
    // when rotated and added.
    const std::uint32_t s = sum;
    // The cast drops the bits above the low 16: from 0, bytes 1 and 2 give 1, then 0x8000 + 2 =
    // 0x8002.
    sum = static_cast<std::uint16_t>(((s >> 1) | (s << 15)) + b);
  }
  return sum;
}

std::optional<std::uint16_t> BootSectorChecksum(std::span<const std::uint8_t> sector, std::uint16_t fsrsLength) {
  // With at least 0x18 bytes the subtraction below cannot wrap and the head lies inside the
  // sector; exactly 0x18 leaves the second range empty.
  if (fsrsLength < BootSectorView::kSectorCountOffset || fsrsLength > sector.size()) return std::nullopt;
  const std::uint16_t head =
      BootChecksum(0, sector.subspan(BootSectorView::kOemNameOffset,
                                     BootSectorView::kChecksumOffset - BootSectorView::kOemNameOffset));
  return BootChecksum(head, sector.subspan(BootSectorView::kSectorCountOffset,
                                           fsrsLength - BootSectorView::kSectorCountOffset));
}

bool IsValidClusterSize(std::uint64_t bytes) { return bytes == 4096 || bytes == 65536; }

}  // namespace Codec::Refs
