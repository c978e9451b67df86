/*
 * Keeps a process-wide linked list of computers and, inside each computer, linked lists of its
 * disks and of reported changes. Notifications enter through the SbNotify methods, which take the
 * engine lock, let the matching On method record the change and raise the shared model-changed
 * flag, and call NotifyModelChanged after leaving the lock. The local computer is made on first
 * request: its shared pointer is set, then it is attached to the scheme engine link, registered
 * and refreshed, so the factory and link must be installed beforehand. Destructors unlink what
 * they leave, which keeps the lists and the shared pointer free of dead objects.
 */
#include "core/fdisk/computer.h"

#include "core/fdisk/disk_ev.h"
#include "core/fdisk/engine.h"
#include "core/fdisk/scheme_link.h"
#include "core/fdisk/stage.h"
#include "core/fdisk/stddisk.h"
#include "messages/core_fdisk.h"

namespace {

SchemeEngineLink* g_schemeLink = nullptr;
da_computer* g_first = nullptr;
da_computer* g_last = nullptr;
// Incremented before use, so the first computer gets id 1 and GetId can answer 0 for a null
// pointer.
std::uint32_t g_nextId = 0;
bool g_modelChanged = false;
local_computer* g_local = nullptr;
LocalComputerFactory g_localFactory = nullptr;
UefiAvailabilityProbe g_uefiProbe = nullptr;

// Releases the computers that are left at process exit, last first.
struct ComputerListCleanup {
  ~ComputerListCleanup() { da_computer::ReleaseAll(); }
} g_cleanup;

}  // namespace

da_computer::da_computer()
    : id_(++g_nextId), realStage_(RealStage::Create()), virtualStage_(VirtualStage::Create()) {}

da_computer::~da_computer() {
  // Release deletes without touching the list, so the unlinking for that path happens here.
  // ReleaseAll depends on it: its loop ends only because each deletion moves g_last back.
  if (registered_) {
    (prev_ ? prev_->next_ : g_first) = next_;
    (next_ ? next_->prev_ : g_last) = prev_;
    registered_ = false;
  }
  while (firstDisk_) UnlinkDisk(firstDisk_);
  // Change records are deleted with the computer, whereas the disks above are merely taken off its
  // list and live on.
  while (firstChange_) {
    ChangeRecord* record = firstChange_;
    UnlinkChange(record);
    delete record;
  }
  if (g_local == this) g_local = nullptr;
}

void da_computer::Detach() {
  if (registered_) {
    (prev_ ? prev_->next_ : g_first) = next_;
    (next_ ? next_->prev_ : g_last) = prev_;
    // The flag must be cleared together with the links. If registered_ stayed true with both links
    // null, the destructor would take this computer for the sole entry and set g_first and g_last
    // to null, losing the others.
    next_ = prev_ = nullptr;
    registered_ = false;
  }
  tag_ = kTagDetaching;
  delete this;
}

void da_computer::Register(da_computer* computer) {
  // Registering twice has no effect; linking an entry a second time would make the list point back
  // into itself.
  if (!computer || computer->registered_) return;
  computer->tag_ = kTagRegistered;
  computer->prev_ = g_last;
  computer->next_ = nullptr;
  (g_last ? g_last->next_ : g_first) = computer;
  g_last = computer;
  computer->registered_ = true;
}

da_computer* da_computer::GetFirst() { return g_first; }

// A null computer starts at the head, so a walk begins with null and passes each result back in
// until null is returned. The filter, if given, skips entries it answers false for.
da_computer* da_computer::NextComputer(da_computer* computer, bool (*filter)(da_computer*)) {
  da_computer* c = computer ? computer->next_ : g_first;
  while (c && filter && !filter(c)) c = c->next_;
  return c;
}

// Searches registered computers only; one that was constructed but not yet registered is not
// found.
da_computer* da_computer::FindById(std::uint32_t id) {
  for (da_computer* c = g_first; c; c = c->next_) {
    if (c->id_ == id) return c;
  }
  return nullptr;
}

// Key 0 selects the caller's default without a search. Otherwise the first computer in
// registration order that accepts the key wins; the base RejectsKey refuses any nonzero key, so a
// match needs an override.
da_computer* da_computer::FindByKey(std::uintptr_t key, da_computer* defaultComputer) {
  if (key == 0) return defaultComputer;
  for (da_computer* c = g_first; c; c = c->next_) {
    if (!c->RejectsKey(key)) return c;
  }
  return nullptr;
}

void da_computer::ReleaseAll() {
  while (g_last) g_last->Release();
}

// Holds one level of saved state per computer: a second save overwrites the first, and the mask is
// the only thing saved.
void da_computer::SaveAllStates() {
  for (da_computer* c = g_first; c; c = c->next_) c->savedFreeLetters_ = c->freeLetters_;
}

void da_computer::RestoreAllStates() {
  for (da_computer* c = g_first; c; c = c->next_) c->freeLetters_ = c->savedFreeLetters_;
}

void da_computer::AppendDisk(stddisk* disk) {
  if (!disk || disk->computer_ == this) return;
  // The disk leaves its former computer's list before its links are overwritten, or that list
  // would run on into this one. If it merely named that computer, UnlinkDisk returns early and the
  // assignments below still set every link.
  if (disk->computer_) disk->computer_->UnlinkDisk(disk);
  disk->computer_ = this;
  disk->prev_ = lastDisk_;
  disk->next_ = nullptr;
  (lastDisk_ ? lastDisk_->next_ : firstDisk_) = disk;
  lastDisk_ = disk;
}

void da_computer::UnlinkDisk(stddisk* disk) {
  if (!disk || disk->computer_ != this) return;
  // A disk that only names this computer is not in its list: unlinking it
  // would cut the list at its neighbours.
  if ((disk->prev_ ? disk->prev_->next_ : firstDisk_) != disk) return;
  // Both neighbours are checked before either is changed, so a refused disk leaves the list and
  // its own fields as they were.
  if ((disk->next_ ? disk->next_->prev_ : lastDisk_) != disk) return;
  (disk->prev_ ? disk->prev_->next_ : firstDisk_) = disk->next_;
  (disk->next_ ? disk->next_->prev_ : lastDisk_) = disk->prev_;
  disk->next_ = disk->prev_ = nullptr;
  disk->computer_ = nullptr;
}

// Returns the new record, or null when nothing was added, which includes a change already covered.
// With sectors 100 to 149 recorded, a report of 110 to 129 adds nothing, while 140 to 159 gets its
// own record because 159 is past 149. Ranges are not merged.
ChangeRecord* da_computer::AddDiskChange(std::uint32_t diskId, std::uint64_t firstSector, std::uint64_t count) {
  // Volume records carry disk id 0, so refusing 0 here keeps them from matching in the loop.
  if (diskId == 0) return nullptr;
  const std::uint64_t newLast = firstSector + count - 1;
  for (ChangeRecord* r = firstChange_; r; r = r->next) {
    if (r->diskId != diskId) continue;
    // A change of sector 0 alone is covered by any record of the disk.
    if (firstSector == 0 && count == 1) return nullptr;
    const std::uint64_t last = r->firstSector + r->sectorCount - 1;
    if (r->firstSector <= firstSector && last >= newLast) return nullptr;
  }
  auto* record = new ChangeRecord;
  record->diskId = diskId;
  record->firstSector = firstSector;
  record->sectorCount = count;
  record->prev = lastChange_;
  (lastChange_ ? lastChange_->next : firstChange_) = record;
  lastChange_ = record;
  return record;
}

// One record per volume is enough, since a volume change has no range to compare.
ChangeRecord* da_computer::AddVolumeChange(std::uint32_t volumeId) {
  if (volumeId == 0) return nullptr;
  for (ChangeRecord* r = firstChange_; r; r = r->next) {
    if (r->volumeId == volumeId) return nullptr;
  }
  auto* record = new ChangeRecord;
  record->volumeId = volumeId;
  record->prev = lastChange_;
  (lastChange_ ? lastChange_->next : firstChange_) = record;
  lastChange_ = record;
  return record;
}

void da_computer::BindChangeToDisk(ChangeRecord* record, smart_op_disk* disk, std::uint64_t firstSector,
                                   std::uint64_t count) {
  if (!record) return;
  record->boundDevice = disk;
  // A count of 0 binds the device but keeps the range recorded earlier.
  if (count != 0) {
    record->firstSector = firstSector;
    record->sectorCount = count;
  }
}

// Takes the record off the list without freeing it; the caller then owns it. The record must come
// from this computer's list or be unlinked.
void da_computer::UnlinkChange(ChangeRecord* record) {
  if (!record) return;
  // A missing neighbour is valid only at the matching end of the list. An unlinked record has
  // neither neighbour and is neither end, so it is left alone.
  if ((!record->prev && firstChange_ != record) || (!record->next && lastChange_ != record)) return;
  (record->prev ? record->prev->next : firstChange_) = record->next;
  (record->next ? record->next->prev : lastChange_) = record->prev;
  record->next = record->prev = nullptr;
}

void da_computer::OnDisksChanged() {
  events_ |= kEventDisksChanged;
  g_modelChanged = true;
}

void da_computer::OnVolumesChanged() {
  events_ |= kEventVolumesChanged;
  g_modelChanged = true;
}

void da_computer::OnDiskRangeChanged(std::uint32_t diskId, std::uint64_t firstSector, std::uint64_t count) {
  AddDiskChange(diskId, firstSector, count);
  // Raised even when the range was already covered and no record was added.
  g_modelChanged = true;
}

void da_computer::OnDiskChanged(std::uint32_t diskId) {
  // Sector 0 with count 1 stands for a change without a known range, which AddDiskChange drops if
  // the disk has any record.
  AddDiskChange(diskId, 0, 1);
  g_modelChanged = true;
}

void da_computer::OnVolumeChanged(std::uint32_t volumeId) {
  AddVolumeChange(volumeId);
  g_modelChanged = true;
}

Common::Error da_computer::Initialize(std::uint32_t argument) { return RefreshStartupFlags(argument); }

// The base enumeration calls reset their output before failing, so a caller never reads a stale
// value.
Common::Error da_computer::SbGetDiskCnt(std::uint32_t& count) {
  count = 0;
  return Common::Error(CORVANE_HERE, Msg::Id::FdiskBaseSbGetDiskCnt, Msg::FdiskBaseSbGetDiskCnt);
}

Common::Error da_computer::SbOpenDisk(std::uint32_t, stddisk*& disk) {
  disk = nullptr;
  return Common::Error(CORVANE_HERE, Msg::Id::FdiskBaseSbOpenDisk, Msg::FdiskBaseSbOpenDisk);
}

Common::Error da_computer::SbGetVolIndexByDir(const char16_t*, std::uint32_t& index) {
  index = 0;
  return Common::Error(CORVANE_HERE, Msg::Id::FdiskBaseSbGetVolIndex, Msg::FdiskBaseSbGetVolIndex);
}

Common::Error da_computer::SbGetVolumeCnt(std::uint32_t& count) {
  count = 0;
  return Common::Error(CORVANE_HERE, Msg::Id::FdiskBaseSbGetVolumeCnt, Msg::FdiskBaseSbGetVolumeCnt);
}

Common::Error da_computer::SbOpenVolume(std::uint32_t, vol_handler*& volume) {
  volume = nullptr;
  return Common::Error(CORVANE_HERE, Msg::Id::FdiskBaseSbOpenVolume, Msg::FdiskBaseSbOpenVolume);
}

// The change list is also written by the disk access library's callback
// thread, so the event operations run under the engine lock.
Common::Error da_computer::SbNotifyDisks() {
  FdiskEngineLockEnter();
  OnDisksChanged();
  FdiskEngineLockLeave();
  // Called after the lock is left, so its work does not run under the hold taken here.
  NotifyModelChanged();
  return {};
}

Common::Error da_computer::SbNotifyVolumes() {
  FdiskEngineLockEnter();
  OnVolumesChanged();
  FdiskEngineLockLeave();
  NotifyModelChanged();
  return {};
}

Common::Error da_computer::SbNotifyDisk(std::uint32_t diskId, std::uint64_t firstSector, std::uint64_t count) {
  FdiskEngineLockEnter();
  OnDiskRangeChanged(diskId, firstSector, count);
  FdiskEngineLockLeave();
  NotifyModelChanged();
  return {};
}

Common::Error da_computer::SbNotifyDiskByNumber(std::uint32_t diskId) {
  FdiskEngineLockEnter();
  OnDiskChanged(diskId);
  FdiskEngineLockLeave();
  NotifyModelChanged();
  return {};
}

Common::Error da_computer::SbNotifyVolume(std::uint32_t volumeId) {
  FdiskEngineLockEnter();
  OnVolumeChanged(volumeId);
  FdiskEngineLockLeave();
  NotifyModelChanged();
  return {};
}

Common::Error da_computer::GetUefiBootVariables(holder*, std::vector<BootEntryInformation>&) {
  return Common::Error(CORVANE_HERE, Msg::Id::CodeNotImplemented, Msg::CodeNotImplemented);
}

Common::Error da_computer::SetUefiBootVariables(holder*, const std::vector<BootEntryInformation>&) {
  return Common::Error(CORVANE_HERE, Msg::Id::CodeNotImplemented, Msg::CodeNotImplemented);
}

Common::Error da_computer::Refresh(std::uint32_t& changes) {
  changes = 0;
  return Common::Error(CORVANE_HERE, Msg::Id::FdiskBaseRefresh, Msg::FdiskBaseRefresh);
}

void da_computer::RemoveFromOldDiskList(stddisk* disk) {
  SchemeEngineLink* link = GetSchemeEngineLink();
  // The link is asked about this computer only after it is known to exist and the computer uses
  // the engine.
  if (!link || !UsesSchemeEngine() || !link->HasEngineComputer(this)) return;
  link->RemoveOldDisk(this, disk);
}

plain_computer::~plain_computer() {
  // The easy-volume disks were made by the model for this computer's list:
  // they go with it (platform disks belong to the platform's computer).
  for (stddisk* disk = FirstDisk(); disk;) {
    // Read before the disk may be unlinked and deleted, since both would lose the way to the next
    // one.
    stddisk* next = disk->NextDisk();
    if (dynamic_cast<disk_easy_vol*>(disk)) {
      UnlinkDisk(disk);
      delete disk;
    }
    disk = next;
  }
  DetachStage();
}

void plain_computer::AttachStage() {
  SchemeEngineLink* link = GetSchemeEngineLink();
  // A nonzero engine id means a counterpart exists, so repeated calls do not attach a second one.
  if (link && engineComputer_ == 0) link->Attach(this);
}

void plain_computer::DetachStage() {
  SchemeEngineLink* link = GetSchemeEngineLink();
  if (link && engineComputer_ != 0) link->Detach(this);
  // The ids are cleared even without a link, so a later AttachStage starts afresh.
  engineStage_ = 0;
  engineComputer_ = 0;
}

void plain_computer::RegisterAndRefresh(std::uint32_t argument) {
  Register(this);
  if (IsActive()) RefreshDiskList(argument);
}

void SetUefiAvailabilityProbe(UefiAvailabilityProbe probe) { g_uefiProbe = probe; }

local_computer::~local_computer() {
  // Cleared before the base destructors run, so CurrentLocalComputer no longer returns this object
  // while its disks and stage are taken down.
  if (g_local == this) g_local = nullptr;
}

void local_computer::SetSnapshotCacheSettings(const char16_t* path, std::uint64_t reservedBytes) {
  cachePath_ = path ? path : u"";
  cacheReserved_ = reservedBytes;
}

Common::Error local_computer::Initialize(std::uint32_t argument) {
  // The probe is asked once per call and its answer kept, so it has to be installed before
  // Initialize runs.
  bootFirmware_ = g_uefiProbe ? g_uefiProbe() : 0;
  return RefreshStartupFlags(argument);
}

void SetLocalComputerFactory(LocalComputerFactory factory) { g_localFactory = factory; }

// The argument matters only to the call that creates the computer; later calls return the existing
// one without refreshing it.
local_computer* GetLocalComputer(std::uint32_t argument) {
  if (g_local || !g_localFactory) return g_local;
  // Stored before the attach and refresh below, so a nested call during them gets this object
  // instead of making another.
  g_local = g_localFactory();
  if (g_local) {
    g_local->AttachStage();
    g_local->RegisterAndRefresh(argument);
  }
  return g_local;
}

local_computer* CurrentLocalComputer() { return g_local; }
bool IsLocalComputer(const da_computer* computer) { return dynamic_cast<const local_computer*>(computer) != nullptr; }
bool ModelChangedByte() { return g_modelChanged; }
// The flag is shared by all computers and stays set until cleared here.
void ClearModelChangedByte() { g_modelChanged = false; }

void SetSchemeEngineLink(SchemeEngineLink* link) { g_schemeLink = link; }
SchemeEngineLink* GetSchemeEngineLink() { return g_schemeLink; }
