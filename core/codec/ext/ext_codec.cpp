#include "core/codec/ext/ext_codec.h"

namespace Codec::Ext {

SuperBlock DecodeSuperBlock(std::span<const std::uint8_t> bytes) {
  const std::uint8_t* p = bytes.data();
  SuperBlock s;
  s.inodesCount = LoadLe32(p + 0x00);
  s.blocksCount = LoadLe32(p + 0x04);
  s.reservedBlocksCount = LoadLe32(p + 0x08);
  s.freeBlocksCount = LoadLe32(p + 0x0C);
  s.freeInodesCount = LoadLe32(p + 0x10);
  s.firstDataBlock = LoadLe32(p + 0x14);
  s.logBlockSize = LoadLe32(p + 0x18);
  s.logClusterSize = LoadLe32(p + 0x1C);
  s.blocksPerGroup = LoadLe32(p + 0x20);
  s.clustersPerGroup = LoadLe32(p + 0x24);
  s.inodesPerGroup = LoadLe32(p + 0x28);
  s.magic = LoadLe16(p + 0x38);
  s.creatorOs = LoadLe32(p + 0x48);
  s.revLevel = LoadLe32(p + 0x4C);
  s.firstIno = LoadLe32(p + 0x54);
  s.inodeSize = LoadLe16(p + 0x58);
  s.featureCompat = LoadLe32(p + 0x5C);
  s.featureIncompat = LoadLe32(p + 0x60);
  s.featureRoCompat = LoadLe32(p + 0x64);
  s.uuid = p + 0x68;
  s.volumeName = p + 0x78;
  s.reservedGdtBlocks = LoadLe16(p + 0xCE);
  s.hashSeed = p + 0xEC;
  s.defHashVersion = p[0xFC];
  s.descSize = LoadLe16(p + 0xFE);
  s.firstMetaBg = LoadLe32(p + 0x104);
  s.flags = LoadLe32(p + 0x160);
  if (s.featureIncompat & Incompat::k64Bit) {
    s.blocksCount |= std::uint64_t{LoadLe32(p + 0x150)} << 32;
    s.reservedBlocksCount |= std::uint64_t{LoadLe32(p + 0x154)} << 32;
    s.freeBlocksCount |= std::uint64_t{LoadLe32(p + 0x158)} << 32;
  }
  s.minExtraIsize = LoadLe16(p + 0x15C);
  s.wantExtraIsize = LoadLe16(p + 0x15E);
  s.logGroupsPerFlex = p[0x174];
  s.checksumType = p[0x175];
  s.checksum = LoadLe32(p + kSuperBlockChecksumOffset);
  return s;
}

}  // namespace Codec::Ext
