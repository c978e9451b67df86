/*
 * Packs per-block data into few bits: one bit per block, fixed-width numbers, and pairs of key and
 * value in chunks, next to two plain byte buffers. The number containers take their width from the
 * largest value announced at creation, multiply an index by that width to get a bit position, and
 * then read or write one or two 32-bit words there. Bitmap and NumberArray hold no elements until
 * Create runs, while CompactMap is sized by its constructor and filled through Append. Shrinking
 * lowers a count and keeps the storage. Bad indexes and values throw before any element is
 * written.
 */
#include "core/resizer/library/bitmap.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "core/common/balanced_tree.h"
#include "core/resizer/library/errors.h"
#include "core/resizer/library/memory.h"
#include "messages/core_resizer.h"

namespace resizer {

namespace {
std::uint8_t BitWidth(std::uint32_t value) { return static_cast<std::uint8_t>(std::bit_width(value)); }
// Shifting a 32-bit number by 32 is undefined, so full width is a case of its own. A width of 0
// gives mask 0.
std::uint32_t MaskOf(std::uint8_t bits) { return bits >= 32 ? 0xFFFFFFFFu : (1u << bits) - 1; }
}  // namespace

std::uint32_t CountSetBitsInRange(const std::uint8_t* bits, std::uint32_t first, std::uint32_t last) {
  if (first >= last) return 0;
  auto pop = [](unsigned v) { return static_cast<std::uint32_t>(std::popcount(v)); };
  std::uint32_t count = 0;
  std::uint32_t bit = first;
  // A partial first byte (masked), whole bytes up to a word boundary, whole
  // words, whole bytes, a partial last byte: at most a handful of steps
  // besides the words, which matters for the short ranges of the indexes.
  if (bit & 7) {
    const std::uint32_t stop = std::min(last, (bit | 7) + 1);
    // For first 5 and last 8 this is three ones shifted up by 5, or 0xE0. When the range ends
    // inside the same byte, stop is last and the mask leaves out the bits above it too.
    const unsigned mask = ((1u << (stop - bit)) - 1) << (bit & 7);
    count += pop(bits[bit >> 3] & mask);
    bit = stop;
  }
  for (; bit + 8 <= last && (bit & 63); bit += 8) count += pop(bits[bit >> 3]);
  for (; bit + 64 <= last; bit += 64) {
    std::uint64_t word;
    // The copy allows any alignment of the bitmap, and byte order does not matter to a count of
    // set bits.
    std::memcpy(&word, bits + (bit >> 3), 8);
    count += static_cast<std::uint32_t>(std::popcount(word));
  }
  for (; bit + 8 <= last; bit += 8) count += pop(bits[bit >> 3]);
  if (bit < last) count += pop(bits[bit >> 3] & ((1u << (last - bit)) - 1));
  return count;
}

// Newton's iteration from above: the estimate falls until it stops shrinking. For 10 it goes 10,
// 5, 3, and the next step gives 3 again, so 3 is returned. The sum is taken in 64 bits because for
// the largest n the first step would wrap to 0.
std::uint32_t IntegerSquareRoot(std::uint32_t n) {
  if (n == 0) return 0;
  std::uint32_t x = n;
  for (;;) {
    const std::uint32_t next = static_cast<std::uint32_t>((std::uint64_t{x} + n / x) / 2);
    if (next >= x) return x;
    x = next;
  }
}

// ---- Bitmap ----

void Bitmap::Create(std::uint32_t bitCount, std::size_t minimumBytes) {
  // The bitmap is made empty before the allocation, so the old and new storage are not held
  // together and a throw leaves a valid bitmap of 0 bits.
  bits_.reset();
  bitCount_ = 0;
  const std::size_t words = WordBytesFor(bitCount);
  auto storage = AllocateBytes(std::max(words, minimumBytes));
  // Only the words that hold bits are cleared here; extra bytes asked for through minimumBytes are
  // not.
  std::memset(storage.get(), 0, words);
  bits_ = std::move(storage);
  bitCount_ = bitCount;
}

void Bitmap::Assign(const Bitmap& other) {
  // Create frees the storage first, so assigning a bitmap to itself would lose its bits.
  if (this == &other) return;
  Create(other.bitCount_);
  if (other.bitCount_) std::memcpy(bits_.get(), other.bits_.get(), WordBytes());
}

void Bitmap::Swap(Bitmap& other) noexcept {
  std::swap(bitCount_, other.bitCount_);
  std::swap(bits_, other.bits_);
}

void Bitmap::Set(std::uint32_t i, bool value) {
  if (i >= bitCount_) InvalidBitmapIndex();
  const auto mask = static_cast<std::uint8_t>(1u << (i & 7));
  if (value)
    bits_[i >> 3] |= mask;
  else
    bits_[i >> 3] &= static_cast<std::uint8_t>(~mask);
}

void Bitmap::SetRange(std::uint32_t from, std::uint32_t to, bool value) {
  // Checked ahead of the empty-range test, so an empty range whose end lies past the bit count
  // still throws.
  if (to > bitCount_) InvalidBitmapIndex();
  if (from >= to) return;
  if (value)
    Common::SetBitRange(bits_.get(), from, to);
  else
    Common::ClearBitRange(bits_.get(), from, to);
}

std::uint32_t Bitmap::FindNthFree(std::uint32_t from, std::uint32_t n, std::uint32_t end) const {
  const std::int64_t r = Common::FindNthClearBit(bits_.get(), from, std::min(bitCount_, end), n);
  // The search limit was lowered to the bit count, but the answer is held against the caller's
  // end, since positions between the two count as clear.
  if (r < 0 || static_cast<std::uint64_t>(r) >= end) return kNone32;
  return static_cast<std::uint32_t>(r);
}

std::uint32_t Bitmap::FindNthUsed(std::uint32_t from, std::uint32_t n, std::uint32_t end) const {
  const std::uint32_t last = std::min(bitCount_, end);
  if (from >= last) return kNone32;
  const std::int64_t r = Common::FindNthSetBit(bits_.get(), from, last, n);
  return r < 0 ? kNone32 : static_cast<std::uint32_t>(r);
}

std::uint32_t Bitmap::CountUsed(std::uint32_t first, std::uint32_t last) const {
  return CountSetBitsInRange(bits_.get(), first, std::min(last, bitCount_));
}

void Bitmap::Shrink(std::uint32_t newCount) {
  if (newCount > bitCount_) ThrowInternalError(CORVANE_HERE, Msg::ResizerIntBitmapShrink);
  // Clear the tail of the last word that keeps bits, below the old count.
  const std::uint32_t wordEnd = newCount == 0 ? 0 : ((newCount - 1) / 32 + 1) * 32;
  // Going from 100 bits to 40 clears bits 40 to 63. Later words keep their old content, which lies
  // outside the new count.
  const std::uint32_t clearEnd = std::min(wordEnd, bitCount_);
  if (newCount < clearEnd) Common::ClearBitRange(bits_.get(), newCount, clearEnd);
  bitCount_ = newCount;
}

void Bitmap::InvalidBitmapIndex() { ThrowInternalError(CORVANE_HERE, Msg::ResizerIntBitmapIndex); }

// ---- NumberArray ----

std::uint32_t NumberArray::MemorySizeForBitCount(std::uint32_t count, std::uint8_t bits) {
  // Takes the byte where the last element starts, adds 8 and rounds down to whole words, which
  // always leaves one word after the one it starts in. Ten values of 5 bits: the last starts at
  // bit 45, so 5 + 8 = 13 becomes 12 bytes, or three words, and word 2 exists beside word 1.
  const std::uint64_t bytes = ((std::uint64_t{count ? count - 1 : 0} * bits / 8) + 8) & ~std::uint64_t{3};
  if (bytes > 0xFFFFFFFFu) throw NotEnoughMemory(CORVANE_HERE);
  return static_cast<std::uint32_t>(bytes);
}

void NumberArray::Create(std::uint32_t count, std::uint32_t maxValue) {
  // With width 0 no storage is needed: Get returns 0 before touching data_, and Set accepts only
  // values up to maxValue.
  if (count == 0 || maxValue == 0) {
    data_.reset();
    bytes_ = 0;
    count_ = count;
    bitsPerValue_ = 0;
    mask_ = 0;
    maxValue_ = maxValue;
    return;
  }
  const std::uint8_t bits = BitWidth(maxValue);
  const std::uint32_t bytes = MemorySizeForBitCount(count, bits);
  // Storage is kept when count and width are unchanged, as for a maximum going from 5 to 7, both 3
  // bits wide.
  if (!data_ || count != count_ || bits != bitsPerValue_) {
    data_.reset();
    std::unique_ptr<std::uint32_t[]> words(new (std::nothrow) std::uint32_t[bytes / 4]);
    if (!words) throw NotEnoughMemory(CORVANE_HERE);
    data_ = std::move(words);
    bytes_ = bytes;
  }
  // Uses the stored size, because after a Shrink the kept storage can be larger than the current
  // count needs.
  std::memset(data_.get(), 0, bytes_);
  count_ = count;
  bitsPerValue_ = bits;
  mask_ = MaskOf(bits);
  maxValue_ = maxValue;
}

std::uint32_t NumberArray::Get(std::uint32_t i) const {
  if (i >= count_)
    ThrowInternalError(CORVANE_HERE, count_ == 0 ? Msg::ResizerIntArrayGetEmpty : Msg::ResizerIntArrayGetIndex);
  if (bitsPerValue_ == 0) return 0;
  const std::uint64_t bit = std::uint64_t{i} * bitsPerValue_;
  const std::uint64_t word = bit / 32;
  const unsigned shift = static_cast<unsigned>(bit % 32);
  std::uint64_t pair = data_[word];
  // An element may straddle two words. At 5 bits, element 6 starts at bit 30: two bits come from
  // word 0 and three from word 1.
  if (shift + bitsPerValue_ > 32) pair |= std::uint64_t{data_[word + 1]} << 32;
  return static_cast<std::uint32_t>(pair >> shift) & mask_;
}

void NumberArray::Set(std::uint32_t i, std::uint32_t value) {
  if (i >= count_)
    ThrowInternalError(CORVANE_HERE, count_ == 0 ? Msg::ResizerIntArraySetEmpty : Msg::ResizerIntArraySetIndex);
  // Compared with the exact maximum, not the mask: with a maximum of 5, the values 6 and 7 fit in
  // 3 bits but are refused.
  if (value > maxValue_) ThrowInternalError(CORVANE_HERE, Msg::ResizerIntArraySetValue);
  if (bitsPerValue_ == 0) return;
  const std::uint64_t bit = std::uint64_t{i} * bitsPerValue_;
  const std::uint64_t word = bit / 32;
  const unsigned shift = static_cast<unsigned>(bit % 32);
  const std::uint64_t fieldMask = std::uint64_t{mask_} << shift;
  const std::uint64_t field = std::uint64_t{value} << shift;
  data_[word] = static_cast<std::uint32_t>((data_[word] & ~fieldMask) | field);
  if (shift + bitsPerValue_ > 32)
    data_[word + 1] = static_cast<std::uint32_t>((data_[word + 1] & ~(fieldMask >> 32)) | (field >> 32));
}

void NumberArray::Shrink(std::uint32_t newCount) {
  if (newCount > count_) ThrowInternalError(CORVANE_HERE, Msg::ResizerIntArrayShrink);
  count_ = newCount;
}

// ---- CompactMap ----

CompactMap::CompactMap(std::uint32_t capacity, std::uint32_t maxKey, std::uint32_t maxValue) {
  keyBits_ = BitWidth(maxKey);
  valueBits_ = BitWidth(maxValue);
  entryBits_ = static_cast<std::uint8_t>(keyBits_ + valueBits_);
  keyMask_ = MaskOf(keyBits_);
  valueMask_ = MaskOf(valueBits_);
  if (capacity == 0) {
    entriesPerChunk_ = 1;
  } else {
    const std::uint64_t words = std::uint64_t{entryBits_} * capacity / 32;
    const std::uint32_t w = IntegerSquareRoot(static_cast<std::uint32_t>(std::min<std::uint64_t>(words, 0xFFFFFFFFu)));
    // A square root below 2 would give tiny chunks, so the whole capacity goes into one. With
    // 16-bit entries and capacity 5000 there are 2500 words, hence 50 entries per chunk and 100
    // chunks.
    entriesPerChunk_ = w >= 2 ? w : capacity;
  }
  chunkCount_ = capacity == 0 ? 0 : (capacity - 1) / entriesPerChunk_ + 1;
  const std::uint64_t chunkBits = std::uint64_t{entryBits_} * entriesPerChunk_;
  // Measured from where the last value field starts, plus the word it may spill into. For 50
  // entries of 16 bits with 6-bit values that is bit 794, word 24, so 26 words.
  chunkWords_ = static_cast<std::uint32_t>((chunkBits > valueBits_ ? chunkBits - valueBits_ : 0) / 32 + 2);
  chunks_.resize(chunkCount_);
}

// The result is null until Append has reached the chunk, so callers check the index against size_
// first.
std::uint32_t* CompactMap::Chunk(std::uint32_t i) const { return chunks_[i / entriesPerChunk_].get(); }

std::uint64_t CompactMap::ReadBits(std::uint32_t i, std::uint32_t bitOffset, std::uint8_t width) const {
  if (width == 0) return 0;
  const std::uint32_t* chunk = Chunk(i);
  // The key sits at offset 0 of an entry and the value right after it at keyBits_. An entry can
  // take 64 bits, but one field takes at most 32 and so spans at most two words.
  const std::uint64_t bit = std::uint64_t{i % entriesPerChunk_} * entryBits_ + bitOffset;
  const std::uint64_t word = bit / 32;
  const unsigned shift = static_cast<unsigned>(bit % 32);
  std::uint64_t pair = chunk[word];
  if (shift + width > 32) pair |= std::uint64_t{chunk[word + 1]} << 32;
  return (pair >> shift) & MaskOf(width);
}

void CompactMap::WriteBits(std::uint32_t i, std::uint32_t bitOffset, std::uint8_t width, std::uint32_t value) {
  if (width == 0) return;
  std::uint32_t* chunk = Chunk(i);
  const std::uint64_t bit = std::uint64_t{i % entriesPerChunk_} * entryBits_ + bitOffset;
  const std::uint64_t word = bit / 32;
  const unsigned shift = static_cast<unsigned>(bit % 32);
  const std::uint64_t fieldMask = std::uint64_t{MaskOf(width)} << shift;
  const std::uint64_t field = (std::uint64_t{value} << shift) & fieldMask;
  chunk[word] = static_cast<std::uint32_t>((chunk[word] & ~fieldMask) | field);
  if (shift + width > 32)
    chunk[word + 1] = static_cast<std::uint32_t>((chunk[word + 1] & ~(fieldMask >> 32)) | (field >> 32));
}

void CompactMap::Append(std::uint32_t key, std::uint32_t value) {
  const std::uint32_t chunk = size_ / entriesPerChunk_;
  // The limit is counted in whole chunks, so the last chunk may accept entries beyond the
  // requested capacity. With capacity 0 every Append throws.
  if (chunk >= chunkCount_) ThrowInternalError(CORVANE_HERE, Msg::ResizerIntMapSizeLimit);
  if (!chunks_[chunk]) {
    std::unique_ptr<std::uint32_t[]> words(new (std::nothrow) std::uint32_t[chunkWords_]());
    if (!words) throw NotEnoughMemory(CORVANE_HERE);
    chunks_[chunk] = std::move(words);
  }
  // Set accepts only indexes below size_, so the size must grow before the entry is written.
  ++size_;
  try {
    Set(size_ - 1, key, value);
  } catch (...) {
    --size_;  // the entry was not added; the error goes on to the caller
    throw;
  }
}

void CompactMap::Set(std::uint32_t i, std::uint32_t key, std::uint32_t value) {
  if (i >= size_) ThrowInternalError(CORVANE_HERE, Msg::ResizerIntMapIndex);
  // Unlike NumberArray, the limit is the field width: a maxKey of 1000 takes 10 bits and lets keys
  // up to 1023 through. Both halves are checked before either is written.
  if (key > keyMask_ || value > valueMask_) ThrowInternalError(CORVANE_HERE, Msg::ResizerIntMapValue);
  WriteBits(i, 0, keyBits_, key);
  WriteBits(i, keyBits_, valueBits_, value);
}

std::uint32_t CompactMap::GetKey(std::uint32_t i) const {
  if (i >= size_) ThrowInternalError(CORVANE_HERE, Msg::ResizerIntMapIndex);
  return static_cast<std::uint32_t>(ReadBits(i, 0, keyBits_));
}

std::uint32_t CompactMap::GetValue(std::uint32_t i) const {
  if (i >= size_) ThrowInternalError(CORVANE_HERE, Msg::ResizerIntMapIndex);
  return static_cast<std::uint32_t>(ReadBits(i, keyBits_, valueBits_));
}

// ---- buffers ----

void AlignedBuffer::Allocate(std::size_t bytes, std::size_t alignment) {
  // Resetting all three members first leaves an empty buffer, not a dangling pointer, if the
  // allocation throws.
  raw_.reset();
  aligned_ = nullptr;
  size_ = 0;
  raw_ = AllocateAligned(bytes, alignment);
  aligned_ = raw_.get();
  size_ = bytes;
}

void GrowableBuffer::Reserve(std::size_t used, std::size_t needed) {
  if (capacity_ >= needed) return;
  // Doubles the used part, not the capacity: 100 used and 120 needed gives 200, while 500 needed
  // gives 500. The comparison keeps the doubling from overflowing.
  const std::size_t bytes = std::max(needed, used > SIZE_MAX / 2 ? needed : 2 * used);
  auto fresh = AllocateBytes(bytes);
  // The old buffer is replaced only after the copy, so a failed allocation loses nothing. The
  // smaller of the two sizes keeps the copy inside the old storage.
  if (used && data_) std::memcpy(fresh.get(), data_.get(), std::min(used, capacity_));
  data_ = std::move(fresh);
  capacity_ = bytes;
}

}  // namespace resizer
