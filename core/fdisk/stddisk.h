// The disk of the classic model: a recovering sector device that belongs to
// one computer and carries an engine-wide disk number, the drive's identity,
// its holder lists and a counted share of the platform lock.
#pragma once

#include <cstdint>
#include <string>

#include "core/common/error.h"
#include "core/fdisk/holder.h"
#include "core/fdisk/smopdisk.h"
#include "core/fdisk/table_record.h"

class da_computer;

// Table kinds of a partition-table record (also the disk's style word).
enum TableKind : std::uint32_t {
  kTableNone = 0,
  kTableRaw = 1,
  kTableMbr = 2,
  kTableGpt = 8,
  kTableUnsupported = 0x8000,
};

// Which partition-table record of a disk an operation looks at.
enum TableRecordWhich : int {
  kRecordCurrent = 0,
  kRecordSaved = 1,
  kRecordSavedIfTable = 2,
};

class stddisk : public smart_op_disk {
 public:
  stddisk();
  ~stddisk() override;

  // smart_op_disk
  da_computer* GetComputer() override { return computer_; }
  std::uint32_t GetDiskNumber() override { return number_; }
  std::uint64_t GetStartOffset() override { return 0; }
  Common::Error IoOp(std::uint32_t op, std::uint64_t firstSector, void* buffer, std::uint64_t count) override;

  virtual Common::Error Close() { return {}; }
  virtual void ClearHolders() {}
  virtual void RescanHolders() {}
  // Settles a walk that read the layout afresh (after RescanHolders): one
  // whose reads all succeeded ends the outage below; one that met a failed
  // read leaves the disk unread, and a disk kind that kept the layout it
  // knew before takes that layout back (true then: the caller walks it again
  // to rebuild the holder list). Nothing in the base but the mark.
  virtual bool SettleFreshRead(bool readFailed) {
    layoutUnread_ = readFailed;
    return false;
  }
  virtual Common::Error Disable() { return {}; }
  // The partition-table records (none in the base).
  virtual PartitionTableRecord* GetTableRecord(int which) {
    (void)which;
    return nullptr;
  }
  virtual holder* GetFirstHolder(int which);
  // Locks the volume of the current record's first holder without asking
  // (holder::LockVolume); true when there is no such holder.
  bool LockFirstHolderVolume(std::uint32_t flags);
  virtual holder* GetTableHolder(int which);
  virtual std::uint32_t GetTableKind(int which);
  // True when the current table kind is GPT and a holder of the current list
  // is the Microsoft reserved partition.
  bool HasMsReservedPartition();
  virtual bool IsSectorZeroRedirected() { return false; }
  virtual void SetSectorZeroRedirect(bool) {}
  // The platform's own CHS boundary (0: none).
  virtual std::uint64_t GetPlatformChsBoundary() { return 0; }
  virtual std::uint32_t GetNtSignature() { return 0; }
  virtual void SetNtSignature(std::uint32_t) {}
  // 1 for the first disk of the computer's list, 2 for the second, ...
  virtual std::uint32_t GetListPosition();
  virtual std::uint32_t GetFlags() { return 0; }
  virtual void SetFlags(std::uint32_t) {}
  virtual std::uint32_t GetOwnerWord() { return ownerWord_; }
  virtual void SetOwnerWord(std::uint32_t word) { ownerWord_ = word; }
  virtual std::uint32_t GetSchemeCode() { return 0; }
  virtual void SetSchemeCode(std::uint8_t) {}
  // The second scheme code reported beside the first: 0xEE on a GPT disk
  // whose dynamic-disk database made the first code 0x42. Disk kinds without
  // a scheme code ignore it.
  virtual std::uint32_t GetSecondarySchemeCode() { return 0; }
  virtual void SetSecondarySchemeCode(std::uint8_t) {}
  virtual bool IsDynamic() { return false; }
  // The easy-volume disk's name and second text (empty for other disks).
  virtual std::string GetEasyVolumeName() { return {}; }
  virtual std::string GetEasyVolumeText() { return {}; }
  virtual bool IsAlignmentCheckOn(int, int) { return false; }
  virtual void SetAlignmentCheck(int, int, bool) {}
  virtual bool IsOnline() { return false; }
  // Gives a letter to the volume over an extent of the disk; `pending` is set
  // when the platform took the change. Nothing on a disk without volumes.
  virtual Common::Error VolSetLetter(std::uint64_t firstSector, std::uint64_t count, std::uint8_t letter,
                                     std::uint8_t& pending) {
    (void)firstSector, (void)count, (void)letter, (void)pending;
    return {};
  }
  bool IsOnlineInActiveComputer();
  // The platform lock of the drive.
  virtual Common::Error LockDrive(const char16_t* ownerText, bool textOwned);
  virtual Common::Error UnlockDrive() { return {}; }
  virtual void Initialize() {}
  // The restore step that runs before the table records are reconciled.
  virtual void RestoreStep() {}
  // The platform's number of the drive (0 when it has none).
  virtual std::uint32_t GetHandle() { return 0; }
  // The drive cannot be used: it is gone or the platform reports it unusable.
  virtual bool IsUnavailable() { return IsGone(); }
  // 0x1008 for a special disk (a security-locked drive), else 0.
  std::uint32_t GetOpenFlags() const { return GetSecurityLockCode(); }
  // Set by the partition-scheme engine's refresh when a scheme driver found
  // the disk's metadata damaged.
  bool IsCorrupted() const { return corrupted_; }
  void SetCorrupted(bool corrupted) { corrupted_ = corrupted; }
  // The last read of the layout failed (the drive did not answer, a table
  // sector could not be read): the model shows the layout it knew before,
  // if any, and takes no edit of the disk and writes none of its tables
  // until a read of the layout succeeds. A disk that cannot be read is never
  // taken for an empty or a different one.
  bool LayoutUnread() const { return layoutUnread_; }
  void SetLayoutUnread(bool unread) { layoutUnread_ = unread; }
  // Reads of the disk that failed so far (a walk compares the count before
  // and after it to learn whether all its reads succeeded).
  std::uint64_t FailedReads() const { return failedReads_; }

  // Sector size: a power of two; grows the engine-wide sector buffer.
  Common::Error SetSectorSize(std::uint32_t bytes);
  void SetCHSGeometry(std::uint8_t sectorsPerTrack, std::uint8_t highestHead) {
    SetGeometry(sectorsPerTrack, highestHead);
  }
  void SetLastSector(std::uint64_t lastSector) { SetSize(lastSector); }
  void SetIdentity(std::uint32_t busType, std::uint32_t address1, std::uint32_t address2, std::uint32_t address3);
  std::uint32_t BusType() const { return busType_; }
  std::uint32_t Address1() const { return address1_; }
  std::uint32_t Address2() const { return address2_; }
  std::uint32_t Address3() const { return address3_; }
  // Takes what matters from 512 bytes of ATA IDENTIFY DEVICE data.
  void ApplyIdentifyData(const std::uint8_t* identify512);
  bool IsSecurityLocked() const { return securityLocked_; }
  bool HasTrustedComputing() const { return trustedComputing_; }
  bool IsSolidStateWithTrim() const { return ssdTrim_; }
  // 0x1008 for a security-locked drive, else 0.
  std::uint32_t GetSecurityLockCode() const { return securityLocked_ ? 0x1008 : 0; }
  void SetModelName(const char* text, std::size_t length);
  const std::string& ModelName() const { return model_; }

  std::uint64_t GetChsBoundary();
  std::uint64_t GetChsCylinderLimit() const;
  std::uint64_t GetAlignedSize();

  // Physical sectors: the pair the platform reported and an override.
  void SetReportedPhysicalSector(std::uint32_t alignmentOffset, std::uint32_t physicalBytes) {
    reportedOffset_ = alignmentOffset;
    reportedPhysical_ = physicalBytes;
  }
  void SetPhysicalSectorOverride(std::uint32_t alignmentOffset, std::uint32_t physicalBytes);
  bool TakePhysicalSectorOverride();
  // The pair the alignment rules use (the override while it is set).
  std::uint32_t PhysicalAlignmentOffset() const { return overrideSet_ ? overrideOffset_ : reportedOffset_; }
  std::uint32_t PhysicalSectorBytes() const { return overrideSet_ ? overridePhysical_ : reportedPhysical_; }

  // BIOS numbering: the override pair counts while it is in use.
  void SetReportedBiosNumber(std::uint8_t number) {
    reportedBios_ = number;
    reportedBiosDisk_ = (number & 0x80) != 0;
  }
  void SetBiosOverride(bool inUse, std::uint8_t number, bool biosDisk) {
    overrideInUse_ = inUse;
    overrideBios_ = number;
    overrideBiosDisk_ = biosDisk;
  }
  std::uint8_t BiosNumber() const { return overrideInUse_ ? overrideBios_ : reportedBios_; }
  bool IsBiosDisk() const { return overrideInUse_ ? overrideBiosDisk_ : reportedBiosDisk_; }

  // Counted share of the platform lock.
  Common::Error LockShared(const char16_t* ownerText, bool textOwned);
  void ReleaseShared();
  bool IsLocked() const { return locked_; }
  std::uint32_t LockCount() const { return lockCount_; }
  // Locks the disk, asking the disk-error prompt on failure; true when the
  // caller may go on. flags bit 1 ignores a failure.
  static bool LockWithPrompt(stddisk* disk, std::uint32_t flags);
  // Gives back the shares of the first BIOS disk and of `disk` that no
  // locked volume needs any more.
  static void ReleaseLocks(stddisk* disk);
  // Resets the engine-wide ignore-all answer (tests only).
  static void ResetDiskIgnoreAllForTest();

  // The changed mark that the layers above set when they mark one of the
  // disk's holders; cleared with the holders' marks.
  bool UserMark() const { return userMark_; }
  void SetUserMark(bool on) { userMark_ = on; }

  void SetInvalidatePending(bool on) { invalidatePending_ = on; }
  bool InvalidatePending() const { return invalidatePending_; }
  std::uint64_t SectorsRead() const { return sectorsRead_; }

  bool IsPresent() const { return present_; }
  void SetPresent(bool present) { present_ = present; }
  std::uint32_t PartitionStyleCode() const { return partitionStyle_; }
  void SetPartitionStyleCode(std::uint32_t code) { partitionStyle_ = code; }
  std::uint16_t LayoutChangeWord() const { return layoutChange_; }
  void SetLayoutChangeWord(std::uint16_t word) { layoutChange_ = word; }

  // The current layout and its saved copy, ordered by first sector.
  HolderList& CurrentHolders() { return current_; }
  HolderList& SavedHolders() { return saved_; }

  // The computer's disk list (da_computer::AppendDisk links; ~stddisk unlinks).
  stddisk* NextDisk() const { return next_; }
  stddisk* PrevDisk() const { return prev_; }
  void SetComputer(da_computer* computer) { computer_ = computer; }

  // The engine-wide sector buffer (one sector of the largest size set so far).
  static std::uint8_t* GetSectorBuffer();
  static std::uint32_t GetSectorBufferSize();
  // The disk-number counter (the last number given).
  static std::uint32_t DiskNumberCounter();

 private:
  friend class da_computer;
  stddisk* next_ = nullptr;
  stddisk* prev_ = nullptr;
  HolderList current_;
  HolderList saved_;
  da_computer* computer_ = nullptr;
  bool locked_ = false;
  std::uint32_t partitionStyle_ = 0;
  std::uint8_t overrideBios_ = 0;
  bool overrideInUse_ = false;
  bool overrideBiosDisk_ = false;
  std::uint8_t reportedBios_ = 0;
  bool reportedBiosDisk_ = false;
  std::uint64_t sectorsRead_ = 0;
  std::uint32_t number_ = 0;
  std::uint32_t address2_ = 0;
  std::uint32_t address1_ = 0;
  std::uint32_t address3_ = 0;
  std::uint32_t busType_ = 0;
  std::uint16_t layoutChange_ = 0;
  std::string model_;
  bool present_ = false;
  std::uint32_t ownerWord_ = 0;
  std::uint32_t lockCount_ = 0;
  bool invalidatePending_ = false;
  std::uint32_t reportedOffset_ = 0;
  std::uint32_t reportedPhysical_ = 0;
  bool overrideSet_ = false;
  std::uint32_t overrideOffset_ = 0;
  std::uint32_t overridePhysical_ = 0;
  bool securityLocked_ = false;
  bool trustedComputing_ = false;
  bool ssdTrim_ = false;
  bool corrupted_ = false;
  bool userMark_ = false;
  bool layoutUnread_ = false;
  std::uint64_t failedReads_ = 0;
};

// Drops the disk's cached data when that is pending; the mark stays only when
// the invalidation failed.
void InvalidateIfPending(stddisk* disk);
// The disk of the same computer that is BIOS disk 0x80, when `disk` is a BIOS disk.
stddisk* GetFirstBiosDiskOf(stddisk* disk);
stddisk* FindDiskByBiosNumber(da_computer* computer, std::uint8_t number);
