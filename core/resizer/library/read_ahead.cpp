#include "core/resizer/library/read_ahead.h"

#include <algorithm>
#include <system_error>

#include "core/platform/drvgate/drvgate.h"

namespace resizer {

ReadAhead::Hint ReadAhead::HintFor(const Fdisk::SimpleDisk* disk) {
  if (!disk) return {};
  const Fdisk::DeviceIdentity identity = disk->GetDeviceIdentity();
  if (identity.kind != Fdisk::kDeviceIdentityDrive || identity.first == 0 || identity.first > 0xFFFFFFFFu) return {};
  const auto number = static_cast<std::uint32_t>(identity.first);
  return [number](std::uint64_t offset, std::uint64_t bytes) { (void)drvgate::sbReadAheadDrive(number, offset, bytes); };
}

ReadAhead::ReadAhead(Hint hint, std::uint64_t windowBytes, std::uint64_t pieceBytes)
    : hint_(std::move(hint)), window_(windowBytes), piece_(std::max<std::uint64_t>(pieceBytes, 1)) {}

ReadAhead::~ReadAhead() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool ReadAhead::Add(std::uint64_t offset, std::uint64_t bytes) {
  if (full_) return false;
  if (bytes == 0) return true;
  if (!ranges_.empty() && ranges_.back().offset + ranges_.back().bytes == offset) {
    ranges_.back().bytes += bytes;
  } else if (ranges_.size() == kMaxRanges) {
    full_ = true;
    return false;
  } else {
    before_.push_back(ranges_.empty() ? 0 : before_.back() + ranges_.back().bytes);
    ranges_.push_back({offset, bytes});
  }
  return true;
}

void ReadAhead::Start() {
  if (!hint_ || ranges_.empty() || thread_.joinable()) return;
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    // No thread to be had: the reads go on without hints.
  }
}

void ReadAhead::Passed(std::uint64_t bytes) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (bytes <= passed_) return;
    passed_ = bytes;
  }
  wake_.notify_one();
}

void ReadAhead::Reached(std::uint64_t offset) {
  auto it = std::upper_bound(ranges_.begin(), ranges_.end(), offset,
                             [](std::uint64_t v, const Range& r) { return v < r.offset; });
  if (it == ranges_.begin()) return;
  --it;
  const auto i = static_cast<std::size_t>(it - ranges_.begin());
  Passed(before_[i] + std::min(offset - it->offset, it->bytes));
}

void ReadAhead::Run() {
  // Pieces go in the ranges' order, so what was asked for and not yet passed
  // is the stretch of that order from the reader's place to `asked` (the
  // thread allocates nothing).
  std::uint64_t asked = 0;
  std::unique_lock<std::mutex> lock(mu_);
  for (std::size_t i = 0; i < ranges_.size(); ++i) {
    const Range& r = ranges_[i];
    for (std::uint64_t at = 0; at < r.bytes;) {
      const std::uint64_t bytes = std::min(piece_, r.bytes - at);
      const std::uint64_t end = before_[i] + at + bytes;
      // Wait while the window is full; the first piece beyond it goes once
      // the reader has passed everything asked for before.
      while (!stop_ && asked > passed_ && asked - passed_ + bytes > window_) wake_.wait(lock);
      if (stop_) return;
      // A piece the reader has passed is not asked for.
      if (end > passed_) {
        asked = end;
        lock.unlock();
        hint_(r.offset + at, bytes);
        lock.lock();
      }
      at += bytes;
    }
  }
}

}  // namespace resizer
