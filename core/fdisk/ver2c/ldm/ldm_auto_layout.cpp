// The automatic layout of a new dynamic volume: which member disks take
// part and how many sectors each gives, chosen from the free space alone
// (first fit or best fit, packed or spread). Nothing is written; the
// result is the request a creation then carries out.
#include <algorithm>

#include "core/fdisk/ver2c/ldm/ldm_database.h"
#include "core/fdisk/ver2c/ldm/ldm_trace.h"
#include "messages/core_fdisk_ver2c_ldm.h"

namespace Fdisk {

namespace {

// Bits of the strategy word, which can be combined. Without kBestFit candidates are taken in disk
// order; without kSpread as few disks as will do are used.
constexpr std::uint32_t kBestFit = 0x1;
constexpr std::uint32_t kSpread = 0x2;

// One possible source of space: a disk, or a single free region in case 1 of AutoLayout. `plex`
// and `column` mean something only once `selected` is set.
struct Candidate {
  std::uint64_t rid = 0;
  bool selected = false;
  std::uint64_t size = 0;  // offered, then given
  std::uint32_t plex = 0;
  std::uint32_t column = 0;
};
using Candidates = std::vector<Candidate>;

// The unselected candidate of least (greatest) size, the first of equals.
Candidate* SmallestFreeCandidate(Candidates& c) {
  Candidate* best = nullptr;
  for (Candidate& x : c)
    if (!x.selected && (!best || x.size < best->size)) best = &x;
  return best;
}
Candidate* LargestFreeCandidate(Candidates& c) {
  Candidate* best = nullptr;
  for (Candidate& x : c)
    if (!x.selected && (!best || x.size > best->size)) best = &x;
  return best;
}

// Sum of all sizes, selected or not, so it tells the space on offer only while nothing has been
// given yet.
std::uint64_t Total(const Candidates& c) {
  std::uint64_t t = 0;
  for (const Candidate& x : c) t += x.size;
  return t;
}

// Picks the column count between `smallest` and `largest` (the largest
// first when spreading) for which enough candidates offer a column each,
// and selects exactly that many of them.
bool ChooseColumns(Candidates& c, std::uint64_t size, std::uint64_t stripe, std::uint64_t smallest,
                   std::uint64_t largest, std::uint64_t parity, std::uint32_t strategy, std::uint64_t& columnSize,
                   std::uint64_t& columnCount) {
  // Example without parity: size 1000, stripe 128, range 2 to 3. Two columns make a row of 256, so
  // 1000 rounds up to 1024 and each column needs 512. If fewer than two candidates hold 512, three
  // columns are tried: a row of 384, rounded to 1152, again 384 each.
  std::uint64_t columns = smallest, fitting = 0, step = 0;
  while (fitting < columns) {
    // `smallest + step` only bounds the number of rounds; when spreading, the count actually tried
    // runs down from `largest` over the same range.
    std::uint64_t g = smallest + step;
    if (g > largest) break;
    if (strategy & kSpread) g = largest - step;
    columns = g;
    // A stripe of zero, or a row past 64 bits, fits nowhere.
    if (stripe == 0 || g - parity == 0 || g - parity > ~std::uint64_t{0} / stripe) return false;
    // The data sectors of one full row; the parity column adds none.
    const std::uint64_t unit = (g - parity) * stripe;
    // Keeps the rounding sum below from wrapping past 64 bits.
    if (size > ~std::uint64_t{0} - unit) return false;
    const std::uint64_t rounded = (size + unit - 1) / unit * unit;
    columnSize = rounded / (g - parity);
    fitting = 0;
    for (Candidate& x : c) {
      // Every mark is overwritten in each round, so no candidate may enter this function already
      // taken for something else.
      x.selected = x.size >= columnSize;
      fitting += x.selected;
    }
    ++step;
  }
  if (fitting < columns) {
    for (Candidate& x : c) x.selected = false;
    return false;
  }
  // Best fit drops the largest fitting candidates and so saves the big disks. Of equal ones the
  // last is dropped, which keeps the earlier disks.
  if (strategy & kBestFit) {
    while (fitting > columns) {
      Candidate* largestSelected = nullptr;
      for (Candidate& x : c)
        if (x.selected && (!largestSelected || x.size >= largestSelected->size)) largestSelected = &x;
      largestSelected->selected = false;
      --fitting;
    }
  } else {
    // First fit keeps the first `columns` marked candidates; `kept` counts marked ones only, as
    // the && skips the others.
    std::uint64_t kept = 0;
    for (Candidate& x : c)
      if (x.selected && ++kept > columns) x.selected = false;
  }
  columnCount = columns;
  return true;
}

// Turns the marks into places. Mirrored members each get a plex of their own with column 0;
// members of other kinds share one plex and are numbered 0, 1, 2 in candidate order.
void ApplyColumnSize(Candidates& c, std::uint64_t columnSize, LdmVolumeKind kind, std::uint32_t& plexCounter) {
  std::uint32_t column = 0;
  for (Candidate& x : c) {
    if (!x.selected) continue;
    x.size = columnSize;
    x.plex = plexCounter;
    if (kind == LdmVolumeKind::kMirrored) {
      ++plexCounter;
    } else {
      x.column = column++;
    }
  }
  // Moves on to the next plex, so that a further call with the same counter starts a new copy.
  ++plexCounter;
}

std::vector<LdmAutoExtent> CandidatesToExtents(const Candidates& c) {
  std::vector<LdmAutoExtent> out;
  for (const Candidate& x : c)
    if (x.selected) out.push_back({x.rid, x.size, x.plex, x.column});
  return out;
}

// The first candidate (first fit) or the smallest one (best fit).
Candidate* FirstOrSmallest(Candidates& c, std::uint32_t strategy) {
  if (strategy & kBestFit) return SmallestFreeCandidate(c);
  for (Candidate& x : c)
    if (!x.selected) return &x;
  return nullptr;
}

// Takes the candidates by value because their sizes are overwritten with what each disk gives. At
// least two disks with free space are required.
std::optional<std::vector<LdmAutoExtent>> Spanned(Candidates c, std::uint64_t size, std::uint32_t strategy) {
  if (c.size() < 2 || Total(c) < size) return std::nullopt;
  std::uint64_t remaining = size;
  // Equal shares, smallest disk first, so that what a small disk lacks falls to the larger ones.
  // Size 100 over free 10, 50 and 60: the first share is 34 but only 10 fit, then 90 over two
  // parts gives 45 and 45.
  if (strategy & kSpread) {
    std::uint64_t parts = c.size();
    Candidate* next = SmallestFreeCandidate(c);
    while (parts != 0 && remaining != 0 && next) {
      // The whole remainder goes into the current share, so the division loses no sector: 100 over
      // 3 gives 33 + 1.
      const std::uint64_t share = remaining / parts + remaining % parts;
      next->size = std::min(next->size, share);
      next->selected = true;
      remaining -= next->size;
      if (parts > 1) next = SmallestFreeCandidate(c);
      --parts;
    }
    if (remaining != 0) return std::nullopt;
    return CandidatesToExtents(c);
  }
  // Packed: the largest disks are used up whole until the rest fits on one disk. Size 100 over
  // free 60, 50 and 45 takes the 60; the remaining 40 go to the 50 by first fit, to the 45 by best
  // fit.
  Candidate* largest = LargestFreeCandidate(c);
  // The strict comparison stops at a disk that would be filled exactly, so `remaining` is never
  // zero for the last extent.
  while (largest && largest->size < remaining) {
    largest->selected = true;
    remaining -= largest->size;
    largest = LargestFreeCandidate(c);
  }
  if (!largest) return std::nullopt;
  Candidate* last = nullptr;
  for (Candidate& x : c) {
    if (x.selected || x.size < remaining) continue;
    if (!last || ((strategy & kBestFit) && x.size < last->size)) last = &x;
    if (!(strategy & kBestFit)) break;
  }
  if (!last) return std::nullopt;
  last->size = remaining;
  last->selected = true;
  // When one disk holds everything, the largest other disk joins with zero sectors, so the result
  // still names two disks. Users of the result must expect an extent of size 0.
  if (std::count_if(c.begin(), c.end(), [](const Candidate& x) { return x.selected; }) == 1) {
    if (Candidate* second = LargestFreeCandidate(c)) {
      second->size = 0;
      second->selected = true;
    }
  }
  return CandidatesToExtents(c);
}

// Builds the plexes one after another from disjoint sets of disks. The first plex chooses the
// column count, and the others must match it exactly, which also gives them the same column size.
std::optional<std::vector<LdmAutoExtent>> MirroredStripes(const Candidates& all, std::uint64_t size,
                                                          std::uint64_t stripe, std::uint64_t plexes,
                                                          std::uint32_t strategy) {
  // Dividing the total avoids a product that could overflow. Each plex needs at least two disks.
  if (Total(all) / plexes < size || all.size() < 2 * plexes) return std::nullopt;
  std::uint64_t m = 2, M = all.size() / plexes;
  while (m <= M) {
    // Each attempt starts from all disks again, so a half-placed attempt leaves nothing behind.
    Candidates left = all;
    Candidates result;
    std::uint64_t firstCount = 0;
    std::uint32_t plexCounter = 0;
    bool placed = true;
    for (std::uint64_t p = 0; p < plexes && placed; ++p) {
      const std::uint64_t lo = p == 0 ? m : firstCount, hi = p == 0 ? M : firstCount;
      std::uint64_t columnSize = 0, count = 0;
      if (!ChooseColumns(left, size, stripe, lo, hi, 0, strategy, columnSize, count)) {
        placed = false;
        break;
      }
      if (p == 0) firstCount = count;
      ApplyColumnSize(left, columnSize, LdmVolumeKind::kRaid01, plexCounter);
      for (const Candidate& x : left)
        if (x.selected) result.push_back(x);
      // Disks taken by this plex leave the pool: no two copies share a disk, and ChooseColumns
      // would otherwise reset their marks.
      std::erase_if(left, [](const Candidate& x) { return x.selected; });
    }
    if (placed) return CandidatesToExtents(result);
    // The range of column counts shrinks from the end that was tried first, so every retry differs
    // and the loop ends.
    if (strategy & kSpread) {
      --M;
    } else {
      ++m;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<LdmAutoExtent>> AutoLayout(LdmVolumeKind kind, std::uint64_t size, std::uint32_t mirrors,
                                                     std::uint64_t stripe, const std::vector<LdmAutoDisk>& disks,
                                                     std::uint32_t strategy) {
  // The cases below go by the numeric value of the kind, so renumbering the enumeration would
  // change the layouts.
  const int k = static_cast<int>(kind);
  if (size == 0 || k < 1 || k > 8) return std::nullopt;
  // Striped layouts round to whole stripes: without a stripe size there is
  // no unit to round to.
  if ((k == 4 || k == 6 || k == 7 || k == 8) && stripe == 0) return std::nullopt;
  Candidates c;
  // Adds up all free regions of a disk; the sum says nothing about whether they are contiguous.
  auto freeOf = [](const LdmAutoDisk& d) {
    std::uint64_t t = 0;
    for (std::uint64_t r : d.regions) t += r;
    return t;
  };
  switch (k) {
    case 1:
    case 2: {
      for (const LdmAutoDisk& d : disks) {
        // For kind 1 this is only a shortcut, as each region must hold the whole size by itself.
        // For kind 2 the disk's total is enough.
        if (freeOf(d) < size) continue;
        if (k == 2) {
          c.push_back({d.rid, false, freeOf(d), 0, 0});
        } else {
          for (std::uint64_t r : d.regions)
            if (r >= size) c.push_back({d.rid, false, r, 0, 0});
        }
      }
      Candidate* chosen = FirstOrSmallest(c, strategy);
      if (!chosen) return std::nullopt;
      chosen->selected = true;
      chosen->size = size;
      return CandidatesToExtents(c);
    }
    case 3:
      for (const LdmAutoDisk& d : disks)
        if (freeOf(d) != 0) c.push_back({d.rid, false, freeOf(d), 0, 0});
      return Spanned(std::move(c), size, strategy);
    case 4:
    case 6:
    case 7: {
      for (const LdmAutoDisk& d : disks)
        if (freeOf(d) != 0) c.push_back({d.rid, false, freeOf(d), 0, 0});
      const std::uint64_t least = k == 4 ? 2 : 3, parity = k == 4 ? 0 : 1;
      // A quick refusal that leaves out parity and rounding; ChooseColumns makes the exact test.
      if (c.size() < least || Total(c) < size) return std::nullopt;
      std::uint64_t columnSize = 0, count = 0;
      if (!ChooseColumns(c, size, stripe, least, c.size(), parity, strategy, columnSize, count)) return std::nullopt;
      std::uint32_t plexCounter = 0;
      ApplyColumnSize(c, columnSize, kind, plexCounter);
      return CandidatesToExtents(c);
    }
    case 5: {
      // Widened before the addition, so the largest `mirrors` value does not wrap to zero members.
      const std::uint64_t members = std::uint64_t{mirrors} + 1;
      for (const LdmAutoDisk& d : disks)
        if (freeOf(d) >= size) c.push_back({d.rid, false, freeOf(d), 0, 0});
      if (c.size() < members) return std::nullopt;
      // Each pick is marked at once, so the next call returns another disk; the count check above
      // ensures that one is left.
      for (std::uint64_t i = 0; i < members; ++i) FirstOrSmallest(c, strategy)->selected = true;
      std::uint32_t plexCounter = 0;
      ApplyColumnSize(c, size, kind, plexCounter);
      return CandidatesToExtents(c);
    }
    default: {
      for (const LdmAutoDisk& d : disks)
        if (freeOf(d) != 0) c.push_back({d.rid, false, freeOf(d), 0, 0});
      return MirroredStripes(c, size, stripe, std::uint64_t{mirrors} + 1, strategy);
    }
  }
}

// Extents given by the caller are passed on after a check for zero record ids only; otherwise the
// layout is computed from the members' free regions. `out` is cleared first, so it is empty on
// refusal and must not be the same vector as `given`.
Common::Error LdmDgAccess::AutoSizeCreateVolume(LdmVolumeKind kind, std::uint64_t size, std::uint32_t mirrors,
                                                std::uint64_t stripe, const std::vector<LdmAutoExtent>& given,
                                                std::uint32_t strategy, std::vector<LdmAutoExtent>& out) const {
  out.clear();
  auto refused = [] {
    LdmTraceF("AutoSizeCreateVolume: not enough data");
    return Common::Error(CORVANE_HERE, Msg::Id::LdmAutoRequest, Msg::LdmAutoRequest);
  };
  if (!given.empty()) {
    for (const LdmAutoExtent& e : given)
      if (e.rid == 0) return refused();
    out = given;
    return Common::Error();
  }
  std::vector<LdmAutoDisk> disks;
  for (const LdmDisk* d : members_) {
    const LdmDiskState s = d->GetState();
    // Members in other states offer no space. The order of the members is kept and decides what
    // first fit takes.
    if (s != LdmDiskState::kDynamic && s != LdmDiskState::kForeign && s != LdmDiskState::kStalled) continue;
    LdmAutoDisk a{d->GetRid(), {}};
    for (const LdmRegion& r : d->GetFreeSpaces()) a.regions.push_back(r.length);
    disks.push_back(std::move(a));
  }
  auto layout = AutoLayout(kind, size, mirrors, stripe, disks, strategy);
  if (!layout) return refused();
  out = std::move(*layout);
  return Common::Error();
}

}  // namespace Fdisk
