#include "core/codec/ntfs/lznt1.h"

#include <algorithm>
#include <cstring>

namespace Codec::Ntfs {

namespace {

constexpr std::size_t kChunkBytes = 4096;
constexpr std::uint16_t kCompressedBit = 0x8000;
constexpr std::uint16_t kSizeMask = 0x0FFF;

std::uint16_t Le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

// Decompresses one chunk's data into `window` (at most 4096 bytes); what the
// data does not produce is zero. False when the data is malformed.
bool DecompressChunk(std::span<std::uint8_t> window, std::span<const std::uint8_t> data) {
  std::size_t out = 0;
  std::size_t in = 0;
  const std::size_t outEnd = window.size();
  const std::size_t inEnd = data.size();
  bool malformed = false;
  while (out < outEnd && in < inEnd) {
    const std::uint8_t flags = data[in++];
    if (flags == 0) {
      // Eight literals.
      if (inEnd - in >= 8 && outEnd - out >= 8) {
        std::memcpy(window.data() + out, data.data() + in, 8);
        in += 8;
        out += 8;
        continue;
      }
      const std::size_t n = std::min(inEnd - in, outEnd - out);
      std::memcpy(window.data() + out, data.data() + in, n);
      out += n;
      break;
    }
    // The data may end after any item of a flag group (the rest of its
    // flags are unused); it may not end inside a back-reference.
    bool stop = false;
    for (int bit = 0; bit < 8 && out < outEnd; ++bit) {
      if (!(flags & (1u << bit))) {
        if (in >= inEnd) {
          stop = true;
          break;
        }
        window[out++] = data[in++];
        continue;
      }
      if (inEnd - in < 2) {
        stop = true;
        malformed = in != inEnd;
        break;
      }
      const std::uint16_t token = Le16(data.data() + in);
      in += 2;
      // The position within the chunk decides how many bits hold the length.
      unsigned lengthBits = 12;
      while (lengthBits > 0 && (std::size_t{1} << (16 - lengthBits)) < out) --lengthBits;
      const std::size_t displacement = (std::size_t{token} >> lengthBits) + 1;
      std::size_t length = (token & ((1u << lengthBits) - 1)) + 3;
      length = std::min(length, outEnd - out);
      if (displacement > out) {
        stop = true;
        malformed = true;
        break;
      }
      std::uint8_t* to = window.data() + out;
      const std::uint8_t* from = to - displacement;
      if (displacement == 1) {
        std::memset(to, *from, length);
      } else if (displacement < length) {
        for (std::size_t i = 0; i < length; ++i) to[i] = from[i];  // overlaps itself
      } else {
        std::memcpy(to, from, length);
      }
      out += length;
    }
    if (stop) break;
  }
  std::memset(window.data() + out, 0, outEnd - out);
  return !malformed;
}

}  // namespace

bool Lznt1Decompress(std::span<std::uint8_t> output, std::span<const std::uint8_t> input) {
  std::size_t out = 0;
  std::size_t in = 0;
  bool wellFormed = true;
  while (out < output.size() && input.size() - in >= 3) {
    const std::uint16_t header = Le16(input.data() + in);
    if (header == 0) break;  // the end of the stream
    in += 2;
    const std::size_t claimed = (header & kSizeMask) + 1;
    if (claimed > input.size() - in) wellFormed = false;
    const std::size_t size = std::min<std::size_t>(claimed, input.size() - in);
    const std::span<const std::uint8_t> data = input.subspan(in, size);
    in += size;
    if (header & kCompressedBit) {
      const std::size_t window = std::min(kChunkBytes, output.size() - out);
      if (!DecompressChunk(output.subspan(out, window), data)) wellFormed = false;
      out += window;
      if (!wellFormed) break;
      continue;
    }
    // A stored chunk is always a whole 4096 bytes.
    if ((header & kSizeMask) != kSizeMask) {
      wellFormed = false;
      break;
    }
    const std::size_t n = std::min({kChunkBytes, data.size(), output.size() - out});
    std::memcpy(output.data() + out, data.data(), n);
    out += n;
    if (!wellFormed) break;
  }
  std::memset(output.data() + out, 0, output.size() - out);
  return wellFormed;
}

}  // namespace Codec::Ntfs
