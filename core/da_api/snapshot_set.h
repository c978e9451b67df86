// Partitions of a disk copy's source that are read through volume snapshots
// instead of being locked: a volume in use by the system stays usable while
// its data is copied as it was at one moment.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "core/common/error.h"

struct DaContext;
namespace Fdisk {
class SimpleDisk;
}

class holder;

struct DaSnapshotEntry {
  std::uint32_t uses = 0;
  // The snapshot's sector device once the snapshots are taken; null before,
  // and when taking them failed.
  std::shared_ptr<Fdisk::SimpleDisk> disk;
};

class DaSnapshotSet {
 public:
  // Registers a source partition whose volume can be snapshotted; false (and
  // nothing registered) when it cannot: no snapshot from its volume, or no
  // file system detected without error. A registered volume gives up its
  // lock, the snapshot stands in for it.
  bool Register(holder* h);
  bool Contains(std::uint32_t holderId) const { return entries_.count(holderId) != 0; }
  // Takes the snapshots of every used entry together, once; later calls
  // answer the first outcome. `copyFlags` prepares every snapshot.
  [[nodiscard]] Common::Error TakeAll(std::uint32_t copyFlags);
  // The entry's snapshot device (null when none was taken).
  Fdisk::SimpleDisk* DiskOf(std::uint32_t holderId) const;
  // One use fewer; the entry goes at no use.
  void Release(std::uint32_t holderId);
  // Every use ends (the snapshots go) and the update flag clears.
  void Reset();

  bool updateFsNone = false;

 private:
  std::map<std::uint32_t, DaSnapshotEntry> entries_;
  bool attempted_ = false;
  Common::Error outcome_;
};

DaSnapshotSet& DaSnapshots();

// Called by the flush: a plain copy whose source is read through a snapshot
// is marked as taking no file-system update.
void DaCopySnapshotsUpdateFSNone(DaContext& ctx);
