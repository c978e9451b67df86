// LZNT1 decompression, the compression of NTFS compressed attributes: chunks
// of up to 4096 bytes, each stored or compressed with literals and
// back-references within the chunk. The output is always written completely;
// whatever the stream does not produce (a malformed or short stream included)
// is zero. The decoder never reads outside the input nor writes outside the
// output. It returns false for a malformed stream: a chunk longer than the
// input, a stored chunk that is not 4096 bytes, or chunk data that ends in
// the middle of a literal or a back-reference or refers to bytes before the
// chunk's start. A stream that simply ends (a zero header, or no more input)
// is well formed: the rest of the output is zeros.
#pragma once

#include <cstdint>
#include <span>

namespace Codec::Ntfs {

bool Lznt1Decompress(std::span<std::uint8_t> output, std::span<const std::uint8_t> input);

}  // namespace Codec::Ntfs
