// Read-ahead for what a walk or a copy reads: a thread hands the device the
// byte ranges it will read, in the order it reads them, so that the device's
// cache fills while the reader is still busy with what it read before (or
// with its plan). It stays at most a window ahead of the reader, which tells
// how far it has come. The hints only warm a cache: the reader still reads
// and checks every byte itself, and a hint that fails or is ignored changes
// nothing but the time.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "core/include/fdisk/ver2/simpdisk.h"

namespace resizer {

class ReadAhead {
 public:
  // Asks for `bytes` from device byte `offset` (as the disk's identity places
  // them); its answer does not matter.
  using Hint = std::function<void(std::uint64_t offset, std::uint64_t bytes)>;

  // The hint for `disk`: a drive of the disk library takes it, any other
  // device gets none (empty).
  static Hint HintFor(const Fdisk::SimpleDisk* disk);

  // Hints of at most `pieceBytes` each, at most `windowBytes` beyond what the
  // copy has reached.
  ReadAhead(Hint hint, std::uint64_t windowBytes, std::uint64_t pieceBytes = kPieceBytes);
  // Stops the thread (a hint under way ends first).
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // Appends a range of device bytes, before Start (the ranges do not change
  // once the thread runs), in the reader's order; one that begins where the
  // last one ends extends it. False once kMaxRanges are held: the range and
  // those after it get no hints (the reads go on without them), so that a
  // scattered copy does not hold a large list.
  bool Add(std::uint64_t offset, std::uint64_t bytes);
  // Starts the thread (nothing when there is no hint or nothing to ask).
  void Start();
  // The reader is done with the first `bytes` of the ranges, in their order.
  void Passed(std::uint64_t bytes);
  // For ranges in ascending order: the reader is done with everything before
  // device byte `offset`.
  void Reached(std::uint64_t offset);

  static constexpr std::uint64_t kPieceBytes = 2u << 20;
  static constexpr std::size_t kMaxRanges = 1u << 15;

 private:
  struct Range {
    std::uint64_t offset;
    std::uint64_t bytes;
  };
  void Run();

  Hint hint_;
  std::uint64_t window_;
  std::uint64_t piece_;
  std::vector<Range> ranges_;
  // Bytes of the ranges before each one.
  std::vector<std::uint64_t> before_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::uint64_t passed_ = 0;
  bool full_ = false;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace resizer
