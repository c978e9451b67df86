// Byte offsets and flag values of ext superblock and descriptor fields that
// the codec does not decode, shared by the ext processors' sources.
#pragma once

#include <cstddef>
#include <cstdint>

namespace resizer::ext_layout {

inline constexpr std::size_t kSbLogFragSize = 28, kSbFragsPerGroup = 36, kSbState = 58;
inline constexpr std::size_t kSbReservedGdtBlocks = 206, kSbVolumeName = 120;
// The metadata overhead the kernel takes for free-space figures; 0 = count it.
inline constexpr std::size_t kSbOverheadClusters = 0x248;
inline constexpr std::size_t kSbBlockGroupNr = 90, kSbJournalInum = 224, kSbLastOrphan = 232;
inline constexpr std::size_t kSbBlocksHi = 0x150, kSbReservedHi = 0x154, kSbFreeHi = 0x158;
inline constexpr std::uint16_t kStateValid = 0x1, kStateErrors = 0x2;

inline constexpr std::size_t kGdFreeBlocksLo = 0x0C, kGdFreeInodesLo = 0x0E, kGdUsedDirsLo = 0x10;
inline constexpr std::size_t kGdItableUnusedLo = 0x1C;
inline constexpr std::size_t kGdFreeBlocksHi = 0x2C, kGdFreeInodesHi = 0x2E, kGdUsedDirsHi = 0x30;
inline constexpr std::size_t kGdItableUnusedHi = 0x32;
// The processors' feature word: one bit per feature the ext processors know,
// whatever field of the superblock holds its flag.
struct FeatureBit {
  std::uint32_t bit;
  int field;  // 0 compat, 1 incompat, 2 ro_compat
  std::uint32_t flag;
};
inline constexpr FeatureBit kFeatureBits[] = {
    {0x2, 2, 0x1},        {0x4, 1, 0x2},     {0x8, 2, 0x2},      {0x10, 0, 0x8},      {0x20, 0, 0x1},
    {0x40, 0, 0x20},      {0x80, 1, 0x10},   {0x100, 0, 0x10},   {0x800, 2, 0x8},     {0x1000, 2, 0x10},
    {0x2000, 2, 0x20},    {0x4000, 1, 0x40}, {0x8000, 1, 0x80},  {0x10000, 1, 0x200}, {0x20000, 2, 0x40},
    {0x40000, 2, 0x400},
};

inline constexpr std::uint16_t kBgInodeUninit = 0x1, kBgBlockUninit = 0x2, kBgItableZeroed = 0x4;

// Bit `i` of an on-disk bitmap (bit 0 is the low bit of byte 0).
inline void SetBit(std::uint8_t* bits, std::uint64_t i) { bits[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8)); }

}  // namespace resizer::ext_layout
