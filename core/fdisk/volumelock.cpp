#include "core/fdisk/volumelock.h"

#include "core/fdisk/computer.h"
#include "core/fdisk/engine.h"
#include "core/fdisk/holder.h"
#include "core/fdisk/queries.h"
#include "core/fdisk/stddisk.h"
#include "core/fdisk/volume.h"

std::uint32_t holder::GetVolumeLockState() const { return volume_ ? volume_->LockState() : 2; }

bool holder::IsVolumeLocked() const { return volume_ && vol_handler::IsLocked(volume_->LockState()); }

bool holder::LockVolume(std::uint32_t flags, bool silent) { return LockHandler(volume_, flags, silent); }

bool holder::LockHandler(vol_handler* handler, std::uint32_t flags, bool silent) {
  if (!handler) return true;
  stddisk* disk = disk_;
  stddisk* bios = GetFirstBiosDiskOf(disk);
  bool ok = true;
  // The disk shares come first, so that no volume is locked on a disk that
  // another program holds.
  if ((flags & 3) != 0 && (flags & 4) == 0) {
    if (bios && bios != disk && !stddisk::LockWithPrompt(bios, flags)) ok = false;
    if (ok && !stddisk::LockWithPrompt(disk, flags)) ok = false;
  }
  if (ok) {
    // The partition's own volume: its user data follows the volume's write
    // counter from here, so that what is written under the lock is seen as
    // a change once it is released.
    if (handler == volume_ && flags != 0 && !vol_handler::IsLocked(handler->LockState())) {
      if (std::shared_ptr<user_holder_data> data = GetUserData()) data->ResyncWriteCounter();
    }
    ok = handler->SmartLock(flags, GetId(), silent).IsOk();
  }
  stddisk::ReleaseLocks(disk);
  return ok;
}

void holder::UnlockVolume(std::uint32_t flags) { UnlockHandler(volume_, flags); }

void holder::UnlockHandler(vol_handler* handler, std::uint32_t flags) {
  // An unlock that the volume refuses leaves its lock to the next unlock-all;
  // the disk's shares are released either way.
  if (handler) {
    const bool wasLocked = vol_handler::IsLocked(handler->LockState());
    Common::Error dropped = handler->ReleaseLockFlags(flags);  // see above: the next unlock-all retries
    // The lock is gone: the user data compares against the volume's live
    // counter again.
    if (handler == volume_ && wasLocked && !vol_handler::IsLocked(handler->LockState())) {
      if (std::shared_ptr<user_holder_data> data = GetUserData()) data->ResetWriteCounter();
    }
  }
  stddisk::ReleaseLocks(disk_);
}

namespace {

bool HasLockedVolume(stddisk* disk, bool occupyingOnly) {
  for (holder* h = disk->CurrentHolders().first; h; h = h->Next()) {
    if (occupyingOnly && !h->OccupiesSpace() && !h->WantsTableVolume()) continue;
    if (h->IsVolumeLocked()) return true;
    vol_handler* table = h->GetTableVolHandler();
    if (table && vol_handler::IsLocked(table->LockState())) return true;
  }
  return false;
}

}  // namespace

void stddisk::ReleaseLocks(stddisk* disk) {
  if (!disk) return;
  stddisk* bios = GetFirstBiosDiskOf(disk);
  if (bios) {
    bool needed = false;
    for (stddisk* d = bios->GetComputer() ? bios->GetComputer()->FirstDisk() : bios; d && !needed; d = d->NextDisk()) {
      if (d->IsBiosDisk()) needed = HasLockedVolume(d, d != bios);
    }
    if (!needed) bios->ReleaseShared();
  }
  if (disk != bios && !HasLockedVolume(disk, false)) disk->ReleaseShared();
}

std::uint32_t CountUnlockedVolumes(stddisk* disk) {
  std::uint32_t n = 0;
  if (!disk) return 0;
  for (holder* h = disk->CurrentHolders().first; h; h = h->Next()) n += h->GetVolumeLockState() == 0;
  return n;
}

bool LockVolumesOfDisk(stddisk* disk, std::uint32_t flags, const bool* stop, bool silent, HolderFilter filter,
                       void* data) {
  if (!disk) return true;
  LockProgressCounter* progress = GetLockProgressCounter();
  if (!silent) {
    progress->done = 0;
    progress->total = CountUnlockedVolumes(disk);
  }
  holder* failedAt = nullptr;
  for (holder* h = disk->CurrentHolders().first; h; h = h->Next()) {
    if (stop && *stop) break;
    if (filter && !filter(h, data)) continue;
    if (!h->LockVolume(flags, false) && (flags & 1) != 0) {
      failedAt = h;
      break;
    }
  }
  if (!silent && progress->total != 0) {
    FdiskHooks::LockProgress(0, progress->total, progress->total, 0);
    progress->done = progress->total = 0;
  }
  if (!failedAt) return true;
  UnlockVolumesUpTo(disk, (flags & 1) ? flags & ~2u : flags, filter, data, failedAt);
  return false;
}

void UnlockVolumesUpTo(stddisk* disk, std::uint32_t flags, HolderFilter filter, void* data, holder* stopAt) {
  if (!disk) return;
  for (holder* h = disk->CurrentHolders().first; h && h != stopAt; h = h->Next()) {
    if (!filter || filter(h, data)) h->UnlockVolume(flags);
  }
}

void UnlockAllVolumes(std::uint32_t flags) {
  for (holder* h = NextHolder(nullptr); h; h = NextHolder(h)) {
    h->UnlockVolume(flags);
    if (vol_handler* table = h->GetTableVolHandler()) {
      Common::Error dropped = table->ReleaseLockFlags(flags);  // an unlock that fails leaves nothing to do
      stddisk::ReleaseLocks(h->Disk());
    }
  }
}
