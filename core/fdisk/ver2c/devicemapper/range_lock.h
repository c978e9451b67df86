// The sector-range lock of a composed volume: operations on overlapping
// ranges run one after the other, operations on disjoint ranges side by side.
// The mutex guards only the list of held ranges; a waiter sleeps on a
// condition variable that every release wakes in full, so no release is lost
// when several waiters sleep at once.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>

namespace Fdisk::DM {

class RangeLock {
 public:
  // Waits until [first, first + count) overlaps no held range, then holds it.
  // An empty range holds nothing.
  void Lock(std::uint64_t first, std::uint64_t count);
  // Releases the held range that begins at `first`.
  void Unlock(std::uint64_t first);
  // The number of ranges held now.
  std::size_t Held();

  // Holds a range for its scope; the range is released however the scope is
  // left, an exception included.
  class Guard {
   public:
    Guard(RangeLock& lock, std::uint64_t first, std::uint64_t count) : lock_(lock), first_(first), held_(count != 0) {
      if (held_) lock_.Lock(first, count);
    }
    ~Guard() {
      if (held_) lock_.Unlock(first_);
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    RangeLock& lock_;
    std::uint64_t first_;
    bool held_;
  };

 private:
  std::mutex lock_;
  std::condition_variable released_;
  std::map<std::uint64_t, std::uint64_t> held_;  // first sector to end (exclusive), never overlapping
};

}  // namespace Fdisk::DM
