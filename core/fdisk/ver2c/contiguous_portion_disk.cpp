#include "core/fdisk/ver2c/contiguous_portion_disk.h"

#include "messages/core_fdisk_ver2c.h"

namespace Fdisk {

ContiguousDisk::ContiguousDisk(SimpleDisk* below, std::uint64_t start, std::uint64_t length)
    : below_(below), start_(start), length_(length) {
  sectorSize_ = below_->GetSectorSize();
  geometry_ = *below_->GetGeometry();
  size_ = length_ - 1;
}

Common::Error ContiguousDisk::IoOp(std::uint32_t op, std::uint64_t firstSector, void* buffer, std::uint64_t count) {
  // sector + count <= length, written so that neither side can wrap: a huge
  // sector or count from a damaged table must not slip past the check.
  const bool inside = count <= length_ && firstSector <= length_ - count;
  if (!inside) return Common::Error(CORVANE_HERE, Msg::Id::PsInvalidIo, Msg::PsInvalidIo);
  // start + sector cannot wrap either once the window itself lies on the
  // device; guard anyway, since a window may be built from untrusted numbers.
  if (firstSector > UINT64_MAX - start_) return Common::Error(CORVANE_HERE, Msg::Id::PsInvalidIo, Msg::PsInvalidIo);
  return below_->IoOp(op, start_ + firstSector, buffer, count);
}

}  // namespace Fdisk
