#include "core/file/filesys/ntfs/ntfs_xpress.h"

#include <algorithm>
#include <cstring>

#include "core/file/file.h"
#include "core/file/filesys/filesys_errors.h"

namespace ntfs {
namespace XpressDecompression {

namespace {

using filesys::Corrupted;

}  // namespace

std::vector<SymbolLength> ReadSymbols(std::span<const std::uint8_t> table) {
  if (table.size() < kCodeTableBytes) Corrupted(CORVANE_HERE);
  std::vector<SymbolLength> symbols;
  for (std::uint16_t i = 0; i < kCodeTableBytes; ++i) {
    const std::uint8_t low = table[i] & 0x0F, high = table[i] >> 4;
    if (low) symbols.push_back({static_cast<std::uint16_t>(2 * i), low});
    if (high) symbols.push_back({static_cast<std::uint16_t>(2 * i + 1), high});
  }
  // Symbols were added in ascending order, so a stable sort by length leaves
  // equal lengths ordered by symbol: the canonical order.
  std::stable_sort(symbols.begin(), symbols.end(),
                   [](const SymbolLength& a, const SymbolLength& b) { return a.length < b.length; });
  return symbols;
}

HuffmanDecoder::HuffmanDecoder(std::span<const std::uint8_t> table) {
  const std::vector<SymbolLength> symbols = ReadSymbols(table);
  if (symbols.empty()) Corrupted(CORVANE_HERE);
  // Reserved once: a valid tree of 512 leaves has 1023 nodes, and node
  // references stay valid because the vector never reallocates.
  nodes_.reserve(kMaxTreeNodes);
  NewNode(kInnerNode);
  std::uint16_t code = 0;
  std::uint8_t previous = 1;
  for (const SymbolLength& s : symbols) {
    code = static_cast<std::uint16_t>(code << (s.length - previous));
    Insert(code, s.length, s.symbol);
    ++code;
    previous = s.length;
  }
  CheckTree();
  lookup_.resize(std::size_t{1} << kLookupBits);
  FillLookup(0, 0, 0);
}

void HuffmanDecoder::FillLookup(std::uint16_t node, unsigned depth, std::uint32_t prefix) {
  const Node& n = nodes_[node];
  if (n.symbol != kInnerNode) {
    // Every position whose first `depth` bits are this code decodes to it.
    const unsigned free = kLookupBits - depth;
    const Entry entry{n.symbol, static_cast<std::uint8_t>(depth)};
    std::fill_n(lookup_.begin() + (std::ptrdiff_t{prefix} << free), std::size_t{1} << free, entry);
    return;
  }
  if (depth == kLookupBits) return;  // longer codes: the entry stays 0 and the decoder walks
  FillLookup(n.child[0], depth + 1, prefix << 1);
  FillLookup(n.child[1], depth + 1, prefix << 1 | 1u);
}

std::uint16_t HuffmanDecoder::NewNode(std::uint16_t symbol) {
  // An over-full table that would need more nodes cannot form a valid tree.
  if (nodes_.size() >= kMaxTreeNodes) Corrupted(CORVANE_HERE);
  nodes_.push_back(Node{symbol, {0, 0}});
  return static_cast<std::uint16_t>(nodes_.size() - 1);
}

void HuffmanDecoder::Insert(std::uint16_t code, std::uint8_t length, std::uint16_t symbol) {
  std::uint16_t node = 0;
  for (unsigned bit = length - 1u; bit >= 1; --bit) {
    const unsigned b = (code >> bit) & 1u;
    std::uint16_t next = nodes_[node].child[b];
    if (next == 0) {
      next = NewNode(kInnerNode);
      nodes_[node].child[b] = next;
    } else if (nodes_[next].symbol != kInnerNode) {
      return;  // a shorter code already ends here: the symbol is dropped
    }
    node = next;
  }
  const unsigned b = code & 1u;
  if (nodes_[node].child[b] != 0) return;  // the place is taken: dropped
  const std::uint16_t leaf = NewNode(symbol);
  nodes_[node].child[b] = leaf;
}

void HuffmanDecoder::CheckTree() const {
  for (const Node& n : nodes_) {
    const bool inner = n.symbol == kInnerNode;
    const bool zero = n.child[0] != 0, one = n.child[1] != 0;
    // Inner nodes need both children, leaves none: a walk never stops at a
    // missing branch.
    if (inner ? !(zero && one) : (zero || one)) Corrupted(CORVANE_HERE);
  }
}

BitStream::BitStream(std::span<const std::uint8_t> input) : input_(input) {
  if (input.size() < 4) Corrupted(CORVANE_HERE);
  const std::uint32_t first = input[0] | std::uint32_t{input[1]} << 8;
  const std::uint32_t second = input[2] | std::uint32_t{input[3]} << 8;
  window_ = first << 16 | second;
  valid_ = 32;
  position_ = 4;
}

void BitStream::Refill() {
  if (valid_ >= 16) return;
  const std::size_t left = input_.size() - position_;
  if (left >= 2) {
    const std::uint32_t word = input_[position_] | std::uint32_t{input_[position_ + 1]} << 8;
    window_ |= word << (16 - valid_);
    valid_ += 16;
    position_ += 2;
  } else if (left == 1) {
    window_ |= std::uint32_t{input_[position_]} << (24 - valid_);
    valid_ += 8;
    position_ += 1;
  }
}

unsigned BitStream::PopBit() {
  if (valid_ == 0) Corrupted(CORVANE_HERE);
  const unsigned bit = window_ >> 31;
  window_ <<= 1;
  --valid_;
  Refill();
  return bit;
}

void BitStream::Skip(unsigned n) {
  // Fewer valid bits than 16 means the input is used up (Refill keeps at
  // least 16 while it lasts), so a code longer than what is left is cut off.
  if (n > valid_) Corrupted(CORVANE_HERE);
  window_ <<= n;
  valid_ -= n;
  Refill();
}

std::uint32_t BitStream::PopBits(unsigned n) {
  if (n == 0) return 0;
  if (n > valid_ || n > 15) Corrupted(CORVANE_HERE);
  const std::uint32_t bits = window_ >> (32 - n);
  window_ <<= n;
  valid_ -= n;
  Refill();
  return bits;
}

std::uint32_t BitStream::PopBytes(unsigned n) {
  if ((n != 1 && n != 2) || input_.size() - position_ < n) Corrupted(CORVANE_HERE);
  std::uint32_t value = input_[position_];
  if (n == 2) value |= std::uint32_t{input_[position_ + 1]} << 8;
  position_ += n;
  return value;
}

void DecompressImpl(std::span<const std::uint8_t> source, std::span<std::uint8_t> destination) {
  const HuffmanDecoder tree(source);
  BitStream bits(source.subspan(kCodeTableBytes));
  const auto& nodes = tree.Nodes();
  const HuffmanDecoder::Entry* lookup = tree.Lookup();
  const std::size_t end = destination.size();
  std::uint8_t* const data = destination.data();
  std::size_t out = 0;
  while (out < end) {
    const HuffmanDecoder::Entry entry = lookup[bits.Peek()];
    std::uint16_t symbol = entry.symbol;
    if (entry.length != 0) {
      bits.Skip(entry.length);
    } else {
      std::uint16_t node = 0;
      while (nodes[node].symbol == kInnerNode) node = nodes[node].child[bits.PopBit()];
      symbol = nodes[node].symbol;
    }
    if (symbol < 256) {
      data[out++] = static_cast<std::uint8_t>(symbol);
      continue;
    }
    const unsigned lengthCode = (symbol - 256u) % 16u;
    const unsigned offsetBits = (symbol - 256u) / 16u;
    std::size_t length = lengthCode + 3u;
    if (lengthCode == 15) {
      const std::uint32_t extra = bits.PopBytes(1);
      length = extra < 255 ? extra + 18u : bits.PopBytes(2) + 3u;
    }
    const std::size_t offset = bits.PopBits(offsetBits) + (std::size_t{1} << offsetBits);
    if (offset > out || length > end - out) Corrupted(CORVANE_HERE);
    if (offset >= length) {
      std::memcpy(data + out, data + out - offset, length);
      out += length;
    } else {
      // Byte by byte, so a match that overlaps its own output repeats the pattern.
      for (std::size_t i = 0; i < length; ++i, ++out) data[out] = data[out - offset];
    }
  }
}

}  // namespace XpressDecompression

namespace {

class Decompressor : public WofDecompressor {
 public:
  explicit Decompressor(std::uint32_t chunkSize) : chunkSize_(chunkSize) {}
  bool Decompress(std::span<const std::uint8_t> source, std::span<std::uint8_t> destination) override {
    try {
      XpressDecompression::DecompressImpl(source, destination);
      return true;
    } catch (const Common::Error&) {
      // A malformed chunk is a refusal; the caller raises its own 0x4000D.
      return false;
    }
  }
  std::uint32_t ChunkSize() const override { return chunkSize_; }

 private:
  std::uint32_t chunkSize_;
};

}  // namespace

std::unique_ptr<WofDecompressor> CreateXpressDecompressor(std::uint32_t chunkSize) {
  return std::make_unique<Decompressor>(chunkSize);
}

}  // namespace ntfs
