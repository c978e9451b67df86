/*
 * Answers how many used positions lie in a range and where the n-th used or free one is, without
 * walking the whole bitmap. The index constructor counts set bits per 128-bit chunk into running
 * sums; counts then come from differences of two sums, and searches from a binary search over
 * them, with bit scans left for chunks that are neither empty nor full. The scaled index turns
 * finer positions into bits, asks the plain index and adds back the remainder. The bitmap pair has
 * no sums and tests each position in its window.
 */
#include "core/resizer/library/bitmap_index.h"

#include <algorithm>
#include <new>

#include "core/common/balanced_tree.h"
#include "core/resizer/library/errors.h"

namespace resizer {

namespace {
constexpr std::uint32_t kChunk = BitmapIndex::kChunkBits;

// The start of the following chunk, also for a position already on a boundary: 128 gives 256. Near
// the top of the 32-bit range the result stays at the largest value and does not wrap.
std::uint32_t NextChunkStart(std::uint32_t position) {
  const std::uint64_t next = (std::uint64_t{position} / kChunk + 1) * kChunk;
  return next > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(next);
}

std::uint32_t ToPosition(std::int64_t found) {
  return found < 0 || found > 0xFFFFFFFF ? kNone32 : static_cast<std::uint32_t>(found);
}
}  // namespace

// The sums need one entry more than there are chunks, counting the chunk at bits / 128 even if it
// is empty. For 300 bits that is 4 entries for chunks 0 to 2, so looking at entry k + 1 stays in
// bounds up to the last chunk.
BitmapIndex::BitmapIndex(const Bitmap& bitmap) : bitmap_(bitmap), prefixCount_(bitmap.BitCount() / kChunk + 2) {
  prefix_.reset(new (std::nothrow) std::uint32_t[prefixCount_]);
  if (!prefix_) throw NotEnoughMemory(CORVANE_HERE);
  const std::uint32_t bits = bitmap.BitCount();
  prefix_[0] = 0;
  for (std::uint32_t k = 0; k + 1 < prefixCount_; ++k) {
    const std::uint64_t begin = std::uint64_t{k} * kChunk;
    std::uint32_t add = 0;
    if (begin < bits) {
      const auto first = static_cast<std::uint32_t>(begin);
      const std::uint32_t last = static_cast<std::uint32_t>(std::min<std::uint64_t>(begin + kChunk, bits));
      const std::uint32_t count = CountSetBitsInRange(bitmap.Bits(), first, last);
      // A chunk whose existing bits are all set counts as full, also when it
      // is the partial last one.
      add = count == last - first ? kChunk : count;
    }
    // A full partial chunk adds 128, so the final sum can exceed the real number of set bits. Sums
    // at the start of a chunk within the bitmap stay exact.
    prefix_[k + 1] = prefix_[k] + add;
  }
}

std::uint32_t BitmapIndex::CountUsedInChunks(std::uint32_t first, std::uint32_t last) const {
  const std::uint32_t lo = first / kChunk;
  // Rounded up, so the chunks from lo to hi cover the whole range. If they are all empty or all
  // full, the range is too, and no bit is read.
  const std::uint32_t hi = static_cast<std::uint32_t>((std::uint64_t{last} + kChunk - 1) / kChunk);
  if (prefix_[hi] == prefix_[lo]) return 0;
  if (prefix_[hi] - prefix_[lo] == std::uint64_t{kChunk} * (hi - lo)) return last - first;
  return CountSetBitsInRange(bitmap_.Bits(), first, std::min(last, bitmap_.BitCount()));
}

std::uint32_t BitmapIndex::CountUsed(std::uint32_t first, std::uint32_t last) const {
  last = std::min(last, bitmap_.BitCount());
  if (first >= last) return 0;
  // A range this short touches at most two chunks and is answered directly. For longer ones the
  // next chunk start cannot pass last.
  if (last - first < kChunk) return CountUsedInChunks(first, last);
  std::uint32_t head = 0;
  if (first % kChunk) head = CountUsedInChunks(first, NextChunkStart(first));
  std::uint32_t tail = 0;
  if (last % kChunk) tail = CountUsedInChunks(last / kChunk * kChunk, last);
  // For 100 to 300 the head is 100 to 127, the tail 256 to 299, and chunk 1 between them comes
  // from the two sums.
  return prefix_[last / kChunk] - prefix_[(first + kChunk - 1) / kChunk] + head + tail;
}

std::uint32_t BitmapIndex::FindNthUsed(std::uint32_t start, std::uint32_t n, std::uint32_t end) const {
  const std::uint32_t bits = bitmap_.BitCount();
  end = std::min(end, bits);
  if (start >= end) return kNone32;
  // The sums only describe whole chunks, so a start inside a chunk is dealt with first. Used
  // positions passed there are taken off n: from 100 in a full chunk, n = 30 uses up 28 and goes
  // on from 128 with n = 2.
  if (start % kChunk) {
    const std::uint32_t k = start / kChunk;
    const std::uint32_t g = std::min(end, NextChunkStart(start));
    if (ChunkFull(k)) {
      if (n < g - start) return start + n;
      n -= g - start;
    } else if (!ChunkEmpty(k)) {
      const std::uint32_t stop = std::min(bits, g);
      if (n < g - start) {
        const std::uint32_t r = ToPosition(Common::FindNthSetBit(bitmap_.Bits(), start, stop, n));
        if (r != kNone32) return r;
      }
      n -= CountSetBitsInRange(bitmap_.Bits(), start, stop);
    }
    if (g >= end) return kNone32;
    start = g;
  }
  const std::uint32_t cs = start / kChunk;
  const std::uint32_t ce = end / kChunk;
  const std::uint32_t base = prefix_[cs];
  // The sum reaches to the end of the chunk that holds end, so this only rules out hopeless
  // searches; hits at or past end are rejected further down.
  if (n >= prefix_[ce + 1] - base) return kNone32;
  const std::uint32_t target = base + n;
  std::uint32_t lo = cs, hi = ce;
  while (lo < hi) {
    // Rounding up makes lo = mid advance when the two are neighbours; rounding down would loop
    // forever. The search ends at the last chunk whose sum is not above target, which steps over
    // empty chunks: with sums 0, 5, 5, 20 and target 5 it picks chunk 2, not the empty chunk 1.
    const std::uint32_t mid = static_cast<std::uint32_t>((std::uint64_t{lo} + hi + 1) / 2);
    if (prefix_[mid] > target)
      hi = mid - 1;
    else
      lo = mid;
  }
  const std::uint32_t rem = target - prefix_[lo];
  const std::uint64_t pos = std::uint64_t{lo} * kChunk;
  if (ChunkFull(lo)) {
    const std::uint64_t r = pos + rem;
    // A partial last chunk counted as full can yield a position past the real bits, which this
    // comparison turns away.
    return r < end ? static_cast<std::uint32_t>(r) : kNone32;
  }
  const auto stop = static_cast<std::uint32_t>(std::min<std::uint64_t>({std::uint64_t{end}, pos + kChunk, bits}));
  return ToPosition(Common::FindNthSetBit(bitmap_.Bits(), static_cast<std::uint32_t>(pos), stop, rem));
}

std::uint32_t BitmapIndex::FindNthFree(std::uint32_t start, std::uint32_t n) const {
  const std::uint32_t bits = bitmap_.BitCount();
  auto beyond = [](std::uint64_t position) { return position > 0xFFFFFFFFu ? kNone32 : static_cast<std::uint32_t>(position); };
  // Past the bitmap everything is free, so the answer is plain addition, done in 64 bits to notice
  // overflow.
  if (start >= bits) return beyond(std::uint64_t{start} + n);
  if (start % kChunk) {
    const std::uint32_t g = std::min(bits, NextChunkStart(start));
    const std::uint32_t len = g - start;
    const std::uint32_t free = len - CountUsedInChunks(start, g);
    if (n < free) {
      if (free == len) return start + n;
      return ToPosition(Common::FindNthClearBit(bitmap_.Bits(), start, bits, n));
    }
    n -= free;
    if (g >= bits) return beyond(std::uint64_t{g} + n);
    start = g;
  }
  const std::uint32_t cs = start / kChunk;
  const std::uint32_t ce = bits / kChunk;
  // n plus the free positions before chunk cs.
  const std::uint64_t target = std::uint64_t{n} + (std::uint64_t{cs} * kChunk - prefix_[cs]);
  std::uint32_t lo = cs, hi = ce;
  while (lo < hi) {
    const std::uint32_t mid = static_cast<std::uint32_t>((std::uint64_t{lo} + hi + 1) / 2);
    // The free positions before a chunk are its start minus its used sum. If 100 of the first 128
    // are used, 28 are free before chunk 1, and n = 5 from there becomes target 33. Full chunks
    // add nothing and are stepped over.
    if (std::uint64_t{mid} * kChunk - prefix_[mid] > target)
      hi = mid - 1;
    else
      lo = mid;
  }
  const std::uint64_t pos = std::uint64_t{lo} * kChunk;
  const std::uint64_t rem = target - (pos - prefix_[lo]);
  if (ChunkEmpty(lo)) return beyond(pos + rem);
  if (rem > 0xFFFFFFFFu) return kNone32;
  return ToPosition(Common::FindNthClearBit(bitmap_.Bits(), static_cast<std::uint32_t>(pos), bits,
                                            static_cast<std::uint32_t>(rem)));
}

// ---- bitmap pair ----

bool BitmapPair::Test(std::uint32_t position) const {
  // A null bitmap counts as entirely clear.
  return (first && first->IsSet(position)) || (second && second->IsSet(position));
}

std::uint32_t BitmapPair::CountUsed(std::uint32_t from, std::uint32_t to) const {
  std::uint32_t count = 0;
  // Clipping to the window first means set bits outside it are not counted. The cost grows with
  // the length of the clipped range.
  for (std::uint32_t p = std::max(from, windowStart); p < std::min(to, windowEnd); ++p) count += Test(p) ? 1 : 0;
  return count;
}

std::uint32_t BitmapPair::FindNthUsed(std::uint32_t from, std::uint32_t n, std::uint32_t to) const {
  for (std::uint32_t p = std::max(from, windowStart); p < std::min(to, windowEnd); ++p) {
    if (!Test(p)) continue;
    if (n == 0) return p;
    --n;
  }
  return kNone32;
}

std::uint32_t BitmapPair::FindNthFree(std::uint32_t start, std::uint32_t n) const {
  auto beyond = [](std::uint64_t position) { return position > 0xFFFFFFFFu ? kNone32 : static_cast<std::uint32_t>(position); };
  if (start < windowStart) {
    // Everything before the window is free. With the window at 10, start 4 and n = 8, positions 4
    // to 9 use up six and the walk begins at 10 with n = 2.
    if (n < windowStart - start) return start + n;
    n -= windowStart - start;
    start = windowStart;
  }
  std::uint32_t p = start;
  for (; p < windowEnd; ++p) {
    if (Test(p)) continue;
    if (n == 0) return p;
    --n;
  }
  return beyond(std::uint64_t{std::max(p, start)} + n);
}

// ---------------------------------------------------------------------------
// ScaledBitmapIndex

namespace {
std::uint32_t ScaledOrNone(std::uint64_t position) {
  return position > 0xFFFFFFFFu ? kNone32 : static_cast<std::uint32_t>(position);
}
}  // namespace

// With factor 4, position 10 belongs to bit 2. The factor must not be 0.
bool ScaledBitmapIndex::IsUsed(std::uint32_t position) const { return index_.IsUsed(position / factor_); }

std::uint32_t ScaledBitmapIndex::CountUsed(std::uint32_t first, std::uint32_t last) const {
  if (factor_ == 1) return index_.CountUsed(first, last);
  if (first >= last) return 0;
  const std::uint32_t f = factor_;
  const std::uint32_t b0 = first / f;
  const std::uint32_t b1 = last / f;
  // Both ends fall under the same bit, so the range is used entirely or not at all.
  if (b0 == b1) return IsUsed(first) ? last - first : 0;
  std::uint64_t count = 0;
  std::uint32_t whole = b0;
  if (first % f) {
    if (IsUsed(first)) count += f - first % f;
    ++whole;
  }
  count += std::uint64_t{index_.CountUsed(whole, b1)} * f;
  // With factor 4, the range 6 to 17 takes positions 6 and 7 from bit 1, bits 2 and 3 whole, and
  // position 16 from bit 4. Testing last itself works because the remainder shows that last - 1
  // lies under the same bit.
  if (last % f && IsUsed(last)) count += last % f;
  return static_cast<std::uint32_t>(count);
}

std::uint32_t ScaledBitmapIndex::FindNthUsed(std::uint32_t start, std::uint32_t n, std::uint32_t end) const {
  if (factor_ == 1) return index_.FindNthUsed(start, n, end);
  const std::uint32_t f = factor_;
  std::uint64_t bit = start / f;
  if (start % f) {
    if (IsUsed(start)) {
      const std::uint32_t left = f - start % f;
      if (n < left) {
        const std::uint64_t p = std::uint64_t{start} + n;
        return p < end ? static_cast<std::uint32_t>(p) : kNone32;
      }
      n -= left;
    }
    ++bit;
  }
  if (bit > 0xFFFFFFFFu) return kNone32;
  // Rounded up so that a bit only partly below end is still searched; the final comparison drops
  // positions at or past end. The no-limit value is passed on unscaled.
  const std::uint32_t endBit = end == kNone32 ? kNone32 : static_cast<std::uint32_t>((std::uint64_t{end} + f - 1) / f);
  const std::uint32_t found = index_.FindNthUsed(static_cast<std::uint32_t>(bit), n / f, endBit);
  if (found == kNone32) return kNone32;
  // Each used bit holds f used positions, so n / f picks the bit and n % f the place in it. With
  // factor 4 and n = 7 that is the second used bit, offset 3.
  const std::uint64_t p = std::uint64_t{found} * f + n % f;
  return p < end ? ScaledOrNone(p) : kNone32;
}

std::uint32_t ScaledBitmapIndex::FindNthFree(std::uint32_t start, std::uint32_t n) const {
  if (factor_ == 1) return index_.FindNthFree(start, n);
  const std::uint32_t f = factor_;
  std::uint64_t bit = start / f;
  if (start % f) {
    // A free partial first bit supplies its remaining positions before whole bits are searched; a
    // used one is skipped without changing n.
    if (!IsUsed(start)) {
      const std::uint32_t left = f - start % f;
      if (n < left) return start + n;
      n -= left;
    }
    ++bit;
  }
  if (bit > 0xFFFFFFFFu) return kNone32;
  const std::uint32_t found = index_.FindNthFree(static_cast<std::uint32_t>(bit), n / f);
  if (found == kNone32) return kNone32;
  return ScaledOrNone(std::uint64_t{found} * f + n % f);
}

}  // namespace resizer
