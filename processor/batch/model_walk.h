// How the batch text's writer and reader walk the classic model: disks in
// model order, each disk's current holders in position order, and the
// façade's file-system record of a partition.
#pragma once

#include <cstdint>

#include "core/da_api/fs_records.h"
#include "core/da_api/holder_data.h"
#include "core/fdisk/holder.h"
#include "core/fdisk/stddisk.h"
#include "core/fdisk/volume.h"

namespace batch {

// Calls `visit` for every holder of the disk's current list.
template <typename Visit>
void ForEachHolder(stddisk* disk, Visit&& visit) {
  for (holder* h = disk->CurrentHolders().first; h;) {
    holder* next = h->Next();
    visit(h);
    h = next;
  }
}

inline DaFsRecord* FsRecordOf(holder* h) {
  std::shared_ptr<virt_fs> data = GetHolderUserData(h);
  return data ? data->Description() : nullptr;
}

// A holder's volume counts as locked only when the holder has a volume: a
// holder without one has nothing to lock again on replay.
inline bool HasLockedVolume(const holder* h) { return h->VolHandler() && h->VolHandler()->LockState() != 0; }

// Flags of a volume line.
enum BatchLockFlag : std::uint32_t {
  kBatchLocked = 1u << 0,
  kBatchInArchiveIndex = 1u << 1,
  kBatchSpecialLock = 1u << 2,
};
enum BatchCheckFlag : std::uint32_t {
  kBatchCheckPending = 1u << 0,
  kBatchCheckStopsOnError = 1u << 1,
};

}  // namespace batch
