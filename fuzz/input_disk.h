// A sector device over a fuzz input: the input is the start of a volume of
// `sectors` sectors, the rest reads as zeros; writes change the held bytes
// (those past the input are dropped); a transfer past the last sector fails,
// as on a real disk.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/common/error.h"
#include "core/include/fdisk/ver2/simpdisk.h"

namespace fuzzdisk {

class InputDisk : public Fdisk::SimpleDisk {
 public:
  InputDisk(const std::uint8_t* data, std::size_t size, std::uint32_t sectorSize, std::uint64_t sectors)
      : bytes_(data, data + size), sectorBytes_(sectorSize) {
    sectorSize_ = sectorSize;
    size_ = sectors - 1;
  }
  Common::Error IoOp(std::uint32_t op, std::uint64_t first, void* buffer, std::uint64_t count) override {
    if (count > size_ + 1 || first > size_ + 1 - count)
      return Common::Error(CORVANE_HERE, 0x102001, u"Transfer beyond the end of the disk.");
    auto* out = static_cast<std::uint8_t*>(buffer);
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::uint64_t at = (first + i) * sectorBytes_;
      std::uint8_t* sector = out + i * sectorBytes_;
      const std::size_t held = at < bytes_.size() ? std::min<std::size_t>(sectorBytes_, bytes_.size() - at) : 0;
      if (op == Fdisk::kIoWrite) {
        if (held) std::memcpy(bytes_.data() + at, sector, held);
        continue;
      }
      std::memset(sector, 0, sectorBytes_);
      if (held) std::memcpy(sector, bytes_.data() + at, held);
    }
    return {};
  }

 private:
  std::vector<std::uint8_t> bytes_;
  std::uint32_t sectorBytes_;
};

}  // namespace fuzzdisk
