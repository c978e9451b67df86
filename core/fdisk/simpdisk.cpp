#include "core/include/fdisk/ver2/simpdisk.h"

#include "messages/core_fdisk.h"

namespace Fdisk {

Common::Error SimpleDisk::GetPlatformHandle(PlatformHandle& out) {
  out = -1;
  return Common::Error(CORVANE_HERE, Msg::Id::CodeNotImplemented, Msg::CodeNotImplemented);
}

void SimpleDisk::SetSize(std::uint64_t lastSector) {
  size_ = lastSector;
  RecomputeCylinders();
}

void SimpleDisk::SetGeometry(std::uint8_t sectorsPerTrack, std::uint8_t highestHead) {
  geometry_.sectorsPerTrack = sectorsPerTrack;
  geometry_.highestHead = highestHead;
  RecomputeCylinders();
}

void SimpleDisk::RecomputeCylinders() {
  // size is the last sector number, so a device one cylinder long shows 0 here
  // exactly as the rest of the model expects.
  if (geometry_.sectorsPerTrack == 0) {
    geometry_.cylinders = 0;
    return;
  }
  geometry_.cylinders = size_ / (std::uint64_t{geometry_.highestHead} + 1) / geometry_.sectorsPerTrack;
}

bool SameDevice(const SimpleDisk* a, const SimpleDisk* b) {
  if (!a || !b) return false;
  if (a == b) return true;
  const DeviceIdentity x = a->GetDeviceIdentity();
  const DeviceIdentity y = b->GetDeviceIdentity();
  return x.kind != kDeviceIdentityUnknown && x.kind == y.kind && x.first == y.first && x.second == y.second;
}

}  // namespace Fdisk
