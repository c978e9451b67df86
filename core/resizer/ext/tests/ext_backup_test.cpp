// The used-block bitmaps ext volumes hand to backups: against partclone's
// used ranges of the same volume (ours must lie inside them, and what we
// leave out must be exactly what a restore's fix-up writes anew, as dumpe2fs
// places it), and through a snapshot that collects ext bitmaps from its own
// copies of the block bitmaps.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <sstream>

#include "core/fdisk/ver2/snapshot_volume.h"
#include "core/fdisk/win_snapshot.h"
#include "core/resizer/ext/tests/ext_backup_fixture.h"
#include "core/resizer/library/errors.h"
#include "messages/core_resizer.h"
#include "testing/thrown_code.h"
#include "testing/fixture_cache.h"

namespace resizer::ext_backup_test {
namespace {

namespace fs = std::filesystem;
using namespace ext_tests;

// What dumpe2fs says a restore rebuilds: past group 0, the superblock and
// descriptor copies (with meta_bg the second and last copy of each meta
// group's descriptor block), the reserved descriptor blocks, the inode
// bitmap and table of a group whose inodes were never initialised or the
// never-used tail of its table, and every block of a group whose block
// bitmap was never initialised.
std::set<std::uint64_t> RebuiltBlocks(const fs::path& image) {
  const std::string dump = testkit::RunOk({"dumpe2fs", image.string()});
  std::smatch m;
  const std::uint32_t blockSize = testkit::ExtBlockSize(image);
  std::uint32_t descSize = 32;
  if (std::regex_search(dump, m, std::regex("Group descriptor size:\\s*(\\d+)"))) descSize = std::stoul(m[1]);
  const std::uint32_t perMeta = blockSize / descSize;
  const std::uint32_t inodeSize =
      std::regex_search(dump, m, std::regex("Inode size:\\s*(\\d+)")) ? std::stoul(m[1]) : 128;
  const std::uint32_t inodesPerBlock = blockSize / inodeSize;
  std::set<std::uint64_t> rebuilt;
  const auto range = [&](const std::string& text) {
    const std::size_t dash = text.find('-');
    const std::uint64_t first = std::stoull(text.substr(0, dash));
    const std::uint64_t last = dash == std::string::npos ? first : std::stoull(text.substr(dash + 1));
    for (std::uint64_t b = first; b <= last; ++b) rebuilt.insert(b);
  };
  // One paragraph per group.
  const std::regex group("Group (\\d+): \\(Blocks (\\d+)-(\\d+)\\)([^\\n]*)\\n([\\s\\S]*?)(?=\\nGroup \\d+:|$)");
  for (auto it = std::sregex_iterator(dump.begin(), dump.end(), group); it != std::sregex_iterator(); ++it) {
    const std::uint32_t g = std::stoul((*it)[1]);
    if (g == 0) continue;
    const std::string flags = (*it)[4], body = (*it)[5];
    if (flags.find("BLOCK_UNINIT") != std::string::npos) range((*it)[2].str() + "-" + (*it)[3].str());
    std::smatch f;
    if (std::regex_search(body, f, std::regex("superblock at (\\d+)"))) range(f[1]);
    if (std::regex_search(body, f, std::regex("Group descriptors at (\\d+-\\d+|\\d+)"))) range(f[1]);
    if (std::regex_search(body, f, std::regex("Group descriptor at (\\d+)")) && g % perMeta != 0) range(f[1]);
    if (std::regex_search(body, f, std::regex("Reserved GDT blocks at (\\d+-\\d+|\\d+)"))) range(f[1]);
    std::smatch table;
    if (!std::regex_search(body, table, std::regex("Inode table at (\\d+)-(\\d+)"))) continue;
    const std::uint64_t tableFirst = std::stoull(table[1]), tableLast = std::stoull(table[2]);
    if (flags.find("INODE_UNINIT") != std::string::npos) {
      range(table[1].str() + "-" + table[2].str());
      if (std::regex_search(body, f, std::regex("Inode bitmap at (\\d+)"))) range(f[1]);
    } else if (std::regex_search(body, f, std::regex("(\\d+) unused inodes"))) {
      const std::uint64_t tail = std::min<std::uint64_t>(tableLast - tableFirst + 1, std::stoull(f[1]) / inodesPerBlock);
      for (std::uint64_t b = tableLast + 1 - tail; b <= tableLast; ++b) rebuilt.insert(b);
    }
  }
  return rebuilt;
}

class ExtBackup : public ExtBackupFixture {};

TEST_F(ExtBackup, TheBitmapIsPartclonesUsedBlocksLessWhatARestoreRebuilds) {
  std::uint64_t leftInAll = 0;  // the 4 KiB volume has one group, nothing to leave out
  for (const BackupVolume& v : BackupVolumes()) {
    SCOPED_TRACE(v.name);
    Bitmap ours, filter;
    Backup(Image(v), nullptr, ours, filter);
    const std::uint32_t blockSize = testkit::ExtBlockSize(Image(v));
    const std::vector<bool> theirs = testkit::PartcloneUsedBlocks("partclone.extfs", Image(v), blockSize, ours.BitCount());
    const std::set<std::uint64_t> rebuilt = RebuiltBlocks(Image(v));
    std::string outside, missing;
    std::uint64_t left = 0;
    for (std::uint32_t b = 0; b < ours.BitCount(); ++b) {
      if (ours.IsSet(b) && !theirs[b]) outside += " " + std::to_string(b);
      if (!theirs[b] || ours.IsSet(b)) continue;
      ++left;
      if (!rebuilt.count(b)) missing += " " + std::to_string(b);
    }
    EXPECT_EQ(outside, "") << "blocks we hand out that partclone finds free";
    EXPECT_EQ(missing, "") << "blocks we leave out that no restore rebuilds";
    // Every rebuilt block partclone marks is left out.
    std::uint64_t rebuiltUsed = 0;
    for (const std::uint64_t b : rebuilt) rebuiltUsed += b < theirs.size() && theirs[b];
    EXPECT_EQ(left, rebuiltUsed);
    leftInAll += left;
  }
  EXPECT_GT(leftInAll, 0u);
}

// Unless the caller says it runs the restore's fix-up, the bitmap keeps every
// block the volume uses: a copy of only those blocks, with no fix-up, is a
// whole volume (e2fsck finds it clean, backup superblocks included, and
// every file is there).
TEST_F(ExtBackup, ByDefaultACopyOfTheBitmapNeedsNoFixUp) {
  for (const BackupVolume& v : BackupVolumes()) {
    SCOPED_TRACE(v.name);
    Bitmap blocks;
    {
      testkit::ImageDisk disk(Image(v));
      Open(disk)->GetBitmap(blocks);
    }
    const std::uint32_t blockSize = testkit::ExtBlockSize(Image(v));
    const std::vector<bool> theirs = testkit::PartcloneUsedBlocks("partclone.extfs", Image(v), blockSize, blocks.BitCount());
    const fs::path copy = CopyBlocks(Image(v), blocks);
    // The superblock and descriptor copies and the rest a fix-up would
    // rebuild are in the copy as they are in the volume.
    std::string missing;
    for (const std::uint64_t b : RebuiltBlocks(Image(v)))
      if (b < theirs.size() && theirs[b] &&
          testkit::ReadBytes(copy, b * blockSize, blockSize) != testkit::ReadBytes(Image(v), b * blockSize, blockSize))
        missing += " " + std::to_string(b);
    EXPECT_EQ(missing, "") << "blocks a copy without the fix-up lacks";
    const testkit::Verdict check = testkit::CheckExt(copy);
    EXPECT_TRUE(check.ok) << check.output;
    std::map<std::string, std::string> want = BackupTreeFiles();
    want["drop/hard2"] = want["keep/hard"];
    EXPECT_EQ(Differences(testkit::ExtFiles(copy), want), "");
  }
}

// A snapshot of an image file that collects ext bitmaps (when `collects`)
// from its own sectors, or fails or hands back nothing, as the case asks.
class CollectingSnapshot : public Fdisk::SnapshotVolume {
 public:
  enum class Answer { kFill, kFail, kNothing };
  CollectingSnapshot(const fs::path& image, bool collects, Answer answer)
      : disk_(image), collects_(collects), answer_(answer) {
    SetSectorSize(512);
    SetSize(disk_.GetSize());
  }
  Common::Error IoOp(std::uint32_t op, std::uint64_t first, void* buffer, std::uint64_t count) override {
    return disk_.IoOp(op, first, buffer, count);
  }
  Common::Error Control(std::uint32_t) override { return {}; }
  bool CanCollectExt2Bitmap() override { return collects_; }
  Common::Error CollectExt2Bitmap(const Fdisk::Ext2BitmapRequest& request) override {
    ++collections;
    if (answer_ == Answer::kFail) return Common::Error(CORVANE_HERE, Msg::Id::ResizerCanceled, Msg::ResizerCanceled);
    if (answer_ == Answer::kNothing) return {};
    return Fdisk::CollectExt2BitmapFrom(*this, request);
  }
  int collections = 0;

 private:
  testkit::ImageDisk disk_;
  bool collects_;
  Answer answer_;
};

TEST_F(ExtBackup, ASnapshotCollectsTheSameBitmap) {
  using Answer = CollectingSnapshot::Answer;
  struct Case {
    const char* name;
    bool collects;
    Answer answer;
    bool pendingJournal;
    int collections;
    Common::MessageId error;  // 0: the bitmap equals GetBitmap's
  };
  const Case cases[] = {
      {"collected", true, Answer::kFill, false, 1, 0},
      {"cannot collect", false, Answer::kFill, false, 0, 0},
      {"journal to replay", true, Answer::kFill, true, 0, 0},
      {"collection fails", true, Answer::kFail, false, 1, Msg::Id::ResizerSnapshotFailed},
      {"bitmaps without their metadata", true, Answer::kNothing, false, 1, Msg::Id::ResizerCorruptBlockBitmap},
  };
  for (const BackupVolume& v : BackupVolumes()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(v.name) + ": " + c.name);
      const fs::path image = dir_->path() / "snapshot.img";
      testkit::CopyImage(Image(v), image);
      if (c.pendingJournal) {
        if (v.name == std::string("ext2")) continue;
        testkit::LogUnappliedExtChange(image, {"mkdir /late"});
      }
      Bitmap expected, filter;
      Backup(image, nullptr, expected, filter);
      CollectingSnapshot snapshot(image, c.collects, c.answer);
      PartitionParameters record = testkit::PlaceRecord(&snapshot, 0, kVolumeBytes / 512);
      record.candidateKinds = kExtKinds;
      std::unique_ptr<FSProcessor> p = DetectSourceFSProcessor(record);
      p->SetKeepRebuildableBlocks(false);  // as Backup asks
      Bitmap got;
      EXPECT_EQ(testkit::ThrownCode([&] { p->GetBitmapSnapshot(got); }), c.error);
      EXPECT_EQ(snapshot.collections, c.collections);
      if (c.error != 0) continue;
      ASSERT_EQ(got.BitCount(), expected.BitCount());
      std::string differ;
      for (std::uint32_t b = 0; b < got.BitCount(); ++b)
        if (got.IsSet(b) != expected.IsSet(b)) differ += " " + std::to_string(b);
      EXPECT_EQ(differ, "");
    }
  }
}

// The disk access library's snapshot of a volume that takes a bitmap and
// collects ext bitmaps: the snapshot's bitmap is the live volume's.
class ExtBitmapSnapshots : public drvgate::SnapshotProvider {
 public:
  drvgate::Status CreateVss(const drvgate::VssCreateParams&) override { return drvgate::kSuccess; }
  bool SupportsBitmap(const std::string&, std::uint64_t) override { return true; }
  bool CollectsExt2Bitmap(const std::string&, std::uint64_t) override { return true; }
  drvgate::Status Lock() override { return drvgate::kSuccess; }
  drvgate::Status VssApiStatus(drvgate::VssStatus*) override { return drvgate::kSuccess; }
  std::vector<drvgate::VssStatus> WriterStatuses() override { return {}; }
};

class ExtBackupThroughTheLibrary : public ExtOnAUsbDisk {};

TEST_F(ExtBackupThroughTheLibrary, TheSnapshotsBitmapIsTheVolumes) {
  const fs::path volume = dir_.path() / "volume.img", tree = dir_.path() / "tree";
  for (int i = 0; i < 20; ++i) WriteFile(tree / ("f" + std::to_string(i)), Pattern(3000 * (i + 1), i));
  testkit::MakeExt(volume, 16 * testkit::kMiB, {"-t", "ext4", "-b", "1024", "-O", "^flex_bg"}, tree);
  win_vol_handler* handler = Place(volume);
  ASSERT_NE(handler, nullptr);
  Bitmap expected;
  {
    testkit::ImageDisk disk(volume);
    PartitionParameters record = testkit::PlaceRecord(&disk, 0, fs::file_size(volume) / 512);
    record.candidateKinds = kExtKinds;
    DetectSourceFSProcessor(record)->GetBitmap(expected);
  }
  drvgate::test::SetSnapshotProvider(std::make_shared<ExtBitmapSnapshots>());
  std::unique_ptr<Fdisk::SnapshotVolume> snapshot(handler->CreateSnapshotVolume());
  ASSERT_NE(snapshot, nullptr);
  ASSERT_TRUE(snapshot->Control(kSnapControlBegin | kSnapControlLock).IsOk());
  EXPECT_TRUE(snapshot->CanCollectExt2Bitmap());
  Bitmap got;
  {
    PartitionParameters record = testkit::PlaceRecord(snapshot.get(), 0, fs::file_size(volume) / 512);
    record.candidateKinds = kExtKinds;
    std::unique_ptr<FSProcessor> p = DetectSourceFSProcessor(record);
    EXPECT_EQ(testkit::ThrownCode([&] { p->GetBitmapSnapshot(got); }), 0u);
  }
  ASSERT_TRUE(snapshot->Control(kSnapControlClose).IsOk());
  drvgate::test::SetSnapshotProvider(nullptr);
  ASSERT_EQ(got.BitCount(), expected.BitCount());
  std::string differ;
  for (std::uint32_t b = 0; b < got.BitCount(); ++b)
    if (got.IsSet(b) != expected.IsSet(b)) differ += " " + std::to_string(b);
  EXPECT_EQ(differ, "");
}

}  // namespace
}  // namespace resizer::ext_backup_test
