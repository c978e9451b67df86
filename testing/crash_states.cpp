/*
 * Turns a recording of the writes and flushes made to a disk image into images as a power cut
 * could have left them. ReadWriteRecording parses the log and ties each write to its bytes in the
 * data file, FlushSegments splits the writes at the flushes, and CutStates picks which writes, or
 * 512-byte pieces of one write, reached the disk. BuildCutState then replays one such state onto a
 * copy of the image from before the writes, and ImageContentDigest sums up an image's content for
 * comparison. A state refers to writes by index, so it must be built with the recording it came
 * from.
 */
#include "testing/crash_states.h"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>

#include "testing/fixture_cache.h"
#include "testing/images.h"
#include "testing/write_counter.h"

namespace testkit {

namespace fs = std::filesystem;

namespace {

// The unit in which a write can tear, counted from the write's own start rather than from a sector
// boundary of the disk.
constexpr std::uint64_t kPiece = 512;
// Segments of up to this many writes get every part of their writes as a state.
constexpr std::size_t kAllPartsUpTo = 3;

// Rounds up, so a short tail counts as a piece: 1300 bytes make 3 pieces, 512 make 1, and an empty
// write makes 0.
std::uint32_t PieceCount(const RecordedWrite& w) { return static_cast<std::uint32_t>((w.length + kPiece - 1) / kPiece); }

// Copies `bytes` bytes from the data file at `from` into the image at `to`.
void CopyBytes(int data, int image, std::uint64_t from, std::uint64_t to, std::uint64_t bytes, std::vector<char>& buffer) {
  while (bytes > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes, buffer.size()));
    // A count below n, as at the end of the file, is an error like -1, so a state is never built
    // from partial data.
    if (::pread(data, buffer.data(), n, static_cast<off_t>(from)) != static_cast<ssize_t>(n))
      throw std::runtime_error("short read of the recording's data");
    if (::pwrite(image, buffer.data(), n, static_cast<off_t>(to)) != static_cast<ssize_t>(n))
      throw std::runtime_error("short write of a state's image");
    from += n;
    to += n;
    bytes -= n;
  }
}

// Owns one file descriptor. Copying is deleted because two owners would close the same number
// twice.
class Descriptor {
 public:
  Descriptor(const fs::path& file, int flags) : fd_(::open(file.c_str(), flags | O_CLOEXEC)) {
    if (fd_ < 0) throw std::runtime_error("cannot open " + file.string());
  }
  ~Descriptor() { ::close(fd_); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int Get() const { return fd_; }

 private:
  int fd_;
};

// A random proper part of [0, n): at least one element, never all (n >= 2).
std::vector<std::uint32_t> RandomPart(std::uint32_t n, std::mt19937& random) {
  std::vector<std::uint32_t> part;
  std::bernoulli_distribution pick(0.5);
  for (std::uint32_t i = 0; i < n; ++i)
    if (pick(random)) part.push_back(i);
  // An empty result must not leave here: BuildCutState reads an empty piece list as the whole
  // write.
  if (part.empty()) part.push_back(std::uniform_int_distribution<std::uint32_t>(0, n - 1)(random));
  // Dropping one element keeps the rest ascending, which the merging of runs in BuildCutState
  // relies on.
  if (part.size() == n) part.erase(part.begin() + std::uniform_int_distribution<std::uint32_t>(0, n - 1)(random));
  return part;
}

}  // namespace

WriteRecording ReadWriteRecording(const fs::path& log, const fs::path& data) {
  WriteRecording recording;
  recording.data = data;
  std::uint64_t dataAt = 0;
  for (const CountedCall& call : ReadWriteLog(log)) {
    if (call.IsFlush()) {
      // A flush is stored as the number of writes before it, which is also the index of the first
      // write after it.
      recording.flushes.push_back(recording.writes.size());
      continue;
    }
    if (!call.IsWrite()) continue;
    if (call.offset < 0 || call.length < 0) throw std::runtime_error("the recording holds a failed write: " + call.call);
    // The data file holds the writes' bytes back to back in log order, so the running sum of
    // lengths is where this write's bytes begin.
    recording.writes.push_back({static_cast<std::uint64_t>(call.offset), static_cast<std::uint64_t>(call.length), dataAt});
    dataAt += static_cast<std::uint64_t>(call.length);
  }
  if (fs::file_size(data) != dataAt) throw std::runtime_error("the recording's data does not match its list");
  return recording;
}

// Segments are half-open index ranges. With 6 writes and flushes at 2, 2 and 5 they are [0,2),
// [2,5) and [5,6): the repeated flush adds nothing, and writes after the last flush form a segment
// of their own.
std::vector<FlushSegment> FlushSegments(const WriteRecording& recording) {
  std::vector<FlushSegment> segments;
  std::size_t first = 0;
  for (const std::size_t flushed : recording.flushes) {
    if (flushed > first) segments.push_back({first, flushed});
    first = std::max(first, flushed);
  }
  if (recording.writes.size() > first) segments.push_back({first, recording.writes.size()});
  return segments;
}

// Within a segment any part of the writes may have landed, while all earlier segments count as
// complete. All choices come from one generator, so the same seed and recording give the same
// states with the same standard library; adding or reordering draws changes the states a seed
// stands for.
std::vector<CutState> CutStates(const WriteRecording& recording, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<CutState> states;
  std::set<std::vector<std::pair<std::size_t, std::vector<std::uint32_t>>>> seen;
  auto add = [&](std::string family, std::string name, std::vector<StateWrite> writes) {
    if (writes.empty()) return;
    std::vector<std::pair<std::size_t, std::vector<std::uint32_t>>> key;
    for (const StateWrite& w : writes) key.emplace_back(w.index, w.pieces);
    // Families overlap, and the first to name a set of writes keeps it. In a segment of 2 writes
    // the subset holding just the first equals the prefix of 1 and is dropped.
    if (!seen.insert(key).second) return;
    states.push_back({std::move(family), std::move(name), std::move(writes)});
  };
  auto upTo = [](std::size_t end) {
    std::vector<StateWrite> writes;
    // An empty piece list stands for the complete write.
    for (std::size_t i = 0; i < end; ++i) writes.push_back({i, {}});
    return writes;
  };
  const std::vector<FlushSegment> segments = FlushSegments(recording);
  for (std::size_t s = 0; s < segments.size(); ++s) {
    const FlushSegment seg = segments[s];
    const std::size_t n = seg.end - seg.first;
    const std::string where = "segment " + std::to_string(s + 1) + " of " + std::to_string(segments.size()) + " (writes " +
                              std::to_string(seg.first + 1) + "-" + std::to_string(seg.end) + ")";
    add("flushed", "every write up to the flush after " + where, upTo(seg.end));
    // For 8 writes the cuts fall after 2, 4 and 6. Short segments yield 0 or repeats, which the
    // check below and the duplicate test in add remove.
    for (const std::size_t j : {n / 4, n / 2, 3 * n / 4}) {
      if (j == 0 || j >= n) continue;
      add("prefix", "the first " + std::to_string(j) + " writes of " + where, upTo(seg.first + j));
    }
    // Every part of a segment of up to three writes, two random ones of a longer one.
    std::vector<std::vector<std::uint32_t>> parts;
    if (n <= kAllPartsUpTo) {
      // Each bit stands for one write. The bounds leave out the empty and the full set, so 3
      // writes give masks 1 to 6 and a single write gives none.
      for (std::uint32_t mask = 1; mask + 1 < (1u << n); ++mask) {
        parts.emplace_back();
        for (std::uint32_t i = 0; i < n; ++i)
          if (mask & (1u << i)) parts.back().push_back(i);
      }
    } else {
      for (int k = 0; k < 2; ++k) parts.push_back(RandomPart(static_cast<std::uint32_t>(n), random));
    }
    for (const std::vector<std::uint32_t>& part : parts) {
      std::vector<StateWrite> writes = upTo(seg.first);
      std::string picked;
      for (const std::uint32_t i : part) {
        writes.push_back({seg.first + i, {}});
        picked += " " + std::to_string(seg.first + i + 1);
      }
      add("subset", "writes" + picked + " of " + where, std::move(writes));
    }
    // A write of one piece cannot tear, and RandomPart needs at least 2 elements.
    std::vector<std::size_t> tearable;
    for (std::size_t i = seg.first; i < seg.end; ++i)
      if (PieceCount(recording.writes[i]) > 1) tearable.push_back(i);
    if (!tearable.empty()) {
      const std::size_t torn = tearable[std::uniform_int_distribution<std::size_t>(0, tearable.size() - 1)(random)];
      std::vector<StateWrite> writes = upTo(torn);
      const std::vector<std::uint32_t> pieces = RandomPart(PieceCount(recording.writes[torn]), random);
      writes.push_back({torn, pieces});
      add("torn", "write " + std::to_string(torn + 1) + " torn (" + std::to_string(pieces.size()) + " of " +
                      std::to_string(PieceCount(recording.writes[torn])) + " pieces) after the writes before it in " + where,
          std::move(writes));
    }
  }
  return states;
}

void BuildCutState(const fs::path& before, const WriteRecording& recording, const CutState& state, const fs::path& image) {
  // The copy comes first because the image is opened without O_CREAT and must already exist.
  CopyImage(before, image);
  const Descriptor data(recording.data, O_RDONLY);
  const Descriptor out(image, O_WRONLY);
  std::vector<char> buffer(1 << 20);
  // Writes go in ascending index order, so where two overlap the later one wins, as it did in the
  // recording.
  for (const StateWrite& w : state.writes) {
    const RecordedWrite& r = recording.writes.at(w.index);
    if (w.pieces.empty()) {
      CopyBytes(data.Get(), out.Get(), r.dataAt, r.offset, r.length, buffer);
      continue;
    }
    // Runs of consecutive pieces go in one copy each.
    for (std::size_t k = 0; k < w.pieces.size();) {
      std::size_t end = k + 1;
      while (end < w.pieces.size() && w.pieces[end] == w.pieces[end - 1] + 1) ++end;
      const std::uint64_t from = std::uint64_t{w.pieces[k]} * kPiece;
      // The last piece may be short. Pieces 1 and 2 of a 1300-byte write run from 512 to min(1300,
      // 1536), so 788 bytes are copied.
      const std::uint64_t to = std::min(r.length, (std::uint64_t{w.pieces[end - 1]} + 1) * kPiece);
      CopyBytes(data.Get(), out.Get(), r.dataAt + from, r.offset + from, to - from, buffer);
      k = end;
    }
  }
}

std::string ImageContentDigest(const fs::path& image) {
  const Descriptor in(image, O_RDONLY);
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) throw std::runtime_error("no SHA-256");
  // The chunk size is a multiple of this, so blocks keep their spacing from the range's start
  // across chunk borders.
  constexpr std::size_t kBlock = 4096;
  std::vector<char> chunk(1 << 20);
  for (const auto& [start, end] : DataRanges(image)) {
    for (std::uint64_t at = start; at < end;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), end - at));
      if (::pread(in.Get(), chunk.data(), n, static_cast<off_t>(at)) != static_cast<ssize_t>(n))
        throw std::runtime_error("short read of " + image.string());
      for (std::size_t k = 0; k < n; k += kBlock) {
        const std::size_t m = std::min(kBlock, n - k);
        const char* block = chunk.data() + k;
        // If the first byte is zero and each byte equals the next, the whole block is zero.
        // Skipping it makes zeros that were written out count the same as a hole.
        if (block[0] == 0 && std::memcmp(block, block + 1, m - 1) == 0) continue;
        const std::uint64_t offset = at + k;
        // Since blocks are skipped, the offset is hashed too; otherwise the same data at another
        // place would give the same digest.
        EVP_DigestUpdate(md.get(), &offset, sizeof offset);
        EVP_DigestUpdate(md.get(), block, m);
      }
      at += n;
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(md.get(), digest, &length);
  static constexpr char kHex[] = "0123456789abcdef";
  // The file size goes in front because zeros at the end leave no trace in the hash.
  std::string text = std::to_string(fs::file_size(image)) + ":";
  for (unsigned int i = 0; i < length; ++i) {
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 15];
  }
  return text;
}

}  // namespace testkit
