// Byte layout of XFS metadata: the superblock, the allocation-group free-space
// header (AGF) and free list (AGFL), the short-form B+tree block header of the
// free-space trees, and the log's record and operation headers. Every number
// is big-endian except the CRC-32C fields of version 5 metadata, which are
// stored little-endian; the CRC helpers below read and write those. What to
// accept and what to refuse stays with the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/codec/record_view.h"

namespace Codec::Xfs {

inline constexpr std::uint32_t kSuperMagic = 0x58465342;   // "XFSB"
inline constexpr std::uint32_t kAgfMagic = 0x58414746;     // "XAGF"
inline constexpr std::uint32_t kAgflMagic = 0x5841464C;    // "XAFL"
inline constexpr std::uint32_t kBnoMagicV4 = 0x41425442;   // "ABTB"
inline constexpr std::uint32_t kBnoMagicV5 = 0x41423342;   // "AB3B"
inline constexpr std::uint32_t kLogMagic = 0xFEEDBABE;     // log record header
inline constexpr std::uint32_t kAgfVersion = 1;

// The superblock's first 264 bytes.
inline constexpr std::size_t kSuperblockSize = 264;
CODEC_RECORD(Superblock, kSuperblockSize, Big)
  CODEC_FIELD(Magic, std::uint32_t, 0)
  CODEC_FIELD(BlockSize, std::uint32_t, 4)
  CODEC_FIELD(DataBlocks, std::uint64_t, 8)
  CODEC_BYTES(Uuid, 32, 16)
  CODEC_FIELD(LogStart, std::uint64_t, 48)
  CODEC_FIELD(RootInode, std::uint64_t, 56)
  CODEC_FIELD(RtExtentSize, std::uint32_t, 80)
  CODEC_FIELD(AgBlocks, std::uint32_t, 84)
  CODEC_FIELD(AgCount, std::uint32_t, 88)
  CODEC_FIELD(LogBlocks, std::uint32_t, 96)
  CODEC_FIELD(VersionNum, std::uint16_t, 100)
  CODEC_FIELD(SectorSize, std::uint16_t, 102)
  CODEC_FIELD(InodeSize, std::uint16_t, 104)
  CODEC_FIELD(InodesPerBlock, std::uint16_t, 106)
  CODEC_BYTES(Name, 108, 12)
  CODEC_FIELD(BlockLog, std::uint8_t, 120)
  CODEC_FIELD(SectorLog, std::uint8_t, 121)
  CODEC_FIELD(InodeLog, std::uint8_t, 122)
  CODEC_FIELD(InodesPerBlockLog, std::uint8_t, 123)
  CODEC_FIELD(AgBlockLog, std::uint8_t, 124)
  CODEC_FIELD(MaxInodePercent, std::uint8_t, 127)
  CODEC_FIELD(FreeBlocks, std::uint64_t, 144)
  CODEC_FIELD(SharedVersion, std::uint8_t, 179)
  CODEC_FIELD(InodeAlign, std::uint32_t, 180)
  CODEC_FIELD(DirBlockLog, std::uint8_t, 192)
  CODEC_FIELD(LogStripeUnit, std::uint32_t, 196)
  CODEC_FIELD(Features2, std::uint32_t, 200)
  CODEC_FIELD(CompatFeatures, std::uint32_t, 208)
  CODEC_FIELD(RoCompatFeatures, std::uint32_t, 212)
  CODEC_FIELD(IncompatFeatures, std::uint32_t, 216)
  CODEC_FIELD(LogIncompatFeatures, std::uint32_t, 220)
  static constexpr std::size_t kCrcOffset = 224;
  CODEC_FIELD(SparseInodeAlign, std::uint32_t, 228)
  CODEC_BYTES(MetaUuid, 248, 16)
CODEC_END(Superblock)

// Version-word bits.
namespace Version {
inline constexpr std::uint16_t kNumberMask = 0x000F;
inline constexpr std::uint16_t kShared = 0x0200;
inline constexpr std::uint16_t kDir2 = 0x2000;
inline constexpr std::uint16_t kMoreBits = 0x8000;  // features2 is valid
}  // namespace Version

// features2 bits (valid when the version word has kMoreBits).
namespace Features2 {
inline constexpr std::uint32_t kLazyCounters = 0x2;
inline constexpr std::uint32_t kAttr2 = 0x8;
inline constexpr std::uint32_t kProjectId32 = 0x80;
inline constexpr std::uint32_t kFileType = 0x200;
}  // namespace Features2

// Incompatible-feature bits of version 5.
namespace Incompat {
inline constexpr std::uint32_t kFileType = 0x1;
inline constexpr std::uint32_t kSparseInodes = 0x2;
inline constexpr std::uint32_t kMetaUuid = 0x4;
inline constexpr std::uint32_t kBigTime = 0x8;
inline constexpr std::uint32_t kNeedsRepair = 0x10;
inline constexpr std::uint32_t kLargeExtentCounts = 0x20;
}  // namespace Incompat

// The free-space header of an allocation group (its second sector).
inline constexpr std::size_t kAgfSize = 224;
CODEC_RECORD(Agf, kAgfSize, Big)
  CODEC_FIELD(Magic, std::uint32_t, 0)
  CODEC_FIELD(Version, std::uint32_t, 4)
  CODEC_FIELD(SeqNo, std::uint32_t, 8)
  CODEC_FIELD(Length, std::uint32_t, 12)
  CODEC_FIELD(BnoRoot, std::uint32_t, 16)
  CODEC_FIELD(CntRoot, std::uint32_t, 20)
  CODEC_FIELD(BnoLevel, std::uint32_t, 28)
  CODEC_FIELD(CntLevel, std::uint32_t, 32)
  CODEC_FIELD(FreeListFirst, std::uint32_t, 40)
  CODEC_FIELD(FreeListLast, std::uint32_t, 44)
  CODEC_FIELD(FreeListCount, std::uint32_t, 48)
  CODEC_FIELD(FreeBlocks, std::uint32_t, 52)
  CODEC_BYTES(Uuid, 64, 16)
  static constexpr std::size_t kCrcOffset = 216;
CODEC_END(Agf)

// The head of the free list (its fourth sector) in version 5; version 4 has
// no head and its slots start at byte 0. Each slot is a 32-bit block number.
inline constexpr std::size_t kAgflHeadSize = 36;
CODEC_RECORD(AgflHead, kAgflHeadSize, Big)
  CODEC_FIELD(Magic, std::uint32_t, 0)
  CODEC_FIELD(SeqNo, std::uint32_t, 4)
  CODEC_BYTES(Uuid, 8, 16)
  static constexpr std::size_t kCrcOffset = 32;
CODEC_END(AgflHead)

// The short-form B+tree block header of the free-space trees: 16 bytes in
// version 4, 56 in version 5 (which adds the block's own address, owner UUID
// and CRC). Keys (8 bytes) and then child pointers (4 bytes) follow in
// interior nodes; records (start block, block count) in leaves.
inline constexpr std::size_t kShortBlockHeadV4 = 16;
inline constexpr std::size_t kShortBlockHeadV5 = 56;
CODEC_RECORD(ShortBlock, kShortBlockHeadV5, Big)
  CODEC_FIELD(Magic, std::uint32_t, 0)
  CODEC_FIELD(Level, std::uint16_t, 4)
  CODEC_FIELD(RecordCount, std::uint16_t, 6)
  CODEC_FIELD(DiskAddress, std::uint64_t, 16)
  CODEC_BYTES(Uuid, 32, 16)
  static constexpr std::size_t kCrcOffset = 52;
CODEC_END(ShortBlock)
inline constexpr std::size_t kAllocKeySize = 8;
inline constexpr std::size_t kAllocPointerSize = 4;
CODEC_RECORD(AllocRecord, 8, Big)
  CODEC_FIELD(StartBlock, std::uint32_t, 0)
  CODEC_FIELD(BlockCount, std::uint32_t, 4)
CODEC_END(AllocRecord)

// A 32-bit block number at `offset` of `bytes` (a free-list slot or a child
// pointer of a B+tree node); the caller keeps `offset` inside the bytes.
std::uint32_t BlockNumberAt(std::span<const std::uint8_t> bytes, std::size_t offset);

// ---------------------------------------------------------------------------
// Inodes

// The inode core: 100 bytes in versions 1 and 2, 176 in version 3 (CRC,
// creation time, own number and UUID); the data fork follows the core, the
// attribute fork starts ForkOffset() * 8 bytes into the forks when it is not 0.
inline constexpr std::uint16_t kInodeMagic = 0x494E;  // "IN"
inline constexpr std::size_t kInodeCoreV2 = 100;
inline constexpr std::size_t kInodeCoreV3 = 176;
CODEC_RECORD(InodeCore, kInodeCoreV3, Big)
  CODEC_FIELD(Magic, std::uint16_t, 0)
  CODEC_FIELD(Mode, std::uint16_t, 2)
  CODEC_FIELD(Version, std::uint8_t, 4)
  CODEC_FIELD(Format, std::uint8_t, 5)
  CODEC_FIELD(OldLinkCount, std::uint16_t, 6)  // version 1
  CODEC_FIELD(Uid, std::uint32_t, 8)
  CODEC_FIELD(Gid, std::uint32_t, 12)
  CODEC_FIELD(LinkCount, std::uint32_t, 16)  // versions 2 and 3
  CODEC_BYTES(AccessTime, 32, 8)
  CODEC_BYTES(ModifyTime, 40, 8)
  CODEC_BYTES(ChangeTime, 48, 8)
  CODEC_FIELD(Size, std::uint64_t, 56)
  CODEC_FIELD(Blocks, std::uint64_t, 64)
  CODEC_FIELD(Extents, std::uint32_t, 76)
  CODEC_FIELD(AttrExtents, std::uint16_t, 80)
  CODEC_FIELD(ForkOffset, std::uint8_t, 82)
  CODEC_FIELD(AttrFormat, std::uint8_t, 83)
  CODEC_FIELD(Flags, std::uint16_t, 90)
  static constexpr std::size_t kCrcOffset = 100;
  CODEC_BYTES(CreationTime, 144, 8)  // version 3
  CODEC_FIELD(Number, std::uint64_t, 152)
  CODEC_BYTES(Uuid, 160, 16)
CODEC_END(InodeCore)
static_assert(InodeCoreView::kFlagsOffset + 2 + 8 == kInodeCoreV2);  // flags, then the generation
static_assert(InodeCoreView::kCrcOffset == kInodeCoreV2);
static_assert(InodeCoreView::kUuidOffset + InodeCoreView::kUuidSize == kInodeCoreV3);

// An inode time: seconds and nanoseconds.
CODEC_RECORD(Timestamp, 8, Big)
  CODEC_FIELD(Seconds, std::uint32_t, 0)
  CODEC_FIELD(Nanoseconds, std::uint32_t, 4)
CODEC_END(Timestamp)
static_assert(TimestampView::kSize == InodeCoreView::kModifyTimeSize);

// The fork formats of an inode's Format() and AttrFormat().
namespace Fork {
inline constexpr std::uint8_t kDevice = 0, kLocal = 1, kExtents = 2, kBtree = 3;
}  // namespace Fork

// The file types in the top four bits of the mode.
namespace FileType {
inline constexpr std::uint16_t kFifo = 1, kChar = 2, kDir = 4, kBlock = 6, kRegular = 8, kSymlink = 10, kSocket = 12;
inline constexpr std::uint16_t Of(std::uint16_t mode) { return mode >> 12; }
}  // namespace FileType

// Inode flags (the core's Flags()) that have a Linux counterpart.
namespace InodeFlag {
inline constexpr std::uint16_t kImmutable = 0x08, kAppend = 0x10, kSync = 0x20, kNoAtime = 0x40, kNoDump = 0x80;
}  // namespace InodeFlag

// A device node's data fork: the device number, major in the top 14 bits.
CODEC_RECORD(DeviceFork, 4, Big)
  CODEC_FIELD(Device, std::uint32_t, 0)
  std::uint32_t Major() const { return Device() >> 18; }
  std::uint32_t Minor() const { return Device() & 0x3FFFF; }
CODEC_END(DeviceFork)

// ---------------------------------------------------------------------------
// Extents and the bmap B+tree

// A packed extent record: two big-endian words holding the unwritten flag
// (top bit: blocks allocated ahead, whose content reads as zeros), the file
// offset (54 bits), the start block (52 bits) and the block count (21 bits).
inline constexpr std::size_t kExtentSize = 16;
CODEC_RECORD(PackedExtent, kExtentSize, Big)
  CODEC_FIELD(High, std::uint64_t, 0)
  CODEC_FIELD(Low, std::uint64_t, 8)
  std::uint64_t FileOffset() const { return (High() >> 9) & ((std::uint64_t{1} << 54) - 1); }
  std::uint64_t StartBlock() const { return ((High() & 0x1FF) << 43) | (Low() >> 21); }
  std::uint64_t BlockCount() const { return Low() & 0x1FFFFF; }
  bool Unwritten() const { return (High() >> 63) != 0; }
CODEC_END(PackedExtent)

// Record `i` of an array of packed extents at `records`; the caller keeps
// `i` inside the array.
inline ConstPackedExtentView PackedExtentAt(const std::uint8_t* records, std::size_t i) {
  return ViewOver<ConstPackedExtentView>(records + kExtentSize * i);
}

// The root of a bmap B+tree inside an inode's fork: level and record count,
// then as many keys (8 bytes) as fit in the fork, then as many pointers.
CODEC_RECORD(BmapRoot, 4, Big)
  CODEC_FIELD(Level, std::uint16_t, 0)
  CODEC_FIELD(RecordCount, std::uint16_t, 2)
CODEC_END(BmapRoot)
// A bmap B+tree key (the first file offset below its child) and pointer.
inline constexpr std::size_t kBmapKeySize = 8;
CODEC_RECORD(BmapKey, kBmapKeySize, Big)
  CODEC_FIELD(FileOffset, std::uint64_t, 0)
CODEC_END(BmapKey)
CODEC_RECORD(BmapPointer, 8, Big)
  CODEC_FIELD(Block, std::uint64_t, 0)
CODEC_END(BmapPointer)
// Key or pointer `i` of the arrays at `keys` or `pointers`.
inline std::uint64_t BmapKeyAt(const std::uint8_t* keys, std::size_t i) {
  return ViewOver<ConstBmapKeyView>(keys + kBmapKeySize * i).FileOffset();
}
inline std::uint64_t BmapPointerAt(const std::uint8_t* pointers, std::size_t i) {
  return ViewOver<ConstBmapPointerView>(pointers + BmapPointerView::kSize * i).Block();
}
// The slots of keys or of pointers behind a node head of `headSize` in
// `bytes`: each key and its pointer take 16 bytes together.
inline constexpr std::size_t BmapSlots(std::size_t bytes, std::size_t headSize) {
  return (bytes - headSize) / (kBmapKeySize + BmapPointerView::kSize);
}

// The long-form B+tree block header of the bmap trees: 24 bytes in version
// 4, 72 in version 5 (which adds the block's own address, owner UUID, owning
// inode and CRC). Keys and pointers, or extent records in leaves, follow.
inline constexpr std::uint32_t kBmapMagicV4 = 0x424D4150;  // "BMAP"
inline constexpr std::uint32_t kBmapMagicV5 = 0x424D4133;  // "BMA3"
inline constexpr std::size_t kLongBlockHeadV4 = 24;
inline constexpr std::size_t kLongBlockHeadV5 = 72;
CODEC_RECORD(LongBlock, kLongBlockHeadV5, Big)
  CODEC_FIELD(Magic, std::uint32_t, 0)
  CODEC_FIELD(Level, std::uint16_t, 4)
  CODEC_FIELD(RecordCount, std::uint16_t, 6)
  CODEC_FIELD(LeftSibling, std::uint64_t, 8)
  CODEC_FIELD(RightSibling, std::uint64_t, 16)
  CODEC_FIELD(DiskAddress, std::uint64_t, 24)
  CODEC_BYTES(Uuid, 40, 16)
  CODEC_FIELD(Owner, std::uint64_t, 56)
  static constexpr std::size_t kCrcOffset = 64;
CODEC_END(LongBlock)
static_assert(LongBlockView::kDiskAddressOffset == kLongBlockHeadV4);
static_assert(LongBlockView::kCrcOffset + 4 + 4 == kLongBlockHeadV5);  // CRC, then padding
inline constexpr std::uint64_t kNoSibling = ~std::uint64_t{0};

// ---------------------------------------------------------------------------
// Directories

// The head of a directory data block: 16 bytes in version 4 (magic, the
// three longest free spans), 64 in version 5. A single-block directory ends
// with the leaf entries and the block tail.
inline constexpr std::uint32_t kDirBlockMagicV4 = 0x58443242;  // "XD2B"
inline constexpr std::uint32_t kDirDataMagicV4 = 0x58443244;   // "XD2D"
inline constexpr std::uint32_t kDirBlockMagicV5 = 0x58444233;  // "XDB3"
inline constexpr std::uint32_t kDirDataMagicV5 = 0x58444433;   // "XDD3"
inline constexpr std::size_t kDirHeadV4 = 16;
inline constexpr std::size_t kDirHeadV5 = 64;
CODEC_RECORD(DirBlockHead, kDirHeadV5, Big)
  CODEC_FIELD(Magic, std::uint32_t, 0)
  static constexpr std::size_t kCrcOffset = 4;
  CODEC_FIELD(DiskAddress, std::uint64_t, 8)
  CODEC_BYTES(Uuid, 24, 16)
  CODEC_FIELD(Owner, std::uint64_t, 40)
CODEC_END(DirBlockHead)
// Data blocks lie below this byte offset of a directory; its leaf and free
// index blocks above it.
inline constexpr std::uint64_t kDirLeafOffset = 0x800000000;

// A data entry: inode number, name length, the name, the file type byte
// where the volume has one, and a 16-bit tag, padded to 8 bytes.
CODEC_RECORD(DirEntry, 9, Big)
  CODEC_FIELD(Number, std::uint64_t, 0)
  CODEC_FIELD(NameLength, std::uint8_t, 8)
CODEC_END(DirEntry)
inline constexpr std::uint32_t DirEntrySize(std::uint32_t nameLength, bool fileType) {
  return (static_cast<std::uint32_t>(DirEntryView::kSize) + nameLength + (fileType ? 1 : 0) + 2 + 7) & ~7u;
}
// An unused span between entries: the free tag and the span's length.
inline constexpr std::uint16_t kDirFreeTag = 0xFFFF;
CODEC_RECORD(DirUnused, 4, Big)
  CODEC_FIELD(FreeTag, std::uint16_t, 0)
  CODEC_FIELD(Length, std::uint16_t, 2)
CODEC_END(DirUnused)
// The last 8 bytes of a single-block directory: leaf entries (8 bytes
// each, just before it) and the stale ones among them.
CODEC_RECORD(DirBlockTail, 8, Big)
  CODEC_FIELD(Count, std::uint32_t, 0)
  CODEC_FIELD(Stale, std::uint32_t, 4)
CODEC_END(DirBlockTail)
inline constexpr std::size_t kDirLeafEntrySize = 8;

// A short-form directory inside the inode: entry count, the count of entries
// whose inode numbers need 8 bytes (when not 0, every number takes 8 bytes),
// the parent's number; then each entry: name length, offset tag, name, the
// file type byte where the volume has one, the inode number.
CODEC_RECORD(ShortDirHead, 2, Big)
  CODEC_FIELD(Count, std::uint8_t, 0)
  CODEC_FIELD(WideCount, std::uint8_t, 1)
CODEC_END(ShortDirHead)
inline constexpr std::size_t ShortDirHeadSize(bool wide) { return ShortDirHeadView::kSize + (wide ? 8 : 4); }
CODEC_RECORD(ShortDirEntry, 3, Big)
  CODEC_FIELD(NameLength, std::uint8_t, 0)
  CODEC_FIELD(Offset, std::uint16_t, 1)
CODEC_END(ShortDirEntry)
// An inode number of a short-form directory at `p`, 4 or 8 bytes wide.
std::uint64_t ShortDirNumber(const std::uint8_t* p, bool wide);

// ---------------------------------------------------------------------------
// Remote blocks of version 5: the head of a symbolic link's or an attribute
// value's block (version 4 blocks hold the bytes alone).
inline constexpr std::uint32_t kSymlinkMagic = 0x58534C4D;  // "XSLM"
inline constexpr std::uint32_t kRemoteAttrMagic = 0x5841524D;  // "XARM"
inline constexpr std::size_t kRemoteHead = 56;
CODEC_RECORD(RemoteHead, kRemoteHead, Big)
  CODEC_FIELD(Magic, std::uint32_t, 0)
  CODEC_FIELD(Offset, std::uint32_t, 4)
  CODEC_FIELD(Bytes, std::uint32_t, 8)
  static constexpr std::size_t kCrcOffset = 12;
  CODEC_BYTES(Uuid, 16, 16)
  CODEC_FIELD(Owner, std::uint64_t, 32)
  CODEC_FIELD(DiskAddress, std::uint64_t, 40)
  CODEC_FIELD(Lsn, std::uint64_t, 48)
CODEC_END(RemoteHead)

// ---------------------------------------------------------------------------
// Extended attributes

// Attribute-fork blocks (a B+tree of hashes over leaves): the head of
// interior nodes and leaves, 16 bytes in version 4, 64 in version 5. Node
// entries (hash, child block) follow the head; leaf entries start at
// kAttrLeafEntriesV4/V5 (behind the free map).
inline constexpr std::uint16_t kAttrLeafMagicV4 = 0xFBEE, kAttrNodeMagicV4 = 0xFEBE;
inline constexpr std::uint16_t kAttrLeafMagicV5 = 0x3BEE, kAttrNodeMagicV5 = 0x3EBE;
CODEC_RECORD(AttrBlockHeadV4, 16, Big)
  CODEC_FIELD(Forward, std::uint32_t, 0)
  CODEC_FIELD(Back, std::uint32_t, 4)
  CODEC_FIELD(Magic, std::uint16_t, 8)
  CODEC_FIELD(Count, std::uint16_t, 12)
  CODEC_FIELD(Level, std::uint16_t, 14)  // interior nodes
CODEC_END(AttrBlockHeadV4)
CODEC_RECORD(AttrBlockHeadV5, 64, Big)
  CODEC_FIELD(Forward, std::uint32_t, 0)
  CODEC_FIELD(Back, std::uint32_t, 4)
  CODEC_FIELD(Magic, std::uint16_t, 8)
  static constexpr std::size_t kCrcOffset = 12;
  CODEC_FIELD(DiskAddress, std::uint64_t, 16)
  CODEC_BYTES(Uuid, 32, 16)
  CODEC_FIELD(Owner, std::uint64_t, 48)
  CODEC_FIELD(Count, std::uint16_t, 56)
  CODEC_FIELD(Level, std::uint16_t, 58)  // interior nodes
CODEC_END(AttrBlockHeadV5)
inline constexpr std::size_t kAttrLeafEntriesV4 = 32, kAttrLeafEntriesV5 = 80;
CODEC_RECORD(AttrNodeEntry, 8, Big)
  CODEC_FIELD(Hash, std::uint32_t, 0)
  CODEC_FIELD(Before, std::uint32_t, 4)
CODEC_END(AttrNodeEntry)
CODEC_RECORD(AttrLeafEntry, 8, Big)
  CODEC_FIELD(Hash, std::uint32_t, 0)
  CODEC_FIELD(NameIndex, std::uint16_t, 4)
  CODEC_FIELD(Flags, std::uint8_t, 6)
CODEC_END(AttrLeafEntry)
// An entry's flags: its value in the leaf, and its namespace.
namespace AttrFlag {
inline constexpr std::uint8_t kLocal = 0x01, kRoot = 0x02, kSecure = 0x04;
}  // namespace AttrFlag
// The head of a leaf's name record: a value kept in the leaf (its length,
// the name's length; name and value follow) or in remote blocks (the
// value's first fork block and length, the name's length; the name follows).
CODEC_RECORD(AttrLocalName, 3, Big)
  CODEC_FIELD(ValueLength, std::uint16_t, 0)
  CODEC_FIELD(NameLength, std::uint8_t, 2)
CODEC_END(AttrLocalName)
CODEC_RECORD(AttrRemoteName, 9, Big)
  CODEC_FIELD(ValueBlock, std::uint32_t, 0)
  CODEC_FIELD(ValueLength, std::uint32_t, 4)
  CODEC_FIELD(NameLength, std::uint8_t, 8)
CODEC_END(AttrRemoteName)
// The largest attribute value.
inline constexpr std::uint32_t kAttrMaxValue = 65536;

// A short-form attribute fork inside the inode: total size and count, then
// each entry: name length, value length, flags, the name and the value.
CODEC_RECORD(ShortAttrHead, 4, Big)
  CODEC_FIELD(TotalSize, std::uint16_t, 0)
  CODEC_FIELD(Count, std::uint8_t, 2)
CODEC_END(ShortAttrHead)
CODEC_RECORD(ShortAttrEntry, 3, Big)
  CODEC_FIELD(NameLength, std::uint8_t, 0)
  CODEC_FIELD(ValueLength, std::uint8_t, 1)
  CODEC_FIELD(Flags, std::uint8_t, 2)
CODEC_END(ShortAttrEntry)

// An access control list as XFS stores it: the entry count, then entries of
// tag, id and permissions.
CODEC_RECORD(AclHead, 4, Big)
  CODEC_FIELD(Count, std::uint32_t, 0)
CODEC_END(AclHead)
CODEC_RECORD(AclEntry, 12, Big)
  CODEC_FIELD(Tag, std::uint32_t, 0)
  CODEC_FIELD(Id, std::uint32_t, 4)
  CODEC_FIELD(Permissions, std::uint16_t, 8)
CODEC_END(AclEntry)

// ---------------------------------------------------------------------------
// The log: 512-byte basic blocks. A block that starts a record holds the
// record header; every other block of the log starts with the cycle number
// of its last write (its own first word is saved in the header).
inline constexpr std::uint32_t kLogBlock = 512;
inline constexpr std::size_t kLogRecordHeadSize = 324;
CODEC_RECORD(LogRecordHead, kLogRecordHeadSize, Big)
  CODEC_FIELD(Magic, std::uint32_t, 0)
  CODEC_FIELD(Cycle, std::uint32_t, 4)
  CODEC_FIELD(Version, std::uint32_t, 8)
  CODEC_FIELD(Length, std::uint32_t, 12)
  CODEC_FIELD(NumOps, std::uint32_t, 40)
  CODEC_FIELD(Size, std::uint32_t, 320)
CODEC_END(LogRecordHead)
// The first log operation header after a record header.
CODEC_RECORD(LogOpHead, 12, Big)
  CODEC_FIELD(TransactionId, std::uint32_t, 0)
  CODEC_FIELD(Length, std::uint32_t, 4)
  CODEC_FIELD(ClientId, std::uint8_t, 8)
  CODEC_FIELD(Flags, std::uint8_t, 9)
CODEC_END(LogOpHead)
inline constexpr std::uint8_t kLogOpUnmount = 0x20;
// A version-2 log record's header spans one basic block per 32 KiB of
// record size.
inline constexpr std::uint32_t kLogHeaderCycleSize = 32768;
inline constexpr std::uint32_t kLogVersion2 = 2;

// The cycle number of a log basic block: from the header of a block that
// starts a record, else its first word.
std::uint32_t LogBlockCycle(std::span<const std::uint8_t, kLogBlock> block);

// CRC-32C of `bytes` with the four bytes at `crcOffset` counted as zero.
std::uint32_t MetadataCrc(std::span<const std::uint8_t> bytes, std::size_t crcOffset);
// Whether the little-endian value at `crcOffset` is the CRC of `bytes`.
bool CrcMatches(std::span<const std::uint8_t> bytes, std::size_t crcOffset);
// Computes and stores the CRC at `crcOffset`.
void StoreCrc(std::span<std::uint8_t> bytes, std::size_t crcOffset);

}  // namespace Codec::Xfs
