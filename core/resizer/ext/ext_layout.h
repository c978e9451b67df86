// What the ext processors' sources share beside the codec's records: the
// view over a superblock at a pointer, the processors' feature
// word and the bitmap bit setter.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/codec/ext/ext_codec.h"

namespace resizer::ext_layout {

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

// Group descriptor flags, as the processors' sources name them.
using Codec::Ext::kBgBlockUninit;
using Codec::Ext::kBgInodeUninit;
using Codec::Ext::kBgItableZeroed;

// The superblock view over the 1024 bytes at `p`.
inline Codec::Ext::SuperBlockView Sb(std::uint8_t* p) { return Codec::ViewOver<Codec::Ext::SuperBlockView>(p); }
inline Codec::Ext::ConstSuperBlockView Sb(const std::uint8_t* p) {
  return Codec::ViewOver<Codec::Ext::ConstSuperBlockView>(p);
}

// Bit `i` of an on-disk bitmap (bit 0 is the low bit of byte 0).
inline void SetBit(std::uint8_t* bits, std::uint64_t i) { bits[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8)); }

}  // namespace resizer::ext_layout
