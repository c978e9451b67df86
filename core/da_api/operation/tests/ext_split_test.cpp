// Split of an ext4 partition through the façade on drive-table images: the
// partition is made by sfdisk and mke2fs -d from a tree with hard links,
// symbolic links, a sparse and a large file; the chosen folder moves into a
// new ext4 partition that the ext format makes behind it. debugfs reads both
// back (rdump, link counts), e2fsck -fn and sfdisk judge the file systems and
// the table.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "core/da_api/commit.h"
#include "core/da_api/context.h"
#include "core/da_api/merge_split.h"
#include "core/da_api/operation/split_operation.h"
#include "core/da_api/operation/tests/driver_volume.h"
#include "core/da_api/tests/facade_fixture.h"
#include "core/fdisk/volumelock.h"
#include "core/file/filesys/mount/mount.h"
#include "testing/ext_images.h"
#include "testing/images.h"

namespace ext_split_test {
namespace {

using namespace parter_operation;
namespace fs = std::filesystem;

constexpr std::uint64_t kSectorsPerMiB = testkit::kMiB / 512;
constexpr std::uint64_t kFirst = 2048;

std::string Noise(std::size_t bytes, std::uint32_t seed) {
  const auto noise = testkit::NoiseBytes(bytes, seed);
  return {noise.begin(), noise.end()};
}

void WriteTreeFile(const fs::path& file, const std::string& bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
}

// The tree the partition starts with: the chosen folder GO with many small
// files, a large and a sparse file, a file with names in two of its folders
// and symbolic links short and long; KEEP and a top-level file stay.
void MakeTree(const fs::path& root) {
  for (int i = 0; i < 40; ++i) WriteTreeFile(root / "GO" / "many" / ("f" + std::to_string(i)), Noise(i * 997, i));
  WriteTreeFile(root / "GO" / "big.bin", Noise(9 * testkit::kMiB + 321, 100));
  {
    std::ofstream sparse(root / "GO" / "sparse.bin", std::ios::binary);
    sparse.seekp(3 * testkit::kMiB);
    sparse << Noise(5000, 101);
    sparse.seekp(6 * testkit::kMiB);
    sparse << Noise(77, 102);
  }
  WriteTreeFile(root / "GO" / "a" / "linked.dat", Noise(70000, 103));
  fs::create_directories(root / "GO" / "b");
  fs::create_hard_link(root / "GO" / "a" / "linked.dat", root / "GO" / "b" / "second-name.dat");
  fs::create_symlink("big.bin", root / "GO" / "short-link");
  fs::create_symlink("a/" + std::string(90, 'x') + "/../linked.dat", root / "GO" / "long-link");
  for (int i = 0; i < 6; ++i) WriteTreeFile(root / "KEEP" / ("k" + std::to_string(i)), Noise(20000 + i, 200 + i));
  WriteTreeFile(root / "TOP.TXT", "stays at the top");
}

class ExtSplitTest : public FacadeTest, public ::testing::WithParamInterface<float> {
 protected:
  void TearDown() override {
    DaSetErrorHook(nullptr);
    optest::FacadeErrors().clear();
    FacadeTest::TearDown();
  }

  // One ext4 partition of `sectors` at 1 MiB, made by mke2fs -d from the
  // tree, with `tailMiB` free behind it. With `logged`, debugfs' `logged`
  // requests are in its journal, not applied (the volume needs recovery),
  // and the tree is what recovery makes of it.
  void MakeDisk(std::uint64_t sectors, std::uint64_t tailMiB, void (*makeTree)(const fs::path&) = MakeTree,
                const std::vector<std::string>& logged = {}) {
    makeTree(dir_ / "tree");
    tree_ = testkit::FolderContents(dir_ / "tree");
    image_ = dir_ / "disk.img";
    testkit::MakeSparseFile(image_, (kFirst + sectors) * 512 + tailMiB * testkit::kMiB);
    testkit::WriteMbrTable(image_, {{kFirst, sectors, "83"}});
    const fs::path volume = dir_ / "part.vol";
    testkit::MakeExt(volume, sectors * 512, {"-t", "ext4"}, dir_ / "tree");
    if (!logged.empty()) {
      testkit::LogUnappliedExtChange(volume, logged);
      tree_ = testkit::RecoveredExtFiles(volume);
    }
    testkit::CopyInto(image_, kFirst * 512, volume);
    fs::remove(volume);
    Drives("image " + image_.string() + " bus=usb\n");
    Start();
    id_ = SelectStart(kFirst);
    ASSERT_NE(id_, 0u);
  }

  // The partition at `start` as a volume file.
  fs::path VolumeAt(std::uint64_t start, std::uint64_t sectors, const std::string& name) {
    const fs::path volume = dir_ / (name + ".vol");
    testkit::CopyOut(image_, start * 512, sectors * 512, volume);
    return volume;
  }

  fs::path image_;
  Common::Error lastError_;
  std::uint64_t id_ = 0;
  std::map<std::string, std::string> tree_;
};

TEST_P(ExtSplitTest, ChosenFolderMovesIntoANewExt4Partition) {
  const float fraction = GetParam();
  MakeDisk(160 * kSectorsPerMiB, 8);
  std::unique_ptr<Split> split;
  EXPECT_NE(optest::CheckAndCommitSplit(id_, u"GO", fraction, split, lastError_), 0u);
  EXPECT_EQ(split->GetStatus(), ListStatus::kAllMoved);
  for (const Common::Error& e : optest::FacadeErrors()) ADD_FAILURE() << std::hex << e.GetCode();
  EXPECT_TRUE(lastError_.IsOk()) << std::hex << lastError_.GetCode();

  // Two Linux partitions side by side that share the area.
  const std::string dump = testkit::RunOk({"sfdisk", "-d", image_.string()});
  SCOPED_TRACE(dump);
  testkit::TableDump table;
  ASSERT_NO_FATAL_FAILURE(optest::ExpectSplitTable(image_, kFirst, split->Area(), table));
  const auto& part = table.partitions[0];
  const auto& added = table.partitions[1];
  int linuxTypes = 0;
  for (std::size_t at = dump.find("type=83"); at != std::string::npos; at = dump.find("type=83", at + 1)) ++linuxTypes;
  EXPECT_EQ(linuxTypes, 2);
  // The data are small beside the area: the fraction of the spare room
  // decides which partition is the larger.
  if (fraction < 0.5f)
    EXPECT_LT(part.size, added.size);
  else
    EXPECT_GT(part.size, added.size);

  const fs::path kept = VolumeAt(part.start, part.size, "kept");
  const fs::path made = VolumeAt(added.start, added.size, "made");
  for (const fs::path& volume : {kept, made}) {
    const testkit::Verdict check = testkit::CheckExt(volume);
    EXPECT_TRUE(check.ok) << volume.filename() << "\n" << check.output;
  }
  const std::string header = testkit::RunOk({"dumpe2fs", "-h", made.string()});
  EXPECT_TRUE(std::regex_search(header, std::regex("Filesystem features:[^\\n]*\\bextent\\b"))) << header;

  // The chosen folder is in the new partition only, every other file in the
  // old one only, each byte for byte (symbolic links by their targets).
  const auto left = testkit::ExtFiles(kept);
  const auto moved = testkit::ExtFiles(made);
  std::string differ;
  for (const auto& [path, data] : tree_) {
    const bool chosen = path.starts_with("GO/");
    const auto& where = chosen ? moved : left;
    const auto& other = chosen ? left : moved;
    const auto it = where.find(path);
    if (it == where.end()) differ += " missing:" + path;
    else if (it->second != data) differ += " changed:" + path;
    if (other.count(path)) differ += " still-there:" + path;
  }
  EXPECT_TRUE(differ.empty()) << differ;
  EXPECT_EQ(left.size() + moved.size(), tree_.size());

  // The two names still share one inode.
  const std::string stat = testkit::Debugfs(made, "stat /GO/b/second-name.dat");
  EXPECT_NE(stat.find("Links: 2"), std::string::npos) << stat;
  const std::string first = testkit::Debugfs(made, "ls -l /GO/a"), second = testkit::Debugfs(made, "ls -l /GO/b");
  std::smatch a, b;
  ASSERT_TRUE(std::regex_search(first, a, std::regex("(\\d+)\\s+100\\d+[^\\n]*linked\\.dat"))) << first;
  ASSERT_TRUE(std::regex_search(second, b, std::regex("(\\d+)\\s+100\\d+[^\\n]*second-name\\.dat"))) << second;
  EXPECT_EQ(a[1].str(), b[1].str());
  fs::remove(kept);
  fs::remove(made);
}

INSTANTIATE_TEST_SUITE_P(QuarterAndThreeQuarters, ExtSplitTest, ::testing::Values(0.25f, 0.75f));

// A partition whose journal still holds a committed change (a file added to
// the chosen folder, one removed from it and one from a folder that stays)
// splits as the recovered volume, both file systems clean after.
TEST_F(ExtSplitTest, SplitsAVolumeWhoseJournalNeedsRecovery) {
  const fs::path logged = dir_ / "logged.bin";
  WriteTreeFile(logged, Noise(150000, 300));
  MakeDisk(96 * kSectorsPerMiB, 8, MakeTree,
           {"write " + logged.string() + " /GO/logged.bin", "rm /GO/many/f3", "rm /KEEP/k1"});
  ASSERT_TRUE(tree_.count("GO/logged.bin"));
  ASSERT_FALSE(tree_.count("KEEP/k1"));
  std::unique_ptr<Split> split;
  EXPECT_NE(optest::CheckAndCommitSplit(id_, u"GO", 0.5f, split, lastError_), 0u);
  EXPECT_EQ(split->GetStatus(), ListStatus::kAllMoved);
  for (const Common::Error& e : optest::FacadeErrors()) ADD_FAILURE() << std::hex << e.GetCode();
  EXPECT_TRUE(lastError_.IsOk()) << std::hex << lastError_.GetCode();
  const testkit::TableDump table = testkit::ReadTable(image_);
  ASSERT_EQ(table.partitions.size(), 2u);
  const fs::path kept = VolumeAt(table.partitions[0].start, table.partitions[0].size, "kept");
  const fs::path made = VolumeAt(table.partitions[1].start, table.partitions[1].size, "made");
  for (const fs::path& volume : {kept, made}) {
    const testkit::Verdict check = testkit::CheckExt(volume);
    EXPECT_TRUE(check.ok) << volume.filename() << "\n" << check.output;
  }
  const auto left = testkit::ExtFiles(kept), moved = testkit::ExtFiles(made);
  optest::ExpectChosenFilesMoved(left, moved, tree_);
  // What the logged change removed stays removed.
  EXPECT_EQ(left.size() + moved.size(), tree_.size());
}

// The chosen folder holds more than the new partition can take at first:
// while the files move, the old file system shrinks and the new one, made by
// the format, grows down into the room (the ext resizer reads and grows it).
TEST_F(ExtSplitTest, NewFileSystemGrowsWhileFilesMove) {
  MakeDisk(128 * kSectorsPerMiB, 8, [](const fs::path& root) {
    for (int i = 0; i < 10; ++i)
      WriteTreeFile(root / "GO" / ("part" + std::to_string(i) + ".bin"), Noise(6 * testkit::kMiB + 1000 * i, 20 + i));
    WriteTreeFile(root / "KEEP" / "kept.bin", Noise(8 * testkit::kMiB, 40));
  });
  std::unique_ptr<Split> split;
  EXPECT_NE(optest::CheckAndCommitSplit(id_, u"GO", 0.5f, split, lastError_), 0u);
  EXPECT_EQ(split->GetStatus(), ListStatus::kAllMoved);
  EXPECT_GE(split->ResizeCount(), 1u);
  for (const Common::Error& e : optest::FacadeErrors()) ADD_FAILURE() << std::hex << e.GetCode();
  EXPECT_TRUE(lastError_.IsOk()) << std::hex << lastError_.GetCode();

  const testkit::TableDump table = testkit::ReadTable(image_);
  ASSERT_EQ(table.partitions.size(), 2u);
  const auto& part = table.partitions[0];
  const auto& added = table.partitions[1];
  EXPECT_EQ(added.start, part.start + part.size);
  EXPECT_EQ(part.size + added.size, split->Area());
  const fs::path kept = VolumeAt(part.start, part.size, "kept");
  const fs::path made = VolumeAt(added.start, added.size, "made");
  for (const fs::path& volume : {kept, made}) {
    const testkit::Verdict check = testkit::CheckExt(volume);
    EXPECT_TRUE(check.ok) << volume.filename() << "\n" << check.output;
  }
  optest::ExpectChosenFilesMoved(testkit::ExtFiles(kept), testkit::ExtFiles(made), tree_);
  fs::remove(kept);
  fs::remove(made);
}

}  // namespace
}  // namespace ext_split_test
