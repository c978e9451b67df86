// LZNT1 decompression, the compression of NTFS compressed attributes: chunks
// of up to 4096 bytes, each stored or compressed with literals and
// back-references within the chunk. The output is always written completely;
// whatever the stream does not produce (a malformed or short stream included)
// is zero. The decoder never reads outside the input nor writes outside the
// output.
#pragma once

#include <cstdint>
#include <span>

namespace resizer {

void Lznt1Decompress(std::span<std::uint8_t> output, std::span<const std::uint8_t> input);

}  // namespace resizer
