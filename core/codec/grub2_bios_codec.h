// Byte layout of GRUB 2's BIOS boot code: the boot image in sector 0, the
// block-list slots at the end of the core image's first sector, the three
// layouts of the boot information that starts the core image's second
// sector, and the module area of the core image's decompressed part. All
// little-endian; the views read and write in place.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/codec/record_view.h"

namespace Codec::Grub2 {

// Sector 0: the short jump, where the core image's first sector is loaded
// from and to, the BIOS drive that holds it, and the boot code searched for
// GRUB's name.
CODEC_RECORD(BootImage, 512, Little)
  CODEC_BYTES(Jump, 0, 3)
  CODEC_FIELD(KernelAddress, std::uint16_t, 0x5A)
  CODEC_FIELD(KernelSector, std::uint64_t, 0x5C)
  CODEC_FIELD(BootDrive, std::uint8_t, 0x64)
  CODEC_BYTES(CodeArea, 0x65, 345)
  CODEC_FIELD(Signature, std::uint16_t, 0x1FE)
CODEC_END(BootImage)
static_assert(BootImageView::kCodeAreaOffset + BootImageView::kCodeAreaSize == 0x1BE);

// One run of the core image: first sector, sector count, load segment.
CODEC_RECORD(BlockListEntry, 12, Little)
  CODEC_FIELD(Start, std::uint64_t, 0)
  CODEC_FIELD(Count, std::uint16_t, 8)
  CODEC_FIELD(Segment, std::uint16_t, 10)
CODEC_END(BlockListEntry)
static_assert(BlockListEntryView::kSegmentOffset + 2 == BlockListEntryView::kSize);

// The slots of the core image's first sector: the first at 0x1F4, each next
// one 12 bytes lower, the lowest at 8.
inline constexpr std::size_t kFirstBlockListSlot = 0x1F4;
inline constexpr std::size_t kLowestBlockListSlot = 8;
inline constexpr std::size_t kBlockListSlots = (kFirstBlockListSlot - kLowestBlockListSlot) / 12 + 1;
static_assert(kBlockListSlots == 42);

// The oldest boot information: no compressed part, the prefix inline.
CODEC_RECORD(BootInfoV1, 92, Little)
  CODEC_FIELD(InstallPartition, std::int32_t, 0x14)
  CODEC_FIELD(InstallSubpartition, std::int32_t, 0x18)
  CODEC_BYTES(Prefix, 0x1C, 64)
CODEC_END(BootInfoV1)
static_assert(BootInfoV1View::kPrefixOffset + BootInfoV1View::kPrefixSize == BootInfoV1View::kSize);

// The compressed layout before the module area carried the prefix: the
// compressed part at a fixed offset, the prefix in its first 64 bytes.
CODEC_RECORD(BootInfoV2, 32, Little)
  CODEC_FIELD(SizeA, std::uint32_t, 0x08)
  CODEC_FIELD(SizeB, std::uint32_t, 0x0C)
  CODEC_FIELD(CompressedSize, std::uint32_t, 0x10)
  CODEC_FIELD(InstallPartition, std::int32_t, 0x14)
  CODEC_FIELD(InstallSubpartition, std::int32_t, 0x18)
  CODEC_FIELD(InstallTail, std::uint32_t, 0x1C)
CODEC_END(BootInfoV2)
static_assert(BootInfoV2View::kInstallTailOffset + 4 == BootInfoV2View::kSize);
inline constexpr std::size_t kV2CompressedAt = 3280;
inline constexpr std::size_t kV2PrefixSize = 64;

// The current layout: sizes only; the compressed part follows a marker, the
// prefix lives in the module area. Redundancy is the length of the repair
// data that follows the payload; it is cleared once the payload changes.
CODEC_RECORD(BootInfoV3, 28, Little)
  CODEC_FIELD(CompressedSize, std::uint32_t, 0x08)
  CODEC_FIELD(UncompressedSize, std::uint32_t, 0x0C)
  CODEC_FIELD(Redundancy, std::uint32_t, 0x10)
CODEC_END(BootInfoV3)

// The code bytes just before the current layout's compressed part.
inline constexpr std::uint8_t kV3Marker[11] = {0x5A, 0x83, 0xC2, 0x02, 0x89, 0xD1, 0xE9, 0xDF, 0xFE, 0xFF, 0xFF};

// Where the compressed part starts when the marker's first byte is at `at`:
// the first 16-byte boundary after the marker.
constexpr std::size_t V3CompressedAt(std::size_t at) { return ((at + 10) & ~std::size_t{15}) + 16; }

// The module area's head ("mimg", head size 12, total size) and the head of
// each module in it (type, size with the head).
CODEC_RECORD(ModuleInfo, 12, Little)
  CODEC_FIELD(Magic, std::uint32_t, 0)
  CODEC_FIELD(HeadSize, std::uint32_t, 4)
  CODEC_FIELD(TotalSize, std::uint32_t, 8)
CODEC_END(ModuleInfo)
inline constexpr std::uint32_t kModuleInfoMagic = 0x676D696D;

CODEC_RECORD(ModuleHead, 8, Little)
  CODEC_FIELD(Type, std::uint32_t, 0)
  CODEC_FIELD(Size, std::uint32_t, 4)
CODEC_END(ModuleHead)
inline constexpr std::uint32_t kPrefixModule = 3;

}  // namespace Codec::Grub2
