// Byte layout of the GUID partition table: header and entries, with their
// CRC-32 checksums (zlib). Pure functions on bytes: which copy to trust and
// what to rewrite is decided by the callers; only the layout check at the
// end reads a disk, through the caller's reader, and looks at the copy the
// disk model reads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

namespace Codec {

// A GUID in its on-disk byte order (first three groups little-endian).
using GuidBytes = std::array<std::uint8_t, 16>;

inline constexpr std::uint64_t kGptSignature = 0x5452415020494645ull;  // "EFI PART"
inline constexpr std::uint32_t kGptRevision = 0x00010000;
inline constexpr std::uint32_t kGptHeaderSize = 92;
inline constexpr std::uint32_t kGptEntrySize = 128;
inline constexpr std::size_t kGptNameUnits = 36;

struct GptHeader {
  std::uint64_t signature = kGptSignature;
  std::uint32_t revision = kGptRevision;
  std::uint32_t headerSize = kGptHeaderSize;
  std::uint32_t headerCrc32 = 0;
  std::uint32_t reserved = 0;
  std::uint64_t myLba = 0;
  std::uint64_t alternateLba = 0;
  std::uint64_t firstUsableLba = 0;
  std::uint64_t lastUsableLba = 0;
  GuidBytes diskGuid{};
  std::uint64_t entriesLba = 0;
  std::uint32_t entryCount = 0;
  std::uint32_t entrySize = kGptEntrySize;
  std::uint32_t entriesCrc32 = 0;

  bool operator==(const GptHeader&) const = default;
};

struct GptEntry {
  GuidBytes typeGuid{};
  GuidBytes uniqueGuid{};
  std::uint64_t firstLba = 0;
  std::uint64_t lastLba = 0;
  std::uint64_t attributes = 0;
  std::array<char16_t, kGptNameUnits> name{};

  bool IsUnused() const;
  bool operator==(const GptEntry&) const = default;
};

// Reads the header fields from a sector of `sectorSize` bytes (at least 92).
GptHeader DecodeGptHeader(const std::uint8_t* sector);
// The CRC-32 of the header as it lies in `sector`: over `headerSize` bytes with
// the CRC field taken as zero. Empty when the header size is below 92 or larger
// than the sector, which no valid header has.
std::optional<std::uint32_t> ComputeGptHeaderCrc(const std::uint8_t* sector, std::size_t sectorSize);
// Writes the header into a zeroed sector and stores its CRC (the given
// headerCrc32 is ignored). headerSize must be 92..sectorSize.
void EncodeGptHeader(const GptHeader& header, std::uint8_t* sector, std::size_t sectorSize);

GptEntry DecodeGptEntry(const std::uint8_t* entry);
// Writes 128 bytes; an entry size above 128 keeps the extra bytes as they are.
void EncodeGptEntry(const GptEntry& entry, std::uint8_t* bytes);

// CRC-32 (zlib) over `size` bytes; the entry-array checksum is taken over
// entryCount * entrySize bytes.
std::uint32_t Crc32(const std::uint8_t* data, std::size_t size);

// Size in bytes of the entry array, or empty when entryCount * entrySize
// overflows or exceeds `limit`.
std::optional<std::uint64_t> GptEntryArrayBytes(std::uint32_t entryCount, std::uint32_t entrySize,
                                                std::uint64_t limit);

// The largest entry array any reader takes from a disk: far above the 16 KiB
// that partitioning tools write, small enough to allocate before it is checked.
inline constexpr std::uint64_t kGptMaxArrayBytes = 4ull << 20;
// The space partitioning tools reserve for an entry array whatever its count.
inline constexpr std::uint64_t kGptMinArrayAreaBytes = 16384;

// The rules a GPT header read from a disk can break, one bit each. The check
// tests every rule, so that each reader refuses the bits its policy refuses
// and reports them in its own order.
enum GptHeaderFault : std::uint32_t {
  kGptBadSignature = 1u << 0,     // not "EFI PART"
  kGptOtherRevision = 1u << 1,    // a revision other than 1.0
  kGptBadHeaderSize = 1u << 2,    // header size below 92 or above the sector
  kGptHeaderAbove92 = 1u << 3,    // header size above 92 (the CRC covers bytes past the fields)
  kGptHeaderTail = 1u << 4,       // a byte from 92 up to the header size is not zero
  kGptBadHeaderCrc = 1u << 5,     // the header CRC does not match (or cannot be taken)
  kGptReservedSet = 1u << 6,      // the reserved word is not zero
  kGptWrongMyLba = 1u << 7,       // the header does not name the sector it was read from
  kGptBadEntrySize = 1u << 8,     // entry size below 128 or not a power of two
  kGptLargeEntrySize = 1u << 9,   // entry size a power of two above 128
  kGptBadEntryCount = 1u << 10,   // no entries, or an array above kGptMaxArrayBytes
  kGptBadUsableRange = 1u << 11,  // usable range empty or past the disk's last sector
  kGptBadArrayPlace = 1u << 12,   // array over a header or the usable range, or past the disk
  kGptBadAlternate = 1u << 13,    // the other copy's place cannot hold it (see CheckGptHeader)
};

// Which copy of the table a header was read as.
enum class GptCopy { kPrimary, kBackup };

struct GptHeaderCheck {
  GptHeader header;
  std::uint32_t faults = 0;        // GptHeaderFault bits
  std::uint64_t arrayBytes = 0;    // entryCount x entrySize; 0 with kGptBadEntryCount
  std::uint64_t arraySectors = 0;  // sectors of the array area, at least the minimum asked for

  bool Has(std::uint32_t mask) const { return (faults & mask) != 0; }
};

// Checks the header in `sector` (one whole sector) read at `lba` of a disk
// whose last sector is `lastLba`. The array area counts at least
// `minArrayBytes`. Areas: a primary's array lies after its header and ends
// before the usable range, and its alternate lies after the usable range and
// the backup array, on the disk; a backup's array lies after the usable range
// and ends before the backup header, and its alternate (the primary) lies
// before its array area, which ends before the usable range.
GptHeaderCheck CheckGptHeader(std::span<const std::uint8_t> sector, GptCopy copy, std::uint64_t lba,
                              std::uint64_t lastLba, std::uint64_t minArrayBytes = 0);

// True when the first check.arrayBytes bytes of `array` match the header's
// array CRC (false when `array` is shorter).
bool GptArrayMatches(std::span<const std::uint8_t> array, const GptHeaderCheck& check);

// What the entries of a sound copy of the table can hold wrong. Readers pass
// over such entries (or show them as they are); a program about to rewrite
// the layout must not, since its new table would be built on a wrong picture.
enum class GptLayoutFault {
  kNone,
  kUnreadable,       // a sector of the copy to check cannot be read
  kEndsBeforeStart,  // a used entry's last LBA lies before its first
  kOutsideUsable,    // a used entry reaches outside the usable LBA range
  kOverlap,          // two used entries share sectors
};

// Checks the used entries (type GUID not zero) of the array `array` that
// `header` describes (entryCount entries of entrySize bytes; `array` holds at
// least that): the faults of single entries first, in entry order, then
// overlaps.
GptLayoutFault CheckGptEntries(const GptHeader& header, std::span<const std::uint8_t> array);

// Checks the entries of the copy that the disk model reads: the primary at
// LBA 1 when its header passes the model's rules (those of CheckGptHeader,
// with the array area at least kGptMinArrayAreaBytes; a header longer than 92
// bytes and a misplaced alternate pass) and its array matches, else the
// backup at the disk's last sector under the same rules, which names the
// primary at LBA 1 and its own place rightly. `read` fills one sector of
// `sectorSize` bytes (false: it cannot be read); a sector of either copy
// that the choice needs and cannot read is kUnreadable. A disk whose sector 0
// holds no protective MBR (IsProtectiveMbr), or on which neither copy is
// sound, has no table the model works on: kNone.
GptLayoutFault CheckGptLayout(const std::function<bool(std::uint64_t sector, std::uint8_t* out)>& read,
                              std::uint64_t sectorCount, std::uint32_t sectorSize);

}  // namespace Codec
