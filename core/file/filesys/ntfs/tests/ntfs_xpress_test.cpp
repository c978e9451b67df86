// The XPRESS Huffman chunk decoder on chunks written here bit by bit: match
// lengths in all three forms, overlapping matches, the end of the output,
// and every malformed input refused. Whole chunks written by wimlib are read
// by the WIM tests (core/file/wim/tests).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "core/file/filesys/ntfs/ntfs_xpress.h"

namespace ntfs_xpress_test {

// Writes a chunk the way the decoder reads it: the bit stream fills 16-bit
// words that are placed where the decoder will load them, and extra length
// bytes land between them in reading order.
class ChunkWriter {
 public:
  explicit ChunkWriter(const std::array<std::uint8_t, 512>& lengths) : lengths_(lengths) {
    out_.resize(256);
    for (int i = 0; i < 256; ++i) out_[i] = static_cast<std::uint8_t>(lengths[2 * i] | lengths[2 * i + 1] << 4);
    // Canonical codes: by length, then symbol.
    std::vector<int> order;
    for (int s = 0; s < 512; ++s) {
      if (lengths[s]) order.push_back(s);
    }
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return lengths[a] < lengths[b]; });
    unsigned code = 0, previous = 1;
    for (int s : order) {
      code <<= lengths[s] - previous;
      codes_[s] = code++;
      previous = lengths[s];
    }
    AddSlot();
    AddSlot();
    valid_ = 32;
  }

  ChunkWriter& Literal(char c) {
    Bits(codes_[static_cast<std::uint8_t>(c)], lengths_[static_cast<std::uint8_t>(c)]);
    return *this;
  }
  ChunkWriter& Match(unsigned length, unsigned offset) {
    unsigned k = 0;
    while ((2u << k) <= offset) ++k;
    const unsigned lengthCode = std::min(length - 3, 15u);
    const unsigned symbol = 256 + k * 16 + lengthCode;
    Bits(codes_[symbol], lengths_[symbol]);
    if (lengthCode == 15) {
      if (length - 18 < 255) {
        out_.push_back(static_cast<std::uint8_t>(length - 18));
      } else {
        out_.push_back(255);
        out_.push_back(static_cast<std::uint8_t>((length - 3) & 0xFF));
        out_.push_back(static_cast<std::uint8_t>((length - 3) >> 8));
      }
    }
    Bits(offset - (1u << k), k);
    return *this;
  }
  // Raw bits, for streams of tables written by hand.
  ChunkWriter& Bits(unsigned value, unsigned n) {
    for (unsigned i = n; i-- > 0; ++bit_) {
      if ((value >> i) & 1u) out_[slots_[bit_ / 16] + (bit_ % 16 < 8 ? 1 : 0)] |= std::uint8_t(0x80 >> (bit_ % 8));
    }
    valid_ -= n;
    if (valid_ < 16) {
      AddSlot();
      valid_ += 16;
    }
    return *this;
  }
  std::vector<std::uint8_t> Bytes() const { return out_; }

 private:
  void AddSlot() {
    slots_.push_back(out_.size());
    out_.push_back(0);
    out_.push_back(0);
  }
  std::array<std::uint8_t, 512> lengths_;
  std::array<unsigned, 512> codes_{};
  std::vector<std::uint8_t> out_;
  std::vector<std::size_t> slots_;
  std::size_t bit_ = 0;
  int valid_ = 0;
};

std::array<std::uint8_t, 512> AllNine() {
  std::array<std::uint8_t, 512> lengths;
  lengths.fill(9);
  return lengths;
}

std::array<std::uint8_t, 512> Lengths(std::initializer_list<std::pair<int, int>> symbols) {
  std::array<std::uint8_t, 512> lengths{};
  for (auto [symbol, length] : symbols) lengths[symbol] = static_cast<std::uint8_t>(length);
  return lengths;
}

std::string Decode(const std::vector<std::uint8_t>& chunk, std::size_t size, bool& ok) {
  std::vector<std::uint8_t> out(size);
  ok = ntfs::CreateXpressDecompressor(4096)->Decompress(chunk, out);
  return std::string(out.begin(), out.end());
}

TEST(XpressChunk, MatchesAndTheirLengthForms) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> chunk;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"offset 1 repeats the byte", ChunkWriter(AllNine()).Literal('A').Match(10, 1).Bytes(), std::string(11, 'A')},
      {"length byte 20 gives 38", ChunkWriter(AllNine()).Literal('a').Literal('b').Match(38, 2).Bytes(),
       [] {
         std::string s;
         while (s.size() < 40) s += "ab";
         return s;
       }()},
      {"byte 255 and word 1000 give 1003", ChunkWriter(AllNine()).Literal('z').Match(1003, 1).Bytes(),
       std::string(1004, 'z')},
      {"far offset with offset bits",
       ChunkWriter(AllNine()).Literal('p').Literal('q').Literal('r').Literal('s').Literal('t').Match(4, 5).Literal('!').Bytes(),
       "pqrstpqrs!"},
      {"over-full table drops the later symbol",
       ChunkWriter(Lengths({{'a', 1}, {'b', 1}, {'c', 1}})).Bits(0, 1).Bits(1, 1).Bits(1, 1).Bits(0, 1).Bytes(), "abba"},
      {"stops when the output is full", ChunkWriter(AllNine()).Literal('x').Literal('y').Literal('z').Literal('w').Bytes(),
       "xy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bool ok = false;
    EXPECT_EQ(Decode(c.chunk, c.expected.size(), ok), c.expected);
    EXPECT_TRUE(ok);
  }
}

TEST(XpressChunk, MalformedChunksAreRefused) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> chunk;
    std::size_t size;
  };
  const auto literals = ChunkWriter(AllNine()).Literal('a').Literal('b').Bytes();
  const std::vector<Case> cases = {
      {"table shorter than 256 bytes", std::vector<std::uint8_t>(literals.begin(), literals.begin() + 255), 1},
      {"no symbol used", std::vector<std::uint8_t>(300, 0), 1},
      {"a single symbol", ChunkWriter(Lengths({{'a', 1}})).Bits(0, 1).Bytes(), 1},
      {"a node with one child", ChunkWriter(Lengths({{'a', 1}, {'b', 2}})).Bits(0, 1).Bytes(), 1},
      {"fewer than 4 stream bytes", std::vector<std::uint8_t>(literals.begin(), literals.begin() + 259), 1},
      {"running out of bits", literals, 200},
      {"offset before the output", ChunkWriter(AllNine()).Literal('a').Match(3, 2).Bytes(), 4},
      {"match past the end", ChunkWriter(AllNine()).Literal('a').Match(10, 1).Bytes(), 8},
      {"missing extra length byte", [] {
         auto b = ChunkWriter(AllNine()).Literal('a').Match(40, 1).Bytes();
         b.resize(b.size() - 1);  // the length byte came last
         return b;
       }(), 41},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bool ok = true;
    Decode(c.chunk, c.size, ok);
    EXPECT_FALSE(ok);
  }
}

// Symbols 'a' to 'p' with codes of 1 to 15 bits ('o' and 'p' both 15): the
// short codes come from the decoder's look-up, the ones longer than it from
// the tree, and a code the stream cuts off is refused either way.
std::array<std::uint8_t, 512> OneToFifteen() {
  std::array<std::uint8_t, 512> lengths{};
  for (int i = 0; i < 15; ++i) lengths['a' + i] = static_cast<std::uint8_t>(i + 1);
  lengths['p'] = 15;
  return lengths;
}

TEST(XpressChunk, CodesOfEveryLength) {
  const std::string text = "ponmlkjihgfedcbaabcdefghijklmnopkljlkmmplo";
  ChunkWriter writer(OneToFifteen());
  for (char c : text) writer.Literal(c);
  bool ok = false;
  EXPECT_EQ(Decode(writer.Bytes(), text.size(), ok), text);
  EXPECT_TRUE(ok);

  // A stream of ones only: 'p' after 'p', then the ones that are left start
  // another code and the stream ends inside it.
  struct Case {
    const char* what;
    std::size_t streamBytes;
    std::size_t size;
    bool ok;
  };
  const Case cases[] = {
      {"56 bits: three codes and 11 bits of one", 7, 3, true},
      {"56 bits: a 15-bit code cut after 11 bits", 7, 4, false},
      {"64 bits: four codes and 4 bits of one", 8, 4, true},
      {"64 bits: the 4 bits left end inside a code", 8, 5, false},
      {"4 bytes: 2 bits left after two codes", 4, 3, false},
  };
  const auto table = ChunkWriter(OneToFifteen()).Bytes();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::uint8_t> chunk(table.begin(), table.begin() + 256);
    chunk.resize(256 + c.streamBytes, 0xFF);
    bool decoded = !c.ok;
    const std::string out = Decode(chunk, c.size, decoded);
    EXPECT_EQ(decoded, c.ok);
    if (c.ok) EXPECT_EQ(out, std::string(c.size, 'p'));
  }
}

TEST(XpressChunk, EmptyOutputNeedsOnlyAValidTable) {
  bool ok = false;
  Decode(ChunkWriter(AllNine()).Bytes(), 0, ok);
  EXPECT_TRUE(ok);
}

TEST(XpressChunk, ChunkSizesOneTableCovers) {
  for (std::uint64_t size : {4096u, 8192u, 16384u, 32768u, 65536u}) EXPECT_TRUE(ntfs::IsSupportedChunkSize(size)) << size;
  for (std::uint64_t size : {0u, 2048u, 12288u, 131072u, 65535u}) EXPECT_FALSE(ntfs::IsSupportedChunkSize(size)) << size;
}

}  // namespace ntfs_xpress_test
