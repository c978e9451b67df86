// The write counter's recording of a program's writes and flushes (a Python
// script of positioned writes here), and the disk states rebuilt from it.
#include "testing/crash_states.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "testing/testkit.h"
#include "testing/write_counter.h"

namespace {

namespace fs = std::filesystem;

// Writes A (1000 bytes at 0) and flushes, then B (2048 bytes at 4096) and C
// (100 bytes at 600, over A's end) and flushes, then D (10 bytes at 7000).
constexpr const char* kScript = R"(
import os, sys
fd = os.open(sys.argv[1], os.O_RDWR)
os.pwrite(fd, b'A' * 1000, 0)
os.fsync(fd)
os.pwrite(fd, b'B' * 2048, 4096)
os.pwrite(fd, b'C' * 100, 600)
os.fsync(fd)
os.pwrite(fd, b'D' * 10, 7000)
os.close(fd)
)";

TEST(CutStateKit, ARecordingRebuildsEveryStateFromTheWritesAndFlushes) {
  testkit::TempDir dir;
  const fs::path file = dir / "disk.img", before = dir / "before.img";
  testkit::MakeSparseFile(before, 8192);
  testkit::MakeSparseFile(file, 8192);
  testkit::WriteFile(dir / "script.py", kScript);
  const auto r = testkit::Run({"python3", (dir / "script.py").string(), file.string()}, "",
                              testkit::WriteCounterEnv({.file = file, .log = dir / "log", .data = dir / "data"}));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const testkit::WriteRecording recording = testkit::ReadWriteRecording(dir / "log", dir / "data");
  ASSERT_EQ(recording.writes.size(), 4u);
  EXPECT_EQ(recording.writes[1].offset, 4096u);
  EXPECT_EQ(recording.writes[1].length, 2048u);
  EXPECT_EQ(recording.writes[2].dataAt, 1000u + 2048u);
  EXPECT_EQ(recording.flushes, (std::vector<std::size_t>{1, 3}));
  const auto segments = testkit::FlushSegments(recording);
  ASSERT_EQ(segments.size(), 3u);
  EXPECT_EQ(segments[1].first, 1u);
  EXPECT_EQ(segments[2].end, 4u);

  // Every state holds the writes of the last flush before its cut whole, and
  // is what its writes leave over the image the run started from.
  std::set<std::string> families;
  for (const testkit::CutState& state : testkit::CutStates(recording, 3)) {
    SCOPED_TRACE(state.name);
    families.insert(state.family);
    const fs::path image = dir / "state.img";
    testkit::BuildCutState(before, recording, state, image);
    std::string expected(8192, '\0');
    std::set<std::size_t> whole;
    for (const testkit::StateWrite& w : state.writes) {
      const testkit::RecordedWrite& rw = recording.writes[w.index];
      const char fill = "ABCD"[w.index];
      for (std::uint64_t k = 0; k < rw.length; ++k)
        if (w.pieces.empty() || std::find(w.pieces.begin(), w.pieces.end(), k / 512) != w.pieces.end())
          expected[rw.offset + k] = fill;
      if (w.pieces.empty()) whole.insert(w.index);
    }
    EXPECT_EQ(testkit::ReadFileText(image), expected);
    const std::size_t last = state.writes.back().index;
    if (last >= 1) EXPECT_TRUE(whole.count(0)) << "the first flush's write is missing";
    if (last >= 3) EXPECT_TRUE(whole.count(1) && whole.count(2)) << "the second flush's writes are missing";
  }
  EXPECT_EQ(families, (std::set<std::string>{"flushed", "prefix", "subset", "torn"}));
  EXPECT_EQ(testkit::ImageContentDigest(before), testkit::ImageContentDigest(dir / "before.img"));
  EXPECT_NE(testkit::ImageContentDigest(before), testkit::ImageContentDigest(file));
}

}  // namespace
