// MBR disks with long chains of logical partitions, written byte by byte:
// partitioning tools take minutes for chains of thousands of EBRs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace testkit {

// Writes sector 0 with one extended partition (type 0x05) starting at
// `first` and `count` EBRs in it, `stride` sectors apart; each EBR holds one
// logical partition of type 0x83 that starts one sector after it and fills
// the rest of its stride, and a link to the next EBR. The image must be large
// enough (first + count * stride sectors).
void WriteEbrChain(const std::filesystem::path& image, std::uint32_t count, std::uint32_t first = 2048,
                   std::uint32_t stride = 64);

// The sectors of the extended tables (EBRs) of an MBR image, in chain order,
// as sleuthkit's mmls finds them.
std::vector<std::uint64_t> ExtendedTableSectors(const std::filesystem::path& image);

}  // namespace testkit
