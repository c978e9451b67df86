// Byte layout of WIM archives and of the overlay database that points files
// into them: the archive header and its resource headers (size and flags,
// offset, original size), and the overlay file's header, first-level entries
// and the fixed part of its second-level entries (the path follows). All
// little-endian; what to refuse stays with the callers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/codec/record_view.h"

namespace Codec::Wim {

// A resource header: the stored size in the low 56 bits of the first word
// and the resource's flags in its top byte, the offset in the archive and
// the original size.
CODEC_RECORD(ResourceHeader, 24, Little)
  CODEC_FIELD(StoredSizeAndFlags, std::uint64_t, 0)
  CODEC_FIELD(Flags, std::uint8_t, 7)
  CODEC_FIELD(Offset, std::uint64_t, 8)
  CODEC_FIELD(OriginalSize, std::uint64_t, 16)
CODEC_END(ResourceHeader)
static_assert(ResourceHeaderView::kOriginalSizeOffset + 8 == ResourceHeaderView::kSize);
inline constexpr std::uint64_t kStoredSizeMask = 0x00FFFFFFFFFFFFFFull;

// The archive header's fields read here: the image tag, the header's size,
// the flags, the chunk size, the part number and count, and the resource
// headers of the lookup table and the XML data.
CODEC_RECORD(ArchiveHeader, 208, Little)
  CODEC_BYTES(ImageTag, 0, 8)
  CODEC_FIELD(HeaderSize, std::uint32_t, 8)
  CODEC_FIELD(Flags, std::uint32_t, 16)
  CODEC_FIELD(ChunkSize, std::uint32_t, 20)
  CODEC_FIELD(PartNumber, std::uint16_t, 40)
  CODEC_FIELD(TotalParts, std::uint16_t, 42)
  CODEC_BYTES(LookupTable, 48, ResourceHeaderView::kSize)
  CODEC_BYTES(XmlData, 72, ResourceHeaderView::kSize)
CODEC_END(ArchiveHeader)
static_assert(ArchiveHeaderView::kLookupTableOffset + ArchiveHeaderView::kLookupTableSize ==
              ArchiveHeaderView::kXmlDataOffset);

// The overlay file's header: six 32-bit words, the magic first and the
// entry count at index 3.
CODEC_RECORD(OverlayHeader, 24, Little)
  CODEC_ARRAY(Word, std::uint32_t, 0, 6)
  CODEC_BYTES(Magic, 0, 4)
  CODEC_FIELD(EntryCount, std::uint32_t, 12)
CODEC_END(OverlayHeader)

// A first-level entry: the data source's id, where its second-level entry
// lies (offset and length), the entry's kind and a 16-byte value.
CODEC_RECORD(OverlayFirstLevel, 40, Little)
  CODEC_FIELD(DataSourceId, std::uint64_t, 0)
  CODEC_FIELD(SecondOffset, std::uint32_t, 8)
  CODEC_FIELD(SecondLength, std::uint32_t, 12)
  CODEC_FIELD(Kind, std::uint32_t, 16)
  CODEC_BYTES(Value, 24, 16)
CODEC_END(OverlayFirstLevel)
static_assert(OverlayFirstLevelView::kValueOffset + OverlayFirstLevelView::kValueSize == OverlayFirstLevelView::kSize);

// The fixed part of a second-level entry: its length twice (the second less
// 20), the partition (an offset, or a GUID in the same 16 bytes), how the
// disk is found and the disk (a signature, or a GUID in the same 16 bytes);
// the archive's path follows, NUL-terminated UTF-16.
CODEC_RECORD(OverlaySecondLevel, 104, Little)
  CODEC_FIELD(Length, std::uint32_t, 8)
  CODEC_FIELD(LengthLess20, std::uint32_t, 24)
  CODEC_FIELD(PartitionOffset, std::uint64_t, 48)
  CODEC_BYTES(Partition, 48, 16)
  CODEC_FIELD(TableKind, std::uint32_t, 68)
  CODEC_FIELD(DiskSignature, std::uint32_t, 72)
  CODEC_BYTES(Disk, 72, 16)
CODEC_END(OverlaySecondLevel)

}  // namespace Codec::Wim
