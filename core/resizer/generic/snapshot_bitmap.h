// Snapshots that know which blocks their file systems use. For a backup of
// live volumes the engine snapshots them, reads each file system through its
// snapshot and hands the snapshot the file system's used-block bitmap, so
// that only those blocks need to be kept and read; every snapshot is then
// wrapped in a sector device that carries the bitmap. SnapshotEmulation is
// the read-only stand-in for a snapshot of a partition that needs none.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "core/fdisk/ver2/snapshot_volume.h"
#include "core/resizer/generic/fs_processor.h"
#include "core/resizer/library/bitmap.h"
#include "core/resizer/library/block_remap.h"

namespace resizer {

// Fdisk::SnapshotVolume::Control mode that starts the snapshot (or the set it
// is taken with) before its file system is read.
inline constexpr std::uint32_t kSnapshotPrepare = 2;

// A snapshot with the used-block bitmap of its file system. Reads go to the
// snapshot.
class VirtualPartitionImageImpl : public VirtualPartitionImage {
 public:
  // Takes both over.
  VirtualPartitionImageImpl(std::unique_ptr<Fdisk::SnapshotVolume> volume, Bitmap bitmap);

  Common::Error IoOp(std::uint32_t op, std::uint64_t firstSector, void* buffer, std::uint64_t count) override;
  std::uint64_t Query(std::uint32_t a, std::uint64_t b, std::uint64_t c, std::uint64_t d, std::uint64_t e,
                      std::uint64_t f) override {
    return volume_->Query(a, b, c, d, e, f);
  }
  Fdisk::DeviceIdentity GetDeviceIdentity() const override { return volume_->GetDeviceIdentity(); }
  Common::Error Read(std::uint64_t firstSector, void* buffer, std::uint64_t count) override;

  const Bitmap& UsedBlocks() const { return bitmap_; }
  Fdisk::SnapshotVolume& Volume() const { return *volume_; }

 private:
  std::unique_ptr<Fdisk::SnapshotVolume> volume_;
  Bitmap bitmap_;
};

// One volume of InitSnapshotBitmap: its snapshot (taken over by the image),
// on success the image, and the number whose decimal text starts the paths
// that the refinement's walk hands the filter.
struct SnapshotBitmapEntry {
  std::unique_ptr<Fdisk::SnapshotVolume> volume;
  std::unique_ptr<VirtualPartitionImageImpl> image;
  std::uint32_t startId = 0;
};

// Kinds to detect among, whether page files count as unused, and the filter
// of a file-level backup (none: no refinement).
struct SnapshotBitmapOptions {
  std::uint32_t candidateKinds = 0;
  bool excludePagefiles = false;
  BackupFileFilter* visitor = nullptr;
  // The volumes are copied from their images without a restore's fix-up:
  // the bitmaps keep every block the copy reads (superblock and descriptor
  // copies included). False only when every volume written from the images
  // gets the fix-up.
  bool keepRebuildableBlocks = true;
};

// Snapshots the volumes, a set of volumes whose snapshots are taken together
// once, tells every snapshot its file system's used blocks, and wraps each
// in an image. With a filter, every volume whose snapshot takes bitmaps and
// whose file system can be walked (ext2/3/4, NTFS, FAT) is walked again
// through its snapshot: the blocks of what the filter keeps are read ahead
// through the snapshot and leave the image's bitmap, which then holds the
// used blocks that the backup leaves out. Returns the first error; entries
// wrapped before it keep their images.
[[nodiscard]] Common::Error InitSnapshotBitmap(std::span<SnapshotBitmapEntry> entries,
                                               const SnapshotBitmapOptions& options);

// Detects the file system on the snapshot and hands the snapshot its
// used-block bitmap (InvalidFileSystem when nothing is recognised); a
// snapshot without bitmap support is told that every sector is used.
// `record` receives the detected information and `bitmap` the used blocks.
// Throws.
// With `keepRebuildable` (the default) the bitmap keeps the blocks a
// restore's fix-up would rebuild (FSProcessor::SetKeepRebuildableBlocks).
void SetSnapshotBitmap(Fdisk::SnapshotVolume& volume, std::uint32_t candidateKinds, bool excludePagefiles,
                       PartitionParameters& record, Bitmap& bitmap, bool keepRebuildable = true);

// The refinement of one volume: walks its file system with the filter and
// hands the kept blocks to UpdateSnapshotBitmap. `record` holds what the
// first detection found. Throws.
void RefineSnapshotBitmap(Fdisk::SnapshotVolume& volume, BackupFileFilter* visitor, std::uint32_t startId,
                          bool excludePagefiles, PartitionParameters& record, Bitmap& snapshotBitmap);

// For each run of blocks set in both bitmaps: reads the run on the volume
// without a destination (so that a snapshot may keep it in its cache), then
// clears it in `snapshotBitmap`. `fsBitmap` is emptied at the end. Throws
// ReadError.
void UpdateSnapshotBitmap(Fdisk::SimpleDisk& volume, std::uint32_t sectorsPerBlock, std::uint64_t regionStart,
                          Bitmap& snapshotBitmap, Bitmap& fsBitmap);

// A read-only snapshot of a partition that needs no snapshot: reads go to the
// partition's own sectors of the base disk.
class SnapshotEmulation : public Fdisk::SnapshotVolume {
 public:
  explicit SnapshotEmulation(const PartitionParameters& partition);

  Common::Error IoOp(std::uint32_t op, std::uint64_t firstSector, void* buffer, std::uint64_t count) override;
  Common::Error Control(std::uint32_t flags) override {
    (void)flags;
    return {};
  }
  Fdisk::DeviceIdentity GetDeviceIdentity() const override;
  // The changed-sector queries go to the attached tracker (none: the base
  // snapshot volume's answer).
  void AttachChangeTracker(Fdisk::ChangeBlockTracker* tracker) { tracker_ = tracker; }
  std::string GetTrackingId() override;
  Common::Error GetChangedSectors(const std::string& since, Fdisk::SectorRange range,
                                  std::vector<Fdisk::SectorRange>& changed) override;

 private:
  Fdisk::SimpleDisk* baseDisk_;
  Fdisk::ChangeBlockTracker* tracker_ = nullptr;
  std::uint64_t start_;
};

}  // namespace resizer
