// Reads the input as the FAT records the codec decodes: the first 512 bytes
// as a boot sector (in the layout its FAT size word selects) and as an FSInfo
// sector, the rest as a directory's 32-byte entries with their long-name sets
// and as a FAT of each width. What the codec writes back it must read back:
// a re-encoded boot sector decodes to the same fields, and a FAT entry written
// reads back as the value stored.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "core/codec/fat/fat_codec.h"

namespace {

using namespace Codec::Fat;

void BootAndFsInfo(std::span<const std::uint8_t> sector) {
  const Layout layout = LayoutOf(sector);
  const BootSector boot = DecodeBootSector(sector, layout);
  std::vector<std::uint8_t> copy(sector.begin(), sector.end());
  EncodeBootSector(boot, copy, layout);
  if (!(DecodeBootSector(copy, layout) == boot)) std::abort();
  const FsInfo info = DecodeFsInfo(sector);
  std::vector<std::uint8_t> fresh(kBootSectorSize);
  EncodeFsInfo(fresh, info.freeClusters, info.nextFree);
  const FsInfo again = DecodeFsInfo(fresh);
  if (again.freeClusters != info.freeClusters || again.nextFree != info.nextFree ||
      again.leadSignature != kFsInfoLeadSignature || again.structSignature != kFsInfoStructSignature)
    std::abort();
}

void Directory(std::span<const std::uint8_t> entries) {
  const std::size_t count = entries.size() / kDirEntrySize;
  for (std::size_t i = 0; i < count; ++i) {
    const DirEntry e = DecodeDirEntry(entries.subspan(i * kDirEntrySize, kDirEntrySize));
    if (!e.IsLongName()) (void)SplitShortName(std::span<const std::uint8_t, kShortNameBytes>(e.name));
    const std::uint32_t k = LongNameSetLength(entries, i);
    if (k == 0) continue;
    if (k > kMaxLongNameEntries || i + k >= count) std::abort();
    if (LongName(entries, i, k).size() > std::size_t{k} * kLongNameUnits) std::abort();
  }
}

void Fats(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> fat(bytes.begin(), bytes.end());
  for (const std::uint32_t bits : {12u, 16u, 32u}) {
    const std::uint32_t entries = static_cast<std::uint32_t>(fat.size() * 8 / bits);
    for (std::uint32_t n = 0; n < std::min<std::uint32_t>(entries, 64); ++n) {
      const std::uint32_t value = ReadFatEntry(fat, bits, n);
      (void)WidenFatValue(value, bits);
      const std::uint32_t stored = value ^ 0x5A5;
      WriteFatEntry(fat, bits, n, stored);
      const std::uint32_t mask = bits == 12 ? 0xFFF : bits == 16 ? 0xFFFF : kFatValueMask;
      if (ReadFatEntry(fat, bits, n) != (stored & mask)) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> sector(kBootSectorSize);
  if (size) std::memcpy(sector.data(), data, std::min(size, sector.size()));
  BootAndFsInfo(sector);
  if (size > kBootSectorSize) {
    const std::span<const std::uint8_t> rest(data + kBootSectorSize, size - kBootSectorSize);
    Directory(rest);
    Fats(rest);
  }
  return 0;
}
