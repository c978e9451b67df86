// XFS metadata CRC-32C fields, the log's cycle stamps and the inode numbers
// of short-form directories.
#include "core/codec/xfs/xfs_codec.h"

#include "core/codec/be.h"
#include "core/codec/crc32c.h"
#include "core/codec/le.h"

namespace Codec::Xfs {

std::uint32_t LogBlockCycle(std::span<const std::uint8_t, kLogBlock> block) {
  const auto head = ViewOver<ConstLogRecordHeadView>(block.data());
  // A record header has the magic in its first word, so its cycle must come from the second; any
  // other block has the cycle stamped over its first word.
  return head.Magic() == kLogMagic ? head.Cycle() : LoadBe32(block.data());
}

std::uint32_t BlockNumberAt(std::span<const std::uint8_t> bytes, std::size_t offset) {
  return LoadBe32(bytes.subspan(offset, 4).data());
}

std::uint64_t ShortDirNumber(const std::uint8_t* p, bool wide) { return wide ? LoadBe64(p) : LoadBe32(p); }

std::uint32_t MetadataCrc(std::span<const std::uint8_t> bytes, std::size_t crcOffset) {
  static constexpr std::uint8_t kZero[4] = {};
  // The running CRC passes through three pieces, so the stored field never affects the result:
  // with 512 bytes and offset 216, that is 216 bytes, 4 zeros, then 292 bytes.
  std::uint32_t crc = Crc32cUpdate(bytes.data(), crcOffset, 0);
  crc = Crc32cUpdate(kZero, 4, crc);
  return Crc32cUpdate(bytes.data() + crcOffset + 4, bytes.size() - crcOffset - 4, crc);
}

bool CrcMatches(std::span<const std::uint8_t> bytes, std::size_t crcOffset) {
  // Must come first: on a shorter span, the tail length in MetadataCrc would wrap around.
  if (bytes.size() < crcOffset + 4) return false;
  return MetadataCrc(bytes, crcOffset) == LoadLe32(bytes.data() + crcOffset);
}

void StoreCrc(std::span<std::uint8_t> bytes, std::size_t crcOffset) {
  // Call after the last change to the other bytes; the span must hold at least crcOffset + 4
  // bytes.
  StoreLe32(bytes.data() + crcOffset, MetadataCrc(bytes, crcOffset));
}

}  // namespace Codec::Xfs
