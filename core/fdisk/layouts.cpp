/*
 * Keeps a saved layout beside the current one for each disk and moves layouts between the two.
 * Dynamic disks work on holder lists, where restoring matches holders by id; other disks copy
 * whole holder trees between their two records, and only if both hold a table. After the disks of
 * a computer are done, its holder lists are rebuilt and the volume states saved or restored. The
 * passes over all computers finish by rebuilding the saved free space once.
 */
#include "core/fdisk/layouts.h"

#include <iterator>
#include <map>
#include <tuple>
#include <vector>

#include "core/fdisk/computer.h"
#include "core/fdisk/diskcopy.h"
#include "core/fdisk/holder.h"
#include "core/fdisk/parttypes.h"
#include "core/fdisk/plaindisk.h"
#include "core/fdisk/queries.h"
#include "core/fdisk/rebuild.h"
#include "core/fdisk/refresh.h"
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
    // Kinds above 0xFF must skip the extended test, since the cast to one byte would turn 0x105
    // into 0x05, an extended partition type.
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
  // The lists are compared in walk order, so the same partitions met in a different order count as
  // unequal.
  return ListPartitions(disk, current) == ListPartitions(disk, saved);
}

void RestoreDynamicLayout(HolderList& current, HolderList& saved) {
  std::map<std::uint32_t, holder*> wanted;
  for (holder* h = saved.first; h; h = h->Next()) {
    if (!h->IsFreeSpace()) wanted.emplace(h->GetId(), h);
  }
  std::map<std::uint32_t, holder*> kept;
  for (holder* h = current.first; h;) {
    // The next holder is fetched first because h may be deleted below.
    holder* next = h->Next();
    // Free space never matches, so all of it is dropped here and later replaced by copies of the
    // saved free space.
    auto it = h->IsFreeSpace() ? wanted.end() : wanted.find(h->GetId());
    if (it == wanted.end()) {
      current.Remove(h);
      delete h;
    } else {
      kept[h->GetId()] = h;
      // Erasing the match leaves in wanted just the holders that have to be cloned; a second
      // current holder with the same id finds no match and is deleted.
      wanted.erase(it);
    }
    h = next;
  }
  for (const auto& [id, source] : wanted) {
    holder* clone = source->Clone();
    if (!clone) continue;
    // Finds the neighbour by id. With 3 and 7 kept, a missing 5 goes after 3, a missing 9 after 7,
    // and a missing 1 to the front.
    auto above = kept.lower_bound(id);
    if (kept.empty()) {
      current.Append(clone);
    } else if (above == kept.begin()) {
      current.PushFront(clone);
    } else {
      current.InsertAfter(std::prev(above)->second, clone);
    }
    // The clone joins the kept holders so that the next missing id can be placed after it.
    kept[id] = clone;
  }
  for (holder* h = saved.first; h; h = h->Next()) {
    if (h->IsFreeSpace()) current.Append(CopyFreeSpaceHolder(h));
  }
}

void SaveDiskLayouts(da_computer* computer) {
  if (!computer) return;
  for (stddisk* disk = computer->FirstDisk(); disk; disk = disk->NextDisk()) {
    if (disk->IsDynamic()) {
      // The disk's lists own its holders.
      disk->SavedHolders().AssignFrom(disk->CurrentHolders());
      continue;
    }
    if (!BothHoldTables(disk)) continue;
    disk->ClearHolders();
    // The comparison has to run before the copy below, which overwrites the saved record it
    // compares with. A pending invalidation is dropped if the layouts are equal and stays if they
    // differ.
    if ((computer->Options() & kOptCompareLayouts) != 0 && disk->InvalidatePending()) {
      disk->SetInvalidatePending(!LayoutsEqual(disk));
    }
    // The baseline is the layout the model holds, edits not yet written
    // included, so it is copied from the current tree, not read from disk.
    disk->RestoreStep();
    CopyHolderTree(computer, disk->GetTableRecord(kRecordSaved), disk, disk->GetTableRecord(kRecordCurrent));
  }
  // Runs once after the loop, when every disk's tree is in place; the volume states follow, with
  // false for saving where RestoreDiskLayouts passes true.
  RebuildHolderLists(computer, kWalkCollapseEmptyEbrs, nullptr, nullptr);
  KeepVolumeStates(computer, false);
}

void RestoreDiskLayouts(da_computer* computer) {
  if (!computer) return;
  for (stddisk* disk = computer->FirstDisk(); disk; disk = disk->NextDisk()) {
    if (disk->IsDynamic()) {
      RestoreDynamicLayout(disk->CurrentHolders(), disk->SavedHolders());
      continue;
    }
    if (!BothHoldTables(disk)) continue;
    disk->RescanHolders();
    // The same copy as in SaveDiskLayouts with the records exchanged: the destination comes first,
    // the source last.
    CopyHolderTree(computer, disk->GetTableRecord(kRecordCurrent), disk, disk->GetTableRecord(kRecordSaved));
  }
  RebuildHolderLists(computer, kWalkCollapseEmptyEbrs, nullptr, nullptr);
  KeepVolumeStates(computer, true);
}

void SaveAllDiskLayouts() {
  for (da_computer* computer = da_computer::GetFirst(); computer; computer = computer->NextInList()) {
    if (computer->IsPresent()) SaveDiskLayouts(computer);
  }
  // Comes after the loop because it covers all computers at once.
  RebuildAllSavedFreeSpace();
}

void RestoreAllDiskLayouts() {
  for (da_computer* computer = da_computer::GetFirst(); computer; computer = computer->NextInList()) {
    if (computer->IsPresent()) RestoreDiskLayouts(computer);
  }
  RebuildAllSavedFreeSpace();
}

void ClearAllHolderMarks() {
  for (stddisk* disk = NextDisk(nullptr); disk; disk = NextDisk(disk)) {
    disk->SetUserMark(false);
    // Walks the current lists only; marks on holders in the saved lists are not touched.
    for (holder* h = disk->CurrentHolders().first; h; h = h->Next()) h->SetUserMark(false);
  }
}

void ResetAllDisks() {
  for (stddisk* disk = NextDisk(nullptr); disk; disk = NextDisk(disk)) {
    if (!disk->IsPresent()) continue;
    // A disk that cannot drop its data keeps it; the next read still works.
    Common::Error dropped = disk->IoOp(Fdisk::kIoInvalidate, 0, nullptr, 0);
  }
}

void RescanComputerHolders() {
  for (da_computer* c = da_computer::GetFirst(); c; c = da_computer::NextComputer(c)) RescanChangedDisks(c, false);
}
