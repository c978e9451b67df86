#include "core/platform/drvgate/partition_table.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>

namespace drvgate::detail {
namespace {

constexpr std::uint32_t kMaxLogicals = 128;
constexpr std::uint32_t kGptMinHeader = 92;
constexpr std::uint64_t kGptMaxArrayBytes = 16u << 20;  // far above the 16 KiB every tool writes

// Basic data, LDM data and the Microsoft reserved type in on-disk byte order.
constexpr std::uint8_t kBasicData[16] = {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44,
                                         0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};

std::uint16_t Le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t Le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint64_t Le64(const std::uint8_t* p) { return Le32(p) | static_cast<std::uint64_t>(Le32(p + 4)) << 32; }
void Put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void Put64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t Crc(const std::uint8_t* data, std::size_t size) {
  return static_cast<std::uint32_t>(crc32(0L, data, static_cast<uInt>(size)));
}
bool IsZero(const std::uint8_t* p, std::size_t n) {
  return std::all_of(p, p + n, [](std::uint8_t b) { return b == 0; });
}
bool IsExtended(std::uint8_t type) { return type == 0x05 || type == 0x0F || type == 0x85; }

// True when [first, first + count) lies on the disk; counts sectors past its end.
bool Fits(const Disk& disk, std::uint64_t first, std::uint64_t count) {
  return count != 0 && first < disk.sectorCount && count <= disk.sectorCount - first;
}

bool ReadSectors(const Disk& disk, std::uint64_t sector, std::uint32_t count, std::vector<std::uint8_t>* out) {
  if (!Fits(disk, sector, count)) return false;
  out->assign(static_cast<std::size_t>(count) * disk.sectorSize, 0);
  return disk.read(sector, count, out->data()) == kSuccess;
}

// Reads a GPT header at `lba` and its entry array; false when either fails a check.
bool ReadGpt(const Disk& disk, std::uint64_t lba, PartitionTable* table) {
  std::vector<std::uint8_t> hdr;
  if (!ReadSectors(disk, lba, 1, &hdr)) return false;
  if (std::memcmp(hdr.data(), "EFI PART", 8) != 0) return false;
  std::uint32_t headerSize = Le32(&hdr[12]);
  if (headerSize < kGptMinHeader || headerSize > disk.sectorSize) return false;
  std::uint32_t storedCrc = Le32(&hdr[16]);
  std::vector<std::uint8_t> copy(hdr.begin(), hdr.begin() + headerSize);
  Put32(&copy[16], 0);
  if (Crc(copy.data(), copy.size()) != storedCrc) return false;
  if (Le64(&hdr[24]) != lba) return false;
  std::uint64_t firstUsable = Le64(&hdr[40]);
  std::uint64_t lastUsable = Le64(&hdr[48]);
  std::uint64_t entriesLba = Le64(&hdr[72]);
  std::uint32_t count = Le32(&hdr[80]);
  std::uint32_t entrySize = Le32(&hdr[84]);
  if (entrySize < 128 || entrySize % 8 != 0 || count == 0) return false;
  std::uint64_t bytes = static_cast<std::uint64_t>(count) * entrySize;
  if (bytes > kGptMaxArrayBytes) return false;
  if (firstUsable > lastUsable || lastUsable >= disk.sectorCount) return false;
  std::uint64_t arraySectors = (bytes + disk.sectorSize - 1) / disk.sectorSize;
  std::vector<std::uint8_t> entries;
  if (!ReadSectors(disk, entriesLba, static_cast<std::uint32_t>(arraySectors), &entries)) return false;
  entries.resize(bytes);
  if (Crc(entries.data(), entries.size()) != Le32(&hdr[88])) return false;

  table->style = PartitionTable::kGpt;
  std::memcpy(table->diskGuid, &hdr[56], 16);
  table->firstUsable = firstUsable;
  table->lastUsable = lastUsable;
  table->entryCount = count;
  table->entrySize = entrySize;
  table->gptHeader.assign(hdr.begin(), hdr.end());
  table->gptEntries = entries;
  table->partitions.clear();
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t* e = &entries[static_cast<std::size_t>(i) * entrySize];
    if (IsZero(e, 16)) continue;
    std::uint64_t first = Le64(e + 32);
    std::uint64_t last = Le64(e + 40);
    if (last < first || !Fits(disk, first, last - first + 1)) continue;
    Partition p;
    p.gpt = true;
    p.number = i + 1;
    p.first = first;
    p.count = last - first + 1;
    std::memcpy(p.typeGuid, e, 16);
    std::memcpy(p.uniqueGuid, e + 16, 16);
    p.attributes = Le64(e + 48);
    for (int c = 0; c < 36; ++c) p.name[c] = static_cast<char16_t>(Le16(e + 56 + 2 * c));
    table->partitions.push_back(p);
  }
  return true;
}

void FillGptLocations(const Disk& disk, PartitionTable* table, bool fromBackup) {
  std::uint64_t arraySectors =
      (static_cast<std::uint64_t>(table->entryCount) * table->entrySize + disk.sectorSize - 1) / disk.sectorSize;
  const std::uint8_t* hdr = table->gptHeader.data();
  if (!fromBackup) {
    table->primaryEntriesLba = Le64(hdr + 72);
    table->backupHeaderLba = Le64(hdr + 32);
    table->backupEntriesLba = table->backupHeaderLba - arraySectors;
  } else {
    table->backupEntriesLba = Le64(hdr + 72);
    table->backupHeaderLba = Le64(hdr + 24);
    table->primaryEntriesLba = 2;
  }
}

void ReadMbr(const Disk& disk, const std::vector<std::uint8_t>& mbr, PartitionTable* table) {
  table->style = PartitionTable::kMbr;
  table->mbrSignature = Le32(&mbr[440]);
  std::vector<Partition> logicals;
  for (std::uint32_t i = 0; i < 4; ++i) {
    const std::uint8_t* e = &mbr[446 + 16 * i];
    std::uint8_t type = e[4];
    std::uint64_t first = Le32(e + 8);
    std::uint64_t count = Le32(e + 12);
    if (type == 0 || !Fits(disk, first, count)) continue;
    if (IsExtended(type)) {
      // Walk the EBR chain: each EBR's first entry is a logical partition
      // relative to that EBR, its second links the next EBR relative to the
      // start of the extended partition. Loops and runaway chains end the walk.
      std::set<std::uint64_t> seen;
      std::uint64_t ebr = first;
      std::uint32_t number = 5;
      while (seen.insert(ebr).second && seen.size() <= kMaxLogicals) {
        std::vector<std::uint8_t> sec;
        if (!ReadSectors(disk, ebr, 1, &sec) || sec[510] != 0x55 || sec[511] != 0xAA) break;
        const std::uint8_t* l = &sec[446];
        std::uint64_t lfirst = ebr + Le32(l + 8);
        std::uint64_t lcount = Le32(l + 12);
        if (l[4] != 0 && Fits(disk, lfirst, lcount) && lfirst + lcount <= first + count) {
          Partition p;
          p.number = number++;
          p.first = lfirst;
          p.count = lcount;
          p.mbrType = l[4];
          p.ebrSector = ebr;
          logicals.push_back(p);
        }
        const std::uint8_t* link = &sec[446 + 16];
        if (!IsExtended(link[4]) || Le32(link + 8) == 0) break;
        ebr = first + Le32(link + 8);
        if (ebr >= first + count) break;
      }
      continue;
    }
    Partition p;
    p.number = i + 1;
    p.first = first;
    p.count = count;
    p.mbrType = type;
    table->partitions.push_back(p);
  }
  table->partitions.insert(table->partitions.end(), logicals.begin(), logicals.end());
}

Status WriteGpt(const Disk& disk, PartitionTable table) {
  // The backup array and header go first: a crash in between leaves the
  // primary copy intact and the backup either old-valid or new-valid.
  std::uint32_t arrayCrc = Crc(table.gptEntries.data(), table.gptEntries.size());
  std::uint64_t arraySectors = (table.gptEntries.size() + disk.sectorSize - 1) / disk.sectorSize;
  std::vector<std::uint8_t> array(static_cast<std::size_t>(arraySectors) * disk.sectorSize, 0);
  std::memcpy(array.data(), table.gptEntries.data(), table.gptEntries.size());

  auto header = [&](bool backup) {
    std::vector<std::uint8_t> h(disk.sectorSize, 0);
    std::memcpy(h.data(), table.gptHeader.data(), std::min<std::size_t>(table.gptHeader.size(), disk.sectorSize));
    std::uint32_t headerSize = Le32(&h[12]);
    Put64(&h[24], backup ? table.backupHeaderLba : 1);
    Put64(&h[32], backup ? 1 : table.backupHeaderLba);
    Put64(&h[72], backup ? table.backupEntriesLba : table.primaryEntriesLba);
    Put32(&h[88], arrayCrc);
    Put32(&h[16], 0);
    Put32(&h[16], Crc(h.data(), headerSize));
    return h;
  };
  Status s = disk.write(table.backupEntriesLba, static_cast<std::uint32_t>(arraySectors), array.data());
  if (s == kSuccess) s = disk.write(table.backupHeaderLba, 1, header(true).data());
  if (s == kSuccess) s = disk.write(table.primaryEntriesLba, static_cast<std::uint32_t>(arraySectors), array.data());
  if (s == kSuccess) s = disk.write(1, 1, header(false).data());
  return s;
}

bool Overlaps(const PartitionTable& table, std::uint64_t first, std::uint64_t count, std::uint32_t except) {
  for (const Partition& p : table.partitions) {
    if (p.number == except) continue;
    if (first < p.first + p.count && p.first < first + count) return true;
  }
  return false;
}

// MBR entries hold 32-bit sector numbers.
bool MbrRange(std::uint64_t first, std::uint64_t count) {
  return first <= 0xFFFFFFFFu && count <= 0xFFFFFFFFu && first + count <= 0x100000000ull;
}

}  // namespace

PartitionTable ReadPartitionTable(const Disk& disk) {
  PartitionTable table;
  std::vector<std::uint8_t> mbr;
  if (disk.sectorSize < 512 || !ReadSectors(disk, 0, 1, &mbr)) return table;
  if (mbr[510] != 0x55 || mbr[511] != 0xAA) return table;
  bool protective = false;
  for (int i = 0; i < 4; ++i) protective |= mbr[446 + 16 * i + 4] == 0xEE;
  if (protective) {
    if (ReadGpt(disk, 1, &table)) {
      FillGptLocations(disk, &table, false);
      return table;
    }
    // The primary copy is damaged: the backup at the end of the disk serves.
    table = PartitionTable{};
    if (ReadGpt(disk, disk.sectorCount - 1, &table)) {
      FillGptLocations(disk, &table, true);
      return table;
    }
    return PartitionTable{};
  }
  ReadMbr(disk, mbr, &table);
  return table;
}

Status WriteEmptyMbr(const Disk& disk, std::uint32_t signature) {
  std::vector<std::uint8_t> mbr;
  if (!ReadSectors(disk, 0, 1, &mbr)) return kReadFault;
  // Keep the boot code; clear the signature area and the four entries.
  std::memset(&mbr[440], 0, 512 - 440);
  Put32(&mbr[440], signature);
  mbr[510] = 0x55;
  mbr[511] = 0xAA;
  return disk.write(0, 1, mbr.data());
}

Status WriteEmptyGpt(const Disk& disk, const std::uint8_t diskGuid[16], std::uint32_t entries) {
  if (entries == 0) entries = 128;
  std::uint64_t bytes = static_cast<std::uint64_t>(entries) * 128;
  if (bytes > kGptMaxArrayBytes) return kInvalidParameter;
  std::uint64_t arraySectors = (bytes + disk.sectorSize - 1) / disk.sectorSize;
  if (disk.sectorCount < 3 + 2 * arraySectors + 1) return kInvalidParameter;

  std::vector<std::uint8_t> mbr(disk.sectorSize, 0);
  std::vector<std::uint8_t> old;
  if (ReadSectors(disk, 0, 1, &old)) std::memcpy(mbr.data(), old.data(), 440);
  std::uint8_t* e = &mbr[446];
  e[1] = 0x00; e[2] = 0x02; e[3] = 0x00;  // CHS of sector 1
  e[4] = 0xEE;
  e[5] = 0xFF; e[6] = 0xFF; e[7] = 0xFF;
  Put32(e + 8, 1);
  Put32(e + 12, static_cast<std::uint32_t>(std::min<std::uint64_t>(disk.sectorCount - 1, 0xFFFFFFFFu)));
  mbr[510] = 0x55;
  mbr[511] = 0xAA;

  PartitionTable table;
  table.gptHeader.assign(disk.sectorSize, 0);
  std::uint8_t* h = table.gptHeader.data();
  std::memcpy(h, "EFI PART", 8);
  Put32(h + 8, 0x00010000);
  Put32(h + 12, kGptMinHeader);
  table.backupHeaderLba = disk.sectorCount - 1;
  table.backupEntriesLba = disk.sectorCount - 1 - arraySectors;
  table.primaryEntriesLba = 2;
  // Usable space starts on a 1 MiB boundary, as partitioning tools place it.
  std::uint64_t firstUsable = std::max<std::uint64_t>(2 + arraySectors, (1u << 20) / disk.sectorSize);
  if (firstUsable >= table.backupEntriesLba) firstUsable = 2 + arraySectors;
  Put64(h + 40, firstUsable);
  Put64(h + 48, table.backupEntriesLba - 1);
  std::memcpy(h + 56, diskGuid, 16);
  Put32(h + 80, entries);
  Put32(h + 84, 128);
  table.gptEntries.assign(bytes, 0);
  Status s = WriteGpt(disk, table);
  if (s == kSuccess) s = disk.write(0, 1, mbr.data());
  return s;
}

Status AddPartition(const Disk& disk, const PartitionTable& table, const CreateVolume& create) {
  std::uint64_t first = create.firstSector;
  std::uint64_t count = create.sectorCount;
  if (!Fits(disk, first, count) || Overlaps(table, first, count, 0)) return kInvalidParameter;
  if (table.style == PartitionTable::kMbr) {
    if (first == 0 || !MbrRange(first, count)) return kInvalidParameter;
    std::vector<std::uint8_t> mbr;
    if (!ReadSectors(disk, 0, 1, &mbr)) return kReadFault;
    for (int i = 0; i < 4; ++i) {
      std::uint8_t* e = &mbr[446 + 16 * i];
      if (e[4] != 0) continue;
      std::memset(e, 0, 16);
      e[1] = 0xFE; e[2] = 0xFF; e[3] = 0xFF;  // CHS beyond the limit: LBA rules
      e[4] = create.mbrType ? create.mbrType : 0x07;
      e[5] = 0xFE; e[6] = 0xFF; e[7] = 0xFF;
      Put32(e + 8, static_cast<std::uint32_t>(first));
      Put32(e + 12, static_cast<std::uint32_t>(count));
      return disk.write(0, 1, mbr.data());
    }
    return kDiskFull;
  }
  if (table.style != PartitionTable::kGpt) return kInvalidFunction;
  if (first < table.firstUsable || first + count - 1 > table.lastUsable) return kInvalidParameter;
  PartitionTable edit = table;
  for (std::uint32_t i = 0; i < edit.entryCount; ++i) {
    std::uint8_t* e = &edit.gptEntries[static_cast<std::size_t>(i) * edit.entrySize];
    if (!IsZero(e, 16)) continue;
    std::memset(e, 0, edit.entrySize);
    std::memcpy(e, IsZero(create.typeGuid, 16) ? kBasicData : create.typeGuid, 16);
    if (IsZero(create.uniqueGuid, 16)) {
      std::random_device rd;
      for (int b = 0; b < 16; ++b) e[16 + b] = static_cast<std::uint8_t>(rd());
      e[16 + 7] = static_cast<std::uint8_t>((e[16 + 7] & 0x0F) | 0x40);  // version 4
      e[16 + 8] = static_cast<std::uint8_t>((e[16 + 8] & 0x3F) | 0x80);
    } else {
      std::memcpy(e + 16, create.uniqueGuid, 16);
    }
    Put64(e + 32, first);
    Put64(e + 40, first + count - 1);
    Put64(e + 48, create.gptAttributes);
    for (int c = 0; c < 36; ++c) {
      e[56 + 2 * c] = static_cast<std::uint8_t>(create.name[c]);
      e[57 + 2 * c] = static_cast<std::uint8_t>(create.name[c] >> 8);
    }
    return WriteGpt(disk, edit);
  }
  return kDiskFull;
}

Status DeletePartition(const Disk& disk, const PartitionTable& table, std::uint32_t number) {
  auto it = std::find_if(table.partitions.begin(), table.partitions.end(),
                         [&](const Partition& p) { return p.number == number; });
  if (it == table.partitions.end()) return kNoSuchVolume;
  if (table.style == PartitionTable::kGpt) {
    PartitionTable edit = table;
    std::memset(&edit.gptEntries[static_cast<std::size_t>(number - 1) * edit.entrySize], 0, edit.entrySize);
    return WriteGpt(disk, edit);
  }
  // Unlinking a logical partition from the EBR chain is left to the
  // partition-scheme engine, which rewrites the whole chain.
  if (number > 4) return kNotSupported;
  std::vector<std::uint8_t> mbr;
  if (!ReadSectors(disk, 0, 1, &mbr)) return kReadFault;
  std::memset(&mbr[446 + 16 * (number - 1)], 0, 16);
  return disk.write(0, 1, mbr.data());
}

Status ResizePartition(const Disk& disk, const PartitionTable& table, std::uint32_t number, std::uint64_t newCount) {
  auto it = std::find_if(table.partitions.begin(), table.partitions.end(),
                         [&](const Partition& p) { return p.number == number; });
  if (it == table.partitions.end()) return kNoSuchVolume;
  if (!Fits(disk, it->first, newCount) || Overlaps(table, it->first, newCount, number)) return kInvalidParameter;
  if (table.style == PartitionTable::kGpt) {
    if (it->first + newCount - 1 > table.lastUsable) return kInvalidParameter;
    PartitionTable edit = table;
    Put64(&edit.gptEntries[static_cast<std::size_t>(number - 1) * edit.entrySize + 40], it->first + newCount - 1);
    return WriteGpt(disk, edit);
  }
  if (number > 4 || !MbrRange(it->first, newCount)) return kNotSupported;
  std::vector<std::uint8_t> mbr;
  if (!ReadSectors(disk, 0, 1, &mbr)) return kReadFault;
  Put32(&mbr[446 + 16 * (number - 1) + 12], static_cast<std::uint32_t>(newCount));
  return disk.write(0, 1, mbr.data());
}

bool TakesLetter(const Partition& p) {
  if (p.gpt) {
    constexpr std::uint64_t kNoDriveLetter = 1ull << 63;
    constexpr std::uint64_t kHidden = 1ull << 62;
    return std::memcmp(p.typeGuid, kBasicData, 16) == 0 && !(p.attributes & (kNoDriveLetter | kHidden));
  }
  switch (p.mbrType) {
    case 0x01: case 0x04: case 0x06: case 0x07: case 0x0B: case 0x0C: case 0x0E:
      return true;
    default:
      return false;
  }
}

}  // namespace drvgate::detail
