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

Common::Error SnapshotVolume::CollectExt2Bitmap() {
  return Common::Error(CORVANE_HERE, Msg::Id::SnapExt2NotSupported, Msg::SnapExt2NotSupported);
}

Common::Error SnapshotVolume::GetVolumeList(std::map<std::uint32_t, SnapshotVolume*>& volumes) {
  volumes.clear();
  return Common::Error(CORVANE_HERE, Msg::Id::SnapVolumeListNotSupported, Msg::SnapVolumeListNotSupported);
}

real_snapshot_volume::real_snapshot_volume(smart_op_disk* device) : device_(device) {
  if (!device_) return;
  if (auto* volume = dynamic_cast<vol_handler*>(device_)) volume->AddRef();
  firstSector_ = device_->GetStartOffset();
  diskNumber_ = device_->GetDiskNumber();
  holderId_ = device_->GetHolderId();
  sectorSize_ = device_->GetSectorSize();
  size_ = device_->GetSize();
  geometry_ = *device_->GetGeometry();
}

real_snapshot_volume::~real_snapshot_volume() {
  if (auto* volume = dynamic_cast<vol_handler*>(device_)) volume->ReleaseRef();
  device_ = nullptr;
}

int real_snapshot_volume::AskIoError(std::uint64_t sector, const Common::Error& error) {
  return FdiskHooks::IoErrorPrompt(diskNumber_, Fdisk::kIoRead, firstSector_ + sector, holderId_, error);
}

}  // namespace Fdisk
