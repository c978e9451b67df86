#include "core/fdisk/layouts.h"

#include <tuple>
#include <vector>

#include "core/fdisk/computer.h"
#include "core/fdisk/diskcopy.h"
#include "core/fdisk/holder.h"
#include "core/fdisk/parttypes.h"
#include "core/fdisk/plaindisk.h"
#include "core/fdisk/rebuild.h"
#include "core/fdisk/stddisk.h"
#include "core/fdisk/walker.h"

namespace {

using PartitionKey = std::tuple<std::uint64_t, std::uint64_t, std::uint32_t>;

std::vector<PartitionKey> ListPartitions(stddisk* disk, PartitionTableRecord* record) {
  std::vector<PartitionKey> list;
  HolderWalker walker(disk, kWalkReadOnly, record);
  for (bool more = !walker.AtEnd(); more; more = walker.Next()) {
    const std::uint32_t kind = walker.CurrentKind();
    holder* h = walker.Current();
    if (!h || kind == 0 || (kind <= 0xFF && IsExtendedPartitionType(static_cast<std::uint8_t>(kind)))) continue;
    list.emplace_back(h->FirstSector(), h->SectorCount(), h->GetNumberInScheme(0));
  }
  walker.Finish();
  return list;
}

bool BothHoldTables(stddisk* disk) {
  const PartitionTableRecord* current = disk->GetTableRecord(kRecordCurrent);
  const PartitionTableRecord* saved = disk->GetTableRecord(kRecordSaved);
  return current && saved && current->HasHolder() && saved->HasHolder();
}

}  // namespace

bool LayoutsEqual(stddisk* disk) {
  if (!disk) return false;
  PartitionTableRecord* current = disk->GetTableRecord(kRecordCurrent);
  PartitionTableRecord* saved = disk->GetTableRecord(kRecordSaved);
  if (!current || !saved) return false;
  return ListPartitions(disk, current) == ListPartitions(disk, saved);
}

void ReconcileTableRecords(stddisk* disk) {
  if (!disk) return;
  PartitionTableRecord* current = disk->GetTableRecord(kRecordCurrent);
  PartitionTableRecord* saved = disk->GetTableRecord(kRecordSaved);
  if (!current || !saved || !current->HasHolder() || saved->HasHolder()) return;
  CopyHolderTree(disk->GetComputer(), saved, disk, current);
}

void RescanFromSaved(stddisk* disk) {
  if (!disk) return;
  PartitionTableRecord* current = disk->GetTableRecord(kRecordCurrent);
  PartitionTableRecord* saved = disk->GetTableRecord(kRecordSaved);
  if (!current || !saved) return;
  disk->ClearHolders();
  plain_disk::DestroyRecordHolders(*current);
  // The saved tree moves over; its holders were never in the current list.
  *current = *saved;
  *saved = PartitionTableRecord{};
  disk->ClearHolders();
}

void KeepVolumeStates(da_computer* computer, bool restore) {
  if (!computer) return;
  for (stddisk* disk = computer->FirstDisk(); disk; disk = disk->NextDisk()) {
    if (!disk->IsDynamic()) continue;
    for (holder* h = disk->CurrentHolders().first; h; h = h->Next()) h->KeepVolumeState(restore);
  }
}

void RebuildSavedFreeSpace(stddisk* disk) {
  if (!disk) return;
  HolderList& saved = disk->SavedHolders();
  saved.Clear();
  for (holder* h = disk->CurrentHolders().first; h; h = h->Next()) {
    if (h->IsFreeSpace()) saved.Append(new holder(h->Disk(), h->FirstSector(), h->SectorCount()));
  }
}

void RebuildAllSavedFreeSpace() {
  for (da_computer* computer = da_computer::GetFirst(); computer; computer = computer->NextInList()) {
    for (stddisk* disk = computer->FirstDisk(); disk; disk = disk->NextDisk()) {
      if (disk->IsPresent()) RebuildSavedFreeSpace(disk);
    }
  }
}

void SaveDiskLayouts(da_computer* computer) {
  if (!computer) return;
  for (stddisk* disk = computer->FirstDisk(); disk; disk = disk->NextDisk()) {
    if (!BothHoldTables(disk)) continue;
    disk->ClearHolders();
    if ((computer->Options() & kOptCompareLayouts) != 0 && disk->InvalidatePending()) {
      disk->SetInvalidatePending(!LayoutsEqual(disk));
    }
    plain_disk::DestroyRecordHolders(*disk->GetTableRecord(kRecordSaved));
    *disk->GetTableRecord(kRecordSaved) = PartitionTableRecord{};
    ReconcileTableRecords(disk);
  }
  RebuildHolderLists(computer, kWalkCollapseEmptyEbrs, nullptr, nullptr);
  KeepVolumeStates(computer, false);
}

void RestoreDiskLayouts(da_computer* computer) {
  if (!computer) return;
  for (stddisk* disk = computer->FirstDisk(); disk; disk = disk->NextDisk()) {
    if (!BothHoldTables(disk)) continue;
    disk->RescanHolders();
    CopyHolderTree(computer, disk->GetTableRecord(kRecordCurrent), disk, disk->GetTableRecord(kRecordSaved));
  }
  RebuildHolderLists(computer, kWalkCollapseEmptyEbrs, nullptr, nullptr);
  KeepVolumeStates(computer, true);
}

void SaveAllDiskLayouts() {
  for (da_computer* computer = da_computer::GetFirst(); computer; computer = computer->NextInList()) {
    if (computer->IsPresent()) SaveDiskLayouts(computer);
  }
  RebuildAllSavedFreeSpace();
}

void RestoreAllDiskLayouts() {
  for (da_computer* computer = da_computer::GetFirst(); computer; computer = computer->NextInList()) {
    if (computer->IsPresent()) RestoreDiskLayouts(computer);
  }
  RebuildAllSavedFreeSpace();
}
