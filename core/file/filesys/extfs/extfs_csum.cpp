// The checksum steps of ext metadata: the CRC-32C register update that every
// ext4 checksum is built from, and the older CRC-16 of group descriptors.
#include <array>

#include "core/common/checksum.h"
#include "core/file/filesys/extfs/extfs.h"

namespace extfs {

std::uint32_t ChecksumUpdate(std::uint32_t seed, const void* data, std::int32_t length) {
  if (length <= 0) return seed;
  return ~Common::Crc32cUpdate(data, static_cast<std::size_t>(length), ~seed);
}

std::uint16_t Crc16Update(std::uint16_t crc, const void* data, std::size_t length) {
  static const auto table = [] {
    std::array<std::uint16_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xA001 : c >> 1;
      t[i] = static_cast<std::uint16_t>(c);
    }
    return t;
  }();
  const auto* p = static_cast<const std::uint8_t*>(data);
  for (std::size_t i = 0; i < length; ++i) crc = static_cast<std::uint16_t>((crc >> 8) ^ table[(crc ^ p[i]) & 0xFF]);
  return crc;
}

}  // namespace extfs
