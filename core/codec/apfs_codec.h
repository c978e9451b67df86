// Byte layout of the head of an APFS container superblock, as far as the
// detector reads it: the object header (checksum, object id, transaction id,
// object type) and the "NXSB" magic. Little-endian.
#pragma once

#include <cstdint>

#include "core/codec/record_view.h"

namespace Codec::Apfs {

CODEC_RECORD(ContainerHead, 0x24, Little)
  CODEC_FIELD(Checksum, std::uint64_t, 0x00)
  CODEC_FIELD(ObjectId, std::uint64_t, 0x08)
  CODEC_FIELD(Transaction, std::uint64_t, 0x10)
  CODEC_FIELD(ObjectType, std::uint16_t, 0x18)  // the low half of the type word
  CODEC_BYTES(Magic, 0x20, 4)
CODEC_END(ContainerHead)
static_assert(ContainerHeadView::kMagicOffset + ContainerHeadView::kMagicSize == ContainerHeadView::kSize);

inline constexpr std::uint16_t kContainerSuperblockType = 1;

}  // namespace Codec::Apfs
