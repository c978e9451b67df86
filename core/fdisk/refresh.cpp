#include "core/fdisk/refresh.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include "core/common/guid.h"
#include "core/common/trace.h"
#include "core/fdisk/comput_l.h"
#include "core/fdisk/disk_ev.h"
#include "core/fdisk/diskcopy.h"
#include "core/fdisk/engine.h"
#include "core/fdisk/gpt.h"
#include "core/fdisk/holder_ev.h"
#include "core/fdisk/plaindisk.h"
#include "core/fdisk/rebuild.h"
#include "core/fdisk/scheme_link.h"
#include "core/fdisk/stddisk.h"
#include "core/fdisk/volrefresh.h"
#include "core/fdisk/volume.h"
#include "core/fdisk/volume_w.h"
#include "core/fdisk/walker.h"

namespace {

// Library volume id -> the handler the refresh took over, per computer.
using VolumeMap = std::map<std::uint32_t, std::shared_ptr<vol_handler>>;
std::map<da_computer*, VolumeMap>& VolumeMaps() {
  static std::map<da_computer*, VolumeMap> maps;
  return maps;
}

std::shared_ptr<vol_handler> Shared(vol_handler* volume) {
  return std::shared_ptr<vol_handler>(volume, [](vol_handler* v) { v->ReleaseRef(); });
}

// Bus ranks of the sorted disk order: SCSI, ATA, SATA, RAID, IEEE 1394, USB, others.
int BusRank(std::uint32_t bus) {
  switch (bus) {
    case 1: return 0;
    case 3: return 1;
    case 11: return 2;
    case 8: return 3;
    case 4: return 4;
    case 7: return 5;
    default: return 6;
  }
}

bool DiskOrderNotAfter(stddisk* a, stddisk* b) {
  const int ra = BusRank(a->BusType()), rb = BusRank(b->BusType());
  if (ra != rb) return ra < rb;
  if (a->Address1() != b->Address1()) return a->Address1() < b->Address1();
  if (a->Address2() != b->Address2()) return a->Address2() < b->Address2();
  return a->Address3() <= b->Address3();
}

void InsertAfter(da_computer* computer, stddisk* after, stddisk* disk) {
  // The list offers appending only: take the tail off and put it back.
  std::vector<stddisk*> tail;
  stddisk* d = after ? after->NextDisk() : computer->FirstDisk();
  while (d) {
    stddisk* next = d->NextDisk();
    computer->UnlinkDisk(d);
    tail.push_back(d);
    d = next;
  }
  computer->AppendDisk(disk);
  for (stddisk* t : tail) computer->AppendDisk(t);
}

void WalkLayout(stddisk* disk) { WalkDisk(disk, kWalkBuildList | kWalkUpdateRecord); }

// The holders of a walk over a record that holds a table (nothing for an
// empty record: walking it would read the disk into holders that the walk
// deletes again).
template <typename F>
void ForEachWalked(stddisk* disk, PartitionTableRecord* record, F&& f) {
  if (!disk || !record || !record->HasHolder()) return;
  HolderWalker walker(disk, kWalkReadOnly, record);
  for (bool more = !walker.AtEnd(); more; more = walker.Next()) {
    if (holder* h = walker.Current(); h && !f(h, walker.CurrentKind())) break;
  }
  walker.Finish();
}

// The partitions of a walk over a record that holds a table.
std::vector<holder*> WalkedPartitions(stddisk* disk, PartitionTableRecord* record) {
  std::vector<holder*> out;
  ForEachWalked(disk, record, [&](holder* h, std::uint32_t) {
    if (h->OccupiesSpace()) out.push_back(h);
    return true;
  });
  return out;
}

// Two partitions with the same type byte and extent are taken as one.
bool SameExtentAndType(holder* a, holder* b) {
  return a->OccupiesSpace() && b->OccupiesSpace() && a->GetMbrType() == b->GetMbrType() &&
         a->FirstSector() == b->FirstSector() && a->SectorCount() == b->SectorCount();
}

// Reads the layout of a changed disk again. The baseline is the saved record
// (a copy of the model's layout when it holds none); while the disk still
// holds the baseline, the model keeps its layout. Otherwise a partition of
// the new layout that has the type and extent of a partition of the model's
// layout (or else of the saved one) takes over its id, so selections by id
// stay valid, also for partitions the model wrote itself; a volume of the
// model's layout whose partition is gone is reported as a volume change.
// True when the layout changed.
bool RebuildChangedDisk(da_computer* computer, stddisk* disk) {
  PartitionTableRecord* current = disk->GetTableRecord(kRecordCurrent);
  PartitionTableRecord* saved = disk->GetTableRecord(kRecordSaved);
  if (!current || !saved || current == saved) {
    disk->RescanHolders();
    return true;
  }
  disk->ClearHolders();
  const PartitionTableRecord kept = *current;  // takes over the old holder tree
  PartitionTableRecord keptCopy = kept;
  // Without a saved layout, the model's layout is the baseline.
  if (!saved->HasHolder() && kept.HasHolder()) CopyHolderTree(computer, saved, disk, &keptCopy);
  *current = PartitionTableRecord{};
  disk->SetSchemeCode(187);
  const std::uint64_t failedReads = disk->FailedReads();
  WalkDiskOnce(disk);
  if (disk->FailedReads() != failedReads) {
    // The drive did not answer every read: what was read is not the disk's
    // layout. The model keeps its own and takes no edit until a read of the
    // disk succeeds.
    plain_disk::DestroyRecordHolders(*current);
    *current = kept;
    disk->SetLayoutUnread(true);
    RebuildHolderLists(nullptr, 0, disk, nullptr);
    return false;
  }
  disk->SetLayoutUnread(false);

  if (DiskLayoutUnchanged(disk) && current->schemeCode == saved->schemeCode && disk->LayoutChangeWord() == 0) {
    disk->RescanHolders();  // drops the tree just read
    *current = kept;
    RebuildHolderLists(nullptr, 0, disk, nullptr);
    return false;
  }

  std::vector<holder*> fresh = WalkedPartitions(disk, current);
  const std::vector<holder*> model = WalkedPartitions(disk, &keptCopy);
  std::vector<holder*> old = model;
  const std::vector<holder*> first = WalkedPartitions(disk, saved);
  old.insert(old.end(), first.begin(), first.end());
  for (std::size_t i = 0; i < old.size(); ++i) {
    auto match = std::find_if(fresh.begin(), fresh.end(), [&](holder* h) { return h && SameExtentAndType(h, old[i]); });
    if (match != fresh.end()) {
      (*match)->SetId(old[i]->GetId());
      *match = nullptr;  // taken
    } else if (i < model.size() && old[i]->VolHandler() && old[i]->VolHandler()->GetId() != 0) {
      FdiskEngineLockEnter();
      vol_handler* volume = old[i]->VolHandler();
      ChangeRecord* record = computer->AddVolumeChange(volume->GetId());
      // Bound to the holder: its device (the disk for a partition) and extent.
      if (record) {
        da_computer::BindChangeToDisk(record, old[i]->GetDevice(), old[i]->FirstSector(), old[i]->SectorCount());
      }
      FdiskEngineLockLeave();
    }
  }
  const PartitionTableRecord read = *current;
  *current = kept;
  RescanFromSaved(disk);
  *current = read;
  return true;
}

// The easy-volume disk of the computer that stands for a volume of the
// dynamic-disk layer: named by the volume's identifier, keeping the volume's
// own name as its text.
disk_easy_vol* EasyVolumeDiskFor(plain_computer* computer, const SchemeDetectedVolume& detected) {
  const std::string name = Common::GuidToString(Common::Guid::FromBytes(detected.identifier.data()));
  disk_easy_vol* disk = FindOrAddEasyVolumeDisk(computer, name, detected.kind);
  if (disk) disk->SetEasyVolumeText(detected.name);
  return disk;
}

}  // namespace

bool PlainRefreshDiskList(plain_computer* computer, std::uint32_t argument) {
  if (computer->StateWord() == 0) {
    Common::Error error = computer->Initialize(argument);
    if (error.HasError()) return false;
  }
  if (static_cast<std::int32_t>(computer->StateWord()) < 3) return false;
  for (stddisk* disk = computer->FirstDisk(); disk; disk = disk->NextDisk()) {
    if (!disk->IsGone()) continue;
    Common::Error dropped = disk->Close();  // the drive is gone: it is marked so whatever the close says
    FdiskEngineLockEnter();
    disk->SetFlags(disk->GetFlags() | kDiskFlagGone);
    FdiskEngineLockLeave();
  }
  std::uint32_t count = 0;
  if (computer->SbGetDiskCnt(count).HasError() || count == 0) return false;
  bool added = false;
  for (std::uint32_t id = 1; id <= count; ++id) {
    if (FindDiskById(computer, id)) continue;
    stddisk* disk = nullptr;
    // A drive that cannot be opened is left out of this refresh.
    Common::Error dropped = computer->SbOpenDisk(id, disk);
    if (!disk) continue;
    if ((computer->Options() & kOptSortedInsertion) != 0) {
      stddisk* after = computer->LastDisk();
      while (after && !DiskOrderNotAfter(after, disk)) after = after->PrevDisk();
      InsertAfter(computer, after, disk);
    } else {
      computer->AppendDisk(disk);
    }
    added = true;
    disk->Initialize();
    if (!disk->GetTableRecord(kRecordCurrent) || !disk->GetTableRecord(kRecordCurrent)->HasHolder()) WalkLayout(disk);
  }
  computer->SetSchemeEngine((argument & 0x10) != 0);
  // The engine reads the disks that the model lists, present ones only.
  SchemeEngineLink* link = GetSchemeEngineLink();
  if (computer->UsesSchemeEngine() && link && link->HasEngineComputer(computer)) {
    link->ResetOldDiskList(computer);
    for (stddisk* disk = computer->FirstDisk(); disk; disk = disk->NextDisk()) {
      if (disk->IsPresent()) link->OfferOldDisk(computer, disk);
    }
  }
  return added;
}

std::uint32_t RefreshDisks(da_computer* computer, std::uint32_t argument) {
  auto* plain = dynamic_cast<plain_computer*>(computer);
  if (!plain) return 0;
  std::uint32_t result = 0;
  bool changedMark = false;
  FdiskEngineLockEnter();
  const std::uint32_t events = computer->EventWord();
  computer->ClearEvents(kEventDisksChanged | kEventVolumesChanged);
  FdiskEngineLockLeave();
  if (computer->ErrorRecord().HasError()) return 0;
  if ((events & kEventDisksChanged) != 0) {
    const bool added = computer->RefreshDiskList(argument);
    if (added) {
      result |= kRefreshDisksChanged;
      changedMark = true;
    }
    if (computer->ErrorRecord().HasError()) return added ? 1 : 0;
  }
  for (stddisk* disk = computer->FirstDisk(); disk; disk = disk->NextDisk()) {
    FdiskEngineLockEnter();
    const std::uint32_t flags = disk->GetFlags();
    FdiskEngineLockLeave();
    if ((flags & kDiskFlagGone) != 0) {
      // A gone drive keeps its disk object but loses its layout; it counts as
      // a change once, when it stops being present.
      if (disk->IsPresent()) {
        RescanFromSaved(disk);
        disk->SetPresent(false);
        result |= kRefreshVolumesChanged;
        changedMark = true;
      }
      continue;
    }
    bool changed = (flags & kDiskFlagLayoutChanged) != 0;
    FdiskEngineLockEnter();
    for (ChangeRecord* r = computer->FirstChange(); r; r = r->next) {
      if (r->boundDevice) continue;  // already acted on
      if (r->diskId != 0 && r->diskId == disk->GetId()) {
        da_computer::BindChangeToDisk(r, disk, 0, 0);
        changed = true;
      } else if (r->volumeId != 0) {
        holder* found = nullptr;
        auto match = [&](holder* h) {
          if (h->VolHandler() && h->VolHandler()->GetId() == r->volumeId) found = h;
          return found == nullptr;
        };
        PartitionTableRecord* record = disk->GetTableRecord(kRecordSavedIfTable);
        if (record && record->HasHolder()) {
          ForEachWalked(disk, record, [&](holder* h, std::uint32_t) { return match(h); });
        } else {
          for (holder* h = disk->CurrentHolders().first; h && match(h); h = h->Next()) {
          }
        }
        if (found) {
          da_computer::BindChangeToDisk(r, found->GetDevice(), found->FirstSector(), found->SectorCount());
          changed = true;
        }
      }
    }
    FdiskEngineLockLeave();
    if (changed && disk->IsPresent()) {
      const bool rebuilt = RebuildChangedDisk(computer, disk);
      FdiskEngineLockEnter();
      disk->SetFlags(disk->GetFlags() & ~(rebuilt ? kDiskFlagDynamicPending | kDiskFlagLayoutChanged
                                                  : kDiskFlagLayoutChanged));
      FdiskEngineLockLeave();
      if (rebuilt) {
        result |= kRefreshDisksChanged | kRefreshVolumesChanged;
        changedMark = true;
      }
      disk->Initialize();
    }
  }
  const bool changed = changedMark || (events & kEventVolumesChanged) != 0;
  if ((result & kRefreshDisksChanged) != 0 || changed) {
    RebuildHolderLists(computer, 32, nullptr, nullptr);
    if (changed && RefreshHolders(plain)) result |= kRefreshVolumesChanged;
  }
  if ((result & kRefreshDisksChanged) != 0) {
    for (stddisk* disk = computer->FirstDisk(); disk; disk = disk->NextDisk()) {
      if (disk->IsPresent()) ReconcileTableRecords(disk);
    }
    KeepVolumeStates(computer, false);
    RebuildHolderLists(computer, 1, nullptr, nullptr);
    for (stddisk* disk = computer->FirstDisk(); disk; disk = disk->NextDisk()) {
      if (disk->IsPresent() && (disk->GetFlags() & kDiskFlagDynamicPending) == 0) RebuildSavedFreeSpace(disk);
    }
  }
  return result;
}

void RescanFromSaved(stddisk* disk) {
  if (!disk) return;
  disk->RescanHolders();
  PartitionTableRecord* current = disk->GetTableRecord(kRecordCurrent);
  PartitionTableRecord* saved = disk->GetTableRecord(kRecordSaved);
  if (current && saved && current != saved) {
    *current = *saved;
    *saved = PartitionTableRecord{};
  }
  disk->RescanHolders();
}

void ReconcileTableRecords(stddisk* disk) {
  if (!disk) return;
  disk->RestoreStep();
  PartitionTableRecord* current = disk->GetTableRecord(kRecordCurrent);
  PartitionTableRecord* saved = disk->GetTableRecord(kRecordSaved);
  if (!current || !saved || current == saved || !current->HasHolder() || saved->HasHolder()) return;
  CopyHolderTree(disk->GetComputer(), saved, disk, current);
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
  while (holder* h = saved.last) {
    saved.Remove(h);
    delete h;
  }
  for (holder* h = disk->CurrentHolders().first; h; h = h->Next()) {
    if (h->IsFreeSpace()) saved.Append(CopyFreeSpaceHolder(h));
  }
}

void RebuildAllSavedFreeSpace() {
  for (da_computer* c = da_computer::GetFirst(); c; c = c->NextInList()) {
    for (stddisk* disk = c->FirstDisk(); disk; disk = disk->NextDisk()) {
      if (disk->IsPresent()) RebuildSavedFreeSpace(disk);
    }
  }
}

Common::Error RefreshWithCallback(da_computer* computer, std::uint32_t argument, std::uint32_t flags) {
  (void)argument;
  if (!computer) return {};
  std::uint32_t changes = 0;
  Common::Error error = computer->Refresh(changes);
  if (error.HasError() || (flags & 1) == 0) return error;
  // Every present disk is checked once more by the layout rebuild and an
  // empty saved record is read again.
  for (stddisk* disk = computer->FirstDisk(); disk; disk = disk->NextDisk()) {
    if (!disk->IsPresent()) continue;
    RebuildHolderLists(nullptr, 0, disk, nullptr);
    ReconcileTableRecords(disk);
  }
  return {};
}

void RescanAllChangedComputers(std::uint8_t flag) {
  for (da_computer* c = da_computer::GetFirst(); c; c = c->NextInList()) {
    if (!c->FirstDisk()) continue;
    bool any = false;
    for (stddisk* disk = c->FirstDisk(); disk; disk = disk->NextDisk()) {
      if (disk->IsPresent() && disk->TakePhysicalSectorOverride()) any = true;
    }
    if (any && flag != 0) RescanChangedDisks(c, false);
  }
}

void FlushPendingInvalidations() {
  for (da_computer* c = da_computer::GetFirst(); c; c = c->NextInList()) {
    for (stddisk* disk = c->FirstDisk(); disk; disk = disk->NextDisk()) InvalidateIfPending(disk);
  }
}

bool RefreshHolders(plain_computer* computer) {
  // The dynamic disks' volume handlers survive the rebuild of their lists.
  DynamicListsKeeper keeper(computer);
  SchemeVolumeStep(computer);
  bool changed = false;
  if ((computer->Options() & kOptNativeVolumeRefresher) != 0) {
    NativeVolumesRefresher refresher(computer);
    refresher.Run();
    changed = refresher.Changed();
  } else {
    computer->RefreshVolumesHooked(false);
  }
  keeper.Merge();
  return changed;
}

void SchemeVolumeStep(plain_computer* computer) {
  SchemeEngineLink* link = GetSchemeEngineLink();
  if (!computer || !computer->UsesSchemeEngine() || !link || !link->HasEngineComputer(computer)) return;
  if (Common::Error error = link->RefreshEngineComputer(computer); error.HasError()) {
    std::fputs("New volumes filled with errors!\n", stderr);
    Common::Trace::LogError(3, error);
  }
  for (stddisk* disk = computer->FirstDisk(); disk; disk = disk->NextDisk()) {
    if (!disk->IsDynamic()) continue;
    for (holder* h = disk->CurrentHolders().first; h; h = h->Next()) {
      if (h->IsDynamicVolume()) h->SetVolHandler(nullptr);
    }
  }
  link->ForEachHeadPortion(computer, [&](const SchemeDetectedVolume& detected) {
    if (detected.kind == 0) return;
    if (disk_easy_vol* disk = EasyVolumeDiskFor(computer, detected)) link->PortionFillGuid(computer, detected, disk);
  });
}

GuidBytes PartitionGuidOf(const holder* h) {
  if (dynamic_cast<const GptBaseHolder*>(h) && h->OccupiesSpace()) return h->GetPartitionGuid().value_or(GuidBytes{});
  return {};
}

std::vector<HolderLocation> HolderLocationsOf(holder* h) {
  std::vector<HolderLocation> locations;
  if (!h || !h->Disk()) return locations;
  HolderLocation location;
  location.diskNumber = h->Disk()->GetDiskNumber();
  location.firstSector = h->FirstSector();
  location.sectorCount = h->SectorCount();
  locations.push_back(location);
  return locations;
}

NativeVolumesRefresher::NewVolumeItem::~NewVolumeItem() {
  if (volume) volume->ReleaseRef();
}

void NativeVolumesRefresher::Run() {
  VolumeMap& map = VolumeMaps()[computer_];
  // 1. Letters.
  std::uint32_t mask = 0;
  if (Common::Error error = computer_->SbGetFreeLetters(mask); error.HasError()) {
    Common::Trace::LogError(3, error);
    mask = 0;
  }
  if (mask != computer_->FreeLetters()) {
    computer_->SetFreeLetters(mask, mask);
    changed_ = true;
  }
  // 2. Count.
  std::uint32_t count = 0;
  if (Common::Error error = computer_->SbGetVolumeCnt(count); error.HasError()) {
    Common::Trace::LogError(3, error);
    return;
  }
  items_.reserve(count);
  // 3. Handlers without a library volume are dropped; the others learn
  // their volume's current index, which moves when volumes come or go.
  ForEachPresentHolder(computer_, [](stddisk*, holder* h) {
    if (h->IsTableHolder() || !h->VolHandler()) return true;
    if (auto* w = dynamic_cast<win_vol_handler*>(h->VolHandler()); w && w->Handle() != 0 && !w->RefreshIndex()) {
      h->SetVolHandler(nullptr);
      return true;
    }
    if (h->VolHandler()->GetId() == 0) h->SetVolHandler(nullptr);
    return true;
  });
  // 4. Volumes the library no longer answers for.
  for (auto it = map.begin(); it != map.end();) {
    std::uint32_t flags = 0;
    if (it->second->VolGetFlags(flags).HasError()) {
      it = map.erase(it);
    } else {
      ++it;
    }
  }
  // 5. Every volume of the library.
  for (std::uint32_t index = 1; index <= count; ++index) {
    holder* found = nullptr;
    ForEachPresentHolder(computer_, [&](stddisk*, holder* h) {
      if (h->VolHandler() && h->VolHandler()->GetId() == index) {
        found = h;
        return false;
      }
      return true;
    });
    vol_handler* volume = nullptr;
    if (Common::Error error = computer_->SbOpenVolume(index, volume); error.HasError()) {
      Common::Trace::LogError(3, error);
    }
    if (volume && found) {
      std::uint32_t flags = 0;
      if (found->VolHandler()->VolGetFlags(flags).IsOk()) {
        std::uint8_t letter = 0;
        if (Common::Error error = found->VolHandler()->VolGetLetter(letter); error.HasError()) {
          Common::Trace::LogError(3, error);
        } else if (letter != found->GetLetter()) {
          found->SetLetter(letter);
          changed_ = true;
        }
        volume->ReleaseRef();
        continue;
      }
      found->SetVolHandler(nullptr);
      changed_ = true;
    }
    if (volume && map.count(index) == 0) {
      auto item = std::make_shared<NewVolumeItem>();
      item->volume = volume;
      if (Common::Error error = volume->VolGetLocations(item->locations, item->kind); error.HasError()) {
        Common::Trace::LogError(1, error);
      }
      if (item->kind == 8) item->kind = 0;
      Register(std::move(item));
    } else if (volume) {
      volume->ReleaseRef();
    } else if (found) {
      found->SetVolHandler(nullptr);
      changed_ = true;
    }
  }
  // 6. Match the new volumes with the holders.
  for (auto& item : items_) changed_ |= Match(*item);
  items_.clear();
  // 7. Every partition without a volume gets one still to be created.
  ForEachPresentHolder(computer_, [&](stddisk*, holder* h) {
    if (!h->OccupiesSpace() || h->VolHandler()) return true;
    vol_handler* fresh = computer_->CreateVolumeHandler();
    if (!fresh) return true;
    if (Common::Error error = fresh->ReleaseLockFlags(2); error.HasError()) Common::Trace::LogError(3, error);
    h->SetVolHandler(fresh);
    return true;
  });
}

void NativeVolumesRefresher::Register(std::shared_ptr<NewVolumeItem> item) {
  VolumeMap& map = VolumeMaps()[computer_];
  GuidBytes newGuid{};
  const bool newKnown = item->volume->VolGetGuid(newGuid).IsOk();
  for (auto& existing : items_) {
    if (existing->kind != item->kind && existing->kind != 0 && item->kind != 0) continue;
    GuidBytes oldGuid{};
    const bool oldKnown = existing->volume->VolGetGuid(oldGuid).IsOk();
    if (oldKnown && newKnown && oldGuid != newGuid) continue;
    if (existing->locations != item->locations) continue;
    std::u16string oldPath, newPath;
    if (Common::Error error = existing->volume->VolGetPath(oldPath); error.HasError()) Common::Trace::LogError(3, error);
    Common::Error dropped = item->volume->VolGetPath(newPath);  // no path counts as an empty one
    std::shared_ptr<NewVolumeItem>& keep = existing;
    std::shared_ptr<NewVolumeItem> other = item;
    if (oldPath.empty() && !newPath.empty()) std::swap(keep, other);
    // The copy not used stays alive in the volume map.
    vol_handler* mapped = other->volume;
    other->volume = nullptr;
    map[mapped->GetId()] = Shared(mapped);
    return;
  }
  items_.push_back(std::move(item));
}

bool NativeVolumesRefresher::Match(NewVolumeItem& item) {
  bool changed = false;
  stddisk* remembered = nullptr;  // the first disk that needs a pseudo-disk holder
  const bool single = item.locations.size() == 1;
  for (HolderLocation& location : item.locations) {
    stddisk* disk = FindDiskById(computer_, location.zero);
    if (!disk) continue;
    location.diskNumber = disk->GetDiskNumber();
    location.zero = 0;
    const std::uint32_t scheme = disk->GetSchemeCode();
    const bool simple = single && scheme == 0 && item.kind == 0;
    bool attached = false;
    if (simple && disk->IsPresent()) {
      for (holder* h = disk->CurrentHolders().first; h; h = h->Next()) {
        if (h->VolHandler() || h->FirstSector() != location.firstSector) continue;
        if (!h->OccupiesSpace()) continue;
        item.volume->BindAt(disk, location.firstSector, location.sectorCount);
        item.volume->AddRef();
        h->SetVolHandler(item.volume);
        std::uint8_t letter = 0;
        if (item.volume->VolGetLetter(letter).IsOk()) h->SetLetter(letter);
        changed = true;
        attached = true;
        break;
      }
    }
    if (!attached && scheme == 0 && item.kind == 0) changed = true;
    if (!remembered && (item.kind != 0 || IsDynamicOrProtectiveType(scheme))) remembered = disk;
    disk->Initialize();
  }
  if (remembered || item.kind == 32 || item.kind == 64 || item.kind == 256) {
    changed |= PlaceOnPseudoDisk(item, remembered);
  }
  return changed;
}

bool NativeVolumesRefresher::PlaceOnPseudoDisk(NewVolumeItem& item, stddisk* remembered) {
  if (!computer_->UsesSchemeEngine()) return false;
  vol_handler* volume = item.volume;
  // Software-RAID, LVM and GUID-identified volumes keep their own sector size.
  const bool ownSectorSize = item.kind == 32 || item.kind == 64 || item.kind == 256;
  volume->Bind(remembered ? static_cast<Fdisk::SimpleDisk*>(remembered) : volume, ownSectorSize, 0);
  GuidBytes identifier{};
  if (Common::Error error = volume->VolGetGuid(identifier); error.HasError()) Common::Trace::LogError(3, error);

  // A holder of a dynamic disk that stands for this volume takes it.
  const char16_t* deviceName = nullptr;
  Common::Error dropped = volume->GetName(deviceName);  // without a name no dynamic holder claims it
  const std::u16string name = deviceName ? deviceName : u"";
  for (stddisk* disk = computer_->FirstDisk(); disk; disk = disk->NextDisk()) {
    if (!disk->IsDynamic()) continue;
    holder* found =
        FindHolderByIdentity(disk->CurrentHolders(), &identifier, item.locations, item.kind, volume->GetSize(), name);
    if (!found) continue;
    if (found->VolHandler() != volume) {
      volume->AddRef();
      found->SetVolHandler(volume);
    }
    found->SetSecondMark(0);
    return true;
  }

  // Otherwise the disk that carries the volume gets a volume holder for it;
  // the one extent at sector 1 of a GPT-protective disk is no volume of any disk.
  bool protectiveArea = false;
  if (item.locations.size() == 1 && item.locations[0].firstSector == 1) {
    for (stddisk* disk = computer_->FirstDisk(); disk; disk = disk->NextDisk()) {
      if (disk->GetDiskNumber() == item.locations[0].diskNumber && disk->GetSchemeCode() == 0xEE) protectiveArea = true;
    }
  }
  if (stddisk* carrier = protectiveArea ? nullptr : computer_->FindDiskOfVolume(volume)) {
    carrier->CurrentHolders().Append(new holder_easy_vol(carrier, volume, item.locations, item.kind));
  }
  return true;
}

void ReleaseVolumeMap(da_computer* computer) { VolumeMaps().erase(computer); }
