// Sector devices over image files, for tests of code that reads and writes
// disks: a plain Fdisk::SimpleDisk, and a classic disk (stddisk) with a chosen
// sector size (512 or 4096 bytes). Each lies over an ImageFile with injected
// bad sectors, a drive that vanishes for a while and a recorder of every
// transfer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "core/common/error.h"
#include "core/fdisk/plaindisk.h"
#include "core/fdisk/stddisk.h"
#include "core/include/fdisk/ver2/simpdisk.h"

namespace testkit {

// Message id of the injected transfer failures.
inline constexpr Common::MessageId kImageIoErrorId = 0x10FFF0;

struct Transfer {
  std::uint32_t op = 0;
  std::uint64_t firstSector = 0;
  std::uint64_t count = 0;
  bool failed = false;
};

// The image file with its fault injection. Transfers are whole sectors, one
// at a time (a copy may read on one thread while it writes on another).
class ImageFile {
 public:
  ImageFile(const std::filesystem::path& file, std::uint32_t sectorSize);
  ~ImageFile();
  ImageFile(const ImageFile&) = delete;
  ImageFile& operator=(const ImageFile&) = delete;

  std::uint32_t SectorSize() const { return sectorSize_; }
  std::uint64_t SectorCount() const;
  // A sector that fails `times` times (-1: always) for the given operation
  // (0: reads and writes; kIoInvalidate: invalidations, whatever the sector).
  void AddBadSector(std::uint64_t sector, int times = -1, std::uint32_t op = 0);
  void ClearBadSectors() { bad_.clear(); }
  // The drive goes away after `transfers` more transfers: from then on every
  // transfer fails, as on a drive that was unplugged, until Reappear.
  void VanishAfter(std::uint64_t transfers) { vanishAfter_ = transfers; }
  void Reappear() {
    vanishAfter_.reset();
    vanished_ = false;
  }
  bool Vanished() const { return vanished_; }
  // Every transfer in order, failed ones included.
  const std::vector<testkit::Transfer>& Transfers() const { return transfers_; }
  void ClearTransfers() { transfers_.clear(); }
  // The sectors written, in order (one entry per sector).
  std::vector<std::uint64_t> WrittenSectors() const;

  Common::Error Access(std::uint32_t op, std::uint64_t firstSector, void* buffer, std::uint64_t count);
  // The file's device and inode: every object over one file is one disk.
  Fdisk::DeviceIdentity Identity() const;

 private:
  struct Bad {
    int times;
    std::uint32_t op;
  };
  int fd_ = -1;
  std::uint32_t sectorSize_;
  std::map<std::uint64_t, Bad> bad_;
  std::optional<std::uint64_t> vanishAfter_;
  bool vanished_ = false;
  std::vector<testkit::Transfer> transfers_;
  std::mutex access_;
};

// The write barrier for a resize under test (TargetParameters::writeBarrier):
// while a log lives, each barrier notes how many writes its image had seen.
class BarrierLog {
 public:
  explicit BarrierLog(const ImageFile& image);
  ~BarrierLog();
  BarrierLog(const BarrierLog&) = delete;
  BarrierLog& operator=(const BarrierLog&) = delete;
  static Common::Error Note();
  const std::vector<std::size_t>& Writes() const { return writes_; }

 private:
  const ImageFile& image_;
  std::vector<std::size_t> writes_;
};

// A plain sector device over an image file (the partition-scheme engine's
// disks): the file's transfers, faults and recorder are those of Image().
class ImageDisk : public Fdisk::SimpleDisk {
 public:
  // The device covers the whole file; its size value is the last sector.
  explicit ImageDisk(const std::filesystem::path& image, std::uint32_t sectorSize = 512,
                     std::uint8_t sectorsPerTrack = 63, std::uint8_t highestHead = 254);
  ImageDisk(const ImageDisk&) = delete;
  ImageDisk& operator=(const ImageDisk&) = delete;

  ImageFile& Image() { return image_; }
  // Requests that touch a failing sector fail (writes too when failWrites is
  // set); nothing of such a request reaches the file.
  void FailSector(std::uint64_t sector);
  void SetFailWrites(bool fail);
  // Counts of requests that reached the file.
  std::uint64_t Reads() const { return reads_; }
  std::uint64_t Writes() const { return writes_; }

  Common::Error IoOp(std::uint32_t op, std::uint64_t firstSector, void* buffer, std::uint64_t count) override;
  Fdisk::DeviceIdentity GetDeviceIdentity() const override { return image_.Identity(); }

 private:
  ImageFile image_;
  std::set<std::uint64_t> failing_;
  bool failWrites_ = false;
  std::uint64_t reads_ = 0;
  std::uint64_t writes_ = 0;
};

// A classic disk over an image file; OpInt goes to the file.
class ImageStdDisk : public stddisk {
 public:
  ImageStdDisk(const std::filesystem::path& file, std::uint32_t sectorSize = 512);
  ImageFile& Image() { return image_; }
  Common::Error OpInt(std::uint32_t op, std::uint64_t firstSector, void* buffer, std::uint64_t count) override;
  bool IsGone() override { return gone_; }
  Fdisk::DeviceIdentity GetDeviceIdentity() const override { return image_.Identity(); }
  void SetGoneForTest(bool gone) { gone_ = gone; }

 private:
  ImageFile image_;
  bool gone_ = false;
};

// A disk with partition tables over an image file, with the CHS geometry
// that partitioning tools give image files (255 heads, 63 sectors).
class ImagePlainDisk : public plain_disk {
 public:
  ImagePlainDisk(const std::filesystem::path& file, std::uint32_t sectorSize = 512, std::uint8_t sectorsPerTrack = 63,
                 std::uint8_t highestHead = 254);
  ImageFile& Image() { return image_; }
  Common::Error OpInt(std::uint32_t op, std::uint64_t firstSector, void* buffer, std::uint64_t count) override;
  Fdisk::DeviceIdentity GetDeviceIdentity() const override { return image_.Identity(); }

 private:
  ImageFile image_;
};

}  // namespace testkit
