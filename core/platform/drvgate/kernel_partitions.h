// The kernel's view of a block device's partitions, read from sysfs, and how
// the library tells the kernel about a partition table it changed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/platform/drvgate/partition_table.h"

namespace drvgate::detail {

struct KernelPartition {
  std::uint32_t number = 0;
  std::uint64_t start = 0;  // in 512-byte units, as sysfs counts
  std::uint64_t size = 0;
  std::string name;         // "sdb1", "loop0p2"
  dev_t devno = 0;
};

// The partitions the kernel knows of the disk whose sysfs folder is given.
std::vector<KernelPartition> KernelPartitions(const std::string& sysfsDir);

// The node of the kernel's partition that is `partition` of the table: same
// number and same extent. A kernel whose view is stale (a partition moved by
// a write it was not told of) has no node for it. Empty when there is none.
std::string PartitionNode(const std::string& sysfsDir, std::uint32_t sectorSize, const Partition& partition,
                          dev_t* rdev);

// Tells the kernel that the disk's table is now `table`, as partitioning
// tools do: a re-read of the whole table (BLKRRPART) when nothing of the
// disk is open, else (the kernel answers "busy") one BLKPG request per
// partition that changed. `fd` is an open descriptor of the whole disk (the
// exclusive one while the library holds it). Returns a line for each request
// the kernel refused; the table on the disk is right either way.
std::vector<std::string> TellKernel(int fd, const std::string& devicePath, const std::string& sysfsDir,
                                    std::uint32_t sectorSize, const PartitionTable& table);

// Whether two tables place their partitions (and MBR extended containers)
// differently: what the kernel must be told of.
bool LayoutDiffers(const PartitionTable& a, const PartitionTable& b);

}  // namespace drvgate::detail
