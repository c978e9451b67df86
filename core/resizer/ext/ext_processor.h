// The ext2/3/4 processors: one class does the work, and the ext3 and ext4
// classes differ in their kind and in the feature flags they accept, which
// makes the three kinds exclusive during detection (ext4 is tried first).
//
// A source is read in two steps: ReadSuperblock checks the superblock and
// derives the geometry; ReadControlStructures reads the group descriptors
// and bitmaps and walks every inode in use, so that each block an inode
// reaches is known to lie inside the file system, to be claimed once and to
// be marked in the block bitmaps. A volume whose journal needs recovery, that
// was not unmounted cleanly or that has orphans to finish is refused before
// anything is written; the processor never repairs a source.
//
// A resize plans every change in memory first and writes afterwards: a move
// copies the blocks marked used to the new place; a grow adds block groups
// (and fills the last one) using the descriptor blocks the file system has,
// keeping the resize inode's reserved descriptor copies, checksums and
// superblock copies current; a shrink in place moves the inodes' blocks past
// the new end below it and rebuilds the extent trees and block maps that
// point at them; a move up over itself that keeps the end cuts the front
// off, leaving the blocks past the cut where they lie.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>

#include "core/codec/ext/ext_codec.h"
#include "core/resizer/generic/fs_processor.h"
#include "core/resizer/library/bitmap.h"
#include "core/resizer/library/block_remap.h"

namespace resizer {

class LinkCounter;
class RangeCollection;

// Counters of the information record past the six statistics: the limits of
// a resize, so that a processor made from the record alone can plan one.
inline constexpr int kInfoMinBlocks = 6, kInfoMaxBlocks = 7, kInfoBlocksPerGroup = 8, kInfoFirstDataBlock = 9,
                     kInfoLastGroupMinimum = 10;

// Consecutive blocks reached by inodes of one group.
struct ExtGroupRun {
  std::uint32_t first, count, group;
};

// A map block of an ext file whose contents a finished truncation changes.
struct ExtMapRewrite {
  std::uint64_t block;
  std::vector<std::uint8_t> bytes;
};

class Ext2fsProcessor : public FSProcessor {
 public:
  std::uint32_t GetType() const override { return kFSExt2; }
  void ReadSuperblock() override;
  void ReadControlStructures(std::uint32_t mode, const PartitionParameters* source) override;
  void CalculateParameters(const TargetParameters& target, FSProcessor* source) override;
  void Resize(FSProcessor& source) override;
  void Format() override;
  void GetInformation(PartitionParameters& record) override;
  void LoadInformation(const PartitionParameters& record) override;
  // Writes the label (UTF-8, 16 bytes) into every superblock copy.
  void SetVolumeLabel(const TargetParameters& target) override;
  // The used blocks; without those a restore's fix-up rebuilds when the
  // caller runs the fix-up and said so (SetKeepRebuildableBlocks(false)).
  // GetBitmapSnapshot takes them
  // from a snapshot that collects ext bitmaps (ext_backup.cpp).
  void GetBitmap(Bitmap& bitmap) override;
  void GetBitmapSnapshot(Bitmap& bitmap) override;
  // The volume as the journal's committed transactions leave it; its Commit
  // writes them home, resets the journal and clears the recover flag.
  std::unique_ptr<Fdisk::SimpleDisk> GetJournalReplayDisk() override;
  // File-level backups and restores (ext_traverse.cpp, ext_restore.cpp).
  // SetFileFilterBitmap takes the inodes a backup kept (bit n-1 for inode n);
  // FixAfterRestore then rebuilds the restored volume around them (without a
  // filter it only rewrites the superblock and descriptor copies).
  void SetFileFilterBitmap(const FileFilterArg* filter) override;
  void FixAfterRestore(const TargetParameters& target) override;
  // Walks the directory tree from the root, asking `visitor` about every
  // item; the kept inodes and their blocks become the filter and used-block
  // bitmaps. With `setUpOnly` only the visitor is stored.
  void TraverseDirectoryTree(BackupFileFilter* visitor, const std::u16string& start, bool setUpOnly) override;
  void GetFilterBitmap(const FileFilterArg* filter) override;
  // Digests of every file's metadata (ext_hash.cpp): args are the inode
  // bitmap and digest array of the previous backup (replaced by the new
  // ones) and the unchanged-blocks bitmap. GetFSBitmaps then hands out the
  // metadata bitmap and the chunk starts the same walk found.
  void GetIncrementalHash(const std::uintptr_t (&args)[3]) override;
  void GetFSBitmaps(const std::uintptr_t (&args)[2]) override;

  // ---- geometry (valid after ReadSuperblock) ----
  std::uint32_t BlockSize() const { return blockSize_; }
  std::uint32_t GroupCount() const { return groupCount_; }
  std::uint32_t BlocksPerGroup() const { return blocksPerGroup_; }
  std::uint32_t DescriptorSize() const { return descSize_; }
  std::uint32_t DescriptorBlocks() const { return descBlocks_; }
  std::uint32_t ReservedDescriptorBlocks() const { return reservedGdt_; }
  // The known features as one word (sparse_super 0x2, filetype 0x4, ...,
  // flex_bg 0x10000, metadata_csum 0x40000).
  std::uint32_t FeatureWord() const;
  // One past the highest block in use (valid after ReadControlStructures).
  std::uint32_t UsedEnd() const { return usedEnd_; }
  // The first block of a group and the blocks it has (the last may be short).
  std::uint64_t GroupFirstBlock(std::uint32_t group) const;
  std::uint32_t GroupBlocks(std::uint32_t group, std::uint64_t blockCount) const;
  // Superblock copies: every group without sparse_super, else groups 0, 1
  // and the powers of 3, 5 and 7.
  bool GroupHasSuperblock(std::uint32_t group) const;
  // Blocks at the start of a group before its own metadata: the superblock
  // copy, the descriptor table and the reserved descriptor blocks.
  std::uint32_t GroupSuperblockOverhead(std::uint32_t group) const;

 protected:
  // Flags a kind accepts (compat, incompat, ro_compat).
  struct FeatureSet {
    std::uint32_t compat, incompat, roCompat;
  };
  virtual FeatureSet AcceptedFeatures() const;
  // Whether this kind takes a volume with these features: ext2 takes what
  // fits its set, ext3 what fits its own and not ext2's, ext4 what fits
  // neither of the others (and refuses features beyond its own as an
  // unsupported version).
  virtual void CheckFileSystemFeatures() const;
  bool HasUnsupportedFeatures(const FeatureSet& set) const;
  virtual std::uint32_t MaxBlocksPerGroup() const { return 65528; }
  virtual std::uint32_t MaxLogBlockSize() const { return 2; }

  // ---- descriptor access ----
  std::uint8_t* Descriptor(std::uint32_t group);
  const std::uint8_t* Descriptor(std::uint32_t group) const;
  std::uint64_t GroupBlockBitmap(std::uint32_t group) const;
  std::uint64_t GroupInodeBitmap(std::uint32_t group) const;
  std::uint64_t GroupInodeTable(std::uint32_t group) const;
  std::uint32_t GroupFreeBlocks(std::uint32_t group) const;
  std::uint32_t GroupFreeInodes(std::uint32_t group) const;
  std::uint16_t GroupFlags(std::uint32_t group) const;
  std::uint32_t GroupUnusedInodes(std::uint32_t group) const;
  void SetGroupField(std::uint8_t* gd, std::size_t lo, std::size_t hi, std::uint64_t value, unsigned loBits) const;
  // The descriptor at `gd` as this volume sizes it.
  Codec::Ext::GroupDescT<std::uint8_t> GroupDesc(std::uint8_t* gd) const { return Codec::Ext::GroupDescAt(gd, descSize_); }
  void SetGroupFlags(std::uint8_t* gd, std::uint16_t flags) const { GroupDesc(gd).Lo().SetFlags(flags); }

  // ---- checksums ----
  bool HasMetadataChecksums() const;
  bool HasGroupChecksums() const;
  std::uint16_t DescriptorChecksum(std::uint32_t group, const std::uint8_t* gd) const;
  // Stores group `group`'s checksum in its descriptor `gd`.
  void SealDescriptor(std::uint32_t group, std::uint8_t* gd) const {
    GroupDesc(gd).Lo().SetChecksum(DescriptorChecksum(group, gd));
  }
  std::uint32_t BitmapChecksum(const std::uint8_t* bitmap, std::uint32_t bytes) const;
  void SetBlockBitmapChecksum(std::uint8_t* gd, const std::uint8_t* bitmap) const;
  void SetInodeBitmapChecksum(std::uint8_t* gd, const std::uint8_t* bitmap) const;
  std::uint32_t InodeChecksum(std::uint32_t number, const std::uint8_t* inode) const;
  void SetInodeChecksum(std::uint32_t number, std::uint8_t* inode) const;
  void SetSuperblockChecksum(std::uint8_t* sb) const;

  // ---- block I/O ----
  // Blocks as the replayed journal leaves them (ReadRawBlocks: as on disk).
  void ReadBlocks(std::uint64_t block, std::uint32_t count, std::uint8_t* buffer);
  void ReadRawBlocks(std::uint64_t block, std::uint32_t count, std::uint8_t* buffer);
  void WriteBlocks(std::uint64_t block, std::uint32_t count, const std::uint8_t* buffer);
  // Reads inode `number` (1-based) into `out` (inode-size bytes).
  void ReadInode(std::uint32_t number, std::vector<std::uint8_t>& out);
  std::uint64_t InodeBlock(std::uint32_t number, std::uint32_t& offset) const;

  // ---- reading ----
  void ReadGroupDescriptors();
  void ReadBitmaps();
  void WalkInodes();
  // Every directory entry names an inode in use, and every inode has as many
  // names as its link count says.
  void CheckLinkCounts(const std::vector<std::uint64_t>& directoryBlocks, const std::vector<std::uint16_t>& links,
                       const std::vector<bool>& inUse);
  // The block bitmap of a group whose bitmap was never written: its
  // superblock copy, descriptors and the group metadata that lies in it.
  void BuildUninitBlockBitmap(std::uint32_t group, std::uint8_t* bits) const;
  void RefuseUnlessClean() const;
  // The resize inode as the layout makes it: its double-indirect block lists
  // the reserved descriptor blocks, each of those lists its copies in the
  // groups with a superblock copy, and its block count counts them all. Lists
  // whose last copies are gone (a shrink cut off after it had dropped them)
  // are taken: resizeCutGroup_ names the first group that lost its copies.
  void CheckResizeInode(const std::uint8_t* inode);
  // Checks the 2048 bytes at the start of the partition and derives the geometry.
  void ParseSuperblock(const std::uint8_t* head);

  // ---- inode blocks and the directory tree (ext_traverse.cpp) ----
  // Whether the inode's block area maps blocks (not a fast symbolic link, a
  // device, a FIFO or a socket); inline data is refused as corrupt.
  bool InodeMapsBlocks(std::uint32_t number, const std::uint8_t* inode) const;
  // Its extended-attribute block (0: none).
  std::uint64_t InodeAttributeBlock(const std::uint8_t* inode) const;
  // Calls `data` (logical, physical, count) for every run of data blocks and
  // `map` for every indirect or extent-tree block, in file order; a block
  // outside the file system or a damaged tree raises CorruptInode. Map and
  // tree blocks are read through `read`.
  void ForEachInodeBlock(const std::uint8_t* inode, const std::function<void(std::uint64_t, std::uint8_t*)>& read,
                         const std::function<void(std::uint64_t, std::uint64_t, std::uint64_t)>& data,
                         const std::function<void(std::uint64_t)>& map) const {
    ForEachInodeBlock(inode, read, data, map, blockCount_);
  }
  // The same with blocks checked against `limit` instead of the block count.
  void ForEachInodeBlock(const std::uint8_t* inode, const std::function<void(std::uint64_t, std::uint8_t*)>& read,
                         const std::function<void(std::uint64_t, std::uint64_t, std::uint64_t)>& data,
                         const std::function<void(std::uint64_t)>& map, std::uint64_t limit) const;
  // Sets the blocks no inode owns: the boot area, every superblock copy and
  // descriptor table, the reserved descriptor blocks (unless the resize
  // inode holds them), the bitmaps and (with `tables`) the inode tables.
  void MarkFixedMetadata(Bitmap& blocks, bool tables) const;
  // Follows the orphan chain from the superblock's last orphan through the
  // inodes' deletion times: inodes without links (deletions to finish) go to
  // `orphans`, the others (truncations to finish) to `truncated`, both
  // sorted. A link outside the ordinary inodes, or a chain that meets an
  // inode twice, raises CorruptInode.
  void CollectOrphanedAndTruncatedInodes(std::vector<std::uint32_t>& orphans, std::vector<std::uint32_t>& truncated);
  // Takes out of `bitmap` what a restore's fix-up rebuilds: the data blocks
  // of the bad-block and resize inodes (with `checkInodeBlocks` each must be
  // marked, else CorruptBlockBitmap), and past group 0 the superblock and
  // descriptor copies, unused inode-table tails and groups never
  // initialised; what the volume's own metadata needs stays.
  void RemoveUnneededBlocks(Bitmap& bitmap, bool checkInodeBlocks);
  class Traversal;
  // Walks the tree with visitor_ and keeps the result (traversed_).
  void RunTraversal();
  // The primary superblock and descriptor blocks (all meta_bg copies' first).
  void InitMetadataBitmap(Bitmap& meta) const;
  // One inode of the incremental hash: its digest in `pass.md5` (the inode
  // without its access time and checksum, then its map blocks), its blocks
  // in `ranges` and in the pass's bitmaps; true when it maps any block.
  struct HashPass;
  bool HashInode(HashPass& pass, std::uint32_t number, const std::uint8_t* inode, bool metadata, bool journal,
                 RangeCollection& ranges);
  bool bitmapReady_ = false;  // the hash built filterBlocks_ as the used-block bitmap
  Bitmap metadataBlocks_;     // collected by the hash for GetFSBitmaps
  Bitmap chunkStarts_;
  // ---- restore (ext_restore.cpp) ----
  // Every superblock copy, with the classic descriptor table after those of
  // the groups it describes, and with meta_bg the three copies of each meta
  // group's descriptor block (as PlanGroupCopies lays them out).
  void WriteGroupMetadata();
  void FixAfterRestoreLight();
  // The steps of the full fix-up: what the kept inodes hold is gathered and
  // checked before anything is written, then the blocks that change (the
  // replayed journal, truncated maps, directory, extent and attribute
  // blocks), the inode tables and last the bitmaps and counts.
  struct RestoreState;
  void GatherRestoreState(RestoreState& st, std::uint32_t oldSeed);
  void CheckRestoreCounts(RestoreState& st);
  void WriteRestoredBlocks(const RestoreState& st);
  void WriteRestoredInodeTables(const RestoreState& st);
  void WriteRestoredBitmaps(const RestoreState& st);
  // Removes the entries of inodes outside the filter from a directory block
  // and counts the names of the others in `names`; true when it changed.
  bool FixDirectoryBlock(std::uint8_t* block, bool first, LinkCounter& names) const;
  // Checks the multiple-mount protection block (volumes with MMP only) and,
  // when `write`, seals it with the checksum seed of a new UUID.
  void ResealMmpBlock(bool write);
  // Stores the checksum of the extent-tree block `block` of an inode whose
  // checksums start from `seed`.
  void ResealExtentNode(std::uint32_t seed, std::uint64_t block, std::vector<std::uint8_t>& bytes);
  // Finishes the truncation the orphan list left pending for a file: as
  // ForEachInodeBlock, but only for the blocks that stay below the logical
  // blocks its size covers; the map in `inode`'s block area is cut there and every
  // map block that changes goes to `rewrites` with its new contents
  // (extent blocks sealed with `seed` when the volume has checksums). Blocks
  // let go are not read. Returns the blocks that stay (data and map).
  std::uint64_t TruncateInodeBlocks(std::uint8_t* inode, std::uint32_t seed,
                                    const std::function<void(std::uint64_t, std::uint8_t*)>& read,
                                    const std::function<void(std::uint64_t, std::uint64_t, std::uint64_t)>& data,
                                    const std::function<void(std::uint64_t)>& map, std::vector<ExtMapRewrite>& rewrites) const;
  BackupFileFilter* visitor_ = nullptr;
  std::u16string startText_;
  bool filterMode_ = false;   // SetFileFilterBitmap installed a filter
  bool traversed_ = false;    // a traversal built filterInodes_ and filterBlocks_
  Bitmap filterInodes_;       // the kept inodes, bit n-1 for inode n
  Bitmap filterBlocks_;       // the blocks a restore of the kept inodes needs

  // ---- journal (ext_journal.cpp) ----
  // Replays the committed transactions of a journal that needs recovery into
  // the remap table, once; refuses a journal it cannot follow.
  void RecoverJournal();
  // Refuses a journal whose superblock is damaged (magic, kind, block size,
  // log bounds or checksum): the kernel would not mount the volume, and a
  // copy would carry the damage to the new place.
  void CheckJournalSuperblock();
  // The journal's blocks in file order.
  void GetJournalLocation(std::vector<std::uint32_t>& blocks);
  void GetJournalInode(std::vector<std::uint8_t>& out);
  void ReadJournalBlock(std::uint64_t block, std::uint8_t* buffer);
  void RereadSuperblock();
  // Puts the journal copies of replayed blocks over `buffer` (blocks from `block`).
  void OverlayReplayed(std::uint64_t block, std::uint32_t count, std::uint8_t* buffer);
  // Writes the replayed blocks to their home numbers through `writer` (this
  // volume or a copy of it), resets the journal there and clears its recover flag.
  void WriteReplayTo(Ext2fsProcessor& writer);
  // The replay is on disk where this volume lies: reads go home again.
  void ForgetReplay();
  void ClearRecoverFlag();

  // ---- grow (ext_grow.cpp) ----
  struct PlannedWrite {
    std::uint64_t block = 0;
    std::uint32_t count = 0;          // 0: a write barrier (WritePlan)
    std::vector<std::uint8_t> bytes;  // count whole blocks; empty = zeros
  };
  // The entry that makes WritePlan put everything listed before it on the
  // disk before it writes anything listed after it.
  static PlannedWrite WriteBarrierEntry() { return PlannedWrite{}; }
  void CopyStateFrom(const Ext2fsProcessor& source);
  void PlanGrow(Ext2fsProcessor& source, std::vector<PlannedWrite>& writes);
  // The bitmaps, inode tables and descriptors of the groups a grow adds
  // (`oldGroups` to `newGroups`); returns their free blocks.
  std::uint64_t PlanNewGroups(std::uint32_t oldGroups, std::uint32_t newGroups, std::uint64_t newCount,
                              std::vector<PlannedWrite>& writes);
  // Clears the source's unreached marks from the block bitmaps a move or a
  // grow hands on (planned in `writes`), with the descriptors' and the
  // superblock's free counts; true when any bitmap changed. (A shrink gives
  // them up as it rebuilds its bitmaps.)
  bool PlanFreeingUnreached(const Ext2fsProcessor& source, std::vector<PlannedWrite>& writes);
  // The superblock and descriptor copies of every group that has them, from
  // the last group down to group 0 (the primary last); with `primaryOnly`
  // only those of the first group (and of each meta group's first group).
  void PlanGroupCopies(Ext2fsProcessor& source, std::vector<PlannedWrite>& writes, bool primaryOnly = false);
  // Clears from `copied` the inode-table blocks of the first `groups` groups
  // that no inode ever used, and marks those groups' tables as not zeroed.
  void LeaveUnusedTablesBehind(std::uint32_t groups, Bitmap& copied);
  std::uint32_t LastGroupMinimum() const;
  // `count` without a last group too small for its metadata.
  std::uint64_t TrimLastGroup(std::uint64_t count, std::uint64_t oldCount) const;
  // The largest block count a grow can reach with the descriptor blocks there are.
  std::uint64_t GrowMaximum() const;

  // ---- shrink (ext_shrink.cpp) ----
  class ShrinkAllocator;
  struct ShrinkPlan;
  class InodeRenumbering;
  // The data blocks of an inode: (logical, physical) in logical order, map
  // and tree blocks read through `read`.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> MapLogical(
      const std::uint8_t* inode, const std::function<void(std::uint64_t, std::uint8_t*)>& read) const;
  // The checksum of a directory block (leaf tail or hashed-index node).
  void SetDirectoryBlockChecksum(std::uint32_t seed, std::uint8_t* block, bool indexed, std::uint64_t logical) const;
  // Directory entries of renumbered inodes take the new numbers; the blocks
  // of renumbered directories take checksums of their new numbers.
  void RewriteDirectories(
      const std::vector<std::tuple<std::uint32_t, std::uint32_t, std::vector<std::uint8_t>>>& directories,
      const InodeRenumbering& renumber, ShrinkPlan& plan, Ext2fsProcessor& source);
  // Why a shrink to `newCount` blocks cannot be made (0 when it can): the
  // cause's id and text.
  Common::MessageId ShrinkProblem(std::uint64_t newCount, Common::WideMessage& text) const;
  // Refuses a shrink to `newCount` blocks that the plan cannot make.
  void CheckShrink(std::uint64_t newCount) const;
  // Whether group `g`'s bitmaps or inode table reach past `newCount` blocks.
  bool MetadataPast(std::uint32_t g, std::uint64_t newCount) const;
  // Whether the part of group `g` below `newCount` has a free run for its
  // two bitmaps and inode table.
  bool RoomInGroup(std::uint32_t g, std::uint64_t newCount) const;
  // The smallest block count a shrink can reach (the block count when none).
  std::uint64_t ShrinkMinimum() const;
  struct LiveInode;
  // Every inode in use of `source` but the resize inode.
  std::vector<LiveInode> ReadLiveInodes(Ext2fsProcessor& source);
  // Remaps the blocks of every inode in `inodes` as the plan moves and
  // renumbers them, moves or reseals their attribute blocks and records the
  // inodes that change in the plan; `directories` gets each directory's number
  // before and after and its bytes as they were.
  void RemapLiveInodes(Ext2fsProcessor& source, std::vector<LiveInode>& inodes, const InodeRenumbering& renumber,
                       ShrinkPlan& plan, ShrinkAllocator& alloc,
                       std::vector<std::tuple<std::uint32_t, std::uint32_t, std::vector<std::uint8_t>>>& directories);
  // Group `g`'s block bitmap for a volume of `end` blocks whose used blocks
  // are `used`; returns the group's free blocks.
  std::uint32_t BuildCutBlockBitmap(std::uint32_t g, std::uint64_t end, const Bitmap& used,
                                    std::vector<std::uint8_t>& bits) const;
  // The superblock's counts after a cut to `end` blocks in `groups` groups.
  void SetCutCounts(Ext2fsProcessor& source, std::uint64_t end, std::uint32_t groups, std::uint64_t freeTotal,
                    const Bitmap& used);
  // The plan's writes in their order: new and rewritten blocks,
  // `beforeTables`, inode-table blocks (by new number), `afterTables`, the
  // lists of `stages`, bitmaps; `moves` takes the data moves. With
  // `stages`, a write barrier ends the blocks before the tables, the
  // `afterTables` and the stages (written as one stage, in their order).
  void EmitCutPlan(ShrinkPlan& plan, std::map<std::uint64_t, std::vector<std::uint8_t>>& tableBlocks,
                   std::vector<PlannedWrite>& bitmaps, std::vector<PlannedWrite>& writes,
                   std::vector<std::pair<std::uint64_t, std::uint64_t>>& moves,
                   std::vector<PlannedWrite>* beforeTables = nullptr, std::vector<PlannedWrite>* afterTables = nullptr,
                   const std::vector<std::vector<PlannedWrite>*>& stages = {});
  // A group that stays with its bitmaps or inode table past the new end:
  // its table's old place and the new places of all three.
  struct GroupRelocation {
    std::uint32_t group;
    std::uint64_t oldTable, blockBitmap, inodeBitmap, table;
  };
  // A group's block bitmap as the claims of a shrink leave it.
  struct BitmapClaim {
    bool written = false;
    std::vector<std::uint8_t> bits;
    std::uint32_t free = 0;
  };
  // The steps of PlanShrink. The groups that stay with metadata past the end
  // and their one free run each (the moves of their inode bitmap and table
  // planned, their old places below the end freed):
  std::vector<GroupRelocation> PlanRelocations(Ext2fsProcessor& source, ShrinkPlan& plan, ShrinkAllocator& alloc);
  // The resize inode's lists for the groups that stay (in `resizeWrites`),
  // descriptor blocks given up and its block count (in the plan's inodes).
  void PlanShrinkResizeInode(Ext2fsProcessor& source, ShrinkPlan& plan, std::vector<PlannedWrite>& resizeWrites);
  // The inode-table blocks that hold the plan's changed inodes, where the
  // table lies in the new layout, and those of inodes under new numbers as
  // the volume has them; the resize inode's block goes to `resizeWrites`.
  void PlanShrinkTableBlocks(Ext2fsProcessor& source, const ShrinkPlan& plan, const InodeRenumbering& renumber,
                             const std::vector<GroupRelocation>& relocations,
                             std::map<std::uint64_t, std::vector<std::uint8_t>>& tableBlocks,
                             std::map<std::uint64_t, std::vector<std::uint8_t>>& newNumbers,
                             std::vector<PlannedWrite>& resizeWrites);
  // The block fields of descriptor `gd` as claim `c` leaves its group.
  void SetClaimedBlockFields(const BitmapClaim& c, std::uint8_t* gd);
  // The claims: block bitmaps marking every block the shrink takes, inode
  // bitmaps with the new numbers, the old layout's primary counts.
  std::vector<BitmapClaim> PlanShrinkClaims(Ext2fsProcessor& source, const ShrinkPlan& plan, ShrinkAllocator& alloc,
                                            const std::vector<GroupRelocation>& relocations, InodeRenumbering& renumber,
                                            std::vector<PlannedWrite>& claims);
  // The new layout's superblock and descriptor copies counting the bitmaps
  // as the claims left them.
  std::vector<PlannedWrite> PlanClaimedLayout(Ext2fsProcessor& source, const ShrinkPlan& plan,
                                              const std::vector<BitmapClaim>& claimed);
  // `claims`: written before anything else (the bitmaps and counts that mark
  // every block the shrink takes as used); `moves`: data blocks (from, to)
  // to copy after the claims and before the writes.
  void PlanShrink(Ext2fsProcessor& source, std::vector<PlannedWrite>& claims, std::vector<PlannedWrite>& writes,
                  std::vector<std::pair<std::uint64_t, std::uint64_t>>& moves);
  // ---- cut front (ext_front_cut.cpp) ----
  // Whether this destination is `source` with its front cut off: it starts
  // a whole number of blocks further on the same disk and ends where the
  // source ends or before, on a volume the cut handles (no bad blocks, no
  // MMP, every used block reached from an inode). A journal to
  // replay is planned through and written home before the first move.
  bool IsFrontCutOf(const Ext2fsProcessor& source) const;
  // Plans the cut: blocks that stay keep their place under numbers lowered
  // by the cut; the blocks of the groups cut off, and those where the new
  // layout puts its metadata, move to free blocks. Raises ResizeImpossible
  // (nothing written, this processor's state spent) when it cannot be made.
  // With `spareOld`, every place it picks is one the old volume leaves free.
  void PlanFrontCut(Ext2fsProcessor& source, std::vector<PlannedWrite>& writes,
                    std::vector<std::pair<std::uint64_t, std::uint64_t>>& moves, bool spareOld);
  // Where a front cut puts each new group's bitmaps and inode table (new
  // numbers), and which groups have their places.
  struct CutPlaces {
    std::vector<std::uint64_t> blockBitmap, inodeBitmap, inodeTable;
    std::vector<bool> placed;
  };
  // The steps of PlanFrontCut. The old places past the cut that can stay,
  // else (without flex_bg) the standard places or a free run of the group;
  // what is placed is marked in `taken` and `avoid`:
  void PlaceGroupMetadata(Ext2fsProcessor& source, const ShrinkPlan& plan, bool spareOld, Bitmap& taken, Bitmap& avoid,
                          CutPlaces& places);
  // With flex_bg, the groups not placed yet: a free run each, else (when
  // the old volume is not spared) the run with the fewest blocks that stay.
  void PlaceFlexGroupMetadata(const ShrinkPlan& plan, bool spareOld, Bitmap& taken, Bitmap& avoid, Bitmap& staying,
                              CutPlaces& places) const;
  // The blocks a cut would rewrite where they lie (map blocks of
  // block-mapped files, attribute blocks under metadata checksums, and
  // directory blocks when inodes take new numbers), by old number.
  void MarkRewrittenInPlace(Ext2fsProcessor& source, const std::vector<LiveInode>& inodes, std::uint32_t newGroups,
                            Bitmap& rewritten);
  // The resize inode built for the new layout, its double-indirect block at `dind`.
  void PlanCutResizeInode(Ext2fsProcessor& source, ShrinkPlan& plan, std::uint64_t dind);
  // Inode bitmaps, the inode-table blocks that move or hold changed inodes
  // (in `tableBlocks`) and zeros for moved table blocks without inodes in use.
  void PlanCutInodeTables(Ext2fsProcessor& source, const ShrinkPlan& plan, const InodeRenumbering& renumber,
                          const CutPlaces& places, std::map<std::uint64_t, std::vector<std::uint8_t>>& tableBlocks,
                          std::vector<PlannedWrite>& bitmaps, std::vector<PlannedWrite>& writes);
  // Block bitmaps, descriptors and counts of the new groups.
  void PlanCutBlockBitmaps(Ext2fsProcessor& source, const ShrinkPlan& plan, ShrinkAllocator& alloc,
                           const Bitmap& oldOnly, const CutPlaces& places, std::vector<PlannedWrite>& bitmaps);
  // Whether a write or a move of the plan lands on a block the old volume
  // uses outside the superblock and descriptor copies' places.
  bool CutWritesOverOld(const Ext2fsProcessor& source, std::uint64_t shift, const Bitmap& copyPlaces,
                        const std::vector<PlannedWrite>& writes,
                        const std::vector<std::pair<std::uint64_t, std::uint64_t>>& moves) const;
  // A journal whose log is empty and whose superblock `jsb` (block
  // journal[0]) lies on a block in `avoid`: its first and last blocks
  // change places (`writes`: the superblock's copy over the last block, the
  // journal's inode naming it, the superblock's copy of the journal's map),
  // when the new map fits the inode. False (nothing planned) otherwise.
  bool PlanJournalSwap(const std::vector<std::uint32_t>& journal, const std::vector<std::uint8_t>& jsb,
                       const Bitmap& avoid, std::vector<PlannedWrite>& writes);
  // The block bitmaps of the groups whose marks change to what `marks` has,
  // then the primary descriptor blocks that count them, into `out`.
  void PlanBitmapsAndDescriptors(const Bitmap& marks, std::vector<PlannedWrite>& out);
  // The blocks of files of this volume under the superblock and descriptor
  // copies of the front cut `cut`, `shift` blocks further on, into
  // `places`, or true with `swap` planned when a journal's superblock lies
  // there and PlanJournalSwap moves it.
  bool FileBlocksUnderCopies(const Ext2fsProcessor& cut, std::uint64_t shift, Bitmap& places,
                             std::vector<PlannedWrite>& swap);
  // The superblock and descriptor copies of the front cut `cut` (planned
  // from this volume) that lie on blocks of files here would change this
  // volume while the partition table still names it. Plans ordinary moves
  // of those blocks inside this volume, each step leaving it whole (at worst
  // with blocks marked used that nothing uses and counts below the truth):
  // `claims` mark the copies' blocks (free here and in the cut's plan),
  // `moves` copy the blocks there, and `writes` hold the new map and tree
  // blocks, then the one write per file that switches it to the copies, then
  // the bitmaps and counts that free the old places, write barriers between
  // the stages. The blocks of a journal with an empty log stay (only its
  // superblock is read), and its superblock moves by PlanJournalSwap when
  // it can (`writes` alone then; the next call plans the rest). False
  // (nothing planned, nothing changed) when no such place holds a file's
  // block, or one holds what cannot move so (an attribute block several
  // inodes share) or no room is left; group metadata there stays.
  bool PlanFreeingCopyPlaces(const Ext2fsProcessor& cut, std::vector<PlannedWrite>& claims,
                             std::vector<std::pair<std::uint64_t, std::uint64_t>>& moves,
                             std::vector<PlannedWrite>& writes);
  // Before a front cut that spares the old volume (this processor, planned
  // from `source`): the superblock and descriptor copies (and with meta
  // block groups the descriptor blocks) that would be written over blocks
  // of files of the old volume, the journal's superblock among them, while
  // the partition table still names it. Those blocks move inside the old
  // volume (PlanFreeingCopyPlaces, written by `throughSource`), and the
  // source is read again; false when nothing had to move. Stopped anywhere
  // before the table is written, the old volume is then whole: the copies
  // go only over what it leaves free, over its own backup copies (read only
  // when its primary ones fail) and over the log of its empty journal.
  bool FreeCopyPlaces(Ext2fsProcessor& source, const std::function<void(const std::function<void()>&)>& throughSource);
  // Orders a cut's `writes` and superblock and descriptor `copies` into
  // `writes`: those over blocks the old volume `source` uses go after all
  // others, the primary superblock after every write the new volume is read
  // through, the backup copies over the old volume's blocks after it.
  void OrderFrontCutWrites(const Ext2fsProcessor& source, std::vector<PlannedWrite>& writes,
                           std::vector<PlannedWrite>& copies) const;
  // Writes `claims` (when given), copies the data moves (read from
  // `source`) and writes the planned blocks, all through `target`.
  void WritePlan(Ext2fsProcessor& source, Ext2fsProcessor& target,
                 std::vector<std::pair<std::uint64_t, std::uint64_t>>& dataMoves,
                 const std::vector<PlannedWrite>& writes, const std::vector<PlannedWrite>* claims = nullptr);
  void RemapBlockMap(std::uint8_t* inode, ShrinkPlan& plan, ShrinkAllocator& alloc, Ext2fsProcessor& source);
  void RebuildExtents(std::uint32_t number, std::uint8_t* inode, ShrinkPlan& plan, ShrinkAllocator& alloc,
                      Ext2fsProcessor& source);

  // ---- a new file system (ext_format.cpp) ----
  // Lays out, allocates and writes a file system planned by PlanNewFileSystem.
  class NewFileSystem;
  // The geometry of a new file system for the placement: block size, groups,
  // inode tables, a journal for ext3 and ext4, the counts.
  void PlanNewFileSystem(const TargetParameters& target);
  // Fits inode tables and metadata into the group and block counts; false
  // (counts as on entry) when they cannot hold them.
  bool FitNewLayout(std::uint32_t bytesPerInode, bool minimal, std::uint32_t tableTotal);
  // Data blocks plus the block-map or extent-tree blocks a file of them needs
  // at most.
  std::uint32_t BlocksWithMap(std::uint32_t dataBlocks) const;
  std::uint32_t journalLength_ = 0;   // data blocks of the journal a format makes (0: none)
  std::uint32_t usedDataBlocks_ = 0;  // blocks a new file system uses besides its metadata

  // Superblock fields.
  std::uint64_t SbBlockCount() const;
  void SbSetBlockCount(std::uint8_t* sb, std::uint64_t value) const;
  std::uint64_t SbFreeBlocks(const std::uint8_t* sb) const;
  void SbSetFreeBlocks(std::uint8_t* sb, std::uint64_t value) const;
  std::uint64_t SbReservedBlocks(const std::uint8_t* sb) const;
  void SbSetReservedBlocks(std::uint8_t* sb, std::uint64_t value) const;

  std::vector<std::uint8_t> boot_;  // bytes 0..1023 of the partition
  std::vector<std::uint8_t> sb_;    // the 1024-byte superblock
  std::vector<std::uint8_t> gdt_;   // group count x descriptor size
  Codec::Ext::SuperBlock super_;    // decoded from sb_ (pointers into it)
  std::uint32_t blockSize_ = 0;
  std::uint32_t blocksPerGroup_ = 0;
  std::uint32_t inodesPerGroup_ = 0;
  std::uint32_t inodeSize_ = 0;
  std::uint32_t inodesPerBlock_ = 0;
  std::uint32_t itableBlocks_ = 0;
  std::uint32_t groupCount_ = 0;
  std::uint32_t descSize_ = 32;
  std::uint32_t descBlocks_ = 0;
  std::uint32_t reservedGdt_ = 0;
  std::uint32_t firstDataBlock_ = 0;
  std::uint32_t inodesCount_ = 0;
  std::uint32_t freeInodes_ = 0;
  std::uint32_t firstIno_ = 11;
  std::uint32_t journalInode_ = 0;  // 0 = no journal
  std::uint64_t journalBlocks_ = 0;
  std::uint32_t usedEnd_ = 0;
  std::uint32_t resizeDind_ = 0;  // the resize inode's double-indirect block (0: none)
  static constexpr std::uint32_t kNoCut = ~0u;
  std::uint32_t resizeCutGroup_ = kNoCut;  // see CheckResizeInode
  // Limits of a resize, kept in the information record (counters 6 to 9).
  std::uint64_t minBlocks_ = 0;
  std::uint64_t maxBlocks_ = 0;
  std::uint32_t lastGroupMinimum_ = 0;
  std::uint32_t checksumSeed_ = 0;
  bool controlRead_ = false;
  // The journal: replayed into remap_ (committed blocks -> journal copies);
  // recoverOnDisk_ while the superblock on disk still asks for recovery.
  BlockRemapTable remap_;
  bool replayed_ = false;
  bool recoverOnDisk_ = false;
  std::uint64_t journalSuperblock_ = 0;  // its block; 0 = not known
  std::uint32_t newJournalSequence_ = 0;
  Bitmap used_;                                // the union of the block bitmaps
  Bitmap inodeBlocks_;                         // blocks reached from inodes (data, maps, trees, attributes)
  // Blocks the bitmaps mark in use that neither the group metadata nor any
  // inode reaches (a stopped run's claims): empty when a feature may own
  // blocks the walk does not see.
  Bitmap unreached_;
  // The blocks the inodes of groups past the first reach, in group order
  // (an attribute block counts for the first inode that names it).
  std::vector<ExtGroupRun> laterGroupBlocks_;
  // Blocks below `end` reached by the inodes of group `from` and later.
  std::uint64_t BlocksOfGroupsFrom(std::uint32_t from, std::uint64_t end) const;
  std::vector<std::vector<std::uint8_t>> blockBitmaps_;  // per group, as on disk (or built)
  // A descriptor's free count or bitmap checksum disagreed with its block
  // bitmap (a stopped run's): the descriptors in memory follow the bitmaps,
  // and a resize writes them.
  bool descriptorsApart_ = false;
  std::uint64_t counters_[6] = {};  // regular files, directories, symlinks, devices, FIFOs/sockets, xattr blocks
};

class Ext3fsProcessor : public Ext2fsProcessor {
 public:
  std::uint32_t GetType() const override { return kFSExt3; }

 protected:
  FeatureSet AcceptedFeatures() const override;
  void CheckFileSystemFeatures() const override;
};

class Ext4fsProcessor : public Ext3fsProcessor {
 public:
  std::uint32_t GetType() const override { return kFSExt4; }

 protected:
  FeatureSet AcceptedFeatures() const override;
  void CheckFileSystemFeatures() const override;
  std::uint32_t MaxBlocksPerGroup() const override { return 524280; }
  std::uint32_t MaxLogBlockSize() const override { return 6; }
};

}  // namespace resizer
