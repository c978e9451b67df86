// A portion's window: a sector device that passes every request to the device
// below it unchanged, gated by the health of what it presents. It translates
// nothing and checks no bounds; a ContiguousDisk below it does that.
#pragma once

#include <cstdint>

#include "core/include/fdisk/ver2/fdisk_error.h"
#include "core/include/fdisk/ver2/simpdisk.h"
#include "messages/core_fdisk.h"
#include "messages/core_fdisk_ver2c.h"
#include "messages/core_fdisk_windows_ids.h"

namespace Fdisk {

class SimpleDiskRestricted : public SimpleDisk {
 public:
  enum Mode : std::int32_t { Healthy = 0, FailedRedundancy = 1, Offline = 2 };

  SimpleDiskRestricted(SimpleDisk* below, std::int32_t mode) : below_(below), mode_(mode) {
    if (below_) {
      sectorSize_ = below_->GetSectorSize();
      size_ = below_->GetSize();
      geometry_ = *below_->GetGeometry();
    }
  }

  Common::Error IoOp(std::uint32_t op, std::uint64_t firstSector, void* buffer, std::uint64_t count) override {
    switch (mode_) {
      case Healthy:
        if (!below_) throw Fdisk::Error(Common::Error(CORVANE_HERE, Msg::Id::PsDiskNotFound, Msg::PsDiskNotFound));
        return below_->IoOp(op, firstSector, buffer, count);
      case FailedRedundancy:
        if (!below_) throw Fdisk::Error(Common::Error(CORVANE_HERE, Msg::Id::PsDiskNotFound, Msg::PsDiskNotFound));
        return below_->IoOp(op, firstSector, buffer, count);
      case Offline:
        return Common::Error(CORVANE_HERE, Msg::Id::WinDriveOffline, Msg::PsDiskOffline);
      default:
        return Common::Error(CORVANE_HERE, Msg::Id::PsCodeNotImplemented, Msg::PsCodeNotImplemented);
    }
  }

  SimpleDisk* Below() const { return below_; }
  std::int32_t GetMode() const { return mode_; }

 private:
  SimpleDisk* below_;
  std::int32_t mode_;
};

}  // namespace Fdisk
