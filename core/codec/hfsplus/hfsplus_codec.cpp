// The journal checksums of the HFS+ codec.
#include "core/codec/hfsplus/hfsplus_codec.h"

#include <array>
#include <cstring>

namespace Codec::HfsPlus {

std::uint32_t JournalChecksum(std::span<const std::uint8_t> bytes) {
  std::uint32_t sum = 0;
  for (std::uint8_t b : bytes) sum = (sum << 8) ^ (sum + b);
  return ~sum;
}

namespace {
// The checksum of a record's bytes with its checksum field read as 0.
template <std::size_t Size>
std::uint32_t ChecksumWithoutField(std::span<const std::uint8_t, Size> record, std::size_t fieldOffset) {
  std::array<std::uint8_t, Size> copy;
  std::memcpy(copy.data(), record.data(), Size);
  std::memset(copy.data() + fieldOffset, 0, 4);
  return JournalChecksum(copy);
}
}  // namespace

std::uint32_t JournalHeaderChecksum(ConstJournalHeaderView header) {
  return ChecksumWithoutField(header.Bytes(), ConstJournalHeaderView::kChecksumOffset);
}

std::uint32_t BlockListHeaderChecksum(ConstBlockListHeaderView header) {
  return ChecksumWithoutField(header.Bytes(), ConstBlockListHeaderView::kChecksumOffset);
}

}  // namespace Codec::HfsPlus
