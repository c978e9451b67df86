// A collection of extents kept sorted by their first logical block: each
// extent maps [start, start + count) to [physical, physical + count) and is
// either initialized or not. Overlapping extents are refused, so a block met
// twice (a corrupted map, a block freed twice) is caught where it is added.
// The raising of its errors is a parameter: the resizer reports a corrupted
// inode, the ext driver a corrupted file.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/common/error.h"

namespace resizer {

struct ExtentRecord {
  std::uint64_t start = 0;     // first logical block
  std::uint64_t physical = 0;  // first physical block
  std::uint32_t count = 0;
  bool uninitialized = false;

  std::uint64_t End() const { return start + count; }
};

// The resizer's error for a damaged extent list: 0x70012 "I-node is corrupted.".
struct ExtentError {
  [[noreturn]] static void Raise(const Common::ErrorLocation& where);
};

template <class ErrorPolicy = ExtentError>
class ExtentCollectionDetail {
 public:
  // Inserts an extent in logical order; answers its logical end. A zero
  // length or an overlap with a held extent is an error and changes nothing.
  std::uint64_t Append(const ExtentRecord& extent) {
    if (extent.count == 0) ErrorPolicy::Raise(CORVANE_HERE);
    const auto at = std::upper_bound(extents_.begin(), extents_.end(), extent.start,
                                     [](std::uint64_t s, const ExtentRecord& e) { return s < e.start; });
    if (at != extents_.end() && at->start < extent.End()) ErrorPolicy::Raise(CORVANE_HERE);
    if (at != extents_.begin() && std::prev(at)->End() > extent.start) ErrorPolicy::Raise(CORVANE_HERE);
    const auto inserted = extents_.insert(at, extent);
    last_ = static_cast<std::size_t>(inserted - extents_.begin());
    total_ += extent.count;
    end_ = std::max(end_, extent.End());
    return extent.End();
  }

  // One block: the last appended extent grows when the block continues it
  // logically and physically, else a one-block extent is appended.
  void AddBlock(std::uint64_t logical, std::uint64_t physical) {
    if (last_ < extents_.size()) {
      ExtentRecord& last = extents_[last_];
      if (!last.uninitialized && last.End() == logical && last.physical + last.count == physical &&
          last.count < 0xFFFFFFFFu) {
        if (last_ + 1 < extents_.size() && extents_[last_ + 1].start <= logical) ErrorPolicy::Raise(CORVANE_HERE);
        ++last.count;
        ++total_;
        end_ = std::max(end_, last.End());
        return;
      }
    }
    Append({logical, physical, 1, false});
  }

  // A physical block gathered by itself (start = physical); block 0 is never
  // a block of a file and is ignored.
  void AppendBlock(std::uint64_t block) {
    if (block != 0) AddBlock(block, block);
  }

  const ExtentRecord& Get(std::size_t i) const {
    if (i >= extents_.size()) ErrorPolicy::Raise(CORVANE_HERE);
    return extents_[i];
  }

  // The extent holding `logical`, else the first one after it, else null.
  const ExtentRecord* Find(std::uint64_t logical) const {
    auto at = std::upper_bound(extents_.begin(), extents_.end(), logical,
                               [](std::uint64_t s, const ExtentRecord& e) { return s < e.start; });
    if (at != extents_.begin() && std::prev(at)->End() > logical) return &*std::prev(at);
    return at == extents_.end() ? nullptr : &*at;
  }

  std::size_t Count() const { return extents_.size(); }
  // The largest logical end held.
  std::uint64_t End() const { return end_; }
  // The sum of all lengths.
  std::uint64_t Total() const { return total_; }
  typename std::vector<ExtentRecord>::const_iterator begin() const { return extents_.begin(); }
  typename std::vector<ExtentRecord>::const_iterator end() const { return extents_.end(); }

  void Clear() {
    extents_.clear();
    end_ = total_ = 0;
    last_ = kNone;
  }
  void Swap(ExtentCollectionDetail& other) noexcept {
    extents_.swap(other.extents_);
    std::swap(end_, other.end_);
    std::swap(total_, other.total_);
    std::swap(last_, other.last_);
  }

 private:
  static constexpr std::size_t kNone = ~std::size_t{0};
  std::vector<ExtentRecord> extents_;
  std::uint64_t end_ = 0;
  std::uint64_t total_ = 0;
  std::size_t last_ = kNone;
};

}  // namespace resizer
