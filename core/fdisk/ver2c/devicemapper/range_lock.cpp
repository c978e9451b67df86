#include "core/fdisk/ver2c/devicemapper/range_lock.h"

#include <limits>

namespace Fdisk::DM {

namespace {
std::uint64_t EndOf(std::uint64_t first, std::uint64_t count) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  return count > max - first ? max : first + count;
}
}  // namespace

void RangeLock::Lock(std::uint64_t first, std::uint64_t count) {
  if (count == 0) return;
  const std::uint64_t end = EndOf(first, count);
  std::unique_lock<std::mutex> hold(lock_);
  released_.wait(hold, [&] {
    // The held ranges are disjoint and ordered, so only the one that starts
    // last at or before `first` and the one that starts first after it can
    // overlap.
    auto next = held_.upper_bound(first);
    if (next != held_.end() && next->first < end) return false;
    if (next != held_.begin() && std::prev(next)->second > first) return false;
    return true;
  });
  held_.emplace(first, end);
}

void RangeLock::Unlock(std::uint64_t first) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    held_.erase(first);
  }
  released_.notify_all();
}

std::size_t RangeLock::Held() {
  std::lock_guard<std::mutex> hold(lock_);
  return held_.size();
}

}  // namespace Fdisk::DM
