// The OS-side disk model: the view of computers, disks and partitions that
// operating-system detection, boot-store editing and boot repair work on.
//
// Three families implement it: the live model over the disk-administrator
// façade (core/da_api/zarn/zarn_da), the offline snapshot of a live model
// taken before a commit, and the wrappers that forward to another model
// (core/products/zarn/zarn_da). Callers only ever see these interfaces.
//
// Every object is handed out as a shared pointer (empty: none) and made
// afresh on each request; a partition does not hold its disk, it makes a
// disk object when asked. Operations that can fail return a Common::Error
// and deliver their result through an output argument; the others return
// the value. Sector numbers and lengths are unsigned 64-bit sector counts.
//
// Identifiers name a computer, disk, partition or archive point in time
// independently of any model object; they are how an object of one model
// (the live one after a commit) is found again in another (the snapshot
// from before it). Two identifiers are compared by double dispatch: A's
// Equals asks B to compare itself with A's own kind, and a kind that B does
// not know answers false. The live identifiers are the only kind there is;
// the snapshot and the wrappers hand out the identifiers they were given.
//
// The model is single-threaded: live objects move the façade's process-wide
// selection on every call.
#pragma once

#include <array>
#include <cctype>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/file/dir.h"
#include "core/include/fdisk/ver2/simpdisk.h"
#include "core/include/zarn/disk_model_errors.h"


namespace zarn {

// A 16-byte GUID as stored on disk; all zero: none.
using Guid = std::array<std::uint8_t, 16>;
inline bool IsZeroGuid(const Guid& guid) {
  for (std::uint8_t b : guid) {
    if (b != 0) return false;
  }
  return true;
}

// Partition styles of disk_info::GetPartitionStyle.
inline constexpr std::uint32_t kStyleMbr = 2;
inline constexpr std::uint32_t kStyleGpt = 8;
inline constexpr std::uint32_t kStyleNone = 0x8000;
inline constexpr std::uint32_t kBusUsb = 7;
// File-system kinds (the resizer's kind numbers) the model's defaults look at.
inline constexpr std::uint32_t kKindNtfs = 10;
inline constexpr std::uint32_t kKindFat16 = 14;
inline constexpr std::uint32_t kKindFat32 = 15;

class computer_info;
class disk_info;
class partition_info;
class volume_location;
class da1_computer_identifier;
class da1_disk_identifier;
class da1_partition_identifier;
class da1_pit_identifier;

// ---------------------------------------------------------------- identifiers

class computer_identifier {
 public:
  virtual ~computer_identifier() = default;
  // True when `other` names the same computer: asks `other` to compare itself
  // with this identifier's kind.
  virtual bool Equals(const computer_identifier& other) const = 0;
  virtual bool EqualsDa1(const da1_computer_identifier& other) const = 0;
};

class disk_identifier {
 public:
  virtual ~disk_identifier() = default;
  virtual bool Equals(const disk_identifier& other) const = 0;
  virtual bool EqualsDa1(const da1_disk_identifier& other) const = 0;
};

class partition_identifier {
 public:
  virtual ~partition_identifier() = default;
  virtual bool Equals(const partition_identifier& other) const = 0;
  virtual bool EqualsDa1(const da1_partition_identifier& other) const = 0;
};

// A backup archive's point in time.
class pit_identifier {
 public:
  virtual ~pit_identifier() = default;
  virtual bool Equals(const pit_identifier& other) const = 0;
  virtual bool EqualsDa1(const da1_pit_identifier& other) const = 0;
  virtual std::uint32_t GetPitNumber() const = 0;
};

// Kinds other than the live one compare unequal with a live identifier.
class computer_identifier_base : public computer_identifier {
 public:
  bool EqualsDa1(const da1_computer_identifier&) const override { return false; }
};
class disk_identifier_base : public disk_identifier {
 public:
  bool EqualsDa1(const da1_disk_identifier&) const override { return false; }
};
class partition_identifier_base : public partition_identifier {
 public:
  bool EqualsDa1(const da1_partition_identifier&) const override { return false; }
};
class pit_identifier_base : public pit_identifier {
 public:
  bool EqualsDa1(const da1_pit_identifier&) const override { return false; }
};

// True when both are present and `filter` accepts `id`. An absent identifier
// on either side never matches.
template <typename Id>
bool IdentifierAccepts(const std::shared_ptr<Id>& filter, const std::shared_ptr<Id>& id) {
  return filter && id && filter->Equals(*id);
}

// ---------------------------------------------------------------- iterators

// A forward-only cursor, positioned on its first element when made (or
// invalid when there is none). Get makes a new object of the element.
template <typename T>
class basic_iterator {
 public:
  virtual ~basic_iterator() = default;
  virtual bool IsValid() = 0;
  virtual void Next() = 0;
  // Empty when the iterator is not valid.
  virtual std::shared_ptr<T> Get() = 0;
};
using computer_iterator = basic_iterator<computer_info>;
using disk_iterator = basic_iterator<disk_info>;
using partition_iterator = basic_iterator<partition_info>;

using VolumeLocations = std::vector<std::shared_ptr<volume_location>>;

// ---------------------------------------------------------------- model objects

class computers_workspace {
 public:
  virtual ~computers_workspace() = default;
  // The computer the program runs on; empty when none.
  virtual std::shared_ptr<computer_info> GetLocalComputer() = 0;
  virtual std::shared_ptr<computer_iterator> GetComputers() = 0;
  // True while the underlying model holds uncommitted edits.
  virtual bool HasPendingChanges() = 0;
  // Remember and give back the underlying model's selection; calls nest.
  virtual void SaveSelection() = 0;
  virtual void RestoreSelection() = 0;
  virtual void SetTmpMode() = 0;
  // Advisory; the live model and the snapshot ignore it.
  virtual void Hint(std::uint32_t first, std::uint32_t second) = 0;
  // True adds one level of suspended change notifications, false removes one.
  virtual void SuspendNotifications(bool suspend) = 0;
  virtual void Rescan() = 0;
  virtual bool IsBareMetal() = 0;
};

class computer_info {
 public:
  virtual ~computer_info() = default;
  // Every disk; the same as the filtered form with an empty filter.
  std::shared_ptr<disk_iterator> GetDisks() { return GetDisks(nullptr); }
  // With a filter, only the disks whose GetPit the filter accepts.
  virtual std::shared_ptr<disk_iterator> GetDisks(const std::shared_ptr<pit_identifier>& filter) = 0;
  virtual bool IsLocal() = 0;
  virtual bool IsArchive() = 0;
  virtual bool IsEmulated() = 0;
  // True only for objects of the offline snapshot.
  virtual bool IsOffline() = 0;
  virtual bool IsUefi() = 0;
  // Firmware type codes 1 and 2 are UEFI.
  virtual Common::Error GetFirmwareType(std::uint32_t& type) = 0;
  // The partition whose volume holds the directory; 0x600003 when none.
  virtual Common::Error GetPartitionByDir(const std::u16string& path, std::shared_ptr<partition_info>& partition) = 0;
  virtual Common::Error GetPartitionByLetter(const std::shared_ptr<pit_identifier>& filter, char letter,
                                             std::uint32_t letterMode,
                                             std::shared_ptr<partition_info>& partition) = 0;
  virtual Guid GetPrimaryGroupGuid() = 0;
  virtual std::string GetPrimaryGroupName() = 0;
  // A partition's or disk's text identifier back to its object: one output
  // is filled, the other cleared.
  virtual Common::Error ResolveStrid(const std::u16string& strid, std::shared_ptr<partition_info>& partition,
                                     std::shared_ptr<disk_info>& disk) = 0;
  // The physical extents of the volume that holds `dir`, where boot-loader
  // files may be placed.
  virtual VolumeLocations GetActivatableLocations(i_dir* dir) = 0;
  virtual std::shared_ptr<computer_identifier> GetIdentifier() = 0;
  // The archive reader of an archive computer, 0 otherwise.
  virtual std::uint64_t GetArchiveReader() = 0;
};

class disk_info {
 public:
  virtual ~disk_info() = default;
  // The size in sectors.
  virtual std::uint64_t GetSize() = 0;
  // The engine's number of the disk.
  virtual std::uint64_t GetNumber() = 0;
  // 0x80 for the first BIOS disk; 0 when the disk has no BIOS number.
  virtual std::uint32_t GetBiosNumber() = 0;
  // Zero for MBR disks.
  virtual Guid GetGptGuid() = 0;
  virtual std::uint32_t GetNtSignature() = 0;
  virtual std::shared_ptr<computer_info> GetComputer() = 0;
  // The partitions in on-disk order.
  virtual std::shared_ptr<partition_iterator> GetPartitions() = 0;
  // Sectors of the whole disk: kModelRead or kModelWrite.
  virtual Common::Error IoOp(std::uint32_t operation, std::uint64_t first, void* buffer, std::uint64_t count) = 0;
  virtual std::uint32_t GetSectorSize() = 0;
  virtual void GetGeometry(DiskGeometry& geometry) = 0;
  // Makes this disk's MBR boot code load `sector` of the disk that `bootDisk`
  // names; with `sector0` (512 bytes) the new sector 0 goes there instead of
  // onto the disk.
  virtual Common::Error ActivateSector(const std::shared_ptr<disk_info>& bootDisk, std::uint64_t sector,
                                       std::uint8_t* sector0) = 0;
  virtual std::shared_ptr<partition_info> GetPartitionByStart(std::uint64_t sector) = 0;
  // The partition or volume that covers the sector.
  virtual std::shared_ptr<partition_info> GetPartitionBySector(std::uint64_t sector) = 0;
  virtual std::shared_ptr<volume_location> GetLocationBySector(std::uint64_t sector) = 0;
  virtual std::shared_ptr<partition_info> GetPartitionByNumber(std::uint32_t scheme, std::uint64_t number) = 0;
  virtual std::shared_ptr<disk_identifier> GetIdentifier() = 0;
  // The disk this one was restored from; empty when none.
  virtual std::shared_ptr<disk_identifier> GetRestoredFrom() = 0;
  // The archive point in time the disk belongs to; empty outside archives.
  virtual std::shared_ptr<pit_identifier> GetPit() = 0;
  virtual std::shared_ptr<Fdisk::SimpleDisk> GetSimpleDisk() = 0;
  virtual std::uint64_t IsUnsupported() = 0;
  virtual std::uint64_t GetLdmUnderlayer() = 0;
  // kStyleMbr, kStyleGpt or kStyleNone.
  virtual std::uint32_t GetPartitionStyle() = 0;
  virtual std::u16string GetStrid() = 0;
  virtual std::uint32_t GetBusType() = 0;
  virtual std::uint32_t GetInterfaceHost() = 0;
  virtual std::uint32_t GetInterfaceBus() = 0;
  virtual std::uint32_t GetInterfaceTarget() = 0;
  virtual std::string GetGroupName() = 0;
  virtual bool IsBootCamp() = 0;
  virtual Guid GetCompositeDiskGuid() = 0;
};

class partition_info {
 public:
  virtual ~partition_info() = default;
  virtual std::uint64_t GetStart() = 0;
  virtual std::uint64_t GetLength() = 0;
  virtual std::uint64_t GetNumber(std::uint32_t scheme) = 0;
  virtual std::uint8_t GetSortedLetter(std::uint32_t letterMode) = 0;
  // The mounted volume's drive letter, 0 when none.
  virtual std::uint8_t GetLetter() = 0;
  virtual std::shared_ptr<disk_info> GetDisk() = 0;
  // Sectors counted from the partition's start: kModelRead or kModelWrite.
  virtual Common::Error IoOp(std::uint32_t operation, std::uint64_t first, void* buffer, std::uint64_t count) = 0;
  virtual std::uint64_t GetBlockSize() = 0;
  virtual std::uint64_t GetFatSize() = 0;
  virtual std::uint64_t GetFatCount() = 0;
  virtual std::uint64_t GetRootEntries() = 0;
  virtual std::uint64_t GetReservedSectors() = 0;
  virtual std::uint64_t GetFirstDataSector() = 0;
  // resizer::FSKind: 10 NTFS, 14 FAT12/16, 15 FAT32, ...
  virtual std::uint32_t GetKind() = 0;
  // MBR type byte (0xEF for an EFI system partition).
  virtual std::uint8_t GetTypeByte() = 0;
  // The root of the partition's file system, owned by the caller; null on
  // failure. The flag only chooses which of the program's own drivers may
  // serve the volume (true: FAT, NTFS, ext, HFS+; false: those and the
  // read-only ReFS and XFS drivers); it restricts nothing else.
  virtual std::unique_ptr<i_dir> OpenRootDirectory(bool readWrite) = 0;
  virtual Common::Error SystemMount() = 0;
  virtual Common::Error SystemUnmount() = 0;
  virtual std::shared_ptr<partition_identifier> GetIdentifier() = 0;
  // The partition this one was restored from; empty when none.
  virtual std::shared_ptr<partition_identifier> GetRestoredFrom() = 0;
  virtual Guid GetPartitionGuid() = 0;
  // A second identifier carried by offline partitions; zero in the live model.
  virtual Guid GetAuxGuid() = 0;
  virtual Guid GetTypeGuid() = 0;
  // The file-system serial as raw bytes.
  virtual std::string GetFsSerial() = 0;
  virtual std::u16string GetLabel() = 0;
  virtual std::u16string GetDeviceName() = 0;
  virtual std::u16string GetAlternativeName() = 0;
  // A device over the partition's sectors only; empty when none.
  virtual std::shared_ptr<Fdisk::SimpleDisk> GetSimpleDisk() = 0;
  virtual std::u16string GetStrid() = 0;
  virtual bool IsPrimary() = 0;
  virtual bool IsActive() = 0;
  virtual bool IsHidden() = 0;
  virtual bool IsPartOfComposite() = 0;
  virtual std::uint64_t GetIndex() = 0;
  // The extents of the volume on its disks.
  virtual VolumeLocations GetLocations() = 0;
  virtual Common::Error SetLabel(const std::u16string& label) = 0;
  virtual std::uint32_t GetVolumeSectorSize() = 0;
  virtual std::uint32_t GetFsOptions() = 0;
  virtual Guid GetApfsGroupGuid() = 0;
};

// One extent of a volume on a disk.
class volume_location {
 public:
  virtual ~volume_location() = default;
  virtual std::shared_ptr<disk_info> GetDisk() = 0;
  virtual std::uint64_t GetStart() = 0;
  virtual std::uint64_t GetLength() = 0;
};

// ---------------------------------------------------------------- bases with defaults

class computers_workspace_base : public computers_workspace {
 public:
  // The first computer whose IsLocal is true.
  std::shared_ptr<computer_info> GetLocalComputer() override {
    std::shared_ptr<computer_iterator> it = GetComputers();
    for (; it && it->IsValid(); it->Next()) {
      std::shared_ptr<computer_info> computer = it->Get();
      if (computer && computer->IsLocal()) return computer;
    }
    return nullptr;
  }
};

class computer_info_base : public computer_info {
 public:
  bool IsUefi() override {
    std::uint32_t type = 0;
    return GetFirmwareType(type).IsOk() && (type == 1 || type == 2);
  }
  // The first partition, disk by disk, whose sorted letter under the mode is
  // the wanted one without regard to ASCII case.
  Common::Error GetPartitionByLetter(const std::shared_ptr<pit_identifier>& filter, char letter,
                                     std::uint32_t letterMode, std::shared_ptr<partition_info>& partition) override {
    partition.reset();
    std::shared_ptr<disk_iterator> disks = GetDisks(filter);
    if (!disks) return NoMatchError(CORVANE_HERE);
    const int wanted = std::toupper(static_cast<unsigned char>(letter));
    for (; disks->IsValid(); disks->Next()) {
      std::shared_ptr<disk_info> disk = disks->Get();
      std::shared_ptr<partition_iterator> parts = disk ? disk->GetPartitions() : nullptr;
      for (; parts && parts->IsValid(); parts->Next()) {
        std::shared_ptr<partition_info> p = parts->Get();
        if (p && std::toupper(p->GetSortedLetter(letterMode)) == wanted) {
          partition = std::move(p);
          return {};
        }
      }
    }
    return NoMatchError(CORVANE_HERE);
  }
  Guid GetPrimaryGroupGuid() override { return {}; }
  std::string GetPrimaryGroupName() override { return {}; }
};

class disk_info_base : public disk_info {
 public:
  std::shared_ptr<partition_info> GetPartitionByStart(std::uint64_t sector) override {
    return FirstPartition([sector](partition_info& p) { return p.GetStart() == sector; });
  }
  // The end is exclusive; the comparison does not overflow.
  std::shared_ptr<partition_info> GetPartitionBySector(std::uint64_t sector) override {
    return FirstPartition([sector](partition_info& p) {
      const std::uint64_t start = p.GetStart();
      return start <= sector && sector - start < p.GetLength();
    });
  }
  std::shared_ptr<partition_info> GetPartitionByNumber(std::uint32_t scheme, std::uint64_t number) override {
    return FirstPartition([scheme, number](partition_info& p) { return p.GetNumber(scheme) == number; });
  }

 protected:
  template <typename Match>
  std::shared_ptr<partition_info> FirstPartition(Match match) {
    std::shared_ptr<partition_iterator> it = GetPartitions();
    for (; it && it->IsValid(); it->Next()) {
      std::shared_ptr<partition_info> p = it->Get();
      if (p && match(*p)) return p;
    }
    return nullptr;
  }
};

class partition_info_base : public partition_info {
 public:
  // FAT only: reserved sectors, the FATs and (FAT12/16) the root folder of
  // 16 entries a sector, in 32-bit arithmetic as the boot sector counts.
  std::uint64_t GetFirstDataSector() override {
    const std::uint32_t kind = GetKind();
    if (kind != kKindFat16 && kind != kKindFat32) return 0;
    std::uint32_t sector = static_cast<std::uint32_t>(GetReservedSectors()) +
                           static_cast<std::uint32_t>(GetFatSize()) * static_cast<std::uint32_t>(GetFatCount());
    if (kind == kKindFat16) sector += (static_cast<std::uint32_t>(GetRootEntries()) + 15) / 16;
    return sector;
  }
  Common::Error SystemMount() override { return UnsupportedError(CORVANE_HERE); }
  Common::Error SystemUnmount() override { return UnsupportedError(CORVANE_HERE); }
  VolumeLocations GetLocations() override { return {}; }
  Common::Error SetLabel(const std::u16string&) override { return {}; }
};

class volume_location_base : public volume_location {};

}  // namespace zarn
