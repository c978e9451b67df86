// Byte layout of the GUID partition table: header and entries, with their
// CRC-32 checksums (zlib). Pure functions on bytes: which copy to trust and
// what to rewrite is decided by the callers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace Fdisk::Codec {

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

}  // namespace Fdisk::Codec
