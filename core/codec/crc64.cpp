#include "core/codec/crc64.h"

#include <array>

namespace Codec {

namespace {

constexpr std::uint64_t kReflectedPolynomial = 0x9A6C9329AC4BC9B5ull;  // 0xAD93D23594C93659 reflected
constexpr std::uint64_t kTopByte = 0xFF00000000000000ull;

// The standard table with the initial and final inversion folded in
// (entry i = standard entry (i XOR 0xFF) XOR 0xFF00000000000000), so the loop
// starts from 0 and ends without a final XOR.
constexpr std::array<std::uint64_t, 256> MakeTable() {
  std::array<std::uint64_t, 256> standard{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint64_t crc = i;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ kReflectedPolynomial : crc >> 1;
    standard[i] = crc;
  }
  std::array<std::uint64_t, 256> folded{};
  for (std::uint32_t i = 0; i < 256; ++i) folded[i] = standard[i ^ 0xFF] ^ kTopByte;
  return folded;
}

constexpr std::array<std::uint64_t, 256> kTable = MakeTable();

}  // namespace

std::uint64_t Crc64(std::span<const std::uint8_t> data) {
  // With c = ~standard state, one step of the standard loop becomes
  // c' = table[(c ^ byte) & 0xFF] ^ (c >> 8) with the folded table.
  std::uint64_t crc = 0;
  for (std::uint8_t byte : data) crc = kTable[(crc ^ byte) & 0xFF] ^ (crc >> 8);
  return crc;
}

}  // namespace Codec
