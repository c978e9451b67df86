// Rank and select over a bitmap that no longer changes: how many used blocks
// lie before a block (where a block goes when the used blocks are packed), and
// which block is the n-th used or free one from a place. The bitmap is cut into
// chunks of 128 bits with a prefix count per chunk, so empty and full chunks
// are answered from the counts and at most one chunk is scanned bit by bit.
//
// Also the bitmap pair: two bitmaps read as their union inside a window.
// Positions, counts and results are 32-bit; kNone32 means none.
#pragma once

#include <cstdint>
#include <memory>

#include "core/resizer/library/bitmap.h"

namespace resizer {

class BitmapIndex {
 public:
  // The bitmap must outlive the index and must not change while it is used.
  explicit BitmapIndex(const Bitmap& bitmap);
  BitmapIndex(const BitmapIndex&) = delete;
  BitmapIndex& operator=(const BitmapIndex&) = delete;

  static constexpr std::uint32_t kChunkBits = 128;

  // Set bits in [first, last) for a range inside the bitmap; a range of
  // whole used chunks counts as full even past the bit count.
  std::uint32_t CountUsedInChunks(std::uint32_t first, std::uint32_t last) const;
  // Exactly the set bits in [first, min(last, bit count)).
  std::uint32_t CountUsed(std::uint32_t first, std::uint32_t last) const;
  // Whether bit `i` is set (CountUsed(i, i + 1) != 0), straight from the bitmap.
  bool IsUsed(std::uint32_t i) const { return bitmap_.IsSet(i); }
  // The n-th (from 0) set bit at or after `start` and below `end`, or kNone32.
  std::uint32_t FindNthUsed(std::uint32_t start, std::uint32_t n, std::uint32_t end) const;
  // The n-th (from 0) clear bit at or after `start`; positions past the bit
  // count are free. kNone32 only when the position does not fit 32 bits.
  std::uint32_t FindNthFree(std::uint32_t start, std::uint32_t n) const;

  std::uint32_t PrefixCount() const { return prefixCount_; }
  std::uint32_t Prefix(std::uint32_t k) const { return prefix_[k]; }

 private:
  bool ChunkEmpty(std::uint32_t k) const { return prefix_[k + 1] == prefix_[k]; }
  bool ChunkFull(std::uint32_t k) const { return prefix_[k + 1] - prefix_[k] == kChunkBits; }

  const Bitmap& bitmap_;
  std::uint32_t prefixCount_;
  std::unique_ptr<std::uint32_t[]> prefix_;
};

// A bitmap index read in finer positions: every bit stands for `factor`
// consecutive positions (the units of a smaller cluster inside a larger
// one). Positions past factor x bit count are free; with factor 1 every
// operation is the index's own.
class ScaledBitmapIndex {
 public:
  ScaledBitmapIndex(const BitmapIndex& index, std::uint32_t factor) : index_(index), factor_(factor) {}

  std::uint32_t Factor() const { return factor_; }
  // Whether the bit that holds `position` is set.
  bool IsUsed(std::uint32_t position) const;
  // Used positions in [first, last); a partial first or last bit counts only
  // its positions inside the range.
  std::uint32_t CountUsed(std::uint32_t first, std::uint32_t last) const;
  // The n-th (from 0) used position at or after `start` and below `end`
  // (kNone32: no limit), or kNone32.
  std::uint32_t FindNthUsed(std::uint32_t start, std::uint32_t n, std::uint32_t end) const;
  // The n-th (from 0) free position at or after `start`; kNone32 only when
  // it does not fit 32 bits.
  std::uint32_t FindNthFree(std::uint32_t start, std::uint32_t n) const;

 private:
  const BitmapIndex& index_;
  std::uint32_t factor_;
};

// Two bitmaps read as one inside [windowStart, windowEnd): a position is used
// when it is set in either (a position past a bitmap's count is clear there).
struct BitmapPair {
  const Bitmap* first = nullptr;
  const Bitmap* second = nullptr;
  std::uint32_t windowStart = 0;
  std::uint32_t windowEnd = 0;

  // The window is not consulted.
  bool Test(std::uint32_t position) const;
  std::uint32_t CountUsed(std::uint32_t from, std::uint32_t to) const;
  std::uint32_t FindNthUsed(std::uint32_t from, std::uint32_t n, std::uint32_t to) const;
  // Positions outside the window are free.
  std::uint32_t FindNthFree(std::uint32_t start, std::uint32_t n) const;
};

}  // namespace resizer
