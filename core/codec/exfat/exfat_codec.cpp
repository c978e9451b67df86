#include "core/codec/exfat/exfat_codec.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "core/codec/le.h"

namespace Codec::ExFat {

using Codec::LoadLe16;
using Codec::LoadLe32;
using Codec::LoadLe64;
using Codec::StoreLe16;
using Codec::StoreLe32;
using Codec::StoreLe64;

namespace {
// The boot regions take sectors 0 to 23; the FAT must lie after them.
constexpr std::uint32_t kBootRegionsEnd = 2 * kBootRegionSectors;
}  // namespace

BootSector DecodeBootSector(std::span<const std::uint8_t> sector) {
  std::array<std::uint8_t, kBootSectorSize> b{};
  std::memcpy(b.data(), sector.data(), std::min(sector.size(), b.size()));
  const std::uint8_t* p = b.data();
  BootSector s;
  std::memcpy(s.jump.data(), p, 3);
  std::memcpy(s.fileSystemName.data(), p + 3, 8);
  s.partitionOffset = LoadLe64(p + 0x40);
  s.volumeLength = LoadLe64(p + 0x48);
  s.fatOffset = LoadLe32(p + 0x50);
  s.fatLength = LoadLe32(p + 0x54);
  s.clusterHeapOffset = LoadLe32(p + 0x58);
  s.clusterCount = LoadLe32(p + 0x5C);
  s.rootCluster = LoadLe32(p + 0x60);
  s.serialNumber = LoadLe32(p + 0x64);
  s.revision = LoadLe16(p + 0x68);
  s.volumeFlags = LoadLe16(p + 0x6A);
  s.bytesPerSectorShift = p[0x6C];
  s.sectorsPerClusterShift = p[0x6D];
  s.fatCount = p[0x6E];
  s.driveSelect = p[0x6F];
  s.percentInUse = p[0x70];
  s.signature = LoadLe16(p + 0x1FE);
  return s;
}

void EncodeBootSector(const BootSector& s, std::span<std::uint8_t> sector) {
  if (sector.size() < kBootSectorSize) return;
  std::uint8_t* p = sector.data();
  std::memcpy(p, s.jump.data(), 3);
  std::memcpy(p + 3, s.fileSystemName.data(), 8);
  // Bytes 11 to 63 must be zero: they are where a FAT parameter block would be.
  std::memset(p + 11, 0, 0x40 - 11);
  StoreLe64(p + 0x40, s.partitionOffset);
  StoreLe64(p + 0x48, s.volumeLength);
  StoreLe32(p + 0x50, s.fatOffset);
  StoreLe32(p + 0x54, s.fatLength);
  StoreLe32(p + 0x58, s.clusterHeapOffset);
  StoreLe32(p + 0x5C, s.clusterCount);
  StoreLe32(p + 0x60, s.rootCluster);
  StoreLe32(p + 0x64, s.serialNumber);
  StoreLe16(p + 0x68, s.revision);
  StoreLe16(p + 0x6A, s.volumeFlags);
  p[0x6C] = s.bytesPerSectorShift;
  p[0x6D] = s.sectorsPerClusterShift;
  p[0x6E] = s.fatCount;
  p[0x6F] = s.driveSelect;
  p[0x70] = s.percentInUse;
  StoreLe16(p + 0x1FE, s.signature);
}

BootProblem CheckBootSector(const BootSector& s, std::uint32_t sectorSize) {
  if ((s.jump[0] != 0xE9 && s.jump[0] != 0xEB) || s.signature != kBootSignature ||
      s.fileSystemName != kFileSystemName)
    return BootProblem::kNotExfat;
  if (s.sectorsPerClusterShift >= 32) return BootProblem::kClusterShift;
  // The cluster size bounds every buffer sized from it: the header's own sector
  // shift and the disk's both count.
  const std::uint32_t diskShift = sectorSize ? static_cast<std::uint32_t>(std::countr_zero(sectorSize)) : 0;
  const std::uint32_t sectorShift = std::max<std::uint32_t>(s.bytesPerSectorShift, diskShift);
  if (sectorShift + s.sectorsPerClusterShift > kMaxClusterShift) return BootProblem::kClusterTooLarge;
  if (s.fatOffset < kBootRegionsEnd) return BootProblem::kFatOffset;
  if (s.fatCount == 0 || s.fatLength == 0) return BootProblem::kNoFat;
  const std::uint64_t fatEnd = std::uint64_t{s.fatOffset} + std::uint64_t{s.fatLength} * s.fatCount;
  if (fatEnd > 0xFFFFFFFFu || fatEnd > s.clusterHeapOffset) return BootProblem::kFatPastHeap;
  if (s.clusterCount == 0 || s.clusterCount > kMaxClusterCount) return BootProblem::kClusterCount;
  if (s.volumeLength < FileSystemSectors(s)) return BootProblem::kVolumeLength;
  const std::uint64_t entriesPerSector = sectorSize / 4;
  if (entriesPerSector == 0 ||
      s.fatLength < (std::uint64_t{s.clusterCount} + 2 + entriesPerSector - 1) / entriesPerSector)
    return BootProblem::kFatTooShort;
  if (s.rootCluster < 2 || s.rootCluster - 2 >= s.clusterCount) return BootProblem::kRootCluster;
  if ((s.volumeFlags & 1u) >= s.fatCount) return BootProblem::kActiveFat;
  if (s.revision != kRevision) return BootProblem::kRevision;
  if (s.fatCount >= 2) return BootProblem::kTwoFats;
  return BootProblem::kNone;
}

std::uint64_t FileSystemSectors(const BootSector& s) {
  const std::uint32_t shift = std::min<std::uint32_t>(s.sectorsPerClusterShift, 31);
  return (std::uint64_t{s.clusterCount} << shift) + s.clusterHeapOffset;
}

std::uint32_t RotateAddChecksum(std::span<const std::uint8_t> bytes, std::uint32_t sum) {
  for (const std::uint8_t byte : bytes) sum = std::rotr(sum, 1) + byte;
  return sum;
}

std::uint32_t BootChecksum(std::span<const std::uint8_t> region, std::uint32_t sectorSize) {
  const std::size_t length = std::min<std::size_t>(region.size(), std::size_t{sectorSize} * kChecksumSector);
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < length; ++i) {
    if (i == kVolumeFlagsAt || i == kVolumeFlagsAt + 1 || i == kPercentInUseAt) continue;
    sum = std::rotr(sum, 1) + region[i];
  }
  return sum;
}

ClusterEntry DecodeClusterEntry(std::span<const std::uint8_t> entry) {
  std::array<std::uint8_t, kEntrySize> b{};
  std::memcpy(b.data(), entry.data(), std::min(entry.size(), b.size()));
  ClusterEntry e;
  e.type = b[0];
  e.flags = b[1];
  e.firstCluster = LoadLe32(b.data() + 20);
  e.dataLength = LoadLe64(b.data() + 24);
  return e;
}

std::uint16_t EntrySetChecksum(std::span<const std::uint8_t> entries) {
  std::uint16_t sum = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i == 2 || i == 3) continue;
    sum = static_cast<std::uint16_t>(std::rotr(sum, 1) + entries[i]);
  }
  return sum;
}

std::uint16_t NameHash(std::span<const char16_t> upcasedName) {
  std::uint16_t hash = 0;
  for (const char16_t unit : upcasedName) {
    hash = static_cast<std::uint16_t>(std::rotr(hash, 1) + (unit & 0xFF));
    hash = static_cast<std::uint16_t>(std::rotr(hash, 1) + (unit >> 8));
  }
  return hash;
}

}  // namespace Codec::ExFat
