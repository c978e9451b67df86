// The copy pipeline: while the main thread reads the next batch from a source
// file system, a write thread writes the previous batch to the destination.
// One copy buffer is split into four regions used in turn; each filled region
// goes to the write thread through a job queue of capacity 4. When source and
// destination lie on one disk the pipeline is synchronous: one region, written
// at once on the calling thread (parallel reads and writes on one disk gain
// nothing, and an overlapping move must never run ahead of its reads).
//
// Producer protocol: WaitForRegion() before filling the current region (at
// most three regions are in flight, and because the single writer finishes
// regions in order the region about to be refilled is free); fill it; Submit;
// at the end submit the partial region and Flush. A write error stops the
// writer and is raised at the producer's next WaitForRegion, Submit or Flush;
// regions queued after it are never written.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "core/include/fdisk/ver2/simpdisk.h"

namespace resizer {

class StandaloneJobQueue;

// What the pipeline writes to: the destination file-system processor.
class CopyTarget {
 public:
  virtual ~CopyTarget() = default;
  virtual Fdisk::SimpleDisk* TargetDisk() const = 0;
  virtual std::uint32_t TargetSectorSize() const = 0;
  virtual std::uint32_t TargetSectorsPerBlock() const = 0;
  // Writes the blocks of `list`, whose data lie one after the other in `data`,
  // and advances the destination's progress.
  virtual void WriteBlockList(std::span<const std::uint32_t> list, std::span<const std::uint8_t> data) = 0;
  // Writes `count` sectors from `first` (relative to the destination) and
  // advances its progress.
  virtual void WriteSectorsAndAdvance(std::uint64_t first, std::uint64_t count, std::span<const std::uint8_t> data) = 0;
};

// True when the two devices reach the same sectors (Fdisk::SameDevice).
bool SameDisk(const Fdisk::SimpleDisk* a, const Fdisk::SimpleDisk* b);

class CopyPipeline {
 public:
  // One region; also the job handed to the write thread.
  struct Region {
    std::uint8_t* data = nullptr;
    std::uint32_t* list = nullptr;  // block-list pipelines
    std::uint32_t capacity = 0;     // blocks, or units of the sector-range pipeline
    std::uint32_t count = 0;
    std::uint64_t firstSector = 0;  // sector-range pipelines: destination sector
    std::uint64_t sectorCount = 0;  // sector-range pipelines: destination sectors
  };

  // Whether the writes of a copy on one disk may land on what it still reads.
  enum class Overlap { kMayOverlap, kWritesSpareReads };

  // A block-list pipeline over the caller's `list` and `buffer`, both holding
  // `capacity` blocks; `entryWords` list words per block.
  CopyPipeline(std::uint32_t* list, std::uint32_t capacity, std::uint8_t* buffer, CopyTarget& destination,
               const Fdisk::SimpleDisk* sourceDisk, std::uint32_t entryWords,
               Overlap overlap = Overlap::kMayOverlap);
  // A sector-range pipeline over `buffer` of `capacity` units of `unitBytes`.
  static std::unique_ptr<CopyPipeline> ForSectors(std::uint32_t capacity, std::uint8_t* buffer,
                                                  std::uint32_t unitBytes, CopyTarget& destination,
                                                  const Fdisk::SimpleDisk* sourceDisk);
  ~CopyPipeline();
  CopyPipeline(const CopyPipeline&) = delete;
  CopyPipeline& operator=(const CopyPipeline&) = delete;

  // 1 when `disk` is the destination's disk (and the writes may overlap the
  // reads), else 4.
  static std::uint32_t SlotCount(const CopyTarget& destination, const Fdisk::SimpleDisk* disk,
                                 Overlap overlap = Overlap::kMayOverlap);
  bool Synchronous() const { return !queue_; }
  std::uint32_t RegionCount() const { return regionCount_; }
  const Region& RegionAt(std::uint32_t i) const { return regions_[i]; }

  Region& Current() { return regions_[current_]; }
  // Producer protocol step 1: returns when the current region is free.
  void WaitForRegion();
  // Hands the current region with `count` blocks to the writer; returns the
  // index of the next region.
  std::uint32_t Submit(std::uint32_t count);
  // Sector-range pipelines: hands the current region as `sectorCount`
  // destination sectors from `firstSector`.
  std::uint32_t SubmitSectors(std::uint64_t firstSector, std::uint64_t sectorCount);
  // Returns when every submitted region is written.
  void Flush();

 private:
  enum class Mode { kBlocks, kSectors };
  CopyPipeline(Mode mode, std::uint32_t* list, std::uint32_t capacity, std::uint8_t* buffer,
               std::size_t unitBytes, CopyTarget& destination, const Fdisk::SimpleDisk* sourceDisk,
               std::uint32_t entryWords, Overlap overlap);
  void Send();

  Mode mode_;
  CopyTarget& destination_;
  std::unique_ptr<StandaloneJobQueue> queue_;
  Region regions_[4];
  std::uint32_t regionCount_ = 1;
  std::uint32_t current_ = 0;
};

}  // namespace resizer
