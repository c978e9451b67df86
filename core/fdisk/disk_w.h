// The disks of the running system: each is a drive of the disk access
// library, seen by the classic model as a plain disk whose sectors, identity,
// geometry, lock and online state come from the library.
#pragma once

#include <cstdint>
#include <string>

#include "core/common/error.h"
#include "core/fdisk/parttypes.h"
#include "core/fdisk/plaindisk.h"
#include "core/platform/drvgate/drvgate.h"

// A plain disk that belongs to the local computer.
class local_disk : public plain_disk {
 public:
  local_disk();
};

class disk_w : public local_disk {
 public:
  // Opens the model's view of a library drive. `error` reports why the drive
  // cannot be used; the object must then be destroyed.
  disk_w(drvgate::Handle handle, std::uint32_t driveNumber, bool biosSwitch, Common::Error& error);
  ~disk_w() override;

  std::uint64_t GetLibraryHandle() override { return static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(handle_))); }
  std::uint32_t GetId() override { return driveNumber_; }
  Fdisk::DeviceIdentity GetDeviceIdentity() const override {
    return {Fdisk::kDeviceIdentityDrive, driveNumber_, 0, 0};
  }
  Common::Error OpInt(std::uint32_t op, std::uint64_t firstSector, void* buffer, std::uint64_t count) override;
  bool IsGone() override;
  Common::Error Close() override;
  Common::Error Disable() override;
  std::uint32_t GetListPosition() override { return driveNumber_; }
  std::uint32_t GetHandle() override { return driveNumber_; }
  bool IsOnline() override { return handle_ != 0; }
  Common::Error LockDrive(const char16_t* ownerText, bool textOwned) override;
  Common::Error UnlockDrive() override;

  // Bit 0x400 of the drive flags.
  bool IsFlaggedDrive() const { return (info_.flags & drvgate::kDriveFlagged) != 0; }
  bool IsStorageSpace() const { return storageSpace_; }
  Common::Error GetStorageSpaceName(std::u16string& name);
  Common::Error InitializeInt(std::uint32_t style);
  Common::Error SetOnlineState(bool online);
  Common::Error VolSetLetter(std::uint64_t firstSector, std::uint64_t count, std::uint8_t letter,
                             std::uint8_t& pending) override;
  // Who holds the drive when the last lock failed (empty when unknown).
  const std::u16string& LockOwner() const { return lockOwner_; }
  const drvgate::DriveInfo& Info() const { return info_; }
  drvgate::Handle Handle() const { return handle_; }
  // The library numbers drives by their place in its list: when a drive
  // before this one goes, this one's number changes.
  void SetDriveNumber(std::uint32_t number) { driveNumber_ = number; }
  // The drive's name (its path) as the library gave it.
  std::u16string DriveName() const;
  const std::u16string& StorageIdentifier() const { return storageId_; }
  const std::uint8_t* ExtendedBiosBlock() const { return hasExtBios_ ? extBios_ : nullptr; }

 private:
  drvgate::Handle handle_ = 0;
  std::uint32_t driveNumber_ = 0;
  drvgate::DriveInfo info_;
  bool storageSpace_ = false;
  GuidBytes storageSpaceGuid_{};
  std::u16string lockOwner_;
  std::u16string storageId_;
  std::uint8_t extBios_[33] = {};
  bool hasExtBios_ = false;
};

// True when the volume lies in one piece on a drive whose flags carry 0x400.
bool IsVolumeOnFlaggedDrive(smart_op_disk* volume);
