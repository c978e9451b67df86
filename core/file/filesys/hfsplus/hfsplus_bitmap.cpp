// The free-extent index of a bitmap: building it from the bits, keeping it
// exact through every set and clear, and the search for a run to allocate.
#include "core/file/filesys/hfsplus/hfsplus_bitmap.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace hfsplus {

// ---------------------------------------------------------------------------
// Construction and the index

Bitmap::Bitmap(const std::uint8_t* image, std::uint64_t imageBytes, std::uint32_t bitCount) : Bitset(bitCount) {
  if (bitCount == 0) filesys::Unsupported(CORVANE_HERE);
  if (!image) {
    MakeInsertionFor({bitCount, 0}, {0, bitCount - 1});
    return;
  }
  if (imageBytes * 8 < bitCount) filesys::Unsupported(CORVANE_HERE);
  std::memcpy(bytes_.Span().data(), image, bytes_.Length());
  Rebuild();
}

void Bitmap::Rebuild() {
  byLength_.clear();
  byPosition_.clear();
  Recount();
  bool inRun = false;
  std::uint32_t runStart = 0;
  auto endRun = [&](std::uint32_t last) {
    if (!inRun) return;
    inRun = false;
    // Unit 0 alone is no run: (0, 0) is the empty area.
    if (runStart == 0 && last == 0) return;
    MakeInsertionFor({last - runStart + 1, runStart}, {runStart, last});
  };
  for (std::uint32_t k = 0; k < bytes_.Length(); ++k) {
    // The spare bits of the last byte count as set.
    const std::uint8_t byte = static_cast<std::uint8_t>(bytes_[k] | ~InsideMask(k));
    const std::uint32_t base = k * 8;
    if (byte == 0x00) {
      if (!inRun) runStart = base;
      inRun = true;
      continue;
    }
    if (byte == 0xFF) {
      endRun(base - 1);
      continue;
    }
    for (std::uint32_t b = 0; b < 8; ++b) {
      if (byte & (0x80u >> b)) {
        endRun(base + b - 1);
      } else if (!inRun) {
        inRun = true;
        runStart = base + b;
      }
    }
  }
  endRun(bitCount_ - 1);
}

void Bitmap::MakeInsertionFor(const Key& key, const BlockArea& area) {
  if (area.Empty() || area.Length() != key.length) filesys::Corrupted(CORVANE_HERE);
  if (byPosition_.count(area.first) || byPosition_.count(area.last)) filesys::Corrupted(CORVANE_HERE);
  if (!byLength_.insert(key).second) filesys::Corrupted(CORVANE_HERE);
  byPosition_[area.first] = key;
  byPosition_[area.last] = key;
}

void Bitmap::Erase(const Key& key, const Common::ErrorLocation& where) {
  const BlockArea area = key.Area();
  auto first = byPosition_.find(area.first);
  auto last = byPosition_.find(area.last);
  if (area.Empty() || !byLength_.count(key) || first == byPosition_.end() || first->second != key ||
      last == byPosition_.end() || last->second != key)
    filesys::Corrupted(where);
  byLength_.erase(key);
  byPosition_.erase(first);
  if (area.last != area.first) byPosition_.erase(last);
}

const Bitmap::Key* Bitmap::ExtentAt(std::uint32_t unit) const {
  auto it = byPosition_.find(unit);
  return it == byPosition_.end() ? nullptr : &it->second;
}

const Bitmap::Key* Bitmap::ExtentFrom(std::uint32_t unit) const {
  // The lowest boundary at or after `unit` belongs to the extent that holds
  // it (extents neither overlap nor touch), or else to the next one.
  auto it = byPosition_.lower_bound(unit);
  return it == byPosition_.end() ? nullptr : &it->second;
}

std::vector<BlockArea> Bitmap::FreeExtents() const {
  std::vector<BlockArea> out;
  for (const auto& [unit, key] : byPosition_)
    if (unit == key.first) out.push_back(key.Area());
  return out;
}

// ---------------------------------------------------------------------------
// Changes

void Bitmap::Set(const BlockArea& area, bool value) {
  if (area.Empty()) return;
  CheckInside(area, CORVANE_HERE);
  if (value)
    SetAreaAsUsed(area);
  else
    SetAreaAsFree(area);
}

void Bitmap::Set(std::uint32_t index, bool value) { Set(BlockArea(index, index), value); }

void Bitmap::SetAreaAsUsed(const BlockArea& area) {
  SetBits(area, CORVANE_HERE);
  // The bits were clear, so one free extent holds the whole area.
  const Key* holder = ExtentFrom(area.first);
  while (holder && !holder->Area().Overlaps(area) && holder->first <= area.last)
    holder = ExtentFrom(holder->Area().last + 1);
  if (!holder || !holder->Area().Overlaps(area)) filesys::Corrupted(CORVANE_HERE);
  const Key extent = *holder;
  const BlockArea whole = extent.Area();
  if (area.first < whole.first || area.last > whole.last) filesys::Corrupted(CORVANE_HERE);
  Erase(extent, CORVANE_HERE);
  const BlockArea before = whole.PartBefore(area), after = whole.PartAfter(area);
  if (!before.Empty()) MakeInsertionFor({before.Length(), before.first}, before);
  if (!after.Empty()) MakeInsertionFor({after.Length(), after.first}, after);
}

void Bitmap::SetAreaAsFree(const BlockArea& area) {
  if (usedCount_ == 0) return;
  ClearBits(area, CORVANE_HERE);
  // The freed run joins the free extent that ends just before it, the one
  // that begins just after it and any that it overlaps.
  std::vector<Key> joined;
  auto join = [&](const Key* key) {
    if (key && std::find(joined.begin(), joined.end(), *key) == joined.end()) joined.push_back(*key);
  };
  if (area.first > 0) join(ExtentAt(area.first - 1));
  if (area.last + 1 < bitCount_) join(ExtentAt(area.last + 1));
  for (const Key* e = ExtentFrom(area.first); e && e->first <= area.last; e = ExtentFrom(e->Area().last + 1)) join(e);
  BlockArea merged = area;
  for (const Key& key : joined) {
    const BlockArea a = key.Area();
    if (!a.Overlaps(merged) && a.last + 1 != merged.first && merged.last + 1 != a.first)
      filesys::Corrupted(CORVANE_HERE);
    merged = {std::min(merged.first, a.first), std::max(merged.last, a.last)};
  }
  // Unit 0 is never a run of its own, so a clear unit 0 in front of the run
  // is not in the index: the run takes it in.
  if (merged.first == 1 && !(bytes_[0] & 0x80)) merged.first = 0;
  for (const Key& key : joined) Erase(key, CORVANE_HERE);
  MakeInsertionFor({merged.Length(), merged.first}, merged);
}

std::uint32_t Bitmap::FindZero() {
  const BlockArea lowest = FindFreeArea();
  return lowest.Empty() ? kNone : lowest.first;
}

BlockArea Bitmap::FindFreeArea() {
  if (byPosition_.empty()) return {};
  return byPosition_.begin()->second.Area();
}

// ---------------------------------------------------------------------------
// The search for a run to allocate
//
// Four streams run side by side over the index; each stands on a free
// extent and offers its part inside the region:
//   in area     the extents by position, from the one at the region's start
//               through the first that begins behind the region;
//   equal       the first extent of exactly the wanted length at or after
//               the region's start (or else the shortest longer one), and
//               the one after it when it stood exactly at the start;
//   greater     the extents longer than wanted, shortest first;
//   lesser      the extents shorter than wanted, longest first.
// A stream is finished once it was advanced past its last extent.

class Bitmap::Search {
 public:
  Search(std::uint32_t length, const BlockArea& region) {
    if (length == 0 || region.Empty()) filesys::Unsupported(CORVANE_HERE);
  }
  virtual ~Search() = default;
  bool IsFinished() const { return finished_; }
  BlockArea Candidate(const BlockArea& region) const { return current_.Area().Intersect(region); }
  virtual void Next() = 0;

 protected:
  void StandOn(const Key& key) {
    current_ = key;
    finished_ = false;
  }
  void Finish() { finished_ = true; }

  Key current_;

 private:
  bool finished_ = true;
};

class Bitmap::SearchInArea : public Search {
 public:
  SearchInArea(const Bitmap& map, std::uint32_t length, const BlockArea& region)
      : Search(length, region), map_(map), region_(region) {
    if (const Key* first = map_.ExtentFrom(region.first)) StandOn(*first);
  }
  void Next() override {
    if (IsFinished()) return;
    const Key* next = current_.first > region_.last ? nullptr : map_.ExtentFrom(current_.Area().last + 1);
    if (next)
      StandOn(*next);
    else
      Finish();
  }

 private:
  const Bitmap& map_;
  BlockArea region_;
};

class Bitmap::SearchEqualLength : public Search {
 public:
  SearchEqualLength(const Bitmap& map, std::uint32_t length, const BlockArea& region)
      : Search(length, region), map_(map) {
    it_ = map_.byLength_.lower_bound({length, region.first});
    if (it_ == map_.byLength_.end()) return;
    StandOn(*it_);
    secondToCome_ = *it_ == Key{length, region.first};
  }
  void Next() override {
    if (IsFinished()) return;
    if (secondToCome_ && std::next(it_) != map_.byLength_.end()) {
      secondToCome_ = false;
      StandOn(*++it_);
    } else {
      Finish();
    }
  }

 private:
  const Bitmap& map_;
  std::set<Key>::const_iterator it_;
  bool secondToCome_ = false;
};

class Bitmap::SearchGreaterLength : public Search {
 public:
  SearchGreaterLength(const Bitmap& map, std::uint32_t length, const BlockArea& region)
      : Search(length, region), map_(map) {
    it_ = length == std::numeric_limits<std::uint32_t>::max() ? map_.byLength_.end()
                                                               : map_.byLength_.lower_bound({length + 1, region.first});
    if (it_ != map_.byLength_.end()) StandOn(*it_);
  }
  void Next() override {
    if (IsFinished()) return;
    if (++it_ != map_.byLength_.end())
      StandOn(*it_);
    else
      Finish();
  }

 private:
  const Bitmap& map_;
  std::set<Key>::const_iterator it_;
};

class Bitmap::SearchLesserLength : public Search {
 public:
  SearchLesserLength(const Bitmap& map, std::uint32_t length, const BlockArea& region)
      : Search(length, region), map_(map) {
    const auto& set = map_.byLength_;
    stop_ = set.lower_bound({1, region.first});
    if (length <= 1 || stop_ == set.end() || stop_->length >= length) return;
    it_ = set.upper_bound({length - 1, region.first});
    if (it_ == set.end()) --it_;
    // stop_ is shorter than wanted, so the step back ends there at the latest.
    while (it_->length >= length) --it_;
    StandOn(*it_);
  }
  void Next() override {
    if (IsFinished()) return;
    if (it_ == stop_) {
      Finish();
      return;
    }
    StandOn(*--it_);
  }

 private:
  const Bitmap& map_;
  std::set<Key>::const_iterator it_, stop_;
};

BlockArea Bitmap::FindArea(std::uint32_t length, const BlockArea& region) {
  if (length == 0 || region.Empty() || usedCount_ == bitCount_) return {};
  SearchInArea inArea(*this, length, region);
  SearchEqualLength equal(*this, length, region);
  SearchGreaterLength greater(*this, length, region);
  SearchLesserLength lesser(*this, length, region);
  Search* const streams[] = {&inArea, &equal, &greater, &lesser};
  BlockArea best;
  for (;;) {
    if (best.Length() >= length || inArea.IsFinished()) break;
    if (equal.IsFinished() && greater.IsFinished() &&
        (lesser.IsFinished() || lesser.Candidate(region).Length() < best.Length()))
      break;
    // The longest candidate wins, the earlier stream on ties; one of exactly
    // the wanted length stays once taken.
    for (Search* s : streams) {
      if (s->IsFinished()) continue;
      const BlockArea candidate = s->Candidate(region);
      if (!candidate.Empty() && candidate.Length() > best.Length() && best.Length() != length) best = candidate;
    }
    for (Search* s : streams) s->Next();
  }
  return best;
}

}  // namespace hfsplus
