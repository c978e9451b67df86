// Small shared helpers: word packing, byte swapping, string splitting and the
// language's plural rule number.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace Common {

constexpr std::uint32_t MakeLong(std::uint16_t high, std::uint16_t low) {
  return std::uint32_t{high} << 16 | low;
}
constexpr std::uint16_t LoWord(std::uint32_t value) { return static_cast<std::uint16_t>(value); }
constexpr std::uint16_t HighWord(std::uint32_t value) { return static_cast<std::uint16_t>(value >> 16); }

// Reverses the eight bytes of a 64-bit field in place (big-endian fields of
// on-disk formats).
void SwapBytes64(std::uint64_t& field);

// The decimal value of the catalogue's plural-rule message ("1" in English).
int GetLocalizedInt();

}  // namespace Common

constexpr std::uint64_t ByteSwap64(std::uint64_t v) {
  v = (v & 0x00000000FFFFFFFFull) << 32 | (v & 0xFFFFFFFF00000000ull) >> 32;
  v = (v & 0x0000FFFF0000FFFFull) << 16 | (v & 0xFFFF0000FFFF0000ull) >> 16;
  return (v & 0x00FF00FF00FF00FFull) << 8 | (v & 0xFF00FF00FF00FF00ull) >> 8;
}

// The pieces between separators, in order. The last piece is always added:
// "a,,b" gives three pieces and "" one empty piece.
void SplitString(const std::string& text, char separator, std::vector<std::string>& out);
