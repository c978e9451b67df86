#include "core/resizer/library/read_ahead.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace resizer {
namespace {

// Records the hints and, with each, how far the copy had come then.
struct Recorder {
  struct Hint {
    std::uint64_t offset, bytes, reached;
  };
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Hint> hints;
  std::uint64_t reached = 0;

  ReadAhead::Hint Function() {
    return [this](std::uint64_t offset, std::uint64_t bytes) {
      std::lock_guard<std::mutex> lock(mutex);
      hints.push_back({offset, bytes, reached});
      cv.notify_all();
    };
  }
  // Waits (at most a minute, for a loaded machine) until `count` hints came.
  bool WaitFor(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::minutes(1), [&] { return hints.size() >= count; });
  }
  void Reach(ReadAhead& ahead, std::uint64_t offset) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      reached = offset;
    }
    ahead.Reached(offset);
  }
};

TEST(ReadAhead, AsksForTheRangesInPiecesAndStaysWithinItsWindow) {
  Recorder recorder;
  std::vector<Recorder::Hint> expected;
  {
    // Window 3 pieces of 100 bytes: [0, 250) in three pieces (the second
    // range joins the first), then [1000, 1100) and [2000, 2150).
    ReadAhead ahead(recorder.Function(), 300, 100);
    ahead.Add(0, 200);
    ahead.Add(200, 50);
    ahead.Add(1000, 100);
    ahead.Add(2000, 150);
    ahead.Start();
    ASSERT_TRUE(recorder.WaitFor(3));
    // The copy reads on: each piece it passes lets one more go.
    recorder.Reach(ahead, 100);
    ASSERT_TRUE(recorder.WaitFor(4));
    recorder.Reach(ahead, 1100);
    ASSERT_TRUE(recorder.WaitFor(6));
  }
  expected = {{0, 100, 0}, {100, 100, 0}, {200, 50, 0}, {1000, 100, 100}, {2000, 100, 1100}, {2100, 50, 1100}};
  ASSERT_EQ(recorder.hints.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(recorder.hints[i].offset, expected[i].offset) << i;
    EXPECT_EQ(recorder.hints[i].bytes, expected[i].bytes) << i;
    // Never more than the window beyond what the copy had reached.
    std::uint64_t ahead = 0;
    for (std::size_t j = 0; j <= i; ++j) {
      const auto& h = recorder.hints[j];
      if (h.offset + h.bytes > recorder.hints[i].reached) ahead += h.bytes;
    }
    EXPECT_LE(ahead, 300u) << i;
  }
}

TEST(ReadAhead, SkipsWhatTheCopyPassedAndStopsWhileWaiting) {
  Recorder recorder;
  {
    ReadAhead ahead(recorder.Function(), 100, 100);
    ahead.Add(0, 400);
    recorder.Reach(ahead, 250);
    ahead.Start();
    // [0, 100) and [100, 200) lie behind the copy; [200, 300) goes, then the
    // window is full until the copy passes it: the destructor ends the wait.
    ASSERT_TRUE(recorder.WaitFor(1));
  }
  ASSERT_EQ(recorder.hints.size(), 1u);
  EXPECT_EQ(recorder.hints[0].offset, 200u);
}

TEST(ReadAhead, FollowsTheReadersOrderWhereverTheRangesLie) {
  Recorder recorder;
  {
    // A stream whose second run lies below its first: progress counts bytes
    // of the ranges in their order, not places on the device.
    ReadAhead ahead(recorder.Function(), 100, 100);
    ahead.Add(5000, 100);
    ahead.Add(1000, 100);
    ahead.Start();
    ASSERT_TRUE(recorder.WaitFor(1));
    ahead.Passed(100);
    ASSERT_TRUE(recorder.WaitFor(2));
  }
  ASSERT_EQ(recorder.hints.size(), 2u);
  EXPECT_EQ(recorder.hints[0].offset, 5000u);
  EXPECT_EQ(recorder.hints[1].offset, 1000u);
}

TEST(ReadAhead, HoldsABoundedListOfRanges) {
  ReadAhead ahead({}, 100);
  for (std::size_t i = 0; i < ReadAhead::kMaxRanges; ++i) ASSERT_TRUE(ahead.Add(i * 10, 5));
  // A range that extends the last one still fits; a new one does not, nor
  // does anything after it.
  EXPECT_TRUE(ahead.Add((ReadAhead::kMaxRanges - 1) * 10 + 5, 5));
  EXPECT_FALSE(ahead.Add(ReadAhead::kMaxRanges * 10 + 1, 5));
  EXPECT_FALSE(ahead.Add(ReadAhead::kMaxRanges * 10, 5));
}

TEST(ReadAhead, WithoutAHintNothingRuns) {
  ReadAhead ahead({}, 100);
  ahead.Add(0, 100);
  ahead.Start();
  ahead.Reached(100);
  EXPECT_FALSE(ReadAhead::HintFor(nullptr));
}

}  // namespace
}  // namespace resizer
