// Partition alignment rules and CHS arithmetic. A caller names a rule kind,
// passes a sector position, the disk and an alignment setting, and learns
// whether the rule could be met and, for the moving kinds, the moved position.
#pragma once

#include <cstdint>

#include "core/include/fdisk/ver2/simpdisk.h"

// Alignment modes.
enum AlignmentMode : std::int32_t {
  kAlignSector = 0,
  kAlignChs = 1,
  kAlignMixed = 2,
  kAlignMegabyte = 3,
  kAlignWholeDisk = 4,
};

struct AlignmentSetting {
  std::uint64_t unit = 0;  // sectors; a non-zero unit takes precedence over the mode
  std::int32_t mode = kAlignChs;
};

struct AlignmentGeometry {
  std::uint64_t sectorsPerTrack = 0;
  std::uint64_t highestHead = 0;
  std::uint64_t cylinders = 0;
};

// A CHS address (sector is 1-based).
struct ChsAddress {
  std::uint8_t sector = 0;
  std::uint8_t head = 0;
  std::uint64_t cylinder = 0;
};

inline constexpr int kAlignmentRuleKinds = 21;

// Applies rule `kind` to `position` on `disk` (a stddisk contributes its
// physical-sector pair). Returns true when the rule was met.
bool ApplyAlignmentRule(int kind, std::uint64_t& position, Fdisk::SimpleDisk& disk, const AlignmentSetting& setting);
bool ApplyAlignmentRuleWithMode(int kind, std::uint64_t& position, Fdisk::SimpleDisk& disk, std::int32_t mode);
// The rule engine on a DiskGeometry-shaped record, without units or correction.
bool ApplyAlignmentRuleChs(int kind, std::uint64_t& position, const DiskGeometry& geometry);

std::uint64_t ChsToLba(const ChsAddress& chs, const DiskGeometry& geometry);
ChsAddress LbaToChs(std::uint64_t lba, const DiskGeometry& geometry);
bool ChsFitsGeometry(const ChsAddress& chs, const DiskGeometry& geometry);

// Writes the CHS address of `lba` into a 4-byte group of an MBR entry (bytes
// 0-3 for a start, 4-7 for an end; byte 0 of the group is kept). Returns true
// when the group changed.
bool UpdateEntryChs(std::uint8_t* group, std::uint64_t lba, const Fdisk::SimpleDisk& disk, bool isEnd);
// Decodes three CHS bytes. With fewer than 64 heads the top two bits of the
// head byte carry cylinder bits 10-11.
ChsAddress DecodeEntryChs(const std::uint8_t* chs3, const DiskGeometry& geometry);
