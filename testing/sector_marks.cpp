/*
 * Stamps the sectors of an image with a pattern and later recomputes that pattern to find the
 * sectors that no longer hold it. MarkSectors and LostMarks share no state: both derive the
 * pattern from sector number, sector size and seed, so LostMarks needs the same size and seed, and
 * its mayChange must cover what was skipped, since unmarked sectors would count as lost. Both work
 * through the image in chunks and throw when a chunk is not transferred whole.
 */
#include "testing/sector_marks.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace testkit {

namespace {

// The mark of a sector: its number and the seed, then bytes that follow from
// both; never the table signature at bytes 510 and 511.
void FillMark(std::uint8_t* out, std::uint32_t sectorSize, std::uint64_t sector, std::uint32_t seed) {
  std::memcpy(out, &sector, 8);
  std::memcpy(out + 8, &seed, 4);
  std::memcpy(out + 12, "MARK", 4);
  // Sector 2 with seed 1 gives 262 + 112 + 1 = 375 at byte 16, stored as 119.
  for (std::uint32_t i = 16; i < sectorSize; ++i) out[i] = static_cast<std::uint8_t>(sector * 131 + i * 7 + seed);
  // Overwrites two pattern bytes that could by chance be 0x55 0xAA; this needs sectors of at least
  // 512 bytes.
  out[510] = 'M';
  out[511] = 'K';
}

// Owns the descriptor, so a throw in the loops below still closes it.
class File {
 public:
  File(const std::filesystem::path& path, int flags) : fd_(::open(path.c_str(), flags | O_CLOEXEC)) {
    if (fd_ < 0) throw std::runtime_error("cannot open " + path.string());
  }
  ~File() { ::close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_;
};

constexpr std::uint64_t kChunkSectors = 2048;

}  // namespace

void MarkSectors(const std::filesystem::path& image, std::uint32_t sectorSize, const std::set<std::uint64_t>& skip,
                 std::uint32_t seed) {
  File file(image, O_RDWR);
  const std::uint64_t sectors = std::filesystem::file_size(image) / sectorSize;
  std::vector<std::uint8_t> chunk(kChunkSectors * sectorSize);
  for (std::uint64_t first = 0; first < sectors; first += kChunkSectors) {
    // The last chunk may be shorter: 5000 sectors go as 2048, 2048 and 904.
    const std::uint64_t count = std::min(kChunkSectors, sectors - first);
    const auto bytes = static_cast<std::size_t>(count * sectorSize);
    // Read first, because the skipped sectors are written back with their neighbours and must keep
    // their contents.
    if (::pread(file.fd(), chunk.data(), bytes, static_cast<off_t>(first * sectorSize)) != static_cast<ssize_t>(bytes))
      throw std::runtime_error("cannot read " + image.string());
    for (std::uint64_t i = 0; i < count; ++i)
      if (!skip.count(first + i)) FillMark(chunk.data() + i * sectorSize, sectorSize, first + i, seed);
    if (::pwrite(file.fd(), chunk.data(), bytes, static_cast<off_t>(first * sectorSize)) != static_cast<ssize_t>(bytes))
      throw std::runtime_error("cannot write " + image.string());
  }
}

std::vector<std::uint64_t> LostMarks(const std::filesystem::path& image, std::uint32_t sectorSize,
                                     const std::set<std::uint64_t>& mayChange, std::uint32_t seed, std::size_t limit) {
  File file(image, O_RDONLY);
  const std::uint64_t sectors = std::filesystem::file_size(image) / sectorSize;
  std::vector<std::uint8_t> chunk(kChunkSectors * sectorSize);
  std::vector<std::uint8_t> mark(sectorSize);
  std::vector<std::uint64_t> lost;
  // A limit of 0 returns an empty list without reading the image.
  for (std::uint64_t first = 0; first < sectors && lost.size() < limit; first += kChunkSectors) {
    const std::uint64_t count = std::min(kChunkSectors, sectors - first);
    const auto bytes = static_cast<std::size_t>(count * sectorSize);
    if (::pread(file.fd(), chunk.data(), bytes, static_cast<off_t>(first * sectorSize)) != static_cast<ssize_t>(bytes))
      throw std::runtime_error("cannot read " + image.string());
    for (std::uint64_t i = 0; i < count && lost.size() < limit; ++i) {
      if (mayChange.count(first + i)) continue;
      FillMark(mark.data(), sectorSize, first + i, seed);
      if (std::memcmp(mark.data(), chunk.data() + i * sectorSize, sectorSize) != 0) lost.push_back(first + i);
    }
  }
  return lost;
}

}  // namespace testkit
