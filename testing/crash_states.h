// Disk states a power cut or a pulled cable could leave, rebuilt from a
// recording of a real run's writes and flushes (the write counter with its
// data kept, testing/write_counter.h). A write counts as on the disk only once
// a flush issued after it has returned; until then the disk's cache may have
// put any of the later writes on the medium, in any order, and a write of
// several sectors only some of them. The states a cut leaves in a flush
// segment (the writes between two flushes) are therefore: the writes before
// the segment's opening flush, and any subset of the segment's own writes,
// each whole or in part.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace testkit {

// One write of the recording: where it wrote, how many bytes, and where its
// bytes lie in the recording's data file.
struct RecordedWrite {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::uint64_t dataAt = 0;
};

struct WriteRecording {
  std::vector<RecordedWrite> writes;
  // For each flush that returned, the writes listed before it: writes
  // [0, n) are on the disk from then on.
  std::vector<std::size_t> flushes;
  std::filesystem::path data;
};

// Reads the counter's list and data file of a run whose writes to the file
// watched all succeeded (a failed or unpositioned write throws: no state
// could be rebuilt from it).
WriteRecording ReadWriteRecording(const std::filesystem::path& log, const std::filesystem::path& data);

// The flush segments: writes [first, end) between flush k-1 (or the start)
// and flush k, and the writes after the last flush as a segment of their own
// when there are any.
struct FlushSegment {
  std::size_t first = 0, end = 0;
};
std::vector<FlushSegment> FlushSegments(const WriteRecording& recording);

// One write of a state: whole, or only the 512-byte pieces listed (indexes
// from the write's start, ascending).
struct StateWrite {
  std::size_t index = 0;
  std::vector<std::uint32_t> pieces;
};
struct CutState {
  std::string family;  // "flushed", "prefix", "subset" or "torn"
  std::string name;    // what it holds, for messages
  std::vector<StateWrite> writes;  // in the recording's order
};

// The states a cut in each flush segment can leave, seeded by `seed`:
// "flushed": every write up to the segment's closing flush; "prefix": the
// writes before the segment and its first j writes (j at a quarter, half
// and three quarters of it); "subset": the writes before the segment and
// part of its writes (every part of a segment of up to three writes, two
// random ones of a longer one); "torn": the writes before the segment, a
// random prefix of its
// writes and the next one with a random part of its 512-byte pieces (for
// writes of more than one piece). States that hold the same writes as one
// listed before are left out, and so is the state without any write.
std::vector<CutState> CutStates(const WriteRecording& recording, std::uint32_t seed);

// Writes `state` over a copy of `before` (the image the recorded run started
// from, copied with its holes) at `image`.
void BuildCutState(const std::filesystem::path& before, const WriteRecording& recording, const CutState& state,
                   const std::filesystem::path& image);

// A digest of an image's contents that reads only its data extents and
// leaves out blocks of zeros: two images of one length have the same digest
// exactly when their bytes are the same, holes or not (a sanitized test
// reads gigabytes of holes slowly).
std::string ImageContentDigest(const std::filesystem::path& image);

}  // namespace testkit
