// The incremental hash of ext volumes made by mke2fs -d and changed with
// debugfs between two backups: which files keep their digest (and report
// their blocks as unchanged), where backup chunks start, and what refuses
// the volume. The used-block bitmap the hash builds is handed out without
// reading the volume again.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <vector>

#include "core/resizer/ext/tests/ext_backup_fixture.h"
#include "core/resizer/library/errors.h"
#include "messages/core_resizer.h"
#include "testing/thrown_code.h"
#include "testing/fixture_cache.h"

namespace resizer::ext_hash_test {
namespace {

namespace fs = std::filesystem;
using namespace ext_tests;
constexpr std::uint64_t kBytes = 8ull << 20;

struct HashRun {
  Bitmap hashed;
  std::vector<std::uint8_t> digests;
  Bitmap unchanged;
  Bitmap metadata, starts;
  Bitmap blocks;
  std::uint64_t readsByBitmap = 0;
};

// One backup's hash of `image` with chunks of `chunk` blocks, after the
// previous one's digests (none when `previous` is null).
HashRun Hash(const fs::path& image, std::uint32_t chunk, const HashRun* previous) {
  testkit::ImageDisk disk(image);
  PartitionParameters record = testkit::PlaceRecord(&disk, 0, kBytes / 512);
  record.candidateKinds = kExtKinds;
  std::unique_ptr<FSProcessor> p = DetectSourceFSProcessor(record);
  p->SetHashOption(chunk);
  HashRun r;
  if (previous) {
    r.hashed.Assign(previous->hashed);
    r.digests = previous->digests;
  }
  const std::uintptr_t args[3] = {reinterpret_cast<std::uintptr_t>(&r.hashed),
                                  reinterpret_cast<std::uintptr_t>(&r.digests),
                                  reinterpret_cast<std::uintptr_t>(&r.unchanged)};
  p->GetIncrementalHash(args);
  const std::uintptr_t fsArgs[2] = {reinterpret_cast<std::uintptr_t>(&r.metadata),
                                    reinterpret_cast<std::uintptr_t>(&r.starts)};
  p->GetFSBitmaps(fsArgs);
  const std::uint64_t before = disk.Reads();
  p->GetBitmap(r.blocks);
  r.readsByBitmap = disk.Reads() - before;
  return r;
}

class ExtHash : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    RegisterExtKinds();
    dir_ = new testkit::TempDir;
    const fs::path tree = dir_->path() / "tree";
    WriteFile(tree / "f40", Pattern(40 * 1024, 1));
    WriteFile(tree / "touched", Pattern(3000, 2));
    WriteFile(tree / "grown", Pattern(5000, 3));
    WriteFile(tree / "same", Pattern(7000, 4));
    WriteFile(tree / "empty", "");
    for (const char* kind : {"ext2", "ext4"})
      testkit::MakeExt(dir_->path() / (std::string(kind) + ".img"), kBytes, {"-t", kind, "-b", "1024"}, tree);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  testkit::ScopedEnv drives_{"CORVANE_DRIVES", "none"};
  static inline testkit::TempDir* dir_ = nullptr;
};

std::uint32_t Inode(const fs::path& image, const std::string& path) {
  return static_cast<std::uint32_t>(std::stoul("0" + StatField(image, path, "Inode")));
}

TEST_F(ExtHash, DigestsFollowMetadataChangesOnly) {
  for (const char* kind : {"ext2", "ext4"}) {
    SCOPED_TRACE(kind);
    const fs::path image = dir_->path() / (std::string(kind) + ".img");
    const HashRun first = Hash(image, 0, nullptr);
    // Every ordinary inode with blocks has a digest (lost+found too); empty
    // files and the reserved inodes (the root among them) have none.
    for (const char* name : {"f40", "touched", "grown", "same", "lost+found"})
      EXPECT_TRUE(first.hashed.IsSet(Inode(image, name) - 1)) << name;
    EXPECT_FALSE(first.hashed.IsSet(Inode(image, "empty") - 1));
    for (std::uint32_t n = 1; n < 11; ++n) EXPECT_FALSE(first.hashed.IsSet(n - 1)) << n;
    EXPECT_EQ(first.digests.size(), std::size_t{first.hashed.CountUsed(0, first.hashed.BitCount())} * 16);
    EXPECT_EQ(first.unchanged.CountUsed(0, first.unchanged.BitCount()), 0u);
    // The hash built the used-block bitmap: handing it out reads nothing.
    EXPECT_EQ(first.readsByBitmap, 0u);
    for (std::uint32_t b : BlocksOf(image, "same")) EXPECT_TRUE(first.blocks.IsSet(b));

    const fs::path changed = dir_->path() / "changed.img";
    testkit::CopyImage(image, changed);
    testkit::Debugfs(changed, "sif /touched atime 12345", true);
    testkit::Debugfs(changed, "fallocate /grown 5 5", true);
    const HashRun second = Hash(changed, 0, &first);
    struct Expect {
      const char* name;
      bool unchanged;
    };
    for (const Expect& e : {Expect{"touched", true}, Expect{"same", true}, Expect{"f40", true}, Expect{"grown", false}})
      for (std::uint32_t b : BlocksOf(changed, e.name)) EXPECT_EQ(second.unchanged.IsSet(b), e.unchanged) << e.name;
    EXPECT_TRUE(second.hashed.IsSet(Inode(changed, "grown") - 1));
  }
}

TEST_F(ExtHash, ChunksStartEverySixteenBlocksOfABlockMap) {
  struct Case {
    const char* kind;
    std::vector<std::uint32_t> starts;  // positions of f40 that begin a chunk
  };
  // ext2: blocks one by one (position 12 follows the indirect block, so it
  // begins a chunk too); ext4: one run from position 0, one start.
  for (const Case& c : {Case{"ext2", {0, 12, 16, 32}}, Case{"ext4", {0}}}) {
    SCOPED_TRACE(c.kind);
    const fs::path image = dir_->path() / (std::string(c.kind) + ".img");
    const HashRun run = Hash(image, 16, nullptr);
    // debugfs blocks lists the indirect block too; stat names it.
    std::vector<std::uint32_t> blocks = BlocksOf(image, "f40");
    const std::string indirect = StatField(image, "f40", "\\(IND\\)");
    if (!indirect.empty()) std::erase(blocks, static_cast<std::uint32_t>(std::stoul(indirect)));
    ASSERT_EQ(blocks.size(), 40u);
    std::vector<std::uint32_t> got;
    for (std::uint32_t pos = 0; pos < blocks.size(); ++pos)
      if (run.starts.IsSet(blocks[pos])) got.push_back(pos);
    EXPECT_EQ(got, c.starts);
  }
}

TEST_F(ExtHash, UsedInodeInTheUnusedTailIsRefused) {
  const fs::path image = dir_->path() / "tail.img";
  testkit::CopyImage(dir_->path() / "ext4.img", image);
  testkit::Debugfs(image, "seti <1000>", true);
  EXPECT_EQ(testkit::ThrownCode([&] { Hash(image, 0, nullptr); }), Msg::Id::ResizerCorruptInodeBitmap);
}

// The orphan list: a file deleted while open (no links) is left out of the
// backup, one whose truncation was not finished (links kept) is hashed as it
// stands; a list that loops or names a reserved inode, and a deleted inode
// still marked in use without being on the list, refuse the volume.
TEST_F(ExtHash, TheOrphanListDecidesWhatIsHashed) {
  struct Case {
    const char* name;
    std::function<std::vector<std::string>(const std::string& deleted, const std::string& truncating)> requests;
    Common::MessageId error;  // 0: hashed, "same" left out and "f40" kept
  };
  const Case cases[] = {
      {"deleted and truncating",
       [](const std::string& d, const std::string& t) {
         return std::vector<std::string>{"unlink /same", "sif <" + d + "> links_count 0", "sif <" + t + "> dtime " + d,
                                         "ssv last_orphan " + t};
       },
       0},
      {"deleted, not on the list",
       [](const std::string& d, const std::string&) {
         return std::vector<std::string>{"unlink /same", "sif <" + d + "> links_count 0"};
       },
       Msg::Id::ResizerCorruptInodeBitmap},
      {"list that loops",
       [](const std::string&, const std::string& t) {
         return std::vector<std::string>{"sif <" + t + "> dtime " + t, "ssv last_orphan " + t};
       },
       Msg::Id::ResizerCorruptInode},
      {"list naming a reserved inode",
       [](const std::string&, const std::string& t) {
         return std::vector<std::string>{"sif <" + t + "> dtime 5", "ssv last_orphan " + t};
       },
       Msg::Id::ResizerCorruptInode},
  };
  const fs::path source = dir_->path() / "ext4.img";
  const std::string deleted = std::to_string(Inode(source, "same"));
  const std::string truncating = std::to_string(Inode(source, "f40"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path image = dir_->path() / "orphans.img";
    testkit::CopyImage(source, image);
    const std::vector<std::uint32_t> sameBlocks = BlocksOf(image, "same");
    for (const std::string& request : c.requests(deleted, truncating)) testkit::Debugfs(image, request, true);
    if (c.error != 0) {
      EXPECT_EQ(testkit::ThrownCode([&] { Hash(image, 0, nullptr); }), c.error);
      continue;
    }
    const HashRun run = Hash(image, 0, nullptr);
    EXPECT_FALSE(run.hashed.IsSet(std::stoul(deleted) - 1));
    EXPECT_TRUE(run.hashed.IsSet(std::stoul(truncating) - 1));
    for (std::uint32_t b : sameBlocks) EXPECT_FALSE(run.blocks.IsSet(b)) << b;
    for (std::uint32_t b : BlocksOf(image, "f40")) EXPECT_TRUE(run.blocks.IsSet(b)) << b;
  }
}

// A volume hashed through its snapshot while the disk access library lists
// one of its files as open (its inode number as the file id): that file gets
// no digest, so the next backup takes it whole; the others get theirs.
class ExtHashOnASnapshot : public ExtOnAUsbDisk {};

TEST_F(ExtHashOnASnapshot, AnOpenFileGetsNoDigest) {
  const fs::path volume = dir_.path() / "volume.img", tree = dir_.path() / "tree";
  WriteFile(tree / "open.bin", Pattern(20000, 1));
  WriteFile(tree / "closed.bin", Pattern(20000, 2));
  testkit::MakeExt(volume, kBytes, {"-t", "ext4", "-b", "1024"}, tree);
  const std::uint32_t open = Inode(volume, "open.bin"), closed = Inode(volume, "closed.bin");
  win_vol_handler* handler = Place(volume);
  ASSERT_NE(handler, nullptr);
  drvgate::test::SetOpenFileIds(image_.string(), kFirstSector, {open});
  std::unique_ptr<Fdisk::SnapshotVolume> snapshot(handler->CreateSnapshotVolume());
  ASSERT_NE(snapshot, nullptr);
  PartitionParameters record = testkit::PlaceRecord(snapshot.get(), 0, kBytes / 512);
  record.candidateKinds = kExtKinds;
  std::unique_ptr<FSProcessor> p = DetectSourceFSProcessor(record);
  Bitmap hashed, unchanged;
  std::vector<std::uint8_t> digests;
  const std::uintptr_t args[3] = {reinterpret_cast<std::uintptr_t>(&hashed),
                                  reinterpret_cast<std::uintptr_t>(&digests),
                                  reinterpret_cast<std::uintptr_t>(&unchanged)};
  p->GetIncrementalHash(args);
  EXPECT_FALSE(hashed.IsSet(open - 1));
  EXPECT_TRUE(hashed.IsSet(closed - 1));
}

}  // namespace
}  // namespace resizer::ext_hash_test
