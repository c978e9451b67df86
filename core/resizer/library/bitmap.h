// The compact per-block containers of the resizers: a bitmap of one bit per
// block, an array of n-bit numbers, a map of (key, value) pairs packed into
// chunks allocated on first use, and the sector-aligned and growing buffers.
// Every index or value outside a container's bounds is an internal error
// (0x70001); allocations that the system refuses are NotEnoughMemory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/resizer/library/memory.h"

namespace resizer {

inline constexpr std::uint32_t kNone32 = 0xFFFFFFFFu;

// A 64-bit count as a 32-bit block count: all ones when it does not fit.
constexpr std::uint32_t SaturateTo32(std::uint64_t value) {
  return value > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(value);
}

// Set bits in [first, last) of a byte bitmap (bit i is bit i mod 8 of byte
// i / 8, least significant first); 0 when first >= last.
std::uint32_t CountSetBitsInRange(const std::uint8_t* bits, std::uint32_t first, std::uint32_t last);

// ⌊√n⌋.
std::uint32_t IntegerSquareRoot(std::uint32_t n);

// One bit per block, set = used. Storage is whole 32-bit words.
class Bitmap {
 public:
  Bitmap() = default;
  Bitmap(const Bitmap&) = delete;
  Bitmap& operator=(const Bitmap&) = delete;
  Bitmap(Bitmap&&) noexcept = default;
  Bitmap& operator=(Bitmap&&) noexcept = default;

  // Frees the old storage and makes `bitCount` clear bits, with at least
  // `minimumBytes` bytes of storage.
  void Create(std::uint32_t bitCount, std::size_t minimumBytes = 0);
  void Assign(const Bitmap& other);
  void Swap(Bitmap& other) noexcept;

  std::uint32_t BitCount() const { return bitCount_; }
  const std::uint8_t* Bits() const { return bits_.get(); }
  std::uint8_t* Bits() { return bits_.get(); }
  // Bytes of the whole words that hold the bits.
  std::size_t WordBytes() const { return WordBytesFor(bitCount_); }
  static std::size_t WordBytesFor(std::uint32_t bitCount) {
    return bitCount == 0 ? 0 : (std::size_t{bitCount - 1} / 32 + 1) * 4;
  }

  // False for i at or past the bit count. Inline: the resizers' remaps ask
  // it per block.
  bool IsSet(std::uint32_t i) const { return i < bitCount_ && ((bits_[i >> 3] >> (i & 7)) & 1) != 0; }
  void Set(std::uint32_t i, bool value);
  // Sets or clears [from, to); nothing when from >= to; `to` past the bit
  // count is an internal error raised before any bit changes.
  void SetRange(std::uint32_t from, std::uint32_t to, bool value);
  // Position of the (n+1)-th clear bit in [from, end); positions between the
  // bit count and `end` count as clear. kNone32 when there is none.
  std::uint32_t FindNthFree(std::uint32_t from, std::uint32_t n, std::uint32_t end) const;
  // Position of the (n+1)-th set bit in [from, min(end, bit count)), or kNone32.
  std::uint32_t FindNthUsed(std::uint32_t from, std::uint32_t n, std::uint32_t end) const;
  // Set bits in [first, min(last, bit count)).
  std::uint32_t CountUsed(std::uint32_t first, std::uint32_t last) const;
  // Makes the bitmap shorter; the bits from the new count to the end of its
  // last word are cleared so no stale bit survives there.
  void Shrink(std::uint32_t newCount);

  [[noreturn]] static void InvalidBitmapIndex();

 private:
  std::uint32_t bitCount_ = 0;
  std::unique_ptr<std::uint8_t[]> bits_;
};

// `count` numbers of `bitsPerValue` bits each, packed least significant first.
class NumberArray {
 public:
  NumberArray() = default;
  NumberArray(const NumberArray&) = delete;
  NumberArray& operator=(const NumberArray&) = delete;

  // Width from `maxValue`; all elements 0. With `count` or `maxValue` 0 the
  // storage is freed and every element reads 0.
  void Create(std::uint32_t count, std::uint32_t maxValue);
  std::uint32_t Get(std::uint32_t i) const;
  void Set(std::uint32_t i, std::uint32_t value);
  void Shrink(std::uint32_t newCount);
  std::uint32_t Count() const { return count_; }
  std::uint8_t BitsPerValue() const { return bitsPerValue_; }
  std::uint32_t MaxValue() const { return maxValue_; }

  // Bytes for `count` values of `bits` bits, with room for a two-word read at
  // the last element; NotEnoughMemory when that does not fit 32 bits.
  static std::uint32_t MemorySizeForBitCount(std::uint32_t count, std::uint8_t bits);

 private:
  std::uint32_t count_ = 0;
  std::uint8_t bitsPerValue_ = 0;
  std::uint32_t mask_ = 0;
  std::uint32_t maxValue_ = 0;
  std::uint32_t bytes_ = 0;
  std::unique_ptr<std::uint32_t[]> data_;
};

// (key, value) pairs appended in order and packed into chunks of about
// √(words) entries, each allocated when first reached.
class CompactMap {
 public:
  CompactMap(std::uint32_t capacity, std::uint32_t maxKey, std::uint32_t maxValue);
  CompactMap(const CompactMap&) = delete;
  CompactMap& operator=(const CompactMap&) = delete;

  void Append(std::uint32_t key, std::uint32_t value);
  void Set(std::uint32_t i, std::uint32_t key, std::uint32_t value);
  std::uint32_t GetKey(std::uint32_t i) const;
  std::uint32_t GetValue(std::uint32_t i) const;
  std::uint32_t Size() const { return size_; }
  std::uint32_t EntriesPerChunk() const { return entriesPerChunk_; }
  std::uint32_t ChunkCount() const { return chunkCount_; }

 private:
  std::uint64_t ReadBits(std::uint32_t i, std::uint32_t bitOffset, std::uint8_t width) const;
  void WriteBits(std::uint32_t i, std::uint32_t bitOffset, std::uint8_t width, std::uint32_t value);
  std::uint32_t* Chunk(std::uint32_t i) const;

  std::uint8_t keyBits_ = 0, valueBits_ = 0, entryBits_ = 0;
  std::uint32_t keyMask_ = 0, valueMask_ = 0;
  std::uint32_t entriesPerChunk_ = 1, chunkWords_ = 0, chunkCount_ = 0;
  std::vector<std::unique_ptr<std::uint32_t[]>> chunks_;
  std::uint32_t size_ = 0;
};

// A buffer whose start is aligned to a power of two (every sector buffer of
// the resizers is aligned to its sector size); large ones take huge pages
// (AllocateAligned).
class AlignedBuffer {
 public:
  AlignedBuffer() = default;
  AlignedBuffer(std::size_t bytes, std::size_t alignment) { Allocate(bytes, alignment); }
  void Allocate(std::size_t bytes, std::size_t alignment);
  std::uint8_t* Data() const { return aligned_; }
  std::size_t Size() const { return size_; }
  std::span<std::uint8_t> Span() const { return {aligned_, size_}; }

 private:
  AlignedBytes raw_;
  std::uint8_t* aligned_ = nullptr;
  std::size_t size_ = 0;
};

// A byte buffer that grows to at least twice its used part when it must grow.
class GrowableBuffer {
 public:
  // Makes room for `needed` bytes keeping the first `used` ones.
  void Reserve(std::size_t used, std::size_t needed);
  std::uint8_t* Data() const { return data_.get(); }
  std::size_t Capacity() const { return capacity_; }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t capacity_ = 0;
};

}  // namespace resizer
