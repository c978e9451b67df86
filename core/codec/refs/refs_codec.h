// Byte layout of the ReFS boot sector, shared by the ReFS drivers (both
// versions) and the ReFS resizer: the record itself, its 16-bit checksum and
// the accepted cluster sizes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "core/codec/record_view.h"

namespace Codec::Refs {

// The boot sector's head: the jump, the OEM name "ReFS" and zeros, the
// "FSRS" signature and the length of the structure from there, its
// checksum, the volume's size in sectors, the sector and cluster sizes, the
// version and the volume's serial number.
inline constexpr std::uint8_t kOemName[8] = {'R', 'e', 'F', 'S', 0, 0, 0, 0};
inline constexpr std::uint8_t kFsrsSignature[4] = {'F', 'S', 'R', 'S'};
CODEC_RECORD(BootSector, 0x40, Little)
  CODEC_BYTES(Jump, 0x00, 3)
  CODEC_BYTES(OemName, 0x03, 8)
  CODEC_BYTES(Signature, 0x10, 4)
  CODEC_FIELD(FsrsLength, std::uint16_t, 0x14)
  CODEC_FIELD(Checksum, std::uint16_t, 0x16)
  CODEC_FIELD(SectorCount, std::uint64_t, 0x18)
  CODEC_FIELD(BytesPerSector, std::uint32_t, 0x20)
  CODEC_FIELD(SectorsPerCluster, std::uint32_t, 0x24)
  CODEC_FIELD(MajorVersion, std::uint8_t, 0x28)
  CODEC_FIELD(MinorVersion, std::uint8_t, 0x29)
  CODEC_FIELD(SerialNumber, std::uint64_t, 0x38)
CODEC_END(BootSector)
static_assert(BootSectorView::kSerialNumberOffset + 8 == BootSectorView::kSize);
static_assert(BootSectorView::kChecksumOffset + 2 == BootSectorView::kSectorCountOffset);

// The running 16-bit checksum over `bytes`: for each byte the value is rotated
// right by one bit and the byte added (mod 2^16), starting from `start`. An
// empty range returns `start`.
std::uint16_t BootChecksum(std::uint16_t start, std::span<const std::uint8_t> bytes);

// The boot sector's checksum: from 0 over the OEM name up to the checksum
// field, then on from the sector count to the end of the FSRS structure
// (`fsrsLength` bytes from the sector's start); nothing when that end lies
// before the sector count or past `sector`.
std::optional<std::uint16_t> BootSectorChecksum(std::span<const std::uint8_t> sector, std::uint16_t fsrsLength);

// Cluster sizes a ReFS volume may have: 4096 and 65536 bytes.
bool IsValidClusterSize(std::uint64_t bytes);

}  // namespace Codec::Refs
