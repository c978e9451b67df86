#include "core/da_api/layout.h"

#include <algorithm>
#include <iterator>
#include <vector>

#include "core/da_api/context.h"
#include "core/da_api/da_api.h"
#include "core/da_api/engine.h"
#include "core/da_api/errors.h"
#include "core/da_api/fs_records.h"
#include "core/da_api/holder_data.h"
#include "core/da_api/journal.h"
#include "core/da_api/params.h"
#include "core/da_api/planned_ops.h"
#include "core/fdisk/computer.h"
#include "core/fdisk/diskcopy.h"
#include "core/fdisk/engine.h"
#include "core/fdisk/holder.h"
#include "core/fdisk/layouts.h"
#include "core/fdisk/queries.h"
#include "core/fdisk/stddisk.h"
#include "core/fdisk/volume.h"
#include "properties/property_ids.h"

namespace {

bool g_layoutCurrent = false;

// Volumes that held a lock of kind 1 before a rebuild relocked the model:
// those locks are a client's (the "lock" property, the backup) and outlive
// the rebuild. One reference each keeps the volume while the layout changes.
struct KeptLocks {
  std::vector<vol_handler*> volumes;
  ~KeptLocks() {
    for (vol_handler* v : volumes) v->ReleaseRef();
  }
  bool Holds(const vol_handler* v) const { return std::find(volumes.begin(), volumes.end(), v) != volumes.end(); }
};

// Every volume that holds a lock of any kind is held with a lock of kind 1
// while the model is laid out again; true when one was.
bool RelockLockedVolumes(KeptLocks& kept) {
  bool any = false;
  for (holder* h = NextHolder(nullptr); h; h = NextHolder(h)) {
    if (!h->IsVolumeLocked()) continue;
    vol_handler* volume = h->VolHandler();
    if (volume && (h->GetVolumeLockState() & kVolLockKind0) != 0 && !kept.Holds(volume)) {
      volume->AddRef();
      kept.volumes.push_back(volume);
    }
    // A volume that cannot take the lock of kind 1 keeps the one it has.
    if (h->LockVolume(1, true)) h->UnlockVolume(2);
    any = true;
  }
  return any;
}

// Gives back the relock's locks; the locks that were there before stay.
void UnlockRelocked(const KeptLocks& kept) {
  for (holder* h = NextHolder(nullptr); h; h = NextHolder(h)) {
    if ((h->GetVolumeLockState() & kVolLockKind0) != 0 && h->VolHandler() && !kept.Holds(h->VolHandler())) {
      h->UnlockVolume(5);
    }
  }
}

// Clears the no-file-system mark of every partition's data.
void ClearNoFsMarks() {
  for (holder* h = NextHolder(nullptr); h; h = NextHolder(h)) {
    if (std::shared_ptr<virt_fs> data = GetHolderUserData(h)) data->noFsMark = 0;
  }
}

}  // namespace

bool DaIsLayoutCurrent() { return g_layoutCurrent; }
void DaClearLayoutCurrent() { g_layoutCurrent = false; }

void DaReplayJournal(DaContext& ctx, std::uint32_t mode, bool all) {
  DaChangeJournal& journal = DaJournal();
  if (mode == kReplayFresh) ClearAllDaFsRecordFlags();
  KeptLocks kept;
  const bool relocked = !ctx.noRelock && (!journal.CursorSet() || all) && RelockLockedVolumes(kept);
  const bool savedTmp = ctx.tmp;

  // The loaded model.
  FreeDaPlannedOperations();
  RestoreAllDiskLayouts();
  da_computer::RestoreAllStates();
  RestoreGlobalCounters();
  DaRefreshAllPartitions(false, 0);
  DaSetModes(ctx, false, mode, false);

  ctx.tmp = false;
  const auto stop = all ? journal.End() : journal.Cursor();
  for (auto it = journal.Begin(); it != stop && it != journal.End();) {
    journal.SetReplayPosition(it);
    ctx.replayEntryId = it->id;
    // The entry stays owned by the journal; the call gets its value.
    DaSetProperty(it->number, it->value);
    if (ctx.lastError.FindCode(Msg::Id::DaConsistency).HasError()) break;
    it = std::next(it);
  }
  journal.ClearReplayPosition();
  DaFlush(ctx);
  ctx.suppress = 0;
  ctx.tmp = savedTmp;
  if (relocked) UnlockRelocked(kept);
}

void DaRebuildLayout(std::uint32_t mode) {
  if (g_layoutCurrent) return;
  DaContext& ctx = DaCtx();
  NotifySuspend(true);
  DaCallLayoutHook(0, 1);
  if (!ctx.noRelock && DaJournal().CursorSet()) DaReplayJournal(ctx, mode, true);
  ClearNoFsMarks();
  DaReplayJournal(ctx, mode, false);
  // A planned copy takes its files from an archive partition: the restore
  // of those files is an operation of its own, weighed by the copied data.
  if (ctx.restoreFiles) DaQueueOperation(DaProp::kRestoreFiles, nullptr, nullptr, ctx.copyDataTotal, 0);
  g_layoutCurrent = true;
  DaCallLayoutHook(1, 1);
  NotifySuspend(false);
}

void DaInvalidateLayout() {
  DaJournal().DropRolledBack();
  FreeDaPlannedOperations();
  g_layoutCurrent = false;
}

void DaMoveJournalCursor(bool forward, bool whole, std::uint32_t n) {
  DaJournal().MoveCursor(forward, whole, n);
  FreeDaPlannedOperations();
  g_layoutCurrent = false;
  DaRebuildLayout(kReplayPlain);
}

void DaTrimJournal() {
  DaJournal().Trim();
  g_layoutCurrent = false;
}
