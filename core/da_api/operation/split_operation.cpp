#include "core/da_api/operation/split_operation.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "core/da_api/merge_split.h"
#include "properties/property_ids.h"

namespace parter_operation {

using namespace DaProp;

namespace {

bool IsExtKind(std::uint64_t kind) { return kind == 4 || kind == 5 || kind == 6; }

std::uint64_t CeilDiv(std::uint64_t value, std::uint64_t by) { return value / by + (value % by != 0 ? 1 : 0); }

std::uint64_t Share(std::uint64_t base, std::uint64_t spare, float fraction) {
  return base + static_cast<std::uint64_t>(static_cast<double>(spare) * static_cast<double>(fraction));
}

}  // namespace

namespace split_sizes {

std::uint64_t KeptWhileMoving(std::uint64_t length, std::uint64_t minimum) {
  return minimum + 512 < length ? minimum + (length - minimum) / 8 : minimum;
}

std::uint64_t PlannedLength(std::uint64_t& area, std::uint64_t used, std::uint64_t newUsed, float fraction,
                            std::uint64_t sectorSize) {
  if (area < used + newUsed) area = used + newUsed;
  std::uint64_t length = Share(used, area - used - newUsed, fraction);
  // Close to the whole area, the new partition keeps 8 MiB.
  const std::uint64_t margin = 0x800000 / sectorSize;
  if (margin < length && area <= margin + length) length -= margin;
  if (length == 0 || length >= area) length = area / 2;
  return length;
}

std::uint64_t NewPartitionLength(std::uint64_t area, std::uint64_t placed) {
  return placed < area ? area - placed : 64;
}

FinalLengths Final(std::uint64_t area, std::uint64_t minimum, std::uint64_t newMinimum, float fraction) {
  if (minimum + newMinimum >= area) return {minimum, newMinimum};
  const std::uint64_t length = Share(minimum, area - minimum - newMinimum, fraction);
  return {length, area - length};
}

}  // namespace split_sizes

Split::Split(OperationProgress progress) : MainOperation(progress) {}

void Split::SetFraction(float fraction) {
  // A fraction outside 0 to 1 would make the length conversion undefined.
  if (std::isnan(fraction)) fraction = 0.5f;
  fraction_ = std::clamp(fraction, 0.0f, 1.0f);
}

bool Split::FlushEdit(double weight, std::uint64_t holderId) {
  if (phase_ != Phase::kCommit) {
    facade::Flush();
    return true;
  }
  ResizeProgressScope scope(tracker_, progress_, weight);
  volumesBound_ = false;
  InstallLockQuestionHook();
  facade::Flush();
  const bool written = DaGetLastError().IsOk();
  RemoveLockQuestionHook();
  if (holderId != 0) facade::UnlockAfterFlush(holderId);
  return written;
}

void Split::Measure(SplitLayout& layout) {
  facade::Select(firstId_);
  const std::uint64_t block = facade::Get(kBlock), free = facade::Get(kBlocksFree);
  layout.used = (facade::Get(kBlocks) - free) * block;
  facade::Select(secondId_);
  const std::uint64_t newBlock = facade::Get(kBlock), newFree = facade::Get(kBlocksFree);
  layout.newUsed = (facade::Get(kBlocks) - newFree) * newBlock;
  layout.free = newFree * newBlock + free * block;
}

void Split::Alternative(std::uint32_t variant, std::uint64_t length, std::uint64_t first, std::uint64_t area) {
  facade::Select(firstId_);
  facade::Initialise();
  facade::Set(kBegin, first);
  facade::Set(kSize, length);
  const bool placed = facade::LimitsFilled();
  facade::Flush();
  if (!placed) return;
  facade::Select(secondId_);
  facade::Initialise();
  facade::Set(kBegin, first + length);
  facade::Set(kSize, area - length);
  const bool placedNew = facade::LimitsFilled();
  facade::Flush();
  if (placedNew) Measure(layouts_[variant]);
}

bool Split::Carve() {
  facade::Select(firstId_);
  if (!facade::Initialise()) return false;
  sectorSize_ = facade::Get(kSectorSize);
  if (sectorSize_ == 0) sectorSize_ = 512;
  const facade::PartitionFacts part = facade::ReadPartition();
  std::uint64_t minimum = facade::Get(kMinimum);
  // The partition keeps an eighth of its spare room while the files move.
  if (phase_ == Phase::kCommit) minimum = split_sizes::KeptWhileMoving(part.size, minimum);
  if (phase_ == Phase::kFirstCheck) {
    variant_ = 0;
    area_ = part.size;
  }
  std::uint64_t first = part.begin, area = part.size;
  if (phase_ == Phase::kCommit) {
    if (variant_ == 1) {
      area = part.region + part.regionLength - part.begin;
    } else if (variant_ == 2) {
      first = part.region;
      area = part.regionLength;
    }
    area_ = area;
  }
  std::uint64_t length = minimum;
  if (phase_ == Phase::kPlan) {
    area = area_;
    const std::u16string label = [] {
      const auto* text = reinterpret_cast<const char16_t*>(facade::Get(kLabel));
      std::u16string kept;
      for (std::size_t i = 0; text && i < 32 && text[i]; ++i) kept.push_back(text[i]);
      return kept;
    }();
    facade::Set(kFormat, part.kind);
    const std::uint64_t smallest = facade::Get(kMinimum);
    length = split_sizes::PlannedLength(area, std::max(usedAfter_, smallest), std::max(newUsedAfter_, smallest),
                                        fraction_, sectorSize_);
    facade::Flush();
    facade::Set(kLabel, reinterpret_cast<std::uint64_t>(label.c_str()));
    facade::Select(firstId_);
    facade::Initialise();
  }
  facade::Set(kBegin, first);
  facade::Set(kSize, length);
  if (!facade::LimitsFilled()) return false;
  FlushEdit(0.1, firstId_);

  facade::Select(firstId_);
  const std::uint64_t placedLength = facade::Get(kSize);
  const std::uint64_t hidden = facade::Get(kHidden);
  facade::Set(kCreate, 0);
  facade::Set(kDisk, part.disk);
  // The new partition takes what the placed partition leaves of the area:
  // alignment may have made the partition longer than asked.
  facade::Set(kBegin, first + placedLength);
  facade::Set(kSize, split_sizes::NewPartitionLength(area, placedLength));
  facade::Set(kFs, part.kind);
  if (IsExtKind(part.kind)) facade::Set(kBlock, part.block);
  const bool made = facade::LimitsFilled();
  FlushEdit(0.1, 0);
  secondId_ = facade::PartitionAt(part.disk, first + placedLength);
  if (phase_ == Phase::kCommit && secondId_ != 0) facade::UnlockAfterFlush(secondId_);
  if (secondId_ != 0 && hidden != 0) {
    // A hidden partition gives the new one its state.
    facade::Select(secondId_);
    facade::Set(kHidden, hidden);
  }
  if (phase_ == Phase::kCommit) facade::CommitLayouts();
  if (made && phase_ != Phase::kPlan) {
    Measure(layouts_[variant_]);
    if (phase_ == Phase::kFirstCheck) {
      Alternative(1, length, part.begin, part.region + part.regionLength - part.begin);
      Alternative(2, length, part.region, part.regionLength);
    }
  }
  return made;
}

bool Split::Start() {
  if (phase_ == Phase::kFirstCheck || phase_ == Phase::kCommit) {
    bool carved = false;
    {
      UndoDaApi undo(phase_ == Phase::kFirstCheck);
      carved = Carve();
      // The carve shrank the partition on the disk and made the new one:
      // their volumes are tied to the new extents before either is mounted.
      if (carved && phase_ == Phase::kCommit) carved = RebindVolumes();
      SetUpVolumes();
    }
    if (!carved) {
      status_ = OperationStatus::kMeasureFailed;
      return false;
    }
  }
  if (phase_ == Phase::kSecondCheck && layouts_[2].free * sectorSize_ < kMinimumFree) {
    status_ = OperationStatus::kBelowMinimum;
    return false;
  }
  bool result = true;
  if (phase_ == Phase::kSecondCheck || phase_ == Phase::kCommit) {
    const bool gathered = MoverListImpl::Start();
    CloseVolumes();
    FillStatistics(statistics_);
    if (!gathered || list_->ProblemCount() != 0) {
      status_ = ListStatus::kGatherFailed;
      return false;
    }
  }
  if (phase_ == Phase::kSecondCheck) {
    data_ = CeilDiv(list_->GetAllocatedTotal(), sectorSize_);
    const std::uint64_t extra = CeilDiv(list_->GetExtraAllocated(), sectorSize_);
    const std::uint64_t growth = CeilDiv(DenseGrowth(), sectorSize_);
    const std::uint64_t need = data_ + extra + growth + kMinimumFree / sectorSize_;
    if (layouts_[0].free >= need) {
      variant_ = 0;
    } else if (CheckFreeSpace(layouts_[1].free * sectorSize_)) {
      variant_ = 1;
    } else {
      variant_ = 2;
      result = CheckFreeSpace(layouts_[2].free * sectorSize_);
    }
    const std::uint64_t kept = layouts_[0].used + extra;
    usedAfter_ = kept > data_ ? kept - data_ : 0;
    newUsedAfter_ = data_ + growth + layouts_[0].newUsed;
  }
  if (phase_ == Phase::kCommit) result = CheckFreeSpace(layouts_[variant_].free * sectorSize_);
  if (result && phase_ != Phase::kFirstCheck) status_ = ListStatus::kReady;
  return result;
}

bool Split::Step() {
  // The mover step after a resize sees the status the resize left: one that
  // could not make room stops the moves there.
  MoveObjects(0.975, [this] {
    static_cast<void>(Resize(false));
    return true;
  });
  if (status_ == ListStatus::kAllMoved || status_ == ListStatus::kSomeLeft) {
    const std::uint32_t finished = status_;
    if (Resize(true)) status_ = finished;
  }
  return false;
}

bool Split::RefuseResize() {
  // A refusal after a partition changed on the disk still ties the volumes
  // to what the disk now holds, so that the stopped object can go back.
  if (!volumesBound_) {
    facade::CommitLayouts();
    static_cast<void>(RebindVolumes());
  }
  status_ = OperationStatus::kResizeFailed;
  return false;
}

bool Split::MakeRoom() {
  facade::Select(firstId_);
  facade::Initialise();
  const std::uint64_t begin = facade::Get(kBegin);
  const std::uint64_t length = facade::Get(kSize), minimum = facade::Get(kMinimum);
  if (length <= minimum) {
    if (status_ == ListStatus::kNeedsRoom || status_ == ListStatus::kNoRoom) {
      status_ = ListStatus::kNoRoom;
      return false;
    }
    status_ = ListStatus::kReady;
    return true;
  }
  // The partition keeps its first sector; only its end moves.
  facade::Set(kBegin, begin);
  facade::Set(kSize, minimum);
  if (!facade::LimitsFilled()) return RefuseResize();
  // A partition that did not shrink on the disk still holds the room the
  // new partition would take.
  if (!FlushEdit(1.0, firstId_)) return RefuseResize();
  facade::Select(secondId_);
  facade::Initialise();
  const std::uint64_t region = facade::Get(kUnallocatedBegin), newBegin = facade::Get(kBegin),
                      newSize = facade::Get(kSize);
  facade::Set(kBegin, region);
  facade::Set(kSize, newBegin - region + newSize);
  if (!facade::LimitsFilled()) return RefuseResize();
  if (!FlushEdit(1.0, secondId_)) return RefuseResize();
  facade::CommitLayouts();
  if (!RebindVolumes()) return false;
  ++resizes_;
  status_ = ListStatus::kReady;
  return true;
}

bool Split::ShareArea() {
  facade::Select(secondId_);
  facade::Initialise();
  const std::uint64_t newMinimum = facade::Get(kMinimum), newBegin = facade::Get(kBegin);
  facade::Flush();
  facade::Select(firstId_);
  facade::Initialise();
  const std::uint64_t begin = facade::Get(kBegin), minimum = facade::Get(kMinimum);
  facade::Flush();
  const split_sizes::FinalLengths shared = split_sizes::Final(area_, minimum, newMinimum, fraction_);
  std::uint64_t length = shared.partition;
  const std::uint64_t newLength = shared.added;
  const bool newFirst = newBegin < begin + length;
  if (newFirst) {
    // The partition grows over the new one's start: the new one moves first.
    facade::Select(secondId_);
    facade::Initialise();
    facade::Set(kBegin, begin + length);
    facade::Set(kSize, newLength);
    if (!facade::LimitsFilled()) return RefuseResize();
    // The partition must not grow over a new partition that did not move.
    if (!FlushEdit(1.0, secondId_)) return RefuseResize();
    // The new partition lies where the disk's alignment put it; the
    // partition keeps its first sector and reaches up to it.
    facade::Select(secondId_);
    const std::uint64_t placed = facade::Get(kBegin);
    if (placed > begin) length = placed - begin;
  }
  facade::Select(firstId_);
  facade::Initialise();
  facade::Set(kBegin, begin);
  facade::Set(kSize, length);
  if (!facade::LimitsFilled()) return RefuseResize();
  if (!FlushEdit(1.0, firstId_)) return RefuseResize();
  if (!newFirst) {
    facade::Select(secondId_);
    facade::Initialise();
    // The new partition starts where the partition now ends (its end may
    // lie past what was asked, on the disk's alignment) and ends where the
    // area does, so the two never take more than the area.
    const std::uint64_t from = facade::Get(kUnallocatedBegin), areaEnd = begin + area_;
    facade::Set(kBegin, from);
    facade::Set(kSize, areaEnd > from ? areaEnd - from : newLength);
    if (!facade::LimitsFilled()) return RefuseResize();
    if (!FlushEdit(1.0, secondId_)) return RefuseResize();
  }
  facade::CommitLayouts();
  // Later users of both partitions mount them on their new extents.
  return RebindVolumes();
}

bool Split::Resize(bool final) {
  // No driver may outlive the old geometry: both volumes are closed now and
  // mounted afresh on the new extents after the resize.
  if (!ReleaseVolumesForResize()) return false;
  if (!LockVolumes()) return false;
  return final ? ShareArea() : MakeRoom();
}

std::uint64_t Split::Plan() {
  MainOperation::Plan();
  return Carve() ? secondId_ : 0;
}

std::uint64_t Split::DenseGrowth() {
  if (!list_) return 0;
  const std::uint64_t needed = list_->GetNeededTotal(), allocated = list_->GetAllocatedTotal();
  return needed > allocated ? needed - allocated : 0;
}

bool Split::CheckFreeSpace(std::uint64_t freeBytes) {
  // Sparse files take their whole length on the new partition while they
  // free only what they hold: without that growth the moves could run out
  // of room halfway through such a file, with no room left to put it back.
  const std::uint64_t extra = list_ ? list_->GetExtraAllocated() + DenseGrowth() : 0;
  if (freeBytes > extra) return MainOperation::CheckFreeSpace(freeBytes - extra);
  status_ = OperationStatus::kBelowMinimum;
  return false;
}

std::uint8_t* Split::GetParams() {
  std::uint8_t* block = NewParameterBlock(kSplitParamsBlockBytes);
  std::memcpy(block + 4, layouts_, sizeof layouts_);
  return block;
}

void Split::SetResult(const std::uint8_t* block) {
  if (block && ParameterBlockLength(block) >= 4 + sizeof layouts_) std::memcpy(layouts_, block + 4, sizeof layouts_);
}

std::uint8_t* Split::GetCheckParams() {
  std::uint8_t* block = NewParameterBlock(kSplitCheckBlockBytes);
  WriteCounts(block + 4, statistics_);
  const std::uint64_t values[4] = {usedAfter_, newUsedAfter_, area_, data_};
  std::memcpy(block + 24, values, sizeof values);
  block[56] = static_cast<std::uint8_t>(variant_);
  return block;
}

void Split::SetCheckParams(const std::uint8_t* block) {
  const bool whole = block && ParameterBlockLength(block) >= 57;
  statistics_ = ReadCounts(whole ? block + 4 : nullptr);
  std::uint64_t values[4] = {};
  if (whole) std::memcpy(values, block + 24, sizeof values);
  usedAfter_ = values[0];
  newUsedAfter_ = values[1];
  area_ = values[2];
  data_ = values[3];
  variant_ = whole ? block[56] : 0;
  if (variant_ > 2) variant_ = 2;
}

}  // namespace parter_operation
