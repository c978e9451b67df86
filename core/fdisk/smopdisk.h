// A sector device that recovers from failed transfers: a failing range is
// repeated sector by sector and the engine's I/O-error prompt decides what
// happens to each sector that still fails.
#pragma once

#include <cstdint>

#include "core/common/error.h"
#include "core/include/fdisk/ver2/simpdisk.h"

class da_computer;
namespace Fdisk {
class SnapshotVolume;
}

class smart_op_disk : public Fdisk::SimpleDisk {
 public:
  ~smart_op_disk() override = default;

  // The computer that owns the device.
  virtual da_computer* GetComputer() = 0;
  virtual Common::Error GetName(const char16_t*& out);
  // The engine number of the disk the device lies on.
  virtual std::uint32_t GetDiskNumber() = 0;
  virtual const char16_t* GetSourceName() { return nullptr; }
  virtual std::uint64_t GetLibraryHandle() { return 0; }
  virtual std::uint32_t GetId() { return 0; }
  virtual std::uint32_t GetHolderId() { return 0; }
  virtual Common::Error GetAltName(const char16_t*& out);
  virtual Common::Error GetFlag(std::uint8_t& out) {
    out = 0;
    return {};
  }
  // Tells the owning computer (or the local computer) that this drive (the
  // range given) or volume changed; ends with the model-change notification.
  virtual void Notify(std::uint64_t firstSector, std::uint64_t count);
  // The low-level transfer of a platform device.
  virtual Common::Error OpInt(std::uint32_t op, std::uint64_t firstSector, void* buffer, std::uint64_t count);
  // First sector of the device on the device below it.
  virtual std::uint64_t GetStartOffset() = 0;
  virtual bool IsGone() { return false; }
  // True for volume handlers (their change notification names the volume).
  virtual bool IsVolumeDevice() const { return false; }
  // Whether the device can hand out a snapshot of itself: a frozen view that
  // a copy or a backup reads while the device stays in use. Disks and
  // volumes answer alike; most devices cannot.
  virtual bool CanSnapshot() { return false; }
  // A new snapshot volume over the whole device, owned by the caller (none
  // when it cannot be taken).
  virtual Fdisk::SnapshotVolume* CreateSnapshotVolume() { return nullptr; }

  // One transfer with recovery (see the class comment).
  Common::Error OpSmart(std::uint32_t op, std::uint64_t firstSector, void* buffer, std::uint64_t count);

  bool IsMarkedGone() const { return gone_; }
  bool IgnoresAllIoErrors() const { return ignoreAll_; }
  void SetNames(std::u16string name, std::u16string altName) {
    name_ = std::move(name);
    altName_ = std::move(altName);
  }
};
