/*
 * Answers questions put in terms of the layout before the operation with objects of the layout
 * after it. The constructor turns the two maps into records and notes the pairs whose identity
 * changed; disk records are matched by the current disk, partition records by the former
 * partition. A lookup on a disk therefore goes back to the former disk, searches there and brings
 * the partition it finds forward again. MappedLayout ties this to one fixed disk and works out the
 * former computer that lookups by device name, label, UUID or GUID need.
 */
#include "core/restore_aw/bootability/mapped_objects_finder.h"

#include "core/common/message_catalog.h"
#include "core/products/zarn/zarn_da/lookups.h"
#include "messages/core_products_zarn_cfg_os_grub_supp.h"
#include "messages/core_restore_aw_bootability_ids.h"

namespace RestoreAnywhere {

using zarn::computer_info;
using zarn::disk_info;
using zarn::partition_info;

namespace {

// A pair with a missing side counts as changed, just like one whose identifiers do not match. The
// first argument's identifier is the one that does the accepting.
template <typename T>
bool SameIdentity(const std::shared_ptr<T>& a, const std::shared_ptr<T>& b) {
  return a && b && zarn::IdentifierAccepts(a->GetIdentifier(), b->GetIdentifier());
}

}  // namespace

// The two record lists point in opposite directions: a disk record is found by the current disk
// and gives the former one, a partition record is found by the former partition and gives the
// current one. The identifier slot starts empty and is filled at the first comparison.
MappedObjectsFinder::MappedObjectsFinder(const DiskMap& disks, const PartitionMap& partitions) {
  for (const auto& [current, former] : disks) {
    diskRecords_.push_back({current, nullptr, false, former});
    if (!SameIdentity(current, former)) changedFormerDisks_.Insert(former);
  }
  for (const auto& [current, former] : partitions) {
    partitionRecords_.push_back({former, nullptr, false, current});
    if (!SameIdentity(current, former)) changedCurrentPartitions_.Insert(current);
  }
}

std::shared_ptr<disk_info> MappedObjectsFinder::TranslateDisk(const std::shared_ptr<disk_info>& disk) {
  if (!disk) return nullptr;
  const std::shared_ptr<zarn::disk_identifier> id = disk->GetIdentifier();
  // The records come before the changed list, so a disk that still matches a current one gets that
  // disk's former partner, which may be empty. Without the check after the loop, a replaced disk
  // would fall through and be returned like a disk the maps do not know.
  for (auto& record : diskRecords_) {
    if (record.Matches(id)) return record.b;
  }
  if (changedFormerDisks_.Find(disk)) return nullptr;
  return disk;
}

std::shared_ptr<partition_info> MappedObjectsFinder::TranslatePartition(
    const std::shared_ptr<partition_info>& partition) {
  if (!partition) return nullptr;
  // This test must come before the record search: a former partition whose identity a changed
  // current partition now carries would still match its own record there and be translated instead
  // of giving an empty result.
  if (changedCurrentPartitions_.Find(partition)) return nullptr;
  const std::shared_ptr<zarn::partition_identifier> id = partition->GetIdentifier();
  for (auto& record : partitionRecords_) {
    if (record.Matches(id)) return record.b;
  }
  return partition;
}

bool MappedObjectsFinder::IsSkippedDisk(const std::shared_ptr<disk_info>& disk) {
  if (!disk) return false;
  const std::shared_ptr<zarn::disk_identifier> id = disk->GetIdentifier();
  // A match with a current disk wins over the changed list, so a disk found in both is kept, and
  // so is a disk found in neither.
  for (auto& record : diskRecords_) {
    if (record.Matches(id)) return false;
  }
  return changedFormerDisks_.Find(disk) != nullptr;
}

bool MappedObjectsFinder::IsSkippedPartition(const std::shared_ptr<partition_info>& partition) {
  // With no changed partition in the map nothing is skipped. Otherwise a partition on the changed
  // list is kept, and one that is not on it is skipped when a former partition's identifier
  // accepts it.
  if (!partition || partition->IsPartOfComposite() || changedCurrentPartitions_.Empty()) return false;
  if (changedCurrentPartitions_.Find(partition)) return false;
  const std::shared_ptr<zarn::partition_identifier> id = partition->GetIdentifier();
  for (auto& record : partitionRecords_) {
    if (record.Matches(id)) return true;
  }
  return false;
}

std::shared_ptr<disk_info> MappedObjectsFinder::GetDiskByBiosNumber(std::uint32_t number,
                                                                    const std::shared_ptr<computer_info>& former) {
  if (!former) return nullptr;
  const std::shared_ptr<zarn::computer_identifier> computer = former->GetIdentifier();
  for (auto& record : diskRecords_) {
    // The number is compared with the former disk while the answer is its current partner, so a
    // record without a former disk has nothing to compare.
    if (!record.b || record.b->GetBiosNumber() != number) continue;
    std::shared_ptr<computer_info> owner = record.b->GetComputer();
    // BIOS numbers repeat from one computer to another, so the former disk must also belong to the
    // computer asked about. A disk with the right number and another owner does not end the
    // search.
    if (owner && zarn::IdentifierAccepts(owner->GetIdentifier(), computer)) return record.a;
  }
  return nullptr;
}

std::shared_ptr<disk_info> MappedObjectsFinder::GetDiskByGuid(const zarn::Guid& guid) {
  if (zarn::IsZeroGuid(guid)) return nullptr;
  for (auto& record : diskRecords_) {
    if (!record.b) continue;
    const zarn::Guid own = record.b->GetGptGuid();
    if (!zarn::IsZeroGuid(own) && own == guid) return record.a;
  }
  return nullptr;
}

std::shared_ptr<partition_info> MappedObjectsFinder::GetPartitionByIndex(const std::shared_ptr<disk_info>& disk,
                                                                         std::uint64_t index) {
  std::shared_ptr<disk_info> former = TranslateDisk(disk);
  // Indexes count from 0 and partition numbers from 1: index 0 asks for partition 1, index 4 for
  // partition 5. The all-ones index is turned away first because adding 1 would wrap it to 0.
  if (!former || index == ~std::uint64_t{0}) return nullptr;
  std::shared_ptr<partition_info> partition = former->GetPartitionByNumber(0, index + 1);
  return partition ? TranslatePartition(partition) : nullptr;
}

std::shared_ptr<partition_info> MappedObjectsFinder::FindPartitionByDiskSector(const std::shared_ptr<disk_info>& disk,
                                                                               std::uint64_t sector) {
  std::shared_ptr<disk_info> former = TranslateDisk(disk);
  if (!former) return nullptr;
  std::shared_ptr<partition_info> partition = former->GetPartitionBySector(sector);
  // The volume lookup is tried only when the disk itself names no partition for the sector. Its
  // error is not passed on: the caller gets the same empty answer as for a sector that belongs to
  // nothing.
  if (!partition && zarn::FindVolumeByDiskSector(former, sector, partition).HasError()) return nullptr;
  return partition ? TranslatePartition(partition) : nullptr;
}

// The output is emptied first and set only on the last step, so a caller never finds an old value
// or an untranslated former partition in it after an error. A lookup that succeeds without a
// result and a partition with no current counterpart both end in the same not-found error.
template <typename Lookup>
Common::Error MappedObjectsFinder::Translated(Lookup lookup, std::shared_ptr<partition_info>& partition) {
  partition.reset();
  std::shared_ptr<partition_info> found;
  Common::Error error = lookup(found);
  if (error.HasError()) return error;
  if (!found) return zarn::NotFoundError(CORVANE_HERE);
  std::shared_ptr<partition_info> current = TranslatePartition(found);
  if (!current) return zarn::NotFoundError(CORVANE_HERE);
  partition = std::move(current);
  return {};
}

Common::Error MappedObjectsFinder::FindPartitionByDeviceName(const std::string& name, const zarn::ComputerRef& former,
                                                             std::shared_ptr<partition_info>& partition) {
  return Translated([&](auto& found) { return zarn::GetPartitionByDeviceName(former, name, found); }, partition);
}
Common::Error MappedObjectsFinder::FindPartitionByFSLabel(const std::u16string& label, const zarn::ComputerRef& former,
                                                          std::shared_ptr<partition_info>& partition) {
  return Translated([&](auto& found) { return zarn::GetPartitionByFSLabel(former, label, found); }, partition);
}
Common::Error MappedObjectsFinder::FindPartitionByFSUuid(const std::string& uuid, const zarn::ComputerRef& former,
                                                         std::shared_ptr<partition_info>& partition) {
  return Translated([&](auto& found) { return zarn::GetPartitionByFSUuid(former, uuid, found); }, partition);
}
Common::Error MappedObjectsFinder::FindPartitionByGuid(const zarn::Guid& guid, const zarn::ComputerRef& former,
                                                       std::shared_ptr<partition_info>& partition) {
  return Translated([&](auto& found) { return zarn::GetPartitionByGuid(former, guid, found); }, partition);
}

// ---------------------------------------------------------------- mapped layout

std::shared_ptr<partition_info> MappedLayout::GetBiosBootPartition(const std::shared_ptr<disk_info>& disk) {
  return zarn::BiosBootPartitionAccessor(disk).Get();
}

std::shared_ptr<disk_info> MappedLayout::GetDiskByBiosNumber(std::uint8_t number) {
  // This number is answered with the layout's own disk, without a search. The others are looked up
  // among the disks of the former computer, which is reached through the former partner of that
  // disk.
  if (number == 0xFF) return disk_;
  std::shared_ptr<disk_info> former = finder_->TranslateDisk(disk_);
  return former ? finder_->GetDiskByBiosNumber(number, former->GetComputer()) : nullptr;
}

std::shared_ptr<disk_info> MappedLayout::GetDiskByGuid(const zarn::Guid& guid) {
  return zarn::IsZeroGuid(guid) ? nullptr : finder_->GetDiskByGuid(guid);
}

std::shared_ptr<partition_info> MappedLayout::FindPartitionByDiskSector(const std::shared_ptr<disk_info>& disk,
                                                                        std::uint64_t sector) {
  return finder_->FindPartitionByDiskSector(disk, sector);
}

std::shared_ptr<partition_info> MappedLayout::GetPartitionByIndex(const std::shared_ptr<disk_info>& disk,
                                                                  std::uint64_t index) {
  return finder_->GetPartitionByIndex(disk, index);
}

std::shared_ptr<disk_info> MappedLayout::GetDiskOfPartition(const std::shared_ptr<partition_info>& partition) {
  // The partitions this layout hands out are already current ones, so their disk needs no
  // translation.
  return partition ? partition->GetDisk() : nullptr;
}

Common::Error MappedLayout::FormerComputer(zarn::ComputerRef& former) {
  // Two failures are told apart: the disk has no former partner, or that partner leads to no
  // computer. In the second case the output has already been assigned, so callers must go by the
  // error and not by the value.
  std::shared_ptr<disk_info> disk = finder_->TranslateDisk(disk_);
  if (!disk) return Common::Error::ErrorNoText(CORVANE_HERE, Msg::Id::BootabDiskReplaced);
  former = zarn::ComputerOfDisk(disk);
  if (!former.computer) {
    return Common::Error(CORVANE_HERE, Msg::Id::GrubSuppMachineNotOpened,
                         Common::LocalizeText(Msg::GrubSuppMachineNotOpened));
  }
  return {};
}

Common::Error MappedLayout::FindPartitionByDeviceName(const std::string& name,
                                                      std::shared_ptr<partition_info>& partition) {
  zarn::ComputerRef former;
  Common::Error error = FormerComputer(former);
  // If the former computer cannot be had, the finder is not called and the partition argument
  // keeps its earlier value; once the finder runs, it empties the argument first. The three
  // lookups below behave the same way.
  return error.HasError() ? error : finder_->FindPartitionByDeviceName(name, former, partition);
}
Common::Error MappedLayout::FindPartitionByGuid(const zarn::Guid& guid, std::shared_ptr<partition_info>& partition) {
  zarn::ComputerRef former;
  Common::Error error = FormerComputer(former);
  return error.HasError() ? error : finder_->FindPartitionByGuid(guid, former, partition);
}
Common::Error MappedLayout::FindPartitionByFSUuid(const std::string& uuid, std::shared_ptr<partition_info>& partition) {
  zarn::ComputerRef former;
  Common::Error error = FormerComputer(former);
  return error.HasError() ? error : finder_->FindPartitionByFSUuid(uuid, former, partition);
}
Common::Error MappedLayout::FindPartitionByFSLabel(const std::u16string& label,
                                                   std::shared_ptr<partition_info>& partition) {
  zarn::ComputerRef former;
  Common::Error error = FormerComputer(former);
  return error.HasError() ? error : finder_->FindPartitionByFSLabel(label, former, partition);
}

}  // namespace RestoreAnywhere
