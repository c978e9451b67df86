// The volume that lives in a partition holder: a sector device over the
// partition's sectors plus the platform's volume operations. The base class
// keeps the binding to the disk below and the lock state and runs the
// interactive lock; the platform operations fail here with an error naming
// the method and are overridden by the platform's volume handler.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/fdisk/holder.h"
#include "core/fdisk/parttypes.h"
#include "core/fdisk/smopdisk.h"

class stddisk;
class holder;
namespace Fdisk {
class SnapshotVolume;
}

// What a new volume is created from.
struct VolumeCreateRecord {
  std::uint64_t firstSector = 0;
  std::uint64_t sectorCount = 0;
  std::uint64_t gptAttributes = 0;
  GuidBytes typeGuid{};
  GuidBytes partitionGuid{};
  std::u16string name;
};

// Lock-state bits.
enum VolumeLockBits : std::uint32_t {
  kVolLockKind0 = 1,
  kVolLockKind1 = 2,
  kVolLockForced = 4,  // forced without the platform lock
};

class vol_handler : public smart_op_disk {
 public:
  explicit vol_handler(std::uint32_t initialLockState = 0);
  ~vol_handler() override;

  // smart_op_disk
  da_computer* GetComputer() override { return nullptr; }
  std::uint32_t GetDiskNumber() override { return diskNumber_; }
  std::uint32_t GetHolderId() override { return holderId_; }
  std::uint64_t GetStartOffset() override { return firstSector_; }
  bool IsVolumeDevice() const override { return true; }
  Common::Error IoOp(std::uint32_t op, std::uint64_t firstSector, void* buffer, std::uint64_t count) override {
    return OpSmart(op, firstSector, buffer, count);
  }

  virtual std::uint64_t GetDefaultSectorCount() { return 0; }
  virtual Common::Error SetHolderId(std::uint32_t id) {
    holderId_ = id;
    return {};
  }
  virtual Common::Error AfterBind() { return {}; }
  virtual Common::Error VolDelete();
  virtual Common::Error VolExtend();
  virtual Common::Error VolGetFlags(std::uint32_t& flags);
  virtual Common::Error VolGetGuid(GuidBytes& guid) {
    guid = {};
    return {};
  }
  // 127 means no letter.
  virtual Common::Error VolGetLetter(std::uint8_t& letter) {
    letter = 127;
    return {};
  }
  virtual Common::Error VolGetPaths(std::vector<std::u16string>& paths);
  // Where the volume lies: one location per extent and the layout kind
  // (0 plain, 8 GPT, 16 dynamic, 32 software RAID, 64 LVM, 256 GUID volume).
  virtual Common::Error VolGetLocations(std::vector<HolderLocation>& locations, std::uint32_t& kind) {
    locations.clear();
    kind = 0;
    return {};
  }
  // A text listing the files open on the volume; empty when none is known.
  virtual Common::Error VolGetOpenFiles(std::u16string& text) {
    text.clear();
    return {};
  }
  virtual Common::Error VolGetPath(std::u16string& path) {
    path.clear();
    return {};
  }
  virtual Common::Error VolGetWriteCounter(std::uint64_t& counter);
  virtual Common::Error VolLockFast();
  virtual Common::Error VolLockFull();
  virtual Common::Error VolMount();
  virtual Common::Error VolSetLetter(std::uint8_t letter, std::uint8_t& out) {
    (void)letter;
    out = 0;
    return {};
  }
  // Switches System Restore on or off for the volume; true when that was done.
  virtual bool EnableSystemRestore(bool enable) {
    (void)enable;
    return false;
  }
  // Whether System Restore is on for the volume (`enabled` 1) or off (0);
  // false when that cannot be told.
  virtual bool IsSystemRestoreEnabled(std::uint8_t& enabled) {
    enabled = 0;
    return false;
  }
  virtual Common::Error VolUmount();
  virtual Common::Error VolUnhide() { return {}; }
  // Creates the volume's partition directly through the platform (the
  // easy-volume disk asks for it when it is invalidated).
  virtual Common::Error DirectPartitionCreate() { return {}; }
  virtual Common::Error VolUnlock() { return {}; }
  // The running system's volume behind this handler, or null when there is
  // none (a volume still to be created, or one the model only plans).
  virtual void* GetLiveVolume() { return nullptr; }
  virtual Common::Error VolDetectFS();
  virtual Common::Error VolFormatFS();
  virtual Common::Error VolCreateInt(stddisk* disk, std::uint64_t firstSector, std::uint64_t count,
                                     std::uint8_t letter);
  virtual Common::Error VolCreateExInt(stddisk* disk, std::uint8_t letter, const VolumeCreateRecord& record) {
    return VolCreateInt(disk, record.firstSector, record.sectorCount, letter);
  }

  // Creates the platform volume for the record and binds to the disk.
  Common::Error CreateWith(stddisk* disk, std::uint8_t letter, const VolumeCreateRecord& record);
  // Builds the device of a composed volume from its layout record (through
  // the dynamic-disk layer), keeps it, gives the handler the volume's GUID
  // and creates the volume over the whole device. A previous device is
  // given up once the new one is attached; errors of VolSetGuid and of
  // the creation are returned as they are and the new device stays.
  virtual Common::Error CreateMapped(std::span<const std::uint8_t> layoutRecord);
  // The volume GUID of a mapped volume; the base keeps nothing.
  virtual Common::Error VolSetGuid(const GuidBytes& guid) {
    (void)guid;
    return {};
  }
  // The device CreateMapped built; null before.
  stddisk* MappedDisk() const { return mapped_.get(); }
  // Creates the platform volume of a holder: its extent, GPT fields and name.
  Common::Error VolCreate(holder* h);
  // Binds the volume to the device below (or itself): geometry, sector size
  // unless ownSectorSize, and the size from the sector count.
  void Bind(Fdisk::SimpleDisk* below, bool ownSectorSize, std::uint64_t sectorCount);
  void BindAt(stddisk* disk, std::uint64_t firstSector, std::uint64_t sectorCount);

  // The interactive lock: locks the volume, asking the volume-lock prompt on
  // failure. flags carries the lock kinds (bits 0 and 1).
  Common::Error SmartLock(std::uint32_t flags, std::uint32_t holderId, bool silent);
  Common::Error ReleaseLockFlags(std::uint32_t mask);
  static bool IsLocked(std::uint32_t lockState) { return (lockState & 3) != 0 && (lockState & 4) == 0; }

  std::uint32_t LockState() const { return lockState_; }
  bool LockRefused() const { return lockRefused_; }
  bool Dismounted() const { return dismounted_; }
  bool QuietLock() const { return quietLock_; }
  // Marks a volume whose lock was recorded as special by a saved plan; the
  // plan written again records it the same way.
  void SetSpecialLock(bool on) { specialLock_ = on; }
  bool SpecialLock() const { return specialLock_; }
  std::uint64_t FirstSector() const { return firstSector_; }

  // Reference counting: the holder owns the volume through it.
  void AddRef() { ++refCount_; }
  void ReleaseRef() {
    if (--refCount_ == 0) delete this;
  }
  std::uint32_t RefCount() const { return refCount_; }

  // Process-wide state of the forced locks.
  static std::uint32_t ForcedLockCounter1();
  static std::uint32_t ForcedLockCounter2();
  static bool ForceAll();
  static void ResetForcedLocksForTest();

 private:
  std::uint64_t firstSector_ = 0;
  std::uint32_t diskNumber_ = 0;
  bool lockRefused_ = false;
  std::uint32_t lockState_ = 0;
  std::uint32_t holderId_ = 0;
  std::uint32_t refCount_ = 1;
  bool dismounted_ = false;
  bool quietLock_ = false;
  bool specialLock_ = false;
  std::unique_ptr<stddisk> mapped_;
};

// The volume of partition-table holders that stand for protective or
// dynamic-disk tables.
class ProtectiveVolHandler : public vol_handler {
 public:
  using vol_handler::vol_handler;
  ~ProtectiveVolHandler() override = default;
  // A protective table always stands for a table the system holds.
  void* GetLiveVolume() override { return this; }
};
