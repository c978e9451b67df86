#include "core/da_api/fs_records.h"

#include <algorithm>
#include <list>
#include <vector>

#include "core/da_api/engine.h"
#include "core/da_api/kind_map.h"
#include "core/da_api/snapshot_set.h"
#include "core/fdisk/computer.h"
#include "core/fdisk/holder.h"
#include "core/fdisk/stddisk.h"
#include "core/fdisk/volume.h"
#include "core/resizer/generic/operation.h"
#include "core/resizer/library/errors.h"

namespace {

std::list<std::shared_ptr<DaFsRecord>>& Records() {
  static std::list<std::shared_ptr<DaFsRecord>> records;
  return records;
}

bool IsExtKind(std::uint32_t kind) {
  return kind == resizer::kFSReiserFS || kind == resizer::kFSExt2 || kind == resizer::kFSExt3 || kind == resizer::kFSExt4;
}

bool FullAsked(const DaFsRecord& record, std::uint32_t flags) {
  return (flags & kFsCheckFull) != 0 || ((flags & kFsCheckFullIfAsked) != 0 && (record.flags & kFsFlagFullAsked) != 0);
}

// The volume's write counter, when the holder has a volume that keeps one.
bool ReadWriteCounter(holder* h, std::uint64_t& counter) {
  vol_handler* volume = h ? h->VolHandler() : nullptr;
  if (!volume || volume->SectorCount() == 0) return false;
  return volume->VolGetWriteCounter(counter).IsOk();
}

// Points the record's placement at the holder's disk: the detection reads
// the partition's sectors there.
void PlaceOnHolder(DaFsRecord& record, holder* h) {
  stddisk* disk = h->Disk();
  record.params.disk = disk;
  record.params.sectorSize = disk ? disk->GetSectorSize() : 0;
  record.params.startSector = h->FirstSector();
  record.params.partitionSectors = h->SectorCount();
}

// Saves the record's key around a detection, which may move the placement.
class KeepKey {
 public:
  explicit KeepKey(DaFsRecord& record)
      : record_(record),
        disk_(record.params.disk),
        sectorSize_(record.params.sectorSize),
        first_(record.params.startSector),
        count_(record.params.partitionSectors) {}
  ~KeepKey() {
    record_.params.disk = disk_;
    record_.params.sectorSize = sectorSize_;
    record_.params.startSector = first_;
    record_.params.partitionSectors = count_;
  }
  KeepKey(const KeepKey&) = delete;
  KeepKey& operator=(const KeepKey&) = delete;

 private:
  DaFsRecord& record_;
  Fdisk::SimpleDisk* disk_;
  std::uint32_t sectorSize_;
  std::uint64_t first_;
  std::uint64_t count_;
};

// Locks the volume for the time of a read unless it is locked already.
class ReadLock {
 public:
  explicit ReadLock(holder* h) {
    volume_ = h ? h->VolHandler() : nullptr;
    if (volume_ && !vol_handler::IsLocked(volume_->LockState())) locked_ = volume_->VolLockFast().IsOk();
  }
  ~ReadLock() {
    // An unlock that fails leaves the lock to the next unlock of all volumes.
    if (locked_) Common::Error dropped = volume_->VolUnlock();
  }
  ReadLock(const ReadLock&) = delete;
  ReadLock& operator=(const ReadLock&) = delete;

 private:
  vol_handler* volume_ = nullptr;
  bool locked_ = false;
};

// The volume whose lock holds it for the caller across calls: a handler
// with a library handle (only those take the library's lock), locked by a
// holder lock and not just for one read, whose write counter can be read.
vol_handler* HeldVolume(holder* h) {
  vol_handler* volume = h ? h->VolHandler() : nullptr;
  std::uint64_t counter = 0;
  if (!volume || volume->GetLibraryHandle() == 0 || !h->IsVolumeLocked() || !ReadWriteCounter(h, counter)) return nullptr;
  return volume;
}

// Makes room for a kept read of `volume`: a kept read of the same volume in
// another record no longer serves, and the oldest ones go until fewer than
// kMaxKeptReads are left. Their images and bitmaps are the largest thing the
// engine holds.
void MakeRoomForKeptRead(const vol_handler* volume);

// The order of the next kept read.
std::uint64_t NextKeptReadOrder() {
  static std::uint64_t order = 0;
  return ++order;
}

void ReadHolderAttributes(DaFsRecord& record, holder* h) {
  for (int i = 0; i < kFsAttributeSlots; ++i) record.letters[i] = h->GetSchemeLetter(static_cast<std::uint32_t>(i));
  for (int i = 0; i < kFsNumberSlots; ++i) record.numbers[i] = h->GetNumberInScheme(static_cast<std::uint32_t>(i));
  record.computerId = da_computer::GetId(h->GetComputer());
}

}  // namespace

std::shared_ptr<DaFsRecord> LookupDaFsRecord(holder* h) {
  if (!h || !h->Disk()) return nullptr;
  const std::uint32_t disk = h->Disk()->GetDiskNumber();
  for (const auto& record : Records()) {
    if (record->diskNumber != disk || record->params.startSector != h->FirstSector()) continue;
    if (record->params.partitionSectors > h->SectorCount()) continue;
    holder* owner = record->owner.Resolve();
    if (owner && owner != h) continue;
    return record;
  }
  return nullptr;
}

std::shared_ptr<DaFsRecord> GetDaFsRecord(holder* h, bool quick) {
  if (!h || !h->Disk()) return nullptr;
  std::shared_ptr<DaFsRecord> record = LookupDaFsRecord(h);
  bool fresh = false;
  if (!record) {
    record = std::make_shared<DaFsRecord>();
    record->diskNumber = h->Disk()->GetDiskNumber();
    PlaceOnHolder(*record, h);
    Records().push_front(record);
    fresh = true;
  }
  record->owner = DaHolderRef::Of(h);
  if (fresh) {
    ReadHolderAttributes(*record, h);
    // The platform offers no detection of its own here (no volume is
    // mounted), so the resizer detects, trying the type byte's kind first.
    record->params.kind = DaFsKindFromMbrType(h->GetMbrType());
    record->params.candidateKinds = kDaAllCandidateKinds;
    DetectDaFsRecord(record.get(), false);
  }
  if (quick && record->params.error.IsOk() && record->params.kind != 0 && record->state <= kFsStateFresh &&
      !IsExtKind(record->params.kind)) {
    DetectDaFsRecord(record.get(), true);
  }
  if (fresh) {
    std::uint64_t counter = 0;
    if (ReadWriteCounter(h, counter)) record->lastWriteCounter = counter;
  }
  return record;
}

void DetectDaFsRecord(DaFsRecord* record, bool quick) {
  if (!record) return;
  holder* h = record->owner.Resolve();
  quick = quick && DaIsRegistered();
  if (h) PlaceOnHolder(*record, h);
  {
    KeepKey key(*record);
    if (quick) {
      ReadLock lock(h);
      record->params.error = resizer::ReadControlStructuresMode1(record->params);
    } else {
      record->params.error = resizer::QueryPartitionInfo(record->params);
    }
  }
  record->state = quick ? kFsStateDetected : kFsStateFresh;
}

bool DaPartitionDataIsModified(DaFsRecord* record, std::uint32_t flags) {
  if (!record) return false;
  const bool full = FullAsked(*record, flags);
  const bool needed = record->params.error.IsOk() && record->state < (full ? kFsStateFull : kFsStateDetected);
  holder* h = record->owner.Resolve();
  std::uint64_t current = 0;
  const bool changed = ReadWriteCounter(h, current) && current != record->lastWriteCounter;
  const std::uint64_t counter = changed ? current : record->pendingWriteCounter;
  bool answer = needed;
  if (counter != 0) {
    answer = true;
    if (record->pendingWriteCounter == 0 && !needed && (flags & kFsCheckAlways) == 0) {
      // A locked volume or one read through its snapshot cannot have changed
      // under the plan.
      answer = h && !h->IsVolumeLocked() && !DaSnapshots().Contains(h->GetId());
    }
  }
  if (answer && (flags & kFsCheckTake) != 0) {
    DropDaFsKeptRead(record);
    record->lastWriteCounter = counter;
    record->pendingWriteCounter = 0;
    record->params.informationValid = 0;
    record->state = kFsStateFresh;
  }
  return answer;
}

Common::Error RefreshDaFsRecord(DaFsRecord* record, std::uint32_t flags, bool* refreshed) {
  if (refreshed) *refreshed = false;
  if (!record) return {};
  const bool full = FullAsked(*record, flags);
  record->flags |= kFsFlagRefreshed;
  if (full) record->flags |= kFsFlagFullAsked;
  if (!DaPartitionDataIsModified(record, flags | kFsCheckTake)) return {};
  holder* h = record->owner.Resolve();
  DaNotify(h ? h->GetId() : 0);
  if (!full) {
    DetectDaFsRecord(record, true);
  } else {
    if (h) PlaceOnHolder(*record, h);
    KeepKey key(*record);
    // A volume that the plan's lock holds cannot change but through our own
    // writes, which its write counter counts: the read may serve the
    // commit's resize, which then need not read the volume again.
    if (vol_handler* held = HeldVolume(h)) {
      std::uint64_t counter = 0;
      (void)ReadWriteCounter(h, counter);  // HeldVolume read it already
      auto kept = std::make_shared<resizer::KeptRead>();
      record->params.error = resizer::ReadControlStructures(record->params, *kept);
      if (!kept->Empty()) {
        DropDaFsKeptRead(record);
        MakeRoomForKeptRead(held);
        record->keptRead = std::move(kept);
        record->keptReadVolume = held;
        record->keptReadCounter = counter;
        record->keptReadOrder = NextKeptReadOrder();
      }
    } else {
      ReadLock lock(h);
      record->params.error = resizer::ReadControlStructures(record->params);
    }
  }
  SetDaFsState(record);
  if (refreshed) *refreshed = true;
  Common::Error error = record->params.error;
  if (error.HasError() && !error.FindCode(Msg::Id::ResizerCanceled).HasError() &&
      (flags & kFsCheckNoErrorReport) == 0) {
    stddisk* disk = h ? h->Disk() : nullptr;
    DaReportError(disk ? disk->GetDiskNumber() : 0, h ? h->GetId() : 0, 35, error);
  }
  return error;
}

void ForgetDaFsRecordContents(DaFsRecord* record) {
  if (!record) return;
  DropDaFsKeptRead(record);
  if (holder* h = record->owner.Resolve()) PlaceOnHolder(*record, h);
  record->params.informationValid = 0;
  record->state = kFsStateFresh;
}

std::shared_ptr<resizer::KeptRead> DaTakeKeptRead(DaFsRecord* record) {
  if (!record || !record->keptRead) return nullptr;
  std::shared_ptr<resizer::KeptRead> kept = std::move(record->keptRead);
  const vol_handler* volume = record->keptReadVolume;
  const std::uint64_t counter = record->keptReadCounter;
  DropDaFsKeptRead(record);
  holder* h = record->owner.Resolve();
  std::uint64_t now = 0;
  const bool unchanged = HeldVolume(h) == volume && ReadWriteCounter(h, now) && now == counter &&
                         record->pendingWriteCounter == 0 && record->state == kFsStateFull &&
                         record->params.error.IsOk();
  return unchanged ? kept : nullptr;
}

void DropDaFsKeptRead(DaFsRecord* record) {
  if (!record) return;
  record->keptRead.reset();
  record->keptReadVolume = nullptr;
  record->keptReadCounter = 0;
  record->keptReadOrder = 0;
}

Common::Error FormatDaFsRecord(DaFsRecord* record, const resizer::TargetParameters& target) {
  if (!record) return {};
  // The platform's volumes cannot format here; the resizer formats.
  holder* h = record->owner.Resolve();
  if (h) PlaceOnHolder(*record, h);
  KeepKey key(*record);
  return resizer::FormatPartition(record->params, target);
}

// Both run when the holder's lock on the volume ends or is taken anew: a
// kept read then no longer shows a volume that only we could write.
void ResetDaFsCounter(DaContext& ctx, DaFsRecord* record) {
  DropDaFsKeptRead(record);
  if (record && ctx.suppress == 0) record->pendingWriteCounter = 0;
}

void ResyncDaFsCounter(DaContext& ctx, DaFsRecord* record) {
  DropDaFsKeptRead(record);
  if (!record || ctx.suppress != 0) return;
  record->pendingWriteCounter = 0;
  std::uint64_t counter = 0;
  if (ReadWriteCounter(record->owner.Resolve(), counter) && counter != record->lastWriteCounter) {
    record->pendingWriteCounter = counter;
  }
}

void SetDaFsState(DaFsRecord* record) {
  if (record) record->state = record->params.informationValid ? kFsStateFull : kFsStateDetected;
}

std::uint32_t DaFsRecordCount() { return static_cast<std::uint32_t>(Records().size()); }

bool IsDaFsRecord(const DaFsRecord* record) {
  return std::any_of(Records().begin(), Records().end(), [record](const auto& r) { return r.get() == record; });
}

void DropDaFsRecordsInRange(std::uint32_t diskNumber, std::uint64_t first, std::uint64_t count) {
  const bool all = first == 0 && count == 0;
  Records().remove_if([&](const std::shared_ptr<DaFsRecord>& r) {
    if (r->diskNumber != diskNumber) return false;
    return all || RangesOverlap(first, count, r->params.startSector, r->params.partitionSectors);
  });
}

void DropOrphanDaFsRecords() {
  Records().remove_if([](const std::shared_ptr<DaFsRecord>& r) { return r->owner.Resolve() == nullptr; });
}

void DetachAllDaFsRecords() {
  for (const auto& r : Records()) r->owner = {};
}

void ClearAllDaFsRecordFlags() {
  for (const auto& r : Records()) r->flags = 0;
}

void DeleteAllDaFsRecords() { Records().clear(); }

namespace {
void MakeRoomForKeptRead(const vol_handler* volume) {
  std::vector<DaFsRecord*> keeping;
  for (const auto& r : Records()) {
    if (!r->keptRead) continue;
    if (r->keptReadVolume == volume)
      DropDaFsKeptRead(r.get());
    else
      keeping.push_back(r.get());
  }
  std::sort(keeping.begin(), keeping.end(),
            [](const DaFsRecord* a, const DaFsRecord* b) { return a->keptReadOrder < b->keptReadOrder; });
  const std::size_t excess = keeping.size() + 1 > kMaxKeptReads ? keeping.size() + 1 - kMaxKeptReads : 0;
  for (std::size_t i = 0; i < excess; ++i) DropDaFsKeptRead(keeping[i]);
}
}  // namespace

void DaRegisterFsRecord(std::shared_ptr<DaFsRecord> record) {
  if (record) Records().push_front(std::move(record));
}

void DeleteDaFsRecord(DaFsRecord* record) {
  Records().remove_if([record](const std::shared_ptr<DaFsRecord>& r) { return r.get() == record; });
}
