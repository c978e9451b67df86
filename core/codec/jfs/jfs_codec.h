// Byte layout of JFS aggregates: the superblock, extent descriptors (pxd and
// dxd), disk inodes, extent-tree and directory-tree headers, the block map's
// dmap pages and the inode map's control and IAG pages. All numbers are
// little-endian. Each record is a view over its bytes, read and written in
// place; the JFS processor goes through it. Which copy to trust, and what to
// refuse, stays with the caller.
//
// JFS keeps its allocation maps as arrays of 32-bit words in which block
// 32k + j is bit (31 - j) of word k; the engine's bitmaps keep block i in bit
// (i mod 8) of byte i / 8. The two converters below are the only place where
// one becomes the other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/codec/record_view.h"

namespace Codec::Jfs {

inline constexpr std::uint32_t kPageSize = 4096;
inline constexpr std::uint32_t kMagic = 0x3153464A;  // "JFS1"
inline constexpr std::uint32_t kVersionMax = 2;

// Byte offsets of the fixed aggregate metadata from the partition start.
inline constexpr std::uint64_t kSuperblockOffset = 0x8000;
inline constexpr std::uint64_t kAggregateInodeMapOffset = 0x9000;
inline constexpr std::uint64_t kAggregateInodeTableOffset = 0xB000;
inline constexpr std::uint64_t kSecondarySuperblockOffset = 0xF000;
inline constexpr std::uint64_t kBlockMapOffset = 0x10000;
inline constexpr std::uint32_t kInodeSize = 512;
inline constexpr std::uint32_t kInodeExtentBytes = 16384;  // 32 inodes

// Aggregate inodes of the aggregate inode table.
inline constexpr std::uint32_t kAggregateInodeMapInode = 1;
inline constexpr std::uint32_t kBlockMapInode = 2;
inline constexpr std::uint32_t kFilesetInodeMapInode = 16;

// Superblock flag bits.
namespace SuperFlag {
inline constexpr std::uint32_t kGroupCommit = 0x100;
inline constexpr std::uint32_t kInlineLog = 0x800;
inline constexpr std::uint32_t kDirIndex = 0x200000;
inline constexpr std::uint32_t kLinux = 0x10000000;
}  // namespace SuperFlag

// Superblock state: the aggregate is mounted (or was left mounted).
inline constexpr std::uint32_t kStateDirty = 1;

// Inode mode bits beyond the POSIX ones.
namespace Mode {
inline constexpr std::uint32_t kTypeMask = 0xF000;
inline constexpr std::uint32_t kFifo = 0x1000;
inline constexpr std::uint32_t kCharDevice = 0x2000;
inline constexpr std::uint32_t kDirectory = 0x4000;
inline constexpr std::uint32_t kBlockDevice = 0x6000;
inline constexpr std::uint32_t kRegular = 0x8000;
inline constexpr std::uint32_t kSymlink = 0xA000;
inline constexpr std::uint32_t kSocket = 0xC000;
inline constexpr std::uint32_t kIFJournal = 0x10000;  // metadata inode of the aggregate
inline constexpr std::uint32_t kInlineEa = 0x40000;
}  // namespace Mode

// Flags of extent-tree and directory-tree pages (and roots).
namespace TreeFlag {
inline constexpr std::uint8_t kRoot = 0x01;
inline constexpr std::uint8_t kLeaf = 0x02;
inline constexpr std::uint8_t kInterior = 0x04;
}  // namespace TreeFlag

// An extent: `Length()` blocks (24 bits) from `Address()` (40 bits: a high
// byte in the first word, the low 32 bits in the second).
CODEC_RECORD(Pxd, 8, Little)
  CODEC_FIELD(Word0, std::uint32_t, 0)
  CODEC_FIELD(AddressLow, std::uint32_t, 4)
  std::uint32_t Length() const { return Word0() & 0xFFFFFF; }
  std::uint8_t AddressHigh() const { return static_cast<std::uint8_t>(Word0() >> 24); }
  std::uint64_t Address() const { return std::uint64_t{AddressHigh()} << 32 | AddressLow(); }
  void Set(std::uint32_t length, std::uint64_t address) const {
    SetWord0((length & 0xFFFFFF) | static_cast<std::uint32_t>((address >> 32) & 0xFF) << 24);
    SetAddressLow(static_cast<std::uint32_t>(address));
  }
CODEC_END(Pxd)

// A descriptor of data that may lie inline or in an extent: the flag byte, the
// byte size and the extent.
namespace DxdFlag {
inline constexpr std::uint8_t kExtent = 0x20;
inline constexpr std::uint8_t kInline = 0x40;
}  // namespace DxdFlag
CODEC_RECORD(Dxd, 16, Little)
  CODEC_FIELD(Flag, std::uint8_t, 0)
  CODEC_FIELD(Size, std::uint32_t, 4)
  CODEC_BYTES(Loc, 8, 8)
  PxdViewT<Byte> Extent() const { return PxdViewT<Byte>(Loc()); }
CODEC_END(Dxd)

inline constexpr std::size_t kSuperblockSize = 184;
CODEC_RECORD(Superblock, kSuperblockSize, Little)
  CODEC_FIELD(Magic, std::uint32_t, 0)
  CODEC_FIELD(Version, std::uint32_t, 4)
  CODEC_FIELD(Size, std::uint64_t, 8)  // in units of the physical block size
  CODEC_FIELD(BlockSize, std::uint32_t, 16)
  CODEC_FIELD(L2BlockSize, std::uint16_t, 20)
  CODEC_FIELD(L2BlockFactor, std::uint16_t, 22)
  CODEC_FIELD(PhysBlockSize, std::uint32_t, 24)
  CODEC_FIELD(L2PhysBlockSize, std::uint16_t, 28)
  CODEC_FIELD(AgSize, std::uint32_t, 32)
  CODEC_FIELD(Flags, std::uint32_t, 36)
  CODEC_FIELD(State, std::uint32_t, 40)
  CODEC_FIELD(Compress, std::uint32_t, 44)
  CODEC_BYTES(Ait2, 48, 8)
  CODEC_BYTES(Aim2, 56, 8)
  CODEC_FIELD(LogDevice, std::uint32_t, 64)
  CODEC_FIELD(LogSerial, std::uint32_t, 68)
  CODEC_BYTES(LogExtent, 72, 8)
  CODEC_BYTES(FsckExtent, 80, 8)
  CODEC_FIELD(TimeSeconds, std::uint32_t, 88)
  CODEC_FIELD(TimeNanoseconds, std::uint32_t, 92)
  CODEC_FIELD(FsckLogLength, std::uint32_t, 96)
  CODEC_FIELD(FsckLog, std::uint8_t, 100)
  CODEC_BYTES(PackName, 101, 11)
  CODEC_FIELD(ExtendSize, std::uint64_t, 112)
  CODEC_BYTES(ExtendFsck, 120, 8)
  CODEC_BYTES(ExtendLog, 128, 8)
  CODEC_BYTES(Uuid, 136, 16)
  CODEC_BYTES(Label, 152, 16)
  CODEC_BYTES(LogUuid, 168, 16)
  PxdViewT<Byte> Log() const { return PxdViewT<Byte>(LogExtent()); }
  PxdViewT<Byte> Fsck() const { return PxdViewT<Byte>(FsckExtent()); }
CODEC_END(Superblock)

// The fixed head of an extent-tree page or root (the root sits in an inode):
// entries of 16 bytes follow from byte 32, entry 2 being the first.
inline constexpr std::size_t kXtreeHeaderSize = 32;
inline constexpr std::uint16_t kXtreeFirstEntry = 2;
inline constexpr std::size_t kXtreeEntrySize = 16;
inline constexpr std::uint16_t kXtreeRootSlots = 18;   // in an inode
inline constexpr std::uint16_t kXtreePageSlots = 256;  // in a 4 KiB page
CODEC_RECORD(XtreeHeader, kXtreeHeaderSize, Little)
  CODEC_FIELD(Next, std::uint64_t, 0)
  CODEC_FIELD(Prev, std::uint64_t, 8)
  CODEC_FIELD(Flag, std::uint8_t, 16)
  CODEC_FIELD(NextIndex, std::uint16_t, 18)
  CODEC_FIELD(MaxEntry, std::uint16_t, 20)
  CODEC_BYTES(Self, 24, 8)
CODEC_END(XtreeHeader)

// One extent-tree entry: a file offset (40 bits, in blocks) and an extent.
CODEC_RECORD(Xad, kXtreeEntrySize, Little)
  CODEC_FIELD(Flag, std::uint8_t, 0)
  CODEC_FIELD(OffsetHigh, std::uint8_t, 3)
  CODEC_FIELD(OffsetLow, std::uint32_t, 4)
  CODEC_BYTES(ExtentBytes, 8, 8)
  std::uint64_t Offset() const { return std::uint64_t{OffsetHigh()} << 32 | OffsetLow(); }
  PxdViewT<Byte> Extent() const { return PxdViewT<Byte>(ExtentBytes()); }
CODEC_END(Xad)

// A disk inode (512 bytes). The areas at 128 and 224 hold the directory index
// table and the directory-tree root of a directory, or the extent-tree root of
// a file (at 224, running to the inode's end).
inline constexpr std::size_t kInodeDirTableOffset = 128;
inline constexpr std::size_t kInodeTreeRootOffset = 224;
// A symbolic link's target lies in the inode (from byte 224) when it is
// shorter than this; a longer one has an extent tree there.
inline constexpr std::size_t kInodeInlineSymlinkLimit = 256;
CODEC_RECORD(Inode, kInodeSize, Little)
  CODEC_FIELD(Stamp, std::uint32_t, 0)
  CODEC_FIELD(Fileset, std::uint32_t, 4)
  CODEC_FIELD(Number, std::uint32_t, 8)
  CODEC_FIELD(Generation, std::uint32_t, 12)
  CODEC_BYTES(ExtentBytes, 16, 8)
  CODEC_FIELD(Size, std::uint64_t, 24)
  CODEC_FIELD(Blocks, std::uint64_t, 32)
  CODEC_FIELD(LinkCount, std::uint32_t, 40)
  CODEC_FIELD(Uid, std::uint32_t, 44)
  CODEC_FIELD(Gid, std::uint32_t, 48)
  CODEC_FIELD(Mode, std::uint32_t, 52)
  CODEC_FIELD(AccessTime, std::uint32_t, 56)
  CODEC_FIELD(ChangeTime, std::uint32_t, 64)
  CODEC_FIELD(ModifyTime, std::uint32_t, 72)
  CODEC_FIELD(CreateTime, std::uint32_t, 80)
  CODEC_BYTES(AclBytes, 88, 16)
  CODEC_BYTES(EaBytes, 104, 16)
  CODEC_FIELD(NextIndex, std::uint32_t, 120)
  CODEC_BYTES(DirTable, kInodeDirTableOffset, 96)
  CODEC_FIELD(MapGeneration, std::uint32_t, 132)  // inode-map inodes of the aggregate
  CODEC_BYTES(TreeRoot, kInodeTreeRootOffset, kInodeSize - kInodeTreeRootOffset)
  PxdViewT<Byte> Extent() const { return PxdViewT<Byte>(ExtentBytes()); }
  DxdViewT<Byte> Ea() const { return DxdViewT<Byte>(EaBytes()); }
  XtreeHeaderViewT<Byte> TreeHeader() const { return XtreeHeaderViewT<Byte>(TreeRoot().template first<kXtreeHeaderSize>()); }
CODEC_END(Inode)

// A dmap page of the block map: 8192 blocks from `Start()`, the working map
// (256 words at 2048) and the persistent map (256 words at 3072).
inline constexpr std::uint32_t kDmapBlocks = 8192;
inline constexpr std::size_t kDmapWords = 256;
CODEC_RECORD(Dmap, kPageSize, Little)
  CODEC_FIELD(BlockCount, std::uint32_t, 0)
  CODEC_FIELD(FreeCount, std::uint32_t, 4)
  CODEC_FIELD(Start, std::uint64_t, 8)
  CODEC_BYTES(Tree, 16, 360)
  CODEC_ARRAY(Working, std::uint32_t, 2048, kDmapWords)
  CODEC_ARRAY(Persistent, std::uint32_t, 3072, kDmapWords)
  CODEC_BYTES(WorkingBytes, 2048, 1024)
  CODEC_BYTES(PersistentBytes, 3072, 1024)
CODEC_END(Dmap)

// The control page of an inode map: the inode count and the free inodes.
CODEC_RECORD(InodeMapControl, kPageSize, Little)
  CODEC_FIELD(FreeIag, std::uint32_t, 0)
  CODEC_FIELD(NextIag, std::uint32_t, 4)
  CODEC_FIELD(InodeCount, std::uint32_t, 8)
  CODEC_FIELD(FreeInodes, std::uint32_t, 12)
  CODEC_FIELD(ExtentBlocks, std::uint32_t, 16)
  CODEC_FIELD(Log2ExtentBlocks, std::uint32_t, 20)
CODEC_END(InodeMapControl)

// An IAG page of an inode map: 128 inode extents of 32 inodes, their
// allocation summary (slot k is bit 0x80000000 >> (k mod 32) of word k / 32),
// the working and persistent inode maps (one word per extent) and the
// extents' descriptors.
inline constexpr std::uint32_t kIagExtents = 128;
inline constexpr std::uint32_t kInodesPerIag = 4096;
inline constexpr std::uint32_t kInodesPerExtent = 32;
CODEC_RECORD(Iag, kPageSize, Little)
  CODEC_FIELD(AgStart, std::uint64_t, 0)
  CODEC_FIELD(Number, std::uint32_t, 8)
  CODEC_FIELD(InodeFreeNext, std::int32_t, 12)
  CODEC_FIELD(InodeFreePrev, std::int32_t, 16)
  CODEC_FIELD(ExtentFreeNext, std::int32_t, 20)
  CODEC_FIELD(ExtentFreePrev, std::int32_t, 24)
  CODEC_FIELD(FreeIagNext, std::int32_t, 28)
  CODEC_ARRAY(InodeSummary, std::uint32_t, 32, 4)
  CODEC_ARRAY(ExtentSummary, std::uint32_t, 48, 4)
  CODEC_FIELD(FreeInodes, std::uint32_t, 64)
  CODEC_FIELD(FreeExtents, std::uint32_t, 68)
  CODEC_ARRAY(Working, std::uint32_t, 2048, kIagExtents)
  CODEC_ARRAY(Persistent, std::uint32_t, 2560, kIagExtents)
  CODEC_BYTES(PersistentBytes, 2560, 512)
  CODEC_BYTES(ExtentBytes, 3072, 1024)
  bool ExtentAllocated(std::uint32_t k) const { return (ExtentSummary(k / 32) & (0x80000000u >> (k % 32))) != 0; }
  PxdViewT<Byte> Extent(std::uint32_t k) const {
    return PxdViewT<Byte>(std::span<Byte, 8>(ExtentBytes().data() + std::size_t{k % kIagExtents} * 8, 8));
  }
CODEC_END(Iag)

// Directory trees. A node is a run of 32-byte slots: slot 0 holds the head,
// the others entries and their name continuations, chained by a signed slot
// number (-1 ends a chain). The root lies in the inode (9 slots, the sorted
// table of 8 slot numbers at byte 24); a page's sorted table starts at slot
// `SortedTableSlot()`.
inline constexpr std::size_t kDtreeSlotSize = 32;
inline constexpr std::uint32_t kDtreeRootSlots = 9;
inline constexpr std::size_t kDtreeRootTableOffset = 24;
inline constexpr std::uint8_t kDtreeNoSlot = 0xFF;
CODEC_RECORD(DtreeHeader, kDtreeSlotSize, Little)
  CODEC_FIELD(Next, std::uint64_t, 0)             // pages only: the right sibling
  CODEC_FIELD(Prev, std::uint64_t, 8)             // pages only: the left sibling
  CODEC_FIELD(Flag, std::uint8_t, 16)
  CODEC_FIELD(NextIndex, std::uint8_t, 17)
  CODEC_FIELD(FreeCount, std::uint8_t, 18)
  CODEC_FIELD(FreeList, std::uint8_t, 19)
  CODEC_FIELD(MaxSlot, std::uint8_t, 20)       // pages only
  CODEC_FIELD(SortedTableSlot, std::uint8_t, 21)  // pages only
  CODEC_FIELD(Parent, std::uint32_t, 20)          // the root only
  CODEC_BYTES(Self, 24, 8)                     // pages only
  PxdViewT<Byte> SelfExtent() const { return PxdViewT<Byte>(Self()); }
CODEC_END(DtreeHeader)
// A leaf entry names an inode; an interior entry a child page. Both continue
// their name in the slots their next-slot byte chains; a continuation slot
// chains through its byte 0.
CODEC_RECORD(DtreeLeafEntry, kDtreeSlotSize, Little)
  CODEC_FIELD(Inode, std::uint32_t, 0)
  CODEC_FIELD(Next, std::uint8_t, 4)
  CODEC_FIELD(NameLength, std::uint8_t, 5)
  CODEC_FIELD(Index, std::uint32_t, 28)
CODEC_END(DtreeLeafEntry)
CODEC_RECORD(DtreeInteriorEntry, kDtreeSlotSize, Little)
  CODEC_BYTES(Child, 0, 8)
  CODEC_FIELD(Next, std::uint8_t, 8)
  PxdViewT<Byte> ChildExtent() const { return PxdViewT<Byte>(Child()); }
CODEC_END(DtreeInteriorEntry)
inline constexpr std::size_t kDtreeLeafNextOffset = 4;
inline constexpr std::size_t kDtreeInteriorNextOffset = 8;

// A slot of a directory's index table (inline in the inode: 12 slots; in a
// table page: 512): in use (flag 1) it names the dtree page of an entry.
inline constexpr std::size_t kDirTableSlotSize = 8;
inline constexpr std::uint32_t kDirTableInlineSlots = 12;
inline constexpr std::uint32_t kDirTablePageSlots = 512;
CODEC_RECORD(DirTableSlot, kDirTableSlotSize, Little)
  CODEC_FIELD(Flag, std::uint8_t, 1)
  CODEC_FIELD(Slot, std::uint8_t, 2)
  CODEC_FIELD(AddressHigh, std::uint8_t, 3)
  CODEC_FIELD(AddressLow, std::uint32_t, 4)
  std::uint64_t Address() const { return std::uint64_t{AddressHigh()} << 32 | AddressLow(); }
CODEC_END(DirTableSlot)

// The summary tree of a dmap (256 leaves, one per map word) or of a dmap
// control page (1024 leaves, one per child): the values are log2 of the
// largest free buddy run below each node, -1 for none.
inline constexpr std::size_t kDmapTreeOffset = 16;
inline constexpr std::int32_t kDmapLeaves = 256;
inline constexpr std::int32_t kDmapLeafIndex = 85;
inline constexpr std::int32_t kDmapTreeHeight = 4;
inline constexpr std::int8_t kDmapSmallestRun = 5;  // a word: 32 blocks
inline constexpr std::int32_t kControlLeaves = 1024;
inline constexpr std::int32_t kControlLeafIndex = 341;
inline constexpr std::int32_t kControlTreeHeight = 5;
CODEC_RECORD(DmapTreeHead, 17, Little)
  CODEC_FIELD(Leaves, std::int32_t, 0)
  CODEC_FIELD(Log2Leaves, std::int32_t, 4)
  CODEC_FIELD(LeafIndex, std::int32_t, 8)
  CODEC_FIELD(Height, std::int32_t, 12)
  CODEC_FIELD(SmallestRun, std::int8_t, 16)
CODEC_END(DmapTreeHead)
inline constexpr std::size_t kDmapTreeValues = 16 + 17;  // a dmap's tree values start here
inline constexpr std::size_t kControlTreeValues = 17;    // a control page's

// Page 0 of the block-map file.
CODEC_RECORD(BmapControl, kPageSize, Little)
  CODEC_FIELD(MapSize, std::uint64_t, 0)
  CODEC_FIELD(FreeBlocks, std::uint64_t, 8)
  CODEC_FIELD(Log2BlocksPerPage, std::int32_t, 16)
  CODEC_FIELD(AgCount, std::int32_t, 20)
  CODEC_FIELD(MaxLevel, std::int32_t, 24)
  CODEC_FIELD(MaxAg, std::int32_t, 28)
  CODEC_FIELD(PreferredAg, std::int32_t, 32)
  CODEC_FIELD(AgLevel, std::int32_t, 36)
  CODEC_FIELD(AgHeight, std::int32_t, 40)
  CODEC_FIELD(AgWidth, std::int32_t, 44)
  CODEC_FIELD(AgStart, std::int32_t, 48)
  CODEC_FIELD(Log2AgSize, std::int32_t, 52)
  CODEC_ARRAY(AgFree, std::uint64_t, 56, 128)
  CODEC_FIELD(AgSize, std::uint64_t, 1080)
  CODEC_FIELD(MaxFreeRun, std::int8_t, 1088)
CODEC_END(BmapControl)

// The per-allocation-group entries of an inode map's control page.
inline constexpr std::size_t kInodeMapAgOffset = 2048;
CODEC_RECORD(InodeMapAg, 16, Little)
  CODEC_FIELD(FreeInodeList, std::int32_t, 0)
  CODEC_FIELD(FreeExtentList, std::int32_t, 4)
  CODEC_FIELD(Inodes, std::int32_t, 8)
  CODEC_FIELD(FreeInodes, std::int32_t, 12)
CODEC_END(InodeMapAg)

// The inline log: its superblock (log page 1), and the head and trailer of
// every log page with the records between them.
inline constexpr std::uint32_t kLogMagic = 0x87654321;
inline constexpr std::uint32_t kLogFlags = 0x900;
inline constexpr std::uint32_t kLogVersionMax = 1;
inline constexpr std::uint32_t kLogStateRedone = 1;
inline constexpr std::size_t kLogActiveListSize = 2048;
CODEC_RECORD(LogSuper, 68 + kLogActiveListSize, Little)
  CODEC_FIELD(Magic, std::uint32_t, 0)
  CODEC_FIELD(Version, std::uint32_t, 4)
  CODEC_FIELD(Serial, std::uint32_t, 8)
  CODEC_FIELD(Pages, std::uint32_t, 12)
  CODEC_FIELD(BlockSize, std::uint32_t, 16)
  CODEC_FIELD(Log2BlockSize, std::uint32_t, 20)
  CODEC_FIELD(Flags, std::uint32_t, 24)
  CODEC_FIELD(State, std::uint32_t, 28)
  CODEC_FIELD(End, std::uint32_t, 32)
  CODEC_BYTES(Uuid, 36, 16)
  CODEC_BYTES(Label, 52, 16)
  CODEC_BYTES(ActiveList, 68, kLogActiveListSize)
CODEC_END(LogSuper)
inline constexpr std::size_t kLogHeaderSize = 8;
inline constexpr std::size_t kLogTrailerOffset = kPageSize - 8;
CODEC_RECORD(LogPageEnd, 8, Little)
  CODEC_FIELD(Page, std::uint32_t, 0)
  CODEC_FIELD(EndOfRecords, std::uint16_t, 6)
CODEC_END(LogPageEnd)
// A log record: its data, then this 36-byte descriptor. The fields from byte
// 16 on depend on the type: a sync point names a log position; a page record
// names the inode that owns the page, the page's kind, the log2 of its line
// size and the page's extent; an update-map record an action, an entry count
// and an extent; a freed inode extent its IAG, slot and extent.
inline constexpr std::size_t kLogRecordSize = 36;
namespace LogType {
inline constexpr std::uint16_t kCommit = 0x8000;
inline constexpr std::uint16_t kSyncPoint = 0x4000;
inline constexpr std::uint16_t kMount = 0x2000;
inline constexpr std::uint16_t kRedoPage = 0x0800;
inline constexpr std::uint16_t kNoRedoPage = 0x0080;
inline constexpr std::uint16_t kNoRedoInodeExtent = 0x0040;
inline constexpr std::uint16_t kUpdateMap = 0x0008;
}  // namespace LogType
inline constexpr std::uint16_t kLogSyncPoint = LogType::kSyncPoint;
// Page kinds of page records (low bits of `PageKind()`).
namespace LogPage {
inline constexpr std::uint16_t kInode = 0x01;
inline constexpr std::uint16_t kXtree = 0x02;
inline constexpr std::uint16_t kDtree = 0x04;
inline constexpr std::uint16_t kRoot = 0x10;
inline constexpr std::uint16_t kData = 0x80;
inline constexpr std::uint16_t kKindMask = 0x97;
inline constexpr std::uint16_t kNew = 0x100;
inline constexpr std::uint16_t kExtended = 0x200;
inline constexpr std::uint16_t kDirTableRoot = 0x800;
}  // namespace LogPage
// Actions of update-map records.
namespace LogMap {
inline constexpr std::uint16_t kFreeExtentEntries = 0x08;  // data: 16-byte extent-tree entries
inline constexpr std::uint16_t kFreeExtents = 0x04;        // data: 8-byte extents
inline constexpr std::uint16_t kFreeOne = 0x01;            // the record's extent
inline constexpr std::uint16_t kAllocateOne = 0x10;        // the record's extent
}  // namespace LogMap
CODEC_RECORD(LogRecord, kLogRecordSize, Little)
  CODEC_FIELD(Transaction, std::uint32_t, 0)
  CODEC_FIELD(BackLink, std::uint32_t, 4)
  CODEC_FIELD(Type, std::uint16_t, 8)
  CODEC_FIELD(Length, std::uint16_t, 10)
  CODEC_FIELD(Aggregate, std::uint32_t, 12)
  CODEC_FIELD(SyncPosition, std::uint32_t, 16)
  CODEC_FIELD(Inode, std::uint32_t, 20)       // page records; the IAG number of a freed inode extent
  CODEC_FIELD(PageKind, std::uint16_t, 24)    // page records; the action of an update-map record
  CODEC_FIELD(Log2LineSize, std::uint16_t, 26)  // page records; the entry count of an update-map record
  CODEC_FIELD(ExtentSlot, std::uint32_t, 24)  // a freed inode extent
  CODEC_BYTES(ExtentBytes, 28, 8)
  std::uint32_t IagNumber() const { return Inode(); }
  std::uint16_t MapAction() const { return PageKind(); }
  std::uint16_t EntryCount() const { return Log2LineSize(); }
  PxdViewT<Byte> Extent() const { return PxdViewT<Byte>(ExtentBytes()); }
CODEC_END(LogRecord)
// The descriptor that ends each segment of a page record's data: the segment
// is `Lines()` lines written from line `FirstLine()` of the page.
CODEC_RECORD(LogSegment, 4, Little)
  CODEC_FIELD(FirstLine, std::uint16_t, 0)
  CODEC_FIELD(Lines, std::uint16_t, 2)
CODEC_END(LogSegment)

// The largest free buddy run (log2 of blocks, -1 for none) among the eight
// blocks of one map byte, its first block in the most significant bit.
std::int8_t LargestFreeRunOfByte(std::uint8_t byte);
// The largest free buddy run of one map word (32 blocks).
std::int8_t LargestFreeRunOfWord(std::uint32_t word);
// Joins buddy leaves and fills the nodes above them with the largest of
// their four children; returns the root. `tree` holds the whole tree, leaves
// from (leaves - 1) / 3.
std::int8_t BuildBuddyTree(std::span<std::int8_t> tree, std::int32_t leaves, std::int8_t smallestRun);

// What a move of an aggregate over itself on one disk leaves in its old
// primary superblock's page before it writes anything the old aggregate
// still needs: where the new aggregate lies and where the writes that finish
// it were set aside, in free blocks of both aggregates. It lies at byte 2048
// of the page, past the superblock's 184 bytes that JFS and its tools read,
// in a sector of its own when sectors are 512 bytes. Not a JFS structure:
// the engine's own record, written only by the move.
inline constexpr std::size_t kMoveMarkerOffset = 2048;
inline constexpr std::size_t kMoveMarkerSize = 512;
inline constexpr std::size_t kMoveMarkerRuns = 48;
inline constexpr std::uint32_t kMoveMarkerVersion = 1;
inline constexpr char kMoveMarkerMagic[16] = {'C', 'O', 'R', 'V', 'A', 'N', 'E', ' ',
                                              'J', 'F', 'S', ' ', 'M', 'O', 'V', 'E'};
CODEC_RECORD(MoveMarker, kMoveMarkerSize, Little)
  CODEC_BYTES(Magic, 0, 16)
  CODEC_FIELD(Version, std::uint32_t, 16)
  CODEC_FIELD(RunCount, std::uint32_t, 20)
  // The new aggregate's first byte, counted from the old one's (two's
  // complement: a move to lower sectors is negative), its partition and
  // file-system sectors.
  CODEC_FIELD(DestinationOffset, std::uint64_t, 24)
  CODEC_FIELD(DestinationPartitionSectors, std::uint64_t, 32)
  CODEC_FIELD(DestinationFsSectors, std::uint64_t, 40)
  // The set-aside writes: their bytes and CRC-32C.
  CODEC_FIELD(StreamBytes, std::uint64_t, 48)
  CODEC_FIELD(StreamCrc, std::uint32_t, 56)
  // CRC-32C of the old superblock's 184 bytes: a mount of the old
  // aggregate since changes them (and its log's superblock, which the
  // stream holds as it was).
  CODEC_FIELD(SuperblockCrc, std::uint32_t, 60)
  CODEC_FIELD(SectorSize, std::uint32_t, 68)
  // Runs of old blocks (first block, block count) that hold the stream in
  // order.
  CODEC_ARRAY(RunFirst, std::uint32_t, 72, kMoveMarkerRuns)
  CODEC_ARRAY(RunBlocks, std::uint32_t, 264, kMoveMarkerRuns)
  // CRC-32C of bytes [0, 508).
  CODEC_FIELD(RecordCrc, std::uint32_t, 508)
CODEC_END(MoveMarker)

// One set-aside write in the stream: `Sectors()` sectors of data follow the
// head, for the new aggregate's sectors from `FirstSector()`; with
// `Reserved()` kMoveExpectedBytes, what the old aggregate's sectors from
// `FirstSector()` held when the stream was set aside.
inline constexpr std::size_t kMoveWriteHeadSize = 16;
inline constexpr std::uint32_t kMoveExpectedBytes = 1;
CODEC_RECORD(MoveWriteHead, kMoveWriteHeadSize, Little)
  CODEC_FIELD(FirstSector, std::uint64_t, 0)
  CODEC_FIELD(Sectors, std::uint32_t, 8)
  CODEC_FIELD(Reserved, std::uint32_t, 12)
CODEC_END(MoveWriteHead)

// The block number of dmap `e` inside the block-map file, in pages: after the
// control page and the level-2 summary, one level-1 summary per 2^20 dmaps
// and one level-0 summary per 2^10 dmaps come before their dmaps.
constexpr std::uint64_t DmapPageIndex(std::uint64_t e) { return e + (e >> 10) + (e >> 20) + 4; }
// Pages of the block-map file that hold summaries, not dmaps.
constexpr bool IsSummaryPage(std::uint64_t page) { return page % 1025 == 3 || page % 1049601 == 2; }

// JFS map words (little-endian, block 32k + j in bit 31 - j of word k) into
// the engine's bit order, and back: each byte's bits reversed and the four
// bytes of each word reversed. `bytes` is a whole number of words.
void MapWordsToBitmap(std::span<const std::uint8_t> words, std::uint8_t* bitmap);
void BitmapToMapWords(const std::uint8_t* bitmap, std::span<std::uint8_t> words);

}  // namespace Codec::Jfs
