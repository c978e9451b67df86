// Byte layout of a Linux swap area's header page: the version-1 header after
// the first KiB (version, last page, bad-page count, UUID, label, the list of
// bad pages) and the ten-byte signature that closes the page. All
// little-endian. The old layout has no header, only a bitmap of usable pages
// in front of its signature.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/codec/record_view.h"

namespace Codec::LinuxSwap {

inline constexpr std::size_t kPageBytes = 4096;

// The whole header page: the first KiB is left to a boot loader.
CODEC_RECORD(HeaderPage, kPageBytes, Little)
  CODEC_FIELD(Version, std::uint32_t, 0x400)
  CODEC_FIELD(LastPage, std::uint32_t, 0x404)
  CODEC_FIELD(BadPageCount, std::uint32_t, 0x408)
  CODEC_BYTES(Uuid, 0x40C, 16)
  CODEC_BYTES(Label, 0x41C, 16)
  CODEC_ARRAY(BadPage, std::uint32_t, 0x600, 637)  // ends before the signature
  CODEC_BYTES(Signature, 0xFF6, 10)
CODEC_END(HeaderPage)
static_assert(HeaderPageView::kUuidOffset + HeaderPageView::kUuidSize == HeaderPageView::kLabelOffset);
static_assert(HeaderPageView::kBadPageOffset + 4 * HeaderPageView::kBadPageCount <= HeaderPageView::kSignatureOffset);
static_assert(HeaderPageView::kSignatureOffset + HeaderPageView::kSignatureSize == HeaderPageView::kSize);

inline constexpr char kNewSignature[] = "SWAPSPACE2";
inline constexpr char kOldSignature[] = "SWAP-SPACE";
// The old layout's bitmap: the bits of the page's bytes before the signature.
inline constexpr std::uint32_t kOldBitmapBits = 8 * HeaderPageView::kSignatureOffset;

}  // namespace Codec::LinuxSwap
