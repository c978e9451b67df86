// resizer::JFSProcessor, kind 3: JFS aggregates with an inline log, a 4 KiB
// page size and the fsck work area and the log at the end, right after the
// blocks the block map describes.
//
// The processor reads and checks the primary superblock, reads the block map
// into a used-block bitmap, exchanges its counters through the information
// record and sets the label in both superblocks. Block numbers and counts are
// 32-bit; an aggregate of 2^32 blocks or more is refused when it is read.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/resizer/generic/fs_processor.h"
#include "core/resizer/jfs/fs_jfs_xtree.h"
#include "core/resizer/library/bitmap.h"

namespace resizer {

class JfsMoveFence;

class JFSProcessor : public FSProcessor {
 public:
  JFSProcessor();
  ~JFSProcessor() override;
  std::uint32_t GetType() const override;
  void ReadSuperblock() override;
  // Mode bit 0: the quick read (block map and inode counts). Otherwise the
  // counters of `source` when it is given, else the full check.
  void ReadControlStructures(std::uint32_t mode, const PartitionParameters* source) override;
  void CalculateParameters(const TargetParameters& target, FSProcessor* source) override;
  // Copies or moves the source aggregate, keeping its size (fs_jfs_resize.cpp).
  void Resize(FSProcessor& source) override;
  void Format() override;
  void GetInformation(PartitionParameters& record) override;
  void LoadInformation(const PartitionParameters& record) override;
  void SetVolumeLabel(const TargetParameters& target) override;
  // An aggregate left mounted gets its log replayed into its home places
  // (write mode of RecoverJournal); a clean one is left alone.
  void FixAfterRestore(const TargetParameters& target) override;
  // The used blocks of the aggregate (n + fsck length + log length bits): the
  // caller receives the processor's bitmap.
  void GetBitmap(Bitmap& bitmap) override;

  // Reads the block map into `bitmap` (n + fsck length + log length bits) and
  // sets the free-block count; the inline log's blocks are set.
  void LoadBitmap(Bitmap& bitmap);
  // Converts the working map of one dmap page into `bitmap` from the dmap's
  // first block on, below min(`blocks`, the bitmap's bit count); returns the
  // dmap's first block.
  std::uint64_t DMapToBitmap(Bitmap& bitmap, std::uint32_t blocks, std::span<const std::uint8_t, 4096> page);

  // The full check: walks the fileset inode map, every inode in use and every
  // tree below them, builds the used-block bitmaps and the inode structures
  // from what the metadata references, and compares the result with the
  // block map. Nothing is written.
  void DoReadControlStructures();
  // Re-reads the superblock and checks the inline log's superblock. When the
  // aggregate was left mounted and its log is not marked replayed, the log's
  // committed transactions are replayed: in overlay mode nothing is written
  // and every later ReadMetadataBlocks sees the replayed bytes (and, unless
  // the aggregate is marked for a repair, the inode structures are rebuilt
  // from the replayed inode map); in write mode the replayed pages, the
  // rebuilt block and inode maps, a clean superblock and a replayed log are
  // written, all at the end. Returns true when the inode structures were
  // rebuilt.
  bool RecoverJournal(bool overlay);
  // Reads `count` blocks of metadata from `block` into `buffer`, with the
  // pieces of a replay in overlay mode laid over them.
  void ReadMetadataBlocks(std::uint32_t block, std::uint32_t count, AlignedBuffer& buffer);
  // Reads the blocks of `list` into consecutive block-sized places of
  // `buffer`, one ReadMetadataBlocks per run of consecutive block numbers.
  void ReadBlockList(const std::uint32_t* list, std::uint32_t count, AlignedBuffer& buffer);
  // Pieces of replayed metadata that reads see (overlay mode).
  std::size_t ReplayPieceCount() const { return replay_.size(); }
  // Rebuilds the free-slot list of a directory-tree page (or of a root in an
  // inode, 288 bytes) from the slots its entries use.
  static void InitDtreeFreeList(std::span<std::uint8_t> node, bool root, std::uint32_t blockSize);

  // Hands every leaf entry of the extent tree below `root` (an inode's root
  // or a tree page) to `visit` in order, and the block of every page below
  // the root to `onPage` before its entries (pages read through the replay
  // overlay). A malformed node is CorruptInode.
  void WalkXtree(std::span<const std::uint8_t> root, const std::function<void(const JfsExtent&)>& visit,
                 const std::function<void(std::uint32_t)>& onPage = {});
  // Hands every inode in use, with its number, to `visit` (the full check
  // runs first when it has not).
  void VisitUsedInodes(const std::function<void(std::uint32_t, std::span<const std::uint8_t, 512>)>& visit);

  // Rewrites a directory-tree page (or a root in an inode, 288 bytes): every
  // leaf entry's inode number through `inode`, every child page and, of a
  // page, its own, next and previous page through `page`; of a root, the
  // parent's inode number.
  static void RemapDtreeNode(std::span<std::uint8_t> node, bool root, std::uint32_t blockSize,
                             const std::function<std::uint32_t(std::uint32_t)>& inode,
                             const std::function<std::uint32_t(std::uint32_t)>& page);
  // Rewrites the directory-tree page of every slot in use of a directory
  // index table (12 slots in the inode, 512 in a table page) through `page`;
  // a slot of an entry kept in the root names no page and stays.
  void RemapDirTable(std::span<std::uint8_t> table, std::uint32_t nextIndex,
                     const std::function<std::uint32_t(std::uint32_t)>& page) const;

  // The compact index of inode `number` (32 per allocated inode extent, in
  // extent order), or kNone32 when its extent is not allocated.
  std::uint32_t InoSrc2Used(std::uint32_t number) const;

  // Counters of the full check.
  std::uint32_t RegularFiles() const { return regularFiles_; }
  std::uint32_t Directories() const { return directories_; }
  std::uint32_t RegularLinks() const { return regularLinks_; }
  std::uint32_t Symlinks() const { return symlinks_; }
  std::uint32_t DataBlocks() const { return dataBlocks_; }
  std::uint32_t DirectoryPages() const { return directoryPages_; }
  std::uint32_t InteriorPages() const { return interiorPages_; }
  std::uint32_t MisplacedExtents() const { return misplacedExtents_; }
  std::size_t InodeExtentCount() const { return inodeExtents_.size(); }
  const std::vector<std::uint32_t>& InodeMapPages() const { return inodeMapPages_; }

  // Geometry, for the other JFS parts and the tests.
  std::uint32_t BlockSize() const { return sectorSize_ * sectorsPerBlock_; }
  std::uint32_t BlocksPerPage() const { return 4096 / BlockSize(); }
  std::uint32_t FixedAreaEnd() const { return fixedAreaEnd_; }
  std::uint32_t MetadataAreaEnd() const { return metadataAreaEnd_; }
  std::uint32_t AllocationGroupSize() const { return agSize_; }
  std::uint32_t LogStart() const { return logStart_; }
  std::uint32_t LogLength() const { return logLength_; }
  std::uint32_t FsckStart() const { return fsckStart_; }
  std::uint32_t FsckLength() const { return fsckLength_; }
  std::uint32_t InodeCount() const { return inodeCount_; }
  std::uint32_t FreeInodes() const { return freeInodes_; }
  std::uint32_t StateWord() const { return state_; }
  // Whether the superblock's page holds the record of a move over itself
  // that an earlier run stopped after it had set aside the writes that
  // finish it (fs_jfs_fence.h): only that same move may follow.
  bool MovePending() const { return pendingMove_.has_value(); }

  // An inode of the aggregate's own metadata (block map, inode maps): a
  // journaled regular file of fileset 1, link count and generation 1, with an
  // extent-tree root.
  static bool IsAggregateMetadataInode(std::span<const std::uint8_t, 512> inode);
  // The first block after the fixed metadata of an aggregate of `blocks`
  // blocks of `blockSize` bytes.
  static std::uint32_t FixedAreaEndFor(std::uint32_t blocks, std::uint32_t blockSize);

 private:
  std::uint64_t PageSector(std::uint64_t byteOffset) const { return byteOffset / sectorSize_; }
  void ReadPage(std::uint64_t byteOffset, AlignedBuffer& page);
  // The inode count and the counter row of an information record.
  void TakeCounters(const PartitionParameters& record);

  // ---- copy and move (fs_jfs_resize.cpp) ----
  // The destination of a copy or move takes the geometry and counters of the
  // checked source; a partition too small for the aggregate, another sector
  // size or another requested block size is ResizeImpossible.
  void TakeGeometryOf(const TargetParameters& target, FSProcessor& source);
  // The blocks a resize of this source needs free in a destination's data
  // area (from the block counts alone, so also for a source known only by
  // its information record).
  std::uint64_t BlocksToKeep() const;
  // Resizes this checked source into `destination` (fs_jfs_copy.cpp), which
  // may overlap it on the same disk when both number their blocks on the same
  // sectors. With `planOnly` it stops after every decision is made and
  // before anything is written (a refusal is thrown from there).
  void ResizeTo(JFSProcessor& destination, bool planOnly = false);
  // The steps of one such resize and what they share (fs_jfs_copy.cpp).
  class ResizeRun;
  // The last steps of the resize on the destination: the block map from its
  // claimed blocks (blockBitmap_), then the partition's first 32 KiB (a
  // boot loader kept there) and both superblocks.
  void WriteResizedBlockMap();
  void WriteResizedStart(const AlignedBuffer& start, std::uint32_t stamp, const std::uint8_t (&logId)[16]);
  // The destination takes the source's geometry and counters: a copy or a
  // move that keeps every block where it is in the aggregate.
  void TakeSameGeometry(JFSProcessor& source);
  // Copies every used block of the source to the same block here.
  void CopyWhole(JFSProcessor& source);
  bool resized_ = false;  // the destination of a resize, not of a move
  // A move to higher sectors over itself that keeps the size goes through
  // the resize (only the blocks in the way move, nothing the old aggregate
  // needs is overwritten before the new one is complete); when the resize
  // refuses, the block copy moves it.
  bool movedWhole_ = false;
  // The source's log was written home by this resize (said with a failure).
  bool logWrittenHome_ = false;

  // ---- the fence of a resize over itself (fs_jfs_fence.cpp) ----
  // What the old aggregate needs until a new one over it is complete: its
  // fixed metadata, log, inode extents, inode-map pages and every block in
  // use (read by the full check).
  Bitmap OldAggregateNeeds() const;
  // Puts up the fence on a destination while it lives (none for a null
  // `needed`): block b of the destination is block b + `shift` of the old
  // aggregate.
  class FenceGuard {
   public:
    FenceGuard(JFSProcessor& destination, const Bitmap* needed, std::int64_t shift);
    ~FenceGuard();
    FenceGuard(const FenceGuard&) = delete;
    FenceGuard& operator=(const FenceGuard&) = delete;

   private:
    JFSProcessor& destination_;
  };
  // The destination's writes and reads while a resize runs: through the
  // fence, when there is one.
  void PutSectors(std::uint64_t first, std::uint64_t count, std::span<const std::uint8_t> bytes);
  void GetSectors(std::uint64_t first, std::uint64_t count, std::span<std::uint8_t> bytes);
  void PutBlockList(std::span<const std::uint32_t> blocks, std::span<const std::uint8_t> bytes);
  // At the resize's end: the held-back writes set aside in blocks both
  // aggregates leave free, the record naming them written into the old
  // superblock's page, then the writes themselves, each step after a write
  // barrier. Where there is no room to set them aside, or the held-back
  // writes would cover the old aggregate's fixed metadata (where the record
  // and the old block map lie), they are written without the record.
  void SwitchThroughFence(JFSProcessor& source);
  // The record of a stopped move, from the superblock's page.
  struct PendingMove {
    std::int64_t offset = 0;  // bytes of the new aggregate's start past the old one's
    std::uint64_t partitionSectors = 0, fsSectors = 0;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;  // old blocks holding the stream
    std::uint64_t streamBytes = 0;
    std::uint32_t streamCrc = 0, superblockCrc = 0;
    std::vector<std::uint8_t> stream;  // read by ReadPendingMove
  };
  void ParseMoveMarker(std::span<const std::uint8_t, 4096> page);
  // Checks that the old aggregate has not changed since the record was
  // written and reads the set-aside writes; a mismatch refuses.
  void ReadPendingMove();
  // Writes the set-aside writes of the source's record here (the
  // destination the record names) and reads the finished aggregate.
  void FinishMove(JFSProcessor& source);
  [[noreturn]] static void RefuseMovedBefore(const Common::ErrorLocation& where);
  std::optional<PendingMove> pendingMove_;
  bool finishMove_ = false;
  std::unique_ptr<JfsMoveFence> fence_;

  // ---- the layout and format of a new aggregate (jfs_format.cpp) ----
  // The geometry of an aggregate filling the partition (or as small as its
  // used blocks allow, `minimal`), with blocks of `wantedSectorsPerBlock`
  // sectors (0: a page), whose data area has `kept` blocks free for what a
  // resize brings in (ResizeImpossible when the partition is too small).
  void LayOut(std::uint32_t wantedSectorsPerBlock, bool minimal, std::uint64_t kept = 0);
  // log2 of the allocation-group size for the block count.
  std::uint32_t AllocationGroupShift() const;
  // Pages of the block-map file.
  std::uint32_t BlockMapPages() const;
  // The allocation-group geometry fields of a block-map control page.
  void SetAgGeometry(std::span<std::uint8_t, 4096> controlPage) const;
  // Writes whole sectors at a byte offset and advances the progress.
  void WriteBytesAt(std::uint64_t byteOffset, const std::uint8_t* data, std::size_t bytes);
  void FormatLog(std::uint8_t (&identifier)[16]);
  void FormatAggregateInodes(std::uint32_t stamp);
  // One inode of a 16 KiB table: data kind 1 or 2 one extent at `dataAt`,
  // 3 none; addresses in bytes.
  void InitInode(std::uint8_t* table, std::uint32_t fileset, std::uint32_t number, std::uint64_t dataAt,
                 std::uint64_t tableAt, std::uint64_t size, std::uint32_t mode, int kind, std::uint32_t stamp);
  void CreateInodeMapDefault(std::uint32_t fileset, std::uint64_t controlAt, std::uint64_t extentAt,
                             std::uint32_t inUse);
  // Fills the dmap pages from the used blocks of blockBitmap_.
  void InitDmapPages(std::uint8_t* pages, std::uint32_t count);
  void BuildBmapControlPage(std::uint8_t* page);
  void BuildDmapTree(std::uint8_t* pages, std::uint32_t level, std::uint64_t first, std::uint64_t blocks,
                     std::uint32_t& counter, std::int8_t& root);
  void BuildSuperblock(std::uint8_t* page, std::uint32_t stamp, const std::uint8_t (&logId)[16]);

  // ---- the log replay (jfs_log.cpp, jfs_log_maps.cpp) ----
  class LogProcessor;
  friend class LogProcessor;
  // Copies the `count` words of log data that end at log position
  // `position` (page x 4096 + offset) into `destination` and moves the
  // position back over them, from log page 2 to the log's last page; returns
  // the log pages stepped back over.
  std::uint32_t ReadLogWords(std::uint32_t count, std::uint8_t* destination, std::uint32_t& position);
  // Lays the replayed pieces over blocks [block, block + count) in `bytes`.
  void LayReplayPieces(std::uint32_t block, std::uint32_t count, std::span<std::uint8_t> bytes);
  // The first block of log page `page`.
  std::uint64_t LogPageBlock(std::uint32_t page) const { return logStart_ + std::uint64_t{page} * BlocksPerPage(); }

  // ---- the full check (jfs_check.cpp) ----
  // True when [first, first + count) lies in [0, n) and is free in both
  // used-block bitmaps.
  bool UnionFree(std::uint64_t first, std::uint64_t count) const;
  // Claims the blocks of an extent for `bitmap` (and `also`): free before,
  // else CorruptBlockBitmap.
  void Claim(std::uint64_t first, std::uint64_t count, Bitmap& bitmap, Bitmap* also = nullptr);
  void LoadIagBlocks(bool mark);
  void ScanInodeMapTree(std::span<const std::uint8_t> node, std::int64_t& counter, bool mark, bool primary, int depth);
  void LoadFilesetMetadata();
  bool ProcessInode(std::span<const std::uint8_t, 512> inode, std::uint32_t expected);
  int GetXtreeLevel(std::span<const std::uint8_t> root);
  int GetDtreeLevel(std::span<const std::uint8_t> root);
  void ScanXtree(std::span<const std::uint8_t> node, std::uint64_t& counter, int level, bool tableMode,
                 std::uint32_t nextIndex);
  void ScanDtree(std::span<const std::uint8_t> node, int level, bool root);
  void WalkXtreeNode(std::span<const std::uint8_t> node, int level, const std::function<void(const JfsExtent&)>& visit,
                     const std::function<void(std::uint32_t)>& onPage);
  void ScanDirTable(std::span<const std::uint8_t> table, std::uint32_t count);
  void CompareWithBlockMap();

  std::uint32_t sectorsPerPage_ = 0;
  std::uint32_t reservedBlocks_ = 0;
  std::uint32_t version_ = 0;
  std::uint32_t time_ = 0;
  std::uint32_t compress_ = 0;
  std::uint32_t superFlags_ = 0;
  std::uint32_t state_ = 0;
  std::uint32_t agSize_ = 0;
  std::uint32_t fixedAreaEnd_ = 0;
  std::uint32_t metadataAreaEnd_ = 0;
  std::uint16_t sectorFactor_ = 0;
  std::uint32_t blockUnits512_ = 0;
  std::uint32_t inodeCount_ = 0;
  std::uint32_t freeInodes_ = 0;
  std::uint32_t logStart_ = 0;
  std::uint32_t logLength_ = 0;
  std::uint32_t logSerial_ = 0;
  std::uint32_t fsckStart_ = 0;
  std::uint32_t fsckLength_ = 0;
  bool controlStructuresRead_ = false;

  Bitmap onDiskBitmap_;
  Bitmap blockBitmap_;
  Bitmap blockBitmap2_;

  // The counters of the full check, in the order of the information record's
  // counter row (from the second slot on).
  std::uint32_t regularFiles_ = 0;
  std::uint32_t directories_ = 0;
  std::uint32_t regularLinks_ = 0;
  std::uint32_t symlinks_ = 0;
  std::uint32_t blockDevices_ = 0;
  std::uint32_t charDevices_ = 0;
  std::uint32_t sockets_ = 0;
  std::uint32_t fifos_ = 0;
  std::uint32_t dataBlocks_ = 0;
  std::uint32_t directoryPages_ = 0;
  std::uint32_t interiorPages_ = 0;
  std::uint32_t misplacedExtents_ = 0;

  Bitmap usedInodes_;    // by compact index
  Bitmap freedInodes_;   // marked allocated, found not in use (during the check)
  Bitmap extentBitmap_;  // one bit per IAG extent slot
  std::vector<std::uint32_t> inodeMapPages_;           // control page, then IAG 0, 1, ...
  std::vector<std::uint32_t> primaryInteriorPages_;    // of the primary inode-map tree
  std::map<std::uint32_t, std::uint32_t> inodeExtentMap_;  // first inode -> first block
  std::map<std::uint32_t, std::uint32_t> inodeExtents_;    // first block -> first inode
  // The replay overlay: pieces of replayed metadata keyed by (page block,
  // byte offset in the page), with the log position where their bytes end.
  struct ReplayPiece {
    std::uint16_t kind = 0;        // the record's page kind
    std::uint16_t length = 0;      // bytes
    std::uint32_t logPosition = 0;
    bool clearEntryFlags = false;  // extent-tree entries: drop the new/extended flags
  };
  std::map<std::pair<std::uint64_t, std::uint32_t>, ReplayPiece> replay_;
  std::uint32_t logPages_ = 0;  // of the log whose pieces the overlay holds
  std::uint32_t cachedLogPage_ = 0;
  AlignedBuffer logPage_;

  // Page buffers of the tree levels below a root, and one for directory
  // index-table pages.
  AlignedBuffer levels_[5];
};

}  // namespace resizer
