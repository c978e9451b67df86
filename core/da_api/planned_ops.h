// The planned-operation list: every operation the journal replay queues for
// the commit, with snapshots of the partition before and after and an
// estimate of the work in bytes. Clients walk it with op_mode/op_next and
// read op_code, op_duration and the snapshots' figures.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/fdisk/parttypes.h"
#include "core/resizer/generic/partition_parameters.h"

class holder;

// A partition as it stood (or will stand) around an operation.
struct DaHolderSnapshot {
  std::uint32_t diskNumber = 0;
  std::uint64_t first = 0;
  std::uint64_t count = 0;
  std::uint32_t holderId = 0;
  std::uint32_t computerId = 0;
  bool active = false;
  std::optional<GuidBytes> typeGuid;
  std::uint32_t hidden = 0;
  std::uint8_t mbrType = 0;
  // Partition-table holders the operation rewrites for this partition.
  std::uint32_t tableHolders = 0;
  resizer::PartitionParameters params;

  // From a holder, with its façade data's parameters unless others are given.
  static DaHolderSnapshot Of(holder* h, const resizer::PartitionParameters* params = nullptr);
};

struct DaPlannedOperation {
  std::uint32_t code = 0;  // the property number of the operation
  std::unique_ptr<DaHolderSnapshot> before;
  std::unique_ptr<DaHolderSnapshot> after;
  std::uint64_t duration = 1;  // estimated work in bytes, at least 1
  std::uint64_t extra = 0;
  std::uint32_t words[4] = {};
  std::uint32_t number = 0;
};

std::vector<DaPlannedOperation>& DaPlannedOperations();
void FreeDaPlannedOperations();
// Computes the duration and appends the entry; the snapshots become its own.
DaPlannedOperation& DaQueueOperation(std::uint32_t code, std::unique_ptr<DaHolderSnapshot> before,
                                     std::unique_ptr<DaHolderSnapshot> after, std::uint64_t amount,
                                     std::uint64_t extra);
// The estimate alone (sectors times the sector size; some types in bytes).
std::uint64_t DaEstimateWork(std::uint32_t code, const DaHolderSnapshot* before, const DaHolderSnapshot* after,
                             std::uint64_t amount, std::uint64_t extra);
