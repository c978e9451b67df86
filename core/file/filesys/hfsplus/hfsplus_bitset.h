// Bit arrays in the bit order of the HFS+ allocation file and B-tree node
// maps: bit i is bit (0x80 >> i % 8) of byte i / 8, the most significant bit
// first. `Bitset` keeps the count of set bits and a hint to the lowest clear
// bit; `Bitmap` (hfsplus_bitmap.h) adds an index of the free runs.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/file/filesys/hfsplus/hfsplus_area_limits.h"

namespace hfsplus {

// An owned, zero-filled byte buffer whose indexing is checked (0x4000D past
// the end); a length of 0 is refused (0x4000E).
class ByteArray {
 public:
  explicit ByteArray(std::uint32_t length);
  std::uint8_t& operator[](std::uint32_t i);
  std::uint8_t operator[](std::uint32_t i) const;
  std::uint32_t Length() const { return static_cast<std::uint32_t>(bytes_.size()); }
  std::span<std::uint8_t> Span() { return bytes_; }
  std::span<const std::uint8_t> Span() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

class Bitset {
 public:
  // -1: every bit is set.
  static constexpr std::uint32_t kNone = 0xFFFFFFFF;

  // bitCount bits, all clear (0 bits are refused with 0x4000E).
  explicit Bitset(std::uint32_t bitCount);
  virtual ~Bitset() = default;

  // The bit; 0x4000D past the end.
  bool operator[](std::uint32_t i) const;
  // Set bits among the first n (at most 8) bits of a byte, most significant
  // first.
  static std::uint32_t Count(std::uint8_t byte, std::uint32_t n);

  // Clearing a bit that is clear is allowed; setting one that is set, or any
  // bit outside the array, is "The file is corrupted.". An area is done byte
  // by byte: a failure leaves the bytes before it changed.
  virtual void Set(const BlockArea& area, bool value);
  virtual void Set(std::uint32_t index, bool value);
  // The lowest clear bit (kNone when every bit is set).
  virtual std::uint32_t FindZero();
  // The run of clear bits that begins at the lowest clear bit.
  virtual BlockArea FindFreeArea();

  std::uint32_t BitCount() const { return bitCount_; }
  std::uint32_t UsedCount() const { return usedCount_; }
  std::uint32_t FreeCount() const { return bitCount_ - usedCount_; }
  // The bytes as the allocation file or the node map holds them.
  std::span<const std::uint8_t> Bytes() const { return bytes_.Span(); }

 protected:
  // The bits of `area` inside byte k (0xFF for a byte wholly inside, for an
  // empty area and for a byte beyond the array).
  std::uint8_t AreaMask(const BlockArea& area, std::uint32_t k) const;
  // Bits of the byte that lie inside the array (all but the spare bits of
  // the last byte).
  std::uint8_t InsideMask(std::uint32_t k) const;
  // Checks that `area` lies inside the array (0x4000D), then sets its bits;
  // a bit already set is 0x4000D.
  void SetBits(const BlockArea& area, const Common::ErrorLocation& where);
  // Checks `area` (0x4000D), then clears its bits.
  void ClearBits(const BlockArea& area, const Common::ErrorLocation& where);
  void CheckInside(const BlockArea& area, const Common::ErrorLocation& where) const;
  // Moves the hint to the lowest clear bit at or after `from` when the hint
  // was not below it.
  void UpdateFirstZero(std::uint32_t from);
  // Recounts the set bits; the hint goes to the lowest clear bit.
  void Recount();

  ByteArray bytes_;
  std::uint32_t usedCount_ = 0;
  std::uint32_t bitCount_ = 0;
  std::uint32_t firstZeroHint_ = 0;
};

}  // namespace hfsplus
