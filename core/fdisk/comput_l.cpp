/*
 * Carries a computer model from library start-up to shutdown, with the state word as the guide to
 * which library calls are due. RefreshStartupFlags raises that word step by step; the destructor
 * and PlatformCleanup read it to decide what to undo. Once the word reaches kWinStateNotifying,
 * the SbNotify methods send events to the library instead of the base class, and SbEventCallback
 * turns library events into On...Changed calls on the first computer under the engine lock. The
 * open methods wrap raw library handles in model objects and may succeed with a null result, so
 * callers must test both the error and the pointer.
 */
#include "core/fdisk/comput_l.h"

#include <atomic>
#include <new>

#include "core/common/trace.h"
#include "core/fdisk/disk_w.h"
#include "core/fdisk/engine.h"
#include "core/fdisk/holder.h"
#include "core/fdisk/holder_ev.h"
#include "core/fdisk/refresh.h"
#include "core/fdisk/stddisk.h"
#include "core/fdisk/ver2/arch/windows/win_errors.h"
#include "core/fdisk/volrefresh.h"
#include "core/fdisk/volume_w.h"
#include "core/platform/system/sleep.h"
#include "messages/core_fdisk_windows.h"

namespace {

std::atomic<std::uint16_t> g_libraryVersion{0};
std::atomic<bool> g_autopart{false};
// Starts with the value that start-up stores when option bit 0x2 is clear, so a reader gets the
// same answer before the first start-up as after a default one.
std::atomic<std::uint32_t> g_offlineMask{0x80};

// Options word bits set once the library runs.
constexpr std::uint32_t kWindowsOptions =
    0x1 | 0x2 | 0x8 | 0x20 | 0x80 | 0x100 | 0x200 | 0x400 | 0x800 | 0x1000 | 0x2000;
// Kept out of kWindowsOptions because start-up sets or clears this bit from the library's answer;
// it also decides whether kEventMaskAltVolume is asked for.
constexpr std::uint32_t kOptNoSnapshotNotify = 0x4;
constexpr std::uint32_t kOpt64BitSystem = 0x8000;
constexpr std::uint32_t kOptOldWindows = 0x10000;
constexpr std::uint32_t kOptNoAutopart = 0x20000;
constexpr std::uint32_t kSecondFlagsBit3 = 0x8;
constexpr std::uint32_t kEventMask = 0x5F;
constexpr std::uint32_t kEventMaskAltVolume = 0x100;

// The Microsoft reserved partition is never handed out as a volume.
constexpr std::uint8_t kMsReservedType[16] = {0x16, 0xE3, 0xC9, 0xE3, 0x5C, 0x0B, 0xB8, 0x4D,
                                              0x81, 0x7D, 0xF9, 0x2D, 0xF0, 0x02, 0x15, 0xAE};

// The caller builds the error up front so that it carries the caller's location and message; on
// success it is simply dropped, otherwise the library's status is added to it.
Common::Error Notify(drvgate::EventRecord& event, Common::Error error) {
  const drvgate::Status status = drvgate::sbNotify(&event);
  if (status != drvgate::kSuccess) return Fdisk::AddKstatusError(error, status);
  return {};
}

// Refusals that fail no library call (the kernel kept its old view of a
// partition table written on a block device) go to the engine's trace.
void TraceLibraryNote(const char* text) { Common::Trace::LogA(3, 0, 0, text); }

}  // namespace

std::uint16_t DiskLibraryVersion() { return g_libraryVersion; }
bool AutopartMode() { return g_autopart; }
std::uint32_t OfflineDriveMask() { return g_offlineMask; }

// Does nothing when there is no local computer or it is of another class, since the cast then
// gives null.
void SetLocalPendingChange() {
  if (auto* computer = dynamic_cast<LocalComputerWithWindowsImpl*>(CurrentLocalComputer())) {
    computer->SetPendingChange();
  }
}

// These values must stay in step with the initialisers of the three globals above.
void ResetWindowsComputerGlobalsForTest() {
  g_libraryVersion = 0;
  g_autopart = false;
  g_offlineMask = 0x80;
}

// Id 0 stands for no disk and finds nothing. The match is on GetId, not on GetDiskNumber, which
// AwaitHolderVolume relies on to translate one into the other.
stddisk* FindDiskById(da_computer* computer, std::uint32_t id) {
  if (!computer || id == 0) return nullptr;
  for (stddisk* disk = computer->FirstDisk(); disk; disk = disk->NextDisk()) {
    if (disk->GetId() == id) return disk;
  }
  return nullptr;
}

LocalComputerWithWindowsImpl::LocalComputerWithWindowsImpl() = default;

LocalComputerWithWindowsImpl::~LocalComputerWithWindowsImpl() {
  // The library must not call back into a computer that is going away.
  if (StateWord() >= kWinStateNotifying) {
    drvgate::sbRemoveNotification(SbEventCallback);
    // Lowering the state keeps PlatformCleanup from removing the callback a second time, yet
    // leaves it above kWinStateStarting so that the library is still ended.
    SetStateWord(kWinStateFlagsApplied);
  }
  // Volumes and disks close their library handles before the library is left.
  ReleaseVolumeMap(this);
  // Each disk is unlinked before it is deleted, so FirstDisk moves on and the loop ends with an
  // empty list.
  while (stddisk* disk = FirstDisk()) {
    UnlinkDisk(disk);
    delete disk;
  }
  // A destructor has no caller to tell: the library is left either way.
  Common::Error dropped = PlatformCleanup();
}

local_computer* WindowsComputer::Create() {
  auto* computer = new (std::nothrow) LocalComputerWithWindowsImpl();
  // The first refresh of the façade reads every disk and every volume.
  if (computer) {
    computer->OnDisksChanged();
    computer->OnVolumesChanged();
  }
  return computer;
}

// May be called again: the library is initialised only while the state is below
// kWinStateFlagsApplied, but the autopart and offline-mask options are applied on every call. A
// failure leaves the state at the last step reached, which tells PlatformCleanup what there is to
// undo.
Common::Error LocalComputerWithWindowsImpl::RefreshStartupFlags(std::uint32_t options) {
  if (StateWord() < kWinStateFlagsApplied) {
    if (StateWord() < kWinStateStarting) SetStateWord(kWinStateStarting);
    drvgate::InitOptions init;
    // Option bits 0x40 and 0x80 move down one place, and 0x80 is added when none of 0x01, 0x40 and
    // 0x80 is given. Options 0x40 gives 0x10 | 0x20 = 0x30, options 0x80 gives 0x50, options 0
    // gives 0x90 and options 0x01 gives plain 0x10.
    init.flags = 0x10 | ((options & 0xC0) >> 1);
    if ((options & (0x01 | 0x40 | 0x80)) == 0) init.flags |= 0x80;
    // The library is linked in: there is nothing to resolve before the first call.
    drvgate::InitStatus status;
    drvgate::SetTraceCallback(&TraceLibraryNote);
    const drvgate::Status result = drvgate::sbInitLibEx(&init, &status);
    g_libraryVersion = static_cast<std::uint16_t>(status.version);
    if (result != drvgate::kSuccess) {
      SetErrorRecord(Fdisk::AddKstatusError(Common::Error(CORVANE_HERE, Msg::Id::WinInitLibrary, Msg::WinInitLibrary), result));
      return ErrorRecord();
    }
    if ((status.statusFlags & drvgate::kInitStatusPendingChange) != 0) SetPendingChange();
    // Raised before the emulation check, so that a refusal there still leaves a state at which
    // PlatformCleanup calls sbDoneLib.
    if (StateWord() < kWinStateLibraryReady) SetStateWord(kWinStateLibraryReady);
    // Emulation is refused only under the default options, the same condition that added 0x80 to
    // the init flags; any of the bits 0x01, 0x40 or 0x80 accepts it.
    if ((status.statusFlags & drvgate::kInitStatusEmulation) != 0 && (options & (0x01 | 0x40 | 0x80)) == 0) {
      SetErrorRecord(Common::Error(CORVANE_HERE, Msg::Id::WinEmulationMode, Msg::WinEmulationMode));
      return ErrorRecord();
    }
    statusByte_ = (status.statusFlags & 1) == 0 ? 1 : 0;
    // Clearing kOptOwnDiskOrder makes SbOpenDisk pass true as the third argument of each disk_w it
    // makes.
    std::uint32_t word = (Options() | kWindowsOptions) & ~std::uint32_t{kOptOwnDiskOrder};
    word = (status.secondFlags & kSecondFlagsBit3) ? (word | kOptNoSnapshotNotify) : (word & ~kOptNoSnapshotNotify);
    // The system is 64-bit and of a current version.
    word = (word | kOpt64BitSystem) & ~std::uint32_t{kOptOldWindows};
    SetOptions(word);
    SetLetterScheme(7);
    SetKindWord(2);
  }

  drvgate::Status autopartStatus = drvgate::kSuccess;
  if ((options & 0x4) != 0) {
    autopartStatus = drvgate::sbSetGlobalFlags(1);
    // Once on, the mode stays on for the process: a later call without option 0x4 only sets
    // kOptNoAutopart.
    if (autopartStatus == drvgate::kSuccess) g_autopart = true;
  } else {
    SetOptions(Options() | kOptNoAutopart);
  }
  g_offlineMask = (options & 0x2) != 0 ? 0 : 0x80;
  if (autopartStatus != drvgate::kSuccess) {
    Common::Error error =
        Fdisk::AddKstatusError(Common::Error(CORVANE_HERE, Msg::Id::WinAutopart, Msg::WinAutopart), autopartStatus);
    // During start-up the failure is also kept as the computer's error record; on a later call it
    // is only returned. Either way the notification step below is not reached.
    if (StateWord() < kWinStateFlagsApplied) SetErrorRecord(error);
    return error;
  }
  if (StateWord() < kWinStateFlagsApplied) SetStateWord(kWinStateFlagsApplied);
  if (StateWord() < kWinStateNotifying) {
    const std::uint32_t mask = kEventMask | ((Options() & kOptNoSnapshotNotify) == 0 ? kEventMaskAltVolume : 0);
    // A failed registration is not an error. The state stays at kWinStateFlagsApplied, the
    // SbNotify methods keep using the base class, and the next call tries again. The mask is 0x5F,
    // or 0x15F when kOptNoSnapshotNotify is clear.
    if (drvgate::sbAddNotification(SbEventCallback, mask, 0) == drvgate::kSuccess) {
      SetStateWord(kWinStateNotifying);
    }
  }
  return {};
}

Common::Error LocalComputerWithWindowsImpl::PlatformCleanup() {
  // At kWinStateStarting or below, no initialisation has succeeded, so there is nothing to end.
  if (StateWord() <= kWinStateStarting) return {};
  drvgate::Status removeStatus = drvgate::kSuccess;
  if (StateWord() >= kWinStateNotifying) removeStatus = drvgate::sbRemoveNotification(SbEventCallback);
  // The library is ended even when removing the callback failed. If both calls fail, the status of
  // this one is reported.
  const drvgate::Status doneStatus = drvgate::sbDoneLib();
  if (removeStatus == drvgate::kSuccess && doneStatus == drvgate::kSuccess) return {};
  return Fdisk::AddKstatusError(Common::Error(CORVANE_HERE, Msg::Id::WinDoneLibrary, Msg::WinDoneLibrary),
                                doneStatus != drvgate::kSuccess ? doneStatus : removeStatus);
}

bool LocalComputerWithWindowsImpl::RefreshDiskList(std::uint32_t argument) {
  return PlainRefreshDiskList(this, argument);
}

Common::Error LocalComputerWithWindowsImpl::SbGetDiskCnt(std::uint32_t& count) {
  count = 0;
  const drvgate::Status status = drvgate::sbGetDrives(&count);
  if (status != drvgate::kSuccess) {
    count = 0;
    return Fdisk::AddKstatusError(Common::Error(CORVANE_HERE, Msg::Id::WinDriveCount, Msg::WinDriveCount), status);
  }
  return {};
}

// Has three outcomes: a new disk, an error with a null disk, or a null disk without error when the
// model already holds the drive.
Common::Error LocalComputerWithWindowsImpl::SbOpenDisk(std::uint32_t driveNumber, stddisk*& disk) {
  disk = nullptr;
  drvgate::Handle handle = 0;
  const drvgate::Status status = drvgate::sbOpenDrive(driveNumber, &handle);
  if (status != drvgate::kSuccess) {
    return Fdisk::AddKstatusError(Common::Error(CORVANE_HERE, Msg::Id::WinOpenDrive, Msg::WinOpenDrive), status);
  }
  // A success that yields no handle counts as a failure, but there is no status to add.
  if (handle == 0) return Common::Error(CORVANE_HERE, Msg::Id::WinOpenDrive, Msg::WinOpenDrive);
  Common::Error constructionError;
  auto* made = new (std::nothrow) disk_w(handle, driveNumber, (Options() & kOptOwnDiskOrder) == 0, constructionError);
  if (!made) {
    // No disk object exists to own the handle, so it is closed here; from a successful
    // construction on, deleting the disk closes it.
    drvgate::sbClose(handle);
    return Common::Error(CORVANE_HERE, Msg::Id::WinOpenDrive, Msg::WinOpenDrive);
  }
  if (constructionError.HasError()) {
    delete made;  // closes the handle
    Common::Error error(CORVANE_HERE, Msg::Id::WinOpenDrive, Msg::WinOpenDrive);
    error.AddError(constructionError);
    return error;
  }
  // A drive the model already holds under an older number keeps its disk
  // object (and holders); only its number follows the library.
  for (stddisk* known = FirstDisk(); known; known = known->NextDisk()) {
    auto* w = dynamic_cast<disk_w*>(known);
    // Drives are matched by name because numbers can shift: if the drive known as 2 is now opened
    // as 1, its old object gets number 1 and the new one is deleted. Disks of another class or
    // without an open handle cannot match.
    if (!w || w->Handle() == 0 || w->DriveName() != made->DriveName()) continue;
    w->SetDriveNumber(driveNumber);
    delete made;
    return {};
  }
  disk = made;
  return {};
}

Common::Error LocalComputerWithWindowsImpl::SbGetVolumeCnt(std::uint32_t& count) {
  count = 0;
  const drvgate::Status status = drvgate::sbGetVolumes(&count);
  if (status != drvgate::kSuccess) {
    count = 0;
    return Fdisk::AddKstatusError(Common::Error(CORVANE_HERE, Msg::Id::WinVolumeCount, Msg::WinVolumeCount), status);
  }
  return {};
}

// On failure the index is 0, which is outside the range used for volumes: AwaitHolderVolume counts
// them from 1.
Common::Error LocalComputerWithWindowsImpl::SbGetVolIndexByDir(const char16_t* directory, std::uint32_t& index) {
  index = 0;
  const drvgate::Status status = drvgate::sbGetVolumeNumber(directory, &index);
  if (status != drvgate::kSuccess) {
    index = 0;
    return Fdisk::AddKstatusError(Common::Error(CORVANE_HERE, Msg::Id::WinVolumeByPath, Msg::WinVolumeByPath), status);
  }
  return {};
}

Common::Error LocalComputerWithWindowsImpl::SbOpenVolume(std::uint32_t index, vol_handler*& volume) {
  volume = nullptr;
  drvgate::Handle handle = 0;
  const drvgate::Status status = drvgate::sbOpenVolume(index, &handle);
  // A missing index is not an error, so a caller walking 1 to the volume count can pass over gaps.
  if (status == drvgate::kNoSuchVolume) return {};
  if (status != drvgate::kSuccess) {
    return Fdisk::AddKstatusError(Common::Error(CORVANE_HERE, Msg::Id::WinOpenVolume, Msg::WinOpenVolume), status);
  }
  if (handle == 0) return Common::Error(CORVANE_HERE, Msg::Id::WinOpenVolume, Msg::WinOpenVolume);
  auto* handler = new (std::nothrow) win_vol_handler(handle, index);
  if (!handler) {
    drvgate::sbClose(handle);
    return Common::Error(CORVANE_HERE, Msg::Id::WinOpenVolume, Msg::WinOpenVolume);
  }
  drvgate::VolumeInfo info;
  // Failing to read the information does not refuse the volume; it is handed out without it, and
  // the reserved-partition test is skipped.
  if (drvgate::sbGetVolumeInfo(handle, &info) == drvgate::kSuccess) {
    handler->ApplyInfo(info);
    if (info.partitionStyle == 1 && std::equal(info.partitionType, info.partitionType + 16, kMsReservedType)) {
      handler->ReleaseRef();
      return {};
    }
  }
  volume = handler;
  return {};
}

Common::Error LocalComputerWithWindowsImpl::SbGetFreeLetters(std::uint32_t& mask) {
  // The library answers with bit 0 for A; the model counts from C.
  mask = (drvgate::sbGetFreeLetters(0) >> 2) & 0xFFFFFF;
  return {};
}

vol_handler* LocalComputerWithWindowsImpl::CreateVolumeHandler() { return new (std::nothrow) win_vol_handler(); }

// Looks only at dynamic disks whose current table kind is 16 and returns the first with a holder
// whose partition identifier equals the volume's GUID. For volumes on other disks, or without a
// readable GUID, the result is null.
stddisk* LocalComputerWithWindowsImpl::FindDiskOfVolume(vol_handler* volume) {
  if (!volume) return nullptr;
  GuidBytes guid{};
  if (volume->VolGetGuid(guid).HasError()) return nullptr;
  for (stddisk* disk = FirstDisk(); disk; disk = disk->NextDisk()) {
    if (!disk->IsDynamic() || disk->GetTableKind(kRecordCurrent) != 16) continue;
    for (holder* h = disk->CurrentHolders().first; h; h = h->Next()) {
      if (PartitionIdentifierOf(h) == guid) return disk;
    }
  }
  return nullptr;
}

Common::Error LocalComputerWithWindowsImpl::SbNotifyDisks() {
  if (StateWord() < kWinStateNotifying) return da_computer::SbNotifyDisks();
  drvgate::EventRecord event;
  event.code = drvgate::kEventDrivesChanged;
  return Notify(event, Common::Error(CORVANE_HERE, Msg::Id::WinNotifyDisks, Msg::WinNotifyDisks));
}

Common::Error LocalComputerWithWindowsImpl::SbNotifyVolumes() {
  if (StateWord() < kWinStateNotifying) return da_computer::SbNotifyVolumes();
  drvgate::EventRecord event;
  event.code = drvgate::kEventVolumesChanged;
  return Notify(event, Common::Error(CORVANE_HERE, Msg::Id::WinNotifyVolumes, Msg::WinNotifyVolumes));
}

Common::Error LocalComputerWithWindowsImpl::SbNotifyDisk(std::uint32_t driveNumber, std::uint64_t firstSector,
                                                         std::uint64_t count) {
  if (StateWord() < kWinStateNotifying) return da_computer::SbNotifyDisk(driveNumber, firstSector, count);
  drvgate::EventRecord event;
  event.code = drvgate::kEventDriveRangeChanged;
  // SbEventCallback accepts a range event only when this field is 1; the drive travels in its own
  // field, unlike in SbNotifyDiskByNumber, where the number is the drive.
  event.number = 1;
  event.drive = driveNumber;
  event.firstSector = firstSector;
  event.sectorCount = count;
  return Notify(event, Common::Error(CORVANE_HERE, Msg::Id::WinNotifyDisk, Msg::WinNotifyDisk));
}

Common::Error LocalComputerWithWindowsImpl::SbNotifyDiskByNumber(std::uint32_t driveNumber) {
  if (StateWord() < kWinStateNotifying) return da_computer::SbNotifyDiskByNumber(driveNumber);
  drvgate::EventRecord event;
  event.code = drvgate::kEventDriveChanged;
  event.number = driveNumber;
  return Notify(event, Common::Error(CORVANE_HERE, Msg::Id::WinNotifyDisk, Msg::WinNotifyDisk));
}

Common::Error LocalComputerWithWindowsImpl::SbNotifyVolume(std::uint32_t volumeIndex) {
  if (StateWord() < kWinStateNotifying) return da_computer::SbNotifyVolume(volumeIndex);
  drvgate::EventRecord event;
  event.code = drvgate::kEventVolumeChanged;
  event.number = volumeIndex;
  return Notify(event, Common::Error(CORVANE_HERE, Msg::Id::WinNotifyVolume, Msg::WinNotifyVolume));
}

// The lock covers both finding the computer and recording the change. It is released before
// NotifyModelChanged, so that call runs without this function's hold on the lock, and it is made
// even for events that were ignored.
void SbEventCallback(const drvgate::EventRecord* event) {
  FdiskEngineLockEnter();
  da_computer* computer = da_computer::GetFirst();
  // An event of another size has a different layout from the one read here, so it is ignored, as
  // is any event that comes while no computer exists.
  if (event && event->size == sizeof(drvgate::EventRecord) && computer) {
    switch (event->code) {
      case drvgate::kEventDrivesChanged: computer->OnDisksChanged(); break;
      case drvgate::kEventVolumesChanged:
      case drvgate::kEventVolumesChangedAlt: computer->OnVolumesChanged(); break;
      case drvgate::kEventDriveChanged: computer->OnDiskChanged(event->number); break;
      case drvgate::kEventVolumeChanged:
      case drvgate::kEventVolumeChangedAlt: computer->OnVolumeChanged(event->number); break;
      case drvgate::kEventDriveRangeChanged:
        if (event->number == 1) computer->OnDiskRangeChanged(event->drive, event->firstSector, event->sectorCount);
        break;
      default: break;
    }
  }
  FdiskEngineLockLeave();
  NotifyModelChanged();
}

disk_easy_vol* LocalComputerWithWindowsImpl::CreateEasyVolumeDisk(const std::string& name, std::uint32_t kind) {
  return new (std::nothrow) win_disk_easy_vol(this, name, kind);
}

// Returns at once on a match or when the volume count cannot be read. Otherwise each pass, the
// last included, ends with a one-second sleep, so giving up takes at least about 40 seconds on the
// calling thread.
Common::Error AwaitHolderVolume(da_computer* computer, holder* partition) {
  for (int pass = 0; pass < 40; ++pass) {
    // The count is read afresh in each pass, since the awaited volume may raise it.
    std::uint32_t count = 0;
    if (Common::Error error = computer->SbGetVolumeCnt(count); error.HasError()) return error;
    for (std::uint32_t index = 1; index <= count; ++index) {
      vol_handler* volume = nullptr;
      // A volume that cannot be opened is passed over; the next pass looks again.
      Common::Error dropped = computer->SbOpenVolume(index, volume);
      if (!volume) continue;
      GuidBytes guid{};
      std::vector<HolderLocation> locations;
      std::uint32_t kind = 0;
      if (volume->VolGetGuid(guid).IsOk() && volume->VolGetLocations(locations, kind).IsOk()) {
        for (HolderLocation& location : locations) {
          // The location arrives with the library's drive id in zero, while the holder is compared
          // by the model's disk number. For a disk with id 0x81 and number 2, the entry becomes
          // diskNumber 2 and zero 0; an unknown id gives diskNumber 0.
          stddisk* disk = FindDiskById(computer, location.zero);
          location.diskNumber = disk ? disk->GetDiskNumber() : 0;
          location.zero = 0;
        }
        if (HolderMatchesIdentity(partition, &guid, static_cast<std::uint32_t>(locations.size()), locations.data(), kind)) {
          // The matching volume goes to the holder without the ReleaseRef below, which every other
          // opened volume must get before the next index.
          partition->SetVolHandler(volume);
          return {};
        }
      }
      volume->ReleaseRef();
    }
    Platform::Sleep(1000);
  }
  return Common::Error::ErrorNoText(CORVANE_HERE, Msg::Id::WinVolumeNotArrived);
}
