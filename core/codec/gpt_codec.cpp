/*
 * Converts GUID partition table headers and entries between on-disk bytes and structs, and judges
 * whether what a disk holds is consistent. A header goes through CheckGptHeader, which records
 * rule breaks as bits plus the array's size; GptArrayMatches then uses that size to verify the
 * entry array, and CheckGptEntries looks for bad or overlapping partitions. CheckGptLayout runs
 * this chain over a disk through the caller's reader, trying the primary copy first and the backup
 * when the primary is unsound. No state is kept between calls.
 */
#include "core/codec/gpt_codec.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <utility>
#include <vector>

#include "core/codec/le.h"
#include "core/codec/mbr_codec.h"

namespace Codec {

namespace {
// The CRC field lies inside the range it covers, so computing and storing the checksum must both
// use this offset.
constexpr std::size_t kCrcOffset = 16;
}

bool GptEntry::IsUnused() const {
  return std::all_of(typeGuid.begin(), typeGuid.end(), [](std::uint8_t b) { return b == 0; });
}

// Validates nothing: the values are whatever the bytes say, so callers run CheckGptHeader before
// relying on them.
GptHeader DecodeGptHeader(const std::uint8_t* p) {
  GptHeader h;
  h.signature = LoadLe64(p);
  h.revision = LoadLe32(p + 8);
  h.headerSize = LoadLe32(p + 12);
  h.headerCrc32 = LoadLe32(p + 16);
  h.reserved = LoadLe32(p + 20);
  h.myLba = LoadLe64(p + 24);
  h.alternateLba = LoadLe64(p + 32);
  h.firstUsableLba = LoadLe64(p + 40);
  h.lastUsableLba = LoadLe64(p + 48);
  std::memcpy(h.diskGuid.data(), p + 56, 16);
  h.entriesLba = LoadLe64(p + 72);
  h.entryCount = LoadLe32(p + 80);
  h.entrySize = LoadLe32(p + 84);
  h.entriesCrc32 = LoadLe32(p + 88);
  return h;
}

// The length comes from the sector's own bytes, so it is bounded before any hashing; otherwise a
// corrupt size would read past the buffer.
std::optional<std::uint32_t> ComputeGptHeaderCrc(const std::uint8_t* sector, std::size_t sectorSize) {
  const std::uint32_t headerSize = LoadLe32(sector + 12);
  if (headerSize < kGptHeaderSize || headerSize > sectorSize) return std::nullopt;
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, sector, kCrcOffset);
  const std::uint8_t zero[4] = {};
  // Four zeros stand in for the stored CRC, which leaves the sector unmodified. For a 92-byte
  // header the three pieces are 16, 4 and 72 bytes.
  crc = crc32(crc, zero, 4);
  crc = crc32(crc, sector + kCrcOffset + 4, headerSize - kCrcOffset - 4);
  return static_cast<std::uint32_t>(crc);
}

void EncodeGptHeader(const GptHeader& h, std::uint8_t* p, std::size_t sectorSize) {
  // Clearing the whole sector keeps bytes past the fields zero, which matters when headerSize is
  // above 92 and the CRC covers them.
  std::memset(p, 0, sectorSize);
  StoreLe64(p, h.signature);
  StoreLe32(p + 8, h.revision);
  StoreLe32(p + 12, h.headerSize);
  StoreLe32(p + 20, h.reserved);
  StoreLe64(p + 24, h.myLba);
  StoreLe64(p + 32, h.alternateLba);
  StoreLe64(p + 40, h.firstUsableLba);
  StoreLe64(p + 48, h.lastUsableLba);
  std::memcpy(p + 56, h.diskGuid.data(), 16);
  StoreLe64(p + 72, h.entriesLba);
  StoreLe32(p + 80, h.entryCount);
  StoreLe32(p + 84, h.entrySize);
  StoreLe32(p + 88, h.entriesCrc32);
  // Must come last, since the CRC is taken from the bytes just written, including headerSize. A
  // headerSize out of range stores 0.
  StoreLe32(p + kCrcOffset, ComputeGptHeaderCrc(p, sectorSize).value_or(0));
}

GptEntry DecodeGptEntry(const std::uint8_t* p) {
  GptEntry e;
  std::memcpy(e.typeGuid.data(), p, 16);
  std::memcpy(e.uniqueGuid.data(), p + 16, 16);
  e.firstLba = LoadLe64(p + 32);
  e.lastLba = LoadLe64(p + 40);
  e.attributes = LoadLe64(p + 48);
  // The name fills the rest of the 128-byte entry: 56 + 2 * 36 = 128. Units are copied as they
  // are, with no stop at a NUL.
  for (std::size_t i = 0; i < kGptNameUnits; ++i) e.name[i] = static_cast<char16_t>(LoadLe16(p + 56 + 2 * i));
  return e;
}

void EncodeGptEntry(const GptEntry& e, std::uint8_t* p) {
  std::memcpy(p, e.typeGuid.data(), 16);
  std::memcpy(p + 16, e.uniqueGuid.data(), 16);
  StoreLe64(p + 32, e.firstLba);
  StoreLe64(p + 40, e.lastLba);
  StoreLe64(p + 48, e.attributes);
  for (std::size_t i = 0; i < kGptNameUnits; ++i) StoreLe16(p + 56 + 2 * i, static_cast<std::uint16_t>(e.name[i]));
}

std::uint32_t Crc32(const std::uint8_t* data, std::size_t size) {
  uLong crc = crc32(0L, Z_NULL, 0);
  // zlib takes 32-bit lengths; feed large arrays in pieces.
  while (size > 0) {
    // The cap of 1 GiB fits uInt, so the cast loses nothing; 2.5 GiB goes in as pieces of 1, 1 and
    // 0.5 GiB.
    const auto piece = static_cast<uInt>(std::min<std::size_t>(size, 1u << 30));
    crc = crc32(crc, data, piece);
    data += piece;
    size -= piece;
  }
  return static_cast<std::uint32_t>(crc);
}

// A zero count or size yields 0 rather than an empty result, so callers must test for zero
// themselves.
std::optional<std::uint64_t> GptEntryArrayBytes(std::uint32_t entryCount, std::uint32_t entrySize,
                                                std::uint64_t limit) {
  const std::uint64_t bytes = std::uint64_t{entryCount} * entrySize;  // cannot overflow 64 bits
  if (bytes > limit) return std::nullopt;
  return bytes;
}

namespace {
// Rounds up without adding to value first, which could wrap. 16384 bytes take 32 sectors of 512;
// 16385 take 33. The divisor must not be 0.
std::uint64_t CeilDiv(std::uint64_t value, std::uint64_t by) { return value / by + (value % by != 0); }
// Clearing the lowest set bit leaves 0 for a power of two: 128 & 127 is 0, while 192 & 191 is 128.
bool IsPowerOfTwo(std::uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }
}  // namespace

GptHeaderCheck CheckGptHeader(std::span<const std::uint8_t> sector, GptCopy copy, std::uint64_t lba,
                              std::uint64_t lastLba, std::uint64_t minArrayBytes) {
  GptHeaderCheck check;
  std::uint32_t& f = check.faults;
  if (sector.size() < kGptHeaderSize) {
    // Every bit is set so that whatever mask a caller tests, it refuses. The header keeps its
    // defaults, including a valid signature, so faults must be looked at first.
    f = ~0u;
    return check;
  }
  const GptHeader h = check.header = DecodeGptHeader(sector.data());
  if (h.signature != kGptSignature) f |= kGptBadSignature;
  if (h.revision != kGptRevision) f |= kGptOtherRevision;
  if (h.headerSize < kGptHeaderSize || h.headerSize > sector.size()) {
    // With an unusable size the CRC cannot be taken, and the tail scan below would run outside the
    // sector.
    f |= kGptBadHeaderSize | kGptBadHeaderCrc;
  } else {
    if (h.headerSize > kGptHeaderSize) f |= kGptHeaderAbove92;
    if (!std::all_of(sector.begin() + kGptHeaderSize, sector.begin() + h.headerSize,
                     [](std::uint8_t b) { return b == 0; }))
      f |= kGptHeaderTail;
    if (ComputeGptHeaderCrc(sector.data(), sector.size()) != h.headerCrc32) f |= kGptBadHeaderCrc;
  }
  if (h.reserved != 0) f |= kGptReservedSet;
  if (h.myLba != lba) f |= kGptWrongMyLba;
  // Size 128 sets neither bit, 256 sets kGptLargeEntrySize, and 64 or 192 set kGptBadEntrySize.
  if (h.entrySize < kGptEntrySize || !IsPowerOfTwo(h.entrySize))
    f |= kGptBadEntrySize;
  else if (h.entrySize > kGptEntrySize)
    f |= kGptLargeEntrySize;
  const std::optional<std::uint64_t> bytes = GptEntryArrayBytes(h.entryCount, h.entrySize, kGptMaxArrayBytes);
  if (h.entryCount == 0 || !bytes) f |= kGptBadEntryCount;
  // Zero marks an unusable array, which GptArrayMatches refuses.
  check.arrayBytes = bytes && h.entryCount != 0 ? *bytes : 0;
  const std::uint64_t sectorSize = sector.size();
  // The minimum applies even when arrayBytes is 0, so the placement rules below still test a
  // reserved area if the caller asked for one.
  check.arraySectors = CeilDiv(std::max(check.arrayBytes, minArrayBytes), sectorSize);
  const std::uint64_t area = check.arraySectors;

  if (h.firstUsableLba > h.lastUsableLba || h.lastUsableLba > lastLba) f |= kGptBadUsableRange;
  // Sectors are compared by differences, so that no sum can wrap.
  if (h.entriesLba > lastLba || (area != 0 && area - 1 > lastLba - h.entriesLba)) f |= kGptBadArrayPlace;
  // Example with 512-byte sectors, last LBA 999 and a 32-sector area: the primary array is at
  // 2..33, the usable range 34..966, the backup array at 967..998 and its header at 999. Moving
  // either usable bound outward by one sets a fault.
  if (copy == GptCopy::kPrimary) {
    if (h.entriesLba <= lba || h.entriesLba > h.firstUsableLba || area > h.firstUsableLba - h.entriesLba)
      f |= kGptBadArrayPlace;
    // The backup array and header after the usable range, on the disk.
    if (h.alternateLba > lastLba || h.lastUsableLba > lastLba || h.alternateLba <= h.lastUsableLba ||
        h.alternateLba - h.lastUsableLba - 1 < area)
      f |= kGptBadAlternate;
  } else {
    // The order of the tests matters: each subtraction is reached only after its operands are
    // known not to wrap.
    if (h.entriesLba <= h.lastUsableLba || h.entriesLba > lba || area > lba - h.entriesLba) f |= kGptBadArrayPlace;
    // The primary header and its array before the usable range.
    if (h.alternateLba == 0 || h.alternateLba >= lba || h.firstUsableLba <= h.alternateLba ||
        h.firstUsableLba - h.alternateLba - 1 < area)
      f |= kGptBadAlternate;
  }
  return check;
}

bool GptArrayMatches(std::span<const std::uint8_t> array, const GptHeaderCheck& check) {
  // The zero test is needed because the CRC of no bytes is 0, which would match a stored 0. Bytes
  // past arrayBytes are padding and ignored.
  if (check.arrayBytes == 0 || array.size() < check.arrayBytes) return false;
  return Crc32(array.data(), static_cast<std::size_t>(check.arrayBytes)) == check.header.entriesCrc32;
}

GptLayoutFault CheckGptEntries(const GptHeader& header, std::span<const std::uint8_t> array) {
  // Decoding reads 128 bytes per entry, and a zero size would divide by zero below. Such a header
  // is passed over, not reported.
  if (header.entrySize < kGptEntrySize) return GptLayoutFault::kNone;
  struct Extent {
    std::uint64_t first, last;
  };
  std::vector<Extent> used;
  // The division rounds down, so a partial entry at the end of a short array is not decoded.
  const std::uint64_t count = std::min<std::uint64_t>(header.entryCount, array.size() / header.entrySize);
  for (std::uint64_t i = 0; i < count; ++i) {
    const GptEntry e = DecodeGptEntry(array.data() + i * header.entrySize);
    if (e.IsUnused()) continue;
    // Must precede the range test, which checks one bound of each end and relies on first <= last.
    if (e.lastLba < e.firstLba) return GptLayoutFault::kEndsBeforeStart;
    if (e.firstLba < header.firstUsableLba || e.lastLba > header.lastUsableLba) return GptLayoutFault::kOutsideUsable;
    used.push_back({e.firstLba, e.lastLba});
  }
  std::sort(used.begin(), used.end(), [](const Extent& a, const Extent& b) { return a.first < b.first; });
  for (std::size_t i = 1; i < used.size(); ++i) {
    // After sorting by start, comparing neighbours is enough: if none of them touch, no two
    // extents do. Both ends are inclusive, so 34..99 and 99..200 overlap, while 100..200 does not.
    if (used[i].first <= used[i - 1].last) return GptLayoutFault::kOverlap;
  }
  return GptLayoutFault::kNone;
}

namespace {

enum class CopyRead { kSound, kUnsound, kUnreadable };

// Reads the copy whose header lies at `lba` as the disk model does (see
// CheckGptLayout); on kSound `header` and `array` hold it.
CopyRead ReadModelCopy(const std::function<bool(std::uint64_t, std::uint8_t*)>& read, GptCopy copy,
                       std::uint64_t lba, std::uint64_t lastLba, std::uint32_t sectorSize, GptHeader& header,
                       std::vector<std::uint8_t>& array) {
  // `header` is written only on success, but `array` may already be overwritten when the copy
  // turns out unsound.
  std::vector<std::uint8_t> sector(sectorSize);
  if (!read(lba, sector.data())) return CopyRead::kUnreadable;
  const GptHeaderCheck check = CheckGptHeader(sector, copy, lba, lastLba, kGptMinArrayAreaBytes);
  std::uint32_t refused = ~std::uint32_t{kGptHeaderAbove92};
  // A primary whose backup is not where it says is still read (the model
  // moves the backup to the disk's end); a backup must name the primary at 1.
  if (copy == GptCopy::kPrimary) refused &= ~std::uint32_t{kGptBadAlternate};
  // The mask still holds kGptLargeEntrySize, so a copy with entries above 128 bytes is unsound
  // here.
  if (check.Has(refused) || (copy == GptCopy::kBackup && check.header.alternateLba != 1)) return CopyRead::kUnsound;
  // The size is bounded by now, as a count above kGptMaxArrayBytes was refused.
  array.assign(check.arraySectors * sectorSize, 0);
  for (std::uint64_t i = 0; i < check.arraySectors; ++i) {
    // The whole area is read, so an unreadable sector in the padding past the entries also counts.
    // The placement rules keep these sectors on the disk.
    if (!read(check.header.entriesLba + i, array.data() + i * sectorSize)) return CopyRead::kUnreadable;
  }
  if (!GptArrayMatches(array, check)) return CopyRead::kUnsound;
  header = check.header;
  return CopyRead::kSound;
}

}  // namespace

GptLayoutFault CheckGptLayout(const std::function<bool(std::uint64_t sector, std::uint8_t* out)>& read,
                              std::uint64_t sectorCount, std::uint32_t sectorSize) {
  // Three sectors keep LBA 0, LBA 1 and the last one distinct, and sectorCount - 1 cannot wrap.
  if (sectorSize < kMbrSize || sectorCount < 3) return GptLayoutFault::kNone;
  std::vector<std::uint8_t> sector0(sectorSize);
  if (!read(0, sector0.data())) return GptLayoutFault::kUnreadable;
  if (!IsProtectiveMbr(DecodeMbrSector(sector0.data()))) return GptLayoutFault::kNone;
  const std::uint64_t lastLba = sectorCount - 1;
  GptHeader header;
  std::vector<std::uint8_t> array;
  for (const auto& [copy, lba] : {std::pair{GptCopy::kPrimary, std::uint64_t{1}}, std::pair{GptCopy::kBackup, lastLba}}) {
    switch (ReadModelCopy(read, copy, lba, lastLba, sectorSize, header, array)) {
      case CopyRead::kSound: return CheckGptEntries(header, array);
      // A read failure ends the search: an unreadable primary does not fall back to the backup.
      case CopyRead::kUnreadable: return GptLayoutFault::kUnreadable;
      // Leaves the switch, not the loop, so the backup is tried next.
      case CopyRead::kUnsound: break;
    }
  }
  return GptLayoutFault::kNone;
}

}  // namespace Codec
