#include "testing/image_disk.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace testkit {

ImageDisk::ImageDisk(const std::filesystem::path& image, std::uint32_t sectorSize, std::uint8_t sectorsPerTrack,
                     std::uint8_t highestHead) {
  fd_ = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
  if (fd_ < 0) throw std::runtime_error("cannot open " + image.string());
  const std::uint64_t bytes = std::filesystem::file_size(image);
  SetSectorSize(sectorSize);
  geometry_.sectorsPerTrack = sectorsPerTrack;
  geometry_.highestHead = highestHead;
  SetSize(bytes / sectorSize - 1);
}

ImageDisk::~ImageDisk() {
  if (fd_ >= 0) ::close(fd_);
}

Common::Error ImageDisk::IoOp(std::uint32_t op, std::uint64_t firstSector, void* buffer, std::uint64_t count) {
  if (op == Fdisk::kIoInvalidate) return Common::Error();
  if (op != Fdisk::kIoRead && op != Fdisk::kIoWrite) return Common::Error(CORVANE_HERE, 0x100404, u"bad operation");
  if (count > SectorCount() || firstSector > SectorCount() - count)
    return Common::Error(CORVANE_HERE, 0x102001, u"request past the end of the image");
  const bool write = op == Fdisk::kIoWrite;
  if (!write || failWrites_) {
    auto hit = failing_.lower_bound(firstSector);
    if (hit != failing_.end() && *hit < firstSector + count)
      return Common::Error::ErrorErrno(CORVANE_HERE, 0x100C05, EIO);
  }
  const std::uint64_t bytes = count * sectorSize_;
  auto* p = static_cast<char*>(buffer);
  std::uint64_t done = 0;
  while (done < bytes) {
    const off_t at = static_cast<off_t>(firstSector * sectorSize_ + done);
    const ssize_t n = write ? ::pwrite(fd_, p + done, bytes - done, at) : ::pread(fd_, p + done, bytes - done, at);
    if (n <= 0) return Common::Error::ErrorErrno(CORVANE_HERE, 0x100C05, n < 0 ? errno : EIO);
    done += static_cast<std::uint64_t>(n);
  }
  ++(write ? writes_ : reads_);
  return Common::Error();
}

}  // namespace testkit
