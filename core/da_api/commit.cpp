#include "core/da_api/commit.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "core/common/trace.h"
#include "core/da_api/archive_computer.h"
#include "core/da_api/context.h"
#include "core/da_api/da_api.h"
#include "core/da_api/engine.h"
#include "core/da_api/errors.h"
#include "core/da_api/fs_records.h"
#include "core/da_api/holder_data.h"
#include "core/da_api/journal.h"
#include "core/da_api/layout.h"
#include "core/da_api/params.h"
#include "core/da_api/planned_ops.h"
#include "core/fdisk/computer.h"
#include "core/fdisk/diskcopy.h"
#include "core/fdisk/engine.h"
#include "core/fdisk/holder.h"
#include "core/fdisk/layouts.h"
#include "core/fdisk/queries.h"
#include "core/fdisk/rebuild.h"
#include "core/fdisk/refresh.h"
#include "core/fdisk/stddisk.h"
#include "core/fdisk/volumelock.h"
#include "core/codec/gpt_codec.h"
#include "core/codec/mbr_codec.h"
#include "core/fdisk/stddisk.h"
#include "core/fdisk/ver2/arch/windows/win_errors.h"
#include "core/platform/drvgate/drvgate.h"
#include "core/resizer/generic/operation.h"
#include "core/resizer/library/errors.h"
#include "messages/core_da_api.h"
#include "properties/property_ids.h"

namespace {

// The partition moves of the latest commit that ran to their end, their
// writes flushed (DaCommitMovesDone).
std::atomic<std::uint32_t> gMovesDone{0};

// Unlock every lock kind, with the bookkeeping of forced locks.
constexpr std::uint32_t kUnlockAll = 7;
// The lock kind planning took and the one the commit holds instead.
constexpr std::uint32_t kLockPlanning = 2;
constexpr std::uint32_t kLockCommit = 1;
// Resizer messages logged at a lower trace level (expected conditions).
constexpr Common::MessageId kQuietResizerIds[] = {Msg::Id::ResizerUnsupportedFs, Msg::Id::ResizerExpected37,
                                                  Msg::Id::ResizerExpected2F, Msg::Id::ResizerExpected2E,
                                                  Msg::Id::ResizerExpected36};

// Planning held its volumes with lock kind 2; the commit holds them with 1.
void ConvertPlanningLocks() {
  for (holder* h = NextHolder(nullptr); h; h = NextHolder(h)) {
    if (!h->IsVolumeLocked()) continue;
    // A volume that cannot take the commit's lock keeps planning's; the
    // entry that needs it reports "No lock.".
    if (h->LockVolume(kLockCommit, true)) h->UnlockVolume(kLockPlanning);
  }
}

// A stop asked for from outside (a signal handler): it outlives the set calls
// that clear the context's cancel flag, and it reaches the running resizer
// through that flag.
std::atomic<bool> gStopRequested{false};
std::atomic<std::uint8_t*> gCancelFlag{nullptr};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<std::uint8_t*>::is_always_lock_free);

// The tables of one disk as the commit checks them: the MBR layout, and on
// a disk with a protective MBR the entries of the GPT copy the model reads.
// DaTableDamaged with the fault as its cause, or no error.
Common::Error CheckDiskTables(stddisk* disk) {
  if (!disk || !disk->IsPresent()) return {};
  const std::uint32_t sectorSize = disk->GetSectorSize();
  Common::Error readError;
  auto read = [&](std::uint64_t sector, std::uint8_t* out) {
    readError = disk->IoOp(Fdisk::kIoRead, sector, out, 1);
    return readError.IsOk();
  };
  const Common::WideMessage* why = nullptr;
  using Fault = Codec::MbrLayoutFault;
  switch (Codec::CheckMbrLayout(read, disk->SectorCount(), sectorSize)) {
    case Fault::kNone: break;
    case Fault::kUnreadable: why = &Msg::DaTableUnreadable; break;
    case Fault::kChainLoop: why = &Msg::DaTableChainLoop; break;
    case Fault::kChainTooLong: why = &Msg::DaTableChainTooLong; break;
    case Fault::kPastDiskEnd: why = &Msg::DaTablePastEnd; break;
    case Fault::kOutsideExtended: why = &Msg::DaTableOutsideExtended; break;
    case Fault::kOverlap: why = &Msg::DaTableOverlap; break;
  }
  using GptFault = Codec::GptLayoutFault;
  if (!why) {
    switch (Codec::CheckGptLayout(read, disk->SectorCount(), sectorSize)) {
      case GptFault::kNone: return {};
      case GptFault::kUnreadable: why = &Msg::DaTableUnreadable; break;
      case GptFault::kEndsBeforeStart: why = &Msg::DaTableEndsBeforeStart; break;
      case GptFault::kOutsideUsable: why = &Msg::DaTableOutsideUsable; break;
      case GptFault::kOverlap: why = &Msg::DaTableOverlap; break;
    }
  }
  Common::Error error(CORVANE_HERE, Msg::Id::DaTableDamaged, Msg::DaTableDamaged);
  Common::Error cause(CORVANE_HERE, Msg::Id::DaTableDamaged, *why);
  if (readError.HasError()) cause.AddError(readError);
  error.AddError(cause);
  return error;
}

// The disks the commit is about to change (planning locked their volumes)
// must have sound tables: a layout written over a damaged chain or over
// overlapping entries would be built on a wrong picture of the disk. The
// first fault found refuses the commit before anything is written.
Common::Error CheckTablesToChange() {
  std::vector<stddisk*> disks;
  for (holder* h = NextHolder(nullptr); h; h = NextHolder(h)) {
    stddisk* disk = h->Disk();
    if (h->IsVolumeLocked() && disk && std::find(disks.begin(), disks.end(), disk) == disks.end()) disks.push_back(disk);
  }
  for (stddisk* disk : disks) {
    if (Common::Error error = CheckDiskTables(disk); error.HasError()) return error;
  }
  return {};
}

void LoadedModel() {
  RestoreAllDiskLayouts();
  da_computer::RestoreAllStates();
  RestoreGlobalCounters();
  DaRefreshAllPartitions(false, 0);
}

void SaveModel() {
  for (da_computer* c = da_computer::GetFirst(); c; c = da_computer::NextComputer(c)) RescanChangedDisks(c, false);
  SaveAllDiskLayouts();
  da_computer::SaveAllStates();
  SaveGlobalCounters();
  DaRefreshAllPartitions(false, 0);
}

void ClearUnusableFlags() {
  for (holder* h = NextHolder(nullptr); h; h = NextHolder(h)) {
    if (std::shared_ptr<virt_fs> data = GetHolderUserData(h)) data->unusableFs = 0;
  }
}

// After a failed commit the model is read again from the disks: a change
// that was made in the model but could not be written must not stay there
// for the next commit to write.
// A partition keeps its id when the disk shows it at the same extent.
void RereadDisks() {
  struct Known {
    std::uint64_t first, count;
    std::uint32_t id;
  };
  for (stddisk* disk = NextDisk(nullptr); disk; disk = NextDisk(disk)) {
    if (!disk->IsPresent()) continue;
    std::vector<Known> known;
    for (holder* h = disk->CurrentHolders().first; h; h = h->Next()) {
      if (h->OccupiesSpace() && h->GetId() != 0) known.push_back({h->FirstSector(), h->SectorCount(), h->GetId()});
    }
    disk->RescanHolders();
    RebuildHolderLists(nullptr, 0, disk, nullptr);
    for (holder* h = disk->CurrentHolders().first; h; h = h->Next()) {
      if (!h->OccupiesSpace()) continue;
      for (const Known& k : known) {
        if (k.first == h->FirstSector() && k.count == h->SectorCount()) h->SetId(k.id);
      }
    }
  }
  for (da_computer* c = da_computer::GetFirst(); c; c = da_computer::NextComputer(c)) {
    if (auto* plain = dynamic_cast<plain_computer*>(c)) RefreshHolders(plain);
  }
}

// Puts the model in the state the journal was recorded from and the façade
// in commit mode.
void StartCommit(DaContext& ctx, da_api_boot_restore* step) {
  gMovesDone.store(0);
  ctx.bootRestore = step != nullptr;
  if (step) step->PrepareRestore();
  NotifySuspend(true);
  ConvertPlanningLocks();
  LoadedModel();
  for (auto& [number, state] : ctx.disks) state.restored = 0;
  DaSetModes(ctx, true, 0, false);
  ctx.tmp = false;
  ctx.deactPart = 0;
}

// The error of a commit stopped at the caller's request.
Common::Error StopRequestedError() {
  Common::Error stopped(CORVANE_HERE, Msg::Id::DaStopRequested, Msg::DaStopRequested);
  stopped.AddError(resizer::Canceled(CORVANE_HERE));
  return stopped;
}

// Why an entry that left an error or a cancel ended the commit; reported for
// the entry's disk and partition unless the entry reported it itself.
Common::Error EndedEntryError(DaContext& ctx, std::uint64_t reportsBefore, std::uint32_t holderId,
                              std::uint32_t number) {
  Common::Error kept;
  if (ctx.lastError.HasError()) {
    kept = ctx.lastError;
  } else if (gStopRequested.load()) {
    kept = StopRequestedError();
  } else {
    kept = resizer::Canceled(CORVANE_HERE);
  }
  if (DaErrorReportCount() == reportsBefore) {
    stddisk* disk = DaCurrentDisk(ctx);
    DaReportError(disk ? disk->GetDiskNumber() : 0, holderId, number, kept);
  }
  return kept;
}

// Runs the entries up to the cursor, each consumed once it ran, then the
// pending parameters; nothing runs after a refused table check (`tables`).
// The first entry that leaves an error or a cancel ends the commit: a later
// entry must not be written over a change that failed half-way.
Common::Error ReplayJournal(DaContext& ctx, const Common::Error& tables) {
  DaChangeJournal& journal = DaJournal();
  Common::Error kept = tables;
  gCancelFlag.store(&ctx.cancel);
  while (kept.IsOk() && !journal.Empty() && journal.Begin() != journal.Cursor()) {
    if (gStopRequested.load()) {
      kept = StopRequestedError();
      ctx.cancel = 1;
      break;
    }
    auto entry = journal.Begin();
    journal.SetReplayPosition(entry);
    ctx.replayEntryId = entry->id;
    const std::uint64_t reportsBefore = DaErrorReportCount();
    DaSetProperty(entry->number, entry->value);
    const std::uint32_t holderId = DaCurrentHolder(ctx) ? DaCurrentHolder(ctx)->GetId() : 0;
    const std::uint32_t number = entry->number;
    journal.ClearReplayPosition();
    journal.EraseFront();
    if (ctx.lastError.IsOk()) {
      if (Common::Error flushed = DaFlushWrittenDrives(); flushed.HasError()) ctx.lastError = flushed;
    }
    if (ctx.lastError.HasError() || ctx.cancel) {
      kept = EndedEntryError(ctx, reportsBefore, holderId, number);
      break;
    }
  }
  if (kept.IsOk()) {
    DaFlushParameters(ctx);
    kept = ctx.lastError;
    if (kept.IsOk()) kept = DaFlushWrittenDrives();
  }
  gCancelFlag.store(nullptr);
  return kept;
}

// Leaves the model as the disks now are (read again after a failure) and the
// façade out of commit mode, with the journal and the plan emptied.
void SettleModel(DaContext& ctx, bool failed) {
  if (failed) RereadDisks();
  DaJournal().Clear();
  FreeDaPlannedOperations();
  DaClearLayoutCurrent();
  ctx.stack.clear();
  SaveModel();
  DaSetModes(ctx, false, 0, false);
}

// Every partition step is done: the boot repair runs to its end even when a
// stop came meanwhile, so that the disk is left whole.
Common::Error RestoreBootability(DaContext& ctx, da_api_boot_restore* step) {
  const std::uint8_t cancel = ctx.cancel;
  step->RestoreBootability();
  ctx.cancel = cancel;
  return DaFlushWrittenDrives();
}

// Gives the volumes back and lets the archives finish what the commit did
// with them; the commit's own error comes first.
Common::Error CompleteArchives(DaContext& ctx, Common::Error kept, bool restoredFiles, da_api_boot_restore* step) {
  UnlockAllVolumes(kUnlockAll);
  DaNotifyEdit(DaProp::kCommit, 0);
  Common::Error archiveError = DaCompleteArchiveOperations(ctx.cancel);
  ResetAllDisks();
  if (restoredFiles) DaNotifyEdit(DaProp::kRestoreFiles, 0);
  // The archives finish the partitions restored from them; a commit that
  // failed earlier keeps its own error.
  Common::Error restoreError = DaFinishArchiveRestores(ctx.cancel, DaGetProgressCallback());
  if (archiveError.IsOk()) archiveError = restoreError;
  if (kept.IsOk()) kept = archiveError;
  if (step) step->Finish();
  if (Common::Error flushed = DaFlushWrittenDrives(); flushed.HasError() && kept.IsOk()) kept = flushed;
  return kept;
}

}  // namespace

void DaCommitOperations(da_api_boot_restore* step) {
  DaContext& ctx = DaCtx();
  // The table sectors of one write-back reach the disk in the order they are
  // written (an EBR before the sector 0 that links to it, one GPT copy before
  // the other): each of them after a flush.
  SetTableWriteBarrierHook(&DaFlushWrittenDrives);
  // The tables are checked before anything writes, the boot restore's
  // snapshot of the disks included (it gives a disk whose MBR holds no NT
  // signature one): a commit refused there runs without its boot-restore step.
  const Common::Error tables = CheckTablesToChange();
  if (tables.HasError()) step = nullptr;
  StartCommit(ctx, step);
  Common::Error kept = ReplayJournal(ctx, tables);

  // A stop that came once every step had run has nothing left to stop.
  if (kept.IsOk() && gStopRequested.load()) ctx.cancel = 0;
  const bool cancelled = ctx.cancel != 0;
  // A copy restored partitions stored by their data: the client hears of it
  // once the disks are settled.
  const bool restoredFiles = ctx.restoreFiles;
  SettleModel(ctx, kept.HasError());
  if (kept.IsOk() && step) {
    if (Common::Error flushed = RestoreBootability(ctx, step); flushed.HasError()) kept = flushed;
  }
  kept = CompleteArchives(ctx, kept, restoredFiles, step);

  ClearUnusableFlags();
  ctx.tmp = (ctx.engineFlags & kDaJournalFromStart) == 0;
  ctx.lastError = kept;
  ctx.bootRestore = false;
  if (cancelled) ctx.cancel = 1;
  // The request was for this commit: the next one starts afresh.
  gStopRequested.store(false);
  DropOrphanDaFsRecords();
  NotifySuspend(false);
  SetTableWriteBarrierHook(nullptr);
}

Common::Error DaCheckSelectedDiskTables() {
  DaContext& ctx = DaCtx();
  return CheckDiskTables(DaCurrentDisk(ctx));
}

std::uint32_t DaCommitMovesDone() { return gMovesDone.load(); }

void DaNoteFinishedMove() { gMovesDone.fetch_add(1); }

// Data still in a cache is not on a disk the user may unplug next.
Common::Error DaFlushWrittenDrives() {
  const drvgate::Status status = drvgate::sbFlushDrives();
  if (status == drvgate::kSuccess) return {};
  return Fdisk::AddKstatusError(Common::Error(CORVANE_HERE, Msg::Id::DaFlushFailed, Msg::DaFlushFailed), status);
}

void DaRequestStop() noexcept {
  gStopRequested.store(true);
  if (std::uint8_t* cancel = gCancelFlag.load()) std::atomic_ref<std::uint8_t>(*cancel).store(1, std::memory_order_relaxed);
}

void DaResizerCallBackClass::OnProgress(std::uint32_t step, std::uint32_t stepCount, std::uint64_t units,
                                        std::uint64_t current) {
  // Only the hooks: the context belongs to the main thread.
  DaReportProgress(step, stepCount, static_cast<std::uint32_t>(units), static_cast<std::uint32_t>(units >> 32),
                   static_cast<std::uint32_t>(current), static_cast<std::uint32_t>(current >> 32));
}

void DaResizerCallBackClass::OnError(const Common::Error& error) {
  int level = 3;
  for (Common::MessageId id : kQuietResizerIds) {
    if (error.FindCode(id).HasError()) level = 2;
  }
  Common::Trace::LogError(level, error);
}

ResizerCallback* DaGetProgressCallback() {
  static DaResizerCallBackClass callback;
  return DaGetProgressHook() ? &callback : nullptr;
}
