// Reads the partition table of a disk made of the fuzz input the way the disk
// access library finds a drive's volumes (MBR with its EBR chain, or GPT).
// Every partition it reports must lie on the disk.
#include <cstdint>
#include <cstring>

#include "core/platform/drvgate/partition_table.h"
#include "fuzz/disk_bytes.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzdisk::DiskBytes bytes = fuzzdisk::FromInput(data, size);
  drvgate::detail::Disk disk;
  disk.sectorSize = bytes.sectorSize;
  disk.sectorCount = bytes.Sectors();
  disk.read = [&](std::uint64_t sector, std::uint32_t count, void* buffer) -> drvgate::Status {
    if (count > bytes.Sectors() || sector > bytes.Sectors() - count) return 1;
    std::memcpy(buffer, bytes.bytes.data() + sector * bytes.sectorSize, std::size_t{count} * bytes.sectorSize);
    return drvgate::kSuccess;
  };
  disk.write = [](std::uint64_t, std::uint32_t, const void*) -> drvgate::Status { return 1; };
  const drvgate::detail::PartitionTable table = drvgate::detail::ReadPartitionTable(disk);
  for (const auto& p : table.partitions) {
    if (p.count > disk.sectorCount || p.first > disk.sectorCount - p.count) __builtin_trap();
    (void)drvgate::detail::TakesLetter(p);
  }
  return 0;
}
