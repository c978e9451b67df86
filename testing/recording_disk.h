// Sector devices for tests of code that moves data: RecordingDisk, a decorator
// over any device that logs every transfer, counts bytes, and — given the
// sectors whose old contents an operation still needs (MarkNeeded) — reports
// every write that lands on such a sector before it was read; and NullDisk, a
// device of any size that keeps no data (reads leave the buffer alone, writes
// are dropped), for runs over areas too large to store.
#pragma once

#include <cstdint>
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

 private:
  Fdisk::SimpleDisk& inner_;
  mutable std::mutex mutex_;
  std::map<std::uint64_t, std::uint64_t> unread_;  // needed ranges not read yet: start -> end
  std::vector<Transfer> transfers_;
  std::vector<Transfer> violations_;
  std::uint64_t bytesRead_ = 0;
  std::uint64_t bytesWritten_ = 0;
};

class NullDisk : public Fdisk::SimpleDisk {
 public:
  NullDisk(std::uint64_t sectorCount, std::uint32_t sectorSize);
  Common::Error IoOp(std::uint32_t op, std::uint64_t firstSector, void* buffer, std::uint64_t count) override;
};

}  // namespace testkit
