// A bit array with an index of its free extents (maximal runs of clear
// bits), ordered by length and by position, so that a run of a wanted length
// near a wanted place is found without scanning bits; the index is kept
// exact as runs are set and cleared. Used for the volume's allocation bitmap
// and for each B-tree's node map.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "core/file/filesys/hfsplus/hfsplus_bitset.h"

namespace hfsplus {

class Bitmap : public Bitset {
 public:
  // A free extent as the index orders it: by length, then by first unit.
  struct Key {
    std::uint32_t length = 0;
    std::uint32_t first = 0;
    auto operator<=>(const Key&) const = default;
    BlockArea Area() const { return BlockArea::FromStart(first, length); }
  };

  // `bitCount` bits (0 refused with 0x4000E). Without an image every bit is
  // clear; with one, its first bytes are the bits (imageBytes × 8 must reach
  // bitCount, else 0x4000E).
  Bitmap(const std::uint8_t* image, std::uint64_t imageBytes, std::uint32_t bitCount);

  // Recomputes the index and the set-bit count from the bytes, after the
  // owner wrote them through MutableBytes.
  void Rebuild();
  std::span<std::uint8_t> MutableBytes() { return bytes_.Span(); }

  // An area outside the bitmap, a bit already set (when setting) or an index
  // that disagrees with the bits is "The file is corrupted."; an empty area
  // (index 0 alone included) changes nothing.
  void Set(const BlockArea& area, bool value) override;
  void Set(std::uint32_t index, bool value) override;
  // The first unit of the lowest free extent (kNone when there is none).
  std::uint32_t FindZero() override;
  // The lowest free extent, whole.
  BlockArea FindFreeArea() override;
  // A free run for an allocation of `length` units inside `region`: the run
  // at the region's start, the first run of exactly `length` at or after it,
  // the shortest longer run and the longest shorter run are weighed side by
  // side (see the .cpp). It may be shorter or longer than asked; empty when
  // nothing is free in the region.
  virtual BlockArea FindArea(std::uint32_t length, const BlockArea& region);

  // The free extents in order of position (for checks and tests).
  std::vector<BlockArea> FreeExtents() const;
  std::size_t FreeExtentCount() const { return byLength_.size(); }

 private:
  class Search;
  class SearchInArea;
  class SearchEqualLength;
  class SearchGreaterLength;
  class SearchLesserLength;

  // Enters one free extent (its length must equal key.length; a key that is
  // already there is corrupted).
  void MakeInsertionFor(const Key& key, const BlockArea& area);
  void Erase(const Key& key, const Common::ErrorLocation& where);
  // The free extent with a boundary (first or last unit) at `unit`.
  const Key* ExtentAt(std::uint32_t unit) const;
  // The free extent that holds `unit` or, when none does, the next one by
  // position; null when there is none.
  const Key* ExtentFrom(std::uint32_t unit) const;
  void SetAreaAsUsed(const BlockArea& area);
  void SetAreaAsFree(const BlockArea& area);

  std::set<Key> byLength_;
  // Every free extent under its first and its last unit.
  std::map<std::uint32_t, Key> byPosition_;
};

}  // namespace hfsplus
