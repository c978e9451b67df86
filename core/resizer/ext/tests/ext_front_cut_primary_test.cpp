// The cut of an ext volume's front with 4 KiB blocks and a full set of
// reserved descriptor blocks (1024, what mke2fs leaves on every volume of
// about 16 GiB and more; asked for here by -E resize= on a small one). The
// new primary superblock with its descriptor table and the resize inode's
// reserved blocks is then over 4 MiB, and goes to the disk in one transfer
// over the start of the old volume's journal, whose superblock changes
// places with the journal's last block first (its empty log may go under
// the run): stopped just before it, the old volume is whole;
// stopped just after it or after the whole cut (the partition table still
// naming the old place), both are, and a second cut leaves the new one
// whole. Judged by e2fsck -fn and the files debugfs copies out.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "core/resizer/ext/tests/ext_test_kinds.h"
#include "testing/ext_images.h"
#include "testing/scoped_env.h"
#include "testing/testkit.h"
#include "testing/fixture_cache.h"

namespace resizer::ext_cut_primary_test {
namespace {

namespace fs = std::filesystem;
using namespace ext_tests;
constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kMiBSectors = kMiB / 512;
constexpr std::uint64_t kGap = kMiBSectors;  // the volume's first sector
// Five groups of 128 MiB, two of them cut off: the new primary superblock
// lands on the journal (mke2fs puts it in the middle group), and group 1's
// backup on the old group 3's, so that both are written over blocks the old
// volume uses, the backup after the primary.
constexpr std::uint64_t kVolumeMiB = 640, kCutMiB = 256, kShrunkMiB = kVolumeMiB - kCutMiB;
constexpr std::uint64_t kBlockBytes = 4096;

// Cuts the volume at kGap to start kCutMiB later, its end kept; with
// `stopAfter` the disk vanishes after that many transfers.
ImageResize Cut(const fs::path& image, std::optional<std::size_t> stopAfter = std::nullopt) {
  return ResizeOnImage(image, kGap, kVolumeMiB * kMiBSectors, kGap + kCutMiB * kMiBSectors,
                       kShrunkMiB * kMiBSectors - 1, [&](testkit::ImageDisk& disk) {
                         if (stopAfter) disk.Image().VanishAfter(*stopAfter);
                       });
}

TEST(ExtFrontCutPrimary, TheLargePrimaryRunIsOneTransferAndAStopAroundItLeavesOneVolumeWhole) {
  testkit::ScopedEnv drives("CORVANE_DRIVES", "none");
  testkit::TempDir dir;
  const std::vector<std::string> resize = {"-b", "4096", "-E", "resize=4294967295"};
  struct Case {
    const char* name;
    std::vector<std::string> options;
  };
  const Case cases[] = {
      {"ext4", {"-t", "ext4"}},
      {"ext4-32bit-descriptors", {"-t", "ext4", "-O", "^64bit,^metadata_csum"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path tree = dir.path() / "tree";
    for (int i = 0; i < 24; ++i) WriteFile(tree / "many" / ("f" + std::to_string(i)), Pattern(i * 4099 + 1, i));
    WriteFile(tree / "big.bin", Pattern(9 * kMiB + 5, 1));
    const std::map<std::string, std::string> expected = testkit::FolderContents(tree);
    std::vector<std::string> options = c.options;
    options.insert(options.end(), resize.begin(), resize.end());
    const fs::path volume = dir.path() / "made.vol";
    testkit::MakeExt(volume, kVolumeMiB * kMiB, options, tree);
    fs::remove_all(tree);
    std::smatch m;
    const std::string header = testkit::RunOk({"dumpe2fs", "-h", volume.string()});
    ASSERT_TRUE(std::regex_search(header, m, std::regex("Reserved GDT blocks:\\s+(\\d+)")));
    ASSERT_GE(std::stoul(m[1]), 1023u);
    const std::set<std::uint64_t> oldFree =
        DumpedNumbers(testkit::RunOk({"dumpe2fs", volume.string()}), std::regex("  Free blocks: ([0-9, -]+)"));
    const fs::path made = dir.path() / "made.img";
    PlaceVolume(volume, made, (kVolumeMiB + 2) * kMiB);

    // The whole cut: the new volume is sound, and its group 0 run (primary
    // superblock, descriptors, reserved descriptor blocks) is one transfer.
    const fs::path image = dir.path() / "run.img";
    testkit::CopyImage(made, image);
    const ImageResize run = Cut(image);
    ASSERT_TRUE(run.detect.IsOk()) << std::hex << run.detect.GetCode();
    ASSERT_TRUE(run.error.IsOk()) << std::hex << run.error.GetCode();
    const std::uint64_t blocks = run.destination.blockCount;
    const std::uint64_t start = kGap + kCutMiB * kMiBSectors;
    const fs::path cut = dir.path() / "cut.vol";
    testkit::CopyOut(image, start * 512, blocks * kBlockBytes, cut);
    const testkit::Verdict check = testkit::CheckExt(cut);
    EXPECT_TRUE(check.ok) << check.output.substr(0, 3000);
    EXPECT_EQ(Differences(testkit::ExtFiles(cut), expected).substr(0, 300), "");
    const std::string dump = testkit::RunOk({"dumpe2fs", cut.string()});
    ASSERT_TRUE(std::regex_search(dump, m, std::regex("Reserved GDT blocks at (\\d+)-(\\d+)")));
    const std::uint64_t runBlocks = std::stoull(m[2]) + 1;  // from block 0 to the last reserved block
    ASSERT_GT(runBlocks * kBlockBytes, 4 * kMiB);
    fs::remove(cut);
    std::optional<std::size_t> primary;
    for (std::size_t i = 0; i < run.transfers.size(); ++i) {
      const testkit::Transfer& t = run.transfers[i];
      if (t.op == Fdisk::kIoWrite && t.firstSector <= start && start < t.firstSector + t.count) primary = i;
    }
    ASSERT_TRUE(primary) << "no write of the new primary superblock";
    const testkit::Transfer& t = run.transfers[*primary];
    EXPECT_GE(t.firstSector + t.count, start + runBlocks * kBlockBytes / 512)
        << "the group 0 run ends in another transfer";
    bool overOld = false;
    for (std::uint64_t s = t.firstSector; s < t.firstSector + t.count && !overOld; s += kBlockBytes / 512)
      overOld = !oldFree.count((s - kGap) * 512 / kBlockBytes);
    EXPECT_TRUE(overOld) << "the new primary superblock lies on blocks the old volume leaves free";

    // Stopped just before that transfer: the old volume is whole.
    const fs::path old = dir.path() / "old.vol";
    testkit::CopyImage(made, image);
    EXPECT_TRUE(Cut(image, *primary).error.HasError());
    testkit::CopyOut(image, kGap * 512, kVolumeMiB * kMiB, old);
    const testkit::Verdict before = testkit::CheckExt(old);
    EXPECT_TRUE(before.ok) << before.output.substr(0, 3000);
    EXPECT_EQ(Differences(testkit::ExtFiles(old), expected).substr(0, 300), "");
    fs::remove(old);

    // Stopped just after it, and after the whole cut (the partition table,
    // which comes next, still names the old place): the new volume is whole,
    // and so is the old one, whose journal's superblock the new primary run
    // would have gone over. A second cut from there leaves the new volume
    // whole.
    const auto whole = [&](const fs::path& vol, std::uint64_t offset, std::uint64_t bytes, const char* what) {
      testkit::CopyOut(image, offset, bytes, vol);
      const testkit::Verdict verdict = testkit::CheckExt(vol);
      EXPECT_TRUE(verdict.ok) << what << ": " << verdict.output.substr(0, 3000);
      EXPECT_EQ(Differences(testkit::ExtFiles(vol), expected).substr(0, 300), "") << what;
      fs::remove(vol);
    };
    for (const std::optional<std::size_t> stop :
         {std::optional<std::size_t>(*primary + 1), std::optional<std::size_t>()}) {
      SCOPED_TRACE(stop ? "stopped after the primary superblock" : "the whole cut");
      testkit::CopyImage(made, image);
      const ImageResize r = Cut(image, stop);
      if (stop) EXPECT_TRUE(r.error.HasError());
      whole(cut, start * 512, blocks * kBlockBytes, "new volume");
      whole(old, kGap * 512, kVolumeMiB * kMiB, "old volume");
      const ImageResize again = Cut(image);
      ASSERT_TRUE(again.detect.IsOk()) << std::hex << again.detect.GetCode();
      ASSERT_TRUE(again.error.IsOk()) << std::hex << again.error.GetCode();
      whole(cut, start * 512, blocks * kBlockBytes, "new volume after a second cut");
    }
    fs::remove(image);
    fs::remove(made);
  }
}

}  // namespace
}  // namespace resizer::ext_cut_primary_test
