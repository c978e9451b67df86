// LZNT1 streams from outside (NTFS compressed attributes): the first two bytes
// choose the output size (up to 64 KiB), the rest is the stream.
#include <cstdint>
#include <vector>

#include "core/codec/ntfs/lznt1.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t outputBytes = data[0] | (std::size_t{data[1]} << 8);
  std::vector<std::uint8_t> output(outputBytes);
  Codec::Ntfs::Lznt1Decompress(output, {data + 2, size - 2});
  return 0;
}
