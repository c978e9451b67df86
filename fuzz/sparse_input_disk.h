// A volume made of the chunks a fuzz input names, so that inputs stay small
// however large the volume: the input is a sequence of records, each a 32-bit
// little-endian chunk number (taken modulo the chunks of the volume) and the
// chunk's bytes (a short last record is padded with zeros). Every chunk the
// input does not name reads as zeros; a later record of a chunk wins.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/codec/record_view.h"
#include "fuzz/disk_bytes.h"

namespace fuzzdisk {

CODEC_RECORD(VolumeChunkHead, 4, Little)
  CODEC_FIELD(Index, std::uint32_t, 0)
CODEC_END(VolumeChunkHead)

// `volumeBytes` is a multiple of `chunkBytes`, which is a multiple of the
// sector size.
inline DiskBytes FromChunks(const std::uint8_t* data, std::size_t size, std::uint64_t volumeBytes,
                            std::uint32_t chunkBytes, std::uint32_t sectorSize = 512) {
  DiskBytes disk;
  disk.sectorSize = sectorSize;
  disk.bytes.assign(static_cast<std::size_t>(volumeBytes), 0);
  const std::uint64_t chunks = volumeBytes / chunkBytes;
  constexpr std::size_t kHead = VolumeChunkHeadView::kSize;
  for (std::size_t at = 0; at + kHead <= size; at += kHead + chunkBytes) {
    const std::uint64_t chunk = Codec::ViewOver<ConstVolumeChunkHeadView>(data + at).Index() % chunks;
    std::uint8_t* out = disk.bytes.data() + chunk * chunkBytes;
    const std::size_t n = std::min<std::size_t>(chunkBytes, size - at - kHead);
    std::memset(out, 0, chunkBytes);
    std::memcpy(out, data + at + kHead, n);
  }
  return disk;
}

}  // namespace fuzzdisk
