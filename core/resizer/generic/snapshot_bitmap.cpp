// Snapshot bitmaps: the snapshot sets, the used-block bitmaps handed to the
// snapshots, the image that carries a snapshot with its bitmap, and the
// read-only snapshot emulation of a partition.
#include "core/resizer/generic/snapshot_bitmap.h"

#include <vector>

#include "core/resizer/generic/operation.h"
#include "core/resizer/library/errors.h"
#include "core/resizer/library/memory.h"
#include "messages/core_resizer.h"

namespace resizer {

// InitSnapshotBitmap drives the work in three passes over its entries. The first groups volumes
// whose snapshots are taken together, starts each group's snapshot and has SetSnapshotBitmap
// detect the file system and fill a record and a bitmap. The second, run when there is a filter,
// reuses that record and clears blocks from that bitmap. The last moves each volume and its bitmap
// into an image. Both file system passes go through RunOnSnapshot, which also yields the sector
// where block 0 starts.
VirtualPartitionImageImpl::VirtualPartitionImageImpl(std::unique_ptr<Fdisk::SnapshotVolume> volume, Bitmap bitmap)
    : volume_(std::move(volume)), bitmap_(std::move(bitmap)) {
  // GetSize() is the number of the last sector, not a count, so it is copied as it stands; code
  // that needs the count adds 1.
  SetSectorSize(volume_->GetSectorSize());
  SetSize(volume_->GetSize());
  const DiskGeometry* g = volume_->GetGeometry();
  if (g) SetGeometry(g->sectorsPerTrack, g->highestHead);
}

Common::Error VirtualPartitionImageImpl::IoOp(std::uint32_t op, std::uint64_t firstSector, void* buffer,
                                              std::uint64_t count) {
  return volume_->IoOp(op, firstSector, buffer, count);
}

Common::Error VirtualPartitionImageImpl::Read(std::uint64_t firstSector, void* buffer, std::uint64_t count) {
  return volume_->IoOp(Fdisk::kIoRead, firstSector, buffer, count);
}

namespace {

// Runs an operation on the file system of the snapshot, with `record` as its
// source and destination, and hands out its used-block bitmap; `set` chooses
// the operation. Returns the first sector of the block area (the last
// metadata region's start).
template <typename Set>
std::uint64_t RunOnSnapshot(Fdisk::SnapshotVolume& volume, PartitionParameters& record, Bitmap& bitmap,
                            bool excludePagefiles, Set set) {
  NumberArray regions;
  {
    // `op` holds bare pointers to `record`, `bitmap` and `regions`, so all three are declared
    // outside this block and outlive it.
    SetDrive drive(record, &volume);
    Operation op;
    op.source = &record;
    op.destination = &record;
    op.bitmap = &bitmap;
    op.metadataRegions = &regions;
    op.excludePagefiles = excludePagefiles ? 1 : 0;
    op.endStep = kFullProgressRange;
    set(op);
    op.Execute();
  }
  // With no regions reported the block area starts at sector 0.
  return regions.Count() ? regions.Get(regions.Count() - 1) : 0;
}

}  // namespace

void SetSnapshotBitmap(Fdisk::SnapshotVolume& volume, std::uint32_t candidateKinds, bool excludePagefiles,
                       PartitionParameters& record, Bitmap& bitmap, bool keepRebuildable) {
  // On this path `record` and `bitmap` stay as the caller passed them. InitSnapshotBitmap repeats
  // this check before refining, since there is nothing to refine here.
  if (!volume.IsBitmapSupported()) {
    // Every sector counts as used.
    const Common::Error e = volume.SetBitmap(0, 1, volume.GetSize() + 1, nullptr);
    if (e.HasError()) throw SnapshotFailed(CORVANE_HERE, e);
    return;
  }
  record.candidateKinds = candidateKinds;
  const std::uint64_t dataStart = RunOnSnapshot(volume, record, bitmap, excludePagefiles, [&](Operation& op) {
    op.flags = kOpSnapshotBitmapRead;
    op.keepRebuildableBlocks = keepRebuildable ? 1 : 0;
  });
  // Checked before the bitmap is handed over, because the block size and the bits mean nothing
  // without a recognised file system.
  if (record.kind == 0) throw InvalidFileSystem(CORVANE_HERE);
  const Common::Error e = volume.SetBitmap(dataStart, record.sectorsPerBlock, bitmap.BitCount(), bitmap.Bits());
  if (e.HasError()) throw SnapshotFailed(CORVANE_HERE, e);
}

void UpdateSnapshotBitmap(Fdisk::SimpleDisk& volume, std::uint32_t sectorsPerBlock, std::uint64_t regionStart,
                          Bitmap& snapshotBitmap, Bitmap& fsBitmap) {
  // Blocks past the end of the shorter bitmap are not read and keep their bits in
  // `snapshotBitmap`.
  const std::uint32_t bits = std::min(snapshotBitmap.BitCount(), fsBitmap.BitCount());
  std::uint32_t b = 0;
  while (b < bits) {
    if (!snapshotBitmap.IsSet(b) || !fsBitmap.IsSet(b)) {
      ++b;
      continue;
    }
    // Neighbouring blocks are joined into one read. With 8 sectors per block and a region start of
    // 100, blocks 3 to 5 give b = 3 and end = 6, so 24 sectors are read from sector 124.
    std::uint32_t end = b + 1;
    while (end < bits && snapshotBitmap.IsSet(end) && fsBitmap.IsSet(end)) ++end;
    // Widened before multiplying: block 600,000,000 at 8 sectors per block is already past 32
    // bits.
    const std::uint64_t first = regionStart + std::uint64_t{b} * sectorsPerBlock;
    const std::uint64_t count = std::uint64_t{end - b} * sectorsPerBlock;
    const Common::Error e = volume.IoOp(Fdisk::kIoRead, first, nullptr, count);
    if (e.HasError()) throw ReadError(CORVANE_HERE, e);
    // Cleared after the read succeeded, so when a read fails its run and the later ones are still
    // set.
    snapshotBitmap.SetRange(b, end, false);
    b = end;
  }
  fsBitmap = Bitmap();
}

namespace {

// The kinds whose processors walk their directory trees.
bool WalksDirectoryTree(std::uint32_t kind) {
  switch (kind) {
    case kFSExt4:
    case kFSExt3:
    case kFSExt2:
    case kFSNTFS:
    case kFSFAT16:
    case kFSFAT32:
      return true;
    default:
      return false;
  }
}

}  // namespace

void RefineSnapshotBitmap(Fdisk::SnapshotVolume& volume, BackupFileFilter* visitor, std::uint32_t startId,
                          bool excludePagefiles, PartitionParameters& record, Bitmap& snapshotBitmap) {
  // `filter` is reached through `filterArg` while the operation runs; both live until
  // RunOnSnapshot has returned.
  Bitmap kept;
  Bitmap filter;
  const FileFilterArg filterArg{&filter};
  const std::uint64_t dataStart = RunOnSnapshot(volume, record, kept, excludePagefiles, [&](Operation& op) {
    op.flags = kOpUpdateSnapshot;
    op.visitor = visitor;
    op.startId = startId;
    op.fileFilter = &filterArg;
  });
  UpdateSnapshotBitmap(volume, record.sectorsPerBlock, dataStart, snapshotBitmap, kept);
}

Common::Error InitSnapshotBitmap(std::span<SnapshotBitmapEntry> entries, const SnapshotBitmapOptions& options) {
  NewHandler handler;
  // Volumes leave `entries` in the last loop alone, so an error from detection or refinement
  // returns with each entry still owning its volume.
  try {
    if (entries.empty()) ThrowInternalError(CORVANE_HERE, Msg::ResizerIntInvalidArgument);
    for (const SnapshotBitmapEntry& entry : entries) {
      if (!entry.volume) ThrowInternalError(CORVANE_HERE, Msg::ResizerIntInvalidArgument);
    }
    // Kept by entry index, because refinement needs the record and bitmap that the first pass
    // produced.
    struct Work {
      PartitionParameters record;
      Bitmap bitmap;
      bool done = false;
    };
    std::vector<Work> work(entries.size());
    for (std::size_t d = 0; d < entries.size(); ++d) {
      if (work[d].done) continue;
      // The group: d and every later volume whose snapshot is taken with d's.
      std::vector<std::size_t> group{d};
      for (std::size_t i = d + 1; i < entries.size(); ++i) {
        // If volume 0 of three accepts volume 2 but not volume 1, the groups are {0, 2} and {1},
        // and the outer loop skips 2 as done.
        if (!work[i].done && entries[d].volume->JoinSnapshot(entries[i].volume.get())) group.push_back(i);
      }
      // One call on the group's first volume serves the whole group, so it comes after every join
      // and before any member's file system is read.
      const Common::Error e = entries[d].volume->Control(kSnapshotPrepare);
      if (e.HasError()) throw SnapshotFailed(CORVANE_HERE, e);
      for (const std::size_t m : group) {
        SetSnapshotBitmap(*entries[m].volume, options.candidateKinds, options.excludePagefiles, work[m].record,
                          work[m].bitmap, options.keepRebuildableBlocks);
        work[m].done = true;
      }
    }
    if (options.visitor) {
      for (std::size_t i = 0; i < entries.size(); ++i) {
        // Volumes skipped here keep the bitmap of the first pass unchanged in their image.
        if (!entries[i].volume->IsBitmapSupported() || !WalksDirectoryTree(work[i].record.kind)) continue;
        RefineSnapshotBitmap(*entries[i].volume, options.visitor, entries[i].startId, options.excludePagefiles,
                             work[i].record, work[i].bitmap);
      }
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
      entries[i].image = std::make_unique<VirtualPartitionImageImpl>(std::move(entries[i].volume),
                                                                     std::move(work[i].bitmap));
    }
  } catch (const Common::Error& error) {
    return error;
  } catch (const std::bad_alloc&) {
    return NotEnoughMemory(CORVANE_HERE);
  }
  return {};
}

SnapshotEmulation::SnapshotEmulation(const PartitionParameters& partition)
    : baseDisk_(partition.disk), start_(partition.startSector) {
  if (!baseDisk_ || partition.partitionSectors == 0) ThrowInternalError(CORVANE_HERE, Msg::ResizerIntInvalidArgument);
  SetSectorSize(baseDisk_->GetSectorSize());
  // A partition of 1000 sectors gets size 999; zero sectors would wrap round to a huge size, hence
  // the check above.
  SetSize(partition.partitionSectors - 1);
  const DiskGeometry* g = baseDisk_->GetGeometry();
  if (g) SetGeometry(g->sectorsPerTrack, g->highestHead);
}

Common::Error SnapshotEmulation::IoOp(std::uint32_t op, std::uint64_t firstSector, void* buffer,
                                      std::uint64_t count) {
  if (op != Fdisk::kIoRead) return InternalError(CORVANE_HERE, Msg::ResizerIntOnlyRead);
  if (count == 0) return {};
  // Reads stay inside the partition: its neighbours are not part of it.
  if (firstSector > GetSize() || count > GetSize() + 1 - firstSector) {
    // With a size of 999, a read from sector 990 may take 10 sectors and 11 end up here. Testing
    // the start first keeps the subtraction from wrapping, and no sum of start and count can
    // overflow.
    return InternalError(CORVANE_HERE, Msg::ResizerIntReadOutsidePartition);
  }
  return baseDisk_->IoOp(Fdisk::kIoRead, start_ + firstSector, buffer, count);
}

Fdisk::DeviceIdentity SnapshotEmulation::GetDeviceIdentity() const {
  Fdisk::DeviceIdentity identity = baseDisk_->GetDeviceIdentity();
  // The base disk's offset moves to the partition's start: sector 2048 with 512-byte sectors adds
  // 1,048,576 bytes. An unknown identity is passed on untouched.
  if (identity.kind != Fdisk::kDeviceIdentityUnknown) identity.byteOffset += start_ * GetSectorSize();
  return identity;
}

std::string SnapshotEmulation::GetTrackingId() {
  return tracker_ ? tracker_->GetTrackingId() : SnapshotVolume::GetTrackingId();
}

Common::Error SnapshotEmulation::GetChangedSectors(const std::string& since, Fdisk::SectorRange range,
                                                   std::vector<Fdisk::SectorRange>& changed) {
  // The range is passed on as given, without adding `start_`, unlike the sector numbers in IoOp.
  if (tracker_) return tracker_->GetChangedSectors(since, range, changed);
  return SnapshotVolume::GetChangedSectors(since, range, changed);
}

}  // namespace resizer
