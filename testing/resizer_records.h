// Partition records for tests of the resizer (header only, so the test kit
// does not link the resizer).
#pragma once

#include <cstdint>
#include <filesystem>

#include "core/resizer/generic/operation.h"
#include "core/resizer/generic/partition_parameters.h"
#include "testing/image_disk.h"
#include "testing/testkit.h"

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

// Formats a new sparse image of `bytes` through the resizer's operation;
// `record` receives what the operation fills (its disk cleared).
inline Common::Error FormatNewImage(const std::filesystem::path& image, std::uint64_t bytes,
                                    const resizer::TargetParameters& target, resizer::PartitionParameters& record) {
  MakeSparseFile(image, bytes);
  ImageDisk disk(image);
  record = PlaceRecord(&disk, 0, bytes / 512);
  Common::Error e = resizer::FormatPartition(record, target);
  record.disk = nullptr;
  return e;
}

}  // namespace testkit
