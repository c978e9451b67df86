// The bytes of a disk made of a fuzz input. The first input byte chooses the
// sector size (bit 0 set: 4096 bytes, else 512); the remaining bytes are the
// sectors from sector 0 on, the last one padded with zeros.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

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

}  // namespace fuzzdisk
