// Sector devices for tests of code that moves data: RecordingDisk, a decorator
// over any device that logs every transfer, counts bytes, and — given the
// sectors whose old contents an operation still needs (MarkNeeded) — reports
// every write that lands on such a sector before it was read (and, when
// asked, keeps each write's bytes for ApplyWrites); and NullDisk, a
// device of any size that keeps no data (reads leave the buffer alone, writes
// are dropped), for runs over areas too large to store.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

#include "core/include/fdisk/ver2/simpdisk.h"
#include "testing/image_disk.h"

namespace testkit {

class RecordingDisk : public Fdisk::SimpleDisk {
 public:
  explicit RecordingDisk(Fdisk::SimpleDisk& inner);

  Common::Error IoOp(std::uint32_t op, std::uint64_t firstSector, void* buffer, std::uint64_t count) override;
  Fdisk::DeviceIdentity GetDeviceIdentity() const override { return inner_.GetDeviceIdentity(); }

  // The old contents of [first, first + count) are still needed: a write there
  // before the sector was read is a violation.
  void MarkNeeded(std::uint64_t first, std::uint64_t count);
  // Writes that hit a needed sector not yet read (each as the written range).
  std::vector<Transfer> Violations() const;
  std::vector<Transfer> Transfers() const;
  std::uint64_t BytesRead() const;
  std::uint64_t BytesWritten() const;
  void ClearLog();

  // With KeepWrites(true) the bytes of every successful write are kept in
  // order, so that a test rebuilds what a stop after any number of them
  // leaves (ApplyWrites on a copy of the device as it was before them).
  struct Written {
    std::uint64_t firstSector = 0;
    std::vector<std::uint8_t> bytes;
  };
  void KeepWrites(bool keep);
  std::vector<Written> WrittenData() const;

 private:
  Fdisk::SimpleDisk& inner_;
  mutable std::mutex mutex_;
  std::map<std::uint64_t, std::uint64_t> unread_;  // needed ranges not read yet: start -> end
  std::vector<Transfer> transfers_;
  std::vector<Transfer> violations_;
  std::uint64_t bytesRead_ = 0;
  std::uint64_t bytesWritten_ = 0;
  bool keepWrites_ = false;
  std::vector<Written> written_;
};

// Writes the first `count` of `writes` into the image file, in order.
void ApplyWrites(const std::filesystem::path& image, std::uint32_t sectorSize,
                 const std::vector<RecordingDisk::Written>& writes, std::size_t count);

class NullDisk : public Fdisk::SimpleDisk {
 public:
  NullDisk(std::uint64_t sectorCount, std::uint32_t sectorSize);
  Common::Error IoOp(std::uint32_t op, std::uint64_t firstSector, void* buffer, std::uint64_t count) override;
};

}  // namespace testkit
