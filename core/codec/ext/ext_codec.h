// Byte layout of ext2/3/4: the superblock, group descriptors, inodes, extent
// nodes, directory entries, the hashed-directory index, the
// extended-attribute headers, the journal's records and the metadata
// checksums, shared by the ext driver and the ext resizer. Each record is a
// field table (record_view.h) read and written in place; which fields to
// trust is the caller's decision.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/codec/le.h"
#include "core/codec/record_view.h"

namespace Codec::Ext {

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

// The superblock. Counts of blocks are split into a low word here and a high
// word (BlocksCountHi and the like) read only with 64BIT.
CODEC_RECORD(SuperBlock, 1024, Little)
  CODEC_FIELD(InodesCount, std::uint32_t, 0x00)
  CODEC_FIELD(BlocksCountLo, std::uint32_t, 0x04)
  CODEC_FIELD(ReservedBlocksCountLo, std::uint32_t, 0x08)
  CODEC_FIELD(FreeBlocksCountLo, std::uint32_t, 0x0C)
  CODEC_FIELD(FreeInodesCount, std::uint32_t, 0x10)
  CODEC_FIELD(FirstDataBlock, std::uint32_t, 0x14)
  CODEC_FIELD(LogBlockSize, std::uint32_t, 0x18)
  CODEC_FIELD(LogClusterSize, std::uint32_t, 0x1C)
  CODEC_FIELD(BlocksPerGroup, std::uint32_t, 0x20)
  CODEC_FIELD(ClustersPerGroup, std::uint32_t, 0x24)
  CODEC_FIELD(InodesPerGroup, std::uint32_t, 0x28)
  CODEC_FIELD(MountTime, std::uint32_t, 0x2C)
  CODEC_FIELD(WriteTime, std::uint32_t, 0x30)
  CODEC_FIELD(MountCount, std::uint16_t, 0x34)
  CODEC_FIELD(MaxMountCount, std::uint16_t, 0x36)
  CODEC_FIELD(Magic, std::uint16_t, 0x38)
  CODEC_FIELD(State, std::uint16_t, 0x3A)
  CODEC_FIELD(Errors, std::uint16_t, 0x3C)
  CODEC_FIELD(MinorRevLevel, std::uint16_t, 0x3E)
  CODEC_FIELD(LastCheck, std::uint32_t, 0x40)
  CODEC_FIELD(CheckInterval, std::uint32_t, 0x44)
  CODEC_FIELD(CreatorOs, std::uint32_t, 0x48)
  CODEC_FIELD(RevLevel, std::uint32_t, 0x4C)
  CODEC_FIELD(FirstIno, std::uint32_t, 0x54)
  CODEC_FIELD(InodeSize, std::uint16_t, 0x58)
  CODEC_FIELD(BlockGroupNr, std::uint16_t, 0x5A)
  CODEC_FIELD(FeatureCompat, std::uint32_t, 0x5C)
  CODEC_FIELD(FeatureIncompat, std::uint32_t, 0x60)
  CODEC_FIELD(FeatureRoCompat, std::uint32_t, 0x64)
  CODEC_BYTES(Uuid, 0x68, 16)
  CODEC_BYTES(VolumeName, 0x78, 16)
  CODEC_FIELD(ReservedGdtBlocks, std::uint16_t, 0xCE)
  CODEC_FIELD(JournalInum, std::uint32_t, 0xE0)
  CODEC_FIELD(LastOrphan, std::uint32_t, 0xE8)
  CODEC_BYTES(HashSeed, 0xEC, 16)
  CODEC_FIELD(DefHashVersion, std::uint8_t, 0xFC)
  CODEC_FIELD(JournalBackupType, std::uint8_t, 0xFD)
  CODEC_FIELD(DescSize, std::uint16_t, 0xFE)
  CODEC_FIELD(FirstMetaBg, std::uint32_t, 0x104)
  CODEC_FIELD(MkfsTime, std::uint32_t, 0x108)
  // A copy of the journal inode's block map (15 words), its size high and low.
  CODEC_ARRAY(JournalBlocks, std::uint32_t, 0x10C, 17)
  CODEC_FIELD(BlocksCountHi, std::uint32_t, 0x150)
  CODEC_FIELD(ReservedBlocksCountHi, std::uint32_t, 0x154)
  CODEC_FIELD(FreeBlocksCountHi, std::uint32_t, 0x158)
  CODEC_FIELD(MinExtraIsize, std::uint16_t, 0x15C)
  CODEC_FIELD(WantExtraIsize, std::uint16_t, 0x15E)
  CODEC_FIELD(Flags, std::uint32_t, 0x160)
  // The multiple-mount protection block (with the MMP feature).
  CODEC_FIELD(MmpBlock, std::uint64_t, 0x168)
  CODEC_FIELD(LogGroupsPerFlex, std::uint8_t, 0x174)
  CODEC_FIELD(ChecksumType, std::uint8_t, 0x175)
  // The metadata overhead the kernel takes for free-space figures; 0: count it.
  CODEC_FIELD(OverheadClusters, std::uint32_t, 0x248)
  // With csum_seed: the seed of every metadata checksum, kept when the UUID changes.
  CODEC_FIELD(ChecksumSeed, std::uint32_t, 0x270)
  // Over the bytes before it.
  CODEC_FIELD(Checksum, std::uint32_t, 0x3FC)
CODEC_END(SuperBlock)
static_assert(SuperBlockView::kChecksumOffset + 4 == SuperBlockView::kSize);
static_assert(SuperBlockView::kJournalBlocksOffset + 4 * SuperBlockView::kJournalBlocksCount ==
              SuperBlockView::kBlocksCountHiOffset);
static_assert(SuperBlockView::kHashSeedOffset + SuperBlockView::kHashSeedSize == SuperBlockView::kDefHashVersionOffset);
// The multiple-mount protection block: its magic and, with metadata_csum,
// the checksum (from the volume's checksum seed) over the bytes before it.
CODEC_RECORD(MmpBlock, 1024, Little)
  CODEC_FIELD(Magic, std::uint32_t, 0x00)
  CODEC_FIELD(Checksum, std::uint32_t, 0x3FC)
CODEC_END(MmpBlock)
inline constexpr std::uint32_t kMmpMagic = 0x004D4D50;
// The directory hash's seed (the superblock's HashSeed bytes) as the four
// words the hash takes.
CODEC_RECORD(HashSeed, 16, Little)
  CODEC_ARRAY(Word, std::uint32_t, 0, 4)
CODEC_END(HashSeed)
static_assert(HashSeedView::kSize == SuperBlockView::kHashSeedSize);
// s_state
inline constexpr std::uint16_t kStateValid = 0x1, kStateErrors = 0x2;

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
inline constexpr std::size_t kSuperBlockChecksumOffset = SuperBlockView::kChecksumOffset;
// s_flags: the volume hashes directory names with unsigned bytes.
inline constexpr std::uint32_t kFlagUnsignedHash = 0x2;
// Decodes the superblock; `bytes` holds at least kSuperBlockSize bytes.
SuperBlock DecodeSuperBlock(std::span<const std::uint8_t> bytes);

// Group descriptors: 32 bytes, or (with 64BIT) desc_size bytes whose second
// 32 bytes hold the high halves of the first 32's fields.
CODEC_RECORD(GroupDescLo, 32, Little)
  CODEC_FIELD(BlockBitmapLo, std::uint32_t, 0x00)
  CODEC_FIELD(InodeBitmapLo, std::uint32_t, 0x04)
  CODEC_FIELD(InodeTableLo, std::uint32_t, 0x08)
  CODEC_FIELD(FreeBlocksCountLo, std::uint16_t, 0x0C)
  CODEC_FIELD(FreeInodesCountLo, std::uint16_t, 0x0E)
  CODEC_FIELD(UsedDirsCountLo, std::uint16_t, 0x10)
  CODEC_FIELD(Flags, std::uint16_t, 0x12)
  CODEC_FIELD(ExcludeBitmapLo, std::uint32_t, 0x14)
  CODEC_FIELD(BlockBitmapCsumLo, std::uint16_t, 0x18)
  CODEC_FIELD(InodeBitmapCsumLo, std::uint16_t, 0x1A)
  CODEC_FIELD(ItableUnusedLo, std::uint16_t, 0x1C)
  CODEC_FIELD(Checksum, std::uint16_t, 0x1E)
CODEC_END(GroupDescLo)
// Offsets from the descriptor's start.
CODEC_RECORD(GroupDescHi, 64, Little)
  CODEC_FIELD(BlockBitmapHi, std::uint32_t, 0x20)
  CODEC_FIELD(InodeBitmapHi, std::uint32_t, 0x24)
  CODEC_FIELD(InodeTableHi, std::uint32_t, 0x28)
  CODEC_FIELD(FreeBlocksCountHi, std::uint16_t, 0x2C)
  CODEC_FIELD(FreeInodesCountHi, std::uint16_t, 0x2E)
  CODEC_FIELD(UsedDirsCountHi, std::uint16_t, 0x30)
  CODEC_FIELD(ItableUnusedHi, std::uint16_t, 0x32)
  CODEC_FIELD(ExcludeBitmapHi, std::uint32_t, 0x34)
  CODEC_FIELD(BlockBitmapCsumHi, std::uint16_t, 0x38)
  CODEC_FIELD(InodeBitmapCsumHi, std::uint16_t, 0x3A)
CODEC_END(GroupDescHi)
static_assert(GroupDescLoView::kChecksumOffset + 2 == GroupDescLoView::kSize);
static_assert(GroupDescHiView::kBlockBitmapHiOffset == GroupDescLoView::kSize);
static_assert(GroupDescHiView::kInodeBitmapCsumHiOffset + 2 + 4 == GroupDescHiView::kSize);
// bg_flags
inline constexpr std::uint16_t kBgInodeUninit = 0x1, kBgBlockUninit = 0x2, kBgItableZeroed = 0x4;

// The descriptor fields by offset, for code that walks them as lo/hi pairs.
namespace Gd {
using Lo = GroupDescLoView;
using Hi = GroupDescHiView;
inline constexpr std::size_t kBlockBitmapLo = Lo::kBlockBitmapLoOffset, kInodeBitmapLo = Lo::kInodeBitmapLoOffset;
inline constexpr std::size_t kInodeTableLo = Lo::kInodeTableLoOffset, kFlags = Lo::kFlagsOffset;
inline constexpr std::size_t kFreeBlocksLo = Lo::kFreeBlocksCountLoOffset, kFreeInodesLo = Lo::kFreeInodesCountLoOffset;
inline constexpr std::size_t kUsedDirsLo = Lo::kUsedDirsCountLoOffset, kItableUnusedLo = Lo::kItableUnusedLoOffset;
inline constexpr std::size_t kBlockBitmapCsumLo = Lo::kBlockBitmapCsumLoOffset;
inline constexpr std::size_t kInodeBitmapCsumLo = Lo::kInodeBitmapCsumLoOffset, kChecksum = Lo::kChecksumOffset;
inline constexpr std::size_t kBlockBitmapHi = Hi::kBlockBitmapHiOffset, kInodeBitmapHi = Hi::kInodeBitmapHiOffset;
inline constexpr std::size_t kInodeTableHi = Hi::kInodeTableHiOffset;
inline constexpr std::size_t kFreeBlocksHi = Hi::kFreeBlocksCountHiOffset, kFreeInodesHi = Hi::kFreeInodesCountHiOffset;
inline constexpr std::size_t kUsedDirsHi = Hi::kUsedDirsCountHiOffset, kItableUnusedHi = Hi::kItableUnusedHiOffset;
inline constexpr std::size_t kBlockBitmapCsumHi = Hi::kBlockBitmapCsumHiOffset;
inline constexpr std::size_t kInodeBitmapCsumHi = Hi::kInodeBitmapCsumHiOffset;
inline constexpr std::uint32_t kClassicSize = GroupDescLoView::kSize;
}  // namespace Gd
// A group descriptor of `size` bytes (32, or desc_size with 64BIT): a split
// field is read and written whole, its high half only where the descriptor
// has one. Counts and bitmap checksums have 16-bit halves, block numbers
// 32-bit halves; fields are named by their Gd:: offset pair.
template <typename Byte>
class GroupDescT {
 public:
  GroupDescT(Byte* gd, std::uint32_t size) : gd_(gd), wide_(size > Gd::kClassicSize) {}

  std::uint32_t Count(std::size_t lo, std::size_t hi) const {
    std::uint32_t v = LoadField<std::uint16_t, ByteOrder::kLittle>(gd_ + lo);
    if (wide_) v |= std::uint32_t{LoadField<std::uint16_t, ByteOrder::kLittle>(gd_ + hi)} << 16;
    return v;
  }
  void SetCount(std::size_t lo, std::size_t hi, std::uint32_t value) const {
    StoreField<std::uint16_t, ByteOrder::kLittle>(gd_ + lo, static_cast<std::uint16_t>(value));
    if (wide_) StoreField<std::uint16_t, ByteOrder::kLittle>(gd_ + hi, static_cast<std::uint16_t>(value >> 16));
  }
  std::uint64_t Block(std::size_t lo, std::size_t hi) const {
    std::uint64_t v = LoadField<std::uint32_t, ByteOrder::kLittle>(gd_ + lo);
    if (wide_) v |= std::uint64_t{LoadField<std::uint32_t, ByteOrder::kLittle>(gd_ + hi)} << 32;
    return v;
  }
  void SetBlock(std::size_t lo, std::size_t hi, std::uint64_t value) const {
    StoreField<std::uint32_t, ByteOrder::kLittle>(gd_ + lo, static_cast<std::uint32_t>(value));
    if (wide_) StoreField<std::uint32_t, ByteOrder::kLittle>(gd_ + hi, static_cast<std::uint32_t>(value >> 32));
  }
  // The fields of the first 32 bytes only (flags, the descriptor's checksum).
  GroupDescLoViewT<Byte> Lo() const { return ViewOver<GroupDescLoViewT<Byte>>(gd_); }
  bool Wide() const { return wide_; }

 private:
  Byte* gd_;
  bool wide_;
};
inline GroupDescT<std::uint8_t> GroupDescAt(std::uint8_t* gd, std::uint32_t size) { return {gd, size}; }
inline GroupDescT<const std::uint8_t> GroupDescAt(const std::uint8_t* gd, std::uint32_t size) { return {gd, size}; }

// A 64-bit block address from a descriptor's low and (when present) high field.
inline std::uint64_t DescriptorBlock(const std::uint8_t* gd, std::size_t lo, std::size_t hi, std::uint32_t gdSize) {
  return GroupDescAt(gd, gdSize).Block(lo, hi);
}

// An inode: the 128 bytes every inode has, then (in larger inodes) the extra
// fields, extra_isize bytes of them.
CODEC_RECORD(Inode, 128, Little)
  CODEC_FIELD(Mode, std::uint16_t, 0x00)
  CODEC_FIELD(Uid, std::uint16_t, 0x02)
  CODEC_FIELD(SizeLo, std::uint32_t, 0x04)
  CODEC_FIELD(Atime, std::uint32_t, 0x08)
  CODEC_FIELD(Ctime, std::uint32_t, 0x0C)
  CODEC_FIELD(Mtime, std::uint32_t, 0x10)
  CODEC_FIELD(Dtime, std::uint32_t, 0x14)
  CODEC_FIELD(Gid, std::uint16_t, 0x18)
  CODEC_FIELD(LinksCount, std::uint16_t, 0x1A)
  CODEC_FIELD(BlocksLo, std::uint32_t, 0x1C)
  CODEC_FIELD(Flags, std::uint32_t, 0x20)
  // The block map (15 words) or the extent tree's root or inline data.
  CODEC_ARRAY(Block, std::uint32_t, 0x28, 15)
  CODEC_FIELD(Generation, std::uint32_t, 0x64)
  CODEC_FIELD(FileAclLo, std::uint32_t, 0x68)
  CODEC_FIELD(SizeHigh, std::uint32_t, 0x6C)
  CODEC_FIELD(BlocksHigh, std::uint16_t, 0x74)
  CODEC_FIELD(FileAclHigh, std::uint16_t, 0x76)
  CODEC_FIELD(UidHigh, std::uint16_t, 0x78)
  CODEC_FIELD(GidHigh, std::uint16_t, 0x7A)
  CODEC_FIELD(ChecksumLo, std::uint16_t, 0x7C)
CODEC_END(Inode)
// The extra fields, by their offsets from the inode's start.
CODEC_RECORD(InodeExtra, 0x98, Little)
  CODEC_FIELD(ExtraIsize, std::uint16_t, 0x80)
  CODEC_FIELD(ChecksumHi, std::uint16_t, 0x82)
  CODEC_FIELD(CtimeExtra, std::uint32_t, 0x84)
  CODEC_FIELD(MtimeExtra, std::uint32_t, 0x88)
  CODEC_FIELD(AtimeExtra, std::uint32_t, 0x8C)
  CODEC_FIELD(Crtime, std::uint32_t, 0x90)
  CODEC_FIELD(CrtimeExtra, std::uint32_t, 0x94)
CODEC_END(InodeExtra)
static_assert(InodeView::kChecksumLoOffset + 4 == InodeView::kSize);  // the checksum, then l_i_reserved
static_assert(InodeView::kBlockOffset + 4 * InodeView::kBlockCount == 0x64);
static_assert(InodeExtraView::kExtraIsizeOffset == InodeView::kSize);
static_assert(InodeExtraView::kCrtimeExtraOffset + 4 == InodeExtraView::kSize);

// The views over the inode at `p`, whose caller holds at least its first
// 128 bytes.
inline InodeView InodeAt(std::uint8_t* p) { return ViewOver<InodeView>(p); }
inline ConstInodeView InodeAt(const std::uint8_t* p) { return ViewOver<ConstInodeView>(p); }

// Inode fields by offset.
namespace Inode {
using I = InodeView;
using X = InodeExtraView;
inline constexpr std::size_t kMode = I::kModeOffset, kUid = I::kUidOffset, kSizeLo = I::kSizeLoOffset;
inline constexpr std::size_t kAtime = I::kAtimeOffset, kCtime = I::kCtimeOffset, kMtime = I::kMtimeOffset;
inline constexpr std::size_t kDtime = I::kDtimeOffset, kGid = I::kGidOffset, kLinksCount = I::kLinksCountOffset;
inline constexpr std::size_t kBlocksLo = I::kBlocksLoOffset, kFlags = I::kFlagsOffset, kBlock = I::kBlockOffset;
inline constexpr std::size_t kGeneration = I::kGenerationOffset, kFileAclLo = I::kFileAclLoOffset;
inline constexpr std::size_t kSizeHigh = I::kSizeHighOffset, kBlocksHigh = I::kBlocksHighOffset;
inline constexpr std::size_t kFileAclHigh = I::kFileAclHighOffset, kUidHigh = I::kUidHighOffset;
inline constexpr std::size_t kGidHigh = I::kGidHighOffset, kChecksumLo = I::kChecksumLoOffset;
inline constexpr std::size_t kExtraIsize = X::kExtraIsizeOffset, kChecksumHi = X::kChecksumHiOffset;
inline constexpr std::size_t kCtimeExtra = X::kCtimeExtraOffset, kMtimeExtra = X::kMtimeExtraOffset;
inline constexpr std::size_t kAtimeExtra = X::kAtimeExtraOffset, kCrtime = X::kCrtimeOffset;
inline constexpr std::size_t kCrtimeExtra = X::kCrtimeExtraOffset;
inline constexpr std::uint32_t kGoodOldSize = I::kSize;
inline constexpr std::uint32_t kBlockBytes = 4 * I::kBlockCount;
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

// Block maps: the 15 words of i_block (12 direct, then the single, double
// and triple indirect) and every indirect block are runs of 32-bit block
// numbers, 0 for a hole.
CODEC_RECORD(BlockPointer, 4, Little)
  CODEC_FIELD(Block, std::uint32_t, 0)
CODEC_END(BlockPointer)
// Entry `i` of the block map at `map`; the caller has checked that it holds it.
inline std::uint32_t BlockPointerAt(const std::uint8_t* map, std::size_t i) {
  return ViewOver<ConstBlockPointerView>(map + BlockPointerView::kSize * i).Block();
}
inline void SetBlockPointerAt(std::uint8_t* map, std::size_t i, std::uint32_t block) {
  ViewOver<BlockPointerView>(map + BlockPointerView::kSize * i).SetBlock(block);
}

// Extent tree nodes: a 12-byte header, then 12-byte index entries or extents.
CODEC_RECORD(ExtentHeader, 12, Little)
  CODEC_FIELD(Magic, std::uint16_t, 0)
  CODEC_FIELD(Entries, std::uint16_t, 2)
  CODEC_FIELD(Max, std::uint16_t, 4)
  CODEC_FIELD(Depth, std::uint16_t, 6)
  CODEC_FIELD(Generation, std::uint32_t, 8)
CODEC_END(ExtentHeader)
// A leaf extent: Length blocks from Logical map to (StartHi << 32) | StartLo.
CODEC_RECORD(ExtentLeaf, 12, Little)
  CODEC_FIELD(Logical, std::uint32_t, 0)
  CODEC_FIELD(Length, std::uint16_t, 4)
  CODEC_FIELD(StartHi, std::uint16_t, 6)
  CODEC_FIELD(StartLo, std::uint32_t, 8)
CODEC_END(ExtentLeaf)
// An index entry: the child node at (LeafHi << 32) | LeafLo holds the logical
// blocks from Logical on.
CODEC_RECORD(ExtentIndex, 12, Little)
  CODEC_FIELD(Logical, std::uint32_t, 0)
  CODEC_FIELD(LeafLo, std::uint32_t, 4)
  CODEC_FIELD(LeafHi, std::uint16_t, 8)
  CODEC_FIELD(Unused, std::uint16_t, 10)
CODEC_END(ExtentIndex)
static_assert(ExtentHeaderView::kGenerationOffset + 4 == ExtentHeaderView::kSize);
static_assert(ExtentLeafView::kStartLoOffset + 4 == ExtentLeafView::kSize);
static_assert(ExtentIndexView::kUnusedOffset + 2 == ExtentIndexView::kSize);

namespace Extent {
inline constexpr std::uint16_t kMagic = 0xF30A;
inline constexpr std::uint32_t kHeaderBytes = ExtentHeaderView::kSize;
inline constexpr std::uint32_t kEntryBytes = ExtentLeafView::kSize;
// ee_len above this marks an uninitialized extent.
inline constexpr std::uint32_t kMaxInitialized = 32768;
}  // namespace Extent
// The checksum that follows the last entry slot of an extent tree block.
CODEC_RECORD(ExtentTail, 4, Little)
  CODEC_FIELD(Checksum, std::uint32_t, 0)
CODEC_END(ExtentTail)
struct ExtentHeader {
  std::uint16_t magic = 0;
  std::uint16_t entries = 0;
  std::uint16_t max = 0;
  std::uint16_t depth = 0;
};
// `p` holds an extent header.
inline ExtentHeader DecodeExtentHeader(const std::uint8_t* p) {
  const auto h = ViewOver<ConstExtentHeaderView>(p);
  return {h.Magic(), h.Entries(), h.Max(), h.Depth()};
}
// A leaf extent: [logical, logical + length) maps to physical.
struct ExtentRecord {
  std::uint32_t logical = 0;
  std::uint64_t physical = 0;
  std::uint32_t length = 0;
  bool uninitialized = false;
};
// `p` holds a leaf extent.
inline ExtentRecord DecodeExtent(const std::uint8_t* p) {
  const auto e = ViewOver<ConstExtentLeafView>(p);
  ExtentRecord r;
  r.logical = e.Logical();
  std::uint32_t len = e.Length();
  r.physical = (std::uint64_t{e.StartHi()} << 32) | e.StartLo();
  if (len > Extent::kMaxInitialized) {
    r.uninitialized = true;
    len -= Extent::kMaxInitialized;
  }
  r.length = len;
  return r;
}
// The first logical block of entry `i` (an index entry or an extent) of the
// extent node at `node`.
inline std::uint32_t ExtentEntryLogical(const std::uint8_t* node, std::size_t i) {
  return ViewOver<ConstExtentIndexView>(node + Extent::kHeaderBytes + Extent::kEntryBytes * i).Logical();
}
// The child of the index entry at `p`.
inline std::uint64_t IndexChild(const std::uint8_t* p) {
  const auto e = ViewOver<ConstExtentIndexView>(p);
  return (std::uint64_t{e.LeafHi()} << 32) | e.LeafLo();
}

// Linear directory entries: an 8-byte head, then the name. A block of a
// volume with metadata_csum ends in a 12-byte tail entry (inode 0, rec_len
// 12, name_len 0, type 0xDE) carrying the block's checksum.
CODEC_RECORD(DirEntryHead, 8, Little)
  CODEC_FIELD(Inode, std::uint32_t, 0)
  CODEC_FIELD(RecLen, std::uint16_t, 4)
  CODEC_FIELD(NameLen, std::uint8_t, 6)
  CODEC_FIELD(FileType, std::uint8_t, 7)
CODEC_END(DirEntryHead)
CODEC_RECORD(DirTail, 12, Little)
  CODEC_FIELD(Inode, std::uint32_t, 0)
  CODEC_FIELD(RecLen, std::uint16_t, 4)
  CODEC_FIELD(NameLen, std::uint8_t, 6)
  CODEC_FIELD(FileType, std::uint8_t, 7)
  CODEC_FIELD(Checksum, std::uint32_t, 8)
CODEC_END(DirTail)
static_assert(DirEntryHeadView::kFileTypeOffset + 1 == DirEntryHeadView::kSize);
static_assert(DirTailView::kChecksumOffset + 4 == DirTailView::kSize);
namespace DirEntry {
inline constexpr std::uint32_t kHeaderBytes = DirEntryHeadView::kSize;
inline constexpr std::uint32_t kTailBytes = DirTailView::kSize;
inline constexpr std::uint8_t kTailType = 0xDE;
}  // namespace DirEntry
// Whether the 12 bytes at `p` are a directory block's checksum tail entry.
inline bool IsDirTail(const std::uint8_t* p) {
  const auto t = ViewOver<ConstDirTailView>(p);
  return t.Inode() == 0 && t.RecLen() == DirEntry::kTailBytes && t.NameLen() == 0 && t.FileType() == DirEntry::kTailType;
}
struct DirEntryHeader {
  std::uint32_t inode = 0;
  std::uint16_t recLen = 0;
  std::uint8_t nameLen = 0;
  std::uint8_t fileType = 0;
};
// `p` holds an entry's head.
inline DirEntryHeader DecodeDirEntry(const std::uint8_t* p) {
  const auto e = ViewOver<ConstDirEntryHeadView>(p);
  return {e.Inode(), e.RecLen(), e.NameLen(), e.FileType()};
}

// Hashed-directory index. Each node's entries start with the count and limit
// in place of entry 0's hash; every entry is a hash and a block, entry i at 8i
// from the count and limit. The root's info block follows "." and "..".
CODEC_RECORD(DxCountLimit, 8, Little)
  CODEC_FIELD(Limit, std::uint16_t, 0)
  CODEC_FIELD(Count, std::uint16_t, 2)
  CODEC_FIELD(Block, std::uint32_t, 4)
CODEC_END(DxCountLimit)
CODEC_RECORD(DxEntry, 8, Little)
  CODEC_FIELD(Hash, std::uint32_t, 0)
  CODEC_FIELD(Block, std::uint32_t, 4)
CODEC_END(DxEntry)
// The checksum tail behind an index node's last entry slot.
CODEC_RECORD(DxTail, 8, Little)
  CODEC_FIELD(Reserved, std::uint32_t, 0)
  CODEC_FIELD(Checksum, std::uint32_t, 4)
CODEC_END(DxTail)
static_assert(DxCountLimitView::kBlockOffset == DxEntryView::kBlockOffset);
static_assert(DxTailView::kChecksumOffset + 4 == DxTailView::kSize);
// Entry `i` of the node whose count and limit are at `entries`.
inline ConstDxEntryView DxEntryAt(const std::uint8_t* entries, std::size_t i) {
  return ViewOver<ConstDxEntryView>(entries + DxEntryView::kSize * i);
}
namespace DxRoot {
inline constexpr std::size_t kHashVersion = 28, kInfoLength = 29, kIndirectLevels = 30;
inline constexpr std::size_t kLimit = 32;  // limit, count, block 0, then entries
}  // namespace DxRoot
inline constexpr std::size_t kDxNodeLimit = 8;

// The key the driver gives a directory entry's identifier (held in memory,
// never stored): the logical block that holds the entry, then its UTF-8
// name and a zero.
CODEC_RECORD(EntryKeyHead, 4, Little)
  CODEC_FIELD(Block, std::uint32_t, 0)
CODEC_END(EntryKeyHead)

// Extended attributes: a block's header, the in-inode area's magic, and the
// entries both hold.
CODEC_RECORD(XattrBlockHead, 32, Little)
  CODEC_FIELD(Magic, std::uint32_t, 0)
  CODEC_FIELD(RefCount, std::uint32_t, 4)
  CODEC_FIELD(Blocks, std::uint32_t, 8)
  CODEC_FIELD(Hash, std::uint32_t, 12)
  CODEC_FIELD(Checksum, std::uint32_t, 16)
CODEC_END(XattrBlockHead)
CODEC_RECORD(XattrInodeHead, 4, Little)
  CODEC_FIELD(Magic, std::uint32_t, 0)
CODEC_END(XattrInodeHead)
CODEC_RECORD(XattrEntry, 16, Little)
  CODEC_FIELD(NameLen, std::uint8_t, 0)
  CODEC_FIELD(NameIndex, std::uint8_t, 1)
  CODEC_FIELD(ValueOffset, std::uint16_t, 2)
  CODEC_FIELD(ValueInum, std::uint32_t, 4)
  CODEC_FIELD(ValueSize, std::uint32_t, 8)
  CODEC_FIELD(Hash, std::uint32_t, 12)
CODEC_END(XattrEntry)
static_assert(XattrEntryView::kHashOffset + 4 == XattrEntryView::kSize);
namespace Xattr {
inline constexpr std::uint32_t kMagic = 0xEA020000;
inline constexpr std::uint32_t kBlockHeaderBytes = XattrBlockHeadView::kSize;
inline constexpr std::uint32_t kEntryHeaderBytes = XattrEntryView::kSize;
// The name indexes of the two POSIX ACLs.
inline constexpr std::uint8_t kIndexAclAccess = 2, kIndexAclDefault = 3;
}  // namespace Xattr
// The entries of an area end where an entry's first word is 0.
template <typename Byte>
bool IsXattrEnd(XattrEntryViewT<Byte> entry) {
  return entry.NameLen() == 0 && entry.NameIndex() == 0 && entry.ValueOffset() == 0;
}
// An entry's size in the area: its head and name, to a multiple of 4.
inline std::uint32_t XattrEntrySize(std::uint8_t nameLength) {
  return (XattrEntryView::kSize + nameLength + 3) & ~3u;
}

// POSIX ACLs. ext stores them in its own form (version 1): a 4-byte head,
// then short entries (tag, permissions) for the owner, the owning group,
// the mask and the others and full ones (with the id) for named users and
// groups. The xattr form (version 2), which the tools and the backup take,
// has full entries throughout, kAclNoId the id of the short ones.
namespace Acl {
inline constexpr std::uint32_t kExtVersion = 1, kXattrVersion = 2;
inline constexpr std::uint16_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kGroup = 0x08;
inline constexpr std::uint16_t kMask = 0x10, kOther = 0x20;
inline constexpr std::uint32_t kNoId = 0xFFFFFFFF;
}  // namespace Acl
CODEC_RECORD(AclHead, 4, Little)
  CODEC_FIELD(Version, std::uint32_t, 0)
CODEC_END(AclHead)
CODEC_RECORD(AclShortEntry, 4, Little)
  CODEC_FIELD(Tag, std::uint16_t, 0)
  CODEC_FIELD(Permissions, std::uint16_t, 2)
CODEC_END(AclShortEntry)
CODEC_RECORD(AclEntry, 8, Little)
  CODEC_FIELD(Tag, std::uint16_t, 0)
  CODEC_FIELD(Permissions, std::uint16_t, 2)
  CODEC_FIELD(Id, std::uint32_t, 4)
CODEC_END(AclEntry)
static_assert(AclEntryView::kTagOffset == AclShortEntryView::kTagOffset &&
              AclEntryView::kPermissionsOffset == AclShortEntryView::kPermissionsOffset);
static_assert(AclEntryView::kIdOffset == AclShortEntryView::kSize);
// The size in the xattr form of an ACL of `extSize` bytes in the ext form;
// nothing when no ACL has that size (short of its head, or entries that
// cannot add up to it).
std::optional<std::uint64_t> AclXattrSize(std::uint32_t extSize);
// Converts an ACL from the ext form in `in` to the xattr form in `out`;
// false for a wrong version, an unknown tag, an entry cut short or an `out`
// too small.
bool AclToXattr(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);

// The journal of ext3 and ext4 (every field big-endian): each block begins
// with a header (magic, block kind, transaction sequence); the journal
// superblock, descriptor blocks of tags, revoke blocks and commit blocks
// build on it. Descriptor and revoke blocks with checksums end in a 4-byte
// tail.
namespace Jbd {
inline constexpr std::uint32_t kMagic = 0xC03B3998;
inline constexpr std::uint32_t kDescriptorBlock = 1, kCommitBlock = 2, kSuperblockV1 = 3, kSuperblockV2 = 4,
                               kRevokeBlock = 5;
inline constexpr std::uint32_t kCompatChecksumV1 = 0x1;
inline constexpr std::uint32_t kIncompatRevoke = 0x1, kIncompat64Bit = 0x2, kIncompatAsyncCommit = 0x4,
                               kIncompatCsumV2 = 0x8, kIncompatCsumV3 = 0x10;
inline constexpr std::uint8_t kCrc32cType = 4;
inline constexpr std::uint32_t kTagEscaped = 0x1, kTagSameUuid = 0x2, kTagLast = 0x8;
inline constexpr std::uint8_t kCommitCrc32 = 1, kCommitCrc32Size = 4;

CODEC_RECORD(Header, 12, Big)
  CODEC_FIELD(Magic, std::uint32_t, 0)
  CODEC_FIELD(BlockType, std::uint32_t, 4)
  CODEC_FIELD(Sequence, std::uint32_t, 8)
CODEC_END(Header)
// The journal superblock: its own header, then the journal's geometry, the
// log's start and sequence, features and users.
CODEC_RECORD(SuperBlock, 1024, Big)
  CODEC_FIELD(Magic, std::uint32_t, 0)
  CODEC_FIELD(BlockType, std::uint32_t, 4)
  CODEC_FIELD(BlockSize, std::uint32_t, 12)
  CODEC_FIELD(MaxLen, std::uint32_t, 16)
  CODEC_FIELD(First, std::uint32_t, 20)
  CODEC_FIELD(Sequence, std::uint32_t, 24)
  CODEC_FIELD(Start, std::uint32_t, 28)
  CODEC_FIELD(Errno, std::uint32_t, 32)
  CODEC_FIELD(FeatureCompat, std::uint32_t, 36)
  CODEC_FIELD(FeatureIncompat, std::uint32_t, 40)
  CODEC_FIELD(FeatureRoCompat, std::uint32_t, 44)
  CODEC_BYTES(Uuid, 48, 16)
  CODEC_FIELD(Users, std::uint32_t, 64)
  CODEC_FIELD(ChecksumType, std::uint8_t, 80)
  CODEC_FIELD(Checksum, std::uint32_t, 0xFC)
CODEC_END(SuperBlock)
// A descriptor block's tag with csum_v3.
CODEC_RECORD(Tag3, 16, Big)
  CODEC_FIELD(BlockNr, std::uint32_t, 0)
  CODEC_FIELD(Flags, std::uint32_t, 4)
  CODEC_FIELD(BlockNrHigh, std::uint32_t, 8)
  CODEC_FIELD(Checksum, std::uint32_t, 12)
CODEC_END(Tag3)
// A tag without csum_v3: 8 bytes, 4 more for the high block word with 64BIT.
CODEC_RECORD(Tag, 8, Big)
  CODEC_FIELD(BlockNr, std::uint32_t, 0)
  CODEC_FIELD(Checksum, std::uint16_t, 4)
  CODEC_FIELD(Flags, std::uint16_t, 6)
CODEC_END(Tag)
inline constexpr std::size_t kTagBlockNrHighOffset = TagView::kSize;
CODEC_RECORD(RevokeHeader, 16, Big)
  CODEC_FIELD(Count, std::uint32_t, 12)  // bytes used, the header included
CODEC_END(RevokeHeader)
CODEC_RECORD(CommitHeader, 20, Big)
  CODEC_FIELD(ChecksumType, std::uint8_t, 12)
  CODEC_FIELD(ChecksumSize, std::uint8_t, 13)
  CODEC_FIELD(Checksum, std::uint32_t, 16)
CODEC_END(CommitHeader)
CODEC_RECORD(Tail, 4, Big)
  CODEC_FIELD(Checksum, std::uint32_t, 0)
CODEC_END(Tail)
static_assert(HeaderView::kSequenceOffset + 4 == HeaderView::kSize);
static_assert(SuperBlockView::kStartOffset == 28 && SuperBlockView::kChecksumOffset == 252);
static_assert(SuperBlockView::kUuidOffset + SuperBlockView::kUuidSize == SuperBlockView::kUsersOffset);
static_assert(Tag3View::kChecksumOffset + 4 == Tag3View::kSize);
static_assert(RevokeHeaderView::kCountOffset == HeaderView::kSize);
static_assert(CommitHeaderView::kChecksumTypeOffset == HeaderView::kSize);
}  // namespace Jbd

// Checksums. Every ext4 metadata checksum is built from the CRC-32C register
// update: the register preset to `seed`, no final inversion. Group
// descriptors of volumes without metadata_csum carry the older CRC-16
// (reflected polynomial 0xA001, register preset by the caller).
std::uint32_t ChecksumUpdate(std::uint32_t seed, const void* data, std::int32_t length);
std::uint16_t Crc16Update(std::uint16_t crc, const void* data, std::size_t length);

// The seed of an inode's checksums (its own, its extent and directory
// blocks'): the CRC-32C update from the volume's seed over the inode's number
// and its generation, both 32 bits.
std::uint32_t InodeChecksumSeed(std::uint32_t volumeSeed, std::uint32_t number, std::uint32_t generation);
// An extended-attribute block's checksum: from the volume's seed over the
// block's number (64 bits) and the whole block with its checksum field taken
// as zero.
std::uint32_t XattrBlockChecksum(std::uint32_t volumeSeed, std::uint64_t block, std::span<const std::uint8_t> bytes);

// A group descriptor's checksum: with metadata_csum the low 16 bits of the
// CRC-32C from `seed` over the group number and the descriptor with its
// checksum field taken as zero; otherwise (GDT_CSUM) the CRC-16 over the
// volume's UUID (16 bytes), the group number and the descriptor without
// that field.
std::uint16_t GroupDescChecksum(const std::uint8_t* gd, std::uint32_t descSize, std::uint32_t group,
                                bool metadataCsum, std::uint32_t seed, const std::uint8_t* uuid);

}  // namespace Codec::Ext
