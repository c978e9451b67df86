// Merge of ext4 partitions through the façade on drive-table images: the
// partitions are made by sfdisk and mke2fs -d, the resizer grows the ext4
// destination over the source, and e2fsck -fn, sfdisk and sleuthkit judge the
// result byte for byte.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/da_api/commit.h"
#include "core/da_api/context.h"
#include "core/da_api/merge_split.h"
#include "core/da_api/operation/merge_operation.h"
#include "core/da_api/operation/tests/driver_volume.h"
#include "core/da_api/tests/facade_fixture.h"
#include "core/fdisk/volumelock.h"
#include "core/file/filesys/mount/mount.h"
#include "testing/ext_images.h"
#include "testing/images.h"

namespace ext_merge_test {
namespace {

using namespace parter_operation;

// Each test builds its volumes as separate files, copies them into one disk image at their
// partition offsets and only then starts the engine, which finds the partitions by start sector.
// One merge object runs the checks and a fresh one commits. Errors come back by two ways, the list
// the façade's hook fills and the last error kept by the fixture. The verdict is then read from
// the image itself with outside tools, not from the engine's own view.
constexpr std::uint64_t kSectorsPerMiB = testkit::kMiB / 512;
// 2048 sectors of 512 bytes put the first partition at 1 MiB.
constexpr std::uint64_t kFirst = 2048;


// An ext4 volume file holding `files` (paths with '/'), made by mke2fs -d.
void MakeExt4(const std::filesystem::path& dir, const std::filesystem::path& volume, std::uint64_t sectors,
              const std::map<std::string, std::string>& files) {
  // The tree is named after the volume (dst.vol gives dst.vol.tree), so two volumes made in one
  // folder never mix their files.
  const auto tree = dir / (volume.filename().string() + ".tree");
  for (const auto& [path, data] : files) {
    std::filesystem::create_directories((tree / path).parent_path());
    // The unnamed stream closes at the end of this statement, so the bytes are in the file before
    // mke2fs reads the tree.
    std::ofstream(tree / path, std::ios::binary) << data;
  }
  // With an empty `files` the loop makes no folder, and mke2fs still needs one to copy from;
  // otherwise this does nothing.
  std::filesystem::create_directories(tree);
  testkit::MakeExt(volume, sectors * 512, {"-t", "ext4"}, tree);
  std::filesystem::remove_all(tree);
}

// The checker takes a volume file, so the partition's sectors are copied out first; the copy goes
// away again before the verdict is returned.
testkit::Verdict CheckExtAt(const std::filesystem::path& image, std::uint64_t start, std::uint64_t sectors,
                            const std::filesystem::path& scratch) {
  const auto volume = scratch / "check.vol";
  testkit::CopyOut(image, start * 512, sectors * 512, volume);
  testkit::Verdict verdict = testkit::CheckExt(volume);
  std::filesystem::remove(volume);
  return verdict;
}

// A merge of partition `sourceId` into the folder MERGED of `destinationId`.
std::unique_ptr<Merge> NewMerge(std::uint64_t destinationId, std::uint64_t sourceId) {
  // The merge gets only its source by a setter; its destination is the partition selected here, so
  // the selection comes before the merge is made.
  DaSetProperty(DaProp::kId, destinationId);
  auto merge = std::make_unique<Merge>(nullptr);
  merge->SetSource(sourceId);
  merge->SetDestinationFolder(u"MERGED");
  return merge;
}

// Both checks of such a merge, the planning one and the final one: the first error.
Common::Error CheckMerge(std::uint64_t destinationId, std::uint64_t sourceId) {
  // Both checks run on the same object, the final one only when planning passed. The object ends
  // here, and callers commit with a merge of their own.
  auto merge = NewMerge(destinationId, sourceId);
  if (Common::Error e = merge->Check(true); e.HasError()) return e;
  return merge->Check(false);
}

// A test sets `image_` and finishes the image's contents before it calls StartOnImage.
class ExtFacadeTest : public FacadeTest {
 protected:
  void TearDown() override {
    // Committing installs the hook and leaves it in place, and the error list is a static that
    // outlives the test; without both resets, one test's errors would count against the next.
    DaSetErrorHook(nullptr);
    optest::FacadeErrors().clear();
    FacadeTest::TearDown();
  }

  // Starts the engine over image_: the ids of the partitions at kFirst and `second` (0 when not found).
  std::pair<std::uint64_t, std::uint64_t> StartOnImage(std::uint64_t second) {
    Drives("image " + image_.string() + " bus=usb\n");
    Start();
    const std::uint64_t destinationId = SelectStart(kFirst);
    return {destinationId, SelectStart(second)};
  }

  // Runs `body` as the façade's commit does and collects the errors.
  template <typename Body>
  std::uint64_t Committing(Body body) {
    return optest::CommitImmediately(body, lastError_);
  }

  std::filesystem::path image_;
  // Replaced by each Committing call, so it tells only of the latest one.
  Common::Error lastError_;
};

TEST_F(ExtFacadeTest, MergeMovesEverythingAndGrowsOverTheSource) {
  const std::uint64_t partSectors = 64 * kSectorsPerMiB;
  // The source starts right where the destination ends: 2048 + 131072 = sector 133120, with no gap
  // to bridge.
  const std::uint64_t second = kFirst + partSectors;
  image_ = dir_ / "disk.img";
  // 16 MiB stay free behind the source, room that the merged partition must not take.
  testkit::MakeSparseFile(image_, (second + partSectors) * 512 + 16 * testkit::kMiB);
  testkit::WriteMbrTable(image_, {{kFirst, partSectors, "83"}, {second, partSectors, "83"}});
  auto files = testkit::SampleFiles(20, 300000, 7);
  files["DIR/SUB/DEEP.TXT"] = "deep";
  files["DIR/BIG.BIN"] = std::string(9 * testkit::kMiB, 'q');
  const auto destination = dir_ / "dst.vol", source = dir_ / "src.vol";
  MakeExt4(dir_.path(), destination, partSectors, {{"OWN.TXT", "destination's own"}});
  MakeExt4(dir_.path(), source, partSectors, files);
  testkit::CopyInto(image_, kFirst * 512, destination);
  testkit::CopyInto(image_, second * 512, source);
  const auto [destinationId, sourceId] = StartOnImage(second);
  ASSERT_TRUE(destinationId != 0 && sourceId != 0);

  const Common::Error checked = CheckMerge(destinationId, sourceId);
  ASSERT_TRUE(checked.IsOk()) << std::hex << checked.GetCode();
  auto merge = NewMerge(destinationId, sourceId);
  EXPECT_EQ(Committing([&] { return merge->Commit(); }), destinationId);
  EXPECT_EQ(merge->GetStatus(), ListStatus::kAllMoved);
  // An error the hook saw fails the test even if the last error is empty by the end.
  for (const Common::Error& e : optest::FacadeErrors()) ADD_FAILURE() << std::hex << e.GetCode();
  EXPECT_TRUE(lastError_.IsOk()) << std::hex << lastError_.GetCode();

  const testkit::TableDump table = testkit::ReadTable(image_);
  ASSERT_EQ(table.partitions.size(), 1u);
  EXPECT_EQ(table.partitions[0].start, kFirst);
  // Exactly both lengths, 262144 sectors: the source's room is taken whole and the free tail is
  // left alone.
  EXPECT_EQ(table.partitions[0].size, 2 * partSectors);
  EXPECT_TRUE(testkit::VerifyMbr(image_).ok);
  const auto check = CheckExtAt(image_, kFirst, 2 * partSectors, dir_.path());
  EXPECT_TRUE(check.ok) << check.output;
  const auto merged = testkit::ReadAllFiles(image_, kFirst);
  EXPECT_EQ(merged.at("OWN.TXT"), "destination's own");
  for (const auto& [path, data] : files) {
    // Source paths keep their folders below the target one: DIR/BIG.BIN becomes
    // MERGED/DIR/BIG.BIN. The assertion comes first because `at` throws on a missing path.
    ASSERT_TRUE(merged.count("MERGED/" + path)) << path;
    // Compared inside EXPECT_TRUE so that a mismatch prints the path and not megabytes of data.
    EXPECT_TRUE(merged.at("MERGED/" + path) == data) << path;
  }
}

// A volume whose journal still holds a committed change is read as recovered:
// the merge moves the files the change made and drops the one it removed,
// whichever side needs the recovery. A journal that cannot be replayed
// refuses the merge before anything is written.
enum class Recovering { kSource, kDestination, kDamagedSource };

// The names are picked by the enumerator's value, so their order must follow that of Recovering.
std::string RecoveringName(const ::testing::TestParamInfo<Recovering>& info) {
  static const char* const kNames[] = {"Source", "Destination", "DamagedSource"};
  return kNames[static_cast<int>(info.param)];
}

class ExtRecoveryMergeTest : public ExtFacadeTest, public ::testing::WithParamInterface<Recovering> {};

TEST_P(ExtRecoveryMergeTest, MergeReadsAVolumeWhoseJournalNeedsRecovery) {
  const Recovering side = GetParam();
  const std::uint64_t partSectors = 32 * kSectorsPerMiB;
  const std::uint64_t second = kFirst + partSectors;
  const std::filesystem::path scratch = dir_.path();
  image_ = scratch / "disk.img";
  testkit::MakeSparseFile(image_, (second + partSectors) * 512 + testkit::kMiB);
  testkit::WriteMbrTable(image_, {{kFirst, partSectors, "83"}, {second, partSectors, "83"}});
  const auto destination = scratch / "dst.vol", source = scratch / "src.vol";
  // GONE.TXT is removed only by the change logged for the destination; in the source case it stays
  // and is expected in the result.
  MakeExt4(scratch, destination, partSectors, {{"OWN.TXT", "destination's own"}, {"GONE.TXT", "removed"}});
  auto files = testkit::SampleFiles(12, 200000, 11);
  files["DIR/OLD.BIN"] = std::string(300000, 'o');
  MakeExt4(scratch, source, partSectors, files);
  const auto logged = scratch / "logged.bin";
  testkit::WriteFile(logged, std::string(150000, 'j') + "logged");
  if (side == Recovering::kDestination) {
    testkit::LogUnappliedExtChange(destination, {"write " + logged.string() + " /LOGGED.BIN", "rm /GONE.TXT"});
  } else {
    testkit::LogUnappliedExtChange(source, {"write " + logged.string() + " /DIR/LOGGED.BIN", "rm /DIR/OLD.BIN"});
  }
  if (side == Recovering::kDamagedSource) {
    // The journal superblock records an error: recovery must not go on.
    const std::uint64_t journalBlock = std::stoull(testkit::Debugfs(source, "bmap <8> 0"));
    // Inode 8 is the ext journal, and its block 0 holds the journal superblock. Byte 35 is the
    // lowest byte of the big-endian error field at offset 32, so the flip turns an error of 0 into
    // 5.
    const std::uint64_t at = journalBlock * testkit::ExtBlockSize(source) + 35;
    std::uint8_t byte = testkit::ReadBytes(source, at, 1)[0] ^ 0x05;
    testkit::WriteBytes(source, at, &byte, 1);
  }
  // Copied only now, so that the image carries the logged change and the damage.
  testkit::CopyInto(image_, kFirst * 512, destination);
  testkit::CopyInto(image_, second * 512, source);
  // Hashed before the engine starts, so a write made while it opens the disk would show as well.
  const std::string before = testkit::Sha256File(image_);
  const auto [destinationId, sourceId] = StartOnImage(second);
  ASSERT_TRUE(destinationId != 0 && sourceId != 0);
  if (side == Recovering::kDamagedSource) {
    auto merge = NewMerge(destinationId, sourceId);
    const Common::Error checked = merge->Check(true);
    EXPECT_TRUE(checked.HasError());
    // Reached only if the check wrongly passed: the commit itself must then refuse, and the hash
    // below must still match.
    if (!checked.HasError()) EXPECT_EQ(Committing([&] { return merge->Commit(); }), 0u);
    EXPECT_EQ(testkit::Sha256File(image_), before);
  } else {
    // The expected files come from the volume files, apart from the image the engine works on.
    const auto expectedDestination = testkit::RecoveredExtFiles(destination);
    const auto expectedSource = testkit::RecoveredExtFiles(source);
    const Common::Error checked = CheckMerge(destinationId, sourceId);
    ASSERT_TRUE(checked.IsOk()) << std::hex << checked.GetCode();
    // The pending journal is thus not replayed onto the disk by the checks either.
    EXPECT_EQ(testkit::Sha256File(image_), before);  // checking writes nothing
    auto merge = NewMerge(destinationId, sourceId);
    EXPECT_EQ(Committing([&] { return merge->Commit(); }), destinationId);
    EXPECT_EQ(merge->GetStatus(), ListStatus::kAllMoved);
    for (const Common::Error& e : optest::FacadeErrors()) ADD_FAILURE() << std::hex << e.GetCode();
    const auto check = CheckExtAt(image_, kFirst, 2 * partSectors, scratch);
    EXPECT_TRUE(check.ok) << check.output;
    const auto merged = testkit::ReadAllFiles(image_, kFirst);
    std::map<std::string, std::string> expected = expectedDestination;
    for (const auto& [path, data] : expectedSource) expected["MERGED/" + path] = data;
    // The loop below finds only missing or changed files; the count also catches a removed one,
    // such as DIR/OLD.BIN, that came back.
    EXPECT_EQ(merged.size(), expected.size());
    for (const auto& [path, data] : expected) {
      ASSERT_TRUE(merged.count(path)) << path;
      EXPECT_TRUE(merged.at(path) == data) << path;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sides, ExtRecoveryMergeTest,
                         ::testing::Values(Recovering::kSource, Recovering::kDestination, Recovering::kDamagedSource),
                         RecoveringName);

}  // namespace
}  // namespace ext_merge_test
