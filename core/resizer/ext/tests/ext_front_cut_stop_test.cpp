// A cut of an ext volume's front stopped part way, judged by e2fsprogs. The
// cut writes nothing but the new superblock and descriptor copies over blocks
// the old volume uses, and those last, also where blocks would otherwise be
// rewritten where they lie (the map blocks of block-mapped files, directory
// blocks naming renumbered inodes, attribute blocks whose checksum follows
// their number): stopped anywhere before the copies, the old volume is
// e2fsck -fn clean with every file and extended attribute unchanged.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "core/resizer/ext/tests/ext_test_kinds.h"
#include "core/resizer/generic/operation.h"
#include "testing/ext_images.h"
#include "testing/fixture_cache.h"
#include "testing/image_disk.h"
#include "testing/resizer_records.h"
#include "testing/scoped_env.h"
#include "testing/testkit.h"

namespace resizer::ext_cut_stop_test {
namespace {

namespace fs = std::filesystem;
using namespace ext_tests;
constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kMiBSectors = kMiB / 512;
constexpr std::uint64_t kGap = kMiBSectors;  // the volume's first sector
constexpr std::uint64_t kVolumeMiB = 48, kCutMiB = 18, kShrunkMiB = 30;

// The extended attributes of the files that carry one, as one debugfs run
// reads them; `options` go to debugfs ("-n": checksums not checked).
std::string Attributes(const fs::path& volume, const std::vector<std::string>& files, const std::string& options = {}) {
  if (files.empty()) return {};
  const fs::path requests = volume.string() + ".requests";
  {
    std::ofstream out(requests);
    for (const std::string& file : files) out << "ea_list /" << file << "\n";
  }
  std::vector<std::string> args = {"debugfs"};
  if (!options.empty()) args.push_back(options);
  args.insert(args.end(), {"-f", requests.string(), volume.string()});
  const std::string out = testkit::RunOk(args);
  fs::remove(requests);
  return out;
}

struct StopCase {
  const char* name;
  std::vector<std::string> options;
  bool highInodes;   // files whose inodes lie in the groups that go
  bool attributes;   // files with an attribute block each, lying past the cut
  bool lowBlocks = false;  // a folder and a file with inodes in the groups that go and blocks low
};

class ExtFrontCutStop : public ::testing::Test {
 protected:
  struct Run {
    Common::Error error;
    std::uint64_t blocks = 0;
    std::vector<testkit::Transfer> transfers;
  };

  // Cuts the volume at kGap to start kCutMiB later, its end kept.
  static Run Cut(const fs::path& image, std::size_t stopAfter = 0) {
    return Resize(image, kGap + kCutMiB * kMiBSectors, kShrunkMiB * kMiBSectors - 1, stopAfter);
  }

  // Resizes the volume at kGap to [start, start + sectors); `stopAfter`
  // makes the disk vanish after that many transfers; the volume has
  // `volumeSectors`.
  static Run Resize(const fs::path& image, std::uint64_t start, std::uint64_t sectors, std::size_t stopAfter = 0,
                    std::uint64_t volumeSectors = kVolumeMiB * kMiBSectors) {
    const ImageResize r =
        ResizeOnImage(image, kGap, volumeSectors, start, sectors, [&](testkit::ImageDisk& disk) {
          if (stopAfter != 0) disk.Image().VanishAfter(stopAfter);
        });
    return Run{r.detect.HasError() ? r.detect : r.error, r.destination.blockCount, r.transfers};
  }

  // A volume of 1 KiB blocks whose later files lie past the cut: the free
  // blocks below 80 % are held while debugfs writes them. Returns the image;
  // `expected` gets every file, `withAttributes` the files with attributes.
  fs::path Make(const StopCase& c, std::map<std::string, std::string>& expected,
                std::vector<std::string>& withAttributes) {
    const fs::path tree = dir_.path() / "tree";
    for (int i = 0; i < 40; ++i) WriteFile(tree / "many" / ("f" + std::to_string(i)), Pattern(i * 97 + 1, i));
    WriteFile(tree / "big.bin", Pattern(3 * kMiB + 5, 1));
    const fs::path volume = dir_.path() / (std::string(c.name) + ".vol");
    testkit::MakeExt(volume, kVolumeMiB * kMiB, c.options, tree);
    std::string dump = testkit::RunOk({"dumpe2fs", volume.string()});
    const fs::path scriptFile = dir_.path() / "high.debugfs";
    std::ofstream script(scriptFile);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> holds, inodeHolds;
    if (c.highInodes) {
      std::smatch m;
      std::regex_search(dump, m, std::regex("Inode count:\\s+(\\d+)"));
      const std::uint64_t limit = std::stoull(m[1]) * 2 / 3 + 1;
      for (std::uint64_t i : DumpedNumbers(dump, std::regex("  Free inodes: ([0-9, -]+)")))
        if (i < limit) inodeHolds.emplace_back(i, 1);
      // Groups never used have no inode bitmap to hold bits in.
      script << testkit::ExtInitialiseInodeGroups(dump);
    }
    for (const auto& [first, count] : inodeHolds) script << "seti <" << first << "> " << count << "\n";
    const fs::path high = dir_.path() / "high";
    if (c.lowBlocks) {
      // A folder and a file whose inodes lie in the last groups and whose
      // blocks lie low (the free blocks of the upper two thirds held).
      std::vector<std::uint64_t> upper;
      for (std::uint64_t b : DumpedNumbers(dump, std::regex("  Free blocks: ([0-9, -]+)")))
        if (b >= kVolumeMiB * 1024 / 3) upper.push_back(b);
      for (std::uint64_t b : upper) script << "setb " << b << "\n";
      const std::string bytes = Pattern(90000, 77);
      WriteFile(high / "low.bin", bytes);
      script << "mkdir /low-blocks\n"
             << "write " << (high / "low.bin").string() << " /low-blocks/low.bin\n";
      expected["low-blocks/low.bin"] = bytes;
      for (std::uint64_t b : upper) script << "freeb " << b << "\n";
      script.close();
      testkit::RunOk({"debugfs", "-w", "-f", scriptFile.string(), volume.string()});
      script.open(scriptFile);
      dump = testkit::RunOk({"dumpe2fs", volume.string()});
    }
    for (std::uint64_t b : DumpedNumbers(dump, std::regex("  Free blocks: ([0-9, -]+)")))
      if (b < kVolumeMiB * 1024 * 8 / 10) holds.emplace_back(b, 1);
    for (const auto& [first, count] : holds) script << "setb " << first << " " << count << "\n";
    script << "mkdir /high\n";
    for (int i = 0; i < 4; ++i) {
      const std::string file = "late" + std::to_string(i) + ".bin";
      const std::string bytes = Pattern(i == 0 ? 2 * kMiB : 70000 + 4099 * i, 100 + i);
      WriteFile(high / file, bytes);
      script << "write " << (high / file).string() << " /high/" << file << "\n";
      expected["high/" + file] = bytes;
      if (c.attributes) {
        // Too long for the inode: an attribute block of its own.
        WriteFile(high / "value", Pattern(700, 200 + i));
        script << "ea_set -f " << (high / "value").string() << " /high/" << file << " user.note" << i << "\n";
        withAttributes.push_back("high/" + file);
      }
    }
    // A folder named from a folder that stays.
    script << "ln /high/late1.bin /many/late1-link\n"
           << "sif /high/late1.bin links_count 2\n";
    expected["many/late1-link"] = expected["high/late1.bin"];
    for (const auto& [first, count] : holds) script << "freeb " << first << " " << count << "\n";
    for (const auto& [first, count] : inodeHolds) script << "freei <" << first << "> " << count << "\n";
    script.close();
    testkit::RunOk({"debugfs", "-w", "-f", scriptFile.string(), volume.string()});
    fs::remove(scriptFile);
    fs::remove_all(high);
    for (const auto& [name, bytes] : testkit::FolderContents(tree)) expected[name] = bytes;
    fs::remove_all(tree);
    const testkit::Verdict made = testkit::CheckExt(volume);
    EXPECT_TRUE(made.ok) << made.output;
    const fs::path image = dir_.path() / (std::string(c.name) + ".img");
    PlaceVolume(volume, image, (kVolumeMiB + 2) * kMiB);
    return image;
  }

  // A case's image and what its volume holds: every file, the files with
  // attributes, the attributes as debugfs reads them, the free blocks.
  struct Made {
    fs::path image;
    std::map<std::string, std::string> expected;
    std::vector<std::string> withAttributes;
    std::string attributes;
    std::set<std::uint64_t> oldFree;
  };
  Made MakeAndRead(const StopCase& c) {
    Made made;
    made.image = Make(c, made.expected, made.withAttributes);
    const fs::path old = dir_.path() / "old.vol";
    testkit::CopyOut(made.image, kGap * 512, kVolumeMiB * kMiB, old);
    made.oldFree = DumpedNumbers(testkit::RunOk({"dumpe2fs", old.string()}), std::regex("  Free blocks: ([0-9, -]+)"));
    made.attributes = Attributes(old, made.withAttributes);
    fs::remove(old);
    return made;
  }

  // The volume in `volume` is e2fsck -fn clean and holds every file and
  // attribute of `made`.
  static void ExpectWhole(const fs::path& volume, const Made& made) {
    const testkit::Verdict check = testkit::CheckExt(volume);
    EXPECT_TRUE(check.ok) << check.output.substr(0, 3000);
    EXPECT_EQ(Differences(testkit::ExtFiles(volume), made.expected).substr(0, 300), "");
    EXPECT_EQ(Attributes(volume, made.withAttributes), made.attributes);
  }

  // The indexes of a run's writes among its transfers.
  static std::vector<std::size_t> Writes(const Run& run) {
    std::vector<std::size_t> writes;
    for (std::size_t i = 0; i < run.transfers.size(); ++i)
      if (run.transfers[i].op == Fdisk::kIoWrite) writes.push_back(i);
    return writes;
  }

  testkit::ScopedEnv drives_{"CORVANE_DRIVES", "none"};
  testkit::TempDir dir_;
};

TEST_F(ExtFrontCutStop, StopBeforeTheCopiesLeavesTheOldVolumeWhole) {
  const StopCase cases[] = {
      // The journal's and the late files' indirect blocks stay past the cut.
      {"ext3-mapped", {"-t", "ext3", "-b", "1024"}, false, false},
      // Directories that stay name files whose inodes take new numbers.
      {"ext4-renumbered", {"-t", "ext4", "-b", "1024"}, true, false},
      // Attribute blocks that stay carry a checksum seeded by their number.
      {"ext4-attributes", {"-t", "ext4", "-b", "1024", "-I", "256", "-O", "metadata_csum"}, false, true},
  };
  for (const StopCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Made m = MakeAndRead(c);
    ASSERT_FALSE(HasFatalFailure());
    const fs::path& made = m.image;
    const fs::path old = dir_.path() / "old.vol";

    const fs::path image = dir_.path() / "run.img";
    testkit::CopyImage(made, image);
    const Run run = Cut(image);
    ASSERT_TRUE(run.error.IsOk()) << std::hex << run.error.GetCode();
    const std::uint64_t start = kGap + kCutMiB * kMiBSectors;
    const fs::path cut = dir_.path() / "cut.vol";
    testkit::CopyOut(image, start * 512, run.blocks * 1024, cut);
    ExpectWhole(cut, m);
    // The new copies' places (new numbers), and block 0 (the boot block).
    std::set<std::uint64_t> copies = DumpedNumbers(
        testkit::RunOk({"dumpe2fs", cut.string()}),
        std::regex("(?:superblock at|Group descriptors? at|Reserved GDT blocks at) (\\d+(?:-\\d+)?)"));
    copies.insert(0);
    fs::remove(cut);

    // The writes, the first of the cut over a block the old volume uses,
    // and whether that or any later one covers more than the new copies.
    // (Blocks of files under the new copies' places move first, inside the
    // old volume, by writes to its own metadata in front of the new start,
    // each leaving it whole.)
    std::vector<std::size_t> writes;
    std::size_t firstOver = 0;
    bool othersOver = false;
    for (std::size_t i = 0; i < run.transfers.size(); ++i) {
      const testkit::Transfer& t = run.transfers[i];
      if (t.op != Fdisk::kIoWrite) continue;
      writes.push_back(i);
      for (std::uint64_t s = std::max(t.firstSector, start); s < t.firstSector + t.count; ++s) {
        if (s >= kGap + kVolumeMiB * kMiBSectors || m.oldFree.count((s - kGap) / 2)) continue;
        if (firstOver == 0) firstOver = writes.size();  // 1-based
        if (!copies.count((s - start) / 2)) othersOver = true;
      }
    }
    EXPECT_FALSE(othersOver) << "writes over the old volume other than its new copies";
    // Stopped after a handful of writes up to the last one before the first
    // over the old volume: the old volume is whole.
    std::vector<std::size_t> stops;
    // (When no write covers a block the old volume uses, all but the last.)
    const std::size_t before = firstOver != 0 ? firstOver - 1 : writes.size() - 1;
    ASSERT_GT(before, 0u) << "the first write lies over the old volume";
    for (std::size_t k = 1; k <= before; k += std::max<std::size_t>(1, before / 4)) stops.push_back(writes[k - 1] + 1);
    stops.push_back(writes[before - 1] + 1);
    for (const std::size_t stop : stops) {
      SCOPED_TRACE("stopped after transfer " + std::to_string(stop));
      testkit::CopyImage(made, image);
      EXPECT_TRUE(Cut(image, stop).error.HasError());
      testkit::CopyOut(image, kGap * 512, kVolumeMiB * kMiB, old);
      ExpectWhole(old, m);
      fs::remove(old);
    }
    fs::remove(image);
    fs::remove(made);
  }
}

// A cut of the front of a volume with meta block groups (no resize inode,
// 48 groups of 256 blocks, 16 to a meta group) by 4 groups and a few
// blocks: the new layout puts the first descriptor block of its meta groups
// 1 and 2 (new groups 16 and 32) on a block of old groups 20 and 36 that a
// file uses: the journal's (ext4, extents) or a file's data or map block
// (ext3, block maps). Those blocks move to free places first, each file's
// pointer switched once its copy is written, so that everything written
// before the primary superblock lands on blocks the old volume leaves free.
// Stopped after any one of its writes, the old volume (at most with blocks
// marked used that nothing uses and counts below the truth) or the new one
// is e2fsck -fn clean with every file. (Before the primary superblock, a
// write that covers only blocks the old volume leaves free changes nothing
// it reads: the stops after those are left out.)
TEST_F(ExtFrontCutStop, MetaGroupCutStoppedAtAnyWriteLeavesOneVolumeWhole) {
  struct MetaCase {
    const char* name;
    std::vector<std::string> options;
    std::uint64_t offset;                // of the cut past 4 groups, in blocks
    std::vector<std::uint64_t> groups;  // old groups that get files
  };
  const MetaCase cases[] = {
      // Group 20 lies in the journal.
      {"ext4-meta", {"-t", "ext4", "-b", "1024", "-g", "256", "-O", "meta_bg,^resize_inode"}, 50, {36}},
      {"ext3-meta", {"-t", "ext3", "-b", "1024", "-g", "256", "-O", "meta_bg,^resize_inode"}, 30, {20, 36}},
  };
  constexpr std::uint64_t kMetaMiB = 12, kGroup = 256;
  for (const MetaCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t shift = 4 * kGroup + c.offset;  // blocks
    const fs::path tree = dir_.path() / "tree";
    for (int i = 0; i < 6; ++i) WriteFile(tree / "many" / ("f" + std::to_string(i)), Pattern(i * 2111 + 5, i));
    const fs::path volume = dir_.path() / "meta.vol";
    testkit::MakeExt(volume, kMetaMiB * kMiB, c.options, tree);
    std::map<std::string, std::string> expected = testkit::FolderContents(tree);
    fs::remove_all(tree);
    for (const std::uint64_t group : c.groups) {
      const std::string folder = "m" + std::to_string(group);
      const std::map<std::string, std::string> files = {{folder + "/a.bin", Pattern(60000 + group, group)},
                                                        {folder + "/b.txt", Pattern(900, group + 1)}};
      testkit::WriteExtFilesPlaced(volume, files, 1, 1 + group * kGroup, 1 + (group + 1) * kGroup);
      expected.insert(files.begin(), files.end());
    }
    // The old blocks under the new meta groups' first descriptor blocks
    // belong to files.
    const std::string owners = testkit::Debugfs(
        volume, "icheck " + std::to_string(1 + 16 * kGroup + shift) + " " + std::to_string(1 + 32 * kGroup + shift));
    EXPECT_EQ(owners.find("not found"), std::string::npos) << owners;
    const testkit::Verdict made = testkit::CheckExt(volume);
    ASSERT_TRUE(made.ok) << made.output;
    const std::set<std::uint64_t> oldFree =
        DumpedNumbers(testkit::RunOk({"dumpe2fs", volume.string()}), std::regex("  Free blocks: ([0-9, -]+)"));
    const fs::path base = dir_.path() / "meta.img";
    PlaceVolume(volume, base, (kMetaMiB + 2) * kMiB);

    const std::uint64_t volumeSectors = kMetaMiB * kMiBSectors, start = kGap + shift * 2,
                        sectors = volumeSectors - shift * 2;
    const fs::path image = dir_.path() / "run.img";
    testkit::CopyImage(base, image);
    const Run run = Resize(image, start, sectors, 0, volumeSectors);
    ASSERT_TRUE(run.error.IsOk()) << std::hex << run.error.GetCode();
    const fs::path cut = dir_.path() / "cut.vol", old = dir_.path() / "old.vol";
    testkit::CopyOut(image, start * 512, run.blocks * 1024, cut);
    const testkit::Verdict check = testkit::CheckExt(cut);
    EXPECT_TRUE(check.ok) << check.output.substr(0, 3000);
    EXPECT_EQ(Differences(testkit::ExtFiles(cut), expected).substr(0, 300), "");
    fs::remove(cut);

    const std::vector<std::size_t> writes = Writes(run);
    ASSERT_GT(writes.size(), 2u);
    std::vector<std::size_t> stops;
    bool primary = false;
    for (const std::size_t write : writes) {
      const testkit::Transfer& t = run.transfers[write];
      // The primary superblock: bytes 1024 to 2047 of the new volume.
      primary = primary || (t.firstSector <= start + 2 && t.firstSector + t.count > start + 2);
      bool overOld = false;
      for (std::uint64_t sector = std::max(t.firstSector, kGap);
           sector < std::min(t.firstSector + t.count, kGap + volumeSectors) && !overOld; ++sector)
        overOld = !oldFree.count((sector - kGap) / 2);
      if (overOld || primary) stops.push_back(write);
    }
    EXPECT_TRUE(primary);
    for (const std::size_t write : stops) {
      SCOPED_TRACE("stopped after transfer " + std::to_string(write) + " of " + std::to_string(run.transfers.size()));
      testkit::CopyImage(base, image);
      EXPECT_EQ(Resize(image, start, sectors, write + 1, volumeSectors).error.HasError(), write != writes.back());
      testkit::CopyOut(image, kGap * 512, volumeSectors * 512, old);
      const std::string harmful = HarmfulFindings(old);
      const std::string lost = Differences(FilesIgnoringChecksums(old), expected);
      if (harmful.empty() && lost.empty()) continue;
      testkit::CopyOut(image, start * 512, run.blocks * 1024, cut);
      const testkit::Verdict now = testkit::CheckExt(cut);
      EXPECT_TRUE(now.ok) << "old volume:" << harmful.substr(0, 1000) << lost.substr(0, 300) << "\nnew volume:\n"
                          << now.output.substr(0, 2000);
      if (now.ok) EXPECT_EQ(Differences(testkit::ExtFiles(cut), expected).substr(0, 300), "");
    }
    fs::remove(image);
    fs::remove(base);
  }
}

// A shrink where the volume lies (its end moves down, its start stays)
// stopped after each one of its writes: every file and extended attribute
// reads back unchanged, e2fsck -fn finds at most what costs no data (blocks or
// inodes marked used that nothing uses, counts, a bitmap whose checksum its
// descriptor does not carry yet, the resize inode's lists and count, the old
// or new copy of a file that takes a new inode number left without a name),
// and e2fsck -fy on a copy leaves a clean volume with every file.
TEST_F(ExtFrontCutStop, ShrinkInPlaceStoppedAtAnyWriteKeepsEveryFile) {
  const StopCase cases[] = {
      {"ext4-shrink", {"-t", "ext4", "-b", "1024", "-I", "256", "-O", "metadata_csum"}, true, true, true},
      {"ext3-shrink", {"-t", "ext3", "-b", "1024"}, true, true, true},
  };
  for (const StopCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Made m = MakeAndRead(c);
    ASSERT_FALSE(HasFatalFailure());
    const fs::path& made = m.image;
    const fs::path old = dir_.path() / "old.vol";

    const fs::path image = dir_.path() / "run.img";
    testkit::CopyImage(made, image);
    const Run run = Resize(image, kGap, kShrunkMiB * kMiBSectors);
    ASSERT_TRUE(run.error.IsOk()) << std::hex << run.error.GetCode();
    ASSERT_LT(run.blocks, kVolumeMiB * 1024);
    const std::vector<std::size_t> writes = Writes(run);
    ASSERT_GT(writes.size(), 2u);
    for (const std::size_t write : writes) {
      SCOPED_TRACE("stopped after transfer " + std::to_string(write) + " of " + std::to_string(run.transfers.size()));
      testkit::CopyImage(made, image);
      const bool last = write == writes.back();
      EXPECT_EQ(Resize(image, kGap, kShrunkMiB * kMiBSectors, write + 1).error.HasError(), !last);
      testkit::CopyOut(image, kGap * 512, kVolumeMiB * kMiB, old);
      EXPECT_EQ(HarmfulFindings(old, true), "");
      EXPECT_EQ(Differences(FilesIgnoringChecksums(old), m.expected).substr(0, 300), "");
      EXPECT_EQ(Attributes(old, m.withAttributes, "-n"), m.attributes);
      const testkit::RunResult repaired = testkit::Run({"e2fsck", "-fy", old.string()});
      EXPECT_LE(repaired.exitCode, 1) << repaired.out.substr(0, 3000);
      ExpectWhole(old, m);
      fs::remove(old);
    }
    fs::remove(image);
    fs::remove(made);
  }
}

// A volume shrunk and copied to a place past its old end: the copy is
// written there from the source, which is only read. The copy is e2fsck -fn
// clean with every file and attribute; stopped at its first, middle or last
// write, the old volume is unchanged (its sha256), e2fsck clean, every file
// there.
TEST_F(ExtFrontCutStop, ShrinkCopiedPastTheOldEndLeavesTheOldVolumeAsItWas) {
  const Made m =
      MakeAndRead({"ext4-copied", {"-t", "ext4", "-b", "1024", "-I", "256", "-O", "metadata_csum"}, true, true, true});
  ASSERT_FALSE(HasFatalFailure());
  const std::uint64_t start = kGap + (kVolumeMiB + 1) * kMiBSectors, sectors = kShrunkMiB * kMiBSectors;
  fs::resize_file(m.image, (start + sectors) * 512);
  const std::string oldDigest = testkit::Sha256Range(m.image, kGap, kVolumeMiB * kMiBSectors);
  const fs::path image = dir_.path() / "run.img";
  testkit::CopyImage(m.image, image);
  const Run run = Resize(image, start, sectors);
  ASSERT_TRUE(run.error.IsOk()) << std::hex << run.error.GetCode();
  ASSERT_LT(run.blocks, kVolumeMiB * 1024);
  EXPECT_EQ(testkit::Sha256Range(image, kGap, kVolumeMiB * kMiBSectors), oldDigest);
  const fs::path volume = dir_.path() / "copy.vol";
  testkit::CopyOut(image, start * 512, run.blocks * 1024, volume);
  ExpectWhole(volume, m);
  fs::remove(volume);

  const std::vector<std::size_t> writes = Writes(run);
  ASSERT_GT(writes.size(), 2u);
  for (const std::size_t stop : {writes.front(), writes[writes.size() / 2], writes[writes.size() - 2]}) {
    SCOPED_TRACE("stopped after transfer " + std::to_string(stop));
    testkit::CopyImage(m.image, image);
    EXPECT_TRUE(Resize(image, start, sectors, stop + 1).error.HasError());
    EXPECT_EQ(testkit::Sha256Range(image, kGap, kVolumeMiB * kMiBSectors), oldDigest);
    testkit::CopyOut(image, kGap * 512, kVolumeMiB * kMiB, volume);
    ExpectWhole(volume, m);
    fs::remove(volume);
  }
  fs::remove(image);
  fs::remove(m.image);
}

}  // namespace
}  // namespace resizer::ext_cut_stop_test
