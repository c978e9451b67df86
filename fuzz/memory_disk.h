// Sector devices over the memory disks of the fuzz targets of the
// partition-table readers (fuzz/disk_bytes.h); writes land in memory.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "core/common/error.h"
#include "core/fdisk/plaindisk.h"
#include "core/include/fdisk/ver2/simpdisk.h"
#include "fuzz/disk_bytes.h"

namespace fuzzdisk {

// Reads and writes whole sectors of the memory disk; requests past its end fail.
inline Common::Error Transfer(DiskBytes& disk, std::uint32_t op, std::uint64_t first, void* buffer,
                              std::uint64_t count) {
  if (op == Fdisk::kIoInvalidate) return {};
  if (op != Fdisk::kIoRead && op != Fdisk::kIoWrite)
    return Common::Error(CORVANE_HERE, 0x100404, u"Unknown transfer.");
  const std::uint64_t sectors = disk.Sectors();
  if (count > sectors || first > sectors - count)
    return Common::Error(CORVANE_HERE, 0x102001, u"Transfer beyond the end of the disk.");
  std::uint8_t* at = disk.bytes.data() + first * disk.sectorSize;
  const std::size_t bytes = static_cast<std::size_t>(count * disk.sectorSize);
  if (bytes == 0) return {};
  if (op == Fdisk::kIoRead)
    std::memcpy(buffer, at, bytes);
  else
    std::memcpy(at, buffer, bytes);
  return {};
}

// A disk of the classic model (with partition-table records) over memory,
// with the geometry partitioning tools give image files.
class MemoryPlainDisk : public plain_disk {
 public:
  explicit MemoryPlainDisk(DiskBytes& disk) : disk_(disk) {
    (void)SetSectorSize(disk.sectorSize);
    SetLastSector(disk.Sectors() - 1);
    SetCHSGeometry(63, 254);
    SetPresent(true);
  }
  Common::Error OpInt(std::uint32_t op, std::uint64_t first, void* buffer, std::uint64_t count) override {
    return Transfer(disk_, op, first, buffer, count);
  }

 private:
  DiskBytes& disk_;
};

// A bare sector device over memory, as the scheme engine reads disks.
class MemorySimpleDisk : public Fdisk::SimpleDisk {
 public:
  explicit MemorySimpleDisk(DiskBytes& disk) : disk_(disk) {
    SetSectorSize(disk.sectorSize);
    geometry_.sectorsPerTrack = 63;
    geometry_.highestHead = 254;
    SetSize(disk.Sectors() - 1);
  }
  Common::Error IoOp(std::uint32_t op, std::uint64_t first, void* buffer, std::uint64_t count) override {
    return Transfer(disk_, op, first, buffer, count);
  }

 private:
  DiskBytes& disk_;
};

}  // namespace fuzzdisk
