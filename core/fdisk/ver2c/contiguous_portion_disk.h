// A contiguous run of sectors of a device, presented as a device of its own:
// sector 0 of the window is sector `start` of the device below.
#pragma once

#include <cstdint>

#include "core/include/fdisk/ver2/simpdisk.h"

namespace Fdisk {

class ContiguousDisk : public SimpleDisk {
 public:
  // `below` must not be null. The size value is length - 1, the window's
  // highest sector number (a length of 0 wraps, as it does for every device).
  ContiguousDisk(SimpleDisk* below, std::uint64_t start, std::uint64_t length);

  // Requests that do not lie wholly inside the window return 0x102001 "An
  // invalid I/O operation." and never reach the device below.
  Common::Error IoOp(std::uint32_t op, std::uint64_t firstSector, void* buffer, std::uint64_t count) override;

  SimpleDisk* Below() const { return below_; }
  std::uint64_t Start() const { return start_; }
  std::uint64_t Length() const { return length_; }

 private:
  SimpleDisk* below_;
  std::uint64_t start_;
  std::uint64_t length_;
};

}  // namespace Fdisk
