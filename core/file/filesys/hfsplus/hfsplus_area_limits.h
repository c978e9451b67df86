// A run of allocation blocks, B-tree nodes or sectors: first and last,
// both inclusive. (0, 0) is the empty run, so unit 0 alone cannot be
// expressed: it is never a run of its own (block 0 holds the volume header,
// node 0 the tree's header node, sector 0 the boot blocks).
#pragma once

#include <algorithm>
#include <cstdint>

#include "core/file/filesys/filesys_errors.h"

namespace hfsplus {

template <typename T>
struct AreaLimits {
  T first = 0;
  T last = 0;

  AreaLimits() = default;
  AreaLimits(T f, T l) : first(f), last(l) {}
  // The run of `count` units from `start` (empty for a count of 0).
  static AreaLimits FromStart(T start, T count) { return count ? AreaLimits(start, start + count - 1) : AreaLimits(); }

  bool Empty() const { return first == 0 && last == 0; }
  // 0 when empty (or reversed, which only damaged input makes).
  T Length() const { return Empty() || last < first ? 0 : last - first + 1; }
  bool Contains(T unit) const { return !Empty() && unit >= first && unit <= last; }

  AreaLimits Intersect(const AreaLimits& other) const {
    if (Empty() || other.Empty()) return {};
    const T f = std::max(first, other.first), l = std::min(last, other.last);
    return f <= l ? AreaLimits(f, l) : AreaLimits();
  }
  bool Overlaps(const AreaLimits& other) const { return !Intersect(other).Empty(); }
  // The part of this run behind its overlap with `other` (empty when they do
  // not overlap or the overlap reaches this run's end).
  AreaLimits PartAfter(const AreaLimits& other) const {
    const AreaLimits i = Intersect(other);
    if (i.Empty() || i.last == last) return {};
    return {i.last + 1, last};
  }
  // The part of this run in front of its overlap with `other`.
  AreaLimits PartBefore(const AreaLimits& other) const {
    const AreaLimits i = Intersect(other);
    if (i.Empty() || i.first == first) return {};
    return {first, i.first - 1};
  }
  // Keeps the first n units (n = 0 empties the run).
  void TruncateTo(T n) {
    if (Empty() || n >= Length()) return;
    *this = n ? AreaLimits(first, first + n - 1) : AreaLimits();
  }
  // Takes the first n units off the front and answers them; n at or above
  // the length takes the whole run.
  AreaLimits CutFront(T n) {
    if (Empty() || Length() == 0 || n == 0) return {};
    if (n >= Length()) {
      const AreaLimits all = *this;
      *this = {};
      return all;
    }
    const AreaLimits front(first, first + n - 1);
    first += n;
    return front;
  }
  // Joins a run that starts right behind this one; any other run raises
  // 0x4000E.
  AreaLimits& operator+=(const AreaLimits& other) {
    if (other.Empty()) return *this;
    if (Empty()) return *this = other;
    if (other.last < other.first || last < first || last + 1 != other.first)
      filesys::Unsupported(CORVANE_HERE);
    last = other.last;
    return *this;
  }
  friend AreaLimits operator+(AreaLimits a, const AreaLimits& b) { return a += b; }
  bool operator==(const AreaLimits&) const = default;
  // Areas order by first unit, then by length (the order of written-area sets).
  bool operator<(const AreaLimits& other) const {
    return first != other.first ? first < other.first : Length() < other.Length();
  }
};

// Allocation blocks or B-tree nodes.
using BlockArea = AreaLimits<std::uint32_t>;
// Sectors counted from the volume's first sector.
using SectorArea = AreaLimits<std::uint64_t>;

}  // namespace hfsplus
