/*
 * Keeps the engine's process-wide state: one lock, one notification counter with its pending flag,
 * one progress counter and the installed hooks. A model change either reaches its hook at once or
 * sets the pending flag, which the suspend and resume calls deliver when the count arrives at 0.
 * The setters store plain function pointers, and the FdiskHooks wrappers turn a null pointer into
 * a fixed answer.
 */
#include "core/fdisk/engine.h"

#include <atomic>
#include <mutex>
#include <new>

namespace {

// Null until kFdiskLockCreate; until then entering and leaving do nothing. Being recursive, it
// lets a thread that holds it enter again, with one leave per enter.
std::recursive_mutex* g_engineLock = nullptr;
// At 0 changes are delivered at once; both -1 and positive counts record them as pending instead.
std::int32_t g_suspendCount = -1;
std::atomic<std::int32_t> g_pending{0};
LockProgressCounter g_progress;

DiskErrorPromptHook g_diskErrorPrompt = nullptr;
IoErrorPromptHook g_ioErrorPrompt = nullptr;
ErrorTextHook g_errorText = nullptr;
VolumeLockPromptHook g_volumeLockPrompt = nullptr;
LockProgressHook g_lockProgress = nullptr;
ModelChangeHook g_modelChange = nullptr;
SnapshotEventHook g_snapshotEvent = nullptr;
SnapshotLockHook g_snapshotLock = nullptr;
FatTypeHook g_fatType = nullptr;
RawFsProbeHook g_rawProbe = nullptr;
RawWipeHook g_rawWipe = nullptr;
TableWriteBarrierHook g_tableBarrier = nullptr;

// The exchange takes and clears the flag in one step, so many changes made while suspended end in
// a single call. The flag is used up even when no hook is installed.
void FirePending() {
  if (g_pending.exchange(0) != 0 && g_modelChange) g_modelChange();
}

}  // namespace

void FdiskGlobalLock(int command) {
  switch (command) {
    case kFdiskLockCreate:
      // A second create keeps the existing lock. If the allocation fails the pointer stays null,
      // and enter and leave go on as no-ops.
      if (!g_engineLock) g_engineLock = new (std::nothrow) std::recursive_mutex;
      break;
    case kFdiskLockDestroy:
      // No thread may hold or wait for the lock at this point, since destroying an owned mutex is
      // undefined behaviour.
      delete g_engineLock;
      g_engineLock = nullptr;
      break;
    case kFdiskLockEnter:
      if (g_engineLock) g_engineLock->lock();
      break;
    case kFdiskLockLeave:
      if (g_engineLock) g_engineLock->unlock();
      break;
    default:
      break;
  }
}

void FdiskEngineLockEnter() { FdiskGlobalLock(kFdiskLockEnter); }
void FdiskEngineLockLeave() { FdiskGlobalLock(kFdiskLockLeave); }

void NotifyModelChanged() {
  // The library's callback thread also lands here, hence the atomic flag.
  if (g_suspendCount != 0) {
    g_pending.exchange(1);
    return;
  }
  if (g_modelChange) g_modelChange();
}

// Has no effect while notifications are off, and an unmatched resume cannot take the count below
// 0.
void NotifySuspend(bool suspend) {
  if (g_suspendCount < 0) return;
  if (suspend) {
    ++g_suspendCount;
    return;
  }
  if (g_suspendCount > 0) --g_suspendCount;
  if (g_suspendCount == 0) FirePending();
}

// Unlike NotifySuspend this can leave the off state: from -1, resume gives 0 and delivers what was
// pending, suspend then gives 1, and the next resume returns to 0 and delivers again.
void NotifyResumeEx(bool resume) {
  if (g_suspendCount < 0) {
    g_suspendCount = resume ? 0 : -1;
    if (g_suspendCount == 0) FirePending();
    return;
  }
  if (!resume) {
    ++g_suspendCount;
    return;
  }
  if (g_suspendCount == 0) {
    FirePending();
    return;
  }
  if (--g_suspendCount == 0) FirePending();
}

std::int32_t GetNotifySuspendCount() { return g_suspendCount; }

void ResetNotificationsForTest() {
  g_suspendCount = -1;
  g_pending.exchange(0);
}

void SetDiskErrorPromptHook(DiskErrorPromptHook hook) { g_diskErrorPrompt = hook; }
DiskErrorPromptHook FdiskGetDiskErrorPrompt() { return g_diskErrorPrompt; }
void SetIoErrorPromptHook(IoErrorPromptHook hook) { g_ioErrorPrompt = hook; }
IoErrorPromptHook GetIoErrorPromptHook() { return g_ioErrorPrompt; }
void SetErrorTextHook(ErrorTextHook hook) { g_errorText = hook; }
ErrorTextHook FdiskGetErrorTextHook() { return g_errorText; }
void SetVolumeLockPromptHook(VolumeLockPromptHook hook) { g_volumeLockPrompt = hook; }
VolumeLockPromptHook GetVolumeLockPromptHook() { return g_volumeLockPrompt; }
void SetLockProgressHook(LockProgressHook hook) { g_lockProgress = hook; }
LockProgressHook GetLockProgressHook() { return g_lockProgress; }
void SetModelChangeHook(ModelChangeHook hook) { g_modelChange = hook; }
ModelChangeHook FdiskGetModelChangeHook() { return g_modelChange; }
void SetSnapshotEventHook(SnapshotEventHook hook) { g_snapshotEvent = hook; }
SnapshotEventHook FdiskGetSnapshotEventHook() { return g_snapshotEvent; }
void SetSnapshotLockHook(SnapshotLockHook hook) { g_snapshotLock = hook; }
SnapshotLockHook GetSnapshotLockHook() { return g_snapshotLock; }
void SetFatTypeHook(FatTypeHook hook) { g_fatType = hook; }
void SetRawFsProbeHook(RawFsProbeHook hook) { g_rawProbe = hook; }
void SetRawWipeHook(RawWipeHook hook) { g_rawWipe = hook; }
void SetTableWriteBarrierHook(TableWriteBarrierHook hook) { g_tableBarrier = hook; }

namespace FdiskHooks {

int DiskErrorPrompt(std::uint32_t diskNumber, const char16_t* ownerText, const Common::Error& error) {
  return g_diskErrorPrompt ? g_diskErrorPrompt(diskNumber, ownerText, error) : kDiskErrorAbort;
}

int IoErrorPrompt(std::uint32_t diskNumber, std::uint32_t op, std::uint64_t absoluteSector, std::uint32_t holderId,
                  const Common::Error& error) {
  return g_ioErrorPrompt ? g_ioErrorPrompt(diskNumber, op, absoluteSector, holderId, error) : kIoErrorAbort;
}

char16_t* ErrorText(std::uint8_t* mustFree) {
  if (g_errorText) return g_errorText(mustFree);
  if (mustFree) *mustFree = 0;
  return nullptr;
}

int VolumeLockPrompt(std::uint32_t holderId, std::uint32_t volumeFlags, const char16_t* openFiles,
                     const Common::Error& error) {
  return g_volumeLockPrompt ? g_volumeLockPrompt(holderId, volumeFlags, openFiles, error) : kVolLockAbort;
}

void LockProgress(std::uint32_t holderId, std::uint32_t done, std::uint32_t total, int starting) {
  if (g_lockProgress) g_lockProgress(holderId, done, total, starting);
}

int SnapshotEvent(std::uint32_t progress, void* snapshot, int eventCode) {
  return g_snapshotEvent ? g_snapshotEvent(progress, snapshot, eventCode) : 0;
}

bool SnapshotLock(void* snapshot) { return g_snapshotLock ? g_snapshotLock(snapshot) : false; }

std::uint8_t FatType(holder* partition) { return g_fatType ? g_fatType(partition) : 0x06; }

bool RawFsProbe(Fdisk::SimpleDisk* disk) { return g_rawProbe ? g_rawProbe(disk) : false; }

Common::Error RawWipe(Fdisk::SimpleDisk* volume) {
  Common::Error result;
  if (g_rawWipe) g_rawWipe(result, volume);
  return result;
}

Common::Error TableWriteBarrier() { return g_tableBarrier ? g_tableBarrier() : Common::Error(); }

}  // namespace FdiskHooks

LockProgressCounter* GetLockProgressCounter() { return &g_progress; }

// A total of 0 means that no caller announced a number of locks, so this one counts as the whole
// job: its End makes done 1 of 1, reports completion and resets. With a total of 3 set beforehand
// through GetLockProgressCounter, the first two Ends just count and the third reports.
void LockProgressBegin(std::uint32_t holderId) {
  if (g_progress.total == 0) g_progress.total = 1;
  FdiskHooks::LockProgress(holderId, g_progress.done, g_progress.total, 1);
}

void LockProgressEnd() {
  ++g_progress.done;
  if (g_progress.done >= g_progress.total) {
    FdiskHooks::LockProgress(0, g_progress.total, g_progress.total, 0);
    g_progress.done = 0;
    g_progress.total = 0;
  }
}
