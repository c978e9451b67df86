// Computers of the classic disk model and the process-wide computer list. A
// computer owns the disks it sees, collects the change events that the
// platform reports for them and offers the platform's drive and volume
// enumeration as virtual operations.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/fdisk/holder_bootvars.h"

class holder;
class stddisk;
class smart_op_disk;
class vol_handler;
class disk_easy_vol;
class RealStage;
class VirtualStage;

// Life tags of fdisk_object: four characters as one little-endian word.
constexpr std::uint32_t FdiskTag(const char (&s)[5]) {
  return std::uint32_t(std::uint8_t(s[0])) | std::uint32_t(std::uint8_t(s[1])) << 8 |
         std::uint32_t(std::uint8_t(s[2])) << 16 | std::uint32_t(std::uint8_t(s[3])) << 24;
}
inline constexpr std::uint32_t kTagConstructed = FdiskTag("STCS");
inline constexpr std::uint32_t kTagRegistered = FdiskTag("MYCS");
inline constexpr std::uint32_t kTagDetaching = FdiskTag("MYDS");
inline constexpr std::uint32_t kTagDestroyed = FdiskTag("STDS");

class fdisk_object {
 public:
  fdisk_object() = default;
  fdisk_object(const fdisk_object&) = delete;
  fdisk_object& operator=(const fdisk_object&) = delete;
  virtual ~fdisk_object() { tag_ = kTagDestroyed; }
  // Marks the object as being detached and deletes it.
  virtual void Release() {
    tag_ = kTagDetaching;
    delete this;
  }
  std::uint32_t GetTag() const { return tag_; }

 protected:
  std::uint32_t tag_ = kTagConstructed;
};

// One reported change of a disk range or of a volume.
struct ChangeRecord {
  ChangeRecord* next = nullptr;
  ChangeRecord* prev = nullptr;
  std::uint32_t diskId = 0;    // 0 for a volume record
  std::uint32_t volumeId = 0;  // 0 for a disk record
  smart_op_disk* boundDevice = nullptr;
  std::uint64_t firstSector = 0;
  std::uint64_t sectorCount = 0;
};

// Event bits of the computer's event word.
enum ComputerEvent : std::uint32_t {
  kEventDisksChanged = 1u << 0,
  kEventVolumesChanged = 1u << 1,
};

// Bits of the options word.
enum ComputerOption : std::uint32_t {
  kOptToggleSavedLetter = 0x2,
  kOptNativeVolumeRefresher = 0x8,
  kOptOwnDiskOrder = 0x10,
  kOptCurrentLetterAnyScheme = 0x20,
  kOptSortedInsertion = 0x40,
  // Set once the volumes were refreshed (it carries the letter bits 0x2 and 0x20).
  kOptVolumesRefreshed = 0x22,
  kOptDynamicProtectiveTable = 0x800,
  // A partition hidden by a cleared type gets no volume.
  kOptNoHiddenPartitionVolumes = 0x1000,
  // Partition holders may take a new drive letter.
  kOptCanSetLetter = 0x2000,
  // Volumes of this computer take no snapshot.
  kOptNoSnapshots = 0x4000,
  kOptGptProtectiveTable = 0x8000,
  kOptCompareLayouts = 0x80000,
};

class da_computer : public fdisk_object {
 public:
  da_computer();
  ~da_computer() override;

  // Unlinks the computer from the global list and deletes it.
  virtual void Detach();
  virtual bool RejectsKey(std::uintptr_t key) { return key != 0; }
  virtual vol_handler* CreateVolumeHandler() { return nullptr; }
  virtual bool KeepsLayout() { return false; }
  virtual bool UsesSchemeEngine() { return false; }
  virtual bool IsPresent() { return true; }
  virtual bool IsActive() { return false; }
  virtual void SetSnapshotCacheSettings(const char16_t*, std::uint64_t) {}
  virtual const char16_t* GetSnapshotCachePath() { return nullptr; }
  virtual std::uint64_t GetSnapshotCacheReservedSize() { return 0; }
  virtual void OnDisksChanged();
  virtual void OnVolumesChanged();
  virtual void OnDiskRangeChanged(std::uint32_t diskId, std::uint64_t firstSector, std::uint64_t count);
  virtual void OnDiskChanged(std::uint32_t diskId);
  virtual void OnVolumeChanged(std::uint32_t volumeId);
  virtual bool RefreshDiskList(std::uint32_t) { return false; }
  virtual Common::Error Initialize(std::uint32_t argument);
  virtual Common::Error RefreshStartupFlags(std::uint32_t) { return {}; }
  virtual Common::Error SbGetDiskCnt(std::uint32_t& count);
  virtual Common::Error SbOpenDisk(std::uint32_t driveId, stddisk*& disk);
  virtual Common::Error SbGetFreeLetters(std::uint32_t& mask) {
    mask = 0;
    return {};
  }
  virtual Common::Error SbGetVolIndexByDir(const char16_t* directory, std::uint32_t& index);
  virtual Common::Error SbGetVolumeCnt(std::uint32_t& count);
  virtual Common::Error SbOpenVolume(std::uint32_t index, vol_handler*& volume);
  virtual Common::Error SbNotifyDisks();
  virtual Common::Error SbNotifyVolumes();
  virtual Common::Error SbNotifyDisk(std::uint32_t diskId, std::uint64_t firstSector, std::uint64_t count);
  virtual Common::Error SbNotifyDiskByNumber(std::uint32_t diskId);
  virtual Common::Error SbNotifyVolume(std::uint32_t volumeId);
  // The firmware boot entries that point at a partition holder (appended to
  // the list), and new entries made for the records of a list that no such
  // entry holds yet. The base computer has none: 0x100401.
  virtual Common::Error GetUefiBootVariables(holder* h, std::vector<BootEntryInformation>& entries);
  virtual Common::Error SetUefiBootVariables(holder* h, const std::vector<BootEntryInformation>& entries);
  virtual void LettersApplied() {}
  // The volume refresh of the computer (changes: bit 0 holders changed, bit 1
  // letters changed); a computer that refreshes its volumes implements it.
  virtual Common::Error Refresh(std::uint32_t& changes);
  // Gives the dynamic disks' saved holders their volume handlers back after
  // the partition-scheme volume step (nothing in the base).
  virtual void RestoreDynamicVolumes() {}
  // Takes the disk out of the partition-scheme engine's disk list of this
  // computer (nothing when the computer does not use the engine).
  void RemoveFromOldDiskList(stddisk* disk);

  // The global computer list.
  static void Register(da_computer* computer);
  static da_computer* GetFirst();
  static da_computer* NextComputer(da_computer* computer, bool (*filter)(da_computer*) = nullptr);
  static da_computer* FindById(std::uint32_t id);
  static da_computer* FindByKey(std::uintptr_t key, da_computer* defaultComputer);
  static std::uint32_t GetId(const da_computer* computer) { return computer ? computer->id_ : 0; }
  // Releases every computer, last first (process exit).
  static void ReleaseAll();

  // The disk list.
  stddisk* FirstDisk() const { return firstDisk_; }
  stddisk* LastDisk() const { return lastDisk_; }
  void AppendDisk(stddisk* disk);
  void UnlinkDisk(stddisk* disk);

  // The change list (callers hold the engine lock).
  ChangeRecord* AddDiskChange(std::uint32_t diskId, std::uint64_t firstSector, std::uint64_t count);
  ChangeRecord* AddVolumeChange(std::uint32_t volumeId);
  static void BindChangeToDisk(ChangeRecord* record, smart_op_disk* disk, std::uint64_t firstSector,
                               std::uint64_t count);
  void UnlinkChange(ChangeRecord* record);
  ChangeRecord* FirstChange() const { return firstChange_; }

  std::uint32_t Id() const { return id_; }
  std::uint32_t EventWord() const { return events_; }
  void ClearEvents(std::uint32_t bits) { events_ &= ~bits; }
  std::uint32_t Options() const { return options_; }
  void SetOptions(std::uint32_t options) { options_ = options; }
  std::uint32_t KindWord() const { return kind_; }
  void SetKindWord(std::uint32_t kind) { kind_ = kind; }
  std::uint32_t LetterScheme() const { return letterScheme_; }
  void SetLetterScheme(std::uint32_t scheme) { letterScheme_ = scheme; }
  std::uint32_t FreeLetters() const { return freeLetters_; }
  std::uint32_t SavedFreeLetters() const { return savedFreeLetters_; }
  void SetFreeLetters(std::uint32_t mask, std::uint32_t saved) {
    freeLetters_ = mask;
    savedFreeLetters_ = saved;
  }
  static void SaveAllStates();
  static void RestoreAllStates();
  const Common::Error& ErrorRecord() const { return error_; }
  void SetErrorRecord(Common::Error error) { error_ = std::move(error); }
  // Appends a failure to the error record (it becomes the record when there
  // is none yet).
  void AddToErrorRecord(const Common::Error& error) {
    if (error_.HasError()) {
      error_.AddError(error);
    } else {
      error_ = error;
    }
  }

  da_computer* NextInList() const { return next_; }

  // Letters changed on the platform and are not yet taken up by a refresh.
  bool PendingChange() const { return pendingChange_ != 0; }
  void SetPendingChange() { pendingChange_ = 1; }
  void ClearPendingChange() { pendingChange_ = 0; }

  // The computer's storage-pool stages (core/fdisk/stage.h), made with it.
  const std::shared_ptr<RealStage>& GetRealStage() const { return realStage_; }
  const std::shared_ptr<VirtualStage>& GetVirtualStage() const { return virtualStage_; }

  // Set by the layout rebuild when some disk has room for a new partition.
  bool HasRoom() const { return hasRoom_; }
  void SetHasRoom(bool on) { hasRoom_ = on; }

  // Raw mode: dynamic volumes created through the classic model are made by
  // the dynamic-disk layer's own database work, without asking a platform
  // service.
  bool RawMode() const { return rawMode_; }
  void SetRawMode(bool on) { rawMode_ = on; }

 private:
  bool hasRoom_ = false;
  bool rawMode_ = false;
  da_computer* next_ = nullptr;
  da_computer* prev_ = nullptr;
  stddisk* firstDisk_ = nullptr;
  stddisk* lastDisk_ = nullptr;
  ChangeRecord* firstChange_ = nullptr;
  ChangeRecord* lastChange_ = nullptr;
  Common::Error error_;
  std::uint32_t freeLetters_ = 0;
  std::uint32_t savedFreeLetters_ = 0;
  std::uint32_t id_ = 0;
  std::uint16_t pendingChange_ = 0;
  std::uint32_t letterScheme_ = 7;
  std::uint32_t options_ = 0;
  std::uint32_t kind_ = 0;
  std::uint32_t extraWord_ = 0;
  std::uint32_t events_ = 0;
  bool registered_ = false;
  std::shared_ptr<RealStage> realStage_;
  std::shared_ptr<VirtualStage> virtualStage_;
};

// A computer that refreshes its disks and volumes.
class plain_computer : public da_computer {
 public:
  ~plain_computer() override;
  bool UsesSchemeEngine() override { return schemeEngine_; }
  bool IsActive() override { return active_; }
  // Registers the computer and refreshes its disk list unless it is inactive.
  void RegisterAndRefresh(std::uint32_t argument);
  virtual stddisk* FindDiskOfVolume(vol_handler*) { return nullptr; }
  // A new easy-volume disk of this computer (core/fdisk/disk_ev.h), not
  // linked into the disk list.
  virtual disk_easy_vol* CreateEasyVolumeDisk(const std::string& name, std::uint32_t kind);
  // Gives every partition of the present disks a volume handler and, when
  // asked, drive letters (core/fdisk/volrefresh.h); returns the free-letter mask.
  std::uint32_t RefreshVolumesHooked(bool assignLetters);
  // The hooked refresh with letters; bits 0 and 1 of `changes` are set when a
  // partition is missing from the holder-letter map or its letter differs.
  Common::Error Refresh(std::uint32_t& changes) override;
  void RestoreDynamicVolumes() override;
  // Holder id to the letter its owner last saw (kept by the layers above).
  std::map<std::uint32_t, std::uint8_t>& HolderLetters() { return holderLetters_; }

  std::uint32_t StateWord() const { return state_; }
  void SetStateWord(std::uint32_t state) { state_ = state; }
  void SetActive(bool active) { active_ = active; }
  void SetSchemeEngine(bool on) { schemeEngine_ = on; }
  // Gives the computer its counterpart in the partition-scheme engine's
  // current stage (nothing when no engine is installed or it has one).
  void AttachStage();
  void DetachStage();
  // The counterpart's stage and computer ids in the engine (0: none).
  std::uint32_t EngineStageId() const { return engineStage_; }
  std::uint32_t EngineComputerId() const { return engineComputer_; }
  void SetEngineIds(std::uint32_t stage, std::uint32_t computer) {
    engineStage_ = stage;
    engineComputer_ = computer;
  }

 private:
  std::map<std::uint32_t, std::uint8_t> holderLetters_;
  std::uint32_t engineStage_ = 0;
  std::uint32_t engineComputer_ = 0;
  std::uint32_t state_ = 0;
  bool active_ = true;
  bool schemeEngine_ = false;
};

// The boot-firmware word of the local computer, answered by the boot-store
// layer: 0 when firmware boot variables cannot be read, 2 when they can and
// the process is a 32-bit program on a 64-bit system (WOW64), 1 otherwise.
// Without a probe the word is 0.
using UefiAvailabilityProbe = std::uint32_t (*)();
void SetUefiAvailabilityProbe(UefiAvailabilityProbe probe);

// The running system.
class local_computer : public plain_computer {
 public:
  ~local_computer() override;
  void SetSnapshotCacheSettings(const char16_t* path, std::uint64_t reservedBytes) override;
  const char16_t* GetSnapshotCachePath() override { return cachePath_.empty() ? nullptr : cachePath_.c_str(); }
  std::uint64_t GetSnapshotCacheReservedSize() override { return cacheReserved_; }
  // Sets the boot-firmware word from the probe above and then runs
  // RefreshStartupFlags.
  Common::Error Initialize(std::uint32_t argument) override;
  std::uint32_t BootFirmwareWord() const { return bootFirmware_; }
  // Over the firmware's boot variables (core/fdisk/comput_l_bootvars.cpp).
  // Without readable firmware variables Get empties the list and Set does
  // nothing; other failures are 0x10D022 with their cause. Set refuses a
  // list whose missing records lack a description or a loader path before it
  // writes any entry.
  Common::Error GetUefiBootVariables(holder* h, std::vector<BootEntryInformation>& entries) override;
  Common::Error SetUefiBootVariables(holder* h, const std::vector<BootEntryInformation>& entries) override;

 private:
  std::u16string cachePath_;
  std::uint64_t cacheReserved_ = 0;
  std::uint32_t bootFirmware_ = 0;
};

// The process-wide local computer, made on first use by the platform factory.
using LocalComputerFactory = local_computer* (*)();
void SetLocalComputerFactory(LocalComputerFactory factory);
local_computer* GetLocalComputer(std::uint32_t argument);
// The local computer when it exists (never creates it).
local_computer* CurrentLocalComputer();
bool IsLocalComputer(const da_computer* computer);
// Set by every event operation of any computer.
bool ModelChangedByte();
void ClearModelChangedByte();
