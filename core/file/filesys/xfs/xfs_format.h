// The XFS on-disk layouts the driver reads: big-endian loads, the offsets of
// the superblock, inode, block headers and directory and attribute records,
// their magic numbers, and the packed extent record. Version 5 metadata adds
// a CRC-32C field stored little-endian.
#pragma once

#include <cstdint>
#include <cstring>

#include "core/codec/be.h"
#include "core/codec/le.h"
#include "core/codec/xfs/xfs_codec.h"

namespace xfs::format {

// The codec's loads under the names the driver uses.
inline constexpr auto* Be16 = &Codec::LoadBe16;
inline constexpr auto* Be32 = &Codec::LoadBe32;
inline constexpr auto* Be64 = &Codec::LoadBe64;
inline constexpr auto* Le32 = &Codec::LoadLe32;
inline bool SameUuid(const std::uint8_t* a, const std::uint8_t* b) { return std::memcmp(a, b, 16) == 0; }

// Superblock (at byte 0 of the volume): the offsets of the codec's
// superblock view (core/codec/xfs), and the features this driver reads.
namespace Sb {
using View = Codec::Xfs::ConstSuperblockView;
inline constexpr std::uint32_t kMagic = Codec::Xfs::kSuperMagic;
inline constexpr std::uint32_t kBytes = Codec::Xfs::kSuperblockSize;
inline constexpr std::size_t kMagicAt = View::kMagicOffset, kBlockSize = View::kBlockSizeOffset;
inline constexpr std::size_t kDataBlocks = View::kDataBlocksOffset, kUuid = View::kUuidOffset;
inline constexpr std::size_t kRootIno = View::kRootInodeOffset, kRextSize = View::kRtExtentSizeOffset;
inline constexpr std::size_t kAgBlocks = View::kAgBlocksOffset, kAgCount = View::kAgCountOffset;
inline constexpr std::size_t kVersion = View::kVersionNumOffset, kSectSize = View::kSectorSizeOffset;
inline constexpr std::size_t kInodeSize = View::kInodeSizeOffset, kInoPerBlock = View::kInodesPerBlockOffset;
inline constexpr std::size_t kName = View::kNameOffset, kNameBytes = View::kNameSize;
inline constexpr std::size_t kBlockLog = View::kBlockLogOffset, kSectLog = View::kSectorLogOffset;
inline constexpr std::size_t kInodeLog = View::kInodeLogOffset, kInoPerBlockLog = View::kInodesPerBlockLogOffset;
inline constexpr std::size_t kAgBlockLog = View::kAgBlockLogOffset, kImaxPct = View::kMaxInodePercentOffset;
inline constexpr std::size_t kFreeBlocks = View::kFreeBlocksOffset, kSharedVn = View::kSharedVersionOffset;
inline constexpr std::size_t kInoAlign = View::kInodeAlignOffset, kDirBlockLog = View::kDirBlockLogOffset;
inline constexpr std::size_t kLogSunit = View::kLogStripeUnitOffset, kFeatures2 = View::kFeatures2Offset;
inline constexpr std::size_t kIncompat = View::kIncompatFeaturesOffset, kCrc = View::kCrcOffset;
inline constexpr std::size_t kMetaUuid = View::kMetaUuidOffset;
// Version word bits.
inline constexpr std::uint16_t kVersionMask = Codec::Xfs::Version::kNumberMask;
inline constexpr std::uint16_t kVersionShared = Codec::Xfs::Version::kShared;
inline constexpr std::uint16_t kVersionDir2 = Codec::Xfs::Version::kDir2;
inline constexpr std::uint16_t kVersionMoreBits = Codec::Xfs::Version::kMoreBits;
// features2 bits a version 4 volume may carry: lazy counters, attr2,
// 32-bit project ids, file type in directory entries.
inline constexpr std::uint32_t kFeatures2Allowed = 0x28A;
inline constexpr std::uint32_t kFeatures2FileType = 0x200;
// Incompat bits of version 5 this driver reads: file type, sparse inodes,
// meta UUID (not big timestamps, whose times it would misread).
inline constexpr std::uint32_t kIncompatFileType = Codec::Xfs::Incompat::kFileType;
inline constexpr std::uint32_t kIncompatSparseInodes = Codec::Xfs::Incompat::kSparseInodes;
inline constexpr std::uint32_t kIncompatMetaUuid = Codec::Xfs::Incompat::kMetaUuid;
inline constexpr std::uint32_t kIncompatAllowed = 0x7;
}  // namespace Sb

// Inode.
namespace Ino {
inline constexpr std::uint16_t kMagic = 0x494E;  // "IN"
inline constexpr std::size_t kMode = 2, kVersion = 4, kFormat = 5, kOnlink = 6, kUid = 8, kGid = 12, kNlink = 16;
inline constexpr std::size_t kAtime = 32, kMtime = 40, kCtime = 48, kSize = 56, kNblocks = 64, kNextents = 76;
inline constexpr std::size_t kAnextents = 80, kForkOff = 82, kAformat = 83, kFlags = 90, kCrc = 100;
inline constexpr std::size_t kCrtime = 144, kIno = 152, kUuid = 160;
inline constexpr std::uint32_t kCoreV2 = 100, kCoreV3 = 176;
inline constexpr std::uint8_t kFormatDev = 0, kFormatLocal = 1, kFormatExtents = 2, kFormatBtree = 3;
// Top four bits of the mode.
inline constexpr std::uint16_t kTypeFifo = 1, kTypeChar = 2, kTypeDir = 4, kTypeBlock = 6, kTypeRegular = 8;
inline constexpr std::uint16_t kTypeSymlink = 10, kTypeSocket = 12;
inline std::uint16_t Type(std::uint16_t mode) { return mode >> 12; }
}  // namespace Ino

// bmap B+tree blocks, long-form header.
namespace Bmbt {
inline constexpr std::uint32_t kMagicV4 = 0x424D4150;  // "BMAP"
inline constexpr std::uint32_t kMagicV5 = 0x424D4133;  // "BMA3"
inline constexpr std::size_t kLevel = 4, kNumRecs = 6, kRightSib = 16, kBlkno = 24, kUuid = 40, kOwner = 56;
inline constexpr std::size_t kCrc = 64;
inline constexpr std::uint32_t kHeaderV4 = 24, kHeaderV5 = 72;
}  // namespace Bmbt

// Directory blocks.
namespace Dir {
inline constexpr std::uint32_t kBlockV4 = 0x58443242;  // "XD2B"
inline constexpr std::uint32_t kDataV4 = 0x58443244;   // "XD2D"
inline constexpr std::uint32_t kBlockV5 = 0x58444233;  // "XDB3"
inline constexpr std::uint32_t kDataV5 = 0x58444433;   // "XDD3"
inline constexpr std::size_t kCrc = 4, kBlkno = 8, kUuid = 24, kOwner = 40;
inline constexpr std::uint32_t kHeaderV4 = 16, kHeaderV5 = 64;
inline constexpr std::uint16_t kFreeTag = 0xFFFF;
// Data blocks lie below this byte offset of the directory.
inline constexpr std::uint64_t kLeafOffset = 0x800000000;
}  // namespace Dir

// Remote symbolic-link and attribute-value blocks of version 5.
namespace Remote {
inline constexpr std::uint32_t kSymlinkMagic = 0x58534C4D;  // "XSLM"
inline constexpr std::uint32_t kAttrMagic = 0x5841524D;     // "XARM"
inline constexpr std::size_t kOffset = 4, kBytes = 8, kCrc = 12, kUuid = 16, kOwner = 32, kBlkno = 40;
inline constexpr std::uint32_t kHeader = 56;
}  // namespace Remote

// Attribute fork blocks.
namespace Attr {
inline constexpr std::uint16_t kLeafV4 = 0xFBEE, kNodeV4 = 0xFEBE, kLeafV5 = 0x3BEE, kNodeV5 = 0x3EBE;
inline constexpr std::size_t kForw = 0, kMagic = 8, kCrc = 12, kBlkno = 16, kUuid = 32, kOwner = 48;
// Entry count and node level: at 12/14 (version 4), 56/58 (version 5).
inline constexpr std::size_t kCountV4 = 12, kLevelV4 = 14, kCountV5 = 56, kLevelV5 = 58;
inline constexpr std::uint32_t kNodeEntriesV4 = 16, kNodeEntriesV5 = 64;
inline constexpr std::uint32_t kLeafEntriesV4 = 32, kLeafEntriesV5 = 80;
inline constexpr std::uint8_t kLocal = 0x01, kRoot = 0x02, kSecure = 0x04;
inline constexpr std::uint32_t kMaxValue = 65536;
}  // namespace Attr

// One packed extent record: two big-endian words.
struct PackedExtent {
  std::uint64_t fileBlock = 0;
  std::uint64_t startBlock = 0;
  std::uint64_t count = 0;
};
inline PackedExtent DecodeExtent(const std::uint8_t* p) {
  const std::uint64_t l0 = Be64(p), l1 = Be64(p + 8);
  PackedExtent e;
  e.fileBlock = (l0 >> 9) & ((std::uint64_t{1} << 54) - 1);
  e.startBlock = ((l0 & 0x1FF) << 43) | (l1 >> 21);
  e.count = l1 & 0x1FFFFF;
  return e;
}

}  // namespace xfs::format
