// The bit-order converters of the JFS codec.
#include "core/codec/jfs/jfs_codec.h"

#include <algorithm>
#include <array>

namespace Codec::Jfs {

namespace {
// Each entry is its index with the eight bits in opposite order, worked out at compile time: 0x06
// gives 0x60.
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

// Block 0 is bit 31 of its word, the top bit of the last stored byte, so words[3] = 0x80 becomes
// bitmap[0] = 0x01. The two buffers must not overlap: a word's first output byte is written before
// its first input byte is read.
void MapWordsToBitmap(std::span<const std::uint8_t> words, std::uint8_t* bitmap) {
  for (std::size_t w = 0; w + 4 <= words.size(); w += 4)
    for (std::size_t b = 0; b < 4; ++b) bitmap[w + b] = kReversed[words[w + 3 - b]];
}

void BitmapToMapWords(const std::uint8_t* bitmap, std::span<std::uint8_t> words) {
  for (std::size_t w = 0; w + 4 <= words.size(); w += 4)
    for (std::size_t b = 0; b < 4; ++b) words[w + 3 - b] = kReversed[bitmap[w + b]];
}

std::int8_t LargestFreeRunOfByte(std::uint8_t byte) {
  // Aligned groups of 8, 4, 2 and 1 blocks: the first wholly free one.
  for (int size = 3; size >= 0; --size) {
    const unsigned width = 1u << size;
    // The mask covers the first group, a set bit being a used block: size 2 gives 0xF0, tested at
    // shifts 0 and 4.
    const unsigned mask = ((1u << width) - 1) << (8 - width);
    for (unsigned shift = 0; shift < 8; shift += width)
      if ((byte & (mask >> shift)) == 0) return static_cast<std::int8_t>(size);
  }
  return -1;
}

std::int8_t LargestFreeRunOfWord(std::uint32_t word) {
  if (word == 0) return 5;
  // Only the aligned halves count; 16 free blocks across the middle are no buddy run.
  if ((word & 0xFFFF0000u) == 0 || (word & 0x0000FFFFu) == 0) return 4;
  std::int8_t best = -1;
  for (int b = 0; b < 4; ++b) best = std::max(best, LargestFreeRunOfByte(static_cast<std::uint8_t>(word >> (8 * b))));
  return best;
}

// `leaves` must be a power of four, or the levels above do not end in one root.
std::int8_t BuildBuddyTree(std::span<std::int8_t> tree, std::int32_t leaves, std::int8_t smallestRun) {
  const std::int32_t leafIndex = (leaves - 1) / 3;
  int log2Leaves = 0;
  while ((1 << log2Leaves) < leaves) ++log2Leaves;
  std::int8_t* leaf = tree.data() + leafIndex;
  std::int32_t distance = 1;
  // Each round joins neighbours that are both wholly free at this size; the left one carries the
  // larger run. 256 leaves of 5 end after eight rounds as 13 in leaf 0 and -1 elsewhere.
  for (int run = smallestRun; run < smallestRun + log2Leaves; ++run, distance <<= 1)
    for (std::int32_t i = 0; i + distance < leaves; i += 2 * distance)
      if (leaf[i] == run && leaf[i + distance] == run) {
        leaf[i] = static_cast<std::int8_t>(run + 1);
        leaf[i + distance] = -1;
      }
  // Runs after the joins, whose results it sums up. For 256 leaves the child levels start at 85,
  // 21, 5 and 1.
  for (std::int32_t child = leafIndex, parents = leaves / 4; parents > 0; parents /= 4) {
    const std::int32_t parent = (child - 1) / 4;
    for (std::int32_t i = 0; i < parents; ++i) {
      const std::int8_t* c = tree.data() + child + 4 * i;
      tree[static_cast<std::size_t>(parent + i)] = std::max(std::max(c[0], c[1]), std::max(c[2], c[3]));
    }
    child = parent;
  }
  return tree[0];
}

}  // namespace Codec::Jfs
