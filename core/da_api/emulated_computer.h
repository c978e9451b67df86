// A computer whose disks come from a reader object instead of the disk access
// library: every disk of the reader is a sector device that the computer
// shows as a disk of the classic model, so that the whole engine works on it
// as on a local disk.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "core/common/error.h"
#include "core/fdisk/computer.h"
#include "core/fdisk/plaindisk.h"
#include "core/fdisk/volume.h"
#include "core/fdisk/virtual/cbt_snapshot.h"
#include "core/fdisk/virtual/emulated_reader.h"

class emulated_computer : public plain_computer {
 public:
  // Takes the reader over (none: a computer without disks).
  explicit emulated_computer(std::unique_ptr<VirtualDisks::EmulatedComputerReader> reader);
  ~emulated_computer() override;

  void Detach() override;
  vol_handler* CreateVolumeHandler() override;
  bool RefreshDiskList(std::uint32_t argument) override;
  Common::Error Initialize(std::uint32_t argument) override;
  Common::Error RefreshStartupFlags(std::uint32_t argument) override;
  Common::Error SbGetDiskCnt(std::uint32_t& count) override;
  Common::Error SbOpenDisk(std::uint32_t index, stddisk*& disk) override;
  // Bit 0 for C:, bit 23 for Z:, bits 30 and 31 for A: and B:.
  Common::Error SbGetFreeLetters(std::uint32_t& mask) override;

  // Both letter words to all ones: every letter free.
  void ResetLetterMasks();
  // Takes the letter out of the free mask; false when it was not free.
  bool TakeLetter(std::uint8_t letter);

  VirtualDisks::EmulatedComputerReader* Reader() const { return reader_.get(); }
  std::uint32_t FirmwareType() const { return firmwareType_; }
  std::uint32_t OperatingSystemKind() const { return osKind_; }
  // The reader's disk id of a disk index (false when the index is unknown).
  bool DiskIdOf(std::uint32_t index, std::uint64_t& id) const;

  // Registers the computer, gives it its engine stage and reads its disks.
  void Open(std::uint32_t flags);

 private:
  static void OnReaderChanged(void* context);

  std::unique_ptr<VirtualDisks::EmulatedComputerReader> reader_;
  std::map<std::uint32_t, std::uint64_t> diskIds_;
  std::uint32_t firmwareType_ = 0;
  std::uint32_t osKind_ = 0;
  std::uint32_t capabilities_ = 0;
  bool handlerRegistered_ = false;
};

// A disk of an emulated computer: all its sector transfers go to the reader's
// device. It names itself to the snapshots of its volumes, which ask the
// reader's disk of that name what changed.
class emulated_disk : public plain_disk, public VirtualDisks::EmulatedDeviceInfo {
 public:
  // Opens the reader's disk of the index; `opened` tells whether it did.
  emulated_disk(emulated_computer* computer, std::uint32_t index, bool& opened);
  ~emulated_disk() override;

  std::uint32_t GetId() override { return index_; }
  Common::Error OpInt(std::uint32_t op, std::uint64_t firstSector, void* buffer, std::uint64_t count) override;
  bool IsGone() override { return gone_; }
  bool IsOnline() override { return !gone_ && device_ != nullptr; }
  // The reader's text id of the disk ("Disk:1" for archive images).
  const std::string& EmulatedName() const { return name_; }
  std::string GetEmulatedDiskId() const override { return name_; }
  std::uint64_t ReaderDiskId() const { return diskId_; }
  void MarkGone() { gone_ = true; }
  // Opens the disk in the partition-scheme engine too (DaOpenEmulatedDisk),
  // for the emulated computer that is about to list it.
  Common::Error OpenThroughFactory(emulated_computer* computer);
  // The whole disk's snapshot: a read-only view of sectors 0 to its end whose
  // changes the computer's reader tracks. None while the disk has no
  // computer with a reader or no device.
  bool CanSnapshot() override;
  Fdisk::SnapshotVolume* CreateSnapshotVolume() override;
  // The same view over sectors [first, first + count) only (none past the
  // disk's end): the change file of a restore into one partition.
  std::unique_ptr<Fdisk::SnapshotVolume> CreateSnapshotOf(std::uint64_t first, std::uint64_t count);

 private:
  std::uint64_t diskId_ = ~std::uint64_t{0};
  std::uint32_t index_ = 0;
  bool gone_ = true;
  std::unique_ptr<VirtualDisks::VirtualMachineDisk> device_;
  std::string name_;
};

// The volume of a partition of an emulated computer: bound to a sector
// device, it reads and writes through it.
class EmulatedVolHandler : public vol_handler {
 public:
  explicit EmulatedVolHandler(emulated_computer* computer);
  ~EmulatedVolHandler() override;

  da_computer* GetComputer() override { return computer_; }
  Common::Error GetName(const char16_t*& out) override;
  Common::Error OpInt(std::uint32_t op, std::uint64_t firstSector, void* buffer, std::uint64_t count) override;
  Common::Error VolDelete() override;
  Common::Error VolGetFlags(std::uint32_t& flags) override {
    flags = 0;
    return {};
  }
  Common::Error VolGetGuid(GuidBytes& guid) override;
  Common::Error VolSetLetter(std::uint8_t letter, std::uint8_t& assigned) override;
  Common::Error VolCreateInt(stddisk* disk, std::uint64_t firstSector, std::uint64_t count,
                             std::uint8_t letter) override;

  bool IsBound() const { return device_ != nullptr; }
  // A bound volume's snapshot is a read-only view of its sectors whose
  // changes the computer's reader tracks.
  bool CanSnapshot() override;
  Fdisk::SnapshotVolume* CreateSnapshotVolume() override;
  void SetVolumeGuid(const GuidBytes& guid) { guid_ = guid; }
  void SetVolumeName(std::string name) { name_ = std::move(name); }
  const std::string& GetVolumeName() const { return name_; }
  void SetDeviceName(std::u16string name) { deviceName_ = std::move(name); }

 private:
  emulated_computer* computer_;
  Fdisk::SimpleDisk* device_ = nullptr;
  GuidBytes guid_{};
  std::string name_;
  std::u16string deviceName_;
};

// The emulated computer of the model, or null.
emulated_computer* AsEmulatedComputer(da_computer* computer);
// A new emulated computer over the reader (taken over), opened with the
// engine's flags; null only when it cannot be allocated.
emulated_computer* DaOpenEmulatedComputer(std::unique_ptr<VirtualDisks::EmulatedComputerReader> reader,
                                          std::uint32_t flags);
