// A read-only sector device over a large volume of which a fuzz input names
// only the 4 KiB chunks that are not zero: the input is a sequence of
// records, each a 32-bit little-endian chunk number (taken modulo the chunks
// of the volume) and the chunk's 4096 bytes (a short last record is padded
// with zeros). Only the named chunks are held, so a volume of hundreds of
// MiB costs what its input does. Writes are accepted and dropped; a transfer
// past the last sector fails, as on a real disk.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "core/codec/record_view.h"
#include "core/common/error.h"
#include "core/include/fdisk/ver2/simpdisk.h"

namespace fuzzdisk {

CODEC_RECORD(HeldChunkHead, 4, Little)
  CODEC_FIELD(Index, std::uint32_t, 0)
CODEC_END(HeldChunkHead)

class ChunkMapDisk : public Fdisk::SimpleDisk {
 public:
  static constexpr std::uint32_t kChunkBytes = 4096;

  ChunkMapDisk(const std::uint8_t* data, std::size_t size, std::uint64_t volumeBytes, std::uint32_t sectorSize = 512)
      : sectors_(volumeBytes / sectorSize), sectorBytes_(sectorSize) {
    sectorSize_ = sectorSize;
    size_ = sectors_ - 1;
    const std::uint64_t chunks = volumeBytes / kChunkBytes;
    constexpr std::size_t kHead = HeldChunkHeadView::kSize;
    for (std::size_t at = 0; at + kHead <= size; at += kHead + kChunkBytes) {
      const std::uint64_t chunk = Codec::ViewOver<ConstHeldChunkHeadView>(data + at).Index() % chunks;
      std::vector<std::uint8_t> bytes(kChunkBytes);
      std::memcpy(bytes.data(), data + at + kHead, std::min<std::size_t>(kChunkBytes, size - at - kHead));
      chunks_[chunk] = std::move(bytes);
    }
  }

  Common::Error IoOp(std::uint32_t op, std::uint64_t first, void* buffer, std::uint64_t count) override {
    if (count > sectors_ || first > sectors_ - count)
      return Common::Error(CORVANE_HERE, 0x102001, u"Transfer beyond the end of the disk.");
    if (op != Fdisk::kIoRead) return {};
    auto* out = static_cast<std::uint8_t*>(buffer);
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::uint64_t at = (first + i) * sectorBytes_;
      const auto it = chunks_.find(at / kChunkBytes);
      if (it == chunks_.end())
        std::memset(out + i * sectorBytes_, 0, sectorBytes_);
      else
        std::memcpy(out + i * sectorBytes_, it->second.data() + at % kChunkBytes, sectorBytes_);
    }
    return {};
  }

 private:
  std::uint64_t sectors_;
  std::uint32_t sectorBytes_;
  std::map<std::uint64_t, std::vector<std::uint8_t>> chunks_;
};

}  // namespace fuzzdisk
