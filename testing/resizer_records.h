// Partition records for tests of the resizer (header only, so the test kit
// does not link the resizer).
#pragma once

#include <cstdint>

#include "core/resizer/generic/partition_parameters.h"

namespace testkit {

// A record of `sectors` sectors from `start` on `disk`, in the disk's sector size.
inline resizer::PartitionParameters PlaceRecord(Fdisk::SimpleDisk* disk, std::uint64_t start, std::uint64_t sectors) {
  resizer::PartitionParameters r;
  r.disk = disk;
  r.sectorSize = disk->GetSectorSize();
  r.startSector = start;
  r.partitionSectors = sectors;
  return r;
}

}  // namespace testkit
