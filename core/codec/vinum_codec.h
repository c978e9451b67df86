// Byte layout of the Vinum drive header (at 4 KiB into the drive) in its
// three forms: the current one with big-endian 64-bit numbers ("VINUM-1"),
// the little-endian one and the oldest one with 32-bit times ("IN VINO").
// Each holds the magic, the configuration's length (not in the oldest), the
// drive's name and the microseconds of its two times, which checks that a
// header is one.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/codec/record_view.h"

namespace Codec::Vinum {

inline constexpr std::uint64_t kHeaderOffset = 4096;
inline constexpr std::size_t kNameBytes = 32;

#define CODEC_VINUM_HEADER(Name, order)                     \
  CODEC_RECORD(Name, 120, order)                            \
    CODEC_BYTES(Magic, 0x00, 8)                             \
    CODEC_FIELD(ConfigLength, std::uint64_t, 0x08)          \
    CODEC_BYTES(DriveName, 0x30, kNameBytes)                \
    CODEC_FIELD(BirthMicroseconds, std::uint64_t, 0x58)     \
    CODEC_FIELD(UpdateMicroseconds, std::uint64_t, 0x68)    \
  CODEC_END(Name)
CODEC_VINUM_HEADER(HeaderBig, Big)
CODEC_VINUM_HEADER(HeaderLittle, Little)
#undef CODEC_VINUM_HEADER

// The oldest form: 32-bit times, the name four bytes earlier; its identity
// is its first 100 bytes.
CODEC_RECORD(HeaderOld, 100, Little)
  CODEC_BYTES(Magic, 0x00, 8)
  CODEC_BYTES(DriveName, 0x2C, kNameBytes)
  CODEC_FIELD(BirthMicroseconds, std::uint32_t, 0x50)
  CODEC_FIELD(UpdateMicroseconds, std::uint32_t, 0x58)
CODEC_END(HeaderOld)
static_assert(HeaderOldView::kDriveNameOffset + kNameBytes <= HeaderOldView::kBirthMicrosecondsOffset);

}  // namespace Codec::Vinum
