/*
 * Holds the engine's process-wide state and moves the loaded disk model between initialisation,
 * rescan and reset. SaveModel records a baseline of the model, and DaResetEngineState drops the
 * current plan and restores that baseline, so the first save has to come before the first reset.
 * DaInitEngine ends with that reset, while DaRescanComputers reaches it only for some changes. The
 * hook setters and the functions that call the hooks share one EngineState, and a call through an
 * empty hook returns a fixed answer or does nothing.
 */
#include "core/da_api/engine.h"

#include <array>

#include "core/da_api/backup.h"
#include "core/da_api/context.h"
#include "core/da_api/fs_records.h"
#include "core/da_api/holder_data.h"
#include "core/da_api/holder_query.h"
#include "core/da_api/journal.h"
#include "core/da_api/layout.h"
#include "core/da_api/planned_ops.h"
#include "core/da_api/snapshot_set.h"
#include "core/da_api/thinned_fs.h"
#include "core/da_api/merge_split.h"
#include "core/fdisk/computer.h"
#include "core/fdisk/diskcopy.h"
#include "core/fdisk/engine.h"
#include "core/fdisk/layouts.h"
#include "core/fdisk/queries.h"
#include "core/fdisk/rebuild.h"
#include "core/fdisk/refresh.h"
#include "core/fdisk/stddisk.h"
#include "core/fdisk/volumelock.h"
#include "core/resizer/generic/journal_replay_opener.h"
#include "core/resizer/generic/kinds.h"
#include "core/resizer/generic/partition_formatter.h"
#include "core/resizer/generic/operation.h"

namespace {

// Unlock flags: 2 the lock kind taken for planning; 7 every kind, with the
// bookkeeping of forced locks.
constexpr std::uint32_t kUnlockAll = 7;

// Every field has an empty default, so DaResetForTest can clear flags, counter and hooks together
// by assigning a fresh record.
struct EngineState {
  bool registered = false;
  bool initialised = false;
  bool fat32Mountable = false;
  bool ntfsMountable = false;
  DaActiveOperation active;
  std::uint64_t errorReports = 0;
  DaNotifyHook notify = nullptr;
  DaEditHook edit = nullptr;
  DaErrorHook error = nullptr;
  DaProgressHook progressOverride = nullptr;
  DaProgressHook progress = nullptr;
  DaUserPropertyHook userProperty = nullptr;
  DaJournalReleaseHook journalRelease = nullptr;
  DaUserPropertyQueryHook userPropertyQuery = nullptr;
};

// The static is built on first use, and references to it stay valid because later resets assign
// into the same object.
EngineState& Engine() {
  static EngineState state;
  return state;
}

// Refreshes the computer with its volume refresh and rebuilds its disks.
void RefreshComputer(da_computer* computer, std::uint32_t flags) {
  RefreshDisks(computer, flags);
  // A computer that cannot refresh its volumes keeps the error it records.
  if (Common::Error error = RefreshWithCallback(computer, flags, 1);
      error.HasError() && !computer->ErrorRecord().HasError()) {
    computer->SetErrorRecord(error);
  }
}

// The file-system kinds' registrations, in the order of their kind numbers.
constexpr std::array<void (*)(), resizer::kFSKindCount> kRegisterKinds = {
    resizer::RegisterNoFSProcessor,      resizer::RegisterReiser4Processor,   resizer::RegisterReiserFSProcessor,
    resizer::RegisterJFSProcessor,       resizer::RegisterExt4Processor,      resizer::RegisterExt3Processor,
    resizer::RegisterExt2Processor,      resizer::RegisterHFSPlusProcessor,   resizer::RegisterHFSXProcessor,
    resizer::RegisterXFSProcessor,       resizer::RegisterNTFSProcessor,      resizer::RegisterReFSProcessor,
    resizer::RegisterReFS1Processor,     resizer::RegisterHPFSProcessor,      resizer::RegisterFAT16Processor,
    resizer::RegisterFAT32Processor,     resizer::RegisterExFATProcessor,     resizer::RegisterLinuxSwapProcessor,
    resizer::RegisterGFS2Processor,      resizer::RegisterLVMPVProcessor,     resizer::RegisterOracleASMProcessor,
    resizer::RegisterVinumProcessor,     resizer::RegisterBitLockerProcessor, resizer::RegisterAPFSProcessor,
};

// Takes the baseline for DaResetEngineState, where each of these three saves has its matching
// restore. State added to one side needs its counterpart on the other.
void SaveModel() {
  da_computer::SaveAllStates();
  SaveGlobalCounters();
  SaveAllDiskLayouts();
}

}  // namespace

void DaProcessStartup() {
  // The working set of the process needs no raising here.
  for (void (*registerKind)() : kRegisterKinds) registerKind();
  // Drivers read a volume whose journal needs recovery through the replayed
  // view of its kind's processor.
  resizer::InstallJournalReplayOpener();
  // Partitions that the engine creates are formatted by the resizer.
  resizer::InstallPartitionFormatter();
  // Set last, so DaIsRegistered answers true only once all kinds and both installers are in place.
  Engine().registered = true;
}

bool DaIsRegistered() { return Engine().registered; }

// The first call builds the model and saves it, a later call with different flags re-initialises
// the computers, and one with unchanged flags skips both branches. All three end in the reset.
void DaInitEngine(std::uint32_t flags) {
  EngineState& engine = Engine();
  DaContext& ctx = DaCtx();
  DaInstallDiskModelHooks();
  const bool first = !engine.initialised;
  if (first) {
    DaResetHolderQuerySettings(DaSortSettingsRecord());
    // Values given to DaSetMountableSettings before the first initialisation are overwritten here;
    // later calls leave them alone.
    engine.fat32Mountable = true;
    engine.ntfsMountable = true;
    resizer::RegisterNoFSProcessor();
    FdiskGlobalLock(kFdiskLockCreate);
  }
  // Flags 0x100 give false and flags 0 give true. The closing reset computes this again from
  // ctx.engineFlags, so after a failed re-initialisation the old flags decide.
  ctx.tmp = (flags & kDaJournalFromStart) == 0;
  if ((flags & kDaNoLocalComputer) == 0) GetLocalComputer(flags);
  if (first) {
    // Stored before the closing reset, which reads the flags from the context and not from this
    // call's argument.
    ctx.engineFlags = flags;
    da_computer::SaveAllStates();
    SaveGlobalCounters();
    DaRefreshAllPartitions(false, 0);
    DaSetModes(ctx, false, 0, false);
    for (da_computer* c = da_computer::GetFirst(); c; c = da_computer::NextComputer(c)) {
      if (!c->ErrorRecord().HasError()) RefreshComputer(c, flags);
    }
    // Saved after the refreshes, so the baseline includes what they found. Disk layouts are saved
    // only here.
    SaveModel();
    engine.initialised = true;
  } else if (flags != ctx.engineFlags) {
    // One failure does not stop the loop, but it keeps the old flags stored. With 0 stored and a
    // failed call for 0x1000, the next call with 0x1000 still differs and tries every computer
    // again.
    bool failed = false;
    for (da_computer* c = da_computer::GetFirst(); c; c = da_computer::NextComputer(c)) {
      if (c->Initialize(flags).HasError()) failed = true;
    }
    if (!failed) ctx.engineFlags = flags;
  }
  DaResetEngineState();
}

bool DaIsEngineInitialised() { return Engine().initialised; }
std::uint32_t DaGetEngineFlags() { return DaCtx().engineFlags; }

void DaResetEngineState() {
  DaContext& ctx = DaCtx();
  // Notifications stay suspended until the matching call at the end, so an early return between
  // the two would leave them suspended.
  NotifySuspend(true);
  DaJournal().Clear();
  FreeDaPlannedOperations();
  DaClearLayoutCurrent();
  ctx.stack.clear();
  for (da_computer* c = da_computer::GetFirst(); c; c = da_computer::NextComputer(c)) RescanChangedDisks(c, false);
  RestoreAllDiskLayouts();
  da_computer::RestoreAllStates();
  RestoreGlobalCounters();
  DaRefreshAllPartitions(false, 0);
  UnlockAllVolumes(kUnlockAll);
  DaSetModes(ctx, false, 0, false);
  ctx.tmp = (ctx.engineFlags & kDaJournalFromStart) == 0;
  DropOrphanDaFsRecords();
  DaReleaseAllThinnedFs();
  NotifySuspend(false);
}

// Returns 0 when nothing was reported or notifications are suspended. The lock is released by
// hand, so every path has to reach the leave call at the end.
std::uint32_t DaRescanComputers(DaContext& ctx) {
  std::uint32_t bits = 0;
  FdiskEngineLockEnter();
  if (ModelChangedByte() && GetNotifySuspendCount() == 0) {
    // Cleared before the scan, so a change reported while it runs marks the model again and is
    // left for the next call.
    ClearModelChangedByte();
    // Read before any reset, because the reset clears the journal and would make it look empty.
    const bool journalEmpty = DaJournal().Empty();
    std::uint32_t step = 0;
    for (da_computer* c = da_computer::GetFirst(); c; c = da_computer::NextComputer(c)) {
      step |= RefreshDisks(c, ctx.engineFlags);
    }
    // A drive that went away leaves the model: the plan starts again.
    if (step & kRefreshVolumesChanged) {
      bits |= 2;
      DaResetEngineState();
      // Bit 2 stands for a change that cost a plan. With an empty journal nothing was lost, so 2
      // becomes 1; with entries it stays 2.
      if (journalEmpty) bits = (bits & ~2u) | 1u;
    } else {
      if (step & kRefreshDisksChanged) bits |= 1;
      DaRefreshAllPartitions(false, 0);
    }
    for (da_computer* c = da_computer::GetFirst(); c; c = da_computer::NextComputer(c)) {
      std::uint32_t changes = 0;
      if (c->ErrorRecord().HasError()) continue;
      // A computer whose refresh fails adds nothing to the result, even if it counted changes.
      if (c->Refresh(changes).IsOk() && changes != 0) bits |= 2;
    }
    // Changes found by the loop above also invalidate a plan, so a journal that had entries on
    // arrival leads to a reset here.
    if ((bits & 2) && !journalEmpty) DaResetEngineState();
  }
  FdiskEngineLockLeave();
  return bits;
}

bool DaFat32Mountable() { return Engine().fat32Mountable; }
bool DaNtfsMountable() { return Engine().ntfsMountable; }
void DaSetMountableSettings(bool fat32, bool ntfs) {
  Engine().fat32Mountable = fat32;
  Engine().ntfsMountable = ntfs;
}
std::uint64_t DaErrorReportCount() { return Engine().errorReports; }

void DaSetNotifyHook(DaNotifyHook hook) { Engine().notify = hook; }
DaNotifyHook DaGetNotifyHook() { return Engine().notify; }
void DaSetEditHook(DaEditHook hook) { Engine().edit = hook; }
DaEditHook DaGetEditHook() { return Engine().edit; }
void DaSetErrorHook(DaErrorHook hook) { Engine().error = hook; }
DaErrorHook DaGetErrorHook() { return Engine().error; }
void DaSetProgressOverrideHook(DaProgressHook hook) { Engine().progressOverride = hook; }
DaProgressHook DaGetProgressOverrideHook() { return Engine().progressOverride; }
void DaSetProgressHook(DaProgressHook hook) { Engine().progress = hook; }
DaProgressHook DaGetProgressHook() { return Engine().progress; }
void DaSetUserPropertyHook(DaUserPropertyHook hook) { Engine().userProperty = hook; }
DaUserPropertyHook DaGetUserPropertyHook() { return Engine().userProperty; }
void DaSetJournalReleaseHook(DaJournalReleaseHook hook) { Engine().journalRelease = hook; }
DaJournalReleaseHook DaGetJournalReleaseHook() { return Engine().journalRelease; }
void DaSetUserPropertyQueryHook(DaUserPropertyQueryHook hook) { Engine().userPropertyQuery = hook; }
DaUserPropertyQueryHook DaGetUserPropertyQueryHook() { return Engine().userPropertyQuery; }
DaLayoutHook DaGetLayoutHook() { return nullptr; }

std::uint32_t DaNotify(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
  DaNotifyHook hook = Engine().notify;
  return hook ? hook(a, b, c, d) : 0;
}

std::uint32_t DaNotifyEdit(std::uint32_t number, std::uint32_t worker) {
  DaEditHook hook = Engine().edit;
  return hook ? hook(number, worker) : 0;
}

std::uint32_t DaReportError(std::uint32_t disk, std::uint32_t holderId, std::uint32_t operation,
                            const Common::Error& error) {
  // Counted before the hook is looked up, so errors count with no hook installed, and a hook that
  // asks for the count finds its own error included.
  ++Engine().errorReports;
  DaErrorHook hook = Engine().error;
  return hook ? hook(disk, holderId, operation, error) : 0;
}

void DaReportProgress(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d, std::uint32_t e,
                      std::uint32_t f) {
  // The override replaces the ordinary hook while it is set; the two are not both called.
  DaProgressHook hook = Engine().progressOverride ? Engine().progressOverride : Engine().progress;
  if (hook) hook(a, b, c, d, e, f);
}

std::uint32_t DaUserPropertyCallback(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
  DaUserPropertyHook hook = Engine().userProperty;
  // An empty hook answers 1 here, unlike the 0 of the other calls that return a value.
  return hook ? hook(a, b, c, d) : 1;
}

void DaJournalReleaseCallback(std::uint32_t entryId) {
  if (DaJournalReleaseHook hook = Engine().journalRelease) hook(entryId);
}

std::uint64_t DaUserPropertyQuery(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
  // Stays 0 when there is no hook or the hook leaves it unwritten.
  std::uint64_t out = 0;
  if (DaUserPropertyQueryHook hook = Engine().userPropertyQuery) hook(a, b, c, d, &out);
  return out;
}

std::uint32_t DaCallLayoutHook(std::uint32_t phase, std::uint32_t value) {
  DaLayoutHook hook = DaGetLayoutHook();
  return hook ? hook(phase, value) : 0;
}

void DaSetActiveOperation(std::uint32_t id) {
  DaActiveOperation& active = Engine().active;
  // Kept before the record is wiped. Ending operation 5 sends (0, 0, 5, 5) after the record is
  // already clear; going straight from 5 to 7, or ending twice, sends nothing more.
  const std::uint32_t ended = active.id;
  active = DaActiveOperation{};
  active.id = id;
  if (id == 0 && ended != 0) DaNotify(0, 0, ended, ended);
}

// Has to follow DaSetActiveOperation, which wipes the count along with the rest of the record.
void DaSetActiveOperationCount(std::uint32_t count) {
  DaActiveOperation& active = Engine().active;
  active.zero = 0;
  active.count = count;
}

const DaActiveOperation& DaGetActiveOperation() { return Engine().active; }

void DaResetForTest() {
  DaContext& ctx = DaCtx();
  DaResetBackup(ctx);
  DaSnapshots().Reset();
  DaJournal().Clear();
  DaJournal().ResetIdsForTest();
  FreeDaPlannedOperations();
  DaClearLayoutCurrent();
  DeleteAllDaFsRecords();
  DaReleaseAllThinnedFs();
  DaDropFileOperations();
  DaFreeHolderQueryResult();
  DaSortSettingsRecord() = DaSortSettings{};
  ctx = DaContext{};
  // Done last, so installed hooks remain while the stores above are emptied. DaIsRegistered then
  // answers false until DaProcessStartup runs again.
  Engine() = EngineState{};
}
