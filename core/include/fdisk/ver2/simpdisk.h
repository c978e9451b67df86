// The sector-device interface shared by disks, volumes, snapshots and the
// devices of the partition-scheme engine.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "core/common/error.h"

// Sectors per track, highest head number (heads minus one) and cylinders of a
// sector device. The cylinder count is always derived from the size.
struct DiskGeometry {
  std::uint8_t sectorsPerTrack = 63;
  std::uint8_t highestHead = 15;
  std::uint64_t cylinders = 0;
};

namespace Fdisk {

// Operation codes of SimpleDisk::IoOp.
enum IoOpCode : std::uint32_t {
  kIoRead = 2,
  kIoWrite = 3,
  kIoInvalidate = 6,  // drop cached data; no buffer
};

// A platform handle of a device (a file descriptor here; -1 when none).
using PlatformHandle = std::intptr_t;

// What a device object reaches, so that two objects over the same sectors (two
// opens of one image file, two views of one drive) count as one disk: a move
// between them overlaps exactly as a move on one object does.
struct DeviceIdentity {
  std::uint32_t kind = 0;     // one of the kDeviceIdentity values
  std::uint64_t first = 0;    // file: the file system's device number; drive: the drive number
  std::uint64_t second = 0;   // file: the inode number
  std::uint64_t byteOffset = 0;  // where the object's sector 0 lies on what it reaches
  friend bool operator==(const DeviceIdentity&, const DeviceIdentity&) = default;
};
// Only the object itself is known to reach its sectors.
inline constexpr std::uint32_t kDeviceIdentityUnknown = 0;
inline constexpr std::uint32_t kDeviceIdentityFile = 1;
inline constexpr std::uint32_t kDeviceIdentityDrive = 2;

class SimpleDisk {
 public:
  virtual ~SimpleDisk() = default;

  virtual std::uint32_t GetSectorSize() const { return sectorSize_; }
  // The number of the device's last sector: the sector count minus one.
  virtual std::uint64_t GetSize() const { return size_; }
  virtual const DiskGeometry* GetGeometry() const { return &geometry_; }
  virtual Common::Error IoOp(std::uint32_t op, std::uint64_t firstSector, void* buffer, std::uint64_t count) = 0;
  virtual std::uint64_t Query(std::uint32_t, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t,
                              std::uint64_t) {
    return 0;
  }
  // Fails with 0x100401 "The code is not implemented." unless a device overrides it.
  virtual Common::Error GetPlatformHandle(PlatformHandle& out);
  // What the object reaches; unknown unless a device says.
  virtual DeviceIdentity GetDeviceIdentity() const { return {}; }

  // The sector count (GetSize() + 1); 0 for a device without sectors.
  std::uint64_t SectorCount() const { return sectorSize_ ? size_ + 1 : 0; }

 protected:
  // Sets the last-sector number and recomputes the cylinder count.
  void SetSize(std::uint64_t lastSector);
  void SetSectorSize(std::uint32_t bytes) { sectorSize_ = bytes; }
  // Sets sectors per track and highest head and recomputes the cylinder count.
  void SetGeometry(std::uint8_t sectorsPerTrack, std::uint8_t highestHead);
  void RecomputeCylinders();

  std::uint32_t sectorSize_ = 512;
  std::uint64_t size_ = 0;
  DiskGeometry geometry_;
  std::u16string name_;     // the device's name (empty when absent)
  std::u16string altName_;  // a second, alternative name
  // Atomic: a copy's reads and writes of one disk may run on two threads.
  std::atomic<bool> gone_ = false;       // set once the device has been found gone
  std::atomic<bool> ignoreAll_ = false;  // set when the I/O-error prompt answered ignore all
};

// True when both objects reach the same sectors: the same object, or two
// objects whose known identities name the same file or drive. Offsets are left
// to the caller (DeviceIdentity::byteOffset).
bool SameDevice(const SimpleDisk* a, const SimpleDisk* b);

}  // namespace Fdisk
