// The record of a move in progress that the resizer writes over the first
// sector of a file system it moves to a later place of its own disk that
// overlaps it (core/resizer/generic/shift_move.h): where the data came from
// and goes, how far the copy has come, and where the sectors it covered
// were saved. One 512-byte record, sealed by a CRC-32C of its other bytes;
// the rest of a larger sector is zero.
#pragma once

#include <cstdint>
#include <span>

#include "core/codec/crc32c.h"
#include "core/codec/record_view.h"

namespace Codec {

inline constexpr std::size_t kShiftRecordSize = 512;
inline constexpr std::uint8_t kShiftRecordMagic[16] = {'C', 'O', 'R', 'V', 'A', 'N', 'E', ' ',
                                                       'S', 'H', 'I', 'F', 'T', ' ', '1', 0};
// States of a move.
inline constexpr std::uint32_t kShiftCopying = 1;
inline constexpr std::uint32_t kShiftDone = 2;

CODEC_RECORD(ShiftRecord, kShiftRecordSize, Little)
  CODEC_BYTES(Magic, 0, 16)
  CODEC_FIELD(SectorSize, std::uint32_t, 16)
  CODEC_FIELD(State, std::uint32_t, 20)
  CODEC_FIELD(Kind, std::uint32_t, 24)         // the file-system kind moved (0: raw sectors)
  CODEC_FIELD(HeadCrc, std::uint32_t, 28)      // CRC-32C of the saved head
  CODEC_FIELD(Source, std::uint64_t, 32)       // first sector on the disk the data came from
  CODEC_FIELD(Destination, std::uint64_t, 40)  // and goes to (later, by less than Sectors)
  CODEC_FIELD(Sectors, std::uint64_t, 48)      // sectors moved
  CODEC_FIELD(HeadSectors, std::uint64_t, 56)  // the source's first sectors, saved apart
  CODEC_FIELD(HeadAt, std::uint64_t, 64)       // where on the disk they were saved
  CODEC_FIELD(ColumnStart, std::uint64_t, 72)  // the second column's first offset in a step
  CODEC_FIELD(Column, std::uint32_t, 80)       // 0 or 1: the column being copied
  CODEC_FIELD(Reserved, std::uint32_t, 84)
  CODEC_FIELD(NextRow, std::uint64_t, 88)  // the row of that column to copy next (rows above it are done)
  CODEC_FIELD(Crc, std::uint32_t, 508)
CODEC_END(ShiftRecord)

static_assert(ShiftRecordView::kNextRowOffset + 8 <= ShiftRecordView::kCrcOffset);

// The CRC of a record: every byte but the CRC field.
inline std::uint32_t ShiftRecordCrc(std::span<const std::uint8_t, kShiftRecordSize> bytes) {
  return Crc32cUpdate(bytes.data(), ShiftRecordView::kCrcOffset, 0);
}

// Whether the bytes hold a sealed record.
inline bool IsShiftRecord(std::span<const std::uint8_t, kShiftRecordSize> bytes) {
  const ConstShiftRecordView view(bytes);
  const auto magic = view.Magic();
  for (std::size_t i = 0; i < sizeof kShiftRecordMagic; ++i)
    if (magic[i] != kShiftRecordMagic[i]) return false;
  return view.Crc() == ShiftRecordCrc(bytes);
}

// Writes the magic and the CRC over the fields set.
inline void SealShiftRecord(std::span<std::uint8_t, kShiftRecordSize> bytes) {
  const ShiftRecordView view(bytes);
  auto magic = view.Magic();
  for (std::size_t i = 0; i < sizeof kShiftRecordMagic; ++i) magic[i] = kShiftRecordMagic[i];
  view.SetCrc(ShiftRecordCrc(bytes));
}

}  // namespace Codec
