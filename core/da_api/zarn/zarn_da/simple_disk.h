// A window onto another sector device: the whole device, or a range of its
// sectors seen as a device of its own (sector 0 of the window is the range's
// first sector). Transfers that leave the window fail before the device is
// called. The window does not own the device; it is valid while the engine
// keeps that device.
#pragma once

#include <cstdint>

#include "core/include/fdisk/ver2/simpdisk.h"
#include "messages/core_fdisk.h"

namespace zarn {

template <typename Device>
class simple_disk : public Fdisk::SimpleDisk {
 public:
  // The whole device.
  explicit simple_disk(Device* device) : device_(device) {
    sectorSize_ = device->GetSectorSize();
    size_ = device->GetSize();
    geometry_ = *device->GetGeometry();
  }
  // `count` sectors from `first` (count > 0): its last-sector number is
  // count - 1.
  simple_disk(Device* device, std::uint64_t first, std::uint64_t count) : device_(device), offset_(first) {
    sectorSize_ = device->GetSectorSize();
    size_ = count - 1;
    geometry_ = *device->GetGeometry();
  }

  Common::Error IoOp(std::uint32_t op, std::uint64_t first, void* buffer, std::uint64_t count) override {
    // first + count - 1 must not pass the last sector (no overflow on the way).
    if (count == 0 || first > size_ || count - 1 > size_ - first)
      return Common::Error(CORVANE_HERE, Msg::Id::PsInvalidParameter, Msg::PsInvalidParameter);
    return device_->IoOp(op, first + offset_, buffer, count);
  }

 private:
  Device* device_;
  std::uint64_t offset_ = 0;
};

}  // namespace zarn
