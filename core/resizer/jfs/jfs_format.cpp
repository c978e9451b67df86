// The JFS processor's layout of a new aggregate and its format: the inline
// log, the aggregate inode maps and tables (primary and secondary), the
// fileset's first inode extent with an empty root directory and its inode
// map, the block map with its summary trees, and both superblocks.
#include <algorithm>
#include <cstring>

#include "core/codec/jfs/jfs_codec.h"
#include "core/common/guid.h"
#include "core/resizer/jfs/jfs_processor.h"
#include "core/resizer/library/errors.h"
#include "core/resizer/library/labels.h"
#include "messages/core_resizer.h"
#include "messages/core_resizer_jfs.h"

namespace resizer {

namespace {
namespace J = Codec::Jfs;

// The smallest partition LayOut accepts, and also the floor below which a minimal layout does not
// shrink.
constexpr std::uint64_t kMinimumBytes = 0x1000000;  // 16 MiB

// Rounds down and gives 0 for both 0 and 1; 4096 gives 12. The on-disk fields filled from it are
// exponents, so they are exact for powers of two alone.
std::uint32_t Log2(std::uint64_t v) {
  std::uint32_t l = 0;
  while (v > 1) v >>= 1, ++l;
  return l;
}

// b must not be zero and a + b - 1 must fit 64 bits. CeilDiv(1024, 256) gives 4, CeilDiv(1025,
// 256) gives 5, and a zero a gives 0.
std::uint64_t CeilDiv(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }

// Marks blocks [from, to) of one dmap's working and persistent maps (JFS bit
// order: block 32k + j is bit 31 - j of word k).
void MarkDmapBlocks(J::DmapView dmap, std::uint32_t from, std::uint32_t to) {
  // Handles one 32-bit word per round, so the range may start and end inside a word. Bits are ORed
  // in, which keeps earlier marks; the dmap's free count is not touched and stays the caller's
  // duty.
  for (std::uint32_t b = from; b < to;) {
    const std::uint32_t word = b / 32, bit = b % 32;
    const std::uint32_t take = std::min(32 - bit, to - b);
    // A full word is a case of its own because the shift below handles partial words. Blocks 5 to
    // 7 give bit 5 and take 3: 0xFFFFFFFF << 29 is 0xE0000000, and >> 5 makes it 0x07000000, that
    // is bits 26 to 24.
    const std::uint32_t mask = take == 32 ? 0xFFFFFFFFu : ((0xFFFFFFFFu << (32 - take)) >> bit);
    dmap.SetWorking(word, dmap.Working(word) | mask);
    dmap.SetPersistent(word, dmap.Persistent(word) | mask);
    b += take;
  }
}
}  // namespace

// Picks the group size as a power of two so that at most 128 groups cover the aggregate, the
// number of group entries an inode map control page has. Below 2^20 blocks the group is one dmap,
// 8192 blocks; that early return also keeps a zero count away from __builtin_clz, which is
// undefined for it.
std::uint32_t JFSProcessor::AllocationGroupShift() const {
  if (blockCount_ < (1u << 20)) return 13;
  std::uint32_t bits = 32 - static_cast<std::uint32_t>(__builtin_clz(blockCount_));
  // Rounds the logarithm up except for exact powers of two. 2^20 blocks give 21, lowered to 20, so
  // shift 13 and 128 groups; one block more stays at 21, so shift 14 and 65 groups.
  if ((blockCount_ & (blockCount_ - 1)) == 0) --bits;
  return bits - 7;
}

// Sizes the block map file: a page per started 8192 blocks, one more per full 1024 dmaps for
// further level 0 tree pages, and five on top. 1,000,000 blocks need 123 dmaps and so 128 pages.
// The sum must cover the pages that BuildDmapTree hands out through its counter, and inode 2
// records the same size.
std::uint32_t JFSProcessor::BlockMapPages() const {
  // Widened before the addition, since a block count near 2^32 would wrap.
  const std::uint64_t dmaps = (std::uint64_t{blockCount_} + 8191) >> 13;
  const std::uint64_t level0 = (std::uint64_t{blockCount_} + 8191) >> 23;
  return static_cast<std::uint32_t>(dmaps + level0 + 5);
}

// Both the offset and the length must be multiples of the sector size, because the divisions drop
// a remainder silently.
void JFSProcessor::WriteBytesAt(std::uint64_t byteOffset, const std::uint8_t* data, std::size_t bytes) {
  PutSectors(byteOffset / sectorSize_, bytes / sectorSize_, std::span<const std::uint8_t>(data, bytes));
  AdvanceProgress();
}

// Fills the geometry that Format later relies on. With a source, TakeGeometryOf takes over and
// none of the defaults below are set here; without one, LayOut computes the areas first.
void JFSProcessor::CalculateParameters(const TargetParameters& target, FSProcessor* source) {
  sectorsPerPage_ = J::kPageSize / sectorSize_;
  // A copy, move or resize starts from the source (fs_jfs_resize.cpp).
  if (source) {
    TakeGeometryOf(target, *source);
    return;
  }
  LayOut(target.wantedClusterSectors, target.minimalSize);
  sectorFactor_ = static_cast<std::uint16_t>(512 / sectorSize_);
  inodeCount_ = J::kInodesPerExtent;
  // The four are inodes 0 to 3 of the fileset's first extent. The number must agree with the
  // in-use count Format passes to CreateInodeMapDefault for fileset 16.
  freeInodes_ = J::kInodesPerExtent - 4;
  // Clearing first makes a missing label an empty one and leaves zeros behind a copied one, whose
  // last source element is left out.
  std::fill(std::begin(label_), std::end(label_), u'\0');
  if (target.setLabel) std::copy(std::begin(target.label), std::end(target.label) - 1, label_);
}

// Divides the partition from its end: the log last, the fsck area before it, and the aggregate's
// blocks from 0 up to that. With 4096-byte blocks, 1 GiB is 262144 blocks: 1024 go to the log and
// 59 to fsck, leaving 261061. A minimal layout repeats the division with a smaller total until no
// spare blocks can be dropped.
void JFSProcessor::LayOut(std::uint32_t wantedSectorsPerBlock, bool minimal, std::uint64_t kept) {
  sectorsPerPage_ = J::kPageSize / sectorSize_;
  const std::uint64_t available = partitionSectors_;
  if (available < kMinimumBytes / sectorSize_) throw ResizeImpossible(CORVANE_HERE);
  // Zero means the caller has no wish, and the block then becomes one 4096-byte page.
  sectorsPerBlock_ = wantedSectorsPerBlock ? wantedSectorsPerBlock : sectorsPerPage_;
  const std::uint64_t blockSize = std::uint64_t{sectorsPerBlock_} * sectorSize_;
  if (blockSize != 512 && blockSize != 1024 && blockSize != 2048 && blockSize != 4096)
    throw FormatImpossible(CORVANE_HERE);
  reservedBlocks_ = static_cast<std::uint32_t>(0x8000 / blockSize);
  // Sectors that do not fill a last block are left out, and the total is capped because block
  // numbers are kept in 32 bits.
  std::uint64_t whole = std::min<std::uint64_t>(available / sectorsPerBlock_, 0xFFFFFFFFu);
  const std::uint64_t perMiB = 1048576 / blockSize;
  const std::uint64_t minimumBlocks = kMinimumBytes / blockSize;
  for (;;) {
    fsSectors_ = whole * sectorsPerBlock_;
    if (fsSectors_ > partitionSectors_) ThrowInternalError(CORVANE_HERE, Msg::JfsIntParameters);
    // A 256th of the total, rounded up to whole MiB and capped at 32 MiB. 262144 blocks of 4096
    // bytes give 1024 blocks, 4 MiB; the cap is reached at 8 GiB.
    const std::uint64_t log = std::min(CeilDiv(whole / 256, perMiB) * perMiB, 32 * perMiB);
    if (log >= whole / 10) throw FormatImpossible(CORVANE_HERE);
    // Counted in pages first, one per started 32768 blocks plus 51, then turned into blocks. With
    // 1024-byte blocks the page count is multiplied by 4.
    const std::uint64_t fsck = (CeilDiv(whole - log, 32768) + 51) * (J::kPageSize / blockSize);
    const std::uint64_t blocks = whole - log - fsck;
    logLength_ = static_cast<std::uint32_t>(log);
    logStart_ = static_cast<std::uint32_t>(whole - log);
    fsckLength_ = static_cast<std::uint32_t>(fsck);
    // The aggregate starts at block 0, so its block count is also the first block of the fsck
    // area. AllocationGroupShift and the fixed area's end depend on this value and have to come
    // after it.
    fsckStart_ = blockCount_ = static_cast<std::uint32_t>(blocks);
    fixedAreaEnd_ = FixedAreaEndFor(blockCount_, static_cast<std::uint32_t>(blockSize));
    // The 24 KiB behind the fixed area hold what Format puts there: the fileset's first inode
    // extent, 16 KiB, and its two-page inode map.
    metadataAreaEnd_ = fixedAreaEnd_ + static_cast<std::uint32_t>(0x6000 / blockSize);
    // Compared before subtracting, as the unsigned difference would wrap for a partition whose
    // metadata does not fit.
    freeBlocks_ = blockCount_ > metadataAreaEnd_ ? blockCount_ - metadataAreaEnd_ : 0;
    agSize_ = 1u << AllocationGroupShift();
    blockUnits512_ = static_cast<std::uint32_t>(blockSize / 512);
    // The data area must keep `kept` blocks free (what a resized source
    // brings along); a partition whose data area cannot is too small.
    if (freeBlocks_ < kept) throw ResizeImpossible(CORVANE_HERE);
    const std::uint64_t spare = freeBlocks_ - kept;
    if (minimal && fsSectors_ > kMinimumBytes / sectorSize_ + sectorsPerBlock_ - 1 && spare != 0) {
      // Dropping the spare blocks also makes the fixed area, the log and
      // the fsck area smaller, so the next round's data area keeps at
      // least `kept` free blocks.
      const std::uint64_t smaller = std::max<std::uint64_t>(log + blocks + fsck - spare, minimumBlocks);
      // Going round again only for a strictly smaller total guarantees that the loop ends. A total
      // of 262144 with 250000 spare blocks is tried next as 12144, whose smaller metadata may
      // leave new spare blocks.
      if (smaller < whole) {
        whole = smaller;
        continue;
      }
    }
    break;
  }
}

// Needs the geometry from CalculateParameters. The log comes first because it creates the
// identifier the superblock repeats, the block map comes after the other metadata, and the
// superblocks are written last, once the structures they point to have been written.
void JFSProcessor::Format() {
  const std::uint32_t blockSize = BlockSize();
  // The metadata must also leave at least one block behind it, so an end equal to the block count
  // is refused.
  if (std::uint64_t{metadataAreaEnd_} * blockSize < 0x22000 || metadataAreaEnd_ >= blockCount_)
    throw FormatImpossible(CORVANE_HERE);
  // Rounds down to a multiple of four pages, 1027 to 1024 for instance. FormatLog repeats this
  // formula, and the two must stay alike or the expected sector count no longer matches the log
  // pages written.
  const std::uint32_t logPages = static_cast<std::uint32_t>(std::uint64_t{logLength_} * sectorsPerBlock_ /
                                                            sectorsPerPage_) / 4 * 4;
  // Sector 0 of an aggregate that carries "JFS     " at byte 36 keeps the
  // first 32 KiB; otherwise they are cleared. Every page written is counted.
  AlignedBuffer first;
  first.Allocate(sectorSize_, sectorSize_);
  Read(0, 1, first.Span());
  const bool keepStart = std::memcmp(first.Data() + 36, "JFS     ", 8) == 0;
  // The log counts one page less because FormatLog does not write the log's page 0. A write added
  // to or removed from the format has to be reflected in this sum.
  expectedSectors_ = std::uint64_t{logPages - 1} * sectorsPerPage_ +
                     std::uint64_t{metadataAreaEnd_} * sectorsPerBlock_ - (keepStart ? 8u * sectorsPerPage_ : 0);
  progress_.Start(expectedSectors_, sectorSize_);

  std::uint8_t logId[16];
  FormatLog(logId);
  if (!keepStart) {
    AlignedBuffer zeros;
    zeros.Allocate(0x8000, sectorSize_);
    std::memset(zeros.Data(), 0, zeros.Size());
    WriteBytesAt(0, zeros.Data(), 0x8000);
  }
  // One stamp is shared by the inodes and the superblock's time field, so they name the same
  // format run.
  const std::uint32_t stamp = CurrentUnixTime();
  FormatAggregateInodes(stamp);

  // The fileset's first inode extent: inodes 0, 1 and 3 of the fileset's
  // own, inode 2 the empty root directory.
  const std::uint64_t extentAt = std::uint64_t{fixedAreaEnd_} * blockSize;
  AlignedBuffer table;
  table.Allocate(J::kInodeExtentBytes, sectorSize_);
  std::memset(table.Data(), 0, table.Size());
  for (std::uint32_t number : {0u, 1u, 3u})
    InitInode(table.Data(), 16, number, 0, extentAt, 0, J::Mode::kRegular | J::Mode::kIFJournal, 3, stamp);
  InitInode(table.Data(), 16, 2, 0, extentAt, 256, 0x141ED, 3, stamp);
  WriteBytesAt(extentAt, table.Data(), J::kInodeExtentBytes);
  // The four inodes in use are 0 to 3 just written. The map lies directly behind their extent, at
  // the address FormatAggregateInodes gives aggregate inode 16 as its data.
  CreateInodeMapDefault(16, extentAt + J::kInodeExtentBytes, extentAt, 4);

  // The block map.
  const std::uint32_t mapPages = BlockMapPages();
  AlignedBuffer map;
  map.Allocate(std::size_t{mapPages} * J::kPageSize, std::max<std::uint32_t>(sectorSize_, J::kPageSize));
  std::memset(map.Data(), 0, map.Size());
  // The bitmap spans just the metadata area, with all bits set. InitDmapPages stops at its last
  // bit, so the blocks behind it come out free.
  blockBitmap_.Create(metadataAreaEnd_);
  blockBitmap_.SetRange(0, metadataAreaEnd_, true);
  // The order matters: the used blocks must be marked in the dmaps before BuildDmapTree derives
  // the tree values from them, and the control page supplies the number of tree levels.
  InitDmapPages(map.Data(), mapPages);
  BuildBmapControlPage(map.Data());
  const auto control = Codec::ViewOver<J::BmapControlView>(map.Data());
  const auto maxLevel = static_cast<std::uint32_t>(control.MaxLevel());
  // A single level starts at page 3, two levels at page 2 with the first level 0 page at 3. In
  // both cases the first dmap lands on page 4.
  std::uint32_t counter = 3 - maxLevel;
  std::int8_t root = -1;
  BuildDmapTree(map.Data(), maxLevel, 0, blockCount_, counter, root);
  control.SetMaxFreeRun(root);
  WriteBytesAt(J::kBlockMapOffset, map.Data(), map.Size());
  blockBitmap_.Create(0);

  static_cast<void>(Common::GenerateRandomBytes(volumeId_, sizeof volumeId_, false));
  AlignedBuffer page;
  page.Allocate(J::kPageSize, sectorSize_);
  BuildSuperblock(page.Data(), stamp, logId);
  WriteBytesAt(J::kSuperblockOffset, page.Data(), J::kPageSize);
  WriteBytesAt(J::kSecondarySuperblockOffset, page.Data(), J::kPageSize);
  // Keeps the processor's own fields equal to the state and flags that BuildSuperblock has put on
  // disk.
  state_ = 0;
  superFlags_ = J::SuperFlag::kLinux | J::SuperFlag::kDirIndex | J::SuperFlag::kInlineLog | J::SuperFlag::kGroupCommit;
  CheckSectorsCopied();
}

// Writes an empty log that looks as if it had just wrapped: page 1 is the log's superblock, page 2
// has the highest page number and one sync point record, and the pages after it count up from 0.
// With 1024 pages, page 2 is numbered 1021, page 3 is 0 and page 1023 is 1020, so FindLogEnd
// settles on page 2.
void JFSProcessor::FormatLog(std::uint8_t (&identifier)[16]) {
  const std::uint32_t blockSize = BlockSize();
  const std::uint32_t pages =
      static_cast<std::uint32_t>(std::uint64_t{logLength_} * sectorsPerBlock_ / sectorsPerPage_) / 4 * 4;
  AlignedBuffer buffer;
  buffer.Allocate(J::kPageSize, sectorSize_);
  std::memset(buffer.Data(), 0, J::kPageSize);
  std::uint8_t* page = buffer.Data();
  const auto super = Codec::ViewOver<J::LogSuperView>(page);
  super.SetMagic(J::kLogMagic);
  super.SetVersion(1);
  super.SetPages(pages);
  super.SetBlockSize(blockSize);
  super.SetLog2BlockSize(Log2(blockSize));
  super.SetFlags(J::kLogFlags);
  super.SetState(J::kLogStateRedone);
  super.SetEnd(2 * J::kPageSize + J::kLogHeaderSize + J::kLogRecordSize);
  static_cast<void>(Common::GenerateRandomBytes(identifier, sizeof identifier, false));
  std::memcpy(super.Uuid().data(), identifier, sizeof identifier);
  EncodeVolumeLabel(super.Label(), label_);
  const std::uint64_t logAt = std::uint64_t{logStart_} * blockSize;
  WriteBytesAt(logAt + J::kPageSize, page, J::kPageSize);

  // The number and the end of records stand at both ends of a page. ReadLogPage compares the two
  // copies and takes a difference as a page that was not written whole.
  const auto setEnds = [&](std::uint32_t number, std::uint16_t end) {
    for (std::size_t at : {std::size_t{0}, J::kLogTrailerOffset}) {
      const auto ends = Codec::ViewOver<J::LogPageEndView>(page + at);
      ends.SetPage(number);
      ends.SetEndOfRecords(end);
    }
  };
  setEnds(pages - 3, J::kLogHeaderSize + J::kLogRecordSize);
  // The buffer still holds the log superblock, so the record's bytes are cleared first. The zero
  // sync position makes ReplayLog use the record's own end as its stopping point.
  std::memset(page + J::kLogHeaderSize, 0, J::kLogRecordSize);
  Codec::ViewOver<J::LogRecordView>(page + J::kLogHeaderSize).SetType(J::kLogSyncPoint);
  WriteBytesAt(logAt + 2 * J::kPageSize, page, J::kPageSize);
  // These pages differ only in their number. An end equal to the header size marks them as having
  // no records, whatever bytes lie behind the header.
  for (std::uint32_t i = 0; i + 3 < pages; ++i) {
    setEnds(i, J::kLogHeaderSize);
    WriteBytesAt(logAt + std::uint64_t{i + 3} * J::kPageSize, page, J::kPageSize);
  }
}

// Writes the inode map and table twice, the second copy in the last 0x6000 bytes of the fixed
// area: 8 KiB of map, then 16 KiB of table ending at a. BuildSuperblock records the same two
// places. Both tables share the block map and the fileset's inode map, but inode 1 of each points
// to its own copy's map.
void JFSProcessor::FormatAggregateInodes(std::uint32_t stamp) {
  const std::uint64_t a = std::uint64_t{fixedAreaEnd_} * BlockSize();
  CreateInodeMapDefault(1, J::kAggregateInodeMapOffset, J::kAggregateInodeTableOffset, 6);
  CreateInodeMapDefault(1, a - 0x6000, a - 0x4000, 6);
  AlignedBuffer table;
  table.Allocate(J::kInodeExtentBytes, sectorSize_);
  const std::uint32_t journaled = J::Mode::kRegular | J::Mode::kIFJournal;
  for (const std::uint64_t tableAt : {J::kAggregateInodeTableOffset, a - 0x4000}) {
    std::memset(table.Data(), 0, J::kInodeExtentBytes);
    const bool primary = tableAt == J::kAggregateInodeTableOffset;
    InitInode(table.Data(), 1, 1, primary ? J::kAggregateInodeMapOffset : a - 0x6000, tableAt, 8192, journaled, 1,
              stamp);
    InitInode(table.Data(), 1, 2, J::kBlockMapOffset, tableAt, std::uint64_t{BlockMapPages()} * J::kPageSize,
              journaled, 1, stamp);
    InitInode(table.Data(), 1, 3, 0, tableAt, 0, journaled, 3, stamp);
    InitInode(table.Data(), 1, 4, 0, tableAt, 0, 0x38000, 3, stamp);
    InitInode(table.Data(), 1, 16, a + 0x4000, tableAt, 8192, journaled, 1, stamp);
    // Slot 0 stays zero apart from its link count. It still counts as in use, the sixth beside 1
    // to 4 and 16.
    Codec::ViewOver<J::InodeView>(table.Data()).SetLinkCount(1);
    WriteBytesAt(tableAt, table.Data(), J::kInodeExtentBytes);
  }
}

// Fills the slot number % 32 of a 32-inode table held in memory; writing it out is left to the
// caller. Kinds 1 and 2 get one extent of size bytes at dataAt, kind 3 gets an empty tree. dataAt,
// tableAt and size are turned into blocks by plain division, so dataAt and tableAt must be block
// aligned.
void JFSProcessor::InitInode(std::uint8_t* table, std::uint32_t fileset, std::uint32_t number, std::uint64_t dataAt,
                             std::uint64_t tableAt, std::uint64_t size, std::uint32_t mode, int kind,
                             std::uint32_t stamp) {
  if (kind < 1 || kind > 3) ThrowInternalError(CORVANE_HERE, Msg::JfsIntInodeDataType);
  const std::uint32_t blockSize = BlockSize();
  std::uint8_t* bytes = table + std::size_t{number % 32} * J::kInodeSize;
  std::memset(bytes, 0, J::kInodeSize);
  const auto inode = Codec::ViewOver<J::InodeView>(bytes);
  inode.SetStamp(stamp);
  inode.SetFileset(fileset);
  inode.SetNumber(number);
  inode.SetGeneration(1);
  // The inode names the extent it lies in itself, which lets the log replay enter that extent in
  // the inode map from the inode alone.
  inode.Extent().Set(J::kInodeExtentBytes / blockSize, tableAt / blockSize);
  inode.SetSize(size);
  inode.SetBlocks(size / blockSize);
  inode.SetLinkCount(1);
  inode.SetMode(mode);
  const std::uint32_t now = CurrentUnixTime();
  inode.SetAccessTime(now);
  inode.SetChangeTime(now);
  inode.SetModifyTime(now);
  inode.SetCreateTime(now);
  inode.SetNextIndex(2);
  const auto root = inode.TreeHeader();
  root.SetFlag(J::TreeFlag::kRoot | J::TreeFlag::kLeaf | 0x80);
  root.SetMaxEntry(J::kXtreeRootSlots);
  root.SetNextIndex(J::kXtreeFirstEntry);
  if (kind != 3) {
    root.SetNextIndex(J::kXtreeFirstEntry + 1);
    const auto entry = Codec::ViewOver<J::XadView>(bytes + J::kInodeTreeRootOffset + 2 * J::kXtreeEntrySize);
    entry.Extent().Set(static_cast<std::uint32_t>(size / blockSize), dataAt / blockSize);
  }
  if (fileset == 1 && (number == 1 || number == 16))
    inode.SetMapGeneration(1);
  if (fileset == 16 && number == 2) {
    // The empty root directory: eight free slots chained 1 to 8.
    inode.SetLinkCount(2);
    // A directory keeps its tree root at the offset where the extent entries of other inodes
    // begin, so the header written here takes the place of the extent tree's.
    std::uint8_t* area = bytes + J::kInodeTreeRootOffset;
    const auto head = Codec::ViewOver<J::DtreeHeaderView>(area);
    head.SetFlag(J::TreeFlag::kRoot | J::TreeFlag::kLeaf | 0x80);
    head.SetNextIndex(0);
    head.SetFreeCount(8);
    head.SetFreeList(1);
    head.SetParent(2);
    for (std::uint32_t k = 1; k < J::kDtreeRootSlots; ++k) {
      // The first byte of a slot names the next free one: slot 1 holds 2, slot 2 holds 3, and slot
      // 8 ends the chain. Slot 0 is the header.
      area[k * J::kDtreeSlotSize] = k + 1 < J::kDtreeRootSlots ? static_cast<std::uint8_t>(k + 1) : J::kDtreeNoSlot;
      area[k * J::kDtreeSlotSize + 1] = 1;
    }
  }
}

// Writes two pages, the map's control page and its single IAG, for one extent of 32 inodes. inUse
// must equal the number of bits set in the map constant for the fileset.
void JFSProcessor::CreateInodeMapDefault(std::uint32_t fileset, std::uint64_t controlAt, std::uint64_t extentAt,
                                         std::uint32_t inUse) {
  const std::uint32_t blockSize = BlockSize();
  const std::uint64_t ag = extentAt / blockSize / agSize_;
  if (ag >= 128) ThrowInternalError(CORVANE_HERE, Msg::JfsIntInodeTable);
  AlignedBuffer buffer;
  buffer.Allocate(2 * J::kPageSize, sectorSize_);
  std::memset(buffer.Data(), 0, buffer.Size());
  const auto control = Codec::ViewOver<J::InodeMapControlView>(buffer.Data());
  control.SetFreeIag(0xFFFFFFFFu);
  control.SetNextIag(1);
  control.SetInodeCount(J::kInodesPerExtent);
  control.SetFreeInodes(J::kInodesPerExtent - inUse);
  control.SetExtentBlocks(J::kInodeExtentBytes / blockSize);
  control.SetLog2ExtentBlocks(Log2(J::kInodeExtentBytes / blockSize));
  for (std::uint32_t g = 0; g < 128; ++g) {
    const auto entry = Codec::ViewOver<J::InodeMapAgView>(buffer.Data() + J::kInodeMapAgOffset + 16 * g);
    const bool home = g == ag;
    // Only the group holding the extent has a list, and it starts at IAG 0; -1 marks the empty
    // lists of the others.
    entry.SetFreeInodeList(home ? 0 : -1);
    entry.SetFreeExtentList(home ? 0 : -1);
    entry.SetInodes(home ? static_cast<std::int32_t>(J::kInodesPerExtent) : 0);
    entry.SetFreeInodes(home ? static_cast<std::int32_t>(J::kInodesPerExtent - inUse) : 0);
  }
  std::uint8_t* page = buffer.Data() + J::kPageSize;
  const auto iag = Codec::ViewOver<J::IagView>(page);
  iag.SetAgStart(ag * agSize_);
  iag.SetNumber(0);
  iag.SetInodeFreeNext(-1);
  iag.SetInodeFreePrev(-1);
  iag.SetExtentFreeNext(-1);
  iag.SetExtentFreePrev(-1);
  iag.SetFreeIagNext(-1);
  iag.SetFreeInodes(J::kInodesPerExtent - inUse);
  iag.SetFreeExtents(J::kIagExtents - 1);
  // The highest bit is inode 0. 0xF8008000 marks inodes 0 to 4 and 16, six in all; 0xF0000000
  // marks 0 to 3.
  const std::uint32_t map = fileset == 1 ? 0xF8008000u : 0xF0000000u;
  iag.SetWorking(0, map);
  iag.SetPersistent(0, map);
  iag.Extent(0).Set(J::kInodeExtentBytes / blockSize, extentAt / blockSize);
  // Slot 0 holds the extent (with free inodes); every other slot is empty,
  // which the inode summary counts as full.
  iag.SetExtentSummary(0, 0x80000000u);
  iag.SetInodeSummary(0, 0x7FFFFFFFu);
  for (std::size_t w = 1; w < 4; ++w) iag.SetInodeSummary(w, 0xFFFFFFFFu);
  WriteBytesAt(controlAt, buffer.Data(), buffer.Size());
}

// Prepares the dmaps' bit maps and counts from the bitmap and leaves page 0 alone. Positions come
// from DmapPageIndex and must match the order in which BuildDmapTree counts pages. The last dmap
// is treated as a full one here; BuildDmapTree trims it.
void JFSProcessor::InitDmapPages(std::uint8_t* pages, std::uint32_t count) {
  std::memset(pages + J::kPageSize, 0, std::size_t{count - 1} * J::kPageSize);
  const std::uint64_t dmaps = (std::uint64_t{blockCount_} + J::kDmapBlocks - 1) / J::kDmapBlocks;
  for (std::uint64_t e = 0; e < dmaps; ++e) {
    const auto dmap = J::DmapView(std::span<std::uint8_t, J::kPageSize>(pages + J::DmapPageIndex(e) * J::kPageSize,
                                                                       J::kPageSize));
    const std::uint64_t first = e * J::kDmapBlocks;
    // For a dmap wholly behind the bitmap this end lies at or before its first block, the loop
    // does not run, and all 8192 blocks stay free.
    const auto end = static_cast<std::uint32_t>(std::min<std::uint64_t>(first + J::kDmapBlocks, blockBitmap_.BitCount()));
    // The runs of blocks the bitmap marks used.
    std::uint32_t marked = 0;
    for (std::uint32_t b = static_cast<std::uint32_t>(first); b < end;) {
      const std::uint32_t from = blockBitmap_.FindNthUsed(b, 0, end);
      if (from == kNone32) break;
      std::uint32_t to = from;
      while (to < end && blockBitmap_.IsSet(to)) ++to;
      MarkDmapBlocks(dmap, from - static_cast<std::uint32_t>(first), to - static_cast<std::uint32_t>(first));
      marked += to - from;
      b = to;
    }
    dmap.SetBlockCount(J::kDmapBlocks);
    dmap.SetFreeCount(J::kDmapBlocks - marked);
  }
}

// At least one block must be marked used, since the last used one is looked up with used - 1.
void JFSProcessor::BuildBmapControlPage(std::uint8_t* page) {
  const std::uint32_t used = blockBitmap_.CountUsed(0, blockCount_);
  const std::uint32_t lastUsed = blockBitmap_.FindNthUsed(0, used - 1, blockCount_);
  const auto control = Codec::ViewOver<J::BmapControlView>(page);
  std::memset(page, 0, J::kPageSize);
  control.SetMapSize(blockCount_);
  control.SetFreeBlocks(blockCount_ - used);
  control.SetLog2BlocksPerPage(static_cast<std::int32_t>(Log2(BlocksPerPage())));
  const std::uint64_t groups = CeilDiv(blockCount_, agSize_);
  control.SetAgCount(static_cast<std::int32_t>(groups));
  // One tree page of 1024 leaves covers 1024 dmaps, 2^23 blocks. A second level reaches 2^33,
  // beyond what a 32-bit block count can hold.
  control.SetMaxLevel(blockCount_ > (1u << 23) ? 1 : 0);
  control.SetMaxAg(static_cast<std::int32_t>(lastUsed / agSize_));
  control.SetPreferredAg(0);
  SetAgGeometry(std::span<std::uint8_t, J::kPageSize>(page, J::kPageSize));
  for (std::uint64_t g = 0; g < groups; ++g) {
    const std::uint64_t from = g * agSize_;
    // The last group may be short: 261061 blocks in groups of 8192 make 32 groups, the last with
    // 7109 blocks.
    const std::uint64_t to = std::min<std::uint64_t>(from + agSize_, blockCount_);
    control.SetAgFree(g, (to - from) - blockBitmap_.CountUsed(static_cast<std::uint32_t>(from),
                                                              static_cast<std::uint32_t>(to)));
  }
  control.SetAgSize(agSize_);
}

void JFSProcessor::SetAgGeometry(std::span<std::uint8_t, 4096> controlPage) const {
  const J::BmapControlView control(controlPage);
  const std::int32_t agLevel = agSize_ > (1u << 23) ? 1 : 0;
  control.SetAgLevel(agLevel);
  // Tells where in the summary tree the nodes for whole groups lie. A group of 2^16 blocks gives a
  // = 3: height 1, width 2 and start (2^8 - 1) / 3 = 85, the nodes above being 1 + 4 + 16 + 64. A
  // group of one dmap gives height 0 and start 341.
  const std::int32_t a = static_cast<std::int32_t>(Log2(agSize_)) - (agLevel * 10 + 13);
  control.SetAgHeight(a / 2);
  control.SetAgWidth(1 << (a % 2));
  control.SetAgStart(((1 << (2 * (5 - a / 2))) - 1) / 3);
  control.SetLog2AgSize(static_cast<std::int32_t>(Log2(agSize_)));
}

// Builds one tree page and, depth first, what lies below it, returning its largest free run
// through root. Taking a page from counter before descending puts a parent in front of its
// children.
void JFSProcessor::BuildDmapTree(std::uint8_t* pages, std::uint32_t level, std::uint64_t first, std::uint64_t blocks,
                                 std::uint32_t& counter, std::int8_t& root) {
  std::uint8_t* page = pages + std::size_t{counter++} * J::kPageSize;
  const auto head = Codec::ViewOver<J::DmapTreeHeadView>(page);
  const auto smallest = static_cast<std::int8_t>(level * 10 + 13);
  head.SetLeaves(J::kControlLeaves);
  head.SetLog2Leaves(10);
  head.SetLeafIndex(J::kControlLeafIndex);
  head.SetHeight(J::kControlTreeHeight);
  head.SetSmallestRun(smallest);
  const auto tree = std::span<std::int8_t>(reinterpret_cast<std::int8_t*>(page) + J::kControlTreeValues, 1365);
  const std::uint64_t childBlocks = std::uint64_t{1} << (level * 10 + 13);
  for (std::uint32_t c = 0; c < static_cast<std::uint32_t>(J::kControlLeaves); ++c) {
    const std::uint64_t start = first + c * childBlocks;
    // A child beyond the last block keeps -1, nothing free, and takes no page from the counter.
    std::int8_t leaf = -1;
    if (start < first + blocks) {
      const std::uint64_t covers = std::min(childBlocks, first + blocks - start);
      if (level > 0) {
        BuildDmapTree(pages, level - 1, start, covers, counter, leaf);
      } else {
        std::uint8_t* bytes = pages + std::size_t{counter++} * J::kPageSize;
        const auto dmap = J::DmapView(std::span<std::uint8_t, J::kPageSize>(bytes, J::kPageSize));
        // Blocks past the aggregate's end are marked used so that they cannot be allocated. A last
        // dmap covering 7109 blocks marks 7109 to 8191 and lowers its free count by 1083. This
        // must precede the leaf values, which are read from the working map.
        if (covers < J::kDmapBlocks) {
          MarkDmapBlocks(dmap, static_cast<std::uint32_t>(covers), J::kDmapBlocks);
          dmap.SetBlockCount(static_cast<std::uint32_t>(covers));
          dmap.SetFreeCount(dmap.FreeCount() - (J::kDmapBlocks - static_cast<std::uint32_t>(covers)));
        }
        dmap.SetStart(start);
        const auto dmapHead = Codec::ViewOver<J::DmapTreeHeadView>(bytes + J::kDmapTreeOffset);
        dmapHead.SetLeaves(J::kDmapLeaves);
        dmapHead.SetLog2Leaves(8);
        dmapHead.SetLeafIndex(J::kDmapLeafIndex);
        dmapHead.SetHeight(J::kDmapTreeHeight);
        dmapHead.SetSmallestRun(J::kDmapSmallestRun);
        const auto dmapTree = std::span<std::int8_t>(reinterpret_cast<std::int8_t*>(bytes) + J::kDmapTreeValues, 341);
        for (std::int32_t j = 0; j < J::kDmapLeaves; ++j)
          dmapTree[static_cast<std::size_t>(J::kDmapLeafIndex + j)] = J::LargestFreeRunOfWord(dmap.Working(j));
        leaf = J::BuildBuddyTree(dmapTree, J::kDmapLeaves, J::kDmapSmallestRun);
      }
    }
    tree[static_cast<std::size_t>(J::kControlLeafIndex + c)] = leaf;
  }
  root = J::BuildBuddyTree(tree, J::kControlLeaves, smallest);
}

void JFSProcessor::BuildSuperblock(std::uint8_t* page, std::uint32_t stamp, const std::uint8_t (&logId)[16]) {
  const std::uint32_t blockSize = BlockSize();
  std::memset(page, 0, J::kPageSize);
  const auto sb = Codec::ViewOver<J::SuperblockView>(page);
  sb.SetMagic(J::kMagic);
  sb.SetVersion(1);
  // Counted in sectors and without the fsck area and the log, which have descriptors of their own
  // below.
  sb.SetSize(std::uint64_t{blockCount_} * sectorsPerBlock_);
  sb.SetBlockSize(blockSize);
  sb.SetL2BlockSize(static_cast<std::uint16_t>(Log2(blockSize)));
  sb.SetL2BlockFactor(static_cast<std::uint16_t>(Log2(sectorsPerBlock_)));
  sb.SetPhysBlockSize(sectorSize_);
  sb.SetL2PhysBlockSize(static_cast<std::uint16_t>(Log2(sectorSize_)));
  sb.SetAgSize(agSize_);
  sb.SetFlags(J::SuperFlag::kLinux | J::SuperFlag::kDirIndex | J::SuperFlag::kInlineLog | J::SuperFlag::kGroupCommit);
  sb.SetState(0);
  // With 4096-byte blocks these are 4 blocks at the fixed area's end minus 4 and 2 blocks at its
  // end minus 6, where FormatAggregateInodes writes the second copies.
  J::PxdView(sb.Ait2()).Set(0x4000 / blockSize, fixedAreaEnd_ - 0x4000 / blockSize);
  J::PxdView(sb.Aim2()).Set(8192 / blockSize, fixedAreaEnd_ - 0x6000 / blockSize);
  sb.Log().Set(logLength_, logStart_);
  sb.Fsck().Set(fsckLength_, fsckStart_);
  sb.SetTimeSeconds(stamp);
  sb.SetFsckLogLength(204800 / blockSize);
  EncodeVolumeLabel(sb.PackName(), label_);
  EncodeVolumeLabel(sb.Label(), label_);
  std::memcpy(sb.Uuid().data(), volumeId_, sizeof volumeId_);
  // The identifier FormatLog put into the log's superblock, which ties the two together.
  std::memcpy(sb.LogUuid().data(), logId, sizeof logId);
}

}  // namespace resizer
