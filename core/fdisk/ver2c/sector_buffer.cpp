#include "core/fdisk/ver2c/sector_buffer.h"

#include <cstring>

#include "core/include/fdisk/ver2/fdisk_error.h"
#include "messages/core_fdisk_ver2c.h"

namespace Fdisk {

namespace {
// Buffers past this size are refused: no request of the engine needs more,
// and a size taken from a damaged structure must not exhaust memory.
constexpr std::uint64_t kMaxBytes = std::uint64_t{1} << 31;

[[noreturn]] void OutOfMemory() {
  throw Fdisk::Error(Common::Error(CORVANE_HERE, Msg::Id::PsOutOfMemory, Msg::PsOutOfMemory));
}
}  // namespace

SectorBuffer::SectorBuffer(std::uint32_t sectorSize, std::uint64_t sectors) {
  if (sectorSize == 0 || sectors > kMaxBytes / sectorSize) OutOfMemory();
  std::uint64_t bytes = std::uint64_t{sectorSize} * sectors;
  if (bytes < 512) bytes = 512;
  // Alignment to the sector size when it is a power of two (every real
  // device), else to the default.
  alignment_ = (sectorSize & (sectorSize - 1)) == 0 ? sectorSize : alignof(std::max_align_t);
  if (alignment_ < alignof(std::max_align_t)) alignment_ = alignof(std::max_align_t);
  size_ = static_cast<std::size_t>(bytes);
  data_ = static_cast<std::uint8_t*>(::operator new(size_, std::align_val_t(alignment_), std::nothrow));
  if (!data_) OutOfMemory();
  std::memset(data_, 0, size_);
}

SectorBuffer::~SectorBuffer() {
  if (data_) ::operator delete(data_, std::align_val_t(alignment_));
}

}  // namespace Fdisk
