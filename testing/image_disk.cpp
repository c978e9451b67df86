/*
 * Serves the sector requests of test disks from an image file and injects failures on demand. The
 * disk classes pass their requests to ImageFile::Access, which looks at a vanished drive first,
 * then at injected bad sectors, then at the file's bounds, and logs the outcome in transfers_.
 * WrittenSectors and BarrierLog read that log afterwards. ImageDisk also refuses bad operations
 * and ranges itself, and those requests never reach the log.
 */
#include "testing/image_disk.h"

#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
#include <stdexcept>

namespace testkit {

// Built from device and inode numbers, so two objects on the same file compare alike even when
// opened by different paths. A failed fstat gives an empty identity.
Fdisk::DeviceIdentity ImageFile::Identity() const {
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return {};
  return {Fdisk::kDeviceIdentityFile, static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), 0};
}

ImageDisk::ImageDisk(const std::filesystem::path& image, std::uint32_t sectorSize, std::uint8_t sectorsPerTrack,
                     std::uint8_t highestHead)
    : image_(image, sectorSize) {
  SetSectorSize(sectorSize);
  geometry_.sectorsPerTrack = sectorsPerTrack;
  geometry_.highestHead = highestHead;
  const std::uint64_t count = image_.SectorCount();
  // The size is passed as the last sector's number: 2048 sectors give 2047. An empty image gives 0
  // as well.
  SetSize(count ? count - 1 : 0);
}

void ImageDisk::FailSector(std::uint64_t sector) {
  failing_.insert(sector);
  // -1 makes the fault permanent. Operation 0 matches reads and writes alike; otherwise only reads
  // fail.
  image_.AddBadSector(sector, -1, failWrites_ ? 0u : std::uint32_t{Fdisk::kIoRead});
}

void ImageDisk::SetFailWrites(bool fail) {
  failWrites_ = fail;
  // Registering a sector again replaces its entry, so the switch also reaches sectors failed
  // earlier.
  for (std::uint64_t sector : failing_) image_.AddBadSector(sector, -1, fail ? 0u : std::uint32_t{Fdisk::kIoRead});
}

Common::Error ImageDisk::IoOp(std::uint32_t op, std::uint64_t firstSector, void* buffer, std::uint64_t count) {
  if (op != Fdisk::kIoRead && op != Fdisk::kIoWrite && op != Fdisk::kIoInvalidate)
    return Common::Error(CORVANE_HERE, 0x100404, u"bad operation");
  // Subtracting avoids a sum that could wrap, and the first test keeps the subtraction from going
  // below zero. With 100 sectors, 4 from sector 98 are refused because 98 > 96.
  if (op != Fdisk::kIoInvalidate && (count > SectorCount() || firstSector > SectorCount() - count))
    return Common::Error(CORVANE_HERE, 0x102001, u"request past the end of the image");
  Common::Error e = image_.Access(op, firstSector, buffer, count);
  if (e.IsOk() && op != Fdisk::kIoInvalidate) ++(op == Fdisk::kIoWrite ? writes_ : reads_);
  return e;
}

ImageFile::ImageFile(const std::filesystem::path& file, std::uint32_t sectorSize) : sectorSize_(sectorSize) {
  fd_ = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  if (fd_ < 0) throw std::runtime_error("cannot open image " + file.string());
}

ImageFile::~ImageFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::uint64_t ImageFile::SectorCount() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return 0;
  // A partial sector at the end is not counted: 1000 bytes make one sector of 512.
  return static_cast<std::uint64_t>(st.st_size) / sectorSize_;
}

// One entry per sector, the latest winning. `times` is how many transfers still fail: negative
// means without limit, 0 none.
void ImageFile::AddBadSector(std::uint64_t sector, int times, std::uint32_t op) { bad_[sector] = Bad{times, op}; }

std::vector<std::uint64_t> ImageFile::WrittenSectors() const {
  std::vector<std::uint64_t> out;
  for (const auto& t : transfers_) {
    if (t.op != Fdisk::kIoWrite || t.failed) continue;
    for (std::uint64_t i = 0; i < t.count; ++i) out.push_back(t.firstSector + i);
  }
  return out;
}

Common::Error ImageFile::Access(std::uint32_t op, std::uint64_t firstSector, void* buffer, std::uint64_t count) {
  // One lock covers the fault counters, the log and the transfer itself, so log order is transfer
  // order.
  const std::lock_guard<std::mutex> lock(access_);
  testkit::Transfer record{op, firstSector, count, false};
  // With a count of 2, two requests pass this point and the third finds the drive gone.
  // Invalidations and requests that fail further down use up the count too.
  if (vanishAfter_ && *vanishAfter_ == 0) {
    vanishAfter_.reset();
    vanished_ = true;
  }
  if (vanished_) {
    record.failed = true;
    transfers_.push_back(record);
    return Common::Error(CORVANE_HERE, kImageIoErrorId, u"The drive is gone.");
  }
  if (vanishAfter_) --*vanishAfter_;
  if (op == Fdisk::kIoInvalidate) {
    // Invalidation fails only when a bad sector was injected for it.
    for (auto& [sector, bad] : bad_) {
      // The sector number of such an entry plays no part here, since an invalidation has no range
      // to match.
      if (bad.op == Fdisk::kIoInvalidate && bad.times != 0) {
        if (bad.times > 0) --bad.times;
        record.failed = true;
        transfers_.push_back(record);
        return Common::Error(CORVANE_HERE, kImageIoErrorId, u"Injected invalidation error.");
      }
    }
    transfers_.push_back(record);
    return {};
  }
  // A bad sector inside the range fails the whole transfer, as a drive does.
  for (auto it = bad_.lower_bound(firstSector); it != bad_.end() && it->first < firstSector + count; ++it) {
    Bad& bad = it->second;
    if ((bad.op != 0 && bad.op != op) || bad.op == Fdisk::kIoInvalidate) continue;
    // A used-up entry stays in the map but no longer fails anything; the search goes on to later
    // sectors in the range.
    if (bad.times == 0) continue;
    if (bad.times > 0) --bad.times;
    record.failed = true;
    transfers_.push_back(record);
    return Common::Error(CORVANE_HERE, kImageIoErrorId, u"Injected sector error.");
  }
  // The second test catches a sum that wraps past 64 bits and would look small.
  if (firstSector + count > SectorCount() || firstSector + count < firstSector) {
    record.failed = true;
    transfers_.push_back(record);
    return Common::Error(CORVANE_HERE, kImageIoErrorId, u"Transfer beyond the end of the image.");
  }
  const std::uint64_t bytes = count * sectorSize_;
  const auto offset = static_cast<off_t>(firstSector * sectorSize_);
  std::uint64_t done = 0;
  while (done < bytes) {
    auto* p = static_cast<std::uint8_t*>(buffer) + done;
    // Invalidation has returned by now, so whatever is not a read is written.
    const ssize_t n = op == Fdisk::kIoRead ? ::pread(fd_, p, bytes - done, offset + static_cast<off_t>(done))
                                           : ::pwrite(fd_, p, bytes - done, offset + static_cast<off_t>(done));
    // A short transfer continues from `done`, but zero bytes count as failure, or the loop would
    // never end.
    if (n <= 0) {
      record.failed = true;
      transfers_.push_back(record);
      return Common::Error(CORVANE_HERE, kImageIoErrorId, u"Image transfer failed.");
    }
    done += static_cast<std::uint64_t>(n);
  }
  transfers_.push_back(record);
  return {};
}

ImageStdDisk::ImageStdDisk(const std::filesystem::path& file, std::uint32_t sectorSize) : image_(file, sectorSize) {
  (void)SetSectorSize(sectorSize);
  const std::uint64_t count = image_.SectorCount();
  SetLastSector(count ? count - 1 : 0);
  SetPresent(true);
}

Common::Error ImageStdDisk::OpInt(std::uint32_t op, std::uint64_t firstSector, void* buffer, std::uint64_t count) {
  // No range check here: a request past the end is refused by Access and so appears in the log as
  // failed.
  return image_.Access(op, firstSector, buffer, count);
}

ImagePlainDisk::ImagePlainDisk(const std::filesystem::path& file, std::uint32_t sectorSize,
                               std::uint8_t sectorsPerTrack, std::uint8_t highestHead)
    : image_(file, sectorSize) {
  (void)SetSectorSize(sectorSize);
  const std::uint64_t count = image_.SectorCount();
  SetLastSector(count ? count - 1 : 0);
  SetCHSGeometry(sectorsPerTrack, highestHead);
  SetPresent(true);
}

Common::Error ImagePlainDisk::OpInt(std::uint32_t op, std::uint64_t firstSector, void* buffer, std::uint64_t count) {
  return image_.Access(op, firstSector, buffer, count);
}

namespace {
// Note finds its log through this pointer, so only one BarrierLog should exist at a time;
// destroying one clears it.
BarrierLog* g_barrierLog = nullptr;
}  // namespace

BarrierLog::BarrierLog(const ImageFile& image) : image_(image) { g_barrierLog = this; }

BarrierLog::~BarrierLog() { g_barrierLog = nullptr; }

Common::Error BarrierLog::Note() {
  if (g_barrierLog) {
    std::size_t writes = 0;
    // Counts from the start of the transfer log, failed writes included: three writes, a note, two
    // writes and a note give 3 and 5.
    for (const Transfer& t : g_barrierLog->image_.Transfers()) writes += t.op == Fdisk::kIoWrite;
    g_barrierLog->writes_.push_back(writes);
  }
  return {};
}

}  // namespace testkit
