/*
 * Converts exFAT boot sectors and cluster entries between disk bytes and plain structs, judges a
 * decoded boot sector, and computes the format's checksums and name hash. A boot sector is decoded
 * first and then checked; decoding itself refuses nothing. When a boot region is written, the
 * checksum comes last, since it covers the encoded boot sector and the signatures of the extended
 * sectors. The checksums and the hash share one step, rotate right by one and add a byte, at 32 or
 * 16 bits.
 */
#include "core/codec/exfat/exfat_codec.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "core/codec/le.h"

namespace Codec::ExFat {

namespace {
// The boot regions take sectors 0 to 23; the FAT must lie after them.
constexpr std::uint32_t kBootRegionsEnd = 2 * kBootRegionSectors;
}  // namespace

BootSector DecodeBootSector(std::span<const std::uint8_t> sector) {
  // Decoding works on a zeroed copy, so a short sector reads as zeros past its end; its signature
  // is then 0 and CheckBootSector answers kNotExfat.
  std::array<std::uint8_t, kBootSectorSize> b{};
  std::memcpy(b.data(), sector.data(), std::min(sector.size(), b.size()));
  const ConstBootRecordView v{std::span<const std::uint8_t, kBootSectorSize>(b)};
  BootSector s;
  std::memcpy(s.jump.data(), v.Jump().data(), s.jump.size());
  std::memcpy(s.fileSystemName.data(), v.FileSystemName().data(), s.fileSystemName.size());
  s.partitionOffset = v.PartitionOffset();
  s.volumeLength = v.VolumeLength();
  s.fatOffset = v.FatOffset();
  s.fatLength = v.FatLength();
  s.clusterHeapOffset = v.ClusterHeapOffset();
  s.clusterCount = v.ClusterCount();
  s.rootCluster = v.RootCluster();
  s.serialNumber = v.SerialNumber();
  s.revision = v.Revision();
  s.volumeFlags = v.VolumeFlags();
  s.bytesPerSectorShift = v.BytesPerSectorShift();
  s.sectorsPerClusterShift = v.SectorsPerClusterShift();
  s.fatCount = v.FatCount();
  s.driveSelect = v.DriveSelect();
  s.percentInUse = v.PercentInUse();
  s.signature = v.Signature();
  return s;
}

void EncodeBootSector(const BootSector& s, std::span<std::uint8_t> sector) {
  const std::optional<BootRecordView> view = ViewAt<BootRecordView>(sector);
  // A sector too short for the record is left untouched, and the caller gets no sign of it.
  if (!view) return;
  const BootRecordView& v = *view;
  std::memcpy(v.Jump().data(), s.jump.data(), s.jump.size());
  std::memcpy(v.FileSystemName().data(), s.fileSystemName.data(), s.fileSystemName.size());
  std::fill(v.MustBeZero().begin(), v.MustBeZero().end(), std::uint8_t{0});
  v.SetPartitionOffset(s.partitionOffset);
  v.SetVolumeLength(s.volumeLength);
  v.SetFatOffset(s.fatOffset);
  v.SetFatLength(s.fatLength);
  v.SetClusterHeapOffset(s.clusterHeapOffset);
  v.SetClusterCount(s.clusterCount);
  v.SetRootCluster(s.rootCluster);
  v.SetSerialNumber(s.serialNumber);
  v.SetRevision(s.revision);
  v.SetVolumeFlags(s.volumeFlags);
  v.SetBytesPerSectorShift(s.bytesPerSectorShift);
  v.SetSectorsPerClusterShift(s.sectorsPerClusterShift);
  v.SetFatCount(s.fatCount);
  v.SetDriveSelect(s.driveSelect);
  v.SetPercentInUse(s.percentInUse);
  v.SetSignature(s.signature);
}

// The first failing check decides the result, and later checks lean on earlier ones, so their
// order matters.
BootProblem CheckBootSector(const BootSector& s, std::uint32_t sectorSize) {
  if ((s.jump[0] != 0xE9 && s.jump[0] != 0xEB) || s.signature != kBootSignature ||
      s.fileSystemName != kFileSystemName)
    return BootProblem::kNotExfat;
  if (s.sectorsPerClusterShift >= 32) return BootProblem::kClusterShift;
  // The cluster size bounds every buffer sized from it: the header's own sector
  // shift and the disk's both count.
  const std::uint32_t diskShift = sectorSize ? static_cast<std::uint32_t>(std::countr_zero(sectorSize)) : 0;
  // The larger shift counts. With a header shift of 9 and a cluster shift of 16, a 512-byte disk
  // gives 25 and passes; a 4096-byte disk gives 28 and is refused.
  const std::uint32_t sectorShift = std::max<std::uint32_t>(s.bytesPerSectorShift, diskShift);
  if (sectorShift + s.sectorsPerClusterShift > kMaxClusterShift) return BootProblem::kClusterTooLarge;
  if (s.fatOffset < kBootRegionsEnd) return BootProblem::kFatOffset;
  if (s.fatCount == 0 || s.fatLength == 0) return BootProblem::kNoFat;
  // Computed in 64 bits, because the FAT length times the count can exceed 32 bits.
  const std::uint64_t fatEnd = std::uint64_t{s.fatOffset} + std::uint64_t{s.fatLength} * s.fatCount;
  if (fatEnd > 0xFFFFFFFFu || fatEnd > s.clusterHeapOffset) return BootProblem::kFatPastHeap;
  if (s.clusterCount == 0 || s.clusterCount > kMaxClusterCount) return BootProblem::kClusterCount;
  if (s.volumeLength < FileSystemSectors(s)) return BootProblem::kVolumeLength;
  const std::uint64_t entriesPerSector = sectorSize / 4;
  // A sector size below 4 stops here, before the division. At 512 bytes a sector holds 128
  // entries, so 1000 clusters need 1002 entries, rounded up to 8 sectors.
  if (entriesPerSector == 0 ||
      s.fatLength < (std::uint64_t{s.clusterCount} + 2 + entriesPerSector - 1) / entriesPerSector)
    return BootProblem::kFatTooShort;
  // Clusters are numbered from 2; testing that first keeps the subtraction from wrapping.
  if (s.rootCluster < 2 || s.rootCluster - 2 >= s.clusterCount) return BootProblem::kRootCluster;
  // Bit 0 of the flags selects the active FAT, so with a single FAT it must be 0.
  if ((s.volumeFlags & 1u) >= s.fatCount) return BootProblem::kActiveFat;
  if (s.revision != kRevision) return BootProblem::kRevision;
  // Tested last, so a second FAT is reported only when everything else has passed.
  if (s.fatCount >= 2) return BootProblem::kTwoFats;
  return BootProblem::kNone;
}

std::uint64_t FileSystemSectors(const BootSector& s) {
  // The clamp keeps the shift defined for a boot sector that has not been checked.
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
    // Skipped bytes cause no rotation either, so changing the flags or the percentage leaves the
    // checksum valid.
    if (i == kVolumeFlagsAt || i == kVolumeFlagsAt + 1 || i == kPercentInUseAt) continue;
    sum = std::rotr(sum, 1) + region[i];
  }
  return sum;
}

void FillChecksumSector(std::span<std::uint8_t> sector, std::uint32_t checksum) {
  for (std::size_t i = 0; i + 4 <= sector.size(); i += 4) StoreLe32(sector.data() + i, checksum);
}

void SignExtendedBootSectors(std::span<std::uint8_t> region, std::uint32_t sectorSize) {
  // Writes the last two bytes of sectors 1 to 8, at 1022 for the first with 512-byte sectors, and
  // stops at a sector the region does not hold.
  for (std::size_t s = 1; s <= 8 && (s + 1) * std::size_t{sectorSize} <= region.size(); ++s)
    StoreLe16(region.data() + (s + 1) * std::size_t{sectorSize} - 2, kBootSignature);
}

ClusterEntry DecodeClusterEntry(std::span<const std::uint8_t> entry) {
  std::array<std::uint8_t, kEntrySize> b{};
  std::memcpy(b.data(), entry.data(), std::min(entry.size(), b.size()));
  const ConstDataEntryView v{std::span<const std::uint8_t, kEntrySize>(b)};
  ClusterEntry e;
  e.type = v.Type();
  e.flags = v.Flags();
  e.firstCluster = v.FirstCluster();
  e.dataLength = v.DataLength();
  return e;
}

std::uint16_t EntrySetChecksum(std::span<const std::uint8_t> entries) {
  std::uint16_t sum = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // The offsets count from the start of the span, so it must begin at the file entry; the same
    // bytes of later entries are summed.
    if (i == 2 || i == 3) continue;
    // The sum must stay a 16-bit type, since rotr wraps at the type's width: 0x0001 becomes
    // 0x8000.
    sum = static_cast<std::uint16_t>(std::rotr(sum, 1) + entries[i]);
  }
  return sum;
}

std::uint16_t NameHash(std::span<const char16_t> upcasedName) {
  std::uint16_t hash = 0;
  for (const char16_t unit : upcasedName) {
    // The low byte goes in before the high one, as on disk. For 0x0041 the hash is 0x0041 and then
    // 0x8020; an empty name gives 0.
    hash = static_cast<std::uint16_t>(std::rotr(hash, 1) + (unit & 0xFF));
    hash = static_cast<std::uint16_t>(std::rotr(hash, 1) + (unit >> 8));
  }
  return hash;
}

}  // namespace Codec::ExFat
