#include "core/codec/ext/ext_codec.h"

#include <array>

#include "core/codec/crc32c.h"

namespace Codec::Ext {

SuperBlock DecodeSuperBlock(std::span<const std::uint8_t> bytes) {
  const auto v = ViewOver<ConstSuperBlockView>(bytes.data());
  SuperBlock s;
  s.inodesCount = v.InodesCount();
  s.blocksCount = v.BlocksCountLo();
  s.reservedBlocksCount = v.ReservedBlocksCountLo();
  s.freeBlocksCount = v.FreeBlocksCountLo();
  s.freeInodesCount = v.FreeInodesCount();
  s.firstDataBlock = v.FirstDataBlock();
  s.logBlockSize = v.LogBlockSize();
  s.logClusterSize = v.LogClusterSize();
  s.blocksPerGroup = v.BlocksPerGroup();
  s.clustersPerGroup = v.ClustersPerGroup();
  s.inodesPerGroup = v.InodesPerGroup();
  s.magic = v.Magic();
  s.creatorOs = v.CreatorOs();
  s.revLevel = v.RevLevel();
  s.firstIno = v.FirstIno();
  s.inodeSize = v.InodeSize();
  s.featureCompat = v.FeatureCompat();
  s.featureIncompat = v.FeatureIncompat();
  s.featureRoCompat = v.FeatureRoCompat();
  s.uuid = v.Uuid().data();
  s.volumeName = v.VolumeName().data();
  s.reservedGdtBlocks = v.ReservedGdtBlocks();
  s.hashSeed = v.HashSeed().data();
  s.defHashVersion = v.DefHashVersion();
  s.descSize = v.DescSize();
  s.firstMetaBg = v.FirstMetaBg();
  s.flags = v.Flags();
  if (s.featureIncompat & Incompat::k64Bit) {
    s.blocksCount |= std::uint64_t{v.BlocksCountHi()} << 32;
    s.reservedBlocksCount |= std::uint64_t{v.ReservedBlocksCountHi()} << 32;
    s.freeBlocksCount |= std::uint64_t{v.FreeBlocksCountHi()} << 32;
  }
  s.minExtraIsize = v.MinExtraIsize();
  s.wantExtraIsize = v.WantExtraIsize();
  s.logGroupsPerFlex = v.LogGroupsPerFlex();
  s.checksumType = v.ChecksumType();
  s.checksum = v.Checksum();
  return s;
}

std::uint32_t ChecksumUpdate(std::uint32_t seed, const void* data, std::int32_t length) {
  if (length <= 0) return seed;
  return ~Crc32cUpdate(data, static_cast<std::size_t>(length), ~seed);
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

}  // namespace Codec::Ext
