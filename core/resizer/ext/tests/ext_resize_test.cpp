// Growing and moving ext2/3/4 volumes through resizer::ResizePartition on disk
// images, judged by e2fsprogs: e2fsck -fn clean, dumpe2fs's block count, every
// file (read back with debugfs rdump) byte-identical to the tree mke2fs -d
// copied in, link counts as debugfs reports them. Refusals leave the image's
// sha256 unchanged.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>

#include "core/resizer/ext/tests/ext_test_kinds.h"
#include "core/resizer/generic/kinds.h"
#include "core/resizer/generic/operation.h"
#include "core/resizer/library/errors.h"
#include "testing/ext_images.h"
#include "testing/fixture_cache.h"
#include "testing/image_disk.h"
#include "testing/images.h"
#include "testing/resizer_records.h"
#include "testing/scoped_env.h"
#include "testing/testkit.h"

namespace resizer::ext_test {
namespace {

namespace fs = std::filesystem;
using namespace ext_tests;
constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kMiBSectors = kMiB / 512;
constexpr std::uint64_t kGap = kMiBSectors;  // the volume's first sector

// Bytes that differ from block to block, so a misplaced block shows.
std::string Pattern(std::size_t size, std::uint32_t seed) {
  std::string s(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

// The tree copied into every volume: a folder with many files, a large and
// a sparse file, hard links in two folders, short and long symbolic links.
void MakeTree(const fs::path& root) {
  for (int i = 0; i < 300; ++i) WriteFile(root / "many" / ("file" + std::to_string(i) + ".txt"), Pattern(i * 37, i));
  WriteFile(root / "big.bin", Pattern(3 * kMiB + 123, 7));
  {
    std::ofstream sparse(root / "sparse.bin", std::ios::binary);
    sparse.seekp(2 * kMiB);
    sparse << Pattern(5000, 9);
    sparse.seekp(5 * kMiB);
    sparse << Pattern(100, 10);
  }
  WriteFile(root / "a" / "deep" / "linked.dat", Pattern(70000, 11));
  fs::create_directories(root / "b");
  fs::create_hard_link(root / "a" / "deep" / "linked.dat", root / "b" / "second-name.dat");
  fs::create_symlink("big.bin", root / "short-link");
  fs::create_symlink("a/deep/" + std::string(90, 'x') + "/../linked.dat", root / "long-link");
}

// The free ranges dumpe2fs lists on its groups' `label` lines ("  Free
// blocks: 1-5, 9"), cut at `limit`: (first, count). The header's line of the
// same name holds the free count, not a block.
std::vector<std::pair<std::uint64_t, std::uint64_t>> FreeRangesBelow(const std::string& dump, const std::string& label,
                                                                     std::uint64_t limit) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  const std::regex line("  " + label + ": ([0-9, -]+)");
  for (auto it = std::sregex_iterator(dump.begin(), dump.end(), line); it != std::sregex_iterator(); ++it) {
    std::stringstream ranges((*it)[1].str());
    std::string range;
    while (std::getline(ranges, range, ',')) {
      if (range.find_first_of("0123456789") == std::string::npos) continue;
      const std::uint64_t first = std::stoull(range);
      const std::size_t dash = range.find('-');
      const std::uint64_t last = dash == std::string::npos ? first : std::stoull(range.substr(dash + 1));
      if (first < limit) out.emplace_back(first, std::min(last + 1, limit) - first);
    }
  }
  return out;
}

std::uint64_t DumpedBlockCount(const fs::path& volume) {
  const std::string header = testkit::RunOk({"dumpe2fs", "-h", volume.string()});
  std::smatch m;
  if (!std::regex_search(header, m, std::regex("Block count:\\s+(\\d+)"))) return 0;
  return std::stoull(m[1]);
}

// Groups whose descriptor says their inode table is zeroed must hold zeros
// past the last inode the group ever used (dumpe2fs's "unused inodes"): the
// kernel takes new inodes there without reading them. Lists the groups that
// do not.
std::string UnzeroedTables(const fs::path& volume) {
  const std::string dump = testkit::RunOk({"dumpe2fs", volume.string()});
  std::smatch m;
  if (!std::regex_search(dump, m, std::regex("Block size:\\s+(\\d+)"))) return "no block size";
  const std::uint64_t blockBytes = std::stoull(m[1]);
  if (!std::regex_search(dump, m, std::regex("Inode size:\\s+(\\d+)"))) return "no inode size";
  const std::uint64_t inodeBytes = std::stoull(m[1]);
  if (!std::regex_search(dump, m, std::regex("Inodes per group:\\s+(\\d+)"))) return "no inodes per group";
  const std::uint64_t perGroup = std::stoull(m[1]);
  std::ifstream in(volume, std::ios::binary);
  const std::regex groupLine("^Group (\\d+):"), tableLine("Inode table at (\\d+)-(\\d+)"),
      unusedLine("(\\d+) unused inodes");
  std::string bad, group, tail;
  bool zeroed = false;
  std::uint64_t first = 0, last = 0;
  std::istringstream lines(dump);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("Group ", 0) == 0 && std::regex_search(line, m, groupLine)) {
      group = m[1];
      zeroed = line.find("ITABLE_ZEROED") != std::string::npos;
      first = last = 0;
    } else if (line.find("Inode table at") != std::string::npos && std::regex_search(line, m, tableLine)) {
      first = std::stoull(m[1]);
      last = std::stoull(m[2]);
    } else if (zeroed && last != 0 && line.find("unused inodes") != std::string::npos &&
               std::regex_search(line, m, unusedLine)) {
      const std::uint64_t from = first * blockBytes + (perGroup - std::stoull(m[1])) * inodeBytes;
      tail.assign((last + 1) * blockBytes - from, '\0');
      in.seekg(static_cast<std::streamoff>(from));
      in.read(tail.data(), static_cast<std::streamsize>(tail.size()));
      if (!in || tail.find_first_not_of('\0') != std::string::npos) bad += " " + group;
      in.clear();
    }
  }
  return bad;
}

// Fills the free blocks of the ext volume at `offset` in `image` with 0xA5,
// so that a block the resize should have written and did not shows.
void FillFreeBlocks(const fs::path& image, std::uint64_t offset, std::uint64_t volumeBytes,
                    const fs::path& scratch) {
  testkit::CopyOut(image, offset, volumeBytes, scratch);
  const std::string dump = testkit::RunOk({"dumpe2fs", scratch.string()});
  fs::remove(scratch);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(dump, m, std::regex("Block size:\\s+(\\d+)")));
  const std::uint64_t blockBytes = std::stoull(m[1]);
  std::fstream out(image, std::ios::in | std::ios::out | std::ios::binary);
  for (const auto& [first, count] : FreeRangesBelow(dump, "Free blocks", ~0ull)) {
    const std::string junk(count * blockBytes, '\xA5');
    out.seekp(static_cast<std::streamoff>(offset + first * blockBytes));
    out.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  ASSERT_TRUE(out.good());
}

class ExtResize : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testkit::TempDir;
    MakeTree(*dir_ / "tree");
    tree_ = new std::map<std::string, std::string>(testkit::FolderContents(*dir_ / "tree"));
  }
  static void TearDownTestSuite() {
    delete tree_;
    delete dir_;
  }

  // Puts `volume` into a sparse image of `imageMiB` at kGap and removes it.
  fs::path PlaceInImage(const fs::path& volume, const std::string& name, std::uint64_t imageMiB) {
    const fs::path image = *dir_ / (name + ".img");
    PlaceVolume(volume, image, imageMiB * kMiB);
    return image;
  }

  // An image of `imageMiB` with a volume of `volumeMiB` made by mke2fs at kGap.
  fs::path MakeImage(const std::string& name, std::uint64_t volumeMiB, std::uint64_t imageMiB,
                     const std::vector<std::string>& options) {
    const fs::path volume = *dir_ / (name + ".vol");
    testkit::MakeExt(volume, volumeMiB * kMiB, options, *dir_ / "tree");
    return PlaceInImage(volume, name, imageMiB);
  }

  struct Run {
    Common::Error detect;
    Common::Error error;
    PartitionParameters source;
    PartitionParameters destination;
    bool changed = false;
    std::set<std::uint64_t> written;  // sectors of the image written
    std::vector<testkit::Transfer> transfers;  // every transfer from detection on
  };

  // Detects the volume at kGap and resizes it to [start, start + sectors).
  static Run Resize(const fs::path& image, std::uint64_t volumeSectors, std::uint64_t start, std::uint64_t sectors,
                    const std::function<void(testkit::ImageDisk&)>& prepare = {}) {
    RegisterExtKinds();
    testkit::ImageDisk disk(image);
    if (prepare) prepare(disk);
    Run run;
    run.source = testkit::PlaceRecord(&disk, kGap, volumeSectors);
    run.source.candidateKinds = kExtKinds;
    run.detect = QueryPartitionInfo(run.source);
    if (run.detect.HasError()) return run;
    TargetParameters target;
    target.kind = run.source.kind;
    run.destination = testkit::PlaceRecord(&disk, start, sectors);
    run.error = ResizePartition(run.destination, run.source, target, &run.changed);
    for (const std::uint64_t sector : disk.Image().WrittenSectors()) run.written.insert(sector);
    run.transfers = disk.Image().Transfers();
    return run;
  }

  // The volume at `start`: clean for e2fsck, `blocks` blocks long, every file
  // of the tree equal and the hard link's count 2.
  void ExpectGoodVolume(const fs::path& image, std::uint64_t start, std::uint64_t bytes, std::uint64_t blocks,
                        const std::map<std::string, std::string>* expected = nullptr) {
    if (!expected) expected = tree_;
    const fs::path volume = *dir_ / "check.vol";
    testkit::CopyOut(image, start * 512, bytes, volume);
    const testkit::Verdict check = testkit::CheckExt(volume);
    EXPECT_TRUE(check.ok) << check.output;
    EXPECT_EQ(DumpedBlockCount(volume), blocks);
    EXPECT_EQ(UnzeroedTables(volume), "");
    // An overhead figure of the old size would mislead free-space counts.
    const std::string header = testkit::RunOk({"dumpe2fs", "-h", volume.string()});
    std::smatch overhead;
    if (std::regex_search(header, overhead, std::regex("Overhead clusters:\\s+(\\d+)")))
      EXPECT_EQ(overhead[1].str(), "0");
    EXPECT_EQ(header.find("needs_recovery"), std::string::npos);
    const fs::path out = *dir_ / "rdump";
    fs::remove_all(out);
    fs::create_directories(out);
    testkit::Debugfs(volume, "rdump / " + out.string());
    const auto now = testkit::FolderContents(out);
    std::string differ;
    for (const auto& [name, data] : *expected) {
      const auto it = now.find(name);
      if (it == now.end()) differ += " missing:" + name;
      else if (it->second != data) differ += " changed:" + name;
    }
    EXPECT_EQ(now.size(), expected->size());
    EXPECT_TRUE(differ.empty()) << differ;
    const std::string stat = testkit::Debugfs(volume, "stat /b/second-name.dat");
    EXPECT_NE(stat.find("Links: 2"), std::string::npos) << stat;
    fs::remove_all(out);
    fs::remove(volume);
  }

  // A volume whose later files lie high: the free blocks below 80 % of the
  // volume are marked used while debugfs writes more files (into /high), then
  // released. Returns the image; `expected` gets the tree with those files.
  // `made` may change the volume mke2fs made before that. With `highInodes`
  // the free inodes of the first two thirds are held too,
  // so /high, a folder below it and their files take inodes of the last
  // groups; one of them gets a second name in a folder that stays.
  fs::path MakeHighImage(const std::string& name, std::uint64_t volumeMiB, std::uint64_t imageMiB,
                         const std::vector<std::string>& options, std::map<std::string, std::string>& expected,
                         bool highInodes = false, const std::function<void(const fs::path&)>& made = {}) {
    const fs::path volume = *dir_ / (name + ".vol");
    testkit::MakeExt(volume, volumeMiB * kMiB, options, *dir_ / "tree");
    if (made) made(volume);
    const std::string dump = testkit::RunOk({"dumpe2fs", volume.string()});
    std::smatch m;
    std::regex_search(dump, m, std::regex("Block size:\\s+(\\d+)"));
    const std::uint64_t limit = volumeMiB * kMiB / std::stoull(m[1]) * 8 / 10;
    const auto holds = FreeRangesBelow(dump, "Free blocks", limit);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> inodeHolds;
    if (highInodes) {
      std::regex_search(dump, m, std::regex("Inode count:\\s+(\\d+)"));
      inodeHolds = FreeRangesBelow(dump, "Free inodes", std::stoull(m[1]) * 2 / 3 + 1);
    }
    const fs::path high = *dir_ / (name + "-high");
    fs::create_directories(high);
    std::ofstream script(*dir_ / "high.debugfs");
    for (const auto& [first, count] : holds) script << "setb " << first << " " << count << "\n";
    if (highInodes) {
      // Groups whose inodes were never used have no bitmap to hold bits in:
      // they are marked initialised first (mke2fs zeroed their tables).
      script << testkit::ExtInitialiseInodeGroups(dump);
    }
    for (const auto& [first, count] : inodeHolds) script << "seti <" << first << "> " << count << "\n";
    script << "mkdir /high\n";
    script << "mkdir /high/sub\n";
    expected = *tree_;
    for (int i = 0; i < 6; ++i) {
      const std::string file = "late" + std::to_string(i) + ".bin";
      const std::string bytes = Pattern(i == 0 ? 2 * kMiB : 150000 + 4099 * i, 100 + i);
      WriteFile(high / file, bytes);
      script << "write " << (high / file).string() << " /high/" << file << "\n";
      expected["high/" + file] = bytes;
    }
    {
      // Many runs with holes between them: an extent tree deeper than the inode's root.
      std::string bytes;
      std::ofstream sparse(high / "holes.bin", std::ios::binary);
      for (int k = 0; k < 24; ++k) {
        const std::string chunk = Pattern(3000, 200 + k);
        sparse.seekp(k * 65536);
        sparse << chunk;
        bytes.resize(k * 65536, '\0');
        bytes += chunk;
      }
      sparse.close();
      script << "write " << (high / "holes.bin").string() << " /high/holes.bin\n";
      expected["high/holes.bin"] = bytes;
    }
    {
      const std::string bytes = Pattern(30000, 300);
      WriteFile(high / "in-sub.txt", bytes);
      script << "write " << (high / "in-sub.txt").string() << " /high/sub/in-sub.txt\n";
      expected["high/sub/in-sub.txt"] = bytes;
      // A second name in a folder that keeps its inode.
      script << "ln /high/late1.bin /many/late1-link\n";
      script << "sif /high/late1.bin links_count 2\n";
      expected["many/late1-link"] = expected["high/late1.bin"];
      if (highInodes) {
        // A folder big enough for a hashed index (e2fsck -D builds it below).
        script << "mkdir /high/indexed\n";
        for (int i = 0; i < 150; ++i) {
          const std::string file = "entry-with-a-longer-name-" + std::to_string(i);
          const std::string entry = Pattern(i, 400 + i);
          WriteFile(high / file, entry);
          script << "write " << (high / file).string() << " /high/indexed/" << file << "\n";
          expected["high/indexed/" + file] = entry;
        }
      }
    }
    for (const auto& [first, count] : holds) script << "freeb " << first << " " << count << "\n";
    for (const auto& [first, count] : inodeHolds) script << "freei <" << first << "> " << count << "\n";
    script.close();
    testkit::RunOk({"debugfs", "-w", "-f", (*dir_ / "high.debugfs").string(), volume.string()});
    fs::remove_all(high);
    if (highInodes) {
      // Hashed indexes for the big folders; e2fsck says 1 when it changed something.
      const testkit::RunResult indexed = testkit::Run({"e2fsck", "-fyD", volume.string()});
      EXPECT_LE(indexed.exitCode, 1) << indexed.out << indexed.err;
    }
    return PlaceInImage(volume, name, imageMiB);
  }

  testkit::ScopedEnv drives_{"CORVANE_DRIVES", "none"};
  static inline testkit::TempDir* dir_ = nullptr;
  static inline std::map<std::string, std::string>* tree_ = nullptr;
};

struct GrowCase {
  const char* name;
  std::vector<std::string> options;
  std::uint32_t kind;
  std::uint32_t blockBytes;
  std::uint64_t volumeMiB;
  std::uint64_t grownMiB;
};

const GrowCase kGrowCases[] = {
    {"ext2", {"-t", "ext2"}, kFSExt2, 1024, 24, 100},
    {"ext3", {"-t", "ext3"}, kFSExt3, 1024, 24, 100},
    {"ext4", {"-t", "ext4"}, kFSExt4, 1024, 24, 100},
    {"ext4-4k", {"-t", "ext4", "-b", "4096"}, kFSExt4, 4096, 24, 300},
    {"ext4-plain", {"-t", "ext4", "-O", "^64bit,^metadata_csum,^flex_bg"}, kFSExt4, 1024, 24, 100},
    {"ext4-gdtcsum", {"-t", "ext4", "-O", "^metadata_csum,uninit_bg"}, kFSExt4, 1024, 24, 100},
    {"ext3-4k-noresize", {"-t", "ext3", "-b", "4096", "-O", "^resize_inode"}, kFSExt3, 4096, 24, 200},
    // Past what one descriptor block holds (16 groups of 8 MiB): reserved
    // descriptor blocks become descriptor blocks.
    {"ext4-more-descriptors", {"-t", "ext4"}, kFSExt4, 1024, 24, 300},
    {"ext2-more-descriptors", {"-t", "ext2"}, kFSExt2, 1024, 24, 600},
};

TEST_F(ExtResize, GrowsInPlaceKeepingEveryFile) {
  for (const GrowCase& c : kGrowCases) {
    SCOPED_TRACE(c.name);
    const fs::path image = MakeImage(c.name, c.volumeMiB, c.grownMiB + 2, c.options);
    const Run run = Resize(image, c.volumeMiB * kMiBSectors, kGap, c.grownMiB * kMiBSectors);
    ASSERT_TRUE(run.detect.IsOk()) << std::hex << run.detect.GetCode();
    EXPECT_EQ(run.source.kind, c.kind);
    // The record's feature word: extents (0x4000) only on ext4, sparse_super (0x2) everywhere.
    EXPECT_EQ(run.source.featureWord & 0x4002, c.kind == kFSExt4 ? 0x4002u : 0x2u);
    ASSERT_TRUE(run.error.IsOk()) << std::hex << run.error.GetCode();
    const std::uint64_t blocks = run.destination.blockCount;
    // All of the partition but at most a last group too small to keep.
    EXPECT_GT(blocks, c.grownMiB * kMiB / c.blockBytes * 9 / 10);
    EXPECT_LE(blocks, c.grownMiB * kMiB / c.blockBytes);
    ExpectGoodVolume(image, kGap, c.grownMiB * kMiB, blocks);
    fs::remove(image);
  }
}

// Files past the new end move below it: block maps with indirect blocks
// (ext2, ext3), extent trees (ext4), with and without checksums.
TEST_F(ExtResize, ShrinksInPlaceMovingBlocksBelowTheEnd) {
  const GrowCase cases[] = {
      {"s-ext2", {"-t", "ext2"}, kFSExt2, 1024, 48, 30},
      {"s-ext3", {"-t", "ext3"}, kFSExt3, 1024, 48, 30},
      {"s-ext4", {"-t", "ext4"}, kFSExt4, 1024, 48, 30},
      {"s-ext4-4k", {"-t", "ext4", "-b", "4096"}, kFSExt4, 4096, 48, 30},
      {"s-ext4-plain", {"-t", "ext4", "-O", "^64bit,^metadata_csum,^flex_bg"}, kFSExt4, 1024, 48, 30},
      // Fewer descriptor blocks (16 and 32 groups of 8 MiB a block): they go
      // back to the resize inode, or become free without one.
      {"s-ext4-descriptors", {"-t", "ext4"}, kFSExt4, 1024, 300, 100},
      {"s-ext2-descriptors", {"-t", "ext2", "-b", "1024"}, kFSExt2, 1024, 600, 100},
      {"s-ext2-descriptors-noresize", {"-t", "ext2", "-b", "1024", "-O", "^resize_inode"}, kFSExt2, 1024, 600, 100},
      // Meta block groups (16 and 32 groups each): whole meta groups go and
      // the last one that stays loses its last copy.
      {"s-ext4-meta-bg", {"-t", "ext4", "-O", "meta_bg,^resize_inode"}, kFSExt4, 1024, 300, 100},
      {"s-ext2-meta-bg", {"-t", "ext2", "-b", "1024", "-O", "meta_bg,^resize_inode"}, kFSExt2, 1024, 600, 140},
  };
  for (const GrowCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> expected;
    const fs::path image = MakeHighImage(c.name, c.volumeMiB, c.volumeMiB + 2, c.options, expected);
    const Run run = Resize(image, c.volumeMiB * kMiBSectors, kGap, c.grownMiB * kMiBSectors);
    ASSERT_TRUE(run.detect.IsOk()) << std::hex << run.detect.GetCode();
    ASSERT_TRUE(run.error.IsOk()) << std::hex << run.error.GetCode();
    const std::uint64_t blocks = run.destination.blockCount;
    EXPECT_LE(blocks, c.grownMiB * kMiB / c.blockBytes);
    EXPECT_GT(blocks, c.grownMiB * kMiB / c.blockBytes / 2);
    ExpectGoodVolume(image, kGap, blocks * c.blockBytes, blocks, &expected);
    fs::remove(image);
  }
}

// A group that stays with its bitmaps and inode table in a group that goes
// (flex groups may keep them anywhere; here debugfs moved group 1's there and
// e2fsck made the bitmaps agree): they move below the new end, and the files
// and e2fsck find the volume as before.
// Moves group `group`'s bitmaps and inode table of the 1 KiB-block `volume`
// to the free run at `to` (block bitmap, inode bitmap, table), copying the
// inode bitmap and table there; e2fsck makes the block bitmaps agree.
void MoveGroupMetadata(const fs::path& volume, std::uint32_t group, std::uint64_t to, const fs::path& work) {
  std::smatch m;
  const std::string g = std::to_string(group);
  const std::string dump = testkit::RunOk({"dumpe2fs", volume.string()});
  ASSERT_TRUE(std::regex_search(dump, m,
                                std::regex("Group " + g + ":[\\s\\S]*?Inode bitmap at (\\d+)[\\s\\S]*?Inode table at (\\d+)-(\\d+)")))
      << dump;
  const std::uint64_t inodeBitmap = std::stoull(m[1]), table = std::stoull(m[2]), tableBlocks = std::stoull(m[3]) - table + 1;
  ASSERT_EQ(testkit::Debugfs(volume, "testb " + std::to_string(to) + " " + std::to_string(tableBlocks + 2))
                .find("marked in use"),
            std::string::npos);
  const auto copy = [&](std::uint64_t from, std::uint64_t at, std::uint64_t count) {
    testkit::RunOk({"dd", "if=" + volume.string(), "of=" + volume.string(), "bs=1024", "skip=" + std::to_string(from),
                    "seek=" + std::to_string(at), "count=" + std::to_string(count), "conv=notrunc", "status=none"});
  };
  copy(inodeBitmap, to + 1, 1);
  copy(table, to + 2, tableBlocks);
  // One debugfs run: once a bitmap moved, the volume no longer opens for the next request.
  const fs::path requests = work / "relocate.requests";
  WriteFile(requests, "set_bg " + g + " block_bitmap " + std::to_string(to) + "\nset_bg " + g + " inode_bitmap " +
                          std::to_string(to + 1) + "\nset_bg " + g + " inode_table " + std::to_string(to + 2) + "\n");
  testkit::RunOk({"debugfs", "-w", "-f", requests.string(), volume.string()});
  testkit::Run({"e2fsck", "-fy", volume.string()});
  const testkit::Verdict made = testkit::CheckExt(volume);
  ASSERT_TRUE(made.ok) << made.output;
  const std::string placed = testkit::RunOk({"dumpe2fs", volume.string()});
  ASSERT_TRUE(std::regex_search(placed, m, std::regex("Group " + g + ":[\\s\\S]*?Inode table at (\\d+)-")));
  ASSERT_EQ(std::stoull(m[1]), to + 2);
}

TEST_F(ExtResize, ShrinkMovesTheMetadataOfGroupsThatStay) {
  const fs::path volume = *dir_ / "relocate.vol";
  testkit::MakeExt(volume, 48 * kMiB, {"-t", "ext4"}, *dir_ / "tree");
  const std::uint64_t to = 40000;  // in group 4, free: the files lie low
  ASSERT_NO_FATAL_FAILURE(MoveGroupMetadata(volume, 1, to, dir_->path()));
  std::smatch m;
  const fs::path image = PlaceInImage(volume, "relocate", 50);

  const Run run = Resize(image, 48 * kMiBSectors, kGap, 30 * kMiBSectors);
  ASSERT_TRUE(run.error.IsOk()) << std::hex << run.error.GetCode();
  const std::uint64_t blocks = run.destination.blockCount;
  ASSERT_LT(blocks, to);
  ExpectGoodVolume(image, kGap, blocks * 1024, blocks);
  const fs::path after = *dir_ / "relocated.vol";
  testkit::CopyOut(image, kGap * 512, blocks * 1024, after);
  const std::string moved = testkit::RunOk({"dumpe2fs", after.string()});
  ASSERT_TRUE(std::regex_search(moved, m, std::regex("Group 1:[\\s\\S]*?Inode table at (\\d+)-(\\d+)")));
  EXPECT_LT(std::stoull(m[2]), blocks);
  fs::remove(after);
  fs::remove(image);
}

// Shrinks the plan once refused: meta block groups cut back into the groups
// of the classic descriptor table (first_meta_bg 1 set by debugfs, the copy
// that became spare freed by e2fsck), and a volume without flex_bg whose
// last group that stays keeps its bitmaps and inode table past the new end
// (moved to the group's tail): they move to a free run of the same group;
// and a shrink whose dropped groups hold inodes in use, which take new
// numbers that every name follows.
// Stopped at its first, middle and last writes (a front cut: before its
// superblock and descriptor copies), the volume keeps its old size and every file: what was written before the stop is only counts and
// bitmaps that e2fsck -fy sets right (blocks copied to free places, inodes
// pointing at whole copies), after which e2fsck -fn finds it clean.
struct HookCase {
  const char* name;
  std::vector<std::string> options;
  std::uint64_t volumeMiB;
  std::uint64_t shrunkMiB;
  std::uint64_t cutMiB;  // the start moves up by this much, the end stays (0: in place)
  std::function<void(const fs::path& volume, const fs::path& work)> made;
  bool highInodes = false;  // files with inodes in the groups that go (MakeHighImage)
};

// Meta block groups behind a classic table of one block.
void ClassicTableBeforeMetaGroups(const fs::path& volume, const fs::path&) {
  testkit::Debugfs(volume, "ssv first_meta_bg 1", true);
  const testkit::RunResult fixed = testkit::Run({"e2fsck", "-fy", volume.string()});
  ASSERT_LE(fixed.exitCode, 1) << fixed.out << fixed.err;
  const testkit::Verdict check = testkit::CheckExt(volume);
  ASSERT_TRUE(check.ok) << check.output;
  ASSERT_NE(testkit::RunOk({"dumpe2fs", volume.string()}).find("Group 3: (Blocks 24577-32768)"), std::string::npos);
}

TEST_F(ExtResize, ShrinksAcrossTheClassicTableAndGroupMetadataPastTheEnd) {
  const HookCase cases[] = {
      // 16 descriptors a block: groups 0..15 in the classic table, 16..31
      // and 32..36 in meta groups; 13 groups stay. With flex_bg the blocks
      // after the superblock copies of groups 3, 5, 7 and 9, which become
      // classic table copies, were free; e2fsck takes them.
      {"meta-into-classic", {"-t", "ext4", "-b", "1024", "-O", "meta_bg,^resize_inode"}, 300, 100, 0,
       ClassicTableBeforeMetaGroups},
      // The front cut off in place, the classic table's groups renumbered
      // into meta groups.
      {"meta-front-cut", {"-t", "ext4", "-b", "1024", "-O", "meta_bg,^resize_inode"}, 300, 100, 200,
       ClassicTableBeforeMetaGroups},
      {"no-flex-metadata-past-end",
       {"-t", "ext4", "-b", "1024", "-O", "^flex_bg"},
       48,
       28,
       0,
       [](const fs::path& volume, const fs::path& work) {
         // Group 3 runs from block 24577 to 32768; the new end is 28672.
         MoveGroupMetadata(volume, 3, 32000, work);
       }},
      // Inodes of the groups that go take new numbers, their names follow.
      {"renumbered", {"-t", "ext4", "-b", "1024"}, 48, 30, 0, [](const fs::path&, const fs::path&) {}, true},
  };
  for (const HookCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> expected;
    const fs::path made = MakeHighImage(c.name, c.volumeMiB, c.volumeMiB + 2, c.options, expected, c.highInodes,
                                        [&](const fs::path& volume) { c.made(volume, dir_->path()); });
    ASSERT_FALSE(HasFatalFailure());
    const fs::path image = *dir_ / (std::string(c.name) + "-run.img");
    testkit::CopyImage(made, image);
    const std::uint64_t start = kGap + c.cutMiB * kMiBSectors;
    const Run run = Resize(image, c.volumeMiB * kMiBSectors, start, c.shrunkMiB * kMiBSectors);
    ASSERT_TRUE(run.detect.IsOk()) << std::hex << run.detect.GetCode();
    ASSERT_TRUE(run.error.IsOk()) << std::hex << run.error.GetCode();
    const std::uint64_t blocks = run.destination.blockCount;
    EXPECT_LE(blocks, c.shrunkMiB * kMiB / 1024);
    EXPECT_GT(blocks, c.shrunkMiB * kMiB / 1024 * 9 / 10);
    ExpectGoodVolume(image, start, blocks * 1024, blocks, &expected);

    std::vector<std::size_t> writes;
    for (std::size_t i = 0; i < run.transfers.size(); ++i)
      if (run.transfers[i].op == Fdisk::kIoWrite) writes.push_back(i);
    ASSERT_FALSE(writes.empty());
    std::vector<std::size_t> stops = {writes.front(), writes[writes.size() / 2], writes[writes.size() * 9 / 10]};
    // A front cut's last writes put the new copies over the old volume
    // (FrontCutStoppedBeforeItsCopiesLeavesTheOldVolumeWhole shows where).
    if (c.cutMiB == 0) stops.push_back(writes.back());
    for (const std::size_t stop : stops) {
      SCOPED_TRACE("stopped at transfer " + std::to_string(stop));
      testkit::CopyImage(made, image);
      const Run failed = Resize(image, c.volumeMiB * kMiBSectors, start, c.shrunkMiB * kMiBSectors,
                                [stop](testkit::ImageDisk& disk) { disk.Image().VanishAfter(stop); });
      EXPECT_TRUE(failed.error.HasError());
      const fs::path volume = *dir_ / "stopped.vol";
      testkit::CopyOut(image, kGap * 512, c.volumeMiB * kMiB, volume);
      const testkit::RunResult repaired = testkit::Run({"e2fsck", "-fy", volume.string()});
      EXPECT_LE(repaired.exitCode, 1) << repaired.out;
      const testkit::Verdict after = testkit::CheckExt(volume);
      EXPECT_TRUE(after.ok) << after.output;
      EXPECT_EQ(Differences(testkit::ExtFiles(volume), expected), "");
      fs::remove(volume);
    }
    fs::remove(image);
    fs::remove(made);
  }
}

// Stopped after any of its writes, a shrink where the volume lies leaves
// every file whole and no used block or inode marked free: mounted without a
// check, the volume never hands a block in use to a new file.
TEST_F(ExtResize, ShrinkStoppedAfterAnyWriteMarksNothingInUseFree) {
  const HookCase cases[] = {
      {"stop-flex", {"-t", "ext4", "-b", "1024"}, 48, 30, 0, {}},
      {"stop-no-flex", {"-t", "ext4", "-b", "1024", "-O", "^flex_bg"}, 48, 30, 0, {}},
      // Group 1's bitmaps and table lie past the new end and move below it.
      {"stop-relocated", {"-t", "ext4", "-b", "1024"}, 48, 30, 0,
       [](const fs::path& volume, const fs::path& work) { MoveGroupMetadata(volume, 1, 40000, work); }},
  };
  for (const HookCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> expected;
    const fs::path made =
        MakeHighImage(c.name, c.volumeMiB, c.volumeMiB + 2, c.options, expected, c.highInodes, [&](const fs::path& volume) {
          if (c.made) c.made(volume, dir_->path());
        });
    ASSERT_FALSE(HasFatalFailure());
    const fs::path image = *dir_ / (std::string(c.name) + "-run.img");
    testkit::CopyImage(made, image);
    const Run run = Resize(image, c.volumeMiB * kMiBSectors, kGap, c.shrunkMiB * kMiBSectors);
    ASSERT_TRUE(run.error.IsOk()) << std::hex << run.error.GetCode();
    ExpectGoodVolume(image, kGap, run.destination.blockCount * 1024, run.destination.blockCount, &expected);

    std::vector<std::size_t> writes;
    for (std::size_t i = 0; i < run.transfers.size(); ++i)
      if (run.transfers[i].op == Fdisk::kIoWrite) writes.push_back(i);
    ASSERT_GT(writes.size(), 2u);
    // Stops spread over the whole shrink, the last write included.
    const std::size_t step = std::max<std::size_t>(1, writes.size() / 10);
    std::vector<std::size_t> stops;
    for (std::size_t k = 0; k < writes.size(); k += step) stops.push_back(writes[k]);
    stops.push_back(writes.back());
    for (const std::size_t stop : stops) {
      SCOPED_TRACE("stopped at transfer " + std::to_string(stop) + " of " + std::to_string(run.transfers.size()));
      testkit::CopyImage(made, image);
      const Run failed = Resize(image, c.volumeMiB * kMiBSectors, kGap, c.shrunkMiB * kMiBSectors,
                                [stop](testkit::ImageDisk& disk) { disk.Image().VanishAfter(stop); });
      EXPECT_TRUE(failed.error.HasError());
      const fs::path volume = *dir_ / "stopped.vol";
      testkit::CopyOut(image, kGap * 512, c.volumeMiB * kMiB, volume);
      EXPECT_EQ(HarmfulFindings(volume), "");
      EXPECT_EQ(Differences(FilesIgnoringChecksums(volume), expected).substr(0, 300), "");
      fs::remove(volume);
    }
    fs::remove(image);
    fs::remove(made);
  }
}

// The blocks of a volume's superblock and descriptor copies, as dumpe2fs
// lists them (meta block groups name one descriptor block per group).
std::set<std::uint64_t> CopyBlocks(const std::string& dump) {
  std::set<std::uint64_t> blocks;
  const std::regex place("(?:superblock at|Group descriptors? at|Reserved GDT blocks at) (\\d+)(?:-(\\d+))?");
  for (auto it = std::sregex_iterator(dump.begin(), dump.end(), place); it != std::sregex_iterator(); ++it) {
    const std::uint64_t first = std::stoull((*it)[1]);
    const std::uint64_t last = (*it)[2].matched ? std::stoull((*it)[2]) : first;
    for (std::uint64_t b = first; b <= last; ++b) blocks.insert(b);
  }
  return blocks;
}

// A cut of the front first moves the blocks of files that lie where the
// new superblock and descriptor copies go (inside the old volume, by
// ordinary moves), then writes everything the new volume needs but those
// copies on blocks the old volume leaves free, and the copies last: stopped
// anywhere before the first copy over a block the old volume uses, the old
// volume is whole where it lies (e2fsck finds at most what a stopped move
// leaves and costs no data: blocks marked used that nothing uses, counts, a
// bitmap whose checksum its descriptor does not carry yet) with every file,
// and a second run of the cut from there leaves the new volume whole;
// stopped after the primary superblock, the new volume is whole. After the
// primary superblock nothing but the new copies goes over the old volume.
// With meta block groups the first descriptor block of a meta group may
// come before the primary superblock where it lies on the old volume's
// group metadata (here, cut by whole meta groups, on the old descriptor
// block of a meta group: a stop there leaves neither whole). A shrink
// followed by a copy elsewhere, stopped anywhere, leaves no block or inode
// in use marked free in the old volume, and every file there.
TEST_F(ExtResize, FrontCutStoppedBeforeItsCopiesLeavesTheOldVolumeWhole) {
  const HookCase cases[] = {
      {"cut-stop-flex", {"-t", "ext4", "-b", "1024"}, 48, 30, 18, {}},
      {"cut-stop-no-flex", {"-t", "ext4", "-b", "1024", "-O", "^flex_bg"}, 48, 30, 18, {}},
      {"cut-stop-meta", {"-t", "ext4", "-b", "1024", "-g", "1024", "-O", "meta_bg,^resize_inode"}, 48, 32, 16, {}},
      // Moved up by a sector more: blocks cannot keep their place, so the
      // volume is shrunk where it lies, then copied up.
      {"copy-stop", {"-t", "ext4", "-b", "1024"}, 48, 30, 18, {}},
  };
  for (const HookCase& c : cases) {
    SCOPED_TRACE(c.name);
    const bool copy = std::string(c.name) == "copy-stop";
    std::map<std::string, std::string> expected;
    const fs::path made = MakeHighImage(c.name, c.volumeMiB, c.volumeMiB + 2, c.options, expected);
    ASSERT_FALSE(HasFatalFailure());
    // The blocks the old volume uses (1 KiB blocks).
    std::set<std::uint64_t> oldFree;
    {
      const fs::path volume = *dir_ / "probe.vol";
      testkit::CopyOut(made, kGap * 512, c.volumeMiB * kMiB, volume);
      for (const auto& [first, count] : FreeRangesBelow(testkit::RunOk({"dumpe2fs", volume.string()}), "Free blocks", ~0ull))
        for (std::uint64_t b = first; b < first + count; ++b) oldFree.insert(b);
      fs::remove(volume);
    }
    const auto overOld = [&](const testkit::Transfer& t) {
      for (std::uint64_t sector = t.firstSector; sector < t.firstSector + t.count; ++sector) {
        if (sector < kGap || sector >= kGap + c.volumeMiB * kMiBSectors) continue;
        if (!oldFree.count((sector - kGap) / 2)) return true;
      }
      return false;
    };
    const fs::path image = *dir_ / (std::string(c.name) + "-run.img");
    testkit::CopyImage(made, image);
    const std::uint64_t start = kGap + c.cutMiB * kMiBSectors + (copy ? 1 : 0), sectors = c.shrunkMiB * kMiBSectors - 1;
    const Run run = Resize(image, c.volumeMiB * kMiBSectors, start, sectors);
    ASSERT_TRUE(run.error.IsOk()) << std::hex << run.error.GetCode();
    const std::uint64_t blocks = run.destination.blockCount;
    ExpectGoodVolume(image, start, blocks * 1024, blocks, &expected);

    // What is written over the old volume: the new superblock and
    // descriptor copies (and the block before the superblock).
    std::set<std::uint64_t> copies;
    if (!copy) {
      const fs::path volume = *dir_ / "cut.vol";
      testkit::CopyOut(image, start * 512, blocks * 1024, volume);
      copies = CopyBlocks(testkit::RunOk({"dumpe2fs", volume.string()}));
      copies.insert(0);
      fs::remove(volume);
    }
    const auto onlyCopies = [&](const testkit::Transfer& t) {
      for (std::uint64_t sector = t.firstSector; sector < t.firstSector + t.count; ++sector)
        if (sector < start || !copies.count((sector - start) / 2)) return false;
      return true;
    };
    std::vector<std::size_t> writes;
    std::size_t firstOver = 0, primary = 0;
    for (std::size_t i = 0; i < run.transfers.size(); ++i) {
      const testkit::Transfer& t = run.transfers[i];
      if (t.op != Fdisk::kIoWrite) continue;
      if (!copy && firstOver == 0 && overOld(t) && onlyCopies(t)) firstOver = writes.size();
      // The primary superblock: bytes 1024 to 2047 of the new volume.
      if (t.firstSector <= start + 2 && t.firstSector + t.count > start + 2) primary = writes.size();
      writes.push_back(i);
    }
    ASSERT_GT(writes.size(), 2u);
    std::vector<std::size_t> stops, after;  // stops before the first copy over the old volume, after the primary
    if (!copy) {
      ASSERT_GT(firstOver, 0u) << "the first write lies over the old volume";
      std::string others;
      for (std::size_t k = primary; k < writes.size(); ++k) {
        const testkit::Transfer& t = run.transfers[writes[k]];
        for (std::uint64_t sector = t.firstSector; sector < t.firstSector + t.count; ++sector)
          if (!copies.count((sector - start) / 2)) {
            others += " " + std::to_string((sector - start) / 2);
            break;
          }
      }
      EXPECT_EQ(others, "") << "blocks (new numbers) written after the primary superblock besides the copies";
      const std::size_t step = std::max<std::size_t>(1, firstOver / 3);
      for (std::size_t k = 0; k < firstOver; k += step) stops.push_back(writes[k]);
      stops.push_back(writes[firstOver]);
      for (const std::size_t k : {primary + 1, (primary + writes.size()) / 2, writes.size() - 1})
        if (k > primary && k < writes.size() && (after.empty() || after.back() != writes[k])) after.push_back(writes[k]);
    } else {
      const std::size_t step = std::max<std::size_t>(1, writes.size() / 4);
      for (std::size_t k = 0; k < writes.size(); k += step) stops.push_back(writes[k]);
      stops.push_back(writes.back());
    }
    for (const std::size_t stop : stops) {
      SCOPED_TRACE("stopped at transfer " + std::to_string(stop) + " of " + std::to_string(run.transfers.size()));
      testkit::CopyImage(made, image);
      const Run failed = Resize(image, c.volumeMiB * kMiBSectors, start, sectors,
                                [stop](testkit::ImageDisk& disk) { disk.Image().VanishAfter(stop); });
      EXPECT_TRUE(failed.error.HasError());
      const fs::path old = *dir_ / "stopped.vol";
      testkit::CopyOut(image, kGap * 512, c.volumeMiB * kMiB, old);
      EXPECT_EQ(HarmfulFindings(old), "");
      EXPECT_EQ(Differences(FilesIgnoringChecksums(old), expected).substr(0, 300), "");
      fs::remove(old);
      if (copy) continue;
      // The second run.
      const Run again = Resize(image, c.volumeMiB * kMiBSectors, start, sectors);
      ASSERT_TRUE(again.error.IsOk()) << std::hex << again.error.GetCode();
      ExpectGoodVolume(image, start, again.destination.blockCount * 1024, again.destination.blockCount, &expected);
    }
    for (const std::size_t stop : after) {
      SCOPED_TRACE("stopped after the primary superblock, at transfer " + std::to_string(stop));
      testkit::CopyImage(made, image);
      const Run failed = Resize(image, c.volumeMiB * kMiBSectors, start, sectors,
                                [stop](testkit::ImageDisk& disk) { disk.Image().VanishAfter(stop); });
      EXPECT_TRUE(failed.error.HasError());
      const fs::path cut = *dir_ / "stopped.vol";
      testkit::CopyOut(image, start * 512, blocks * 1024, cut);
      const testkit::Verdict check = testkit::CheckExt(cut);
      EXPECT_TRUE(check.ok) << check.output.substr(0, 3000);
      EXPECT_EQ(Differences(testkit::ExtFiles(cut), expected).substr(0, 300), "");
      fs::remove(cut);
    }
    fs::remove(image);
    fs::remove(made);
  }
}

// Files whose inodes lie in the groups that go take free numbers in those
// that stay: every directory entry (and "..") follows, checksums seeded by
// inode numbers are made anew.
TEST_F(ExtResize, ShrinksRenumberingInodesOfDroppedGroups) {
  const GrowCase cases[] = {
      {"i-ext3", {"-t", "ext3"}, kFSExt3, 1024, 48, 30},
      {"i-ext4", {"-t", "ext4", "-E", "lazy_itable_init=0"}, kFSExt4, 1024, 48, 30},
      {"i-ext4-plain", {"-t", "ext4", "-O", "^64bit,^metadata_csum,^flex_bg"}, kFSExt4, 1024, 48, 30},
  };
  for (const GrowCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> expected;
    const fs::path image = MakeHighImage(c.name, c.volumeMiB, c.volumeMiB + 2, c.options, expected, true);
    {
      const fs::path volume = *dir_ / "probe.vol";
      testkit::CopyOut(image, kGap * 512, c.volumeMiB * kMiB, volume);
      const std::string stat = testkit::Debugfs(volume, "stat /high/sub");
      std::smatch m;
      ASSERT_TRUE(std::regex_search(stat, m, std::regex("Inode: (\\d+)"))) << stat;
      EXPECT_GT(std::stoull(m[1]), 8192u) << "the folder should lie in a group that goes";
      const testkit::Verdict made = testkit::CheckExt(volume);
      ASSERT_TRUE(made.ok) << made.output;
      const std::string tree = testkit::Debugfs(volume, "htree /high/indexed");
      EXPECT_NE(tree.find("Root node dump"), std::string::npos) << tree;
      fs::remove(volume);
    }
    const Run run = Resize(image, c.volumeMiB * kMiBSectors, kGap, c.grownMiB * kMiBSectors);
    ASSERT_TRUE(run.error.IsOk()) << std::hex << run.error.GetCode();
    const std::uint64_t blocks = run.destination.blockCount;
    ExpectGoodVolume(image, kGap, blocks * c.blockBytes, blocks, &expected);
    const fs::path volume = *dir_ / "links.vol";
    testkit::CopyOut(image, kGap * 512, blocks * c.blockBytes, volume);
    EXPECT_NE(testkit::Debugfs(volume, "stat /many/late1-link").find("Links: 2"), std::string::npos);
    fs::remove(volume);
    fs::remove(image);
  }
}

// The smallest size the full read records is the one a planner gets from the
// record alone, and a shrink to it works; one block less is refused untouched.
// Files whose inodes lie in the groups that go and whose blocks lie below
// the new end take new numbers, and their new inodes reach copies of all of
// their blocks: the smallest size leaves room for those copies.
TEST_F(ExtResize, MinimumFromTheRecordIsReachable) {
  struct MinimumCase {
    const char* name;
    std::vector<std::string> options;
    std::uint32_t kind;
    bool renumbered;  // files with inodes in the last groups and blocks in the first ones
  };
  const MinimumCase cases[] = {
      {"minimum", {"-t", "ext4"}, kFSExt4, false},
      {"minimum-renumbered-ext4", {"-t", "ext4", "-I", "256", "-O", "metadata_csum"}, kFSExt4, true},
      {"minimum-renumbered-ext3", {"-t", "ext3"}, kFSExt3, true},
  };
  RegisterExtKinds();
  for (const MinimumCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> low;
    if (c.renumbered) {
      low["low/big.bin"] = Pattern(3 * kMiB + 77, 500);
      for (int i = 0; i < 3; ++i) low["low/sub/f" + std::to_string(i)] = Pattern(20000 + 999 * i, 510 + i);
    }
    std::map<std::string, std::string> expected;
    const fs::path image = MakeHighImage(c.name, 48, 50, c.options, expected, false, [&](const fs::path& volume) {
      // Inodes from the fifth of six groups on, blocks in the first 16 MiB.
      if (!low.empty()) testkit::WriteExtFilesPlaced(volume, low, 4 * 2048 + 1, 1, 16 * 1024);
    });
    ASSERT_FALSE(HasFatalFailure());
    expected.insert(low.begin(), low.end());
    if (c.renumbered) {
      const fs::path volume = *dir_ / "probe.vol";
      testkit::CopyOut(image, kGap * 512, 48 * kMiB, volume);
      EXPECT_GT(std::stoull(StatField(volume, "low/big.bin", "Inode")), 4u * 2048);
      EXPECT_LT(BlocksOf(volume, "low/big.bin").back(), 16u * 1024);
      const testkit::Verdict made = testkit::CheckExt(volume);
      EXPECT_TRUE(made.ok) << made.output;
      fs::remove(volume);
    }
    std::uint64_t minimum = 0;
    {
      testkit::ImageDisk disk(image);
      PartitionParameters source = testkit::PlaceRecord(&disk, kGap, 48 * kMiBSectors);
      source.candidateKinds = kExtKinds;
      const Common::Error read = ReadControlStructures(source);
      ASSERT_TRUE(read.IsOk()) << std::hex << read.GetCode();
      ASSERT_EQ(source.informationValid, 1);
      PartitionParameters planned;
      planned.sectorSize = 512;
      planned.partitionSectors = 48 * kMiBSectors;
      TargetParameters smallest;
      smallest.kind = c.kind;
      smallest.minimalSize = 1;
      const Common::Error e = CalculateCopyParameters(planned, source, smallest);
      ASSERT_TRUE(e.IsOk()) << std::hex << e.GetCode();
      minimum = planned.fsSectors;
      EXPECT_LT(minimum, 40 * kMiBSectors);
      EXPECT_GT(minimum, 10 * kMiBSectors);
    }
    const std::string before = testkit::Sha256File(image);
    const Run below = Resize(image, 48 * kMiBSectors, kGap, minimum - 2);
    EXPECT_EQ(below.error.GetCode(), Msg::Id::ResizerResizeImpossible) << std::hex << below.error.GetCode();
    EXPECT_EQ(testkit::Sha256File(image), before);
    const Run run = Resize(image, 48 * kMiBSectors, kGap, minimum);
    ASSERT_TRUE(run.error.IsOk()) << std::hex << run.error.GetCode();
    EXPECT_EQ(run.destination.fsSectors, minimum);
    ExpectGoodVolume(image, kGap, minimum * 512, run.destination.blockCount, &expected);
    fs::remove(image);
  }
}

// The donor of the main job: its start moves up over its own blocks and its
// end stays, so it shrinks on the way.
TEST_F(ExtResize, ShrinksWhileMovingOverItself) {
  const GrowCase cases[] = {
      {"m-ext3", {"-t", "ext3"}, kFSExt3, 1024, 48, 30},
      {"m-ext4", {"-t", "ext4"}, kFSExt4, 1024, 48, 30},
      // Meta block groups: the front is cut off as without them.
      {"m-ext4-meta-bg", {"-t", "ext4", "-O", "meta_bg,^resize_inode"}, kFSExt4, 1024, 48, 30},
  };
  for (const GrowCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> expected;
    const fs::path image = MakeHighImage(c.name, c.volumeMiB, c.volumeMiB + 2, c.options, expected);
    const std::uint64_t to = kGap + (c.volumeMiB - c.grownMiB) * kMiBSectors;
    // Inode-table blocks left behind land on junk, not on zeros.
    FillFreeBlocks(image, kGap * 512, c.volumeMiB * kMiB, *dir_ / "free.vol");
    const Run run = Resize(image, c.volumeMiB * kMiBSectors, to, c.grownMiB * kMiBSectors);
    ASSERT_TRUE(run.error.IsOk()) << std::hex << run.error.GetCode();
    EXPECT_TRUE(run.changed == false);
    const std::uint64_t blocks = run.destination.blockCount;
    EXPECT_LE(blocks, c.grownMiB * kMiB / c.blockBytes);
    ExpectGoodVolume(image, to, blocks * c.blockBytes, blocks, &expected);
    fs::remove(image);
  }
}

// The front cut off (the start moves up by whole groups or by part of one,
// the end stays): the blocks past the cut keep their place, so a file that
// lies there is not written at all (but for its block maps), while files in
// the part cut off, the inodes of the last groups (renumbered), attribute
// blocks and the journal come through; a journal left to replay is replayed
// first (the files are those e2fsck's recovery gives) and the cut still
// leaves what stays in place.
TEST_F(ExtResize, CutsGroupsOffTheFrontWithoutCopyingWhatStays) {
  struct CutCase {
    const char* name;
    std::vector<std::string> options;
    std::uint32_t blockBytes;
    std::uint64_t cutMiB;   // of the 48 MiB volume's front
    std::uint64_t keptMiB;  // the new partition (its end may lie before the old one)
    // Pulled out before its last change went home: a file added and one
    // removed are only in the journal, replayed before the cut moves anything.
    bool unreplayed = false;
  };
  const CutCase cases[] = {
      // Groups of 8 MiB: 16 MiB cut off is two whole groups, 18 or 21 MiB
      // leaves a group begun.
      {"f-ext2", {"-t", "ext2"}, 1024, 18, 30},
      {"f-ext3", {"-t", "ext3"}, 1024, 16, 32},
      {"f-ext3-noresize", {"-t", "ext3", "-O", "^resize_inode"}, 1024, 21, 27},
      {"f-ext4", {"-t", "ext4"}, 1024, 16, 32},
      {"f-ext4-part", {"-t", "ext4"}, 1024, 18, 30},
      {"f-ext4-end-too", {"-t", "ext4"}, 1024, 18, 27},
      {"f-ext4-plain", {"-t", "ext4", "-O", "^64bit,^metadata_csum,^flex_bg"}, 1024, 18, 30},
      {"f-ext4-gdtcsum", {"-t", "ext4", "-O", "^metadata_csum,uninit_bg"}, 1024, 16, 32},
      // 4 KiB blocks in groups of 8 MiB.
      {"f-ext4-4k", {"-t", "ext4", "-b", "4096", "-g", "2048"}, 4096, 24, 24},
      {"f-ext4-4k-part", {"-t", "ext4", "-b", "4096", "-g", "2048"}, 4096, 12, 36},
      // Meta block groups of 16 groups of 1 MiB (and of 2 MiB, the cut
      // ending inside one): every meta group's descriptor blocks move with
      // the renumbered groups.
      {"f-ext4-meta", {"-t", "ext4", "-g", "1024", "-O", "meta_bg,^resize_inode"}, 1024, 16, 32},
      {"f-ext4-meta-part", {"-t", "ext4", "-g", "2048", "-O", "meta_bg,^resize_inode,^flex_bg"}, 1024, 17, 28},
      {"f-ext3-unreplayed", {"-t", "ext3"}, 1024, 16, 32, true},
      {"f-ext4-unreplayed", {"-t", "ext4"}, 1024, 18, 30, true},
  };
  for (const CutCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> expected;
    const fs::path image = MakeHighImage(c.name, 48, 50, c.options, expected, true);
    const std::uint64_t cutBytes = c.cutMiB * kMiB;
    // An attribute too large for the inode takes a block of its own.
    const std::string volume = image.string() + "?offset=" + std::to_string(kGap * 512);
    const std::string value(700, 'v');
    testkit::WriteFile(*dir_ / "xattr-value", value);
    testkit::RunOk({"debugfs", "-w", "-R", "ea_set -f " + (*dir_ / "xattr-value").string() + " /high/late2.bin user.big",
                    volume});
    // The sectors of a file past the cut, as numbered on the image. Its
    // block-map blocks (listed with its data) hold block numbers and change.
    std::set<std::uint64_t> staying;
    std::size_t listed = 0;
    {
      const std::string blocks = testkit::RunOk({"debugfs", "-R", "blocks /high/late0.bin", volume});
      std::istringstream in(blocks);
      for (std::uint64_t b; in >> b; ++listed)
        if (b * c.blockBytes >= cutBytes)
          for (std::uint64_t k = 0; k < c.blockBytes / 512; ++k) staying.insert(kGap + b * c.blockBytes / 512 + k);
    }
    ASSERT_GT(staying.size(), 2 * kMiB / 512 / 2);
    const std::size_t mapSectors = (listed - 2 * kMiB / c.blockBytes) * (c.blockBytes / 512);
    FillFreeBlocks(image, kGap * 512, 48 * kMiB, *dir_ / "free.vol");
    if (c.unreplayed) {
      const fs::path logged = *dir_ / "unreplayed.vol";
      testkit::CopyOut(image, kGap * 512, 48 * kMiB, logged);
      testkit::WriteFile(*dir_ / "journaled.bin", Pattern(150000, 500));
      testkit::LogUnappliedExtChange(
          logged, {"write " + (*dir_ / "journaled.bin").string() + " /high/journaled.bin", "rm /many/file7.txt"});
      // The oracle: the files as e2fsck's own recovery leaves them.
      expected = testkit::RecoveredExtFiles(logged);
      ASSERT_EQ(expected.count("high/journaled.bin"), 1u);
      ASSERT_EQ(expected.count("many/file7.txt"), 0u);
      testkit::CopyInto(image, kGap * 512, logged);
      fs::remove(logged);
    }
    const std::uint64_t to = kGap + cutBytes / 512;
    const Run run = Resize(image, 48 * kMiBSectors, to, c.keptMiB * kMiBSectors);
    ASSERT_TRUE(run.error.IsOk()) << std::hex << run.error.GetCode();
    const std::uint64_t blocks = run.destination.blockCount;
    EXPECT_EQ(blocks, c.keptMiB * kMiB / c.blockBytes);
    std::size_t rewritten = 0;
    for (const std::uint64_t sector : staying) rewritten += run.written.count(sector);
    EXPECT_LE(rewritten, mapSectors) << "of " << staying.size() << " sectors";
    ExpectGoodVolume(image, to, blocks * c.blockBytes, blocks, &expected);
    const std::string moved = image.string() + "?offset=" + std::to_string(to * 512);
    EXPECT_EQ(testkit::RunOk({"debugfs", "-R", "ea_get /high/late2.bin user.big", moved}).find(value) !=
                  std::string::npos,
              true);
    fs::remove(image);
  }
}

// The data blocks of every file and symbolic link, as debugfs's stat lists
// them (block-map and extent-tree blocks left out), for the paths `names`
// (relative to the root) of the volume `volume` (an image path or a device name, as debugfs takes it).
std::set<std::uint64_t> DataBlocks(const std::string& volume, const std::vector<std::string>& names,
                                   const fs::path& script) {
  {
    std::ofstream out(script);
    for (const std::string& name : names) out << "stat \"/" << name << "\"\n";
  }
  const std::string listing = testkit::RunOk({"debugfs", "-f", script.string(), volume});
  std::set<std::uint64_t> blocks;
  // "(0-11):1591-1602", "(12):1604": a logical range, then the blocks.
  const std::regex run("\\((\\d+)(?:-\\d+)?\\):(\\d+)(?:-(\\d+))?");
  for (auto it = std::sregex_iterator(listing.begin(), listing.end(), run); it != std::sregex_iterator(); ++it) {
    const std::uint64_t first = std::stoull((*it)[2]);
    const std::uint64_t last = (*it)[3].matched ? std::stoull((*it)[3]) : first;
    for (std::uint64_t b = first; b <= last; ++b) blocks.insert(b);
  }
  return blocks;
}

// The blocks of a volume's own layout, as dumpe2fs lists them: block 0,
// superblock copies, descriptor and reserved descriptor blocks, bitmaps and
// inode tables.
std::set<std::uint64_t> LayoutBlocks(const std::string& dump) {
  std::set<std::uint64_t> blocks = {0};
  const std::regex place(
      "(?:superblock at|Group descriptors at|Reserved GDT blocks at|Block bitmap at|Inode bitmap at|Inode table at) "
      "(\\d+)(?:-(\\d+))?");
  for (auto it = std::sregex_iterator(dump.begin(), dump.end(), place); it != std::sregex_iterator(); ++it) {
    const std::uint64_t first = std::stoull((*it)[1]);
    const std::uint64_t last = (*it)[2].matched ? std::stoull((*it)[2]) : first;
    for (std::uint64_t b = first; b <= last; ++b) blocks.insert(b);
  }
  return blocks;
}

// The data blocks `data` (old numbers, 1 KiB blocks) past a cut of `cut`
// blocks, against the layout of the volume of `blocks` blocks that the cut
// left at sector `to` of `image` and the sectors written (from sector kGap on).
struct PastCut {
  std::size_t underLayout = 0;  // the new layout puts its metadata there: moved
  std::size_t kept = 0;         // kept their place
  std::string rewritten;        // kept, yet written (old numbers)
};
PastCut SortPastCut(const std::set<std::uint64_t>& data, std::uint64_t cut, const fs::path& image, std::uint64_t to,
                    std::uint64_t blocks, const std::set<std::uint64_t>& written, const fs::path& scratch) {
  testkit::CopyOut(image, to * 512, blocks * 1024, scratch);
  const std::set<std::uint64_t> layout = LayoutBlocks(testkit::RunOk({"dumpe2fs", scratch.string()}));
  fs::remove(scratch);
  PastCut out;
  for (const std::uint64_t b : data) {
    if (b < cut) continue;
    if (layout.count(b - cut)) {
      ++out.underLayout;
      continue;
    }
    ++out.kept;
    if (written.count(kGap + 2 * b) || written.count(kGap + 2 * b + 1)) out.rewritten += " " + std::to_string(b);
  }
  return out;
}

// What reaches the blocks past the cut is renumbered, and no file's data
// block there is written unless the new layout puts its own metadata on it
// (the new group 0's superblock, descriptors and, without flex_bg, its
// bitmaps and inode table follow the cut): a file whose blocks run from the
// part cut off across that metadata (block map on ext3, one extent on ext4)
// keeps its tail in place and only its head moves; a folder, a symbolic
// link's block and an attribute block past the cut come through. Judged by e2fsck -fn, every file byte for byte, dumpe2fs's layout
// and the sectors written.
TEST_F(ExtResize, KeepsEveryDataBlockPastTheCut) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
  };
  const Case cases[] = {
      {"s-ext3", {"-t", "ext3"}},
      // The journal away from the cut, so that there is room round it.
      {"s-ext4", {"-t", "ext4", "-J", "location=40M"}},
  };
  constexpr std::uint64_t kCut = 16 * kMiB / 1024;  // blocks of 1 KiB
  const std::string straddling = Pattern(1500 * 1024 + 77, 600);
  testkit::WriteFile(*dir_ / "straddling", straddling);
  testkit::WriteFile(*dir_ / "attribute-value", std::string(700, 'w'));
  testkit::WriteFile(*dir_ / "entry", Pattern(900, 601));
  const std::string target = "past/" + std::string(120, 't');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path volume = *dir_ / (std::string(c.name) + ".vol");
    testkit::MakeExt(volume, 48 * kMiB, c.options, *dir_ / "tree");
    // Every free block is held but a window round the cut, so that what
    // debugfs writes next lands there, in order.
    const std::string dump = testkit::RunOk({"dumpe2fs", volume.string()});
    std::vector<std::pair<std::uint64_t, std::uint64_t>> holds;
    for (const auto& [first, count] : FreeRangesBelow(dump, "Free blocks", ~0ull)) {
      const std::uint64_t end = first + count, from = kCut - 150, to = kCut + 2500;
      if (first < from) holds.emplace_back(first, std::min(end, from) - first);
      if (end > to) holds.emplace_back(std::max(first, to), end - std::max(first, to));
    }
    {
      std::ofstream script(*dir_ / "window.debugfs");
      for (const auto& [first, count] : holds) script << "setb " << first << " " << count << "\n";
      script << "write " << (*dir_ / "straddling").string() << " /straddling.bin\n";
      script << "mkdir /past\n";
      for (int i = 0; i < 40; ++i)
        script << "write " << (*dir_ / "entry").string() << " /past/an-entry-with-a-long-name-" << i << "\n";
      script << "symlink /past-link " << target << "\n";
      script << "ea_set -f " << (*dir_ / "attribute-value").string() << " /past/an-entry-with-a-long-name-3 user.big\n";
      for (const auto& [first, count] : holds) script << "freeb " << first << " " << count << "\n";
    }
    testkit::RunOk({"debugfs", "-w", "-f", (*dir_ / "window.debugfs").string(), volume.string()});
    {
      const testkit::Verdict made = testkit::CheckExt(volume);
      ASSERT_TRUE(made.ok) << made.output;
    }
    const auto expected = testkit::ExtFiles(volume);
    ASSERT_EQ(expected.at("past-link"), "-> " + target);
    std::vector<std::string> names;
    for (const auto& [name, data] : expected) names.push_back(name);
    const std::set<std::uint64_t> data = DataBlocks(volume.string(), names, *dir_ / "stat.debugfs");
    // The fixture: the file straddles the cut, the link's block lies past it.
    const std::set<std::uint64_t> file = DataBlocks(volume.string(), {"straddling.bin"}, *dir_ / "stat.debugfs");
    ASSERT_FALSE(file.empty());
    ASSERT_LT(*file.begin(), kCut);
    ASSERT_GE(*file.rbegin(), kCut + 1300);
    const std::set<std::uint64_t> link = DataBlocks(volume.string(), {"past-link"}, *dir_ / "stat.debugfs");
    ASSERT_EQ(link.size(), 1u);
    ASSERT_GE(*link.begin(), kCut);

    const fs::path image = PlaceInImage(volume, c.name, 50);
    FillFreeBlocks(image, kGap * 512, 48 * kMiB, *dir_ / "free.vol");
    const std::uint64_t to = kGap + kCut * 2;
    const Run run = Resize(image, 48 * kMiBSectors, to, 32 * kMiBSectors);
    ASSERT_TRUE(run.error.IsOk()) << std::hex << run.error.GetCode();
    const std::uint64_t blocks = run.destination.blockCount;
    EXPECT_EQ(blocks, 32 * kMiB / 1024);
    const PastCut past = SortPastCut(data, kCut, image, to, blocks, run.written, *dir_ / "result.vol");
    EXPECT_GT(past.kept, 300u);
    EXPECT_EQ(past.rewritten, "") << "data blocks written again (old numbers)";
    ExpectGoodVolume(image, to, blocks * 1024, blocks, &expected);
    const std::string moved = image.string() + "?offset=" + std::to_string(to * 512);
    EXPECT_NE(testkit::RunOk({"debugfs", "-R", "ea_get /past/an-entry-with-a-long-name-3 user.big", moved})
                  .find(std::string(700, 'w')),
              std::string::npos);
    fs::remove(image);
  }
}

// A write that fails while the volume's front is cut off is an error and
// tells the caller that the disk was changed.
TEST_F(ExtResize, FailedWriteWhileShrinkingReportsTheChange) {
  std::map<std::string, std::string> expected;
  const fs::path image = MakeHighImage("failing", 48, 50, {"-t", "ext4"}, expected);
  constexpr std::uint64_t to = kGap + 18 * kMiBSectors;
  // The new primary superblock, written last.
  const Run run = Resize(image, 48 * kMiBSectors, to, 30 * kMiBSectors, [](testkit::ImageDisk& disk) {
    disk.Image().AddBadSector(to + 2, -1, Fdisk::kIoWrite);
  });
  ASSERT_TRUE(run.detect.IsOk());
  EXPECT_TRUE(run.error.HasError());
  EXPECT_TRUE(run.changed);
  fs::remove(image);
}

// With flex_bg every group's bitmaps and inode table lie in the first group;
// once the front is cut off each group needs a run for them. One-block files
// every few blocks leave no free run, so the runs with the fewest blocks that
// stay are vacated: those blocks move to free ones, and every other data
// block past the cut keeps its sectors.
TEST_F(ExtResize, FrontCutWithoutFreeRunsVacatesRunsForNewMetadata) {
  const fs::path volume = *dir_ / "no-room.vol";
  testkit::MakeExt(volume, 48 * kMiB, {"-t", "ext4"}, *dir_ / "tree");
  testkit::Debugfs(volume, "mkdir /pins", true);
  const std::string dump = testkit::RunOk({"dumpe2fs", volume.string()});
  std::smatch m;
  ASSERT_TRUE(std::regex_search(dump, m, std::regex("Inode blocks per group:\\s+(\\d+)")));
  const std::uint64_t spacing = std::stoull(m[1]);  // a free run of a table and two bitmaps is longer
  // Every free block is held but one in `spacing`; one-block files fill
  // those, then the rest is released.
  std::vector<std::uint64_t> holes;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> holds;
  for (const auto& [first, count] : FreeRangesBelow(dump, "Free blocks", ~0ull)) {
    std::uint64_t from = first;
    for (std::uint64_t b = first; b < first + count; ++b)
      if (b % spacing == 0) {
        if (b > from) holds.emplace_back(from, b - from);
        holes.push_back(b);
        from = b + 1;
      }
    if (first + count > from) holds.emplace_back(from, first + count - from);
  }
  ASSERT_GT(holes.size(), 40u);
  const fs::path one = *dir_ / "one-block";
  testkit::WriteFile(one, Pattern(1000, 77));
  {
    std::ofstream script(*dir_ / "no-room.debugfs");
    for (const auto& [first, count] : holds) script << "setb " << first << " " << count << "\n";
    // More files than holes: the folder's own blocks take some.
    for (std::size_t i = 0; i < holes.size(); ++i) script << "write " << one.string() << " /pins/p" << i << "\n";
    for (const auto& [first, count] : holds) script << "freeb " << first << " " << count << "\n";
  }
  testkit::RunOk({"debugfs", "-w", "-f", (*dir_ / "no-room.debugfs").string(), volume.string()});
  {
    const testkit::Verdict made = testkit::CheckExt(volume);
    ASSERT_TRUE(made.ok) << made.output;
  }
  const auto expected = testkit::ExtFiles(volume);
  std::vector<std::string> names;
  for (const auto& [name, data] : expected) names.push_back(name);
  const std::set<std::uint64_t> data = DataBlocks(volume.string(), names, *dir_ / "stat.debugfs");
  const std::uint64_t cutBlocks = 16 * kMiB / 1024;
  const fs::path image = PlaceInImage(volume, "no-room", 50);
  const std::uint64_t to = kGap + cutBlocks * 2;
  const Run run = Resize(image, 48 * kMiBSectors, to, 32 * kMiBSectors);
  ASSERT_TRUE(run.error.IsOk()) << std::hex << run.error.GetCode();
  const std::uint64_t blocks = run.destination.blockCount;
  EXPECT_EQ(blocks, 32 * kMiB / 1024);
  const PastCut past = SortPastCut(data, cutBlocks, image, to, blocks, run.written, *dir_ / "result.vol");
  EXPECT_GT(past.underLayout, 0u) << "no pin lay where a table went";
  EXPECT_GT(past.kept, 20u);
  EXPECT_EQ(past.rewritten, "") << "data blocks written again (old numbers)";
  ExpectGoodVolume(image, to, blocks * 1024, blocks, &expected);
  fs::remove(image);
}

TEST_F(ExtResize, MovesOverItselfAndGrows) {
  // Forward by 5 MiB over its own blocks, and back to the start of the disk.
  const fs::path image = MakeImage("move", 24, 80, {"-t", "ext4"});
  const std::uint64_t to = kGap + 5 * kMiBSectors;
  Run run = Resize(image, 24 * kMiBSectors, to, 60 * kMiBSectors);
  ASSERT_TRUE(run.error.IsOk()) << std::hex << run.error.GetCode();
  ExpectGoodVolume(image, to, 60 * kMiB, run.destination.blockCount);

  // Now the same size one sector-aligned MiB lower (a move without a grow).
  testkit::RunOk({"dd", "if=" + image.string(), "of=" + image.string(), "bs=1M", "skip=6", "seek=1", "count=60",
                  "conv=notrunc", "status=none"});
  const std::uint64_t blocks = run.destination.blockCount;
  run = Resize(image, 60 * kMiBSectors, 0, 60 * kMiBSectors);
  ASSERT_TRUE(run.error.IsOk()) << std::hex << run.error.GetCode();
  EXPECT_EQ(run.destination.blockCount, blocks);
  ExpectGoodVolume(image, 0, 60 * kMiB, blocks);
}

// Refusals: the image is byte for byte what it was.
TEST_F(ExtResize, RefusesWithoutWriting) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::string damage;  // a debugfs -w request, "free-big" (big.bin's first block freed), or empty
    std::uint64_t newMiB;
    std::uint64_t newStart;
    bool detectFails;
    Common::MessageId code;
  };
  const Case cases[] = {
      {"below-minimum", {"-t", "ext4"}, "", 4, kGap, false, Msg::Id::ResizerResizeImpossible},
      {"not-clean", {"-t", "ext2"}, "ssv state 0", 40, kGap, false, Msg::Id::ResizerUnfinishedTransactions},
      {"orphans", {"-t", "ext3"}, "ssv last_orphan 12", 40, kGap, false, Msg::Id::ResizerUnfinishedTransactions},
      {"wrong-link-count",
       {"-t", "ext4"},
       "sif /big.bin links_count 3",
       40,
       kGap,
       false,
       Msg::Id::ResizerInconsistentLinkCount},
      // A block of a file not marked in its group's bitmap.
      {"unmarked-block",
       {"-t", "ext2", "-O", "^resize_inode"},
       "free-big",
       40,
       kGap,
       false,
       Msg::Id::ResizerCorruptBlockBitmap},
      {"bigalloc",
       {"-t", "ext4", "-O", "bigalloc", "-C", "16384"},
       "",
       40,
       kGap,
       true,
       Msg::Id::ResizerUnsupportedVersion},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path image = MakeImage(c.name, 24, 42, c.options);
    if (!c.damage.empty()) {
      const fs::path volume = *dir_ / "damage.vol";
      testkit::CopyOut(image, kGap * 512, 24 * kMiB, volume);
      if (c.damage == "free-big") {
        const std::string blocks = testkit::Debugfs(volume, "blocks /big.bin");
        testkit::Debugfs(volume, "freeb " + blocks.substr(0, blocks.find(' ')), true);
      } else {
        testkit::Debugfs(volume, c.damage, true);
      }
      testkit::RunOk({"dd", "if=" + volume.string(), "of=" + image.string(), "bs=1M", "seek=1", "conv=notrunc",
                      "status=none"});
      fs::remove(volume);
    }
    const std::string before = testkit::Sha256File(image);
    const Run run = Resize(image, 24 * kMiBSectors, c.newStart, c.newMiB * kMiBSectors);
    if (c.detectFails) {
      EXPECT_EQ(run.detect.GetCode(), c.code) << std::hex << run.detect.GetCode();
    } else {
      ASSERT_TRUE(run.detect.IsOk()) << std::hex << run.detect.GetCode();
      EXPECT_EQ(run.error.GetCode(), c.code) << std::hex << run.error.GetCode();
      EXPECT_FALSE(run.changed);
    }
    EXPECT_EQ(testkit::Sha256File(image), before);
    fs::remove(image);
  }
}

// A label reaches the primary superblock and every copy; a long one is cut
// to 16 bytes of UTF-8 without splitting a character.
TEST_F(ExtResize, SetsTheLabelInEverySuperblockCopy) {
  const fs::path image = MakeImage("label", 24, 26, {"-t", "ext4"});
  RegisterExtKinds();
  {
    testkit::ImageDisk disk(image);
    PartitionParameters record = testkit::PlaceRecord(&disk, kGap, 24 * kMiBSectors);
    record.candidateKinds = kExtKinds;
    TargetParameters target;
    target.setLabel = 1;
    // 12 bytes, then "é" (2), "t" (1) and an "é" that would need bytes 16 and 17.
    const std::u16string label = u"Sauvegarde  été";
    std::copy(label.begin(), label.end(), target.label);
    bool changed = false;
    const Common::Error e = SetVolumeLabel(record, target, &changed);
    ASSERT_TRUE(e.IsOk()) << std::hex << e.GetCode();
    EXPECT_EQ(std::u16string(record.label), u"Sauvegarde  ét");
  }
  const fs::path volume = *dir_ / "label.vol";
  testkit::CopyOut(image, kGap * 512, 24 * kMiB, volume);
  const testkit::Verdict check = testkit::CheckExt(volume);
  EXPECT_TRUE(check.ok) << check.output;
  for (const std::string& copy : {std::string(), std::string("-o superblock=8193 -o blocksize=1024 ")}) {
    const std::string header = testkit::RunOk({"sh", "-c", "dumpe2fs -h " + copy + volume.string() + " 2>/dev/null"});
    EXPECT_NE(header.find("Filesystem volume name:   Sauvegarde  \xc3\xa9t\n"), std::string::npos) << copy << header;
  }
  fs::remove(volume);
  fs::remove(image);
}

// The three kinds exclude each other: each volume is detected as exactly one.
TEST_F(ExtResize, DetectsEachKindOnce) {
  const struct {
    std::vector<std::string> options;
    std::uint32_t kind;
  } cases[] = {
      {{"-t", "ext2"}, kFSExt2},
      {{"-t", "ext2", "-O", "has_journal"}, kFSExt3},
      {{"-t", "ext3", "-O", "extent"}, kFSExt4},
      {{"-t", "ext4", "-O", "^has_journal"}, kFSExt4},
  };
  for (const auto& c : cases) {
    const fs::path image = MakeImage("kind", 16, 18, c.options);
    RegisterExtKinds();
    testkit::ImageDisk disk(image);
    for (std::uint32_t kind : {kFSExt4, kFSExt3, kFSExt2}) {
      PartitionParameters record = testkit::PlaceRecord(&disk, kGap, 16 * kMiBSectors);
      record.kind = kind;
      const Common::Error e = QueryPartitionInfo(record);
      EXPECT_EQ(e.IsOk(), kind == c.kind) << kind << " for " << c.kind << ": " << std::hex << e.GetCode();
    }
    fs::remove(image);
  }
}

}  // namespace
}  // namespace resizer::ext_test
