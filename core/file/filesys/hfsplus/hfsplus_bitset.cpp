// Byte arrays and bit arrays of the HFS+ driver.
#include "core/file/filesys/hfsplus/hfsplus_bitset.h"

#include <array>
#include <bit>

namespace hfsplus {

namespace {

// Set bits of every byte value.
constexpr std::array<std::uint8_t, 256> MakeBitCounts() {
  std::array<std::uint8_t, 256> counts{};
  for (unsigned v = 0; v < 256; ++v) counts[v] = static_cast<std::uint8_t>(std::popcount(v));
  return counts;
}
// Computed at compile time, so counting the set bits of a byte is one lookup; the mask helpers
// rely on it to count bits under a mask.
constexpr std::array<std::uint8_t, 256> kBitCounts = MakeBitCounts();

// Bit 0 is the most significant bit of a byte: index 10 gives 0x80 >> 2 = 0x20, to be applied to
// byte 10 / 8 = 1.
std::uint8_t BitOf(std::uint32_t index) { return static_cast<std::uint8_t>(0x80u >> (index % 8)); }

}  // namespace

// ---------------------------------------------------------------------------
// ByteArray

ByteArray::ByteArray(std::uint32_t length) {
  if (length == 0) filesys::Unsupported(CORVANE_HERE);
  bytes_.assign(length, 0);
}

std::uint8_t& ByteArray::operator[](std::uint32_t i) {
  if (i >= bytes_.size()) filesys::Corrupted(CORVANE_HERE);
  return bytes_[i];
}

std::uint8_t ByteArray::operator[](std::uint32_t i) const {
  if (i >= bytes_.size()) filesys::Corrupted(CORVANE_HERE);
  return bytes_[i];
}

// ---------------------------------------------------------------------------
// Bitset

Bitset::Bitset(std::uint32_t bitCount)
    : bytes_(static_cast<std::uint32_t>((std::uint64_t{bitCount} + 7) / 8)), bitCount_(bitCount) {}

bool Bitset::operator[](std::uint32_t i) const {
  // The bound is the bit count, not the byte length: in an array of 12 bits, index 12 still falls
  // in byte 1 but is refused as a spare bit.
  if (i >= bitCount_) filesys::Corrupted(CORVANE_HERE);
  return (bytes_[i / 8] & BitOf(i)) != 0;
}

std::uint32_t Bitset::Count(std::uint8_t byte, std::uint32_t n) {
  if (n > 8) filesys::Unsupported(CORVANE_HERE);
  // The shift pulls ones in from the high byte and the cast drops the rest: n = 3 gives 0x1FE0, so
  // 0xE0; n = 0 gives 0x00 and n = 8 gives 0xFF.
  const std::uint8_t top = static_cast<std::uint8_t>(0xFF00u >> n);
  return kBitCounts[byte & top];
}

std::uint8_t Bitset::AreaMask(const BlockArea& area, std::uint32_t k) const {
  if (area.Empty() || k >= bytes_.Length()) return 0xFF;
  const std::uint64_t byteFirst = std::uint64_t{k} * 8, byteLast = byteFirst + 7;
  const std::uint64_t from = std::max<std::uint64_t>(area.first, byteFirst);
  const std::uint64_t to = std::min<std::uint64_t>(area.last, byteLast);
  if (from > to) return 0;
  const unsigned width = static_cast<unsigned>(to - from + 1);
  const unsigned shift = static_cast<unsigned>(from - byteFirst);
  const auto top = static_cast<std::uint8_t>(0xFF00u >> width);  // the first `width` bits
  return static_cast<std::uint8_t>(top >> shift);
}

// With 12 bits, byte 1 has 12 - 8 = 4 bits inside and the mask is 0xF0. k must be a byte of the
// array, or the subtraction below would wrap.
std::uint8_t Bitset::InsideMask(std::uint32_t k) const {
  const std::uint64_t byteFirst = std::uint64_t{k} * 8;
  if (byteFirst + 8 <= bitCount_) return 0xFF;
  const unsigned inside = static_cast<unsigned>(bitCount_ - byteFirst);
  return static_cast<std::uint8_t>(0xFF00u >> inside);
}

void Bitset::CheckInside(const BlockArea& area, const Common::ErrorLocation& where) const {
  if (area.last < area.first || area.last >= bitCount_) filesys::Corrupted(where);
}

void Bitset::SetBits(const BlockArea& area, const Common::ErrorLocation& where) {
  CheckInside(area, where);
  for (std::uint32_t k = area.first / 8; k <= area.last / 8; ++k) {
    const std::uint8_t mask = AreaMask(area, k);
    std::uint8_t& byte = bytes_[k];
    // Tested before this byte is written, so the byte that fails keeps its bits, while bytes
    // handled earlier in the loop stay set and counted.
    if (byte & mask) filesys::Corrupted(where);
    byte |= mask;
    const std::uint32_t added = kBitCounts[mask];
    if (added > bitCount_ - usedCount_) filesys::Corrupted(where);
    usedCount_ += added;
  }
}

void Bitset::ClearBits(const BlockArea& area, const Common::ErrorLocation& where) {
  CheckInside(area, where);
  for (std::uint32_t k = area.first / 8; k <= area.last / 8; ++k) {
    const std::uint8_t mask = AreaMask(area, k);
    std::uint8_t& byte = bytes_[k];
    // Only bits that were really set are subtracted, which is why clearing an already clear area
    // leaves the count right.
    usedCount_ -= kBitCounts[byte & mask];
    byte = static_cast<std::uint8_t>(byte & ~mask);
  }
}

void Bitset::Set(const BlockArea& area, bool value) {
  if (area.Empty()) return;
  if (value) {
    SetBits(area, CORVANE_HERE);
    // Must follow SetBits, because the search for the next clear bit reads both the new bytes and
    // the new count.
    UpdateFirstZero(area.first);
  } else {
    ClearBits(area, CORVANE_HERE);
    if (area.first < firstZeroHint_) firstZeroHint_ = area.first;
  }
}

void Bitset::Set(std::uint32_t index, bool value) {
  if (index >= bitCount_) filesys::Corrupted(CORVANE_HERE);
  std::uint8_t& byte = bytes_[index / 8];
  const std::uint8_t bit = BitOf(index);
  if (!value) {
    if (byte & bit) --usedCount_;
    byte = static_cast<std::uint8_t>(byte & ~bit);
    if (index < firstZeroHint_) firstZeroHint_ = index;
    return;
  }
  if (byte & bit) filesys::Corrupted(CORVANE_HERE);
  if (usedCount_ >= bitCount_) filesys::Corrupted(CORVANE_HERE);
  byte |= bit;
  ++usedCount_;
  UpdateFirstZero(index);
}

void Bitset::UpdateFirstZero(std::uint32_t from) {
  // A hint below `from` is still clear and still the lowest. Otherwise every bit before `from` is
  // set, so the scan may start at the byte of `from` without missing an earlier clear bit.
  if (firstZeroHint_ < from) return;
  if (usedCount_ == bitCount_) {
    firstZeroHint_ = kNone;
    return;
  }
  for (std::uint32_t k = from / 8; k < bytes_.Length(); ++k) {
    // Spare bits are masked out so that they are not offered as free. The leading zeros of the
    // result give the bit's place: for byte 0xE0, clear is 0x1F and the place is 3.
    const std::uint8_t clear = static_cast<std::uint8_t>(~bytes_[k] & InsideMask(k));
    if (clear == 0) continue;
    firstZeroHint_ = k * 8 + static_cast<std::uint32_t>(std::countl_zero(clear));
    return;
  }
}

void Bitset::Recount() {
  usedCount_ = 0;
  firstZeroHint_ = kNone;
  for (std::uint32_t k = 0; k < bytes_.Length(); ++k) {
    const std::uint8_t inside = InsideMask(k);
    usedCount_ += kBitCounts[bytes_[k] & inside];
    const std::uint8_t clear = static_cast<std::uint8_t>(~bytes_[k] & inside);
    if (firstZeroHint_ == kNone && clear) firstZeroHint_ = k * 8 + static_cast<std::uint32_t>(std::countl_zero(clear));
  }
}

std::uint32_t Bitset::FindZero() {
  if (usedCount_ == bitCount_) return kNone;
  if (usedCount_ == 0) return 0;
  if (firstZeroHint_ == kNone) filesys::Corrupted(CORVANE_HERE);
  return firstZeroHint_;
}

BlockArea Bitset::FindFreeArea() {
  if (usedCount_ == bitCount_) return {};
  if (usedCount_ == 0) return {0, bitCount_ - 1};
  const std::uint32_t h = firstZeroHint_;
  // The hint must name a clear bit; a set one means that the hint and the bytes disagree.
  if (h == kNone || (*this)[h]) filesys::Corrupted(CORVANE_HERE);
  // Every bit before the hint is set: when they are all the set bits, the
  // rest of the array is clear.
  if (h == usedCount_) return {h, bitCount_ - 1};
  // Walks bit by bit to the end of the run. With 12 bits of which 0..3 and 8 are set, the hint is
  // 4, the walk stops at 8 and the result is 4..7.
  std::uint32_t end = h + 1;
  while (end < bitCount_ && !(bytes_[end / 8] & BitOf(end))) ++end;
  return {h, end - 1};
}

}  // namespace hfsplus
