/*
 * Passes each transfer on to the wrapped device, then logs it under the mutex and, if it
 * succeeded, updates the byte counts, the kept write data and the map of sectors whose old
 * contents are still needed. MarkNeeded fills that map, reads cut their sectors out of it, and a
 * write that meets what is left becomes a violation. ApplyWrites replays kept writes onto an image
 * file; NullDisk only checks the bounds of a transfer.
 */
#include "testing/recording_disk.h"

#include <cstdio>
#include <iterator>
#include <stdexcept>

namespace testkit {

RecordingDisk::RecordingDisk(Fdisk::SimpleDisk& inner) : inner_(inner) {
  SetSectorSize(inner.GetSectorSize());
  if (const DiskGeometry* g = inner.GetGeometry()) SetGeometry(g->sectorsPerTrack, g->highestHead);
  SetSize(inner.GetSize());
}

Common::Error RecordingDisk::IoOp(std::uint32_t op, std::uint64_t firstSector, void* buffer, std::uint64_t count) {
  // The transfer runs outside the lock, so with several threads the log shows the order of
  // completion.
  Common::Error error = inner_.IoOp(op, firstSector, buffer, count);
  std::lock_guard<std::mutex> lock(mutex_);
  const Transfer record{op, firstSector, count, error.HasError()};
  transfers_.push_back(record);
  // A failed transfer is logged, but it changes no counts and frees no needed sectors.
  if (error.HasError()) return error;
  const std::uint64_t end = firstSector + count;
  // The needed ranges that [firstSector, end) touches.
  auto it = unread_.upper_bound(firstSector);
  // upper_bound skips a range that starts at or before firstSector. With [10, 20) needed and a
  // transfer at 15, the step back finds it because 20 > 15.
  if (it != unread_.begin() && std::prev(it)->second > firstSector) --it;
  if (op == Fdisk::kIoWrite) {
    bytesWritten_ += count * GetSectorSize();
    if (keepWrites_) {
      const auto* bytes = static_cast<const std::uint8_t*>(buffer);
      written_.push_back({firstSector, std::vector<std::uint8_t>(bytes, bytes + count * GetSectorSize())});
    }
    if (it != unread_.end() && it->first < end) violations_.push_back(record);
  } else if (op == Fdisk::kIoRead) {
    bytesRead_ += count * GetSectorSize();
    // The sectors read are no longer at risk: cut them out of the ranges.
    while (it != unread_.end() && it->first < end) {
      const std::uint64_t start = it->first, stop = it->second;
      it = unread_.erase(it);
      // Reading [12, 15) out of [10, 20) leaves [10, 12) and [15, 20).
      if (start < firstSector) unread_[start] = firstSector;
      if (stop > end) unread_[end] = stop;
    }
  }
  return error;
}

void RecordingDisk::MarkNeeded(std::uint64_t first, std::uint64_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A second mark at the same start replaces the first one's end.
  if (count) unread_[first] = first + count;
}

std::vector<Transfer> RecordingDisk::Violations() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return violations_;
}

std::vector<Transfer> RecordingDisk::Transfers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return transfers_;
}

std::uint64_t RecordingDisk::BytesRead() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bytesRead_;
}

std::uint64_t RecordingDisk::BytesWritten() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bytesWritten_;
}

// The needed ranges and the KeepWrites setting survive.
void RecordingDisk::ClearLog() {
  std::lock_guard<std::mutex> lock(mutex_);
  transfers_.clear();
  violations_.clear();
  written_.clear();
  bytesRead_ = bytesWritten_ = 0;
}

void RecordingDisk::KeepWrites(bool keep) {
  std::lock_guard<std::mutex> lock(mutex_);
  keepWrites_ = keep;
}

std::vector<RecordingDisk::Written> RecordingDisk::WrittenData() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return written_;
}

void ApplyWrites(const std::filesystem::path& image, std::uint32_t sectorSize,
                 const std::vector<RecordingDisk::Written>& writes, std::size_t count) {
  std::FILE* file = std::fopen(image.c_str(), "r+b");
  if (!file) throw std::runtime_error("cannot open " + image.string());
  for (std::size_t i = 0; i < count && i < writes.size(); ++i) {
    const RecordingDisk::Written& w = writes[i];
    const bool ok = std::fseek(file, static_cast<long>(w.firstSector * sectorSize), SEEK_SET) == 0 &&
                    std::fwrite(w.bytes.data(), 1, w.bytes.size(), file) == w.bytes.size();
    if (!ok) {
      std::fclose(file);
      throw std::runtime_error("cannot write " + image.string());
    }
  }
  std::fclose(file);
}

NullDisk::NullDisk(std::uint64_t sectorCount, std::uint32_t sectorSize) {
  SetSectorSize(sectorSize);
  // SetSize takes the last sector's number, so sectorCount must be at least 1.
  SetSize(sectorCount - 1);
}

Common::Error NullDisk::IoOp(std::uint32_t op, std::uint64_t firstSector, void*, std::uint64_t count) {
  if (op != Fdisk::kIoRead && op != Fdisk::kIoWrite) return {};
  // Testing count first keeps the subtraction from wrapping, and no sum can overflow.
  if (count > SectorCount() || firstSector > SectorCount() - count)
    return Common::Error(CORVANE_HERE, kImageIoErrorId, u"Transfer beyond the end of the device.");
  return {};
}

}  // namespace testkit
