// An ext4 volume without flex_bg whose start moves up by two block groups
// while its end stays, with no free block left below the new end: the shrink
// where the volume lies would move nothing, and the front cut needs no more
// room than that shrink (the superblock copies and group metadata it lays
// out are as many as those it drops, and the blocks of the part cut off take
// the room of the groups past the old end), so the front is cut off, not
// shrunk and copied whole. e2fsprogs judges it: e2fsck -fn clean, every file
// byte-identical, and a file past the cut keeps its place (its numbers drop
// by the cut).
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>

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
// Twelve groups of 1 MiB: the two cut off hold superblock copies, the two
// past the new end none (and nothing else but their bitmaps and tables), so
// the shrink where the volume lies moves nothing, and the copies the new
// layout needs are as many as those it drops.
constexpr std::uint64_t kGroupBlocks = 1024;
constexpr std::uint64_t kVolumeBlocks = 12 * kGroupBlocks;
constexpr std::uint64_t kCutBlocks = 2 * kGroupBlocks;
constexpr std::uint64_t kKeptBlocks = kVolumeBlocks - kCutBlocks;

// The free ranges (first, count) that dumpe2fs lists for the volume's groups.
std::vector<std::pair<std::uint64_t, std::uint64_t>> FreeRanges(const fs::path& volume) {
  return DumpedRanges(testkit::RunOk({"dumpe2fs", volume.string()}), std::regex("\n  Free blocks: ([0-9, -]*)"));
}

std::uint64_t FreeBelow(const fs::path& volume, std::uint64_t end) {
  std::uint64_t free = 0;
  for (const auto& [first, count] : FreeRanges(volume))
    if (first < end) free += std::min(first + count, end) - first;
  return free;
}

class ExtFullCut : public ::testing::Test {
 protected:
  // The volume: mke2fs -d of a few files, then every free block below the
  // kept length filled with files (those past it held meanwhile, so that
  // nothing lies past the new end). Returns the files.
  std::map<std::string, std::string> MakeVolume(const fs::path& volume) {
    const fs::path tree = dir_ / "tree";
    for (int i = 1; i <= 20; ++i) WriteFile(tree / ("f" + std::to_string(i)), Pattern(i * 3000, i));
    testkit::MakeExt(volume, kVolumeBlocks * kBlock, {"-t", "ext4", "-b", "1024", "-g", "1024", "-N", "512", "-O", "^flex_bg"}, tree);
    std::vector<std::string> script;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> held, runs;
    for (const auto& [first, count] : FreeRanges(volume)) {
      const std::uint64_t end = first + count;
      if (first < kKeptBlocks) runs.emplace_back(first, std::min(end, kKeptBlocks) - first);
      if (end > kKeptBlocks) held.emplace_back(std::max(first, kKeptBlocks), end - std::max(first, kKeptBlocks));
    }
    for (const auto& [first, count] : held) script.push_back("setb " + std::to_string(first) + " " + std::to_string(count));
    // A file per free run, of the run's size.
    std::map<std::string, std::string> files = testkit::FolderContents(tree);
    for (std::size_t i = 0; i < runs.size(); ++i) {
      const std::uint64_t blocks = runs[i].second;
      const std::string name = "fill" + std::to_string(i);
      files[name] = Pattern(blocks * kBlock, 100 + static_cast<std::uint32_t>(i));
      WriteFile(dir_ / name, files[name]);
      script.push_back("write " + (dir_ / name).string() + " /" + name);
    }
    for (const auto& [first, count] : held)
      script.push_back("freeb " + std::to_string(first) + " " + std::to_string(count));
    testkit::WriteFile(dir_ / "fill.debugfs", [&] {
      std::string text;
      for (const std::string& s : script) text += s + "\n";
      return text;
    }());
    testkit::RunOk({"debugfs", "-w", "-f", (dir_ / "fill.debugfs").string(), volume.string()});
    return files;
  }

  testkit::ScopedEnv drives_{"CORVANE_DRIVES", "none"};
  testkit::TempDir dir_;
};

TEST_F(ExtFullCut, AVolumeWithNoFreeBlockBelowTheNewEndIsCutAtTheFront) {
  const fs::path volume = dir_ / "donor.vol";
  const std::map<std::string, std::string> files = MakeVolume(volume);
  ASSERT_EQ(FreeBelow(volume, kKeptBlocks), 0u);
  ASSERT_TRUE(testkit::CheckExt(volume).ok);
  // A file wholly past the cut: the cut keeps its blocks in place (a copy
  // would keep their numbers).
  std::string late;
  for (const auto& [name, bytes] : files)
    if (name.rfind("fill", 0) == 0 && BlocksOf(volume, name).front() >= kCutBlocks) late = name;
  ASSERT_FALSE(late.empty());
  const std::vector<std::uint32_t> before = BlocksOf(volume, late);

  const fs::path image = dir_ / "disk.img";
  testkit::MakeSparseFile(image, kVolumeBlocks * kBlock + 2 * kMiB);
  testkit::CopyInto(image, kGap * 512, volume);
  fs::remove(volume);
  RegisterExtKinds();
  const std::uint64_t to = kGap + kCutBlocks * kBlock / 512;
  {
    testkit::ImageDisk disk(image);
    PartitionParameters source = testkit::PlaceRecord(&disk, kGap, kVolumeBlocks * kBlock / 512);
    source.candidateKinds = kExtKinds;
    ASSERT_TRUE(QueryPartitionInfo(source).IsOk());
    TargetParameters target;
    target.kind = source.kind;
    PartitionParameters destination = testkit::PlaceRecord(&disk, to, kKeptBlocks * kBlock / 512);
    bool changed = false;
    const Common::Error error = ResizePartition(destination, source, target, &changed);
    ASSERT_TRUE(error.IsOk()) << std::hex << error.GetCode();
    EXPECT_EQ(destination.blockCount, kKeptBlocks);
  }

  const fs::path moved = dir_ / "moved.vol";
  testkit::CopyOut(image, to * 512, kKeptBlocks * kBlock, moved);
  const testkit::Verdict check = testkit::CheckExt(moved);
  EXPECT_TRUE(check.ok) << check.output;
  EXPECT_EQ(Differences(testkit::ExtFiles(moved), files), "");
  std::vector<std::uint32_t> expected = before;
  for (std::uint32_t& b : expected) b -= static_cast<std::uint32_t>(kCutBlocks);
  EXPECT_EQ(BlocksOf(moved, late), expected);
}

}  // namespace
}  // namespace resizer::ext_test
