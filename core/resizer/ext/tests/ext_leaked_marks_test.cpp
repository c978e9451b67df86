// Blocks a stopped run left marked in use that nothing owns do not outlive
// the next resize: the new volume's bitmaps mark what its inodes, group
// metadata, journal and resize inode use. debugfs marks free runs in use
// (with counts to match, so e2fsck -fn finds only the bitmap differences);
// after a shrink where the volume lies, after a cut of its front (its end
// kept or grown) and after a move of the whole volume up over itself (its
// size kept or grown), e2fsck -fn is clean and every file byte-identical.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/resizer/ext/tests/ext_test_kinds.h"
#include "core/resizer/generic/operation.h"
#include "testing/image_disk.h"
#include "testing/resizer_records.h"
#include "testing/scoped_env.h"

namespace resizer::ext_test {
namespace {

namespace fs = std::filesystem;
using namespace ext_tests;
constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kGap = kMiB / 512;  // the volume's first sector
constexpr std::uint64_t kBlock = 1024;
constexpr std::uint64_t kVolumeBlocks = 16 * 1024;
constexpr std::uint64_t kLeak = 40;  // blocks per leaked run

struct Donor {
  const char* name;
  std::vector<std::string> options;
};

const Donor kDonors[] = {
    {"ext4", {"-t", "ext4", "-b", "1024", "-g", "2048"}},
    {"ext4-no-flex", {"-t", "ext4", "-b", "1024", "-g", "2048", "-O", "^flex_bg"}},
    {"ext3", {"-t", "ext3", "-b", "1024", "-g", "2048"}},
};

// Where the resized volume starts (sectors after the volume's) and how many
// blocks it keeps.
struct Move {
  const char* name;
  std::uint64_t startBlocks, keptBlocks;
};

const Move kMoves[] = {
    {"shrink in place", 0, 10 * 1024},
    {"start moved up", 4 * 1024, 12 * 1024},
    {"start moved up, end grown", 4 * 1024, 13 * 1024},
    {"moved up over itself", 3 * 1024, 16 * 1024},
    {"moved up over itself, end grown", 3 * 1024, 17 * 1024},
};

class ExtLeakedMarks : public ::testing::Test {
 protected:
  testkit::ScopedEnv drives_{"CORVANE_DRIVES", "none"};
  testkit::TempDir dir_;
};

TEST_F(ExtLeakedMarks, MarksNothingOwnsAreGoneAfterTheResize) {
  RegisterExtKinds();
  for (const Donor& donor : kDonors) {
    for (const Move& move : kMoves) {
      SCOPED_TRACE(std::string(donor.name) + ", " + move.name);
      const fs::path tree = dir_ / "tree";
      fs::remove_all(tree);
      for (int i = 1; i <= 12; ++i) WriteFile(tree / "d" / ("f" + std::to_string(i)), Pattern(i * 7000, i));
      const fs::path volume = dir_ / "donor.vol";
      testkit::MakeExt(volume, kVolumeBlocks * kBlock, donor.options, tree);
      const std::map<std::string, std::string> files = testkit::FolderContents(tree);
      // Leaks on both sides of the new end, or of the new start when it moves.
      const std::vector<std::uint64_t> leaks =
          testkit::MarkExtBlocksUnowned(volume, move.startBlocks != 0 ? move.startBlocks : move.keptBlocks, kLeak);
      ASSERT_EQ(leaks.size(), 2u);
      const testkit::Verdict before = testkit::CheckExt(volume);
      ASSERT_FALSE(before.ok);
      EXPECT_NE(before.output.find("Block bitmap differences:  -(" + std::to_string(leaks[0])), std::string::npos)
          << before.output;
      EXPECT_EQ(before.output.find("count wrong"), std::string::npos) << before.output;

      const fs::path image = dir_ / "disk.img";
      testkit::MakeSparseFile(image, std::max(kVolumeBlocks, move.startBlocks + move.keptBlocks) * kBlock + 2 * kMiB);
      testkit::CopyInto(image, kGap * 512, volume);
      fs::remove(volume);
      const std::uint64_t to = kGap + move.startBlocks * kBlock / 512;
      {
        testkit::ImageDisk disk(image);
        PartitionParameters source = testkit::PlaceRecord(&disk, kGap, kVolumeBlocks * kBlock / 512);
        source.candidateKinds = kExtKinds;
        ASSERT_TRUE(QueryPartitionInfo(source).IsOk());
        TargetParameters target;
        target.kind = source.kind;
        PartitionParameters destination = testkit::PlaceRecord(&disk, to, move.keptBlocks * kBlock / 512);
        bool changed = false;
        const Common::Error error = ResizePartition(destination, source, target, &changed);
        ASSERT_TRUE(error.IsOk()) << std::hex << error.GetCode();
        EXPECT_EQ(destination.blockCount, move.keptBlocks);
      }
      const fs::path resized = dir_ / "resized.vol";
      testkit::CopyOut(image, to * 512, move.keptBlocks * kBlock, resized);
      fs::remove(image);
      const testkit::Verdict check = testkit::CheckExt(resized);
      EXPECT_TRUE(check.ok) << check.output;
      EXPECT_EQ(Differences(testkit::ExtFiles(resized), files), "");
      fs::remove(resized);
    }
  }
}

}  // namespace
}  // namespace resizer::ext_test
