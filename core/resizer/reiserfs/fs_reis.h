// resizer::ReiserFSProcessor, kind 2: ReiserFS volumes of formats 3.5 and 3.6
// with their journal inside the volume, right after the first bitmap block.
//
// The processor recognises the superblock at 64 KiB, replays the journal
// without writing anything (the replayed blocks are remembered in a
// BlockRemapTable and every later metadata read goes through it), loads and
// checks the used-block bitmap, walks and checks the whole tree, exchanges
// its fields through the information record, sets the 3.6 label, copies a
// volume block for block to a place that holds it, grows or shrinks it in
// place, packs it into a smaller place (rewriting the tree's pointers) and
// formats new 3.6 volumes.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "core/codec/reiserfs/reiserfs_codec.h"

#include "core/resizer/generic/fs_processor.h"
#include "core/resizer/library/bitmap.h"
#include "core/resizer/library/bitmap_index.h"
#include "core/resizer/library/block_remap.h"

namespace resizer {

class ReiserFSProcessor : public FSProcessor {
 public:
  std::uint32_t GetType() const override;
  // Detection: InvalidFileSystem unless the superblock's geometry holds;
  // ErrorInSuperblock 0x7000A for a sound superblock of a refused layout
  // (relocated journal, unknown version, the early layout at 8 KiB) and
  // 0x70006 for one that counts more blocks than the partition holds.
  void ReadSuperblock() override;
  // Mode bit 0, or no record: the bitmap is loaded (journal replayed first).
  // With a record: its counters and end of the used area are taken.
  void ReadControlStructures(std::uint32_t mode, const PartitionParameters* source) override;
  // A destination on other sectors whose size rounds to the source's block
  // count takes its geometry (every block keeps its number). A larger or a
  // smaller one gets the source's used blocks packed into its own size
  // (refused when they do not fit). In place (the same sectors on the same
  // disk) the volume grows or shrinks where it is when every used block lies
  // below the new end, and is packed otherwise. The block count is the
  // partition's, lowered to a multiple of 8 (AlignBlockCount); one asked for
  // the smallest size gets exactly the blocks its used ones need, whatever
  // that count is.
  void CalculateParameters(const TargetParameters& target, FSProcessor* source) override;
  void Resize(FSProcessor& source) override;
  // Writes a new, empty 3.6 volume with the geometry CalculateParameters
  // fixed without a source.
  void Format() override;
  void GetInformation(PartitionParameters& record) override;
  void LoadInformation(const PartitionParameters& record) override;
  void SetVolumeLabel(const TargetParameters& target) override;
  // The replayed used blocks with the fixed metadata (everything below the
  // first data block and every bitmap block) marked.
  void GetBitmap(Bitmap& bitmap) override;
  std::unique_ptr<Fdisk::SimpleDisk> GetJournalReplayDisk() override;

  // What a copy takes: the blocks GetBitmap marks, those the bitmap at home
  // marks and every block a pending transaction logs. Until the copy's
  // journal is replayed, a reader there sees what it sees here.
  void GetCopiedBlocks(Bitmap& bitmap);
  // The block count of a volume of `blocks` blocks: lowered to a multiple of
  // 8, and 2^32 - 8 when it does not fit 32 bits.
  static std::uint32_t AlignBlockCount(std::uint64_t blocks);
  // Moves this (source) volume into `destination`'s placement, its movable
  // blocks packed in their order from the first data block up (bitmap
  // positions skipped) and every tree pointer rewritten to match: through
  // the copy pipeline to another disk, or over itself on one disk, where
  // nothing is written over a block not yet read (blocks that move up go
  // first, highest first; then those that move down, lowest first). The
  // journal is written home first when the two overlap. Then the boot area,
  // the superblock, a new bitmap and an empty journal. Ends with the check of
  // sectors written against those counted.
  void PackTo(ReiserFSProcessor& destination);
  // Where a movable block of this (source) volume goes in the packed layout.
  std::uint32_t RemapBlock(std::uint32_t block) const;
  // The stay region of a move over itself on one disk whose start moves by
  // whole blocks: the sectors both volumes cover past both fixed areas.
  // Inside it a used block keeps its sectors (unless they become a bitmap
  // block of the destination), and the ordinals that do not fit below it
  // fill its free blocks before they go past its end. Set up by the
  // destination's CalculateParameters on its source; none when no block
  // would stay.
  void PlanStayRegion(const ReiserFSProcessor& destination);
  bool HasStayRegion() const { return region_.on; }
  // False only for a block that keeps its sectors inside the stay region.
  bool BlockIsCopied(std::uint32_t block) const;
  // Free blocks less the bitmap blocks: N - bitmap blocks - free blocks.
  std::uint32_t CountUsedBlocks() const;
  // Grows or shrinks this (source) volume in place to `destination`'s block
  // count (every used block lies below it), writing through `destination`:
  // the journal's replayed blocks are first written home and the journal
  // header marked flushed (a later replay would bring the old superblock
  // back), then the superblock and the bitmap blocks from the last one both
  // sizes share on. Ends with the check of sectors written against those
  // counted.
  void ResizeInPlace(ReiserFSProcessor& destination);
  // Writes the replayed blocks to their home places through `writer` (which
  // counts them), empties the remap table and marks the journal flushed up
  // to the last replayed transaction.
  void WriteJournalHome(ReiserFSProcessor& writer);
  // Replays the journal into the remap table (once).
  void RecoverJournal();
  // Recovers the journal, then loads and checks the bitmap (once).
  void LoadBitmap();
  // Gives the state of a fully checked volume (state 3), for the tests.
  bool FullyChecked() const { return state_ == kFullyChecked; }
  // `count` consecutive blocks from `first`, each remapped block taken from
  // its journal copy.
  void ReadBlocksRemapped(std::uint32_t first, std::uint32_t count, std::span<std::uint8_t> buffer);
  // The listed blocks, one after the other in `buffer`, through the journal's
  // copies; runs of consecutive numbers are read together.
  void ReadBlockListRemapped(std::span<const std::uint32_t> blocks, std::span<std::uint8_t> buffer);

  // The whole tree, walked once from the root before anything is written:
  // every node's level, item heads and key order, every key inside the range
  // its parent gives it, every child and data block inside the data area,
  // marked used and named once; every used block named by the tree. Counts
  // files, folders, their bytes and the special files. CorruptNode or
  // CorruptBlockBitmap on the first fault.
  void PerformFullCheck();
  // Checks one node read at `block`, marks what it names and counts its
  // stat data; true when it names at least one block.
  bool ProcessNode(std::span<std::uint8_t> node, std::uint32_t block);
  // Movable blocks before `block` (its rank) once the full check ran.
  std::uint32_t Rank(std::uint32_t block) const { return index_->CountUsed(0, block); }
  // Nodes (by rank) that name blocks, once the full check ran.
  const Bitmap& PointerNodes() const { return pointerNodes_; }

  // Geometry and journal state, for the tests.
  std::uint32_t BlockSize() const { return sectorSize_ * sectorsPerBlock_; }
  std::uint32_t BitsPerBitmapBlock() const { return 8 * BlockSize(); }
  std::uint32_t SuperblockBlock() const { return 65536 / BlockSize(); }
  std::uint32_t JournalStart() const { return SuperblockBlock() + 2; }
  std::uint32_t JournalSize() const { return journalSize_; }
  std::uint32_t FirstDataBlock() const { return firstDataBlock_; }
  std::uint32_t RootBlock() const { return root_; }
  bool Format35() const { return format35_; }
  std::uint32_t NextMountId() const { return nextMountId_; }
  std::uint32_t LastFlushedId() const { return lastFlushedId_; }
  std::uint32_t NextDescriptionOffset() const { return nextDescriptionOffset_; }
  std::uint32_t UsedEnd() const { return usedEnd_; }
  // Committed remappings: block i's home and its journal copy.
  const BlockRemapTable& RemapTable() const { return remap_; }
  // The movable used blocks (fixed metadata cleared) once LoadBitmap ran.
  const Bitmap& UsedBlocks() const { return bitmap_; }

 private:
  enum State { kNothingRead = 0, kJournalReplayed = 1, kBitmapLoaded = 2, kFullyChecked = 3 };

  // The key range a node's parent gives it, [left, right) (right unbounded
  // for the rightmost path), and the level the node must have (0: any, for
  // the root).
  struct NodeBounds {
    Codec::Reiserfs::Key left;
    Codec::Reiserfs::Key right;
    bool bounded = false;
    std::uint16_t level = 0;
  };
  // Marks a block a node names: inside the data area, used, named once.
  std::uint32_t TakeReference(std::uint32_t block, bool child);
  void CheckLeaf(std::span<const std::uint8_t> node, const NodeBounds& bounds, bool& names);
  void CheckInternal(std::span<std::uint8_t> node, const NodeBounds& bounds);
  void CountStatData(std::span<const std::uint8_t> body, bool format36);

  // The superblock checks that the replayed superblock must pass again.
  bool SuperblockHolds(std::span<const std::uint8_t> block, bool detection) const;
  void TryOldSuperblock();
  // A valid description at `block` (journal block number): its commit
  // matches; `limit` non-zero ignores newer transactions and is lowered when
  // a commit does not match.
  bool IsValidDescription(std::span<std::uint8_t> buffer, std::uint32_t block, std::uint32_t& limit,
                          std::uint32_t minimumMount);
  bool ReplayTransaction(std::span<std::uint8_t> buffer, std::uint32_t block, std::uint32_t lowestId,
                         std::uint32_t mountId);
  void ReadJournalBlock(std::uint32_t block, std::span<std::uint8_t> out);
  void MarkFixedMetadata(Bitmap& bitmap) const;

  // What a destination does in Resize: nothing (in place, same size),
  // change its size in place, copy every block to the same number, or pack.
  enum class Plan { kNothing, kInPlace, kSameGeometry, kPacked };

  // Block of the packed layout that holds movable block number `ordinal`.
  std::uint32_t CompactPosition(std::uint32_t ordinal) const;
  // The destination block of ordinal `c`, the stay region counted.
  std::uint32_t MapOrdinal(std::uint32_t c) const;
  // The e-th free source block of the stay region that is not a bitmap
  // position of the destination.
  std::uint32_t FindRegionSlot(std::uint32_t e) const;
  // Rewrites the nodes that stay inside the region where they are.
  void UpdateStayingNodes(ReiserFSProcessor& destination, std::span<std::uint8_t> buffer, std::span<std::uint32_t> list);
  // Rewrites every child pointer and non-zero indirect pointer of a node
  // that passed the full check to its packed place.
  void RemapNode(std::span<std::uint8_t> node) const;
  // Reads the listed blocks, rewrites the pointers of those that name
  // blocks, then replaces each list entry by its packed place.
  void ReadAndUpdateBlocks(std::span<std::uint32_t> blocks, std::span<std::uint8_t> buffer);
  // The geometry of a new volume over the whole partition (the block size
  // halved while the partition is too small for a journal).
  void CalculateFormatGeometry(const TargetParameters& target);
  void BuildRootLeaf(std::span<std::uint8_t> leaf) const;
  // The superblock as the packed destination has it.
  void UpdateSuperblock(std::span<std::uint8_t> block, const ReiserFSProcessor& destination) const;
  // The new bitmap and empty journal of a packed destination, then the
  // sector check.
  void FinishPacked(ReiserFSProcessor& destination, std::span<std::uint8_t> buffer);

  // The stay region, in source block numbers [sourceStart, sourceEnd) and
  // the destination's [destinationStart, destinationEnd) over the same
  // sectors; firstBitmap: the source number of the first destination bitmap
  // position inside it; rankStart: movable blocks before it; freeSlots: its
  // free blocks that are no destination bitmap position; displaced: used
  // blocks on destination bitmap positions; compactStart and compactEnd: the
  // ordinals of its ends in the packed layout.
  struct StayRegion {
    bool on = false;
    std::uint32_t sourceStart = 0, sourceEnd = 0, destinationStart = 0, destinationEnd = 0;
    std::uint32_t firstBitmap = 0, rankStart = 0, freeSlots = 0, displaced = 0;
    std::uint32_t compactStart = 0, compactEnd = 0;
  };

  State state_ = kNothingRead;
  Plan plan_ = Plan::kNothing;
  StayRegion region_;
  // On a source during a packed resize: one past the last ordinal placed.
  std::uint32_t packedEnd_ = 0;
  bool format35_ = false;
  std::uint32_t root_ = 0;
  std::uint32_t journalSize_ = 0;
  std::uint32_t firstDataBlock_ = 0;
  std::uint32_t objectIdMax_ = 0;
  std::uint32_t usedEnd_ = 0;
  std::uint32_t maxTransaction_ = 0;
  std::uint32_t nextDescriptionOffset_ = 0;
  std::uint32_t lastFlushedId_ = 0;
  std::uint32_t nextMountId_ = 0;
  // Extra hard links, symbolic links, block and character devices, sockets,
  // FIFOs: taken from and handed back through the information record.
  std::uint64_t counters_[6] = {};
  Bitmap bitmap_;
  // The bitmap as the blocks at home say it, before the replay.
  Bitmap homeBitmap_;
  BlockRemapTable remap_;
  // The full check's products: the rank index over bitmap_, the nodes that
  // name blocks, the ranks named so far and the bounds of nodes not yet read.
  std::unique_ptr<BitmapIndex> index_;
  Bitmap pointerNodes_;
  Bitmap visited_;
  std::unordered_map<std::uint32_t, NodeBounds> bounds_;
};

}  // namespace resizer
