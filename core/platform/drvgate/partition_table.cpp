/*
 * Reads a disk's MBR or GPT into a PartitionTable and writes new or edited tables back, with all
 * transfers going through the Disk's read and write functions. ReadPartitionTable chooses the
 * format from sector 0 and, for GPT, falls back to the backup copy. The functions that add, delete
 * and resize check a request against the table they are given; GPT changes are made in a copy and
 * written to both places by WriteGpt, while MBR changes reread and patch sector 0 through EditMbr.
 * The caller's table is never updated, so it must be read again after a successful change.
 */
#include "core/platform/drvgate/partition_table.h"

#include <algorithm>
#include <cstring>
#include <random>

#include "core/codec/mbr_codec.h"

namespace drvgate::detail {
namespace {

using namespace Codec;

// Basic data in on-disk byte order.
constexpr std::uint8_t kBasicData[16] = {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44,
                                         0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};

// Used on GUIDs, where all zeros means that the caller gave none.
bool IsZero(const std::uint8_t* p, std::size_t n) {
  return std::all_of(p, p + n, [](std::uint8_t b) { return b == 0; });
}

// True when [first, first + count) is a non-empty range on the disk.
bool Fits(const Disk& disk, std::uint64_t first, std::uint64_t count) {
  // Subtracting instead of adding avoids overflow. On a disk of 1000 sectors, a range from 990 may
  // hold 10 sectors but not 11.
  return count != 0 && first < disk.sectorCount && count <= disk.sectorCount - first;
}

bool ReadSectors(const Disk& disk, std::uint64_t sector, std::uint64_t count, std::vector<std::uint8_t>* out) {
  // The upper limit bounds the allocation and keeps the count within the 32 bits passed to the
  // read.
  if (!Fits(disk, sector, count) || count > kGptMaxArrayBytes / disk.sectorSize + 1) return false;
  out->assign(static_cast<std::size_t>(count) * disk.sectorSize, 0);
  return disk.read(sector, static_cast<std::uint32_t>(count), out->data()) == kSuccess;
}

// Rounds up to whole sectors: 128 entries of 128 bytes are 16384 bytes, which take 32 sectors of
// 512 bytes or 4 of 4096.
std::uint64_t ArraySectors(const Disk& disk, std::uint64_t bytes) { return (bytes + disk.sectorSize - 1) / disk.sectorSize; }

// Reads the GPT header at `lba` and its entry array; false when either fails a check.
bool ReadGpt(const Disk& disk, std::uint64_t lba, GptCopy copy, PartitionTable* table) {
  std::vector<std::uint8_t> sector;
  // An empty disk is refused first, because `sectorCount - 1` below would wrap around.
  if (disk.sectorCount == 0 || !ReadSectors(disk, lba, 1, &sector)) return false;
  const GptHeaderCheck check = CheckGptHeader(sector, copy, lba, disk.sectorCount - 1);
  // Like the operating system, the library reads a table of a later revision,
  // with a reserved word set or with entries larger than 128 bytes; it refuses
  // any header that would make a read, or a later rewrite of either copy, land
  // outside the table's own areas.
  if (check.Has(~std::uint32_t{kGptOtherRevision | kGptReservedSet | kGptLargeEntrySize | kGptHeaderAbove92}))
    return false;
  const GptHeader& h = check.header;
  std::vector<std::uint8_t> entries;
  if (!ReadSectors(disk, h.entriesLba, check.arraySectors, &entries) || !GptArrayMatches(entries, check)) return false;
  // Cuts off the padding of the last sector, so that WriteGpt later computes the checksum over the
  // entries alone.
  entries.resize(static_cast<std::size_t>(check.arrayBytes));

  // Nothing above touches the table, so a copy that fails its checks leaves it unchanged.
  table->style = PartitionTable::kGpt;
  std::memcpy(table->diskGuid, h.diskGuid.data(), 16);
  table->gptHeader = h;
  table->gptEntries = std::move(entries);
  table->partitions.clear();
  for (std::uint32_t i = 0; i < h.entryCount; ++i) {
    GptEntry e = DecodeGptEntry(&table->gptEntries[static_cast<std::size_t>(i) * h.entrySize]);
    if (e.IsUnused()) continue;
    // Both ends are inclusive: 2048 to 4095 is 2048 sectors. The order test comes first so that
    // the subtraction cannot wrap. A skipped entry stays in gptEntries, so a rewrite preserves it.
    if (e.lastLba < e.firstLba || !Fits(disk, e.firstLba, e.lastLba - e.firstLba + 1)) continue;
    Partition p;
    p.gpt = true;
    // The number is the slot's position plus one, with gaps kept; deleting and resizing use it to
    // find the slot again.
    p.number = i + 1;
    p.first = e.firstLba;
    p.count = e.lastLba - e.firstLba + 1;
    std::memcpy(p.typeGuid, e.typeGuid.data(), 16);
    std::memcpy(p.uniqueGuid, e.uniqueGuid.data(), 16);
    p.attributes = e.attributes;
    std::copy(e.name.begin(), e.name.end(), p.name);
    table->partitions.push_back(p);
  }
  return true;
}

Partition MbrPartition(std::uint32_t number, std::uint64_t first, std::uint64_t count, std::uint8_t type) {
  Partition p;
  p.number = number;
  p.first = first;
  p.count = count;
  p.mbrType = type;
  return p;
}

// Primary partitions keep their slot numbers 1 to 4, and the logical ones are appended after them,
// so the list need not follow disk order.
void ReadMbr(const Disk& disk, const MbrSector& mbr, PartitionTable* table) {
  table->style = PartitionTable::kMbr;
  table->mbrSignature = mbr.diskSignature;
  std::vector<Partition> logicals;
  // One walk over every chain of the disk: no table sector twice, at most
  // kMaxEbrChainLength of them. The MBR itself counts as read, so that a link
  // back to sector 0 ends the chain.
  EbrChainGuard chain;
  chain.Admit(0);
  for (std::uint32_t i = 0; i < kMbrEntryCount; ++i) {
    const MbrEntry& e = mbr.entries[i];
    if (e.type == 0 || !Fits(disk, e.firstLba, e.sectorCount)) continue;
    if (IsExtendedType(e.type)) {
      // Extended partitions are kept out of `partitions`, so Find does not return them and they
      // cannot be deleted or resized by number.
      table->containers.push_back(MbrPartition(i + 1, e.firstLba, e.sectorCount, e.type));
      // The logical partitions of the chain that lie on the disk and inside
      // the extended partition; the walk's end, whatever its reason, ends
      // the list quietly.
      EbrWalk walk(chain, e.firstLba, e.sectorCount, disk.sectorSize);
      const SectorReader read = [&disk](std::uint64_t sector, std::uint8_t* out) {
        // A link that points beyond the disk fails here without a read, which ends the walk.
        return Fits(disk, sector, 1) && disk.read(sector, 1, out) == kSuccess;
      };
      // Logical partitions count from 5, above the four MBR slots; a link that is skipped uses up
      // no number.
      std::uint32_t number = 5;
      while (walk.Next(read)) {
        const MbrEntry& l = walk.Logical();
        const std::uint64_t lfirst = walk.LogicalFirst();
        // Fits is tested before the sum, which therefore cannot overflow.
        if (l.type != 0 && Fits(disk, lfirst, l.sectorCount) && lfirst + l.sectorCount <= walk.ExtendedEnd()) {
          logicals.push_back(MbrPartition(number++, lfirst, l.sectorCount, l.type));
          logicals.back().ebrSector = walk.Sector();
        }
      }
      continue;
    }
    table->partitions.push_back(MbrPartition(i + 1, e.firstLba, e.sectorCount, e.type));
  }
  table->partitions.insert(table->partitions.end(), logicals.begin(), logicals.end());
}

// Positions come from the table's own fields rather than from gptHeader, which may have been read
// from either copy. The first failing write ends the sequence and its status is returned.
Status WriteGpt(const Disk& disk, const PartitionTable& table) {
  // The backup array and header go first: a crash in between leaves the
  // primary copy intact and the backup either old-valid or new-valid.
  GptHeader h = table.gptHeader;
  // Covers the exact bytes of the entries, without the zero padding added to fill the last sector.
  h.entriesCrc32 = Crc32(table.gptEntries.data(), table.gptEntries.size());
  const std::uint64_t arraySectors = ArraySectors(disk, table.gptEntries.size());
  std::vector<std::uint8_t> array(static_cast<std::size_t>(arraySectors) * disk.sectorSize, 0);
  std::memcpy(array.data(), table.gptEntries.data(), table.gptEntries.size());

  auto header = [&](bool backup) {
    GptHeader copy = h;
    // The two headers point at each other: with the backup header at sector 999, the primary holds
    // 1 and 999, the backup 999 and 1.
    copy.myLba = backup ? table.backupHeaderLba : 1;
    copy.alternateLba = backup ? 1 : table.backupHeaderLba;
    copy.entriesLba = backup ? table.backupEntriesLba : table.primaryEntriesLba;
    std::vector<std::uint8_t> sector(disk.sectorSize, 0);
    EncodeGptHeader(copy, sector.data(), sector.size());
    return sector;
  };
  const auto n = static_cast<std::uint32_t>(arraySectors);
  Status s = disk.write(table.backupEntriesLba, n, array.data());
  if (s == kSuccess) s = disk.write(table.backupHeaderLba, 1, header(true).data());
  // The backup is complete by now. If the primary array is written but its header is not, the
  // checksum no longer matches and ReadPartitionTable uses the backup.
  if (s == kSuccess) s = disk.write(table.primaryEntriesLba, n, array.data());
  if (s == kSuccess) s = disk.write(1, 1, header(false).data());
  return s;
}

// Callers run Fits first, so the sums cannot wrap. `except` leaves out the partition being
// resized; 0 leaves out none, as numbers start at 1.
bool Overlaps(const PartitionTable& table, std::uint64_t first, std::uint64_t count, std::uint32_t except) {
  for (const Partition& p : table.partitions) {
    if (p.number == except) continue;
    // Ranges that only touch do not overlap: a partition of 2048 sectors at 2048 leaves sector
    // 4096 free.
    if (first < p.first + p.count && p.first < first + count) return true;
  }
  return false;
}

// MBR entries hold 32-bit sector numbers.
bool MbrRange(std::uint64_t first, std::uint64_t count) {
  // The last sector must be addressable too: a start of 0xFFFFFFFF allows one sector but not two.
  // The first two tests keep the sum from wrapping.
  return first <= 0xFFFFFFFFu && count <= 0xFFFFFFFFu && first + count <= 0x100000000ull;
}

// The pointer leads into the caller's table and is valid only while that table's partition list is
// unchanged.
const Partition* Find(const PartitionTable& table, std::uint32_t number) {
  for (const Partition& p : table.partitions)
    if (p.number == number) return &p;
  return nullptr;
}

// Reads sector 0, lets `edit` change its entries and writes it back.
template <typename Edit>
Status EditMbr(const Disk& disk, Edit edit) {
  // Starting from the sector as it is on the disk keeps the boot code, which a PartitionTable does
  // not carry.
  std::vector<std::uint8_t> sector;
  if (!ReadSectors(disk, 0, 1, &sector)) return kReadFault;
  MbrSector mbr = DecodeMbrSector(sector.data());
  // A status other than success from `edit` leaves the disk unwritten.
  if (Status s = edit(mbr)) return s;
  EncodeMbrTable(mbr, sector.data());
  return disk.write(0, 1, sector.data());
}

}  // namespace

// A failed read, a missing signature and two damaged GPT copies all give a default table, so the
// caller cannot tell them apart.
PartitionTable ReadPartitionTable(const Disk& disk) {
  PartitionTable table;
  std::vector<std::uint8_t> sector;
  // A sector smaller than an MBR would make the decoder read past the buffer.
  if (disk.sectorSize < kMbrSize || !ReadSectors(disk, 0, 1, &sector)) return table;
  MbrSector mbr = DecodeMbrSector(sector.data());
  if (!mbr.HasSignature()) return table;
  if (!IsProtectiveMbr(mbr)) {
    ReadMbr(disk, mbr, &table);
    return table;
  }
  if (ReadGpt(disk, 1, GptCopy::kPrimary, &table)) {
    table.primaryEntriesLba = table.gptHeader.entriesLba;
    table.backupHeaderLba = table.gptHeader.alternateLba;
    // The backup array is taken to end right before its header: with the header at 999 and 32
    // array sectors it starts at 967.
    table.backupEntriesLba = table.backupHeaderLba - ArraySectors(disk, table.gptEntries.size());
    return table;
  }
  // The primary copy is damaged: the backup at the end of the disk serves.
  table = PartitionTable{};
  if (ReadGpt(disk, disk.sectorCount - 1, GptCopy::kBackup, &table)) {
    table.backupEntriesLba = table.gptHeader.entriesLba;
    table.backupHeaderLba = table.gptHeader.myLba;
    // The backup header does not say where the primary array lies, so the usual place after the
    // primary header is taken. The next GPT edit writes both copies and so restores the primary.
    table.primaryEntriesLba = 2;
    return table;
  }
  return PartitionTable{};
}

// Only sector 0 changes. GPT structures may remain on the disk, but ReadPartitionTable looks for
// them only behind a protective MBR.
Status WriteEmptyMbr(const Disk& disk, std::uint32_t signature) {
  std::vector<std::uint8_t> sector;
  if (!ReadSectors(disk, 0, 1, &sector)) return kReadFault;
  // The boot code stays; the signature and the four entries are new.
  MbrSector mbr = DecodeMbrSector(sector.data());
  mbr.diskSignature = signature;
  mbr.reserved = 0;
  mbr.entries = {};
  mbr.signature = kMbrSignature;
  EncodeMbrSector(mbr, sector.data());
  return disk.write(0, 1, sector.data());
}

Status WriteEmptyGpt(const Disk& disk, const std::uint8_t diskGuid[16], std::uint32_t entries) {
  if (entries == 0) entries = 128;
  std::optional<std::uint64_t> bytes = GptEntryArrayBytes(entries, kGptEntrySize, kGptMaxArrayBytes);
  if (!bytes) return kInvalidParameter;
  const std::uint64_t arraySectors = ArraySectors(disk, *bytes);
  // Room is needed for the MBR, two headers, two arrays and one usable sector: 68 sectors for 128
  // entries at 512 bytes per sector.
  if (disk.sectorCount < 3 + 2 * arraySectors + 1) return kInvalidParameter;

  std::vector<std::uint8_t> sector(disk.sectorSize, 0);
  std::vector<std::uint8_t> old;
  MbrSector mbr;
  // An unreadable sector 0 is no obstacle here: the boot code then keeps its default and the
  // sector is written anew.
  if (ReadSectors(disk, 0, 1, &old)) mbr.bootCode = DecodeMbrSector(old.data()).bootCode;
  MbrEntry& e = mbr.entries[0];
  e.chsFirst = {0x00, 0x02, 0x00};  // CHS of sector 1
  e.type = kProtectiveGptType;
  e.chsLast = {0xFF, 0xFF, 0xFF};
  e.firstLba = 1;
  // The field has 32 bits, so larger disks get the highest value instead of a truncated count.
  e.sectorCount = static_cast<std::uint32_t>(std::min<std::uint64_t>(disk.sectorCount - 1, 0xFFFFFFFFu));
  mbr.signature = kMbrSignature;
  EncodeMbrSector(mbr, sector.data());

  PartitionTable table;
  table.backupHeaderLba = disk.sectorCount - 1;
  table.backupEntriesLba = disk.sectorCount - 1 - arraySectors;
  table.primaryEntriesLba = 2;
  GptHeader& h = table.gptHeader;
  // Usable space starts on a 1 MiB boundary, as partitioning tools place it.
  h.firstUsableLba = std::max<std::uint64_t>(2 + arraySectors, (1u << 20) / disk.sectorSize);
  // On small disks the boundary lies too far out. With 1000 sectors of 512 bytes the backup array
  // starts at 967, below 2048, so usable space runs from 34 to 966.
  if (h.firstUsableLba >= table.backupEntriesLba) h.firstUsableLba = 2 + arraySectors;
  h.lastUsableLba = table.backupEntriesLba - 1;
  std::memcpy(h.diskGuid.data(), diskGuid, 16);
  h.entryCount = entries;
  h.entrySize = kGptEntrySize;
  table.gptEntries.assign(static_cast<std::size_t>(*bytes), 0);
  Status s = WriteGpt(disk, table);
  // The protective MBR goes last, so if writing the GPT fails, sector 0 still holds what it held
  // before.
  if (s == kSuccess) s = disk.write(0, 1, sector.data());
  return s;
}

Status AddPartition(const Disk& disk, const PartitionTable& table, const CreateVolume& create) {
  const std::uint64_t first = create.firstSector, count = create.sectorCount;
  // Sizes and overlaps are judged by the given table, which must therefore match the disk.
  if (!Fits(disk, first, count) || Overlaps(table, first, count, 0)) return kInvalidParameter;
  if (table.style == PartitionTable::kMbr) {
    // Sector 0 holds the MBR itself and cannot belong to a partition.
    if (first == 0 || !MbrRange(first, count)) return kInvalidParameter;
    return EditMbr(disk, [&](MbrSector& mbr) {
      for (MbrEntry& e : mbr.entries) {
        if (e.type != 0) continue;
        e = MbrEntry{};
        e.chsFirst = e.chsLast = {0xFE, 0xFF, 0xFF};  // beyond CHS reach: LBA rules
        // Type 0 would mark the slot as unused, so a missing type becomes 0x07.
        e.type = create.mbrType ? create.mbrType : 0x07;
        e.firstLba = static_cast<std::uint32_t>(first);
        e.sectorCount = static_cast<std::uint32_t>(count);
        return kSuccess;
      }
      // Reached when all four slots are taken, however much space is free; EditMbr then writes
      // nothing.
      return kDiskFull;
    });
  }
  if (table.style != PartitionTable::kGpt) return kInvalidFunction;
  const GptHeader& h = table.gptHeader;
  // The last usable sector is inclusive, hence the minus one; the count is known not to be zero.
  if (first < h.firstUsableLba || first + count - 1 > h.lastUsableLba) return kInvalidParameter;
  PartitionTable edit = table;
  for (std::uint32_t i = 0; i < h.entryCount; ++i) {
    std::uint8_t* bytes = &edit.gptEntries[static_cast<std::size_t>(i) * h.entrySize];
    if (!DecodeGptEntry(bytes).IsUnused()) continue;
    GptEntry e;
    std::memcpy(e.typeGuid.data(), IsZero(create.typeGuid, 16) ? kBasicData : create.typeGuid, 16);
    if (IsZero(create.uniqueGuid, 16)) {
      std::random_device rd;
      for (auto& b : e.uniqueGuid) b = static_cast<std::uint8_t>(rd());
      // The GUID's third field is stored low byte first, so the version sits in the high half of
      // byte 7: 0xAB becomes 0x4B.
      e.uniqueGuid[7] = static_cast<std::uint8_t>((e.uniqueGuid[7] & 0x0F) | 0x40);  // version 4
      // The top two bits hold the variant, binary 10: 0xFF becomes 0xBF.
      e.uniqueGuid[8] = static_cast<std::uint8_t>((e.uniqueGuid[8] & 0x3F) | 0x80);
    } else {
      std::memcpy(e.uniqueGuid.data(), create.uniqueGuid, 16);
    }
    e.firstLba = first;
    e.lastLba = first + count - 1;
    e.attributes = create.gptAttributes;
    std::copy(std::begin(create.name), std::end(create.name), e.name.begin());
    // Slots may be larger than the standard entry, so the whole slot is cleared before the entry
    // is encoded into it.
    std::memset(bytes, 0, h.entrySize);
    EncodeGptEntry(e, bytes);
    return WriteGpt(disk, edit);
  }
  return kDiskFull;
}

// Only the table entry is cleared: the partition's sectors are not touched, and the other
// partitions keep their numbers.
Status DeletePartition(const Disk& disk, const PartitionTable& table, std::uint32_t number) {
  if (!Find(table, number)) return kNoSuchVolume;
  if (table.style == PartitionTable::kGpt) {
    PartitionTable edit = table;
    std::memset(&edit.gptEntries[static_cast<std::size_t>(number - 1) * edit.gptHeader.entrySize], 0,
                edit.gptHeader.entrySize);
    return WriteGpt(disk, edit);
  }
  // Unlinking a logical partition from the EBR chain is left to the
  // partition-scheme engine, which rewrites the whole chain.
  if (number > kMbrEntryCount) return kNotSupported;
  return EditMbr(disk, [&](MbrSector& mbr) {
    mbr.entries[number - 1] = MbrEntry{};
    return kSuccess;
  });
}

// Moves only the end of the partition; its start and the data inside it stay as they are.
Status ResizePartition(const Disk& disk, const PartitionTable& table, std::uint32_t number, std::uint64_t newCount) {
  const Partition* p = Find(table, number);
  if (!p) return kNoSuchVolume;
  if (!Fits(disk, p->first, newCount) || Overlaps(table, p->first, newCount, number)) return kInvalidParameter;
  if (table.style == PartitionTable::kGpt) {
    // The start does not move, so only the upper limit needs a test.
    if (p->first + newCount - 1 > table.gptHeader.lastUsableLba) return kInvalidParameter;
    PartitionTable edit = table;
    std::uint8_t* bytes = &edit.gptEntries[static_cast<std::size_t>(number - 1) * edit.gptHeader.entrySize];
    GptEntry e = DecodeGptEntry(bytes);
    e.lastLba = p->first + newCount - 1;
    // The slot is not cleared first, as the decoded entry carries its other fields over.
    EncodeGptEntry(e, bytes);
    return WriteGpt(disk, edit);
  }
  // A logical partition's length is stored in its own EBR, not in sector 0, so EditMbr could not
  // change it.
  if (number > kMbrEntryCount || !MbrRange(p->first, newCount)) return kNotSupported;
  return EditMbr(disk, [&](MbrSector& mbr) {
    mbr.entries[number - 1].sectorCount = static_cast<std::uint32_t>(newCount);
    return kSuccess;
  });
}

// A GPT partition needs the basic data type with attribute bits 62 and 63 both clear; an MBR
// partition is judged by its type byte alone, so 0x07 qualifies and 0x83 does not.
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
