// The bit-order converters of the JFS codec.
#include "core/codec/jfs/jfs_codec.h"

#include <array>

namespace Codec::Jfs {

namespace {
constexpr std::array<std::uint8_t, 256> kReversed = [] {
  std::array<std::uint8_t, 256> table{};
  for (unsigned v = 0; v < 256; ++v) {
    unsigned r = 0;
    for (unsigned b = 0; b < 8; ++b)
      if (v & (1u << b)) r |= 0x80u >> b;
    table[v] = static_cast<std::uint8_t>(r);
  }
  return table;
}();
}  // namespace

void MapWordsToBitmap(std::span<const std::uint8_t> words, std::uint8_t* bitmap) {
  for (std::size_t w = 0; w + 4 <= words.size(); w += 4)
    for (std::size_t b = 0; b < 4; ++b) bitmap[w + b] = kReversed[words[w + 3 - b]];
}

void BitmapToMapWords(const std::uint8_t* bitmap, std::span<std::uint8_t> words) {
  for (std::size_t w = 0; w + 4 <= words.size(); w += 4)
    for (std::size_t b = 0; b < 4; ++b) words[w + 3 - b] = kReversed[bitmap[w + b]];
}

}  // namespace Codec::Jfs
