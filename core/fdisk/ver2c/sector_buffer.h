// A zero-filled buffer of whole sectors, aligned to the sector size. The size
// is checked for overflow before anything is allocated; it is never below 512
// bytes so that a first-sector record can always be read from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

namespace Fdisk {

class SectorBuffer {
 public:
  // Throws Common::Error 0x100405 "Out of memory." when the size overflows or
  // the memory cannot be had.
  SectorBuffer(std::uint32_t sectorSize, std::uint64_t sectors);
  ~SectorBuffer();
  SectorBuffer(const SectorBuffer&) = delete;
  SectorBuffer& operator=(const SectorBuffer&) = delete;

  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t alignment_ = 1;
};

}  // namespace Fdisk
