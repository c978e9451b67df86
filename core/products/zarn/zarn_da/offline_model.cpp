/*
 * Copies selected computers of a live model, with their disks and partitions, into a tree of plain
 * holders, and presents that tree through the ordinary model interfaces. CreateOfflineWorkspace
 * fills the tree from the top down and then hands it over as const. The interface objects are thin
 * views made on request: a raw pointer to one holder plus a shared pointer to the root, which
 * keeps the whole tree alive while any view exists. Two requests for the same disk therefore give
 * two objects, and sameness has to be judged by identifier, not by address. Sector access and
 * activation are answered as unsupported.
 */
#include "core/products/zarn/zarn_da/offline_model.h"

#include "core/include/zarn/disk_slice_iterator.h"
#include "core/products/zarn/zarn_da/lookups.h"

namespace zarn {

using SnapshotRoot = std::shared_ptr<const offline_workspace_holder>;

// ---------------------------------------------------------------- model objects

class offline_computers_workspace : public computers_workspace_base {
 public:
  // Rescan and the other calls that would change or refresh a live workspace do nothing here,
  // since the tree is fixed once it is built.
  explicit offline_computers_workspace(SnapshotRoot root) : root_(std::move(root)) {}
  std::shared_ptr<computer_iterator> GetComputers() override;
  bool HasPendingChanges() override { return false; }
  void SaveSelection() override {}
  void RestoreSelection() override {}
  void SetTmpMode() override {}
  void Hint(std::uint32_t, std::uint32_t) override {}
  void SuspendNotifications(bool) override {}
  void Rescan() override {}
  bool IsBareMetal() override { return false; }

 private:
  SnapshotRoot root_;
};

// `holder_` points into the tree owned by `root_`, so the two members belong together: a view
// built with a different root could outlive its holder.
class offline_computer_info : public computer_info_base {
 public:
  offline_computer_info(SnapshotRoot root, const offline_computer_holder* holder)
      : root_(std::move(root)), holder_(holder) {}
  std::shared_ptr<disk_iterator> GetDisks(const std::shared_ptr<pit_identifier>& filter) override;
  bool IsLocal() override { return holder_->local; }
  bool IsArchive() override { return holder_->archive; }
  bool IsEmulated() override { return holder_->emulated; }
  bool IsOffline() override { return true; }
  bool IsUefi() override { return holder_->uefi; }
  Common::Error GetFirmwareType(std::uint32_t& type) override {
    // Replays the outcome of the one query made during the copy. When that query failed, the
    // stored error comes back and `type` is left as the caller had it.
    if (holder_->firmwareError.HasError()) return holder_->firmwareError;
    type = holder_->firmwareType;
    return {};
  }
  Common::Error GetPartitionByDir(const std::u16string&, std::shared_ptr<partition_info>&) override {
    return UnsupportedError(CORVANE_HERE);
  }
  Common::Error ResolveStrid(const std::u16string&, std::shared_ptr<partition_info>&,
                             std::shared_ptr<disk_info>&) override {
    return UnsupportedError(CORVANE_HERE);
  }
  VolumeLocations GetActivatableLocations(i_dir*) override { return {}; }
  std::shared_ptr<computer_identifier> GetIdentifier() override { return holder_->identifier; }
  std::uint64_t GetArchiveReader() override { return 0; }

 private:
  SnapshotRoot root_;
  const offline_computer_holder* holder_;
};

class offline_disk_info : public disk_info_base {
 public:
  offline_disk_info(SnapshotRoot root, const offline_disk_holder* holder) : root_(std::move(root)), holder_(holder) {}
  std::uint64_t GetSize() override { return holder_->size; }
  std::uint64_t GetNumber() override { return holder_->number; }
  std::uint32_t GetBiosNumber() override { return holder_->biosNumber; }
  Guid GetGptGuid() override { return holder_->gptGuid; }
  std::uint32_t GetNtSignature() override {
    // A local computer's signature was copied, so a stored 0 is the answer. For any other computer
    // the copy was skipped, and the source disk is asked on each call; this is the one value here
    // still read from the live model.
    if (holder_->ntSignature != 0 || holder_->computer->local || !holder_->source) return holder_->ntSignature;
    return holder_->source->GetNtSignature();
  }
  std::shared_ptr<computer_info> GetComputer() override {
    // Climbs the tree by the holder's back pointer and makes a new view with the same root, so the
    // result stays usable after this disk object is gone.
    return std::make_shared<offline_computer_info>(root_, holder_->computer);
  }
  std::shared_ptr<partition_iterator> GetPartitions() override;
  Common::Error IoOp(std::uint32_t, std::uint64_t, void*, std::uint64_t) override {
    return UnsupportedError(CORVANE_HERE);
  }
  std::uint32_t GetSectorSize() override { return holder_->sectorSize; }
  void GetGeometry(DiskGeometry&) override {}
  Common::Error ActivateSector(const std::shared_ptr<disk_info>&, std::uint64_t, std::uint8_t*) override {
    return UnsupportedError(CORVANE_HERE);
  }
  std::shared_ptr<volume_location> GetLocationBySector(std::uint64_t) override { return nullptr; }
  std::shared_ptr<disk_identifier> GetIdentifier() override { return holder_->identifier; }
  std::shared_ptr<disk_identifier> GetRestoredFrom() override { return nullptr; }
  std::shared_ptr<pit_identifier> GetPit() override { return holder_->pit; }
  std::shared_ptr<Fdisk::SimpleDisk> GetSimpleDisk() override { return nullptr; }
  std::uint64_t IsUnsupported() override { return holder_->unsupported; }
  std::uint64_t GetLdmUnderlayer() override { return holder_->ldmUnderlayer; }
  std::uint32_t GetPartitionStyle() override { return holder_->partitionStyle; }
  std::u16string GetStrid() override { return {}; }
  std::uint32_t GetBusType() override { return 0; }
  std::uint32_t GetInterfaceHost() override { return 0; }
  std::uint32_t GetInterfaceBus() override { return 0; }
  std::uint32_t GetInterfaceTarget() override { return 0; }
  std::string GetGroupName() override { return holder_->groupName; }
  bool IsBootCamp() override { return false; }
  Guid GetCompositeDiskGuid() override { return holder_->compositeDiskGuid; }

 private:
  SnapshotRoot root_;
  const offline_disk_holder* holder_;
};

// An extent of a volume. It remembers its disk by identifier instead of by pointer, because that
// disk may come later in the copy or be left out of it.
class offline_volume_location : public volume_location_base {
 public:
  offline_volume_location(SnapshotRoot root, const offline_volume_location_holder* holder)
      : root_(std::move(root)), holder_(holder) {}
  // The disk of the extent, found by identifier on the partition's computer.
  std::shared_ptr<disk_info> GetDisk() override {
    // Gives an empty pointer when the extent had no disk identifier or when no copied disk is
    // accepted by it, so callers must check. The search covers the computer's disks of all points
    // in time.
    return FindDiskOnComputer(std::make_shared<offline_computer_info>(root_, holder_->computer), holder_->disk);
  }
  std::uint64_t GetStart() override { return holder_->start; }
  std::uint64_t GetLength() override { return holder_->length; }

 private:
  SnapshotRoot root_;
  const offline_volume_location_holder* holder_;
};

class offline_partition_info : public partition_info_base {
 public:
  offline_partition_info(SnapshotRoot root, const offline_partition_holder* holder)
      : root_(std::move(root)), holder_(holder) {}
  std::uint64_t GetStart() override { return holder_->start; }
  std::uint64_t GetLength() override { return holder_->length; }
  // Three numbering schemes are stored, 0 to 2; a higher scheme gives 0 instead of reading past
  // the array.
  std::uint64_t GetNumber(std::uint32_t scheme) override { return scheme < 3 ? holder_->numbers[scheme] : 0; }
  std::uint8_t GetSortedLetter(std::uint32_t) override { return 0; }
  std::uint8_t GetLetter() override { return 0; }
  std::shared_ptr<disk_info> GetDisk() override { return std::make_shared<offline_disk_info>(root_, holder_->disk); }
  Common::Error IoOp(std::uint32_t, std::uint64_t, void*, std::uint64_t) override {
    return UnsupportedError(CORVANE_HERE);
  }
  std::uint64_t GetBlockSize() override { return 0; }
  std::uint64_t GetFatSize() override { return 0; }
  std::uint64_t GetFatCount() override { return 0; }
  std::uint64_t GetRootEntries() override { return 0; }
  std::uint64_t GetReservedSectors() override { return 0; }
  std::uint32_t GetKind() override { return holder_->kind; }
  std::uint8_t GetTypeByte() override { return 0; }
  std::unique_ptr<i_dir> OpenRootDirectory(bool) override { return nullptr; }
  std::shared_ptr<partition_identifier> GetIdentifier() override { return holder_->identifier; }
  std::shared_ptr<partition_identifier> GetRestoredFrom() override { return nullptr; }
  Guid GetPartitionGuid() override { return holder_->partitionGuid; }
  Guid GetAuxGuid() override { return holder_->auxGuid; }
  Guid GetTypeGuid() override { return holder_->typeGuid; }
  std::string GetFsSerial() override { return holder_->fsSerial; }
  std::u16string GetLabel() override { return holder_->label; }
  std::u16string GetDeviceName() override { return holder_->deviceName; }
  std::u16string GetAlternativeName() override { return holder_->alternativeName; }
  std::shared_ptr<Fdisk::SimpleDisk> GetSimpleDisk() override { return nullptr; }
  std::u16string GetStrid() override { return {}; }
  bool IsPrimary() override { return false; }
  bool IsActive() override { return false; }
  bool IsHidden() override { return false; }
  bool IsPartOfComposite() override { return holder_->partOfComposite; }
  std::uint64_t GetIndex() override { return holder_->index; }
  // Hands out pointers to elements of a vector held by value. That works because the tree is const
  // by now: an append to `locations` could move the elements and leave earlier views dangling.
  VolumeLocations GetLocations() override {
    VolumeLocations locations;
    for (const offline_volume_location_holder& location : holder_->locations)
      locations.push_back(std::make_shared<offline_volume_location>(root_, &location));
    return locations;
  }
  std::uint32_t GetVolumeSectorSize() override { return holder_->volumeSectorSize; }
  std::uint32_t GetFsOptions() override { return holder_->fsOptions; }
  Guid GetApfsGroupGuid() override { return holder_->apfsGroupGuid; }

 private:
  SnapshotRoot root_;
  const offline_partition_holder* holder_;
};

// An iterator over one of the snapshot's holder lists.
template <typename Element, typename Object>
class offline_iterator : public basic_iterator<Element> {
 public:
  offline_iterator(SnapshotRoot root, const std::vector<std::unique_ptr<Object>>* list)
      : root_(std::move(root)), list_(list) {}
  bool IsValid() override { return position_ < list_->size(); }
  void Next() override {
    // Stays put at the end, so surplus calls cannot push the position past the list size and
    // IsValid remains false.
    if (IsValid()) ++position_;
  }
  // Has no general definition, because each element type needs its own view class; the three
  // specializations below supply it. They must stand before GetComputers, GetDisks and
  // GetPartitions, whose make_shared calls instantiate the iterator.
  std::shared_ptr<Element> Get() override;

 private:
  SnapshotRoot root_;
  const std::vector<std::unique_ptr<Object>>* list_;
  std::size_t position_ = 0;
};

using offline_computer_iterator = offline_iterator<computer_info, offline_computer_holder>;
using offline_disk_iterator = offline_iterator<disk_info, offline_disk_holder>;
using offline_partition_iterator = offline_iterator<partition_info, offline_partition_holder>;

template <>
std::shared_ptr<computer_info> offline_computer_iterator::Get() {
  // Reading at the end gives an empty pointer instead of indexing past the list. The other two
  // specializations follow the same rule.
  if (!IsValid()) return nullptr;
  return std::make_shared<offline_computer_info>(root_, (*list_)[position_].get());
}
template <>
std::shared_ptr<disk_info> offline_disk_iterator::Get() {
  if (!IsValid()) return nullptr;
  return std::make_shared<offline_disk_info>(root_, (*list_)[position_].get());
}
template <>
std::shared_ptr<partition_info> offline_partition_iterator::Get() {
  if (!IsValid()) return nullptr;
  return std::make_shared<offline_partition_info>(root_, (*list_)[position_].get());
}

std::shared_ptr<computer_iterator> offline_computers_workspace::GetComputers() {
  // The iterator borrows the list by address and takes a share in the root, so it may outlive the
  // workspace object it came from.
  return std::make_shared<offline_computer_iterator>(root_, &root_->computers);
}

std::shared_ptr<disk_iterator> offline_computer_info::GetDisks(const std::shared_ptr<pit_identifier>& filter) {
  auto disks = std::make_shared<offline_disk_iterator>(root_, &holder_->disks);
  // Without a filter the disks of all copied points in time are listed. With one, the plain
  // iterator is wrapped in the slice iterator, which receives the filter.
  if (!filter) return disks;
  return std::make_shared<DiskSliceIterator>(std::move(disks), filter);
}

std::shared_ptr<partition_iterator> offline_disk_info::GetPartitions() {
  return std::make_shared<offline_partition_iterator>(root_, &holder_->partitions);
}

// ---------------------------------------------------------------- the build

namespace {

// Reads each value once from the source and stores it, so later answers do not touch the source
// partition. `disk` must already sit at its final address and have its computer set, because the
// first is stored as a back pointer and the second is passed on to the extents.
void CopyPartition(partition_info& source, offline_partition_holder& copy, const offline_disk_holder& disk) {
  copy.start = source.GetStart();
  copy.length = source.GetLength();
  // The same three schemes that GetNumber later answers, each cut to 32 bits: a source number of
  // 0x100000003 is stored as 3.
  for (std::uint32_t scheme = 0; scheme < 3; ++scheme)
    copy.numbers[scheme] = static_cast<std::uint32_t>(source.GetNumber(scheme));
  copy.index = source.GetIndex();
  copy.identifier = source.GetIdentifier();
  copy.partitionGuid = source.GetPartitionGuid();
  copy.auxGuid = source.GetAuxGuid();
  copy.typeGuid = source.GetTypeGuid();
  copy.fsSerial = source.GetFsSerial();
  copy.label = source.GetLabel();
  copy.deviceName = source.GetDeviceName();
  copy.alternativeName = source.GetAlternativeName();
  copy.disk = &disk;
  copy.volumeSectorSize = source.GetVolumeSectorSize();
  copy.partOfComposite = source.IsPartOfComposite();
  copy.kind = source.GetKind();
  copy.fsOptions = source.GetFsOptions();
  copy.apfsGroupGuid = source.GetApfsGroupGuid();
  for (const std::shared_ptr<volume_location>& extent : source.GetLocations()) {
    // A missing extent is skipped, so the copy can hold fewer extents than the source listed.
    if (!extent) continue;
    offline_volume_location_holder location;
    location.computer = disk.computer;
    location.start = extent->GetStart();
    location.length = extent->GetLength();
    // An extent without a disk is still copied with its start and length; its identifier stays
    // empty and its GetDisk later answers an empty pointer.
    if (std::shared_ptr<disk_info> on = extent->GetDisk()) location.disk = on->GetIdentifier();
    copy.locations.push_back(std::move(location));
  }
}

// Expects `computer.local` to be filled in already, since it decides how the signature is handled,
// and `copy` to be at its final address, since the partitions point back to it.
void CopyDisk(const std::shared_ptr<disk_info>& source, offline_disk_holder& copy,
              const offline_computer_holder& computer) {
  copy.size = source->GetSize();
  copy.number = static_cast<std::uint32_t>(source->GetNumber());
  copy.biosNumber = source->GetBiosNumber();
  copy.sectorSize = source->GetSectorSize();
  copy.gptGuid = source->GetGptGuid();
  copy.partitionStyle = source->GetPartitionStyle();
  copy.identifier = source->GetIdentifier();
  copy.pit = source->GetPit();
  copy.computer = &computer;
  copy.groupName = source->GetGroupName();
  copy.compositeDiskGuid = source->GetCompositeDiskGuid();
  copy.unsupported = static_cast<std::uint8_t>(source->IsUnsupported());
  copy.ldmUnderlayer = static_cast<std::uint8_t>(source->GetLdmUnderlayer());
  // The two branches are the other half of offline_disk_info::GetNtSignature: either the value is
  // stored now, or the source disk is kept so that it can be asked later. In the second case the
  // snapshot keeps that source disk alive.
  if (computer.local) {
    copy.ntSignature = source->GetNtSignature();
  } else {
    copy.source = source;
  }
  std::shared_ptr<partition_iterator> parts = source->GetPartitions();
  for (; parts && parts->IsValid(); parts->Next()) {
    std::shared_ptr<partition_info> partition = parts->Get();
    if (!partition) continue;
    // Each holder gets its own heap allocation, so its address survives growth of the list; moving
    // the unique_ptr moves the ownership and not the holder. Disks and computers are stored the
    // same way, which the back pointers rely on.
    auto holder = std::make_unique<offline_partition_holder>();
    CopyPartition(*partition, *holder, copy);
    copy.partitions.push_back(std::move(holder));
  }
}

// One accepting entry is enough. An empty list gives false, so the caller has to treat "no
// restriction" separately.
bool AcceptedByPits(const std::shared_ptr<disk_info>& disk, const std::vector<std::shared_ptr<pit_identifier>>& pits) {
  const std::shared_ptr<pit_identifier> pit = disk->GetPit();
  for (const auto& wanted : pits) {
    if (IdentifierAccepts(wanted, pit)) return true;
  }
  return false;
}

// The flags have to be set before the disk loop: `archive` decides on filtering in the loop, and
// CopyDisk reads `local` through the reference.
void CopyComputer(const std::shared_ptr<computer_info>& source, offline_computer_holder& copy,
                  const offline_workspace_holder& workspace, const std::vector<std::shared_ptr<pit_identifier>>& pits) {
  copy.local = source->IsLocal();
  copy.archive = source->IsArchive();
  copy.emulated = source->IsEmulated();
  copy.identifier = source->GetIdentifier();
  copy.uefi = source->IsUefi();
  // The error is stored and not returned, so a computer whose firmware type cannot be read is
  // still copied.
  copy.firmwareError = source->GetFirmwareType(copy.firmwareType);
  copy.workspace = &workspace;
  std::shared_ptr<disk_iterator> disks = source->GetDisks();
  for (; disks && disks->IsValid(); disks->Next()) {
    std::shared_ptr<disk_info> disk = disks->Get();
    if (!disk) continue;
    // The restriction applies to archives when at least one point in time is given. A live
    // computer keeps its disks whatever the list holds, and an archive with an empty list keeps
    // those of all its points in time.
    if (copy.archive && !pits.empty() && !AcceptedByPits(disk, pits)) continue;
    auto holder = std::make_unique<offline_disk_holder>();
    CopyDisk(disk, *holder, copy);
    copy.disks.push_back(std::move(holder));
  }
}

}  // namespace

// The two lists treat emptiness in opposite ways: no computer identifiers selects no computer,
// while no points in time means no restriction. A missing source or no match still gives a
// workspace, one that lists no computers.
std::shared_ptr<computers_workspace> CreateOfflineWorkspace(
    const std::shared_ptr<computers_workspace>& source,
    const std::vector<std::shared_ptr<computer_identifier>>& computers,
    const std::vector<std::shared_ptr<pit_identifier>>& pits) {
  auto root = std::make_shared<offline_workspace_holder>();
  std::shared_ptr<computer_iterator> it = source ? source->GetComputers() : nullptr;
  for (; it && it->IsValid(); it->Next()) {
    std::shared_ptr<computer_info> computer = it->Get();
    // Also drops a position that yields no computer, which the copy below depends on because it
    // dereferences the pointer.
    if (!MatchesAnyIdentifierFilter(computer, computers)) continue;
    auto holder = std::make_unique<offline_computer_holder>();
    // The holder stores the address of `*root`. That address stays valid because the shared
    // pointer is moved into the workspace below while the tree itself stays where it is.
    CopyComputer(computer, *holder, *root, pits);
    root->computers.push_back(std::move(holder));
  }
  // Here the tree becomes const: the workspace takes it as a pointer to const, and the views it
  // makes share that pointer.
  return std::make_shared<offline_computers_workspace>(std::move(root));
}

}  // namespace zarn
