// Split: a new partition is cut out of an existing one and chosen files and
// folders move into it. The partition shrinks close to its smallest size, a
// new partition of the same file-system kind is made behind it, the objects
// move, and at the end the two share the space by the caller's fraction.
#pragma once

#include <cstdint>

#include "core/da_api/operation/main_operation.h"

namespace parter_operation {

// Sector counts of one way of sharing the area.
struct SplitLayout {
  std::uint64_t used = 0;     // in use in the partition
  std::uint64_t newUsed = 0;  // in use in the new partition
  std::uint64_t free = 0;     // free in both together
};

// The arithmetic of the split's lengths, in sectors.
namespace split_sizes {
// What the partition keeps while the files move: its smallest length and an
// eighth of its spare room, or no more than its smallest length when that
// leaves less than 512 sectors spare.
std::uint64_t KeptWhileMoving(std::uint64_t length, std::uint64_t minimum);
// The partition's length in the plan, from what each partition uses after
// the move; an area smaller than both uses grows to them.
std::uint64_t PlannedLength(std::uint64_t& area, std::uint64_t used, std::uint64_t newUsed, float fraction,
                            std::uint64_t sectorSize);
// The new partition's length behind a partition of `placed` sectors.
std::uint64_t NewPartitionLength(std::uint64_t area, std::uint64_t placed);
// How the two share the area at the end.
struct FinalLengths {
  std::uint64_t partition = 0;
  std::uint64_t added = 0;
};
FinalLengths Final(std::uint64_t area, std::uint64_t minimum, std::uint64_t newMinimum, float fraction);
}  // namespace split_sizes

class Split : public MainOperation {
 public:
  explicit Split(OperationProgress progress);

  // The share of the spare room that the partition keeps at the end; values
  // outside 0 to 1 are held to them.
  void SetFraction(float fraction);
  float Fraction() const { return fraction_; }

  std::uint64_t Plan() override;
  std::uint64_t GetResult() override { return data_; }
  std::uint8_t* GetParams() override;
  void SetResult(const std::uint8_t* block) override;
  std::uint8_t* GetCheckParams() override;
  void SetCheckParams(const std::uint8_t* block) override;
  OperationStatistics* GetStatistics() override { return &statistics_; }
  bool CheckFreeSpace(std::uint64_t freeBytes) override;
  std::uint32_t GetCommandNumber() override { return 112; }

  bool Start() override;
  bool Step() override;

  // Variants of the shared area: the partition as it is, up to the end of its
  // free region, the whole region.
  std::uint32_t Variant() const { return variant_; }
  const SplitLayout& Layout(std::uint32_t variant) const { return layouts_[variant]; }
  std::uint64_t UsedAfter() const { return usedAfter_; }
  std::uint64_t NewUsedAfter() const { return newUsedAfter_; }
  std::uint64_t Area() const { return area_; }
  // Resizes made while files moved.
  std::uint32_t ResizeCount() const { return resizes_; }

 private:
  bool Carve();
  void Measure(SplitLayout& layout);
  void Alternative(std::uint32_t variant, std::uint64_t length, std::uint64_t first, std::uint64_t area);
  // Flushes a partition edit: in the commit under a resize scope, with the
  // lock question answered, and unlocks the partition afterwards (none for
  // 0); false when the write reported an error.
  bool FlushEdit(double weight, std::uint64_t holderId);
  bool Resize(bool final);
  // While objects move: shrinks the partition to its minimum and grows the
  // new one down over the room it leaves, so that more objects can move.
  bool MakeRoom();
  // Once the objects moved: shares the area between the two partitions at
  // their final lengths.
  bool ShareArea();
  // Ends a resize the façade refused, the volumes tied to what the disk holds.
  bool RefuseResize();
  // What the moved objects take beyond what they hold now: sparse files
  // are written out whole.
  std::uint64_t DenseGrowth();

  std::uint64_t sectorSize_ = 512;
  float fraction_ = 0.5f;
  SplitLayout layouts_[3];
  OperationStatistics statistics_;
  std::uint64_t usedAfter_ = 0;
  std::uint64_t newUsedAfter_ = 0;
  std::uint64_t area_ = 0;
  std::uint64_t data_ = 0;
  std::uint32_t variant_ = 2;
  std::uint32_t resizes_ = 0;
};

}  // namespace parter_operation
