#include "core/fdisk/overlaps.h"

#include <algorithm>

#include "core/fdisk/holder.h"
#include "core/fdisk/stddisk.h"

namespace {

// Holders linked since the last sort that are checked one by one before the
// index sorts again: few enough that the checks stay cheap, many enough that
// sorting stays rare.
constexpr std::size_t kMaxPending = 512;

// An extent with sectors that ends at or before the last sector number; the
// other ones (no sectors, or running past it) wrap round in the overlap test
// and are checked as the test has it.
bool Ordinary(std::uint64_t first, std::uint64_t count) { return count != 0 && first <= ~std::uint64_t{0} - count; }

bool OnDisk(const holder* h, std::uint32_t diskNumber) {
  return h->Disk() && h->Disk()->GetDiskNumber() == diskNumber;
}

}  // namespace

bool HolderOverlapIndex::Mark(HolderList& list, std::uint32_t diskNumber, holder* h) {
  h->ClearStateBits(kHolderMatched);
  bool table = false;
  auto hit = [&](holder* other) {
    other->SetStateBits(kHolderMatched);
    h->SetStateBits(kHolderMatched);
    if (other->IsTableHolder()) table = true;
  };
  const std::uint64_t first = h->FirstSector();
  const std::uint64_t count = h->SectorCount();
  if (!Ordinary(first, count)) {
    for (holder* other = list.first; other; other = other->Next()) {
      if (other != h && OnDisk(other, diskNumber) && ExtentsOverlap(*other, first, count)) hit(other);
    }
    return table;
  }
  if (list_ != &list || version_ != list.version || disk_ != diskNumber) Rebuild(list, diskNumber);
  // The sorted holders that start at or before the last sector and end after the first.
  const std::uint64_t last = first + count - 1;
  const auto stop = static_cast<std::size_t>(
      std::upper_bound(sorted_.begin(), sorted_.end(), last, [](std::uint64_t v, const Item& i) { return v < i.first; }) -
      sorted_.begin());
  auto visit = [&](const Item& i) {
    if (i.h != h) hit(i.h);
  };
  if (stop != 0) Visit(1, 0, leaves_, stop, first, visit);
  for (holder* other : pending_) {
    if (other != h && ExtentsOverlap(*other, first, count)) hit(other);
  }
  for (holder* other : odd_) {
    if (other != h && ExtentsOverlap(*other, first, count)) hit(other);
  }
  return table;
}

void HolderOverlapIndex::Added(const HolderList& list, holder* h) {
  if (list_ != &list || version_ + 1 != list.version) return;  // stale already: the next Mark sorts again
  version_ = list.version;
  if (!OnDisk(h, disk_)) return;
  if (!Ordinary(h->FirstSector(), h->SectorCount())) {
    odd_.push_back(h);
  } else if (pending_.size() < kMaxPending) {
    pending_.push_back(h);
  } else {
    list_ = nullptr;
  }
}

void HolderOverlapIndex::Rebuild(HolderList& list, std::uint32_t diskNumber) {
  list_ = &list;
  version_ = list.version;
  disk_ = diskNumber;
  sorted_.clear();
  pending_.clear();
  odd_.clear();
  for (holder* p = list.first; p; p = p->Next()) {
    if (!OnDisk(p, diskNumber)) continue;
    if (Ordinary(p->FirstSector(), p->SectorCount())) {
      sorted_.push_back({p->FirstSector(), p->FirstSector() + p->SectorCount(), p});
    } else {
      odd_.push_back(p);
    }
  }
  std::sort(sorted_.begin(), sorted_.end(), [](const Item& a, const Item& b) { return a.first < b.first; });
  leaves_ = 1;
  while (leaves_ < sorted_.size()) leaves_ *= 2;
  reach_.assign(2 * leaves_, 0);
  for (std::size_t i = 0; i < sorted_.size(); ++i) reach_[leaves_ + i] = sorted_[i].end;
  for (std::size_t n = leaves_ - 1; n >= 1; --n) reach_[n] = std::max(reach_[2 * n], reach_[2 * n + 1]);
}

// Calls fn for each sorted holder below `node` (covering positions lo to
// lo + width) at a position before `stop` that ends after sector `first`.
template <class Fn>
void HolderOverlapIndex::Visit(std::size_t node, std::size_t lo, std::size_t width, std::size_t stop,
                               std::uint64_t first, Fn& fn) {
  if (lo >= stop || reach_[node] <= first) return;
  if (width == 1) {
    fn(sorted_[lo]);
    return;
  }
  const std::size_t half = width / 2;
  Visit(2 * node, lo, half, stop, first, fn);
  Visit(2 * node + 1, lo + half, half, stop, first, fn);
}
