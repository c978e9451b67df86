// resizer::FSProcessor: the base of every file-system processor. One object
// stands for one file system at one place on one disk: it reads the file
// system's header and metadata, describes it in a PartitionParameters record,
// computes the geometry of a destination, copies or resizes a source into
// itself, formats, sets labels and hands out bitmaps of used blocks.
//
// The base holds the placement and the generic geometry and does all sector
// I/O: every transfer is checked against the file system's bounds and the
// buffer's alignment, counted when written, and followed by a look at the
// caller's cancellation byte (so a cancelled processor stops after the
// transfer in progress).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "core/include/fdisk/ver2/simpdisk.h"
#include "core/resizer/generic/partition_parameters.h"
#include "core/resizer/library/bitmap.h"
#include "core/resizer/library/copy_pipeline.h"
#include "core/resizer/library/file_filter.h"
#include "core/resizer/library/progress.h"

namespace resizer {

// The filter value handed through an operation record: what a file-level
// backup kept, in the processor's own terms (FAT: the first clusters of the
// kept files and directories). `SetFileFilterBitmap` reads it, and a filter is
// present when it holds bits; `GetFilterBitmap` fills it.
struct FileFilterArg {
  Bitmap* bitmap = nullptr;
  bool Present() const { return bitmap != nullptr && bitmap->BitCount() != 0; }
};

struct ShiftPlan;  // shift_move.cpp

// What a shift (FSProcessor::ShiftOverItself) copies: every sector below
// `start`, and from there the sectors of the blocks of `blockSectors` sectors
// that `used` marks (every sector without a bitmap).
struct ShiftedBlocks {
  const Bitmap* used = nullptr;
  std::uint32_t blockSectors = 1;
  std::uint64_t start = 0;
};

class FSProcessor : public CopyTarget {
 public:
  FSProcessor();
  virtual ~FSProcessor();
  FSProcessor(const FSProcessor&) = delete;
  FSProcessor& operator=(const FSProcessor&) = delete;

  // ---- virtual operations ----
  virtual std::uint32_t GetType() const = 0;
  // Reads and checks the file-system header and fills the geometry.
  virtual void ReadSuperblock() = 0;
  // Loads and checks the metadata; `mode` 0 to 3, `source` the source's
  // complete information record or null.
  virtual void ReadControlStructures(std::uint32_t mode, const PartitionParameters* source) = 0;
  // Fixes this (destination) processor's geometry.
  virtual void CalculateParameters(const TargetParameters& target, FSProcessor* source) = 0;
  // Copies or resizes `source` into this processor's place.
  virtual void Resize(FSProcessor& source) = 0;
  virtual void Format() = 0;
  virtual void SetFileFilterBitmap(const FileFilterArg* filter);
  virtual void FixAfterRestore(const TargetParameters& target);
  virtual void GetInformation(PartitionParameters& record);
  virtual void LoadInformation(const PartitionParameters& record);
  virtual void SetVolumeLabel(const TargetParameters& target);
  // One bit per block, set = used.
  virtual void GetBitmap(Bitmap& bitmap) = 0;
  virtual void GetBitmapSnapshot(Bitmap& bitmap);
  // The journal-replayed view of the file system; the caller owns it.
  virtual std::unique_ptr<Fdisk::SimpleDisk> GetJournalReplayDisk();
  virtual void GetIncrementalHash(const std::uintptr_t (&args)[3]);
  virtual void GetFSBitmaps(const std::uintptr_t (&args)[2]);
  // Start sectors of the fixed metadata areas; the last is the first sector of
  // the block area.
  virtual void GetMetadataRegions(NumberArray& regions);
  virtual void TraverseDirectoryTree(BackupFileFilter* visitor, const std::u16string& startId, bool hash);
  virtual void GetFilterBitmap(const FileFilterArg* filter);
  virtual void SetExcludePagefiles(bool exclude);
  // Whether what ReadControlStructures (mode 0, no file filter) leaves in the
  // processor can serve a resize of the same, unchanged volume later, so that
  // the resize need not read the volume again (see resizer::KeptRead).
  virtual bool ServesLaterResize() const { return false; }

  // ---- placement and I/O ----
  // `sectors` becomes both the partition's and the file system's size. A
  // non-zero sector size must match the disk's; zero takes the disk's. A
  // null cancel flag selects the never-set flag. The disk may be null for a
  // processor that only calculates.
  void SetPlacement(Fdisk::SimpleDisk* disk, std::uint32_t sectorSize, std::uint64_t startSector,
                    std::uint64_t sectors, std::uint8_t* cancelFlag, std::uint64_t trackedSector);
  // Points a processor that has read its volume at another object reaching
  // the same sectors, with the caller's cancel flag and tracked sector; the
  // geometry its read found stays.
  void RebindPlacement(Fdisk::SimpleDisk* disk, std::uint8_t* cancelFlag, std::uint64_t trackedSector);
  // Sector I/O relative to the start of the file system.
  void Read(std::uint64_t first, std::uint64_t count, std::span<std::uint8_t> buffer);
  void Write(std::uint64_t first, std::uint64_t count, std::span<const std::uint8_t> buffer);
  // Blocks of a list whose data lie one after the other; runs of consecutive
  // blocks become single transfers.
  void ReadBlockList(std::span<const std::uint32_t> blocks, std::span<std::uint8_t> buffer);
  void WriteBlockList(std::span<const std::uint32_t> blocks, std::span<const std::uint8_t> buffer) override;
  void WriteSectorsAndAdvance(std::uint64_t first, std::uint64_t count, std::span<const std::uint8_t> buffer) override;
  // Progress units done = sectors written; reports past the next boundary.
  void AdvanceProgress();
  void CheckSectorsCopied() const;
  // Files open on the live volume behind a snapshot disk.
  std::vector<std::uint64_t> GetOpenFiles();
  void DisableCancel();
  // Same disk (the same sectors, however many objects reach them) and
  // intersecting ranges [start, start + fsSectors).
  bool OverlapsWith(const FSProcessor& other) const;
  void SetProgressTarget(ResizerCallback* receiver, std::uint64_t* counter, std::uint32_t firstStep,
                         std::uint32_t endStep);
  // The target's write barrier (TargetParameters::writeBarrier).
  void SetWriteBarrier(Common::Error (*barrier)()) { writeBarrier_ = barrier; }
  // Runs the write barrier, if any; a failed flush is a failed write.
  void WriteBarrier();
  // Sectors per track (low 16 bits) and heads (high 16 bits) of the disk.
  std::uint32_t GetDiskGeometryWord() const;
  // True once the caller's cancellation byte is set (read atomically: the
  // pipeline's write thread polls it too).
  bool CancelRequested() const;

  // ---- CopyTarget ----
  Fdisk::SimpleDisk* TargetDisk() const override { return disk_; }
  std::uint32_t TargetSectorSize() const override { return sectorSize_; }
  std::uint32_t TargetSectorsPerBlock() const override { return sectorsPerBlock_; }

  // ---- accessors ----
  Fdisk::SimpleDisk* Disk() const { return disk_; }
  std::uint32_t SectorSize() const { return sectorSize_; }
  std::uint64_t StartSector() const { return startSector_; }
  std::uint64_t PartitionSectors() const { return partitionSectors_; }
  std::uint64_t FsSectors() const { return fsSectors_; }
  std::uint32_t SectorsPerBlock() const { return sectorsPerBlock_; }
  std::uint32_t BlockCount() const { return blockCount_; }
  std::uint32_t FreeBlocks() const { return freeBlocks_; }
  std::uint64_t SectorsWritten() const { return sectorsWritten_; }
  std::uint64_t ExpectedSectors() const { return expectedSectors_; }
  std::uint64_t TrackedSector() const { return trackedSector_; }
  const char16_t* Label() const { return label_; }
  std::uint32_t HashOption() const { return hashOption_; }
  void SetHashOption(std::uint32_t option) { hashOption_ = option; }
  // Whether only reads follow the control structures (an information query):
  // what a processor would keep from its read for a later copy is then not
  // kept.
  bool ReadsOnly() const { return readsOnly_; }
  void SetReadsOnly(bool readsOnly) { readsOnly_ = readsOnly; }
  // Whether the used-block bitmaps handed out keep the blocks that a
  // restore's fix-up rebuilds (superblock and descriptor copies, never-used
  // inode-table tails). They do unless a caller that runs FixAfterRestore on
  // every volume it writes from the bitmap asks to leave them out: a copy
  // made without the fix-up must never lack a backup superblock.
  bool KeepsRebuildableBlocks() const { return keepRebuildable_; }
  void SetKeepRebuildableBlocks(bool keep) { keepRebuildable_ = keep; }
  resizer::Progress& GetProgress() { return progress_; }
  // The byte offset of the file system's first sector on what its disk
  // reaches (for comparing places across device objects).
  std::uint64_t DeviceByteOffset() const;

 protected:
  // Copies the blocks set in `used` from `source` to the same block numbers
  // here and adds them to the expected sectors. An overlapping move to higher
  // sectors of one disk runs from the highest used block down, so no block is
  // overwritten before it was read.
  void CopyUsedBlocks(FSProcessor& source, const Bitmap& used);
  // A move to a later place of the same disk that overlaps the source, every
  // sector going the same distance (shift_move.cpp): copies the first
  // `sectors` sectors of `source` here so that a cut at any moment leaves a
  // move that the next run's raw mover finishes (FinishEarlierShift), and
  // never a volume that passes for the old one. `blocks` picks what is
  // copied; `kind` is kept in the move's record. False, with nothing
  // written, when the move is not such a shift or its distance is too short
  // for one (under 204 KiB).
  bool ShiftOverItself(FSProcessor& source, std::uint64_t sectors, const ShiftedBlocks& blocks, std::uint32_t kind);
  // Finishes the shift from `source` to here that an earlier run left
  // (its record in the source's first sector): true when there was one, now
  // done, with the kind it moved in `*kind`; refuses before any write one
  // bound for another place or whose saved head does not match; false when
  // the source holds no record.
  bool FinishEarlierShift(FSProcessor& source, std::uint32_t* kind = nullptr);

  Fdisk::SimpleDisk* disk_ = nullptr;
  std::uint32_t sectorSize_ = 0;
  std::uint64_t startSector_ = 0;
  std::uint64_t partitionSectors_ = 1;
  std::uint64_t fsSectors_ = 1;
  std::uint32_t freeBlocks_ = 0;
  std::uint32_t badBlocks_ = 0;
  std::uint32_t sectorsPerBlock_ = 1;
  std::uint32_t blockCount_ = 0;
  std::uint32_t flags_ = 0;
  std::uint64_t sectorsWritten_ = 0;
  char16_t label_[kLabelUnits] = {};
  std::uint8_t volumeId_[16] = {};
  std::uint32_t fileCount_ = 0;
  std::uint32_t directoryCount_ = 1;
  std::uint64_t fileBytes_ = 0;
  std::uint64_t trackedSector_ = 0;
  std::uint32_t hashOption_ = 0;
  bool readsOnly_ = false;
  bool keepRebuildable_ = true;
  std::uint64_t expectedSectors_ = 0;
  std::uint8_t* cancelFlag_;
  resizer::Progress progress_{nullptr, nullptr, 0, kProgressSteps};
  Common::Error (*writeBarrier_)() = nullptr;

 private:
  void Transfer(std::uint32_t op, std::uint64_t first, std::uint64_t count, std::uint8_t* buffer,
                std::size_t bufferBytes);
  void CopyShiftRows(FSProcessor& source, const ShiftPlan& plan, std::uint32_t column, std::uint64_t row,
                     std::span<const std::uint8_t> head, const ShiftedBlocks& blocks, std::uint32_t kind,
                     std::uint32_t headCrc);
  std::uint64_t CountShiftSectors(const ShiftPlan& plan, std::uint32_t column, std::uint64_t row,
                                  const ShiftedBlocks& blocks) const;
};

// The byte that stands for "never cancelled" when a caller gives no flag.
std::uint8_t* NeverSetCancelFlag();

}  // namespace resizer
