// Decodes a GPT header and as much of its entry array as the input holds, the
// way a reader does: sizes from the header are checked before use. The shared
// header check must keep every area it passes on the disk and apart. The
// layout checks take the array, and the input as a whole disk.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/codec/gpt_codec.h"

namespace {

using namespace Codec;

// Checks the header as read at its own MyLBA on a disk that ends at the
// larger of its two LBAs, as either copy, and traps when a header that passes
// the area rules has an array that leaves the disk or meets a header or the
// usable range.
void CheckAreas(const std::vector<std::uint8_t>& sector, const GptHeader& h) {
  const std::uint64_t lastLba = std::max(h.myLba, h.alternateLba);
  for (GptCopy copy : {GptCopy::kPrimary, GptCopy::kBackup}) {
    for (std::uint64_t minimum : {std::uint64_t{0}, kGptMinArrayAreaBytes}) {
      const GptHeaderCheck c = CheckGptHeader(sector, copy, h.myLba, lastLba, minimum);
      if (c.Has(kGptBadEntrySize | kGptBadEntryCount | kGptBadUsableRange | kGptBadArrayPlace | kGptBadAlternate))
        continue;
      const std::uint64_t first = h.entriesLba, count = c.arraySectors;
      bool sound = c.arrayBytes != 0 && c.arrayBytes <= kGptMaxArrayBytes && count * sector.size() >= c.arrayBytes &&
                   first <= lastLba && count - 1 <= lastLba - first && h.firstUsableLba <= h.lastUsableLba &&
                   h.lastUsableLba <= lastLba;
      if (copy == GptCopy::kPrimary)
        sound = sound && first > h.myLba && first <= h.firstUsableLba && count <= h.firstUsableLba - first &&
                h.alternateLba > h.lastUsableLba && count < h.alternateLba - h.lastUsableLba;
      else
        sound = sound && first > h.lastUsableLba && first <= h.myLba && count <= h.myLba - first &&
                h.alternateLba < h.firstUsableLba && count < h.firstUsableLba - h.alternateLba;
      if (!sound) __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // First byte chooses the sector size, the rest is the header sector and the array.
  if (size < 1) return 0;
  const std::size_t sectorSize = (data[0] & 1) ? 4096 : 512;
  ++data;
  --size;
  // The same bytes as a whole disk of 512-byte sectors, sector 0 first.
  const std::uint64_t diskSectors = size / 512;
  (void)Codec::CheckGptLayout(
      [&](std::uint64_t sector, std::uint8_t* out) {
        if (sector >= diskSectors) return false;
        std::memcpy(out, data + sector * 512, 512);
        return true;
      },
      diskSectors, 512);
  std::vector<std::uint8_t> sector(sectorSize);
  std::memcpy(sector.data(), data, size < sectorSize ? size : sectorSize);
  auto header = Codec::DecodeGptHeader(sector.data());
  (void)Codec::ComputeGptHeaderCrc(sector.data(), sectorSize);
  CheckAreas(sector, header);
  if (size <= sectorSize) return 0;
  const std::uint8_t* array = data + sectorSize;
  const std::size_t arrayBytes = size - sectorSize;
  (void)Codec::CheckGptEntries(header, {array, arrayBytes});
  auto bytes = Codec::GptEntryArrayBytes(header.entryCount, header.entrySize, arrayBytes);
  if (!bytes || header.entrySize < Codec::kGptEntrySize) return 0;
  (void)Codec::Crc32(array, static_cast<std::size_t>(*bytes));
  for (std::uint64_t at = 0; at + header.entrySize <= *bytes; at += header.entrySize) {
    auto entry = Codec::DecodeGptEntry(array + at);
    std::vector<std::uint8_t> again(Codec::kGptEntrySize);
    Codec::EncodeGptEntry(entry, again.data());
    if (std::memcmp(again.data(), array + at, again.size()) != 0) __builtin_trap();
  }
  return 0;
}
