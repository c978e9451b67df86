// Merge: every file of a source partition moves into a folder of the
// destination partition, then the source is deleted and, when the two lie
// next to each other, the destination grows over its space. While files
// move, the source shrinks to its smallest size and the destination grows
// into the freed room whenever it runs out.
#pragma once

#include <cstdint>

#include "core/da_api/operation/main_operation.h"

namespace parter_operation {

class Merge : public MainOperation {
 public:
  explicit Merge(OperationProgress progress);

  // The partition whose files move and which is deleted at the end.
  void SetSource(std::uint64_t holderId) { firstId_ = holderId; }

  bool IsWholeVolume() override { return true; }
  std::uint64_t Plan() override;
  std::uint64_t GetResult() override { return stored_; }
  std::uint8_t* GetParams() override;
  void SetResult(const std::uint8_t* block) override;
  std::uint8_t* GetCheckParams() override;
  void SetCheckParams(const std::uint8_t* block) override;
  OperationStatistics* GetStatistics() override { return &statistics_; }
  bool CheckFreeSpace(std::uint64_t freeBytes) override;
  std::uint32_t GetCommandNumber() override { return 93; }

  bool Start() override;
  bool Step() override;

  bool Adjacent() const { return adjacent_; }
  bool DestinationFirst() const { return destinationFirst_; }
  std::uint64_t Available() const { return available_; }
  std::uint64_t UsedAfter() const { return usedAfter_; }
  // Resizes made while files moved.
  std::uint32_t ResizeCount() const { return resizes_; }

 private:
  bool Measure();
  bool Resize();
  bool Finalize();

  bool adjacent_ = false;
  bool destinationFirst_ = false;
  std::uint64_t available_ = 0;  // sectors
  OperationStatistics statistics_;
  std::uint64_t usedAfter_ = 0;  // sectors
  std::uint64_t stored_ = 0;
  std::uint64_t sectorSize_ = 512;
  std::uint32_t resizes_ = 0;
};

}  // namespace parter_operation
