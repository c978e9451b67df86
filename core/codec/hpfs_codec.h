// Byte layout of the HPFS headers the resizer checks: the boot sector (its
// BIOS parameter block's sector counts, serial, label and file-system name),
// the super block at sector 16 and the spare block at sector 17 (their
// magic numbers, the sector totals and the band bitmap's bounds). All
// little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/codec/record_view.h"

namespace Codec::Hpfs {

inline constexpr std::size_t kSectorBytes = 512;
inline constexpr std::uint64_t kSuperBlockSector = 16;
inline constexpr std::uint64_t kSpareBlockSector = 17;

CODEC_RECORD(BootSector, kSectorBytes, Little)
  CODEC_FIELD(BytesPerSector, std::uint16_t, 0x0B)
  CODEC_FIELD(Sectors16, std::uint16_t, 0x13)
  CODEC_FIELD(Sectors32, std::uint32_t, 0x20)
  CODEC_BYTES(Serial, 0x27, 4)
  CODEC_BYTES(Label, 0x2B, 11)
  CODEC_BYTES(FsName, 0x36, 8)
  CODEC_FIELD(Signature, std::uint16_t, 0x1FE)
CODEC_END(BootSector)
static_assert(BootSectorView::kSerialOffset + BootSectorView::kSerialSize == BootSectorView::kLabelOffset);
static_assert(BootSectorView::kSignatureOffset + 2 == BootSectorView::kSize);

// The head of the super block: the two magic words, the sector total, the
// bad-sector count and the band bitmap's size, first and last sector.
CODEC_RECORD(SuperBlock, 0x3C, Little)
  CODEC_ARRAY(Magic, std::uint32_t, 0x00, 2)
  CODEC_FIELD(TotalSectors, std::uint32_t, 0x10)
  CODEC_FIELD(BadSectors, std::uint32_t, 0x14)
  CODEC_FIELD(BandSectors, std::uint32_t, 0x30)
  CODEC_FIELD(BandFirst, std::uint32_t, 0x34)
  CODEC_FIELD(BandLast, std::uint32_t, 0x38)
CODEC_END(SuperBlock)
static_assert(SuperBlockView::kBandLastOffset + 4 == SuperBlockView::kSize);

// The head of the spare block: its two magic words.
CODEC_RECORD(SpareBlock, 8, Little)
  CODEC_ARRAY(Magic, std::uint32_t, 0x00, 2)
CODEC_END(SpareBlock)

inline constexpr std::uint16_t kBootSignature = 0xAA55;
inline constexpr char kFsName[8] = {'H', 'P', 'F', 'S', ' ', ' ', ' ', ' '};
inline constexpr std::uint32_t kSuperMagic[2] = {0xF995E849, 0xFA53E9C5};
inline constexpr std::uint32_t kSpareMagic[2] = {0xF9911849, 0xFA5229C5};

}  // namespace Codec::Hpfs
