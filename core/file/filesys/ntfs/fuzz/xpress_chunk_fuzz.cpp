// One XPRESS Huffman chunk from outside: the first two input bytes give the
// output length (1 to 65536), the rest is the chunk. The decoder either fills
// the output or refuses the chunk; nothing else may happen.
#include <cstdint>
#include <span>
#include <vector>

#include "core/file/filesys/ntfs/ntfs_xpress.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t outputBytes = (data[0] | std::size_t{data[1]} << 8) + 1u;
  std::vector<std::uint8_t> output(outputBytes);
  auto decompressor = ntfs::CreateXpressDecompressor(ntfs::kMaxXpressChunkBytes);
  (void)decompressor->Decompress(std::span<const std::uint8_t>(data + 2, size - 2), output);  // refusal is an answer
  return 0;
}
