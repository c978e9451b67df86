// A partition seen through its boot sector only: the cluster geometry of a
// FAT or NTFS volume (sectors per cluster, FATs, reserved sectors, root
// entries) read from the BIOS parameter block, answered as a partition_info
// whose other answers are empty or zero. The loader activator uses it to
// find where a volume's cluster numbering starts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "core/include/zarn/disk_model.h"

namespace zarn {

// From a buffer of whole 512-byte units that holds the boot sector: 0x600001
// when the buffer is empty or not a multiple of 512, or lacks 55 AA at 510.
// The kind (10 NTFS, 14 FAT12/16, 15 FAT32, anything else) says which fields
// are read. The output is cleared first.
Common::Error GetBootsectorInfo(std::span<const std::uint8_t> sector, std::uint32_t kind,
                                std::shared_ptr<partition_info>& out);
// Reads the disk's sector first; its read error comes back unchanged.
Common::Error GetBootsectorInfo(disk_info& disk, std::uint64_t sector, std::uint32_t kind,
                                std::shared_ptr<partition_info>& out);

}  // namespace zarn
