// Byte layout of ext2/3/4: the superblock, group descriptors, inodes, extent
// nodes, directory entries, the hashed-directory index and the
// extended-attribute headers, shared by the ext driver and the ext resizer.
// Pure functions on bytes; which fields to trust is the caller's decision.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/codec/le.h"

namespace Codec::Ext {

using Fdisk::Codec::LoadLe16;
using Fdisk::Codec::LoadLe32;

inline constexpr std::uint64_t kSuperBlockOffset = 1024;
inline constexpr std::uint32_t kSuperBlockSize = 1024;
inline constexpr std::uint16_t kMagic = 0xEF53;

namespace Compat {
inline constexpr std::uint32_t kHasJournal = 0x4;
inline constexpr std::uint32_t kResizeInode = 0x10;
// Backup superblocks only in the (at most two) groups the superblock names.
inline constexpr std::uint32_t kSparseSuper2 = 0x200;
}  // namespace Compat
namespace Incompat {
inline constexpr std::uint32_t kFileType = 0x2;
inline constexpr std::uint32_t kRecover = 0x4;
inline constexpr std::uint32_t kJournalDevice = 0x8;
inline constexpr std::uint32_t kMetaBg = 0x10;
inline constexpr std::uint32_t kExtents = 0x40;
inline constexpr std::uint32_t k64Bit = 0x80;
inline constexpr std::uint32_t kMmp = 0x100;
inline constexpr std::uint32_t kFlexBg = 0x200;
inline constexpr std::uint32_t kCsumSeed = 0x2000;
inline constexpr std::uint32_t kInlineData = 0x8000;
}  // namespace Incompat
namespace RoCompat {
inline constexpr std::uint32_t kSparseSuper = 0x1;
inline constexpr std::uint32_t kLargeFile = 0x2;
inline constexpr std::uint32_t kHugeFile = 0x8;
inline constexpr std::uint32_t kGdtCsum = 0x10;
inline constexpr std::uint32_t kDirNlink = 0x20;
inline constexpr std::uint32_t kExtraIsize = 0x40;
inline constexpr std::uint32_t kQuota = 0x100;
inline constexpr std::uint32_t kBigalloc = 0x200;
inline constexpr std::uint32_t kMetadataCsum = 0x400;
}  // namespace RoCompat

// The superblock fields the engine reads, decoded from the 1024 bytes.
struct SuperBlock {
  std::uint32_t inodesCount = 0;
  std::uint64_t blocksCount = 0;          // the high word only with 64BIT
  std::uint64_t reservedBlocksCount = 0;  // likewise
  std::uint64_t freeBlocksCount = 0;      // likewise
  std::uint32_t freeInodesCount = 0;
  std::uint32_t firstDataBlock = 0;
  std::uint32_t logBlockSize = 0;
  std::uint32_t logClusterSize = 0;
  std::uint32_t blocksPerGroup = 0;
  std::uint32_t clustersPerGroup = 0;
  std::uint32_t inodesPerGroup = 0;
  std::uint16_t magic = 0;
  std::uint32_t creatorOs = 0;
  std::uint32_t revLevel = 0;
  std::uint32_t firstIno = 0;
  std::uint16_t inodeSize = 0;
  std::uint32_t featureCompat = 0;
  std::uint32_t featureIncompat = 0;
  std::uint32_t featureRoCompat = 0;
  const std::uint8_t* uuid = nullptr;        // 16 bytes inside the input
  const std::uint8_t* volumeName = nullptr;  // 16 bytes inside the input
  std::uint16_t reservedGdtBlocks = 0;
  const std::uint8_t* hashSeed = nullptr;  // 16 bytes inside the input
  std::uint8_t defHashVersion = 0;
  std::uint16_t descSize = 0;
  std::uint32_t firstMetaBg = 0;
  std::uint16_t minExtraIsize = 0;
  std::uint16_t wantExtraIsize = 0;
  std::uint32_t flags = 0;
  std::uint8_t logGroupsPerFlex = 0;
  std::uint8_t checksumType = 0;
  std::uint32_t checksum = 0;
};
// The offset of s_checksum: the superblock checksum covers the bytes before it.
inline constexpr std::size_t kSuperBlockChecksumOffset = 0x3FC;
// s_flags: the volume hashes directory names with unsigned bytes.
inline constexpr std::uint32_t kFlagUnsignedHash = 0x2;
// Decodes the superblock; `bytes` holds at least kSuperBlockSize bytes.
SuperBlock DecodeSuperBlock(std::span<const std::uint8_t> bytes);

// Group descriptor fields (the high halves exist only in 64-byte and larger
// descriptors).
namespace Gd {
inline constexpr std::size_t kBlockBitmapLo = 0x00, kInodeBitmapLo = 0x04, kInodeTableLo = 0x08;
inline constexpr std::size_t kFlags = 0x12, kBlockBitmapCsumLo = 0x18, kInodeBitmapCsumLo = 0x1A;
inline constexpr std::size_t kChecksum = 0x1E;
inline constexpr std::size_t kBlockBitmapHi = 0x20, kInodeBitmapHi = 0x24, kInodeTableHi = 0x28;
inline constexpr std::size_t kBlockBitmapCsumHi = 0x38, kInodeBitmapCsumHi = 0x3A;
inline constexpr std::uint32_t kClassicSize = 32;
}  // namespace Gd
// A 64-bit block address from a descriptor's low and (when present) high field.
inline std::uint64_t DescriptorBlock(const std::uint8_t* gd, std::size_t lo, std::size_t hi, std::uint32_t gdSize) {
  std::uint64_t v = LoadLe32(gd + lo);
  if (gdSize > Gd::kClassicSize) v |= std::uint64_t{LoadLe32(gd + hi)} << 32;
  return v;
}

// Inode fields.
namespace Inode {
inline constexpr std::size_t kMode = 0x00, kUid = 0x02, kSizeLo = 0x04, kAtime = 0x08, kCtime = 0x0C;
inline constexpr std::size_t kMtime = 0x10, kDtime = 0x14, kGid = 0x18, kLinksCount = 0x1A, kBlocksLo = 0x1C;
inline constexpr std::size_t kFlags = 0x20, kBlock = 0x28, kGeneration = 0x64, kFileAclLo = 0x68;
inline constexpr std::size_t kSizeHigh = 0x6C, kBlocksHigh = 0x74, kFileAclHigh = 0x76, kUidHigh = 0x78;
inline constexpr std::size_t kGidHigh = 0x7A, kChecksumLo = 0x7C, kExtraIsize = 0x80, kChecksumHi = 0x82;
inline constexpr std::size_t kCtimeExtra = 0x84, kMtimeExtra = 0x88, kAtimeExtra = 0x8C, kCrtime = 0x90;
inline constexpr std::size_t kCrtimeExtra = 0x94;
inline constexpr std::uint32_t kGoodOldSize = 128;
inline constexpr std::uint32_t kBlockBytes = 60;
// i_flags
inline constexpr std::uint32_t kFlagIndex = 0x1000;
inline constexpr std::uint32_t kFlagHugeFile = 0x40000;
inline constexpr std::uint32_t kFlagExtents = 0x80000;
inline constexpr std::uint32_t kFlagInlineData = 0x10000000;
// i_mode types
inline constexpr std::uint16_t kTypeMask = 0xF000;
inline constexpr std::uint16_t kFifo = 0x1000, kChar = 0x2000, kDir = 0x4000, kBlockDev = 0x6000;
inline constexpr std::uint16_t kRegular = 0x8000, kSymlink = 0xA000, kSocket = 0xC000;
}  // namespace Inode

// Extent tree nodes: a 12-byte header, then 12-byte index entries or extents.
namespace Extent {
inline constexpr std::uint16_t kMagic = 0xF30A;
inline constexpr std::uint32_t kHeaderBytes = 12;
inline constexpr std::uint32_t kEntryBytes = 12;
// ee_len above this marks an uninitialized extent.
inline constexpr std::uint32_t kMaxInitialized = 32768;
}  // namespace Extent
struct ExtentHeader {
  std::uint16_t magic = 0;
  std::uint16_t entries = 0;
  std::uint16_t max = 0;
  std::uint16_t depth = 0;
};
inline ExtentHeader DecodeExtentHeader(const std::uint8_t* p) {
  return {LoadLe16(p), LoadLe16(p + 2), LoadLe16(p + 4), LoadLe16(p + 6)};
}
// A leaf extent: [logical, logical + length) maps to physical.
struct ExtentRecord {
  std::uint32_t logical = 0;
  std::uint64_t physical = 0;
  std::uint32_t length = 0;
  bool uninitialized = false;
};
inline ExtentRecord DecodeExtent(const std::uint8_t* p) {
  ExtentRecord r;
  r.logical = LoadLe32(p);
  std::uint32_t len = LoadLe16(p + 4);
  r.physical = (std::uint64_t{LoadLe16(p + 6)} << 32) | LoadLe32(p + 8);
  if (len > Extent::kMaxInitialized) {
    r.uninitialized = true;
    len -= Extent::kMaxInitialized;
  }
  r.length = len;
  return r;
}
// An index entry: the child at `child` holds the logical blocks from `logical`.
inline std::uint64_t IndexChild(const std::uint8_t* p) {
  return (std::uint64_t{LoadLe16(p + 8)} << 32) | LoadLe32(p + 4);
}

// Linear directory entries.
namespace DirEntry {
inline constexpr std::uint32_t kHeaderBytes = 8;
inline constexpr std::uint32_t kTailBytes = 12;
inline constexpr std::uint8_t kTailType = 0xDE;
}  // namespace DirEntry
struct DirEntryHeader {
  std::uint32_t inode = 0;
  std::uint16_t recLen = 0;
  std::uint8_t nameLen = 0;
  std::uint8_t fileType = 0;
};
inline DirEntryHeader DecodeDirEntry(const std::uint8_t* p) { return {LoadLe32(p), LoadLe16(p + 4), p[6], p[7]}; }

// Hashed-directory index: the root's info block follows "." and "..".
namespace DxRoot {
inline constexpr std::size_t kHashVersion = 28, kInfoLength = 29, kIndirectLevels = 30;
inline constexpr std::size_t kLimit = 32;  // limit, count, block 0, then entries
}  // namespace DxRoot
inline constexpr std::size_t kDxNodeLimit = 8;

// Extended attributes.
namespace Xattr {
inline constexpr std::uint32_t kMagic = 0xEA020000;
inline constexpr std::uint32_t kBlockHeaderBytes = 32;
inline constexpr std::uint32_t kEntryHeaderBytes = 16;
}  // namespace Xattr

}  // namespace Codec::Ext
