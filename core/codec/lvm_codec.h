// Byte layout of an LVM2 physical volume's label as the detector reads it:
// the label header ("LABELONE", its sector, checksum, the offset of the
// contents, the type "LVM2 001") and the physical-volume header it points at
// (the UUID as 32 characters, the device size in bytes). Little-endian.
#pragma once

#include <cstdint>

#include "core/codec/record_view.h"

namespace Codec::Lvm {

CODEC_RECORD(LabelHeader, 32, Little)
  CODEC_BYTES(Id, 0, 8)
  CODEC_FIELD(Sector, std::uint64_t, 8)
  CODEC_FIELD(Checksum, std::uint32_t, 16)
  CODEC_FIELD(ContentsOffset, std::uint32_t, 20)
  CODEC_BYTES(Type, 24, 8)
CODEC_END(LabelHeader)
static_assert(LabelHeaderView::kTypeOffset + LabelHeaderView::kTypeSize == LabelHeaderView::kSize);

CODEC_RECORD(PvHeader, 40, Little)
  CODEC_BYTES(Uuid, 0, 32)
  CODEC_FIELD(DeviceSize, std::uint64_t, 32)
CODEC_END(PvHeader)
static_assert(PvHeaderView::kDeviceSizeOffset + 8 == PvHeaderView::kSize);

}  // namespace Codec::Lvm
