// The live OS-side disk model: the interfaces of core/include/zarn over the
// disk-administrator façade.
//
// Every object holds only a façade id (a computer id, a disk number, a
// partition id) and selects it in the façade before each read, so it always
// shows the façade's present state, uncommitted edits included. Nothing is
// cached but a label set on a partition view, which reaches the façade when
// the view goes (or DoSetLabel is called).
//
// Selection: the façade has one process-wide selection, and no live call
// gives it back. A caller that needs its own selection kept brackets its
// live calls with the workspace's SaveSelection and RestoreSelection. The
// model is single-threaded.
//
// Objects are made only by the process-wide da1_object_creator; the boot
// restorer and the processor's boot-restore step make identifiers through
// it to find objects again after a commit.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/include/zarn/disk_model.h"

class holder;
class stddisk;

namespace zarn {

// ---------------------------------------------------------------- identifiers

class da1_computer_identifier : public computer_identifier_base {
 public:
  explicit da1_computer_identifier(std::uint64_t computer) : computer_(computer) {}
  std::uint64_t ComputerId() const { return computer_; }
  bool Equals(const computer_identifier& other) const override { return other.EqualsDa1(*this); }
  bool EqualsDa1(const da1_computer_identifier& other) const override { return other.computer_ == computer_; }

 private:
  std::uint64_t computer_;
};

class da1_disk_identifier : public disk_identifier_base {
 public:
  explicit da1_disk_identifier(std::uint64_t disk) : disk_(disk) {}
  std::uint64_t DiskNumber() const { return disk_; }
  bool Equals(const disk_identifier& other) const override { return other.EqualsDa1(*this); }
  bool EqualsDa1(const da1_disk_identifier& other) const override { return other.disk_ == disk_; }

 private:
  std::uint64_t disk_;
};

class da1_partition_identifier : public partition_identifier_base {
 public:
  explicit da1_partition_identifier(std::uint64_t partition) : partition_(partition) {}
  std::uint64_t PartitionId() const { return partition_; }
  bool Equals(const partition_identifier& other) const override { return other.EqualsDa1(*this); }
  bool EqualsDa1(const da1_partition_identifier& other) const override { return other.partition_ == partition_; }

 private:
  std::uint64_t partition_;
};

class da1_pit_identifier : public pit_identifier_base {
 public:
  da1_pit_identifier(std::uint64_t computer, std::uint64_t pit) : computer_(computer), pit_(pit) {}
  std::uint64_t ComputerId() const { return computer_; }
  std::uint64_t Pit() const { return pit_; }
  bool Equals(const pit_identifier& other) const override { return other.EqualsDa1(*this); }
  bool EqualsDa1(const da1_pit_identifier& other) const override {
    return other.computer_ == computer_ && other.pit_ == pit_;
  }
  std::uint32_t GetPitNumber() const override { return static_cast<std::uint32_t>(pit_); }

 private:
  std::uint64_t computer_;
  std::uint64_t pit_;
};

// ---------------------------------------------------------------- the creator

class da1_computer_info;
class da1_disk_info;
class da1_partition_info;
class da1_volume_location;

class da1_object_creator {
 public:
  // The one creator of the process; it has no state.
  static da1_object_creator& Instance();

  std::shared_ptr<da1_partition_identifier> CreatePartitionIdentifier(std::uint64_t partition);
  std::shared_ptr<da1_disk_identifier> CreateDiskIdentifier(std::uint64_t disk);
  std::shared_ptr<da1_computer_identifier> CreateComputerIdentifier(std::uint64_t computer);
  std::shared_ptr<da1_pit_identifier> CreatePitIdentifier(std::uint64_t computer, std::uint64_t pit);
  std::shared_ptr<volume_location> CreateVolumeLocation(std::uint64_t disk, std::uint64_t start, std::uint64_t length);
  // The dynamic class for a volume of an easy-volume disk, else the plain one.
  std::shared_ptr<partition_info> CreatePartitionInfo(std::uint64_t partition);
  // Positioned on the disk's first partition: dynamic volumes of an
  // easy-volume disk, the dynamic volumes with an extent on a disk whose
  // layout the engine leaves unsupported, else the disk's partitions.
  std::shared_ptr<partition_iterator> CreatePartitionIterator(std::uint64_t disk);
  std::shared_ptr<disk_info> CreateDiskInfo(std::uint64_t disk);
  std::shared_ptr<disk_iterator> CreateDiskIterator(std::uint64_t computer);
  std::shared_ptr<computer_info> CreateComputerInfo(std::uint64_t computer);
  std::shared_ptr<computer_iterator> CreateComputerIterator();
  std::shared_ptr<computers_workspace> CreateComputersWorkspace();
};

// A live workspace of the moment (what the creator's CreateComputersWorkspace
// gives).
std::shared_ptr<computers_workspace> CreateDa1ComputersWorkspace();

// ---------------------------------------------------------------- model objects

class da1_computers_workspace : public computers_workspace_base {
 public:
  std::shared_ptr<computer_info> GetLocalComputer() override;
  std::shared_ptr<computer_iterator> GetComputers() override;
  bool HasPendingChanges() override;
  // Saves the temporary flag, then (journal off) the partition as its first
  // sector, the disk, the computer and the two sort settings; RestoreSelection
  // gives them back in reverse, the partition found again by that sector on
  // the disk that was current, and only what SaveSelection could save.
  void SaveSelection() override;
  void RestoreSelection() override;
  void SetTmpMode() override;
  void Hint(std::uint32_t, std::uint32_t) override {}
  void SuspendNotifications(bool suspend) override;
  void Rescan() override;
  bool IsBareMetal() override;

 private:
  // The properties each SaveSelection pushed, for the matching restore.
  std::vector<std::vector<std::uint32_t>> saved_;
};

class da1_computer_info : public computer_info_base {
 public:
  explicit da1_computer_info(std::uint64_t computer) : computer_(computer) {}
  std::uint64_t ComputerId() const { return computer_; }

  std::shared_ptr<disk_iterator> GetDisks(const std::shared_ptr<pit_identifier>& filter) override;
  bool IsLocal() override;
  bool IsArchive() override;
  bool IsEmulated() override;
  bool IsOffline() override { return false; }
  Common::Error GetFirmwareType(std::uint32_t& type) override;
  Common::Error GetPartitionByDir(const std::u16string& path, std::shared_ptr<partition_info>& partition) override;
  // The letter compared exactly; the filter is not used.
  Common::Error GetPartitionByLetter(const std::shared_ptr<pit_identifier>& filter, char letter,
                                     std::uint32_t letterMode, std::shared_ptr<partition_info>& partition) override;
  Guid GetPrimaryGroupGuid() override;
  std::string GetPrimaryGroupName() override;
  Common::Error ResolveStrid(const std::u16string& strid, std::shared_ptr<partition_info>& partition,
                             std::shared_ptr<disk_info>& disk) override;
  VolumeLocations GetActivatableLocations(i_dir* dir) override;
  std::shared_ptr<computer_identifier> GetIdentifier() override;
  std::uint64_t GetArchiveReader() override;

 private:
  void Select();
  std::uint64_t computer_;
};

class da1_disk_info : public disk_info_base {
 public:
  explicit da1_disk_info(std::uint64_t disk) : disk_(disk) {}
  std::uint64_t DiskNumber() const { return disk_; }

  std::uint64_t GetSize() override;
  std::uint64_t GetNumber() override;
  std::uint32_t GetBiosNumber() override;
  Guid GetGptGuid() override;
  std::uint32_t GetNtSignature() override;
  std::shared_ptr<computer_info> GetComputer() override;
  std::shared_ptr<partition_iterator> GetPartitions() override;
  // Writes lock the engine disk (prompting) for the transfer.
  Common::Error IoOp(std::uint32_t operation, std::uint64_t first, void* buffer, std::uint64_t count) override;
  std::uint32_t GetSectorSize() override;
  void GetGeometry(DiskGeometry& geometry) override;
  // The MBR boot code of this disk made to start `sector` of `bootDisk`
  // (drive 0x80 when that is this disk, else its BIOS number). A sector at or
  // past 2^32 cannot be named by the boot record: 0x100404, nothing written.
  Common::Error ActivateSector(const std::shared_ptr<disk_info>& bootDisk, std::uint64_t sector,
                               std::uint8_t* sector0) override;
  // The volume (of any disk) with an extent on this disk that covers the sector.
  std::shared_ptr<partition_info> GetPartitionBySector(std::uint64_t sector) override;
  std::shared_ptr<volume_location> GetLocationBySector(std::uint64_t sector) override;
  std::shared_ptr<disk_identifier> GetIdentifier() override;
  std::shared_ptr<disk_identifier> GetRestoredFrom() override;
  std::shared_ptr<pit_identifier> GetPit() override;
  std::shared_ptr<Fdisk::SimpleDisk> GetSimpleDisk() override;
  std::uint64_t IsUnsupported() override;
  std::uint64_t GetLdmUnderlayer() override;
  std::uint32_t GetPartitionStyle() override;
  std::u16string GetStrid() override;
  std::uint32_t GetBusType() override;
  std::uint32_t GetInterfaceHost() override;
  std::uint32_t GetInterfaceBus() override;
  std::uint32_t GetInterfaceTarget() override;
  std::string GetGroupName() override { return {}; }
  bool IsBootCamp() override;
  Guid GetCompositeDiskGuid() override;

 protected:
  void Select();
  // The first location of a volume (of this disk's holders only, or of every
  // disk) that covers the sector; false when none.
  bool FindLocation(std::uint64_t sector, bool ownHoldersOnly, std::uint64_t& id, std::uint64_t& start,
                    std::uint64_t& length);

  std::uint64_t disk_;
};

// The façade's container of dynamic volumes.
class da1_dynamic_disk_info : public da1_disk_info {
 public:
  using da1_disk_info::da1_disk_info;
  std::uint32_t GetBiosNumber() override { return 0; }
  Guid GetGptGuid() override { return {}; }
  Common::Error ActivateSector(const std::shared_ptr<disk_info>& bootDisk, std::uint64_t sector,
                               std::uint8_t* sector0) override;
  std::shared_ptr<partition_info> GetPartitionBySector(std::uint64_t) override { return nullptr; }
  std::shared_ptr<volume_location> GetLocationBySector(std::uint64_t sector) override;
  std::shared_ptr<Fdisk::SimpleDisk> GetSimpleDisk() override { return nullptr; }
  std::string GetGroupName() override;
};

class da1_partition_info : public partition_info_base {
 public:
  explicit da1_partition_info(std::uint64_t partition) : partition_(partition) {}
  // A label set on the view reaches the façade now (DoSetLabel); a failure
  // is traced.
  ~da1_partition_info() override;
  da1_partition_info(const da1_partition_info&) = delete;
  da1_partition_info& operator=(const da1_partition_info&) = delete;
  std::uint64_t PartitionId() const { return partition_; }
  // True while the façade still lists a partition with this id.
  bool IsPresent();

  std::uint64_t GetStart() override;
  std::uint64_t GetLength() override;
  std::uint64_t GetNumber(std::uint32_t scheme) override;
  std::uint8_t GetSortedLetter(std::uint32_t letterMode) override;
  std::uint8_t GetLetter() override;
  std::shared_ptr<disk_info> GetDisk() override;
  // Writes need the partition's volume, locked for the transfer unless
  // someone in the program holds its lock already.
  Common::Error IoOp(std::uint32_t operation, std::uint64_t first, void* buffer, std::uint64_t count) override;
  std::uint64_t GetBlockSize() override;
  std::uint64_t GetFatSize() override;
  std::uint64_t GetFatCount() override;
  std::uint64_t GetRootEntries() override;
  // Runs the façade's check once when the boot-sector count reads 0.
  std::uint64_t GetReservedSectors() override;
  std::uint32_t GetKind() override;
  std::uint8_t GetTypeByte() override;
  std::unique_ptr<i_dir> OpenRootDirectory(bool readWrite) override;
  Common::Error SystemMount() override;
  Common::Error SystemUnmount() override;
  std::shared_ptr<partition_identifier> GetIdentifier() override;
  std::shared_ptr<partition_identifier> GetRestoredFrom() override;
  Guid GetPartitionGuid() override;
  Guid GetAuxGuid() override { return {}; }
  Guid GetTypeGuid() override;
  std::string GetFsSerial() override;
  std::u16string GetLabel() override;
  std::u16string GetDeviceName() override;
  std::u16string GetAlternativeName() override;
  std::shared_ptr<Fdisk::SimpleDisk> GetSimpleDisk() override;
  std::u16string GetStrid() override;
  bool IsPrimary() override;
  bool IsActive() override;
  bool IsHidden() override;
  bool IsPartOfComposite() override;
  std::uint64_t GetIndex() override;
  VolumeLocations GetLocations() override;
  // Kept in the view until it goes or DoSetLabel is called.
  Common::Error SetLabel(const std::u16string& label) override;
  std::uint32_t GetVolumeSectorSize() override;
  std::uint32_t GetFsOptions() override;
  Guid GetApfsGroupGuid() override;

  // Hands the label set on this view to the façade; 0x600068 with the
  // façade's error as its cause when it refuses.
  virtual Common::Error DoSetLabel();

 protected:
  void Select();
  holder* SelectedHolder();

  std::uint64_t partition_;
  bool labelSet_ = false;
  std::u16string label_;
};

// A volume of an easy-volume disk: placed by its first location.
class da1_dynamic_partition_info : public da1_partition_info {
 public:
  using da1_partition_info::da1_partition_info;
  std::uint64_t GetStart() override;
  std::shared_ptr<disk_info> GetDisk() override;
  Guid GetPartitionGuid() override;
};

class da1_volume_location : public volume_location_base {
 public:
  da1_volume_location(std::uint64_t disk, std::uint64_t start, std::uint64_t length)
      : disk_(disk), start_(start), length_(length) {}
  std::shared_ptr<disk_info> GetDisk() override;
  std::uint64_t GetStart() override { return start_; }
  std::uint64_t GetLength() override { return length_; }

 private:
  std::uint64_t disk_;
  std::uint64_t start_;
  std::uint64_t length_;
};

// ---------------------------------------------------------------- prompt guard

// While it lives, disk read errors are not prompted: the engine's I/O-error
// prompt hook is emptied and put back when the guard goes.
class FdiskErrorCallBackPreserver {
 public:
  virtual ~FdiskErrorCallBackPreserver() = default;
};
std::unique_ptr<FdiskErrorCallBackPreserver> CreateFdiskErrorCallBackPreserver();

}  // namespace zarn
