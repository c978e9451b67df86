/*
 * Passes filled regions of a copy buffer to the destination, either through a queue served by one
 * write thread or directly on the calling thread. SlotCount makes that choice when the pipeline is
 * built, and a null queue_ marks the direct mode from then on. The producer fills the current
 * region and submits it; Send then queues it and moves to the next region, or writes it before
 * returning. A region's memory is shared with the writer, so the producer must call WaitForRegion
 * before filling it again.
 */
#include "core/resizer/library/copy_pipeline.h"

#include "core/resizer/library/job_queue.h"

namespace resizer {

namespace {

constexpr std::uint32_t kPipelineRegions = 4;

// Writes each region it is given; the regions belong to the pipeline.
class WriteThread : public JobQueue::Thread {
 public:
  explicit WriteThread(CopyTarget& destination, bool sectors) : destination_(destination), sectors_(sectors) {}
  void Process(void* job) override {
    const auto* region = static_cast<const CopyPipeline::Region*>(job);
    // The region's capacity may exceed what was filled, so the length comes from the submitted
    // count. Widening it first keeps the product out of 32-bit arithmetic.
    const std::size_t bytes = sectors_ ? region->sectorCount * destination_.TargetSectorSize()
                                       : std::size_t{region->count} * destination_.TargetSectorsPerBlock() *
                                             destination_.TargetSectorSize();
    if (sectors_)
      destination_.WriteSectorsAndAdvance(region->firstSector, region->sectorCount, {region->data, bytes});
    else
      destination_.WriteBlockList({region->list, region->count}, {region->data, bytes});
  }

 private:
  CopyTarget& destination_;
  bool sectors_;
};

}  // namespace

bool SameDisk(const Fdisk::SimpleDisk* a, const Fdisk::SimpleDisk* b) { return Fdisk::SameDevice(a, b); }

std::uint32_t CopyPipeline::SlotCount(const CopyTarget& destination, const Fdisk::SimpleDisk* disk,
                                      Overlap overlap) {
  // Two devices give four regions whatever the overlap; one disk does so only if the caller states
  // that the writes spare the reads.
  return overlap == Overlap::kMayOverlap && SameDisk(destination.TargetDisk(), disk) ? 1 : kPipelineRegions;
}

CopyPipeline::CopyPipeline(std::uint32_t* list, std::uint32_t capacity, std::uint8_t* buffer,
                           CopyTarget& destination, const Fdisk::SimpleDisk* sourceDisk, std::uint32_t entryWords,
                           Overlap overlap)
    : CopyPipeline(Mode::kBlocks, list, capacity, buffer,
                   std::size_t{destination.TargetSectorsPerBlock()} * destination.TargetSectorSize(), destination,
                   sourceDisk, entryWords, overlap) {}

std::unique_ptr<CopyPipeline> CopyPipeline::ForSectors(std::uint32_t capacity, std::uint8_t* buffer,
                                                       std::uint32_t unitBytes, CopyTarget& destination,
                                                       const Fdisk::SimpleDisk* sourceDisk) {
  return std::unique_ptr<CopyPipeline>(
      new CopyPipeline(Mode::kSectors, nullptr, capacity, buffer, unitBytes, destination, sourceDisk, 0,
                       Overlap::kMayOverlap));
}

CopyPipeline::CopyPipeline(Mode mode, std::uint32_t* list, std::uint32_t capacity, std::uint8_t* buffer,
                           std::size_t unitBytes, CopyTarget& destination, const Fdisk::SimpleDisk* sourceDisk,
                           std::uint32_t entryWords, Overlap overlap)
    : mode_(mode), destination_(destination) {
  if (SlotCount(destination, sourceDisk, overlap) == 1) {
    regions_[0] = Region{buffer, list, capacity, 0, 0, 0};
    regionCount_ = 1;
    return;
  }
  // Regions shrink from a quarter of the buffer so that the first write
  // starts early: n/4, then a third, half and the rest of what remains.
  const std::uint32_t n = capacity;
  // The last size takes what the divisions leave over, so the four add up to the capacity: 10
  // units give 2, 2, 3 and 3. As sizes can differ, a producer must go by the capacity of the
  // current region.
  const std::uint32_t c0 = n / 4;
  const std::uint32_t c1 = (n - c0) / 3;
  const std::uint32_t c2 = (n - c0 - c1) / 2;
  const std::uint32_t sizes[kPipelineRegions] = {c0, c1, c2, n - c0 - c1 - c2};
  std::uint8_t* data = buffer;
  std::uint32_t* entries = list;
  for (std::uint32_t i = 0; i < kPipelineRegions; ++i) {
    regions_[i] = Region{data, entries, sizes[i], 0, 0, 0};
    data += std::size_t{sizes[i]} * unitBytes;
    if (entries) entries += std::size_t{sizes[i]} * entryWords;
  }
  regionCount_ = kPipelineRegions;
  queue_ = std::make_unique<StandaloneJobQueue>(std::make_unique<WriteThread>(destination, mode == Mode::kSectors),
                                                kPipelineRegions, 1);
}

// Defined here, where StandaloneJobQueue is complete; the header only declares it, and unique_ptr
// needs the full type to delete it.
CopyPipeline::~CopyPipeline() = default;

void CopyPipeline::WaitForRegion() {
  if (queue_) queue_->GetController().Wait(1);
}

void CopyPipeline::Send() {
  Region& region = regions_[current_];
  if (!queue_) {
    WriteThread(destination_, mode_ == Mode::kSectors).Process(&region);
    return;
  }
  queue_->NewJob(&region);
  // The mask wraps 3 back to 0 and works because the number of regions is a power of two.
  current_ = (current_ + 1) & (kPipelineRegions - 1);
}

std::uint32_t CopyPipeline::Submit(std::uint32_t count) {
  regions_[current_].count = count;
  Send();
  return current_;
}

std::uint32_t CopyPipeline::SubmitSectors(std::uint64_t firstSector, std::uint64_t sectorCount) {
  regions_[current_].firstSector = firstSector;
  regions_[current_].sectorCount = sectorCount;
  Send();
  return current_;
}

void CopyPipeline::Flush() {
  // Waiting for as many free slots as the queue holds means waiting until no region is queued or
  // being written.
  if (queue_) queue_->GetController().Wait(queue_->GetController().Capacity());
}

}  // namespace resizer
