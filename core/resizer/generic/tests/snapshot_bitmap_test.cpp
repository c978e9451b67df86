// Snapshot bitmaps over test snapshots of image files: the snapshot sets
// prepared once, the used blocks that each snapshot is told (mtools counts
// the clusters in use), the file systems that are not recognised, the
// refinement's reads without a buffer and its walk with a file filter, and
// the read-only emulation.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <set>

#include "core/resizer/generic/kinds.h"
#include "core/resizer/generic/snapshot_bitmap.h"
#include "core/resizer/library/errors.h"
#include "testing/fat_images.h"
#include "testing/image_disk.h"
#include "testing/images.h"
#include "testing/testkit.h"

namespace resizer::snapshot_bitmap_test {
namespace {

namespace fs = std::filesystem;

// What the test snapshots were asked.
struct SnapshotLog {
  int prepares = 0;
  struct Told {
    std::uint64_t firstDataSector;
    std::uint32_t sectorsPerBlock;
    std::uint64_t bitCount;
    std::uint64_t setBits;  // kNoBitmap when none was given
  };
  std::vector<Told> told;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> nullReads;
};
constexpr std::uint64_t kNoBitmap = ~std::uint64_t{0};

// A snapshot of an image file that reads the file; snapshots of one `set`
// are taken together.
class TestSnapshot : public Fdisk::SnapshotVolume {
 public:
  TestSnapshot(const fs::path& image, int set, bool bitmaps, SnapshotLog& log)
      : disk_(image), set_(set), bitmaps_(bitmaps), log_(log) {
    SetSectorSize(512);
    SetSize(disk_.GetSize());
  }
  Common::Error IoOp(std::uint32_t op, std::uint64_t first, void* buffer, std::uint64_t count) override {
    if (!buffer) {
      log_.nullReads.emplace_back(first, count);
      return {};
    }
    return disk_.IoOp(op, first, buffer, count);
  }
  Common::Error Control(std::uint32_t flags) override {
    EXPECT_EQ(flags, kSnapshotPrepare);
    ++log_.prepares;
    return {};
  }
  Common::Error SetBitmap(std::uint64_t first, std::uint32_t spb, std::uint64_t count,
                          const std::uint8_t* bits) override {
    std::uint64_t set = kNoBitmap;
    if (bits) {
      set = 0;
      for (std::uint64_t i = 0; i < count; ++i) set += (bits[i / 8] >> (i % 8)) & 1;
    }
    log_.told.push_back({first, spb, count, set});
    return {};
  }
  bool IsBitmapSupported() override { return bitmaps_; }
  bool JoinSnapshot(SnapshotVolume* other) override {
    auto* o = dynamic_cast<TestSnapshot*>(other);
    return o && o->set_ == set_;
  }

 private:
  testkit::ImageDisk disk_;
  int set_;
  bool bitmaps_;
  SnapshotLog& log_;
};

class SnapshotBitmaps : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    RegisterNoFSProcessor();
    RegisterFAT16Processor();
    dir_ = new testkit::TempDir;
    fat_ = *dir_ / "fat.vol";
    testkit::FatVolumeShape shape;
    shape.bytes = 16 * 1024 * 1024;
    shape.fatBits = 16;
    shape.clusterSectors = 4;
    shape.label = "SNAP";
    testkit::MakeFatVolume(fat_, shape);
    testkit::FillFatVolume(fat_, 6, 30000);
    blank_ = *dir_ / "blank.vol";
    testkit::MakeSparseFile(blank_, 1024 * 1024);
  }
  static void TearDownTestSuite() { delete dir_; }

  static testkit::TempDir* dir_;
  static fs::path fat_;
  static fs::path blank_;
};
testkit::TempDir* SnapshotBitmaps::dir_ = nullptr;
fs::path SnapshotBitmaps::fat_;
fs::path SnapshotBitmaps::blank_;

// The clusters in use as mtools counts them: all clusters less the free ones.
std::uint64_t UsedClustersByMtools(const fs::path& volume, std::uint64_t clusters, std::uint64_t clusterBytes) {
  const std::string out = testkit::RunOk({"mdir", "-i", volume.string(), "::"});
  std::smatch m;
  const std::string squeezed = std::regex_replace(out, std::regex("\\s+"), " ");
  EXPECT_TRUE(std::regex_search(squeezed, m, std::regex("([0-9 ]+) bytes free")));
  const std::string digits = std::regex_replace(m[1].str(), std::regex(" "), "");
  return clusters - std::stoull(digits) / clusterBytes;
}

TEST_F(SnapshotBitmaps, ASharedSetIsPreparedOnceAndEverySnapshotLearnsItsUsedBlocks) {
  SnapshotLog log;
  std::vector<SnapshotBitmapEntry> entries(3);
  entries[0].volume = std::make_unique<TestSnapshot>(fat_, 1, true, log);
  entries[1].volume = std::make_unique<TestSnapshot>(fat_, 2, true, log);
  entries[2].volume = std::make_unique<TestSnapshot>(fat_, 1, true, log);
  SnapshotBitmapOptions options;
  options.candidateKinds = 1u << kFSFAT16;
  const Common::Error e = InitSnapshotBitmap(entries, options);
  ASSERT_TRUE(e.IsOk()) << std::hex << e.GetCode();
  // Sets {0, 2} and {1}.
  EXPECT_EQ(log.prepares, 2);
  ASSERT_EQ(log.told.size(), 3u);
  // The FAT's geometry from its boot sector.
  const auto boot = testkit::ReadBytes(fat_, 0, 512);
  const std::uint64_t reserved = boot[14] | boot[15] << 8;
  const std::uint64_t fatSectors = boot[22] | boot[23] << 8;
  const std::uint64_t rootSectors = (boot[17] | boot[18] << 8) * 32 / 512;
  const std::uint64_t dataStart = reserved + boot[16] * fatSectors + rootSectors;
  for (const auto& told : log.told) {
    EXPECT_EQ(told.firstDataSector, dataStart);
    EXPECT_EQ(told.sectorsPerBlock, 4u);
    EXPECT_EQ(told.setBits, UsedClustersByMtools(fat_, told.bitCount, 2048));
  }
  for (auto& entry : entries) {
    ASSERT_TRUE(entry.image);
    EXPECT_FALSE(entry.volume);
    EXPECT_EQ(entry.image->UsedBlocks().CountUsed(0, entry.image->UsedBlocks().BitCount()), log.told[0].setBits);
    // The image reads the snapshot.
    std::vector<std::uint8_t> sector(512);
    ASSERT_TRUE(entry.image->Read(0, sector.data(), 1).IsOk());
    EXPECT_EQ(sector, testkit::ReadBytes(fat_, 0, 512));
  }
}

TEST_F(SnapshotBitmaps, AnUnrecognisedFileSystem) {
  struct Case {
    bool bitmaps;
    Common::MessageId expected;
  };
  for (const Case c : {Case{true, Msg::Id::ResizerInvalidFormat}, Case{false, 0}}) {
    SCOPED_TRACE(c.bitmaps);
    SnapshotLog log;
    std::vector<SnapshotBitmapEntry> entries(1);
    entries[0].volume = std::make_unique<TestSnapshot>(blank_, 1, c.bitmaps, log);
    SnapshotBitmapOptions options;
    options.candidateKinds = 1u << kFSFAT16;
    const Common::Error e = InitSnapshotBitmap(entries, options);
    EXPECT_EQ(e.GetCode(), c.expected);
    if (c.bitmaps) continue;
    // Without bitmap support every sector counts as used.
    ASSERT_EQ(log.told.size(), 1u);
    EXPECT_EQ(log.told[0].firstDataSector, 0u);
    EXPECT_EQ(log.told[0].sectorsPerBlock, 1u);
    EXPECT_EQ(log.told[0].bitCount, 2048u);
    EXPECT_EQ(log.told[0].setBits, kNoBitmap);
    EXPECT_TRUE(entries[0].image);
  }
  std::vector<SnapshotBitmapEntry> none;
  EXPECT_EQ(InitSnapshotBitmap(none, {}).GetCode(), Msg::Id::ResizerInternalError);
}

TEST_F(SnapshotBitmaps, TheRefinementReadsTheBlocksUsedInBothAndForgetsThem) {
  SnapshotLog log;
  TestSnapshot volume(fat_, 1, true, log);
  Bitmap snapshot, fs;
  snapshot.Create(16);
  snapshot.SetRange(0, 10, true);
  fs.Create(16);
  for (const std::uint32_t b : {2u, 3u, 4u, 7u, 12u}) fs.Set(b, true);
  UpdateSnapshotBitmap(volume, 4, 100, snapshot, fs);
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> reads = {{108, 12}, {128, 4}};
  EXPECT_EQ(log.nullReads, reads);
  for (std::uint32_t b = 0; b < 16; ++b) {
    const bool kept = b < 10 && b != 2 && b != 3 && b != 4 && b != 7;
    EXPECT_EQ(snapshot.IsSet(b), kept) << b;
  }
  EXPECT_EQ(fs.BitCount(), 0u);
}

// The blocks (clusters from 2, counted from 0) that mshowfat lists for the
// items of a FAT volume.
std::set<std::uint32_t> BlocksByMtools(const fs::path& volume, const std::vector<std::string>& paths) {
  std::vector<std::string> argv = {"mshowfat", "-i", volume.string()};
  for (const std::string& p : paths) argv.push_back("::" + p);
  const std::string out = testkit::RunOk(argv);
  std::set<std::uint32_t> blocks;
  const std::regex range("<(\\d+)(?:-(\\d+))?>");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), range); it != std::sregex_iterator(); ++it) {
    const std::uint32_t first = std::stoul((*it)[1]);
    const std::uint32_t last = (*it)[2].matched ? std::stoul((*it)[2]) : first;
    for (std::uint32_t c = first; c <= last; ++c) blocks.insert(c - 2);
  }
  return blocks;
}

// A filter that leaves one folder out and keeps everything else.
class LeaveOutFolder : public BackupFileFilter {
 public:
  explicit LeaveOutFolder(std::string folder) : folder_(std::move(folder)) {}
  std::int32_t Filter(const char16_t* path) override {
    std::string narrow;
    for (const char16_t* p = path; *p; ++p) narrow.push_back(static_cast<char>(*p));
    asked.push_back(narrow);
    return narrow == "7" + folder_ ? kFilterLeaveOut : kFilterKeepAndDescend;
  }
  std::vector<std::string> asked;

 private:
  std::string folder_;
};

// With a filter, the blocks of what it keeps are read ahead through the
// snapshot and leave the image's bitmap: the image keeps the used blocks of
// the folder the filter left out, as mtools lists them. A snapshot without
// bitmaps is not walked.
TEST_F(SnapshotBitmaps, TheRefinementLeavesTheLeftOutFilesInTheImageBitmap) {
  // The folder with the most items below it.
  const std::vector<testkit::FatListing> listing = testkit::ListFat(fat_);
  std::string folder;
  std::size_t most = 0;
  for (const testkit::FatListing& d : listing) {
    if (!d.directory) continue;
    const std::size_t below = std::count_if(listing.begin(), listing.end(), [&](const testkit::FatListing& e) {
      return e.path.rfind(d.path + "/", 0) == 0;
    });
    if (below > most) {
      most = below;
      folder = d.path;
    }
  }
  ASSERT_GE(most, 2u);
  std::vector<std::string> leftOutPaths = {folder};
  for (const testkit::FatListing& e : listing) {
    if (e.path.rfind(folder + "/", 0) == 0 && (e.directory || e.size != 0)) leftOutPaths.push_back(e.path);
  }
  const std::set<std::uint32_t> leftOut = BlocksByMtools(fat_, leftOutPaths);
  ASSERT_FALSE(leftOut.empty());

  SnapshotLog walked, plain;
  std::vector<SnapshotBitmapEntry> entries(2);
  entries[0].volume = std::make_unique<TestSnapshot>(fat_, 1, true, walked);
  entries[0].startId = 7;
  entries[1].volume = std::make_unique<TestSnapshot>(fat_, 2, false, plain);
  LeaveOutFolder filter(folder);
  SnapshotBitmapOptions options;
  options.candidateKinds = 1u << kFSFAT16;
  options.visitor = &filter;
  const Common::Error e = InitSnapshotBitmap(entries, options);
  ASSERT_TRUE(e.IsOk()) << std::hex << e.GetCode();

  // Every path the filter saw starts with the start id; nothing below the
  // left-out folder was asked.
  ASSERT_FALSE(filter.asked.empty());
  for (const std::string& path : filter.asked) {
    EXPECT_EQ(path.rfind("7/", 0), 0u) << path;
    EXPECT_NE(path.rfind("7" + folder + "/", 0), 0u) << path;
  }
  // The snapshot was told every used block before the walk.
  ASSERT_EQ(walked.told.size(), 1u);
  const std::uint64_t used = walked.told[0].setBits;
  const std::uint64_t dataStart = walked.told[0].firstDataSector;
  // The image keeps exactly the left-out blocks.
  const Bitmap& image = entries[0].image->UsedBlocks();
  std::set<std::uint32_t> kept;
  for (std::uint32_t b = 0; b < image.BitCount(); ++b) {
    if (image.IsSet(b)) kept.insert(b);
  }
  EXPECT_EQ(kept, leftOut);
  // The read-ahead covered the other used blocks, each once, none of the
  // left-out folder's.
  std::set<std::uint32_t> read;
  for (const auto& [first, count] : walked.nullReads) {
    ASSERT_GE(first, dataStart);
    ASSERT_EQ((first - dataStart) % 4, 0u);
    ASSERT_EQ(count % 4, 0u);
    for (std::uint64_t b = (first - dataStart) / 4; b < (first - dataStart + count) / 4; ++b) {
      EXPECT_TRUE(read.insert(static_cast<std::uint32_t>(b)).second) << b;
      EXPECT_FALSE(leftOut.count(static_cast<std::uint32_t>(b))) << b;
    }
  }
  EXPECT_EQ(read.size() + leftOut.size(), used);
  // The snapshot without bitmaps: every sector used, no walk.
  EXPECT_TRUE(plain.nullReads.empty());
  ASSERT_EQ(plain.told.size(), 1u);
  EXPECT_EQ(plain.told[0].setBits, kNoBitmap);
}

TEST_F(SnapshotBitmaps, TheEmulationReadsItsPartitionOnly) {
  const fs::path disk = *dir_ / "disk.img";
  testkit::MakeSparseFile(disk, 64 * 512);
  std::vector<std::uint8_t> marks(64 * 512);
  for (std::size_t s = 0; s < 64; ++s) std::memset(marks.data() + s * 512, static_cast<int>(s), 512);
  testkit::WriteBytes(disk, 0, marks.data(), marks.size());
  testkit::ImageDisk base(disk);
  PartitionParameters partition;
  partition.disk = &base;
  partition.startSector = 10;
  partition.partitionSectors = 20;
  SnapshotEmulation emulation(partition);
  EXPECT_EQ(emulation.GetSize(), 19u);
  EXPECT_FALSE(emulation.IsBitmapSupported());
  EXPECT_TRUE(emulation.Control(kSnapshotPrepare).IsOk());
  std::vector<std::uint8_t> buffer(2 * 512);
  ASSERT_TRUE(emulation.IoOp(Fdisk::kIoRead, 18, buffer.data(), 2).IsOk());
  EXPECT_EQ(buffer[0], 28);
  EXPECT_EQ(buffer[512], 29);
  EXPECT_TRUE(emulation.IoOp(Fdisk::kIoRead, 5, nullptr, 0).IsOk());
  // Past the partition's end, and any write.
  EXPECT_EQ(emulation.IoOp(Fdisk::kIoRead, 19, buffer.data(), 2).GetCode(), Msg::Id::ResizerInternalError);
  EXPECT_EQ(emulation.IoOp(Fdisk::kIoWrite, 0, buffer.data(), 1).GetCode(), Msg::Id::ResizerInternalError);
  EXPECT_EQ(testkit::ReadBytes(disk, 0, marks.size()), marks);
  EXPECT_EQ(base.Writes(), 0u);
}

}  // namespace
}  // namespace resizer::snapshot_bitmap_test
