// LZNT1 decompression: hand-made streams, malformed ones, and random input
// under the address sanitizer.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "core/codec/ntfs/lznt1.h"

namespace Codec::Ntfs {
namespace {

// The output, and in `wellFormed` what the decoder said of the stream.
std::vector<std::uint8_t> Decompress(const std::vector<std::uint8_t>& input, std::size_t size,
                                     bool* wellFormed = nullptr) {
  std::vector<std::uint8_t> out(size, 0xCC);
  const bool ok = Lznt1Decompress(out, input);
  if (wellFormed) *wellFormed = ok;
  return out;
}

TEST(Lznt1, Cases) {
  // A literal 'a' and a back-reference of displacement 1, length 10: eleven 'a'.
  // Header: compressed, 4 data bytes (size field 3).
  const std::vector<std::uint8_t> repeat = {0x03, 0xB0, 0x02, 'a', 0x07, 0x00};
  bool wellFormed = false;
  auto out = Decompress(repeat, 4096, &wellFormed);
  EXPECT_TRUE(wellFormed);
  EXPECT_EQ(std::string(out.begin(), out.begin() + 11), std::string(11, 'a'));
  // The chunk produced 11 bytes but the output moved by 4096: the rest is zero.
  EXPECT_EQ(std::count(out.begin() + 11, out.end(), 0), 4096 - 11);

  // A back-reference before the chunk start ends the chunk without copying,
  // and the stream is malformed.
  const std::vector<std::uint8_t> before = {0x03, 0xB0, 0x02, 'a', 0x07, 0x10};
  out = Decompress(before, 64, &wellFormed);
  EXPECT_FALSE(wellFormed);
  EXPECT_EQ(out[0], 'a');
  EXPECT_EQ(std::count(out.begin() + 1, out.end(), 0), 63);

  // A stored chunk must be a whole 4096 bytes; a shorter one stops decoding
  // as malformed.
  std::vector<std::uint8_t> stored = {0xFF, 0x3F};
  stored.insert(stored.end(), 4096, 'x');
  stored.insert(stored.end(), {0x02, 0x30, 'y', 'y', 'y'});
  out = Decompress(stored, 8192, &wellFormed);
  EXPECT_FALSE(wellFormed);
  EXPECT_EQ(std::count(out.begin(), out.begin() + 4096, 'x'), 4096);
  EXPECT_EQ(std::count(out.begin() + 4096, out.end(), 0), 4096);

  // Eight literals announced by a flag byte of 0.
  const std::vector<std::uint8_t> literals = {0x08, 0xB0, 0x00, '0', '1', '2', '3', '4', '5', '6', '7'};
  out = Decompress(literals, 10, &wellFormed);
  EXPECT_TRUE(wellFormed);
  EXPECT_EQ(std::string(out.begin(), out.begin() + 8), "01234567");
  EXPECT_EQ(out[8], 0);
  EXPECT_EQ(out[9], 0);

  // Empty input: all zero, and nothing wrong with it.
  out = Decompress({}, 100, &wellFormed);
  EXPECT_TRUE(wellFormed);
  EXPECT_EQ(std::count(out.begin(), out.end(), 0), 100);
}

// Streams that end early or lie about their chunks are malformed; one that
// ends with a zero header is not.
TEST(Lznt1, MalformedStreamsAreTold) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> input;
    bool wellFormed;
  } cases[] = {
      {"end marker after a chunk", {0x03, 0xB0, 0x02, 'a', 0x07, 0x00, 0x00, 0x00, 0x00}, true},
      {"chunk longer than the input", {0x09, 0xB0, 0x02, 'a', 0x07, 0x00}, false},
      {"back-reference cut short", {0x02, 0xB0, 0x02, 'a', 0x07}, false},
      {"half a back-reference", {0x01, 0xB0, 0x01, 0x07}, false},
      {"last flag group cut after an item", {0x04, 0xB0, 0x02, 'a', 0x07, 0x00, 'b'}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool wellFormed = !c.wellFormed;
    (void)Decompress(c.input, 4096, &wellFormed);
    EXPECT_EQ(wellFormed, c.wellFormed);
  }
}

TEST(Lznt1, RandomStreamsStayInsideTheirBuffers) {
  std::mt19937 rng(3);
  for (int trial = 0; trial < 2000; ++trial) {
    std::vector<std::uint8_t> input(rng() % 600);
    for (auto& b : input) b = static_cast<std::uint8_t>(rng());
    if (input.size() >= 2 && rng() % 2) input[1] |= 0x80;  // mostly compressed chunks
    std::vector<std::uint8_t> out(rng() % 9000);
    Lznt1Decompress(out, input);  // ASan watches the bounds
  }
}

}  // namespace
}  // namespace Codec::Ntfs
