/*
 * Binds a volume to the disk below and runs the lock that asks the user when the platform refuses
 * it. VolCreate fills a creation record from a holder and CreateMapped from a layout record; both
 * end in CreateWith, which runs the overridable creation first and binds only if it succeeds.
 * SmartLock and ReleaseLockFlags share one state word per volume, while forced locks are also
 * counted process-wide and can spare later volumes the prompt. The plain platform operations only
 * return errors until a derived class overrides them.
 */
#include "core/fdisk/volume.h"

#include "core/fdisk/engine.h"
#include "core/fdisk/gpt.h"
#include "core/fdisk/ldm_volumes.h"
#include "core/fdisk/stddisk.h"
#include "messages/core_fdisk.h"

namespace {

// Forced locks: the first counter enables "force every later volume", the
// second counts forced locks of the second kind.
std::uint32_t g_forced1 = 0;
std::uint32_t g_forced2 = 0;
// Takes effect only while g_forced1 is nonzero, so the prompt returns once that count reaches zero
// even if this flag is still set.
bool g_forceAll = false;

// The counters are unsigned: without the zero checks a wrap would leave g_forced1 nonzero and keep
// a force-all answer in effect.
void DropForcedCounters() {
  if (g_forced1) --g_forced1;
  if (g_forced2) --g_forced2;
}

}  // namespace

vol_handler::vol_handler(std::uint32_t initialLockState) : lockState_(initialLockState) {
  (void)Fdisk::SimpleDisk::SetSectorSize(512);
  // Starting geometry of an unbound volume; Bind replaces it when there is a device below.
  SetGeometry(63, 15);
  quietLock_ = (initialLockState & 2) != 0;
}

vol_handler::~vol_handler() {
  if (lockState_ & kVolLockForced) DropForcedCounters();
}

std::uint32_t vol_handler::ForcedLockCounter1() { return g_forced1; }
std::uint32_t vol_handler::ForcedLockCounter2() { return g_forced2; }
bool vol_handler::ForceAll() { return g_forceAll; }
void vol_handler::ResetForcedLocksForTest() {
  g_forced1 = g_forced2 = 0;
  g_forceAll = false;
}

Common::Error vol_handler::VolDelete() { return Common::Error(CORVANE_HERE, Msg::Id::FdiskBaseVolDelete, Msg::FdiskBaseVolDelete); }
Common::Error vol_handler::VolExtend() { return Common::Error(CORVANE_HERE, Msg::Id::FdiskBaseVolExtend, Msg::FdiskBaseVolExtend); }
Common::Error vol_handler::VolGetFlags(std::uint32_t& flags) {
  flags = 0;
  return Common::Error(CORVANE_HERE, Msg::Id::FdiskBaseVolGetFlags, Msg::FdiskBaseVolGetFlags);
}
Common::Error vol_handler::VolGetWriteCounter(std::uint64_t& counter) {
  counter = 0;
  return Common::Error(CORVANE_HERE, Msg::Id::FdiskBaseVolWriteCounter, Msg::FdiskBaseVolWriteCounter);
}
Common::Error vol_handler::VolLockFast() { return Common::Error(CORVANE_HERE, Msg::Id::FdiskBaseVolLockFast, Msg::FdiskBaseVolLockFast); }
Common::Error vol_handler::VolLockFull() { return Common::Error(CORVANE_HERE, Msg::Id::FdiskBaseVolLockFull, Msg::FdiskBaseVolLockFull); }
Common::Error vol_handler::VolMount() { return Common::Error(CORVANE_HERE, Msg::Id::CodeNotImplemented, Msg::CodeNotImplemented); }
Common::Error vol_handler::VolUmount() { return Common::Error(CORVANE_HERE, Msg::Id::FdiskBaseVolUmount, Msg::FdiskBaseVolUmount); }
Common::Error vol_handler::VolDetectFS() { return Common::Error(CORVANE_HERE, Msg::Id::CodeNotImplemented, Msg::CodeNotImplemented); }
Common::Error vol_handler::VolFormatFS() { return Common::Error(CORVANE_HERE, Msg::Id::CodeNotImplemented, Msg::CodeNotImplemented); }
Common::Error vol_handler::VolCreateInt(stddisk*, std::uint64_t, std::uint64_t, std::uint8_t) {
  return Common::Error(CORVANE_HERE, Msg::Id::FdiskBaseVolCreateInt, Msg::FdiskBaseVolCreateInt);
}

// Derived from VolGetPath; an empty path is not an error and gives an empty list.
Common::Error vol_handler::VolGetPaths(std::vector<std::u16string>& paths) {
  paths.clear();
  std::u16string path;
  Common::Error error = VolGetPath(path);
  if (error.HasError()) return error;
  if (!path.empty()) paths.push_back(std::move(path));
  return {};
}

Common::Error vol_handler::CreateWith(stddisk* disk, std::uint8_t letter, const VolumeCreateRecord& record) {
  Common::Error error = VolCreateExInt(disk, letter, record);
  if (error.HasError()) return error;
  Bind(disk, false, record.sectorCount);
  firstSector_ = record.firstSector;
  diskNumber_ = disk ? disk->GetDiskNumber() : 0;
  return {};
}

Common::Error vol_handler::CreateMapped(std::span<const std::uint8_t> layoutRecord) {
  MappedVolume built;
  // A failed build returns before mapped_ is touched, so an earlier device stays in place.
  if (Common::Error error = BuildMappedVolume(layoutRecord, built); error.HasError()) return error;
  // The old device may still be attached until the creation replaces it.
  std::unique_ptr<stddisk> previous = std::move(mapped_);
  mapped_ = std::move(built.disk);
  // Set before CreateWith, so an override of the creation can already use the GUID.
  if (Common::Error error = VolSetGuid(built.volumeGuid); error.HasError()) return error;
  VolumeCreateRecord record;
  record.sectorCount = built.sectorCount;
  return CreateWith(mapped_.get(), 0, record);
}

void vol_handler::Bind(Fdisk::SimpleDisk* below, bool ownSectorSize, std::uint64_t sectorCount) {
  if (sectorCount == 0) sectorCount = GetDefaultSectorCount();
  const DiskGeometry& g = below ? *below->GetGeometry() : geometry_;
  // With no device below, g refers to geometry_ itself, which then simply keeps its value.
  const DiskGeometry copy = g;
  geometry_ = copy;
  if (below && !ownSectorSize) Fdisk::SimpleDisk::SetSectorSize(below->GetSectorSize());
  // The value passed is the last sector's index: 2048 sectors give 2047.
  SetSize(sectorCount - 1);  // a zero count gives the all-ones size of an empty device
  Common::Error dropped = AfterBind();  // the binding is made; the kind's own hook cannot undo it
}

// Leaves the same binding as CreateWith but creates nothing on the platform.
void vol_handler::BindAt(stddisk* disk, std::uint64_t firstSector, std::uint64_t sectorCount) {
  Bind(disk, false, sectorCount);
  firstSector_ = firstSector;
  diskNumber_ = disk ? disk->GetDiskNumber() : 0;
}

Common::Error vol_handler::SmartLock(std::uint32_t flags, std::uint32_t holderId, bool silent) {
  // The exact comparison counts a forced volume only when it holds no lock kind: state 4 counts, 5
  // does not. This pairs with the drop ReleaseLockFlags makes when the state returns to 4.
  if (lockState_ == kVolLockForced && (flags & 3) != 0) ++g_forced1;
  if ((lockState_ & kVolLockForced) != 0 && (flags & 2) != 0) ++g_forced2;

  // Only a volume with a library handle that holds no lock yet has to act;
  // any other counts as locked at once.
  Common::Error result;
  const bool toDo = GetLibraryHandle() != 0 && lockState_ == 0;
  if (toDo) result = Common::Error(CORVANE_HERE, Msg::Id::FdiskSmartLockPending, Msg::FdiskSmartLockPending);

  // Kind 0 is replaced by the new request while kind 1 stays: state 1 with flags 2 ends as 2,
  // state 2 with flags 1 ends as 3.
  lockState_ &= ~std::uint32_t{kVolLockKind0};
  bool noPrompt = lockRefused_;
  if (flags & 2) {
    noPrompt = true;
    quietLock_ = true;
    // Flags 3 therefore mean a kind 0 lock without a prompt, recorded as 1.
    if (flags & 1) flags &= ~std::uint32_t{2};
  }

  const bool progress = !silent && toDo;
  if (progress) LockProgressBegin(holderId);

  bool dismountedHere = false;
  bool forceNow = false;
  while (result.HasError()) {
    Common::Error lockError = VolLockFull();
    if (lockError.IsOk()) {
      result = Common::Error();
      break;
    }
    result = Common::Error(CORVANE_HERE, Msg::Id::FdiskSmartLockFailed, Msg::FdiskSmartLockFailed);
    result.AddError(lockError);
    if (noPrompt) break;

    int answer = 0;
    if (g_forceAll && g_forced1 != 0) {
      answer = kVolLockForceAll;
    } else {
      std::uint32_t volumeFlags = 0;
      Common::Error flagsError = VolGetFlags(volumeFlags);
      if (flagsError.HasError()) volumeFlags = 0;
      // A volume dismounted earlier is dismounted again without asking if bit 0 of its flags is
      // set. dismountedHere allows this once per call, so a lock that still fails reaches the
      // prompt.
      if (dismounted_ && (volumeFlags & 1) != 0 && !dismountedHere) {
        answer = kVolLockDismount;
      } else {
        std::u16string openFiles;
        Common::Error filesError = VolGetOpenFiles(openFiles);
        answer = FdiskHooks::VolumeLockPrompt(holderId, volumeFlags | (dismountedHere ? 0x4000u : 0u),
                                              openFiles.empty() ? nullptr : openFiles.c_str(), result);
      }
    }

    // Going on without the lock counts as success, so the kind bits are recorded below;
    // lockRefused_ makes later failures on this volume return without a prompt.
    if (answer == kVolLockGoOn) {
      result = Common::Error();
      lockRefused_ = true;
      break;
    }
    if (answer == kVolLockForceAll || answer == kVolLockForceThis) {
      g_forceAll = answer == kVolLockForceAll;
      ++g_forced1;
      result = Common::Error();
      forceNow = true;
      break;
    }
    if (answer == kVolLockRetry) continue;
    if (answer == kVolLockDismount) {
      Common::Error umountError = VolUmount();
      if (umountError.HasError()) {
        result = Common::Error(CORVANE_HERE, Msg::Id::FdiskSmartLockDismount, Msg::FdiskSmartLockDismount);
        result.AddError(lockError);
      }
      dismounted_ = true;
      dismountedHere = true;
      continue;
    }
    break;  // abort and every other answer end with the error
  }

  if (progress) LockProgressEnd();
  if (result.IsOk()) {
    // The forced bit records that no platform lock is held: flags 1 give state 5, and
    // ReleaseLockFlags then skips VolUnlock.
    if (forceNow) lockState_ |= kVolLockForced;
    lockState_ |= flags & 3;
  }
  return result;
}

Common::Error vol_handler::ReleaseLockFlags(std::uint32_t mask) {
  const std::uint32_t old = lockState_;
  lockState_ &= ~mask;
  if (lockState_ == 0) dismounted_ = false;
  if ((lockState_ & 2) == 0) quietLock_ = false;
  // The platform unlock waits until the last bit is gone: releasing 1 from state 3 leaves 2 and
  // does not unlock.
  if ((old & kVolLockForced) == 0 && (old & 3) != 0 && GetLibraryHandle() != 0 && lockState_ == 0) {
    return VolUnlock();
  }
  // Reached when a forced volume gives up its last lock kind, for example 5 with mask 1 leaving 4;
  // going from 7 to 6 drops nothing.
  if ((old & kVolLockForced) != 0 && (old & ~std::uint32_t{kVolLockForced}) != 0 &&
      (lockState_ == 0 || lockState_ == kVolLockForced)) {
    DropForcedCounters();
  }
  return {};
}

Common::Error vol_handler::VolCreate(holder* h) {
  if (!h) return Common::Error(CORVANE_HERE, Msg::Id::FdiskVolCreateNoHolder, Msg::FdiskVolCreateNoHolder);
  VolumeCreateRecord record;
  record.firstSector = h->FirstSector();
  record.sectorCount = h->SectorCount();
  record.typeGuid = h->GetGptTypeGuid();
  // Other holders keep zero attributes, a zero partition GUID and an empty name in the record; a
  // failed name read stops before anything is created.
  if (dynamic_cast<GptBaseHolder*>(h)) {
    record.gptAttributes = h->GetGptAttributes();
    record.partitionGuid = h->GetPartitionGuid().value_or(GuidBytes{});
    if (Common::Error named = h->GetPartitionName(record.name); named.HasError()) return named;
  }
  return CreateWith(h->Disk(), h->GetLetter(), record);
}
