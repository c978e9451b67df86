// Byte layout of GRUB legacy's BIOS boot code: stage1 in sector 0, the
// block-list entries at the end of a stage's first sector, and the stage
// header that starts a stage's second sector (stage 1.5 or stage 2). All
// little-endian; the views read and write in place.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/codec/record_view.h"

namespace Codec::Grub1 {

// Sector 0: the short jump, the drive the next stage is read from (0xFF: the
// drive stage1 itself was loaded from), where that stage's first sector is
// loaded from and to, and the code searched for GRUB's name.
CODEC_RECORD(Stage1, 512, Little)
  CODEC_BYTES(Jump, 0, 3)
  CODEC_FIELD(BootDrive, std::uint8_t, 0x40)
  CODEC_FIELD(LoadAddress, std::uint16_t, 0x42)
  CODEC_FIELD(StageSector, std::uint32_t, 0x44)
  CODEC_FIELD(StageSegment, std::uint16_t, 0x48)
  CODEC_BYTES(CodeArea, 0x4A, 366)
  CODEC_FIELD(Signature, std::uint16_t, 0x1FE)
CODEC_END(Stage1)
static_assert(Stage1View::kCodeAreaOffset + Stage1View::kCodeAreaSize == 0x1B8);

// One run of a stage after its first sector: first sector, sector count and
// load segment (the memory address divided by 16).
CODEC_RECORD(StageBlockListEntry, 8, Little)
  CODEC_FIELD(Start, std::uint32_t, 0)
  CODEC_FIELD(Count, std::uint16_t, 4)
  CODEC_FIELD(Segment, std::uint16_t, 6)
CODEC_END(StageBlockListEntry)
static_assert(StageBlockListEntryView::kSegmentOffset + 2 == StageBlockListEntryView::kSize);

// The entries fill a stage's first sector from 0x1F8 downward.
inline constexpr std::size_t kFirstBlockListSlot = 0x1F8;
inline constexpr std::size_t kBlockListSlots = kFirstBlockListSlot / StageBlockListEntryView::kSize + 1;
static_assert(kBlockListSlots == 64);

// A partition as a stage names it: byte 2 the partition (from 0), byte 3 the
// drive (0xFF: the drive holding the stage); bytes 0 and 1 are kept.
CODEC_RECORD(StageDevice, 4, Little)
  CODEC_FIELD(Partition, std::uint8_t, 2)
  CODEC_FIELD(Drive, std::uint8_t, 3)
CODEC_END(StageDevice)

// The head of a stage's second sector: jump word, kind, the install
// partition, the stage id, then the version text and, after its NUL, the
// configuration path (stage 2) or the stage 2 device and path (stage 1.5).
CODEC_RECORD(StageHeader, 0x70, Little)
  CODEC_FIELD(JumpWord, std::uint16_t, 0x00)
  CODEC_FIELD(Kind, std::uint8_t, 0x02)
  CODEC_FIELD(InstallPartition, std::uint32_t, 0x08)
  CODEC_BYTES(InstallDevice, 0x08, 4)
  CODEC_FIELD(StageId, std::uint8_t, 0x10)
  CODEC_BYTES(Texts, 0x12, 0x5E)
CODEC_END(StageHeader)
static_assert(StageHeaderView::kTextsOffset + StageHeaderView::kTextsSize == StageHeaderView::kSize);

// Where the header lies in a stage image, and the least a stage image holds.
inline constexpr std::size_t kStageHeaderAt = 0x200;
inline constexpr std::size_t kMinStageSize = kStageHeaderAt + StageHeaderView::kSize;
static_assert(kMinStageSize == 624);

inline constexpr std::uint16_t kStageJumpWord = 0x70EA;
inline constexpr std::uint8_t kStage1_5Kind = 0x22;
inline constexpr std::uint8_t kStage2Kind = 0x82;
inline constexpr std::uint8_t kLastStage1_5Id = 10;

}  // namespace Codec::Grub1
