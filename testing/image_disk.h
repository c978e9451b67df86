// A sector device over an image file, for tests of code that reads and writes
// disks through Fdisk::SimpleDisk. Sectors can be made to fail.
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>

#include "core/include/fdisk/ver2/simpdisk.h"

namespace testkit {

class ImageDisk : public Fdisk::SimpleDisk {
 public:
  // The device covers the whole file; its size value is the last sector.
  explicit ImageDisk(const std::filesystem::path& image, std::uint32_t sectorSize = 512,
                     std::uint8_t sectorsPerTrack = 63, std::uint8_t highestHead = 254);
  ~ImageDisk() override;
  ImageDisk(const ImageDisk&) = delete;
  ImageDisk& operator=(const ImageDisk&) = delete;

  // Reads of a request that touches a failing sector fail (writes too when
  // failWrites is set); nothing of such a request reaches the file.
  void FailSector(std::uint64_t sector) { failing_.insert(sector); }
  void SetFailWrites(bool fail) { failWrites_ = fail; }
  // Counts of requests that reached the file.
  std::uint64_t Reads() const { return reads_; }
  std::uint64_t Writes() const { return writes_; }

  Common::Error IoOp(std::uint32_t op, std::uint64_t firstSector, void* buffer, std::uint64_t count) override;

 private:
  int fd_ = -1;
  std::set<std::uint64_t> failing_;
  bool failWrites_ = false;
  std::uint64_t reads_ = 0;
  std::uint64_t writes_ = 0;
};

}  // namespace testkit
