/*
 * Holds the shared parts of snapshot volumes: default answers that refuse optional services, the
 * base that ties a snapshot to a real device, and two helpers. RebaseRanges turns device sector
 * ranges into volume ones, and CollectExt2BitmapFrom checks a request, then reads the groups'
 * bitmap blocks from a disk and merges them into one bitmap for the volume. Refusals that have an
 * output clear it first, so no stale result is left beside the error.
 */
#include "core/fdisk/ver2/snapshot_volume.h"

#include <algorithm>

#include "core/fdisk/engine.h"
#include "core/fdisk/volume.h"
#include "messages/core_fdisk_windows.h"

namespace Fdisk {

void RebaseRanges(std::vector<SectorRange>& ranges, std::uint64_t first) {
  std::vector<SectorRange> kept;
  kept.reserve(ranges.size());
  for (const SectorRange& r : ranges) {
    // The end is computed without overflow: a range is never longer than
    // what lies past its first sector.
    const std::uint64_t room = ~std::uint64_t{0} - r.first;
    const std::uint64_t count = std::min(r.count, room);
    // With first = 100, {90, 10} ends at 100 and is dropped, {50, 100} becomes {0, 50}, and {120,
    // 10} becomes {20, 10}.
    if (r.first + count <= first) continue;
    if (r.first < first) {
      kept.push_back({0, r.first + count - first});
    } else {
      kept.push_back({r.first - first, count});
    }
  }
  ranges = std::move(kept);
}

Common::Error ChangeBlockTracker::GetChangedSectors(const std::string&, SectorRange, std::vector<SectorRange>& changed) {
  changed.clear();
  return Common::Error(CORVANE_HERE, Msg::Id::SnapCbtNotSupported, Msg::SnapCbtNotSupported);
}

Common::Error SnapshotVolume::AllocateSharedMemory() {
  return Common::Error(CORVANE_HERE, Msg::Id::SnapAllocSequence, Msg::SnapAllocSequence);
}

Common::Error SnapshotVolume::SetSnapshotHandle(std::uint32_t) {
  return Common::Error(CORVANE_HERE, Msg::Id::SnapHandleNotSupported, Msg::SnapHandleNotSupported);
}

Common::Error SnapshotVolume::SetVssParams(const std::vector<VssParamRecord>&, std::uint32_t, const std::u16string&) {
  return Common::Error(CORVANE_HERE, Msg::Id::SnapVssNotSupported, Msg::SnapVssNotSupported);
}

Common::Error SnapshotVolume::GetInternalPath(std::u16string& path) {
  path.clear();
  return Common::Error(CORVANE_HERE, Msg::Id::SnapInternalPathNotSupported, Msg::SnapInternalPathNotSupported);
}

Common::Error SnapshotVolume::CollectExt2Bitmap(const Ext2BitmapRequest&) {
  return Common::Error(CORVANE_HERE, Msg::Id::SnapExt2NotSupported, Msg::SnapExt2NotSupported);
}

Common::Error CollectExt2BitmapFrom(SimpleDisk& disk, const Ext2BitmapRequest& r) {
  const std::uint32_t sectorSize = disk.GetSectorSize();
  // The order matters: the zero tests come before the divisions, and firstDataBlock < blockCount
  // before the subtraction that would wrap. A group's bitmap must fit one block, 32768 bits for
  // 4096 bytes. The last test rounds up: 100000 blocks from block 0 at 32768 per group need 99999
  // / 32768 + 1 = 4 groups.
  const bool sound = r.bits && sectorSize != 0 && r.blockSize != 0 && r.blockSize % sectorSize == 0 &&
                     r.blocksPerGroup != 0 && r.blocksPerGroup <= std::uint64_t{r.blockSize} * 8 &&
                     r.groups.size() == r.groupCount && r.firstDataBlock < r.blockCount &&
                     (r.blockCount - r.firstDataBlock - 1) / r.blocksPerGroup + 1 == r.groupCount;
  const std::uint32_t sectorsPerBlock = sound ? r.blockSize / sectorSize : 0;
  const std::uint64_t lastSector = disk.GetSize();  // the highest sector number
  bool inside = sound;
  for (const Ext2BitmapGroup& g : r.groups)
    if (inside && !g.blockUninit &&
        (g.blockBitmap >= r.blockCount || (g.blockBitmap + 1) * sectorsPerBlock - 1 > lastSector))
      inside = false;
  if (!inside) return Common::Error(CORVANE_HERE, Msg::Id::SnapExt2NotSupported, Msg::SnapExt2NotSupported);
  std::vector<std::uint8_t> block(r.blockSize);
  for (std::uint32_t g = 0; g < r.groupCount; ++g) {
    if (r.groups[g].blockUninit) continue;
    // A failed read ends the walk with the bits of earlier groups already set.
    if (Common::Error e = disk.IoOp(kIoRead, r.groups[g].blockBitmap * sectorsPerBlock, block.data(), sectorsPerBlock);
        e.HasError())
      return e;
    const std::uint64_t first = r.firstDataBlock + std::uint64_t{g} * r.blocksPerGroup;
    // The last group may be short: in the 100000-block case group 3 starts at 98304 and has 1696
    // blocks, so later bits of its bitmap block are ignored.
    const std::uint64_t count = std::min<std::uint64_t>(r.blocksPerGroup, r.blockCount - first);
    for (std::uint64_t i = 0; i < count; ++i)
      if (block[i / 8] & (1u << (i % 8))) r.bits[(first + i) / 8] |= static_cast<std::uint8_t>(1u << ((first + i) % 8));
  }
  return {};
}

Common::Error SnapshotVolume::GetVolumeList(std::map<std::uint32_t, SnapshotVolume*>& volumes) {
  volumes.clear();
  return Common::Error(CORVANE_HERE, Msg::Id::SnapVolumeListNotSupported, Msg::SnapVolumeListNotSupported);
}

real_snapshot_volume::real_snapshot_volume(smart_op_disk* device) : device_(device) {
  if (!device_) return;
  // Only a vol_handler is counted; the destructor makes the same test, so the AddRef here is
  // matched by its ReleaseRef.
  if (auto* volume = dynamic_cast<vol_handler*>(device_)) volume->AddRef();
  firstSector_ = device_->GetStartOffset();
  diskNumber_ = device_->GetDiskNumber();
  holderId_ = device_->GetHolderId();
  sectorSize_ = device_->GetSectorSize();
  size_ = device_->GetSize();
  geometry_ = *device_->GetGeometry();
}

real_snapshot_volume::~real_snapshot_volume() {
  // The cast of a null device_ gives null, so nothing is released then.
  if (auto* volume = dynamic_cast<vol_handler*>(device_)) volume->ReleaseRef();
  device_ = nullptr;
}

int real_snapshot_volume::AskIoError(std::uint64_t sector, const Common::Error& error) {
  // The prompt gets the sector counted from the device's start offset: sector 10 of a volume
  // starting at 2048 is passed as 2058.
  return FdiskHooks::IoErrorPrompt(diskNumber_, Fdisk::kIoRead, firstSector_ + sector, holderId_, error);
}

}  // namespace Fdisk
