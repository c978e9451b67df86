// A volume made of the pieces a fuzz input names, so that inputs stay small
// however large the volume: the input is a sequence of records, each a 32-bit
// little-endian piece number (taken modulo the pieces of the volume) and the
// piece's bytes (a short last record is padded with zeros). Every piece the
// input does not name reads as zeros; a later record of a piece wins.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/codec/record_view.h"
#include "fuzz/disk_bytes.h"

namespace fuzzdisk {

CODEC_RECORD(VolumePieceHead, 4, Little)
  CODEC_FIELD(Index, std::uint32_t, 0)
CODEC_END(VolumePieceHead)

// `volumeBytes` is a multiple of `pieceBytes`, which is a multiple of the
// sector size.
inline DiskBytes FromPieces(const std::uint8_t* data, std::size_t size, std::uint64_t volumeBytes,
                            std::uint32_t pieceBytes, std::uint32_t sectorSize = 512) {
  DiskBytes disk;
  disk.sectorSize = sectorSize;
  disk.bytes.assign(static_cast<std::size_t>(volumeBytes), 0);
  const std::uint64_t pieces = volumeBytes / pieceBytes;
  constexpr std::size_t kHead = VolumePieceHeadView::kSize;
  for (std::size_t at = 0; at + kHead <= size; at += kHead + pieceBytes) {
    const std::uint64_t piece = Codec::ViewOver<ConstVolumePieceHeadView>(data + at).Index() % pieces;
    std::uint8_t* out = disk.bytes.data() + piece * pieceBytes;
    const std::size_t n = std::min<std::size_t>(pieceBytes, size - at - kHead);
    std::memset(out, 0, pieceBytes);
    std::memcpy(out, data + at + kHead, n);
  }
  return disk;
}

}  // namespace fuzzdisk
