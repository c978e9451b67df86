/*
 * Keeps a use count and, once taken, a snapshot device for each source partition, keyed by holder
 * id. Register comes first and collects the volumes, TakeAll then snapshots them together, DiskOf
 * hands out the devices, and Release or Reset ends the uses. The outcome of the first TakeAll is
 * remembered and holds until the set is empty again.
 */
#include "core/da_api/snapshot_set.h"

#include <cstdio>
#include <utility>
#include <vector>

#include "core/da_api/context.h"
#include "core/da_api/errors.h"
#include "core/da_api/fs_records.h"
#include "core/da_api/holder_data.h"
#include "core/da_api/kind_map.h"
#include "core/da_api/params.h"
#include "core/fdisk/holder.h"
#include "core/fdisk/queries.h"
#include "core/fdisk/volume.h"
#include "core/resizer/generic/snapshot_bitmap.h"

namespace {

// The unlock that gives up both lock kinds, forced or not.
constexpr std::uint32_t kUnlockForSnapshot = kVolLockKind0 | kVolLockForced;

}  // namespace

bool DaSnapshotSet::Register(holder* h) {
  vol_handler* volume = h ? h->VolHandler() : nullptr;
  if (!volume || !volume->CanSnapshot()) return false;
  std::shared_ptr<virt_fs> data = GetHolderUserData(h);
  DaFsRecord* record = data ? data->Description() : nullptr;
  if (!record || record->params.kind == resizer::kFSNone || record->params.error.HasError()) return false;
  // The lock goes only after every check has passed, so a refused holder keeps the one it has.
  h->UnlockVolume(kUnlockForSnapshot);
  // A holder registered twice has two uses and needs two Release calls before its entry goes.
  ++entries_[h->GetId()].uses;
  return true;
}

Common::Error DaSnapshotSet::TakeAll(std::uint32_t copyFlags) {
  // A failure is remembered as well, and a holder registered after the first attempt gets no
  // device until the set has been emptied and filled again.
  if (attempted_) return outcome_;
  attempted_ = true;
  std::vector<std::uint32_t> ids;
  std::vector<resizer::SnapshotBitmapEntry> work;
  for (const auto& [id, entry] : entries_) {
    if (entry.uses == 0) continue;
    holder* h = FindHolderById(id);
    vol_handler* volume = h ? h->VolHandler() : nullptr;
    std::unique_ptr<Fdisk::SnapshotVolume> snapshot(volume ? volume->CreateSnapshotVolume() : nullptr);
    if (!snapshot) {
      // Without a snapshot the volume has neither lock nor snapshot.
      outcome_ = DaMakeError(CORVANE_HERE, Msg::Id::DaNoLock);
      return outcome_;
    }
    // Returning here destroys the snapshot objects gathered so far, and no entry has received a
    // device yet.
    if (Common::Error prepared = snapshot->Control(copyFlags); prepared.HasError()) {
      outcome_ = std::move(prepared);
      return outcome_;
    }
    ids.push_back(id);
    work.push_back({std::move(snapshot), nullptr});
  }
  if (work.empty()) return outcome_;
  resizer::SnapshotBitmapOptions options;
  options.candidateKinds = kDaAllCandidateKinds;
  // The copies read the volumes through their snapshots block for block and
  // run no restore fix-up: the snapshots keep the superblock and descriptor
  // copies too.
  options.keepRebuildableBlocks = true;
  outcome_ = resizer::InitSnapshotBitmap(work, options);
  if (outcome_.HasError()) return outcome_;
  // Both vectors grew in the same pass, so index i names the same volume in each. Images move into
  // the entries only after the whole set succeeded, so DiskOf never sees part of a set.
  for (std::size_t i = 0; i < work.size(); ++i) entries_[ids[i]].disk = std::move(work[i].image);
  return outcome_;
}

Fdisk::SimpleDisk* DaSnapshotSet::DiskOf(std::uint32_t holderId) const {
  auto it = entries_.find(holderId);
  return it == entries_.end() ? nullptr : it->second.disk.get();
}

void DaSnapshotSet::Release(std::uint32_t holderId) {
  auto it = entries_.find(holderId);
  if (it == entries_.end()) return;
  // With two uses the first call leaves one and keeps the entry; the second erases it, and with it
  // the set's reference to the device.
  if (it->second.uses > 0) --it->second.uses;
  if (it->second.uses == 0) entries_.erase(it);
  // The next copy takes its own snapshots.
  if (entries_.empty()) {
    attempted_ = false;
    outcome_ = Common::Error();
  }
}

void DaSnapshotSet::Reset() {
  entries_.clear();
  attempted_ = false;
  outcome_ = Common::Error();
  updateFsNone = false;
}

DaSnapshotSet& DaSnapshots() {
  static DaSnapshotSet set;
  return set;
}

void DaCopySnapshotsUpdateFSNone(DaContext& ctx) {
  if (ctx.tmp || !ctx.data || ctx.target.kind != resizer::kFSNone) return;
  holder* source = DaParams().sourcePartition.Resolve();
  if (!source || !DaSnapshots().Contains(source->GetId()) || !ctx.data->Description()) return;
  // Release doesn't clear this flag, not even when the last entry goes; only Reset does.
  DaSnapshots().updateFsNone = true;
  std::fputs(" * CopySnapshotsUpdateFSNone: Set *\n", stderr);
}
