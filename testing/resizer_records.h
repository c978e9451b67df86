// Partition records for tests of the resizer (header only, so the test kit
// does not link the resizer).
#pragma once

#include <cstdint>
#include <filesystem>

#include <gtest/gtest.h>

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

// Expects what a copy-only move wrote: exactly the bytes of the used blocks,
// except that a move up over itself (a shift by `distance` sectors of a
// volume of `sectors` sectors, core/resizer/generic/shift_move.cpp) also
// saves the volume's first 68 KiB apart, writes the move's record and zeros
// over them, copies them whole and rewrites the record after each row.
inline void ExpectMovedBytes(std::uint64_t written, std::uint64_t usedBytes, bool upOverItself, std::uint64_t sectors,
                             std::uint64_t distance, std::uint32_t sectorSize = 512) {
  if (!upOverItself) {
    EXPECT_EQ(written, usedBytes);
    return;
  }
  const std::uint64_t rows = (sectors - 1) / distance + 1;
  EXPECT_GE(written, usedBytes);
  EXPECT_LE(written, usedBytes + 3 * 68 * 1024 + 2 * rows * sectorSize);
}

}  // namespace testkit
