// The allocation map a file-system driver's file object hands out for a
// range of the file ("ALCM"): a count, then per run its byte offset in the
// file and its byte length, all little-endian. Drivers write it, the copy
// and backup code reads it.
#pragma once

#include <cstdint>

#include "core/codec/record_view.h"

namespace Codec {

CODEC_RECORD(AllocationMapHead, 8, Little)
  CODEC_FIELD(Count, std::uint32_t, 0)
  CODEC_FIELD(Reserved, std::uint32_t, 4)
CODEC_END(AllocationMapHead)
CODEC_RECORD(AllocationMapEntry, 16, Little)
  CODEC_FIELD(Offset, std::uint64_t, 0)
  CODEC_FIELD(Length, std::uint64_t, 8)
CODEC_END(AllocationMapEntry)
static_assert(AllocationMapEntryView::kLengthOffset + 8 == AllocationMapEntryView::kSize);

}  // namespace Codec
