// The snapshot volume of a volume of an emulated computer. Emulated data does
// not change, so the snapshot is a read-only window of the device; what it
// adds is change tracking, answered by the emulated disk that holds the
// volume or, for a volume over several member disks, by a composite mapper.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/fdisk/ver2/snapshot_volume.h"
#include "core/fdisk/virtual/composite_volume_mapper.h"

namespace VirtualDisks {

class EmulatedComputerReader;

// What a device of an emulated computer tells about itself: the id text of
// the emulated disk it lies on, and, for a volume over several member disks,
// its composite layout.
class EmulatedDeviceInfo {
 public:
  virtual ~EmulatedDeviceInfo() = default;
  virtual std::string GetEmulatedDiskId() const = 0;
  // None unless the volume is composite.
  virtual std::optional<CompositeLayout> GetCompositeLayout() const { return std::nullopt; }
};

// A read-only view of sectors [first, first + count) of `device`, tracked
// through `owner`. Neither the owner nor the device is owned; both outlive
// the volume.
std::unique_ptr<Fdisk::SnapshotVolume> CreateCBTSnapshotVolume(EmulatedComputerReader& owner,
                                                               Fdisk::SimpleDisk& device, std::uint64_t first,
                                                               std::uint64_t count);

}  // namespace VirtualDisks
