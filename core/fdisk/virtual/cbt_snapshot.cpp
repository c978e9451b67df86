/*
 * Presents a run of sectors of an emulated device as a read-only snapshot volume that can also
 * tell which sectors changed. Reads and queries are checked against the volume's length and
 * shifted by its first sector onto the device. Change queries take the same shift and go to the
 * composite mapper if there is one, otherwise to the disk that the owner opens by its id. The
 * tracking id comes from the same of these two sources, so it fits the change queries.
 */
#include "core/fdisk/virtual/cbt_snapshot.h"

#include "core/fdisk/virtual/emulated_reader.h"
#include "messages/core_fdisk.h"
#include "messages/core_fdisk_windows.h"

namespace VirtualDisks {

namespace {

class CBTSnapshotVolume : public Fdisk::SnapshotVolume {
 public:
  // Owner and device are held by reference and must outlive the volume.
  CBTSnapshotVolume(EmulatedComputerReader& owner, Fdisk::SimpleDisk& device, std::uint64_t first,
                    std::uint64_t count)
      : owner_(owner), device_(device), first_(first) {
    sectorSize_ = device.GetSectorSize();
    geometry_ = *device.GetGeometry();
    // SetSize gets the count less one, 99 for 100 sectors. Counts 0 and 1 both give 0, so the true
    // count is kept in count_ for the range checks.
    SetSize(count ? count - 1 : 0);
    count_ = count;
    if (const auto* info = dynamic_cast<const EmulatedDeviceInfo*>(&device)) {
      diskId_ = info->GetEmulatedDiskId();
      if (std::optional<CompositeLayout> layout = info->GetCompositeLayout()) {
        // A layout that cannot be tracked leaves the volume without a
        // mapper: its change queries then go to the disk named above.
        Common::Error ignored = CompositeVolumeMapper::Create(*layout, owner_, mapper_);
      }
    }
  }

  Common::Error IoOp(std::uint32_t op, std::uint64_t sector, void* buffer, std::uint64_t count) override {
    if (op != Fdisk::kIoRead) return Common::Error(CORVANE_HERE, Msg::Id::SnapReadOnly, Msg::SnapReadOnly);
    // An empty read succeeds before the range is looked at, even past the end. The check below
    // subtracts instead of adding, so a huge count cannot wrap: in a volume of 100 sectors, sector
    // 90 allows at most 10.
    if (count == 0) return {};
    // The view ends where the volume does: nothing of the device past it.
    if (sector >= count_ || count > count_ - sector)
      return Common::Error(CORVANE_HERE, Msg::Id::PsInvalidParameter, Msg::PsInvalidParameter);
    return device_.IoOp(op, first_ + sector, buffer, count);
  }

  std::uint64_t Query(std::uint32_t op, std::uint64_t sector, std::uint64_t count, std::uint64_t a4,
                      std::uint64_t a5, std::uint64_t a6) override {
    // Same limits as IoOp, but there is no error to return: a refused request answers 0, and so
    // does an empty one.
    if (op != Fdisk::kIoRead || count == 0 || sector >= count_ || count > count_ - sector) return 0;
    return device_.Query(op, first_ + sector, count, a4, a5, a6);
  }

  std::string GetTrackingId() override {
    // Only a name that was found is cached. After an empty answer the next call asks again.
    if (trackingId_.empty()) {
      if (mapper_) {
        trackingId_ = mapper_->GetTrackingId();
      } else {
        std::unique_ptr<VirtualMachineDisk> disk;
        // A disk the owner cannot open has no tracking name: the empty
        // answer says that changes cannot be told.
        Common::Error error = owner_.GetDiskByStrId(diskId_, disk);
        if (!error.HasError() && disk) trackingId_ = disk->GetName();
      }
    }
    return trackingId_;
  }

  Common::Error GetChangedSectors(const std::string& since, Fdisk::SectorRange range,
                                  std::vector<Fdisk::SectorRange>& changed) override {
    // Errors thrown as Common::Error by the calls below are returned like the others.
    try {
      // Refuses a start that would wrap around once first_ is added.
      if (range.first > ~std::uint64_t{0} - first_)
        return Common::Error(CORVANE_HERE, Msg::Id::PsInvalidParameter, Msg::PsInvalidParameter);
      // For a volume that starts at device sector 2048, range {10, 5} becomes {2058, 5}.
      const Fdisk::SectorRange onDevice{first_ + range.first, range.count};
      std::vector<Fdisk::SectorRange> found;
      if (mapper_) {
        Common::Error error = mapper_->GetChangedSectors(since, onDevice, found);
        if (error.HasError()) return error;
        // The mapper answers relative to the window it was asked about; the
        // window's start is put back so that all ranges are device sectors.
        for (Fdisk::SectorRange& r : found) r.first += onDevice.first;
      } else {
        std::unique_ptr<VirtualMachineDisk> disk;
        Common::Error error = owner_.GetDiskByStrId(diskId_, disk);
        if (error.HasError()) return error;
        // The owner may report success and still give no disk, which counts as not found.
        if (!disk) return Common::Error(CORVANE_HERE, Msg::Id::PsDiskNotFound, Msg::PsDiskNotFound);
        error = disk->GetChangedSectors(since, onDevice, found);
        if (error.HasError()) return error;
      }
      // Both branches arrive here with device sectors, so one rebase by first_ serves them both.
      Fdisk::RebaseRanges(found, first_);
      // The output is written only after everything has succeeded; on an error the caller's list
      // is unchanged.
      changed = std::move(found);
      return {};
    } catch (const Common::Error& error) {
      return error;
    }
  }

  // Every control code is accepted and ignored.
  Common::Error Control(std::uint32_t) override { return {}; }
  const void* GetOwner() override { return &owner_; }
  // Volumes join when they come from the same reader object, compared by address. Null and the
  // volume itself are refused.
  bool JoinSnapshot(Fdisk::SnapshotVolume* other) override {
    return other && other != this && other->GetOwner() == GetOwner();
  }
  bool IsVirtual() override { return true; }

 private:
  EmulatedComputerReader& owner_;
  Fdisk::SimpleDisk& device_;
  std::uint64_t first_;
  std::uint64_t count_ = 0;
  std::string diskId_;
  std::string trackingId_;
  std::unique_ptr<CompositeVolumeMapper> mapper_;
};

}  // namespace

// The class is local to this file, so callers get it only through this function and use it through
// the base interface.
std::unique_ptr<Fdisk::SnapshotVolume> CreateCBTSnapshotVolume(EmulatedComputerReader& owner,
                                                               Fdisk::SimpleDisk& device, std::uint64_t first,
                                                               std::uint64_t count) {
  return std::make_unique<CBTSnapshotVolume>(owner, device, first, count);
}

}  // namespace VirtualDisks
