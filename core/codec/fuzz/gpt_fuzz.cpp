// Decodes a GPT header and as much of its entry array as the input holds, the
// way a reader does: sizes from the header are checked before use.
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/codec/gpt_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // First byte chooses the sector size, the rest is the header sector and the array.
  if (size < 1) return 0;
  const std::size_t sectorSize = (data[0] & 1) ? 4096 : 512;
  ++data;
  --size;
  std::vector<std::uint8_t> sector(sectorSize);
  std::memcpy(sector.data(), data, size < sectorSize ? size : sectorSize);
  auto header = Fdisk::Codec::DecodeGptHeader(sector.data());
  (void)Fdisk::Codec::ComputeGptHeaderCrc(sector.data(), sectorSize);
  if (size <= sectorSize) return 0;
  const std::uint8_t* array = data + sectorSize;
  const std::size_t arrayBytes = size - sectorSize;
  auto bytes = Fdisk::Codec::GptEntryArrayBytes(header.entryCount, header.entrySize, arrayBytes);
  if (!bytes || header.entrySize < Fdisk::Codec::kGptEntrySize) return 0;
  (void)Fdisk::Codec::Crc32(array, static_cast<std::size_t>(*bytes));
  for (std::uint64_t at = 0; at + header.entrySize <= *bytes; at += header.entrySize) {
    auto entry = Fdisk::Codec::DecodeGptEntry(array + at);
    std::vector<std::uint8_t> again(Fdisk::Codec::kGptEntrySize);
    Fdisk::Codec::EncodeGptEntry(entry, again.data());
    if (std::memcmp(again.data(), array + at, again.size()) != 0) __builtin_trap();
  }
  return 0;
}
