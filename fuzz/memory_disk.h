// Disks held in memory for the fuzz targets of the partition-table readers:
// the fuzz input is the disk. The first input byte chooses the sector size
// (bit 0 set: 4096 bytes, else 512); the remaining bytes are the sectors from
// sector 0 on, the last one padded with zeros. Writes land in memory.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "core/common/error.h"
#include "core/fdisk/plaindisk.h"
#include "core/include/fdisk/ver2/simpdisk.h"

namespace fuzzdisk {

struct DiskBytes {
  std::uint32_t sectorSize = 512;
  std::vector<std::uint8_t> bytes;  // a whole number of sectors, at least one
  std::uint64_t Sectors() const { return bytes.size() / sectorSize; }
};

// `reserved` sectors at the start stay zero for the caller to fill (a
// protective MBR in front of a GPT); the input follows them.
inline DiskBytes FromInput(const std::uint8_t* data, std::size_t size, std::uint64_t reserved = 0) {
  DiskBytes disk;
  if (size > 0) {
    disk.sectorSize = (data[0] & 1) ? 4096 : 512;
    ++data;
    --size;
  }
  const std::uint64_t head = reserved * disk.sectorSize;
  const std::uint64_t sectors = (head + size + disk.sectorSize - 1) / disk.sectorSize;
  disk.bytes.assign((sectors ? sectors : 1) * disk.sectorSize, 0);
  if (size) std::memcpy(disk.bytes.data() + head, data, size);
  return disk;
}

// Writes a protective MBR for the whole disk into sector 0.
inline void PutProtectiveMbr(DiskBytes& disk) {
  std::uint8_t* s = disk.bytes.data();
  std::memset(s, 0, 512);
  std::uint8_t* e = s + 446;
  e[1] = 0x00, e[2] = 0x02, e[3] = 0x00;  // CHS 0/0/2
  e[4] = 0xEE;
  e[5] = e[6] = e[7] = 0xFF;
  const std::uint64_t last = disk.Sectors() - 1;
  const std::uint32_t count = last > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(last);
  const std::uint32_t first = 1;
  std::memcpy(e + 8, &first, 4);
  std::memcpy(e + 12, &count, 4);
  s[510] = 0x55;
  s[511] = 0xAA;
}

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
