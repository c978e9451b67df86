/*
 * Converts FAT's on-disk records to plain structs and back, and reads and writes single table
 * entries of 12, 16 or 32 bits. The functions keep no state and work on the caller's buffers.
 * LayoutOf yields the layout that the boot sector functions take, and LongNameSetLength yields the
 * entry count that LongName needs. Short input is not reported: the struct decoders read the
 * absent bytes as zero, table reads give 0, and writers leave a buffer that is too small
 * unchanged.
 */
#include "core/codec/fat/fat_codec.h"

#include <algorithm>
#include <cstring>

#include "core/codec/le.h"

namespace Codec::Fat {

namespace {

// Extended block offsets relative to its start (36 or 64).
constexpr std::size_t kExtDrive = 0;
constexpr std::size_t kExtFlags = 1;
constexpr std::size_t kExtSignature = 2;
constexpr std::size_t kExtSerial = 3;
constexpr std::size_t kExtLabel = 7;
// The offsets chain: a 4-byte serial at 3 ends at 7, and an 11-byte label there ends at 18.
constexpr std::size_t kExtType = 18;

// FAT32 puts 28 bytes of its own fields at 36, which moves the extended block to 64.
std::size_t ExtendedAt(Layout layout) { return layout == Layout::kFat32 ? 64 : 36; }

// The first kBootSectorSize bytes, zero-padded when the input is shorter.
std::array<std::uint8_t, kBootSectorSize> SectorCopy(std::span<const std::uint8_t> sector) {
  // Starts zeroed and at full size, so the decoders can read fixed offsets without checking each
  // one.
  std::array<std::uint8_t, kBootSectorSize> b{};
  std::memcpy(b.data(), sector.data(), std::min(sector.size(), b.size()));
  return b;
}

}  // namespace

// A zero 16-bit FAT size at offset 22 means FAT32, which keeps its size in 32 bits at 36. FAT12
// shares kFat16, as does input too short to hold the field.
Layout LayoutOf(std::span<const std::uint8_t> sector) {
  if (sector.size() < 24) return Layout::kFat16;
  return LoadLe16(sector.data() + 22) == 0 ? Layout::kFat32 : Layout::kFat16;
}

// Copies fields without judging them; a caller has to check the signature and sizes itself.
BootSector DecodeBootSector(std::span<const std::uint8_t> sector, Layout layout) {
  const auto b = SectorCopy(sector);
  const std::uint8_t* p = b.data();
  BootSector s;
  std::memcpy(s.jump.data(), p, 3);
  std::memcpy(s.oemName.data(), p + 3, 8);
  s.bytesPerSector = LoadLe16(p + 11);
  s.sectorsPerCluster = p[13];
  s.reservedSectors = LoadLe16(p + 14);
  s.fatCount = p[16];
  s.rootEntries = LoadLe16(p + 17);
  s.totalSectors16 = LoadLe16(p + 19);
  s.media = p[21];
  s.fatSectors16 = LoadLe16(p + 22);
  s.sectorsPerTrack = LoadLe16(p + 24);
  s.heads = LoadLe16(p + 26);
  s.hiddenSectors = LoadLe32(p + 28);
  s.totalSectors32 = LoadLe32(p + 32);
  // In the other layout these offsets already belong to the extended block and boot code, so the
  // FAT32 members keep their defaults.
  if (layout == Layout::kFat32) {
    s.fatSectors32 = LoadLe32(p + 36);
    s.extendedFlags = LoadLe16(p + 40);
    s.version = LoadLe16(p + 42);
    s.rootCluster = LoadLe32(p + 44);
    s.fsInfoSector = LoadLe16(p + 48);
    s.backupBootSector = LoadLe16(p + 50);
  }
  const std::uint8_t* e = p + ExtendedAt(layout);
  s.driveNumber = e[kExtDrive];
  s.reservedFlags = e[kExtFlags];
  s.extendedSignature = e[kExtSignature];
  s.serialNumber = LoadLe32(e + kExtSerial);
  std::memcpy(s.label.data(), e + kExtLabel, s.label.size());
  std::memcpy(s.fsType.data(), e + kExtType, s.fsType.size());
  s.signature = LoadLe16(p + 510);
  return s;
}

// Writes only the bytes of known fields. Boot code and the reserved FAT32 bytes 52 to 63 stay as
// they were in the buffer, so a fresh sector must be cleared by the caller first.
void EncodeBootSector(const BootSector& s, std::span<std::uint8_t> sector, Layout layout) {
  if (sector.size() < kBootSectorSize) return;
  std::uint8_t* p = sector.data();
  std::memcpy(p, s.jump.data(), 3);
  std::memcpy(p + 3, s.oemName.data(), 8);
  StoreLe16(p + 11, s.bytesPerSector);
  p[13] = s.sectorsPerCluster;
  StoreLe16(p + 14, s.reservedSectors);
  p[16] = s.fatCount;
  StoreLe16(p + 17, s.rootEntries);
  StoreLe16(p + 19, s.totalSectors16);
  p[21] = s.media;
  StoreLe16(p + 22, s.fatSectors16);
  StoreLe16(p + 24, s.sectorsPerTrack);
  StoreLe16(p + 26, s.heads);
  StoreLe32(p + 28, s.hiddenSectors);
  StoreLe32(p + 32, s.totalSectors32);
  if (layout == Layout::kFat32) {
    StoreLe32(p + 36, s.fatSectors32);
    StoreLe16(p + 40, s.extendedFlags);
    StoreLe16(p + 42, s.version);
    StoreLe32(p + 44, s.rootCluster);
    StoreLe16(p + 48, s.fsInfoSector);
    StoreLe16(p + 50, s.backupBootSector);
  }
  std::uint8_t* e = p + ExtendedAt(layout);
  e[kExtDrive] = s.driveNumber;
  e[kExtFlags] = s.reservedFlags;
  e[kExtSignature] = s.extendedSignature;
  StoreLe32(e + kExtSerial, s.serialNumber);
  std::memcpy(e + kExtLabel, s.label.data(), s.label.size());
  std::memcpy(e + kExtType, s.fsType.data(), s.fsType.size());
  StoreLe16(p + 510, s.signature);
}

// 37 for the FAT12/16 layout and 65 for FAT32; the label below is at 43 or 71.
std::size_t DirtyByteOffset(Layout layout) { return ExtendedAt(layout) + kExtFlags; }
std::size_t LabelOffset(Layout layout) { return ExtendedAt(layout) + kExtLabel; }

// Chooses between the two narrow widths only; a count equal to the limit is already FAT16.
std::uint32_t FatBitsForClusters(std::uint32_t clusters) { return clusters < kFat16MinClusters ? 12 : 16; }

std::uint64_t FatSectorsNeeded(std::uint64_t clusters, std::uint32_t fatBits, std::uint32_t sectorSize) {
  if (sectorSize == 0) return 0;
  // Bits of all entries, entries 0 and 1 included, rounded up to sectors.
  const std::uint64_t bits = (clusters + 2) * fatBits;
  // With 512-byte sectors, 340 clusters at 12 bits need 342 * 12 = 4104 bits, just over the 4096
  // of one sector, so the result is 2.
  const std::uint64_t sectorBits = std::uint64_t{sectorSize} * 8;
  return (bits + sectorBits - 1) / sectorBits;
}

// An entry outside the table reads as 0, the same value as a free cluster, so a caller that must
// tell them apart checks n first. Widths other than 12 and 16 are treated as 32.
std::uint32_t ReadFatEntry(std::span<const std::uint8_t> fat, std::uint32_t fatBits, std::uint32_t n) {
  switch (fatBits) {
    case 12: {
      // Two 12-bit entries share three bytes: entry 2 is the low 12 bits of the word at byte 3,
      // entry 3 the high 12 bits of the word at byte 4. The 64-bit product cannot wrap.
      const std::uint64_t at = std::uint64_t{n} * 3 / 2;
      if (at + 2 > fat.size()) return 0;
      const std::uint16_t word = LoadLe16(fat.data() + at);
      return (n & 1) ? word >> 4 : word & 0x0FFF;
    }
    case 16: {
      const std::uint64_t at = std::uint64_t{n} * 2;
      if (at + 2 > fat.size()) return 0;
      return LoadLe16(fat.data() + at);
    }
    default: {
      const std::uint64_t at = std::uint64_t{n} * 4;
      if (at + 4 > fat.size()) return 0;
      return LoadLe32(fat.data() + at) & kFatValueMask;
    }
  }
}

// Moves the bad-cluster and end marks to their FAT32 values, so one set of comparisons fits all
// widths: 0xFF7 becomes 0x0FFFFFF7 and 0xFFF8 becomes 0x0FFFFFF8. Ordinary cluster numbers pass
// unchanged.
std::uint32_t WidenFatValue(std::uint32_t value, std::uint32_t fatBits) {
  if (fatBits == 12 && value >= 0xFF7) return value + 0x0FFFF000;
  if (fatBits == 16 && value >= 0xFFF7) return value + 0x0FFF0000;
  return value & kFatValueMask;
}

void WriteFatEntry(std::span<std::uint8_t> fat, std::uint32_t fatBits, std::uint32_t n, std::uint32_t value) {
  switch (fatBits) {
    case 12: {
      const std::uint64_t at = std::uint64_t{n} * 3 / 2;
      if (at + 2 > fat.size()) return;
      std::uint16_t word = LoadLe16(fat.data() + at);
      // The word also holds four bits of the neighbouring entry, which the mask keeps: writing
      // 0xABC to entry 3 gives 0xABC0 plus the old low digit.
      if (n & 1)
        word = static_cast<std::uint16_t>((word & 0x000F) | ((value & 0x0FFF) << 4));
      else
        word = static_cast<std::uint16_t>((word & 0xF000) | (value & 0x0FFF));
      StoreLe16(fat.data() + at, word);
      return;
    }
    case 16: {
      const std::uint64_t at = std::uint64_t{n} * 2;
      if (at + 2 > fat.size()) return;
      // Cutting to 16 bits turns a widened mark back: 0x0FFFFFF8 is stored as 0xFFF8.
      StoreLe16(fat.data() + at, static_cast<std::uint16_t>(value));
      return;
    }
    default: {
      const std::uint64_t at = std::uint64_t{n} * 4;
      if (at + 4 > fat.size()) return;
      // All 32 bits are stored, whereas ReadFatEntry masks the top four; a caller that must
      // preserve those merges them into value.
      StoreLe32(fat.data() + at, value);
      return;
    }
  }
}

FsInfo DecodeFsInfo(std::span<const std::uint8_t> sector) {
  const auto b = SectorCopy(sector);
  const auto view = ViewOver<ConstFsInfoSectorView>(b.data());
  FsInfo f;
  f.leadSignature = view.LeadSignature();
  f.structSignature = view.StructSignature();
  f.freeClusters = view.FreeClusters();
  f.nextFree = view.NextFree();
  f.signature = view.Signature();
  return f;
}

void EncodeFsInfo(std::span<std::uint8_t> sector, std::uint32_t freeClusters, std::uint32_t nextFree) {
  if (sector.size() < kBootSectorSize) return;
  // Has to come before the setters. It zeroes the reserved areas, so unlike EncodeBootSector
  // nothing of the old sector survives in these bytes.
  std::memset(sector.data(), 0, kBootSectorSize);
  const auto view = ViewOver<FsInfoSectorView>(sector.data());
  view.SetLeadSignature(kFsInfoLeadSignature);
  view.SetStructSignature(kFsInfoStructSignature);
  view.SetFreeClusters(freeClusters);
  view.SetNextFree(nextFree);
  view.SetSignature(kBootSignature);
}

// The name stays raw, padding and lead byte included, and the cluster halves stay apart because
// the high one counts only on FAT32.
DirEntry DecodeDirEntry(std::span<const std::uint8_t> entry) {
  std::array<std::uint8_t, kDirEntrySize> b{};
  std::memcpy(b.data(), entry.data(), std::min(entry.size(), b.size()));
  const auto view = ViewOver<ConstDirEntryView>(b.data());
  DirEntry e;
  std::copy_n(view.Name().begin(), kShortNameBytes, e.name.begin());
  e.attributes = view.Attributes();
  e.caseFlags = view.CaseFlags();
  e.clusterHigh = view.ClusterHigh();
  e.clusterLow = view.ClusterLow();
  e.size = view.Size();
  return e;
}

void StoreEntryFirstCluster(std::span<std::uint8_t> entry, std::uint32_t cluster, bool high) {
  const auto view = ViewAt<DirEntryView>(entry);
  if (!view) return;
  view->SetClusterLow(static_cast<std::uint16_t>(cluster));
  // Without `high` the upper field is left alone. Cluster 0x00012345 is split into 0x2345 and
  // 0x0001.
  if (high) view->SetClusterHigh(static_cast<std::uint16_t>(cluster >> 16));
}

std::uint8_t ShortNameChecksum(std::span<const std::uint8_t, kShortNameBytes> name) {
  std::uint8_t sum = 0;
  // Rotates the 8-bit sum right by one, then adds the byte modulo 256: after 'A' (0x41), 'B' gives
  // 0xA0 + 0x42 = 0xE2.
  for (const std::uint8_t byte : name) sum = static_cast<std::uint8_t>(((sum & 1) << 7) + (sum >> 1) + byte);
  return sum;
}

// Returns how many long-name entries stand before their short entry, or 0 if any part of the set
// is inconsistent. On disk the highest number comes first with the last flag set, so three entries
// run 3, 2, 1 and then the short one.
std::uint32_t LongNameSetLength(std::span<const std::uint8_t> entries, std::size_t index) {
  const std::size_t count = entries.size() / kDirEntrySize;
  if (index >= count) return 0;
  const std::size_t left = count - index;
  auto entry = [&](std::size_t i) {
    return ViewOver<ConstLongNameEntryView>(entries.data() + (index + i) * kDirEntrySize);
  };
  const auto first = entry(0);
  if ((first.Attributes() & kLongNameAttributeMask) != kAttrLongName || !(first.Sequence() & kLongNameLast) ||
      first.ClusterLow() != 0)
    return 0;
  const std::uint32_t k = first.Sequence() & static_cast<std::uint8_t>(~kLongNameLast);
  // k equal to left would put the short entry just past the end of the buffer.
  if (k < 1 || k > kMaxLongNameEntries || k >= left) return 0;
  const std::uint8_t checksum = first.Checksum();
  for (std::uint32_t i = 1; i < k; ++i) {
    const auto e = entry(i);
    if (e.Sequence() != k - i || (e.Attributes() & kLongNameAttributeMask) != kAttrLongName || e.ClusterLow() != 0 ||
        e.Checksum() != checksum)
      return 0;
  }
  const auto shortEntry = ViewOver<ConstDirEntryView>(entries.data() + (index + k) * kDirEntrySize);
  const std::uint8_t lead = shortEntry.Name()[0];
  if (lead == kEntryEnd || lead == kEntryDeleted || (shortEntry.Attributes() & kAttrVolumeLabel)) return 0;
  // Ties the set to this very short name; long entries left over from another file fail here.
  if (ShortNameChecksum(shortEntry.Name()) != checksum) return 0;
  return k;
}

std::u16string LongName(std::span<const std::uint8_t> entries, std::size_t index, std::uint32_t k) {
  std::u16string name;
  // Goes backwards because the entry next to the short one holds the start of the name. A name
  // that fills its last entry has no zero unit and ends with the loop.
  for (std::uint32_t i = k; i-- > 0;) {
    const std::size_t at = (index + i) * kDirEntrySize;
    if (at + kDirEntrySize > entries.size()) return name;
    const auto entry = ViewOver<ConstLongNameEntryView>(entries.data() + at);
    for (std::size_t j = 0; j < kLongNameUnits; ++j) {
      const char16_t unit = static_cast<char16_t>(entry.Unit(j));
      if (unit == 0) return name;
      name.push_back(unit);
    }
  }
  return name;
}

ShortNameParts SplitShortName(std::span<const std::uint8_t, kShortNameBytes> name) {
  auto trimmed = [](const std::uint8_t* p, std::size_t n) {
    while (n > 0 && p[n - 1] == ' ') --n;
    return std::string(reinterpret_cast<const char*>(p), n);
  };
  ShortNameParts parts{trimmed(name.data(), 8), trimmed(name.data() + 8, 3)};
  // A real first byte of 0xE5 would mark the entry as deleted, so disk holds a substitute that is
  // turned back here. Deleted entries must be sorted out on the raw name beforehand.
  if (!parts.base.empty() && static_cast<std::uint8_t>(parts.base[0]) == kEntryE5Stand)
    parts.base[0] = static_cast<char>(kEntryDeleted);
  return parts;
}

// Packs the time in the low half and the date in the high half: 2024-03-15 10:30:44 gives 0x53D6
// and 0x586F, so 0x586F53D6. Seconds lose their odd unit. Only the year is clamped, to 1980
// through 2107; other values out of range would spill into neighbouring fields.
std::uint32_t DosTimestamp(int year, int month, int day, int hour, int minute, int second) {
  const int years = std::clamp(year - 1980, 0, 127);
  const std::uint32_t time = static_cast<std::uint32_t>(hour * 2048 + minute * 32 + second / 2) & 0xFFFF;
  const std::uint32_t date = static_cast<std::uint32_t>(years * 512 + month * 32 + day) & 0xFFFF;
  return time | (date << 16);
}

}  // namespace Codec::Fat
