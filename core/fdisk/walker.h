// The holder walker: runs the holder iterators stage by stage (raw, MBR, GPT,
// unsupported) over a disk's partition-table record and, when asked, builds
// the disk's current holder list from what they produce.
#pragma once

#include <cstdint>
#include <memory>

#include "core/fdisk/overlaps.h"
#include "core/fdisk/table_record.h"

class stddisk;
class holder;
class HolderWalker;

// Walker mode bits.
enum WalkMode : std::uint32_t {
  kWalkCollapseEmptyEbrs = 1u << 0,
  kWalkWriteBack = 1u << 1,
  kWalkBuildList = 1u << 2,
  kWalkReadOnly = 1u << 3,
  kWalkZeroIds = 1u << 4,
  kWalkUpdateRecord = 1u << 5,
};

// Walk stages.
enum WalkStage : std::uint32_t {
  kStageRaw = 1,
  kStageMbr = 2,
  kStageGpt = 8,
  kStageUnsupported = 0x8000,
  kStageDone = 0,
};

using ProgressCallback = void (*)(void* data);

class BaseHolderIterator {
 public:
  explicit BaseHolderIterator(HolderWalker& walker);
  BaseHolderIterator(const BaseHolderIterator&) = delete;
  BaseHolderIterator& operator=(const BaseHolderIterator&) = delete;
  virtual ~BaseHolderIterator() = default;

  // True makes the walker stop after this iterator.
  virtual bool EndsWalk() { return false; }
  // Makes or finds the holder for the current position; false when the
  // position is dealt with (Current may be none for an empty entry), true
  // when the iterator has nothing at all.
  virtual bool Produce() { return true; }
  // True when the other iterator is of the same kind, in the same state and
  // at the same position, standing on holders with equal state flags (or
  // both on none).
  virtual bool SamePosition(BaseHolderIterator& other) {
    (void)other;
    return false;
  }
  virtual void Number() {}
  virtual holder* Current() = 0;
  virtual std::uint32_t State() { return 0; }
  // Advances; false when exhausted.
  virtual bool Next(ProgressCallback, void*) { return false; }

  // Steps to the next position that has a holder (Produce and Number run
  // there); false when the iterator is exhausted.
  bool AdvanceToHolder(ProgressCallback callback, void* data, bool first);

 protected:
  // Compares a new holder with the disk's list (sets the matched bits); true
  // when it overlaps a table holder of the list.
  bool MarkOverlaps(holder* h);
  // Inserts the holder into the disk's current list by first sector.
  void InsertInWalkOrder(holder* h);

  stddisk* disk_;
  PartitionTableRecord* record_;
  std::uint32_t mode_;
  std::uint32_t sequence_ = 0;
  HolderWalker& walker_;
};

// Makes the iterator of a stage (none when the stage has no iterator yet).
using StageIteratorFactory = std::unique_ptr<BaseHolderIterator> (*)(HolderWalker& walker);
void SetStageIteratorFactory(WalkStage stage, StageIteratorFactory factory);

class HolderWalker {
 public:
  HolderWalker(stddisk* disk, std::uint32_t mode, PartitionTableRecord* record = nullptr);
  ~HolderWalker();
  HolderWalker(const HolderWalker&) = delete;
  HolderWalker& operator=(const HolderWalker&) = delete;

  // Positions on the first holder; true when there is none.
  bool AtEnd();
  holder* Current();
  // 0 for free space, else the holder's MBR type byte (7 when 0); in a table
  // walk the iterator's state byte.
  std::uint32_t CurrentKind();
  // Steps to the next holder; false when the walk is over.
  bool Next(ProgressCallback callback = nullptr, void* data = nullptr);
  // Ends the walk: writes the record copy back when asked (mode bit 5).
  void Finish();

  stddisk* Disk() const { return disk_; }
  std::uint32_t Mode() const { return mode_; }
  PartitionTableRecord& Table() { return *copy_; }
  std::uint32_t Stage() const { return stage_; }
  std::uint32_t DiskSignature() const { return diskSignature_; }
  void SetDiskSignature(std::uint32_t signature) { diskSignature_ = signature; }
  bool Failed() const { return failed_; }
  // A read of the disk failed since the walk began: what the walk read is
  // not the whole layout, and it writes no table.
  bool ReadFailed() const;
  // The iterator of the current stage (none before the walk starts).
  BaseHolderIterator* Iterator() const { return iterator_.get(); }
  void SetFailed() { failed_ = true; }
  // The disk's holders by extent, for the overlap checks of the walk.
  HolderOverlapIndex& Overlaps() { return overlaps_; }

 private:
  bool StartStage(std::uint32_t stage);
  void FinishTableHolder();

  holder* simpleCurrent_ = nullptr;
  bool simpleStarted_ = false;
  stddisk* disk_;
  std::unique_ptr<PartitionTableRecord> copy_;
  std::uint32_t mode_;
  std::uint32_t diskSignature_ = 0;
  PartitionTableRecord* record_ = nullptr;
  std::uint32_t stage_ = kStageRaw;
  std::unique_ptr<BaseHolderIterator> iterator_;
  HolderOverlapIndex overlaps_;
  bool failed_ = false;
  bool started_ = false;
  bool finished_ = false;
  std::uint64_t failedReadsAtStart_ = 0;
};

// Walks a whole disk once (AtEnd/Next/Finish); returns the walker's failure flag.
bool WalkDisk(stddisk* disk, std::uint32_t mode, PartitionTableRecord* record = nullptr);
