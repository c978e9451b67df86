// The engine-wide lock, the model-change notification with its suspension
// counter, and the hooks through which the model asks its user for decisions.
// Every hook has a fixed answer when none is installed, so the model also runs
// without anybody to ask.
#pragma once

#include <cstdint>

#include "core/common/error.h"

namespace Fdisk {
class SimpleDisk;
}
class holder;

// Engine lock commands of FdiskGlobalLock.
enum FdiskLockCommand : int {
  kFdiskLockCreate = 0,
  kFdiskLockDestroy = 1,
  kFdiskLockEnter = 2,
  kFdiskLockLeave = 3,
};
void FdiskGlobalLock(int command);
void FdiskEngineLockEnter();
void FdiskEngineLockLeave();

// Model-change notification. The suspension count starts at -1 (off).
void NotifyModelChanged();
void NotifySuspend(bool suspend);
void NotifyResumeEx(bool resume);
std::int32_t GetNotifySuspendCount();
// Back to "off" with nothing pending (tests only).
void ResetNotificationsForTest();

// Answers of the disk-error prompt.
enum DiskErrorAnswer : int {
  kDiskErrorAbort = 1,
  kDiskErrorIgnore = 2,
  kDiskErrorIgnoreAll = 3,
  kDiskErrorRetry = 4,  // counted; any other value retries without counting
};
// Answers of the I/O-error prompt; any value not listed means ignore.
enum IoErrorAnswer : int {
  kIoErrorAbort = 1,
  kIoErrorIgnoreAll = 3,
  kIoErrorRetry = 5,
};
// Answers of the volume-lock prompt; any value not listed means fail.
enum VolumeLockAnswer : int {
  kVolLockAbort = 1,
  kVolLockGoOn = 3,
  kVolLockForceAll = 4,
  kVolLockRetry = 5,
  kVolLockDismount = 6,
  kVolLockForceThis = 8,
};

// Hook types. Error chains are handed over by value (one reference of their
// own); the caller releases its reference afterwards.
using DiskErrorPromptHook = int (*)(std::uint32_t diskNumber, const char16_t* ownerText, Common::Error error);
using IoErrorPromptHook = int (*)(std::uint32_t diskNumber, std::uint32_t op, std::uint64_t absoluteSector,
                                  std::uint32_t holderId, Common::Error error);
// Returns the owner text of a lock (or null) and sets *mustFree to 1 when the
// caller must free the text with delete[].
using ErrorTextHook = char16_t* (*)(std::uint8_t* mustFree);
using VolumeLockPromptHook = int (*)(std::uint32_t holderId, std::uint32_t volumeFlags, const char16_t* openFiles,
                                     Common::Error error);
using LockProgressHook = void (*)(std::uint32_t holderId, std::uint32_t done, std::uint32_t total, int starting);
using ModelChangeHook = void (*)();
using SnapshotEventHook = int (*)(std::uint32_t progress, void* snapshot, int eventCode);
using SnapshotLockHook = bool (*)(void* snapshot);
using FatTypeHook = std::uint8_t (*)(holder* partition);
using RawFsProbeHook = bool (*)(Fdisk::SimpleDisk* disk);
using RawWipeHook = void (*)(Common::Error& out, Fdisk::SimpleDisk* volume);
// A write barrier between the table sectors of one write-back: everything
// written before it is on the disk before anything after it (the commit
// installs its flush of the drives; none: no barrier).
using TableWriteBarrierHook = Common::Error (*)();

void SetDiskErrorPromptHook(DiskErrorPromptHook hook);
DiskErrorPromptHook FdiskGetDiskErrorPrompt();
void SetIoErrorPromptHook(IoErrorPromptHook hook);
IoErrorPromptHook GetIoErrorPromptHook();
void SetErrorTextHook(ErrorTextHook hook);
ErrorTextHook FdiskGetErrorTextHook();
void SetVolumeLockPromptHook(VolumeLockPromptHook hook);
VolumeLockPromptHook GetVolumeLockPromptHook();
void SetLockProgressHook(LockProgressHook hook);
LockProgressHook GetLockProgressHook();
void SetModelChangeHook(ModelChangeHook hook);
ModelChangeHook FdiskGetModelChangeHook();
void SetSnapshotEventHook(SnapshotEventHook hook);
SnapshotEventHook FdiskGetSnapshotEventHook();
void SetSnapshotLockHook(SnapshotLockHook hook);
SnapshotLockHook GetSnapshotLockHook();
void SetFatTypeHook(FatTypeHook hook);
void SetRawFsProbeHook(RawFsProbeHook hook);
void SetRawWipeHook(RawWipeHook hook);
void SetTableWriteBarrierHook(TableWriteBarrierHook hook);

// Calls through the hooks with the default answers when none is installed.
namespace FdiskHooks {
int DiskErrorPrompt(std::uint32_t diskNumber, const char16_t* ownerText, const Common::Error& error);
int IoErrorPrompt(std::uint32_t diskNumber, std::uint32_t op, std::uint64_t absoluteSector, std::uint32_t holderId,
                  const Common::Error& error);
char16_t* ErrorText(std::uint8_t* mustFree);
int VolumeLockPrompt(std::uint32_t holderId, std::uint32_t volumeFlags, const char16_t* openFiles,
                     const Common::Error& error);
void LockProgress(std::uint32_t holderId, std::uint32_t done, std::uint32_t total, int starting);
int SnapshotEvent(std::uint32_t progress, void* snapshot, int eventCode);
bool SnapshotLock(void* snapshot);
std::uint8_t FatType(holder* partition);
bool RawFsProbe(Fdisk::SimpleDisk* disk);
Common::Error RawWipe(Fdisk::SimpleDisk* volume);
Common::Error TableWriteBarrier();
}  // namespace FdiskHooks

// Lock progress counter shared by the locks of several volumes.
struct LockProgressCounter {
  std::uint32_t done = 0;
  std::uint32_t total = 0;
};
LockProgressCounter* GetLockProgressCounter();
// Steps of the lock progress protocol: Begin when a lock has to act, End when
// it is over (the last End reports completion and resets the counter).
void LockProgressBegin(std::uint32_t holderId);
void LockProgressEnd();
