// The XPRESS Huffman chunk decompressor: each chunk of a WOF-compressed file
// or a compressed WIM resource is a 256-byte table of 4-bit code lengths for
// 512 symbols (256 literals, 256 matches) followed by a bit stream read as
// 16-bit little-endian words, most significant bit first, with the extra
// match-length bytes taken from the byte stream between the words. One table
// serves a whole chunk, so chunks above 65536 bytes are not decoded.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace ntfs {

// Largest chunk one Huffman table can cover.
inline constexpr std::uint32_t kMaxXpressChunkBytes = 0x10000;
// Smallest chunk size a chunked resource uses.
inline constexpr std::uint32_t kMinXpressChunkBytes = 0x1000;

// True for a power of two from 4096 to 65536: the chunk sizes a chunked
// resource may declare.
constexpr bool IsSupportedChunkSize(std::uint64_t size) {
  return size >= kMinXpressChunkBytes && size <= kMaxXpressChunkBytes && (size & (size - 1)) == 0;
}

class WofDecompressor {
 public:
  virtual ~WofDecompressor() = default;
  // Fills all of `destination` from `source`; false when the input is refused
  // (the destination's contents are then unspecified).
  virtual bool Decompress(std::span<const std::uint8_t> source, std::span<std::uint8_t> destination) = 0;
  // The chunk size the decompressor was made for.
  virtual std::uint32_t ChunkSize() const = 0;
};

// An XPRESS Huffman decompressor for chunks of `chunkSize` bytes.
std::unique_ptr<WofDecompressor> CreateXpressDecompressor(std::uint32_t chunkSize);

namespace XpressDecompression {

inline constexpr std::uint16_t kSymbolCount = 512;
// The symbol of an inner node.
inline constexpr std::uint16_t kInnerNode = 512;
inline constexpr std::size_t kCodeTableBytes = 256;
inline constexpr std::size_t kMaxTreeNodes = 1024;

struct SymbolLength {
  std::uint16_t symbol = 0;
  std::uint8_t length = 0;
};

// The used symbols of a code-length table, sorted by length, then symbol.
// 0x4000D when the table is shorter than 256 bytes.
std::vector<SymbolLength> ReadSymbols(std::span<const std::uint8_t> table);

// Codes up to this many bits are decoded with one look-up in the decoder's
// table; longer ones (rare: they belong to the least frequent symbols) walk
// the tree from the root.
inline constexpr unsigned kLookupBits = 11;

// The canonical Huffman tree of a code-length table. Node 0 is the root.
class HuffmanDecoder {
 public:
  struct Node {
    std::uint16_t symbol = kInnerNode;
    std::uint16_t child[2] = {0, 0};  // 0: none (the root is no one's child)
  };
  // What the next kLookupBits bits of the stream start with: a symbol and
  // the length of its code, or length 0 for a code longer than that.
  struct Entry {
    std::uint16_t symbol = 0;
    std::uint8_t length = 0;
  };
  // Builds and checks the tree; 0x4000D for no symbols, a node with one
  // child, or a table that needs more than 1024 nodes. A symbol whose place
  // is already taken by an earlier one is dropped.
  explicit HuffmanDecoder(std::span<const std::uint8_t> table);
  // Every node has both children or none; 0x4000D otherwise.
  void CheckTree() const;
  const std::vector<Node>& Nodes() const { return nodes_; }
  const Entry* Lookup() const { return lookup_.data(); }

 private:
  void Insert(std::uint16_t code, std::uint8_t length, std::uint16_t symbol);
  std::uint16_t NewNode(std::uint16_t symbol);
  void FillLookup(std::uint16_t node, unsigned depth, std::uint32_t prefix);
  std::vector<Node> nodes_;
  std::vector<Entry> lookup_;
};

// The bit stream after the table: a 32-bit window whose top bits come next.
class BitStream {
 public:
  // 0x4000D when fewer than 4 bytes are given.
  explicit BitStream(std::span<const std::uint8_t> input);
  // The next bit for a tree walk; 0x4000D when none is left.
  unsigned PopBit();
  // The next kLookupBits bits without taking them (zeros past the end).
  std::uint32_t Peek() const { return window_ >> (32 - kLookupBits); }
  // Takes n bits (1..15) that Peek showed; 0x4000D when fewer are left.
  void Skip(unsigned n);
  // The next n bits (0..15); 0x4000D when fewer are left.
  std::uint32_t PopBits(unsigned n);
  // The next byte (n = 1) or 16-bit little-endian word (n = 2) at the byte
  // position; 0x4000D when they are not there.
  std::uint32_t PopBytes(unsigned n);

 private:
  void Refill();
  std::span<const std::uint8_t> input_;
  std::size_t position_ = 0;
  std::uint32_t window_ = 0;
  unsigned valid_ = 0;
};

// Decodes one chunk into all of `destination`; throws 0x4000D on bad input.
void DecompressImpl(std::span<const std::uint8_t> source, std::span<std::uint8_t> destination);

}  // namespace XpressDecompression

}  // namespace ntfs
