// Model wrappers: a model whose objects forward every operation to another
// model, each object they return passed through a wrapper factory first. A
// factory that overrides WrapDisk (say) hands out its own disks wherever a
// caller navigates from the wrapped workspace; one whose Wrap operations
// return their argument switches wrapping off. Identifiers, positions and
// plain values pass through unchanged.
//
// A wrapper keeps a plain pointer to its factory (which must outlive it) and
// the wrapped object. Wrapping is lazy: the same object returned twice gives
// two wrappers.
#pragma once

#include <memory>

#include "core/include/zarn/disk_model.h"

namespace zarn {

// The one place where it is decided what a caller gets for a model object. The wrappers call these
// operations on every model object they return, through a base pointer, so a derived factory
// changes the whole model by overriding a single one. An override should keep the rule that an
// empty argument gives an empty result, since lookups that find nothing pass through here as well.
class WrapperObjectCreator {
 public:
  virtual ~WrapperObjectCreator() = default;
  // Each wraps its argument; an empty argument gives an empty result.
  virtual std::shared_ptr<volume_location> WrapVolumeLocation(const std::shared_ptr<volume_location>& object);
  // Used for single lookups on computers and disks and, through the iterator wrapper, for each
  // element of a partition list, so one override covers both ways to a partition.
  virtual std::shared_ptr<partition_info> WrapPartition(const std::shared_ptr<partition_info>& object);
  virtual std::shared_ptr<partition_iterator> WrapPartitionIterator(const std::shared_ptr<partition_iterator>& object);
  // Reached from the disk iterator, from ResolveStrid and from the GetDisk of partitions and
  // volume locations. An override that makes its own disk class usually derives it from
  // DiskInfoWrapper, which forwards whatever the class does not change.
  virtual std::shared_ptr<disk_info> WrapDisk(const std::shared_ptr<disk_info>& object);
  // An override that returns its argument here lets the wrapped model's own disks out of GetDisks,
  // and WrapDisk is then not called for them.
  virtual std::shared_ptr<disk_iterator> WrapDiskIterator(const std::shared_ptr<disk_iterator>& object);
  virtual std::shared_ptr<computer_info> WrapComputer(const std::shared_ptr<computer_info>& object);
  virtual std::shared_ptr<computer_iterator> WrapComputerIterator(const std::shared_ptr<computer_iterator>& object);
  // The entry into the wrapped model: none of the wrappers calls it, so the caller applies it once
  // to the source workspace and navigates from the result.
  virtual std::shared_ptr<computers_workspace> WrapComputersWorkspace(
      const std::shared_ptr<computers_workspace>& object);
};

// Hands out the underlying model's own objects.
class SimpleWrapperObjectCreator : public WrapperObjectCreator {
 public:
  std::shared_ptr<volume_location> WrapVolumeLocation(const std::shared_ptr<volume_location>& object) override {
    return object;
  }
  std::shared_ptr<partition_info> WrapPartition(const std::shared_ptr<partition_info>& object) override {
    return object;
  }
  std::shared_ptr<partition_iterator> WrapPartitionIterator(
      const std::shared_ptr<partition_iterator>& object) override {
    return object;
  }
  std::shared_ptr<disk_info> WrapDisk(const std::shared_ptr<disk_info>& object) override { return object; }
  // A factory derived from this class that overrides WrapDisk alone does not see the disks of a
  // list, because the raw iterator returned here hands them out itself. Every step that leads to
  // the wanted object has to be wrapped too.
  std::shared_ptr<disk_iterator> WrapDiskIterator(const std::shared_ptr<disk_iterator>& object) override {
    return object;
  }
  std::shared_ptr<computer_info> WrapComputer(const std::shared_ptr<computer_info>& object) override {
    return object;
  }
  std::shared_ptr<computer_iterator> WrapComputerIterator(const std::shared_ptr<computer_iterator>& object) override {
    return object;
  }
  // Since the workspace comes back as it is, navigation from it creates no wrapper and does not
  // come back to this factory.
  std::shared_ptr<computers_workspace> WrapComputersWorkspace(
      const std::shared_ptr<computers_workspace>& object) override {
    return object;
  }
};

// ---------------------------------------------------------------- wrappers

class ComputersWorkspaceWrapper : public computers_workspace {
 public:
  // The wrapped pointer must not be empty, because the methods use it without a test; the
  // factory's base operations see to that before they construct a wrapper. This holds for the
  // other wrapper classes too.
  ComputersWorkspaceWrapper(WrapperObjectCreator* creator, std::shared_ptr<computers_workspace> wrapped)
      : creator_(creator), wrapped_(std::move(wrapped)) {}
  std::shared_ptr<computer_info> GetLocalComputer() override;
  std::shared_ptr<computer_iterator> GetComputers() override;
  bool HasPendingChanges() override { return wrapped_->HasPendingChanges(); }
  // Acts on the wrapped workspace itself. The wrapper keeps no selection of its own, so two
  // wrappers of one workspace, and code that uses it directly, share what is saved here.
  void SaveSelection() override { wrapped_->SaveSelection(); }
  void RestoreSelection() override { wrapped_->RestoreSelection(); }
  void SetTmpMode() override { wrapped_->SetTmpMode(); }
  void Hint(std::uint32_t first, std::uint32_t second) override { wrapped_->Hint(first, second); }
  void SuspendNotifications(bool suspend) override { wrapped_->SuspendNotifications(suspend); }
  // The wrappers cache no values, so there is nothing to refresh in them after a rescan. A wrapper
  // handed out earlier still forwards to the object it was made for, whatever the rescan does to
  // that object.
  void Rescan() override { wrapped_->Rescan(); }
  bool IsBareMetal() override { return wrapped_->IsBareMetal(); }
  // The way back to the unwrapped workspace. The reference is to a member and ends with this
  // wrapper, so copy the pointer if it has to live longer.
  const std::shared_ptr<computers_workspace>& Wrapped() const { return wrapped_; }

 private:
  WrapperObjectCreator* creator_;
  std::shared_ptr<computers_workspace> wrapped_;
};

// Methods that return plain values or identifiers forward inline; those that return a computer,
// disk, partition, location or iterator go through creator_. A new method has to follow the same
// split, because a plain forward of a model object would let the caller step out of the wrapped
// model unnoticed.
class ComputerInfoWrapper : public computer_info {
 public:
  ComputerInfoWrapper(WrapperObjectCreator* creator, std::shared_ptr<computer_info> wrapped)
      : creator_(creator), wrapped_(std::move(wrapped)) {}
  std::shared_ptr<disk_iterator> GetDisks(const std::shared_ptr<pit_identifier>& filter) override;
  bool IsLocal() override { return wrapped_->IsLocal(); }
  bool IsArchive() override { return wrapped_->IsArchive(); }
  bool IsEmulated() override { return wrapped_->IsEmulated(); }
  bool IsOffline() override { return wrapped_->IsOffline(); }
  bool IsUefi() override { return wrapped_->IsUefi(); }
  Common::Error GetFirmwareType(std::uint32_t& type) override { return wrapped_->GetFirmwareType(type); }
  Common::Error GetPartitionByDir(const std::u16string& path, std::shared_ptr<partition_info>& partition) override;
  Common::Error GetPartitionByLetter(const std::shared_ptr<pit_identifier>& filter, char letter,
                                     std::uint32_t letterMode, std::shared_ptr<partition_info>& partition) override;
  Guid GetPrimaryGroupGuid() override { return wrapped_->GetPrimaryGroupGuid(); }
  std::string GetPrimaryGroupName() override { return wrapped_->GetPrimaryGroupName(); }
  Common::Error ResolveStrid(const std::u16string& strid, std::shared_ptr<partition_info>& partition,
                             std::shared_ptr<disk_info>& disk) override;
  // The directory is handed to the wrapped model as it is; only the locations that come back are
  // wrapped.
  VolumeLocations GetActivatableLocations(i_dir* dir) override;
  // Returns the wrapped model's own identifier object, so an identifier taken from a wrapper can
  // be used with the unwrapped model and the other way round.
  std::shared_ptr<computer_identifier> GetIdentifier() override { return wrapped_->GetIdentifier(); }
  std::uint64_t GetArchiveReader() override { return wrapped_->GetArchiveReader(); }
  const std::shared_ptr<computer_info>& Wrapped() const { return wrapped_; }

 private:
  WrapperObjectCreator* creator_;
  std::shared_ptr<computer_info> wrapped_;
};

// Forwards to one wrapped disk and also serves as a base for disks that change some answers, which
// is why its members are protected. An override is seen only by callers that hold the wrapper: the
// wrapped disk does not know of it and goes on using its own methods internally. Overriding
// GetPartitionStyle, for example, does not change how the wrapped GetPartitionByNumber searches.
class DiskInfoWrapper : public disk_info {
 public:
  DiskInfoWrapper(WrapperObjectCreator* creator, std::shared_ptr<disk_info> wrapped)
      : creator_(creator), wrapped_(std::move(wrapped)) {}
  std::uint64_t GetSize() override { return wrapped_->GetSize(); }
  std::uint64_t GetNumber() override { return wrapped_->GetNumber(); }
  std::uint32_t GetBiosNumber() override { return wrapped_->GetBiosNumber(); }
  Guid GetGptGuid() override { return wrapped_->GetGptGuid(); }
  std::uint32_t GetNtSignature() override { return wrapped_->GetNtSignature(); }
  std::shared_ptr<computer_info> GetComputer() override;
  std::shared_ptr<partition_iterator> GetPartitions() override;
  // The caller's buffer goes straight to the wrapped disk, with no copy or cache between them. An
  // override here catches only I/O asked of this disk object; a partition wrapper's IoOp goes to
  // the wrapped partition and does not pass through it.
  Common::Error IoOp(std::uint32_t operation, std::uint64_t first, void* buffer, std::uint64_t count) override {
    return wrapped_->IoOp(operation, first, buffer, count);
  }
  std::uint32_t GetSectorSize() override { return wrapped_->GetSectorSize(); }
  void GetGeometry(DiskGeometry& geometry) override { wrapped_->GetGeometry(geometry); }
  // bootDisk is not unwrapped. If the caller got it from this model, the wrapped disk receives a
  // wrapper, and can rely only on what the disk_info interface offers.
  Common::Error ActivateSector(const std::shared_ptr<disk_info>& bootDisk, std::uint64_t sector,
                               std::uint8_t* sector0) override {
    return wrapped_->ActivateSector(bootDisk, sector, sector0);
  }
  std::shared_ptr<partition_info> GetPartitionByStart(std::uint64_t sector) override;
  std::shared_ptr<partition_info> GetPartitionBySector(std::uint64_t sector) override;
  std::shared_ptr<volume_location> GetLocationBySector(std::uint64_t sector) override;
  std::shared_ptr<partition_info> GetPartitionByNumber(std::uint32_t scheme, std::uint64_t number) override;
  std::shared_ptr<disk_identifier> GetIdentifier() override { return wrapped_->GetIdentifier(); }
  std::shared_ptr<disk_identifier> GetRestoredFrom() override { return wrapped_->GetRestoredFrom(); }
  std::shared_ptr<pit_identifier> GetPit() override { return wrapped_->GetPit(); }
  // This object is not wrapped, so work done through it goes past any method a derived disk
  // overrides.
  std::shared_ptr<Fdisk::SimpleDisk> GetSimpleDisk() override { return wrapped_->GetSimpleDisk(); }
  std::uint64_t IsUnsupported() override { return wrapped_->IsUnsupported(); }
  std::uint64_t GetLdmUnderlayer() override { return wrapped_->GetLdmUnderlayer(); }
  std::uint32_t GetPartitionStyle() override { return wrapped_->GetPartitionStyle(); }
  std::u16string GetStrid() override { return wrapped_->GetStrid(); }
  std::uint32_t GetBusType() override { return wrapped_->GetBusType(); }
  std::uint32_t GetInterfaceHost() override { return wrapped_->GetInterfaceHost(); }
  std::uint32_t GetInterfaceBus() override { return wrapped_->GetInterfaceBus(); }
  std::uint32_t GetInterfaceTarget() override { return wrapped_->GetInterfaceTarget(); }
  std::string GetGroupName() override { return wrapped_->GetGroupName(); }
  bool IsBootCamp() override { return wrapped_->IsBootCamp(); }
  Guid GetCompositeDiskGuid() override { return wrapped_->GetCompositeDiskGuid(); }
  const std::shared_ptr<disk_info>& Wrapped() const { return wrapped_; }

 protected:
  // Protected so that a derived disk can wrap further objects with the same factory and call the
  // wrapped disk from its overrides.
  WrapperObjectCreator* creator_;
  std::shared_ptr<disk_info> wrapped_;
};

// Forwards to one wrapped partition and, like the disk wrapper, can be derived from to change
// single answers. It stores nothing it has read, so each getter asks the wrapped partition again
// and shows its present state; two calls may differ if that partition changed in between.
class PartitionInfoWrapper : public partition_info {
 public:
  PartitionInfoWrapper(WrapperObjectCreator* creator, std::shared_ptr<partition_info> wrapped)
      : creator_(creator), wrapped_(std::move(wrapped)) {}
  std::uint64_t GetStart() override { return wrapped_->GetStart(); }
  std::uint64_t GetLength() override { return wrapped_->GetLength(); }
  std::uint64_t GetNumber(std::uint32_t scheme) override { return wrapped_->GetNumber(scheme); }
  std::uint8_t GetSortedLetter(std::uint32_t letterMode) override { return wrapped_->GetSortedLetter(letterMode); }
  std::uint8_t GetLetter() override { return wrapped_->GetLetter(); }
  std::shared_ptr<disk_info> GetDisk() override;
  Common::Error IoOp(std::uint32_t operation, std::uint64_t first, void* buffer, std::uint64_t count) override {
    return wrapped_->IoOp(operation, first, buffer, count);
  }
  std::uint64_t GetBlockSize() override { return wrapped_->GetBlockSize(); }
  std::uint64_t GetFatSize() override { return wrapped_->GetFatSize(); }
  std::uint64_t GetFatCount() override { return wrapped_->GetFatCount(); }
  std::uint64_t GetRootEntries() override { return wrapped_->GetRootEntries(); }
  std::uint64_t GetReservedSectors() override { return wrapped_->GetReservedSectors(); }
  std::uint64_t GetFirstDataSector() override { return wrapped_->GetFirstDataSector(); }
  std::uint32_t GetKind() override { return wrapped_->GetKind(); }
  std::uint8_t GetTypeByte() override { return wrapped_->GetTypeByte(); }
  // Ownership of the directory passes to the caller. The directory comes from the wrapped
  // partition and is not wrapped, so what is read or written through it does not pass the
  // overrides of a derived partition.
  std::unique_ptr<i_dir> OpenRootDirectory(bool readWrite) override { return wrapped_->OpenRootDirectory(readWrite); }
  // Mounts the wrapped partition itself. No count is kept here, so several wrappers of one
  // partition share its mount state, and an unmount through one of them concerns the others.
  Common::Error SystemMount() override { return wrapped_->SystemMount(); }
  Common::Error SystemUnmount() override { return wrapped_->SystemUnmount(); }
  std::shared_ptr<partition_identifier> GetIdentifier() override { return wrapped_->GetIdentifier(); }
  std::shared_ptr<partition_identifier> GetRestoredFrom() override { return wrapped_->GetRestoredFrom(); }
  Guid GetPartitionGuid() override { return wrapped_->GetPartitionGuid(); }
  Guid GetAuxGuid() override { return wrapped_->GetAuxGuid(); }
  Guid GetTypeGuid() override { return wrapped_->GetTypeGuid(); }
  std::string GetFsSerial() override { return wrapped_->GetFsSerial(); }
  std::u16string GetLabel() override { return wrapped_->GetLabel(); }
  std::u16string GetDeviceName() override { return wrapped_->GetDeviceName(); }
  std::u16string GetAlternativeName() override { return wrapped_->GetAlternativeName(); }
  std::shared_ptr<Fdisk::SimpleDisk> GetSimpleDisk() override { return wrapped_->GetSimpleDisk(); }
  std::u16string GetStrid() override { return wrapped_->GetStrid(); }
  bool IsPrimary() override { return wrapped_->IsPrimary(); }
  bool IsActive() override { return wrapped_->IsActive(); }
  bool IsHidden() override { return wrapped_->IsHidden(); }
  bool IsPartOfComposite() override { return wrapped_->IsPartOfComposite(); }
  // Position values such as this one are not renumbered: a factory that hides or replaces
  // partitions still shows the numbers of the wrapped model.
  std::uint64_t GetIndex() override { return wrapped_->GetIndex(); }
  VolumeLocations GetLocations() override;
  // The label is set on the wrapped partition, and GetLabel asks that same object, so no copy has
  // to be updated here.
  Common::Error SetLabel(const std::u16string& label) override { return wrapped_->SetLabel(label); }
  std::uint32_t GetVolumeSectorSize() override { return wrapped_->GetVolumeSectorSize(); }
  std::uint32_t GetFsOptions() override { return wrapped_->GetFsOptions(); }
  Guid GetApfsGroupGuid() override { return wrapped_->GetApfsGroupGuid(); }
  const std::shared_ptr<partition_info>& Wrapped() const { return wrapped_; }

 protected:
  WrapperObjectCreator* creator_;
  std::shared_ptr<partition_info> wrapped_;
};

class VolumeLocationWrapper : public volume_location {
 public:
  VolumeLocationWrapper(WrapperObjectCreator* creator, std::shared_ptr<volume_location> wrapped)
      : creator_(creator), wrapped_(std::move(wrapped)) {}
  // The disk is wrapped at each call and not stored, so the location holds no disk wrapper, and
  // with the base factory two calls give two different pointers for the same disk.
  std::shared_ptr<disk_info> GetDisk() override { return creator_->WrapDisk(wrapped_->GetDisk()); }
  std::uint64_t GetStart() override { return wrapped_->GetStart(); }
  std::uint64_t GetLength() override { return wrapped_->GetLength(); }

 private:
  WrapperObjectCreator* creator_;
  std::shared_ptr<volume_location> wrapped_;
};

// An iterator whose elements come out wrapped.
template <typename T, std::shared_ptr<T> (WrapperObjectCreator::*Wrap)(const std::shared_ptr<T>&)>
class IteratorWrapper : public basic_iterator<T> {
 public:
  // The wrapped iterator is shared, not copied, so its position is shared as well: moving it
  // directly also moves this wrapper.
  IteratorWrapper(WrapperObjectCreator* creator, std::shared_ptr<basic_iterator<T>> wrapped)
      : creator_(creator), wrapped_(std::move(wrapped)) {}
  bool IsValid() override { return wrapped_->IsValid(); }
  void Next() override { wrapped_->Next(); }
  // The member pointer names a virtual operation, so the call reaches a derived factory's
  // override. Each Get wraps again; keep the result instead of calling Get twice when the same
  // object is needed. Nothing checks the position here, so test IsValid first, as the walks do.
  std::shared_ptr<T> Get() override { return (creator_->*Wrap)(wrapped_->Get()); }

 private:
  WrapperObjectCreator* creator_;
  std::shared_ptr<basic_iterator<T>> wrapped_;
};
using ComputerIteratorWrapper = IteratorWrapper<computer_info, &WrapperObjectCreator::WrapComputer>;
using DiskIteratorWrapper = IteratorWrapper<disk_info, &WrapperObjectCreator::WrapDisk>;
using PartitionIteratorWrapper = IteratorWrapper<partition_info, &WrapperObjectCreator::WrapPartition>;

}  // namespace zarn
