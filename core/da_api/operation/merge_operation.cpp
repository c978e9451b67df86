#include "core/da_api/operation/merge_operation.h"

#include <cstring>
#include <string>

#include "core/da_api/merge_split.h"
#include "core/da_api/volume_rebind.h"
#include "properties/property_ids.h"

namespace parter_operation {

using namespace DaProp;

namespace {

// Keeps a partition's label (at most 32 characters) across a format in the
// model.
std::u16string ReadLabel() {
  const auto* text = reinterpret_cast<const char16_t*>(facade::Get(kLabel));
  std::u16string label;
  for (std::size_t i = 0; text && i < 32 && text[i]; ++i) label.push_back(text[i]);
  return label;
}

void WriteLabel(const std::u16string& label) {
  facade::Set(kLabel, reinterpret_cast<std::uint64_t>(label.c_str()));
}

}  // namespace

Merge::Merge(OperationProgress progress) : MainOperation(progress) { secondId_ = firstId_; }

bool Merge::Measure() {
  facade::Select(firstId_);
  if (!facade::Initialise()) return false;
  const facade::PartitionFacts source = facade::ReadPartition();
  facade::Flush();
  facade::Select(secondId_);
  if (!facade::Initialise()) return false;
  const facade::PartitionFacts destination = facade::ReadPartition();
  facade::Flush();

  adjacent_ = destination.disk == source.disk &&
              ((source.region <= destination.region + destination.regionLength &&
                destination.region < source.region) ||
               (destination.region <= source.region + source.regionLength && source.region < destination.region));
  destinationFirst_ = adjacent_ && destination.region < source.region;

  facade::Select(secondId_);
  available_ = destination.block * destination.freeBlocks;
  usedAfter_ = (destination.blocks - destination.freeBlocks) * destination.block;
  if (adjacent_) {
    const std::uint64_t gap =
        destinationFirst_ ? source.begin - source.region : destination.fullBegin - destination.region;
    available_ += gap + source.block * source.freeBlocks;
  }
  return true;
}

bool Merge::Start() {
  facade::Select(secondId_);
  sectorSize_ = facade::Get(kSectorSize);
  if (sectorSize_ == 0) sectorSize_ = 512;
  if (phase_ == Phase::kFirstCheck || phase_ == Phase::kCommit) {
    SetUpVolumes();
    if (!Measure()) {
      status_ = OperationStatus::kMeasureFailed;
      return false;
    }
  }
  if (phase_ == Phase::kSecondCheck || phase_ == Phase::kCommit) {
    facade::UnlockAfterFlush(firstId_);
    facade::UnlockAfterFlush(secondId_);
    const bool gathered = MoverListImpl::Start();
    CloseVolumes();
    FillStatistics(statistics_);
    if (!gathered || list_->ProblemCount() != 0) {
      status_ = OperationStatus::kGatherFailed;
      return false;
    }
    std::uint64_t free = available_ * sectorSize_;
    if (adjacent_) {
      // The source's data frees as much room in the shared area as it takes.
      const std::uint64_t extra = list_->GetExtraAllocated();
      free = (free > extra ? free - extra : 0) + list_->GetAllocatedTotal();
    }
    usedAfter_ += list_->GetNeededTotal() / sectorSize_;
    if (secondKind_ == 14 && usedAfter_ > 0x7CF00000 / sectorSize_) free = 0;
    if (!CheckFreeSpace(free)) return false;
  }
  if (phase_ != Phase::kFirstCheck) status_ = ListStatus::kReady;
  return true;
}

bool Merge::Step() {
  // A resize that cannot make room stops the moves.
  MoveObjects(0.9, [this] {
    if (!Resize()) {
      status_ = OperationStatus::kResizeFailed;
      return false;
    }
    status_ = ListStatus::kReady;
    return true;
  });
  // Only a source that gave up every object is deleted; one that still
  // holds files stays with them.
  if (status_ == ListStatus::kAllMoved) {
    ResizeProgressScope scope(tracker_, progress_, 1.0);
    if (!Finalize()) status_ = OperationStatus::kResizeFailed;
  }
  return false;
}

bool Merge::Resize() {
  // A refusal after a partition changed on the disk still ties the volumes
  // to what the disk now holds, so that the stopped object can go back.
  auto refused = [this]() {
    if (!volumesBound_) {
      facade::CommitLayouts();
      static_cast<void>(RebindVolumes());
    }
    status_ = OperationStatus::kResizeFailed;
    return false;
  };
  if (!adjacent_) return refused();
  // No driver may outlive the old geometry: both volumes are closed now and
  // mounted afresh on the new extents after the resize.
  if (!ReleaseVolumesForResize()) return false;
  if (!LockVolumes()) return false;
  facade::Select(firstId_);
  facade::Initialise();
  const std::uint64_t begin = facade::Get(kBegin);
  const std::uint64_t length = facade::Get(kSize);
  const std::uint64_t minimum = facade::Get(kMinimum);
  if (minimum >= length) {
    if (status_ == ListStatus::kNeedsRoom || status_ == ListStatus::kNoRoom) return refused();
    status_ = ListStatus::kReady;
    return true;
  }
  // Before the destination the source gives up its front, behind it its end.
  facade::Set(kBegin, destinationFirst_ ? begin + (length - minimum) : begin);
  facade::Set(kSize, minimum);
  if (!facade::LimitsFilled()) return refused();
  {
    ResizeProgressScope scope(tracker_, progress_, 1.0);
    // A source that did not shrink on the disk still holds the room the
    // destination would take: the destination must not grow then.
    if (!FlushResize(firstId_)) return refused();
  }
  facade::Select(secondId_);
  facade::Initialise();
  const std::uint64_t destinationBegin = facade::Get(kBegin);
  const std::uint64_t destinationLength = facade::Get(kSize);
  const std::uint64_t region = facade::Get(kUnallocatedBegin);
  const std::uint64_t regionLength = facade::Get(kUnallocatedSize);
  if (destinationFirst_) {
    facade::Set(kBegin, destinationBegin);
    facade::Set(kSize, region + regionLength - destinationBegin);
  } else {
    facade::Set(kBegin, region);
    facade::Set(kSize, destinationBegin + destinationLength - region);
  }
  if (!facade::LimitsFilled()) return refused();
  {
    ResizeProgressScope scope(tracker_, progress_, 1.0);
    if (!FlushResize(secondId_)) return refused();
    facade::CommitLayouts();
  }
  if (!RebindVolumes()) return false;
  ++resizes_;
  status_ = ListStatus::kReady;
  return true;
}

bool Merge::Finalize() {
  CloseVolumes();
  if (phase_ == Phase::kCommit && !LockVolumes()) return false;
  facade::Select(firstId_);
  const facade::PartitionFacts source = facade::ReadPartition();
  facade::Set(kDelete, 0);

  facade::Select(secondId_);
  facade::Initialise();
  const facade::PartitionFacts destination = facade::ReadPartition();
  const bool adjacent = destination.disk == source.disk && destination.region <= source.begin &&
                        source.begin < destination.region + destination.regionLength;
  const bool destinationFirst = destination.begin < source.begin;
  if (phase_ == Phase::kPlan) {
    const std::u16string label = ReadLabel();
    facade::Set(kFormat, destination.kind);
    facade::Flush();
    WriteLabel(label);
    facade::Select(secondId_);
    facade::Initialise();
  }
  if (adjacent) {
    if (destinationFirst) {
      facade::Set(kBegin, destination.begin);
      facade::Set(kSize, source.begin + source.size - destination.begin);
    } else {
      facade::Set(kBegin, source.begin);
      facade::Set(kSize, destination.begin + destination.size - source.begin);
    }
  }
  if (!facade::LimitsFilled()) return false;
  if (phase_ == Phase::kCommit) {
    ResizeProgressScope scope(tracker_, progress_, 1.0);
    // A deletion or growth that the disk refused is the merge's failure.
    const bool written = FlushResize(secondId_);
    facade::CommitLayouts();
    // Later users of the grown partition mount it on its new extent.
    const bool bound = DaRebindVolume(secondId_);
    if (!written || !bound) return false;
  } else {
    facade::Flush();
  }
  facade::Select(secondId_);
  const std::uint64_t sourceUsed = source.blocks - source.freeBlocks;
  const std::uint64_t freeNow = facade::Get(kBlocksFree);
  available_ = (freeNow > sourceUsed ? freeNow - sourceUsed : 0) * source.block;
  usedAfter_ = destination.block * (destination.blocks - destination.freeBlocks) + source.block * sourceUsed;
  return true;
}

std::uint64_t Merge::Plan() {
  MainOperation::Plan();
  return Finalize() ? secondId_ : 0;
}

bool Merge::CheckFreeSpace(std::uint64_t freeBytes) {
  const std::uint64_t needed = list_ ? list_->GetNeededTotal() : 0;
  if (freeBytes > needed) return MainOperation::CheckFreeSpace(freeBytes - needed);
  status_ = OperationStatus::kBelowMinimum;
  return false;
}

std::uint8_t* Merge::GetParams() {
  std::uint8_t* block = NewParameterBlock(kMergeParamsBlockBytes);
  std::memcpy(block + 4, &available_, 8);
  return block;
}

void Merge::SetResult(const std::uint8_t* block) {
  if (block && ParameterBlockLength(block) >= 12) std::memcpy(&available_, block + 4, 8);
}

std::uint8_t* Merge::GetCheckParams() {
  FillStatistics(statistics_);
  std::uint8_t* block = NewParameterBlock(kMergeCheckBlockBytes);
  WriteCounts(block + 4, statistics_);
  std::memcpy(block + 24, &usedAfter_, 8);
  std::memcpy(block + 32, &stored_, 8);
  return block;
}

void Merge::SetCheckParams(const std::uint8_t* block) {
  const bool whole = block && ParameterBlockLength(block) >= 40;
  statistics_ = ReadCounts(whole ? block + 4 : nullptr);
  usedAfter_ = 0;
  stored_ = 0;
  if (whole) {
    std::memcpy(&usedAfter_, block + 24, 8);
    std::memcpy(&stored_, block + 32, 8);
  }
}

}  // namespace parter_operation
