// A narrowed view of the OS-side disk model for the bootability restore: the
// restore registers the restored partitions one by one, and the dispatcher
// hands out their computers showing only the registered disks, each showing
// only the registered partitions. Every object it hands out answers through
// the live object it wraps (identifiers, numbers, names and positions are
// the live ones), except where the view itself is asked for. Widening adds
// the other disks and partitions of the same computers.
//
// Objects of the model are made afresh by many calls, so the lists compare
// them by identifier, never by address, and keep them in insertion order.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/include/zarn/disk_model.h"

namespace RestoreAnywhere {

// Trace category of the bootability restore.
inline constexpr std::uint32_t kBootabilityTraceCategory = 29;

// An insertion-ordered list of model objects without two of the same
// identity. An identifier is fetched the first time its entry is compared,
// then kept; an object without identifier equals nothing.
template <typename T, typename Id>
class UniqueObjectList {
 public:
  // True when appended; false when an object of the same identity is there.
  bool Insert(const std::shared_ptr<T>& object) {
    if (!object) return false;
    Entry made{object, nullptr};
    if (Search(made)) return false;
    entries_.push_back(std::move(made));
    return true;
  }
  // The stored object of the same identity, or empty.
  std::shared_ptr<T> Find(const std::shared_ptr<T>& object) {
    if (!object) return nullptr;
    Entry probe{object, nullptr};
    Entry* found = Search(probe);
    return found ? found->object : nullptr;
  }
  bool Empty() const { return entries_.empty(); }
  std::size_t Size() const { return entries_.size(); }
  template <typename F>
  void ForEach(F f) const {
    for (const Entry& e : entries_) f(e.object);
  }

 private:
  struct Entry {
    std::shared_ptr<T> object;
    std::shared_ptr<Id> id;
    bool fetched = false;
    const std::shared_ptr<Id>& Identifier() {
      if (!fetched) {
        id = object->GetIdentifier();
        fetched = true;
      }
      return id;
    }
  };
  Entry* Search(Entry& wanted) {
    for (Entry& e : entries_) {
      const std::shared_ptr<Id>& stored = e.Identifier();
      const std::shared_ptr<Id>& given = wanted.Identifier();
      if (stored && given && stored->Equals(*given)) return &e;
    }
    return nullptr;
  }
  std::list<Entry> entries_;
};

using UniqueComputerList = UniqueObjectList<zarn::computer_info, zarn::computer_identifier>;
using UniqueDiskList = UniqueObjectList<zarn::disk_info, zarn::disk_identifier>;
using UniquePartitionList = UniqueObjectList<zarn::partition_info, zarn::partition_identifier>;

class PartitionsDispatcher {
 public:
  virtual ~PartitionsDispatcher() = default;
  // Registers the partition with its disk and computer; a partition without
  // disk or computer is logged (0x1D0002, level 3) and left out.
  virtual void AddPartition(const std::shared_ptr<zarn::partition_info>& partition) = 0;
  // Every disk of the dispatched computers with all its partitions, also
  // disks without partitions.
  virtual void AddRestDisks() = 0;
  // Every partition of those disks; a disk only when one of its partitions
  // was new.
  virtual void AddRestPartitions() = 0;
  // The dispatched computers as they are listed now.
  virtual std::shared_ptr<zarn::computer_iterator> GetComputers() = 0;
};

std::shared_ptr<PartitionsDispatcher> CreatePartitionsDispatcher();

// A disk that forwards to one object and its sector transfers to another;
// the lookups by start, sector and number run over its own partitions.
class DelegatedDiskInfo : public zarn::disk_info_base {
 public:
  virtual std::shared_ptr<zarn::disk_info> GetDelegate() = 0;
  virtual std::shared_ptr<zarn::disk_info> GetIoDelegate() = 0;

  std::uint64_t GetSize() override { return GetDelegate()->GetSize(); }
  std::uint64_t GetNumber() override { return GetDelegate()->GetNumber(); }
  std::uint32_t GetBiosNumber() override { return GetDelegate()->GetBiosNumber(); }
  zarn::Guid GetGptGuid() override { return GetDelegate()->GetGptGuid(); }
  std::uint32_t GetNtSignature() override { return GetDelegate()->GetNtSignature(); }
  std::shared_ptr<zarn::computer_info> GetComputer() override { return GetDelegate()->GetComputer(); }
  std::shared_ptr<zarn::partition_iterator> GetPartitions() override { return GetDelegate()->GetPartitions(); }
  Common::Error IoOp(std::uint32_t operation, std::uint64_t first, void* buffer, std::uint64_t count) override {
    return GetIoDelegate()->IoOp(operation, first, buffer, count);
  }
  std::uint32_t GetSectorSize() override { return GetDelegate()->GetSectorSize(); }
  void GetGeometry(DiskGeometry& geometry) override { GetDelegate()->GetGeometry(geometry); }
  Common::Error ActivateSector(const std::shared_ptr<zarn::disk_info>& bootDisk, std::uint64_t sector,
                               std::uint8_t* sector0) override {
    return GetDelegate()->ActivateSector(bootDisk, sector, sector0);
  }
  std::shared_ptr<zarn::volume_location> GetLocationBySector(std::uint64_t sector) override {
    return GetDelegate()->GetLocationBySector(sector);
  }
  std::shared_ptr<zarn::disk_identifier> GetIdentifier() override { return GetDelegate()->GetIdentifier(); }
  std::shared_ptr<zarn::disk_identifier> GetRestoredFrom() override { return GetDelegate()->GetRestoredFrom(); }
  std::shared_ptr<zarn::pit_identifier> GetPit() override { return GetDelegate()->GetPit(); }
  std::shared_ptr<Fdisk::SimpleDisk> GetSimpleDisk() override { return GetDelegate()->GetSimpleDisk(); }
  std::uint64_t IsUnsupported() override { return GetDelegate()->IsUnsupported(); }
  std::uint64_t GetLdmUnderlayer() override { return GetDelegate()->GetLdmUnderlayer(); }
  std::uint32_t GetPartitionStyle() override { return GetDelegate()->GetPartitionStyle(); }
  std::u16string GetStrid() override { return GetDelegate()->GetStrid(); }
  std::uint32_t GetBusType() override { return GetDelegate()->GetBusType(); }
  std::uint32_t GetInterfaceHost() override { return GetDelegate()->GetInterfaceHost(); }
  std::uint32_t GetInterfaceBus() override { return GetDelegate()->GetInterfaceBus(); }
  std::uint32_t GetInterfaceTarget() override { return GetDelegate()->GetInterfaceTarget(); }
  std::string GetGroupName() override { return GetDelegate()->GetGroupName(); }
  // The live model reads this flag from the engine's own disk object, which
  // a dispatched disk does not stand for: the common answer.
  bool IsBootCamp() override { return false; }
  zarn::Guid GetCompositeDiskGuid() override { return GetDelegate()->GetCompositeDiskGuid(); }
};

// The same for partitions: the FAT data area is computed from the forwarded
// figures and a new label is accepted and not recorded.
class DelegatedPartitionInfo : public zarn::partition_info_base {
 public:
  virtual std::shared_ptr<zarn::partition_info> GetDelegate() = 0;
  virtual std::shared_ptr<zarn::partition_info> GetIoDelegate() = 0;

  std::uint64_t GetStart() override { return GetDelegate()->GetStart(); }
  std::uint64_t GetLength() override { return GetDelegate()->GetLength(); }
  std::uint64_t GetNumber(std::uint32_t scheme) override { return GetDelegate()->GetNumber(scheme); }
  std::uint8_t GetSortedLetter(std::uint32_t letterMode) override {
    return GetDelegate()->GetSortedLetter(letterMode);
  }
  std::uint8_t GetLetter() override { return GetDelegate()->GetLetter(); }
  std::shared_ptr<zarn::disk_info> GetDisk() override { return GetDelegate()->GetDisk(); }
  Common::Error IoOp(std::uint32_t operation, std::uint64_t first, void* buffer, std::uint64_t count) override {
    return GetIoDelegate()->IoOp(operation, first, buffer, count);
  }
  std::uint64_t GetBlockSize() override { return GetDelegate()->GetBlockSize(); }
  std::uint64_t GetFatSize() override { return GetDelegate()->GetFatSize(); }
  std::uint64_t GetFatCount() override { return GetDelegate()->GetFatCount(); }
  std::uint64_t GetRootEntries() override { return GetDelegate()->GetRootEntries(); }
  std::uint64_t GetReservedSectors() override { return GetDelegate()->GetReservedSectors(); }
  std::uint32_t GetKind() override { return GetDelegate()->GetKind(); }
  std::uint8_t GetTypeByte() override { return GetDelegate()->GetTypeByte(); }
  std::unique_ptr<i_dir> OpenRootDirectory(bool readWrite) override {
    return GetDelegate()->OpenRootDirectory(readWrite);
  }
  Common::Error SystemMount() override { return GetDelegate()->SystemMount(); }
  Common::Error SystemUnmount() override { return GetDelegate()->SystemUnmount(); }
  std::shared_ptr<zarn::partition_identifier> GetIdentifier() override { return GetDelegate()->GetIdentifier(); }
  std::shared_ptr<zarn::partition_identifier> GetRestoredFrom() override {
    return GetDelegate()->GetRestoredFrom();
  }
  zarn::Guid GetPartitionGuid() override { return GetDelegate()->GetPartitionGuid(); }
  zarn::Guid GetAuxGuid() override { return GetDelegate()->GetAuxGuid(); }
  zarn::Guid GetTypeGuid() override { return GetDelegate()->GetTypeGuid(); }
  std::string GetFsSerial() override { return GetDelegate()->GetFsSerial(); }
  std::u16string GetLabel() override { return GetDelegate()->GetLabel(); }
  std::u16string GetDeviceName() override { return GetDelegate()->GetDeviceName(); }
  std::u16string GetAlternativeName() override { return GetDelegate()->GetAlternativeName(); }
  std::shared_ptr<Fdisk::SimpleDisk> GetSimpleDisk() override { return GetDelegate()->GetSimpleDisk(); }
  std::u16string GetStrid() override { return GetDelegate()->GetStrid(); }
  bool IsPrimary() override { return GetDelegate()->IsPrimary(); }
  bool IsActive() override { return GetDelegate()->IsActive(); }
  bool IsHidden() override { return GetDelegate()->IsHidden(); }
  bool IsPartOfComposite() override { return GetDelegate()->IsPartOfComposite(); }
  std::uint64_t GetIndex() override { return GetDelegate()->GetIndex(); }
  zarn::VolumeLocations GetLocations() override { return GetDelegate()->GetLocations(); }
  std::uint32_t GetVolumeSectorSize() override { return GetDelegate()->GetVolumeSectorSize(); }
  std::uint32_t GetFsOptions() override { return GetDelegate()->GetFsOptions(); }
  zarn::Guid GetApfsGroupGuid() override { return GetDelegate()->GetApfsGroupGuid(); }
};

// Shows the elements of a source iterator that Transform turns into an
// object, and skips those it answers empty for. Positioned on first use.
template <typename T>
class TransformIterator : public zarn::basic_iterator<T> {
 public:
  explicit TransformIterator(std::shared_ptr<zarn::basic_iterator<T>> source) : source_(std::move(source)) {}
  bool IsValid() override {
    Position(false);
    return current_ != nullptr;
  }
  void Next() override {
    Position(false);
    if (source_ && source_->IsValid()) source_->Next();
    Position(true);
  }
  std::shared_ptr<T> Get() override {
    Position(false);
    return current_;
  }
  virtual std::shared_ptr<T> Transform(const std::shared_ptr<T>& element) = 0;

 private:
  void Position(bool again) {
    if (positioned_ && !again) return;
    positioned_ = true;
    current_.reset();
    for (; source_ && source_->IsValid(); source_->Next()) {
      current_ = Transform(source_->Get());
      if (current_) return;
    }
  }
  std::shared_ptr<zarn::basic_iterator<T>> source_;
  std::shared_ptr<T> current_;
  bool positioned_ = false;
};

// The computers of a list taken when the iterator was made.
class IteratorFromContainer : public zarn::computer_iterator {
 public:
  explicit IteratorFromContainer(std::vector<std::shared_ptr<zarn::computer_info>> computers)
      : computers_(std::move(computers)) {}
  bool IsValid() override { return at_ < computers_.size(); }
  void Next() override {
    if (at_ < computers_.size()) ++at_;
  }
  std::shared_ptr<zarn::computer_info> Get() override { return IsValid() ? computers_[at_] : nullptr; }

 private:
  std::vector<std::shared_ptr<zarn::computer_info>> computers_;
  std::size_t at_ = 0;
};

}  // namespace RestoreAnywhere
