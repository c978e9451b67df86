// The walk over the USB disks that the program's main function makes through
// the façade's property numbers, for comparison with what other tools read
// from the same images (ReadTable, FdiskList). The property calls are passed
// in, so the kit does not depend on the façade.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace testkit {

using PropertyGet = std::function<std::uint64_t(std::uint32_t)>;
using PropertySet = std::function<std::uint64_t(std::uint32_t, std::uint64_t)>;

// One entry of a disk's walk: a partition or a gap.
struct WalkedEntry {
  std::uint64_t id = 0;
  bool partition = false;  // property 344
  std::uint64_t first = 0;
  std::uint64_t count = 0;
  std::u16string label;  // property 86 (partitions only)
};

struct WalkedDisk {
  std::uint64_t number = 0;
  std::uint64_t sectorSize = 0;
  std::vector<WalkedEntry> entries;
};

// Walks every disk of the current computer whose bus type (286) is USB (7):
// 67 := 0, then 190 until 67 reads 0; per disk 84 := 0, then 24 until 84
// reads 0, reading 85, 344, 131, 167 and 86. Selections are not journalled
// (219 pushed, set and popped around the walk, as the program does).
std::vector<WalkedDisk> WalkUsbDisksByNumbers(const PropertyGet& get, const PropertySet& set);

// The id of the disk's first or last partition of the walk (gaps skipped);
// 0 when it has none.
std::uint64_t FirstPartitionId(const WalkedDisk& disk);
std::uint64_t LastPartitionId(const WalkedDisk& disk);

}  // namespace testkit
