// Split through the façade on drive-table images: a FAT32 partition made by
// sfdisk, mkfs.fat and mtools loses a chosen folder to a new partition cut
// out behind it; sleuthkit reads both back byte for byte, sfdisk and
// fsck.fat -n judge the table and the file systems.
#include "core/da_api/operation/split_operation.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "core/da_api/commit.h"
#include "core/da_api/context.h"
#include "core/da_api/merge_split.h"
#include "core/da_api/operation/facade_operations.h"
#include "core/da_api/operation/tests/driver_volume.h"
#include "core/da_api/tests/facade_fixture.h"
#include "core/fdisk/volumelock.h"
#include "core/file/filesys/mount/mount.h"
#include "core/platform/drvgate/drvgate_test.h"
#include "testing/fat_images.h"
#include "testing/images.h"

namespace split_test {
namespace {

using namespace parter_operation;

constexpr std::uint64_t kSectorsPerMiB = testkit::kMiB / 512;
constexpr std::uint64_t kFirst = 2048;


class SplitTest : public FacadeTest {
 protected:
  void TearDown() override {
    DaSetErrorHook(nullptr);
    optest::FacadeErrors().clear();
    FacadeTest::TearDown();
  }

  // One FAT32 partition of `sectors` at 1 MiB on a disk with `tail` MiB free
  // behind it.
  void MakeDisk(std::uint64_t sectors, std::uint64_t tailMiB, const std::map<std::string, std::string>& files,
                bool ntfs = false, int clusterSectors = 0) {
    image_ = dir_ / "disk.img";
    sectors_ = sectors;
    testkit::MakeSparseFile(image_, kFirst * 512 + sectors * 512 + tailMiB * testkit::kMiB);
    testkit::WriteMbrTable(image_, {{kFirst, sectors, ntfs ? "7" : "c"}});
    const auto volume = dir_ / "part.vol";
    if (ntfs) {
      testkit::MakeNtfs(volume, sectors * 512, "WHOLE", kFirst);
      testkit::ApplyNtfsFiles(volume, files);
    } else {
      testkit::MakeFatVolume(volume, {sectors * 512, 32, clusterSectors, 2, "WHOLE", kFirst});
      testkit::AddFatFiles(volume, files);
    }
    testkit::CopyInto(image_, kFirst * 512, volume);
    Drives("image " + image_.string() + " bus=usb\n");
    Start();
    id_ = SelectStart(kFirst);
    ASSERT_NE(id_, 0u);
  }

  std::unique_ptr<Split> NewSplit(float fraction) { return optest::NewSplit(id_, u"GO", fraction); }

  // Both checks, then the commit; the new partition's id.
  std::uint64_t CheckAndCommit(float fraction, std::unique_ptr<Split>& commit) {
    return optest::CheckAndCommitSplit(id_, u"GO", fraction, commit, lastError_);
  }

  // Two partitions side by side from 1 MiB that share the area, both sound
  // (fsck.fat -n, or ntfsfix -n and ntfsresize --check), the chosen files in
  // the new one byte for byte and gone from the partition.
  void ExpectSplitResult(bool ntfs, const std::map<std::string, std::string>& files, std::uint64_t area) {
    testkit::TableDump table;
    ASSERT_NO_FATAL_FAILURE(optest::ExpectSplitTable(image_, kFirst, area, table));
    const auto& part = table.partitions[0];
    const auto& added = table.partitions[1];
    for (const auto& p : {part, added}) optest::ExpectPartitionSound(ntfs, image_, p.start, p.size, dir_.path());
    optest::ExpectSplitFiles(image_, part.start, added.start, files);
  }

  // The partition took its smallest length and `fraction` of the room the
  // two smallest lengths leave in the area; the new one the rest. The
  // smallest lengths are read now, after the resizes: a file system's own
  // tables follow its size, and the disk rounds a partition to its
  // alignment, so the lengths may miss the share by up to 1 MiB.
  void ExpectShare(float fraction, std::uint64_t area) {
    const testkit::TableDump table = testkit::ReadTable(image_);
    ASSERT_EQ(table.partitions.size(), 2u);
    std::uint64_t minimum[2] = {};
    for (int i = 0; i < 2; ++i) {
      facade::Select(SelectStart(table.partitions[i].start));
      ASSERT_TRUE(facade::Initialise());
      minimum[i] = facade::Get(DaProp::kMinimum);
      facade::Flush();
      ASSERT_NE(minimum[i], 0u);
    }
    const split_sizes::FinalLengths wanted = split_sizes::Final(area, minimum[0], minimum[1], fraction);
    const auto near = [](std::uint64_t got, std::uint64_t want) { return got + 2048 >= want && got <= want + 2048; };
    EXPECT_TRUE(near(table.partitions[0].size, wanted.partition))
        << table.partitions[0].size << " for " << wanted.partition << " (smallest " << minimum[0] << ")";
    EXPECT_TRUE(near(table.partitions[1].size, wanted.added))
        << table.partitions[1].size << " for " << wanted.added << " (smallest " << minimum[1] << ")";
  }

  std::filesystem::path image_;
  Common::Error lastError_;
  std::uint64_t sectors_ = 0;
  std::uint64_t id_ = 0;
};

std::map<std::string, std::string> Files() {
  std::map<std::string, std::string> files;
  for (const auto& [name, data] : testkit::SampleFiles(12, 400000, 3)) files["GO/" + name] = data;
  for (const auto& [name, data] : testkit::SampleFiles(6, 200000, 4)) files["KEEP/" + name] = data;
  const auto noise = testkit::NoiseBytes(9 * testkit::kMiB, 5);
  files["GO/SUB/BIG.BIN"] = std::string(noise.begin(), noise.end());
  files["TOP.TXT"] = "stays at the top";
  return files;
}

// Ten files of about 6 MiB under GO/ and 8 MiB under KEEP/: in a 128 MiB
// partition, more than the new partition can take before it grows.
std::map<std::string, std::string> MoreThanTheNewPartitionTakes() {
  std::map<std::string, std::string> files;
  for (int i = 0; i < 10; ++i) {
    const auto noise = testkit::NoiseBytes(6 * testkit::kMiB + 1000 * i, 20 + i);
    files["GO/PART" + std::to_string(i) + ".BIN"] = testkit::AsText(noise);
  }
  const auto kept = testkit::NoiseBytes(8 * testkit::kMiB, 40);
  files["KEEP/KEPT.BIN"] = testkit::AsText(kept);
  return files;
}

// A chosen folder moves into the new partition, on FAT32 (judged by fsck.fat)
// and on NTFS (judged by ntfsresize --check); sleuthkit reads every file back.
class SplitEachFs : public SplitTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SplitEachFs, ChosenFolderMovesIntoTheNewPartition) {
  const bool ntfs = GetParam();
  const auto files = Files();
  MakeDisk(160 * kSectorsPerMiB, 8, files, ntfs);
  std::unique_ptr<Split> split;
  const std::uint64_t made = CheckAndCommit(0.75f, split);
  EXPECT_NE(made, 0u);
  EXPECT_EQ(split->GetStatus(), ListStatus::kAllMoved);
  for (const Common::Error& e : optest::FacadeErrors()) ADD_FAILURE() << std::hex << e.GetCode();
  EXPECT_TRUE(lastError_.IsOk()) << std::hex << lastError_.GetCode();

  ExpectSplitResult(ntfs, files, split->Area());
  ExpectShare(0.75f, split->Area());
}

// The chosen folder holds more than the new partition can take at first:
// while the files move, the partition shrinks to what it still holds and the
// new partition grows down into the room, once or more.
TEST_P(SplitEachFs, NewPartitionGrowsWhileFilesMove) {
  const bool ntfs = GetParam();
  const auto files = MoreThanTheNewPartitionTakes();
  MakeDisk(128 * kSectorsPerMiB, 8, files, ntfs);
  std::unique_ptr<Split> split;
  const std::uint64_t made = CheckAndCommit(0.5f, split);
  EXPECT_NE(made, 0u);
  EXPECT_EQ(split->GetStatus(), ListStatus::kAllMoved);
  EXPECT_GE(split->ResizeCount(), 1u);
  for (const Common::Error& e : optest::FacadeErrors()) ADD_FAILURE() << std::hex << e.GetCode();

  ExpectSplitResult(ntfs, files, split->Area());
  ExpectShare(0.5f, split->Area());
}

INSTANTIATE_TEST_SUITE_P(Fat32AndNtfs, SplitEachFs, ::testing::Bool());

// The disk refuses the writes of the resize that the filling new partition
// needs halfway through: the split stops with status 16, and each chosen
// file is whole on exactly one side of a table that sfdisk and both file
// systems that fsck.fat find sound.
TEST_F(SplitTest, AResizeWhoseWritesFailWhileFilesMoveKeepsEachFileWholeOnOneSide) {
  const auto files = MoreThanTheNewPartitionTakes();
  MakeDisk(128 * kSectorsPerMiB, 8, files);
  // The carve leaves the partition about 76 MiB long and puts the new one
  // behind it; from 70 MiB on the partition then holds nothing. Its shrink
  // to what it still holds leaves that room alone, while the new
  // partition's growth down over it has to write there.
  drvgate::test::SetFailingWrites(image_.string(), kFirst + 70 * kSectorsPerMiB, 4 * kSectorsPerMiB);
  std::unique_ptr<Split> split;
  EXPECT_EQ(CheckAndCommit(0.5f, split), 0u);
  drvgate::test::SetFailingWrites(image_.string(), 0, 0);
  EXPECT_EQ(split->GetStatus(), OperationStatus::kResizeFailed);
  EXPECT_EQ(split->ResizeCount(), 0u);
  // The flush reports the failed write, the split that it stopped.
  ASSERT_EQ(optest::FacadeErrors().size(), 2u);
  EXPECT_EQ(optest::FacadeErrors()[0].GetCode(), 0x70004u);
  EXPECT_EQ(optest::FacadeErrors()[1].GetCode(), 0x70008u);

  const testkit::TableDump table = testkit::ReadTable(image_);
  ASSERT_EQ(table.partitions.size(), 2u);
  EXPECT_EQ(table.partitions[0].start, kFirst);
  // The partition shrank on the disk; the new partition did not grow.
  EXPECT_LT(table.partitions[0].size, 70 * kSectorsPerMiB);
  EXPECT_GE(table.partitions[1].start, kFirst + 74 * kSectorsPerMiB);
  EXPECT_LE(table.partitions[0].start + table.partitions[0].size, table.partitions[1].start);
  EXPECT_LE(table.partitions[1].start + table.partitions[1].size, kFirst + (128 + 8) * kSectorsPerMiB);
  EXPECT_TRUE(testkit::VerifyMbr(image_).ok);
  for (const auto& p : table.partitions) {
    const auto check = testkit::CheckFatAt(image_, p.start, p.size, dir_.path());
    EXPECT_TRUE(check.ok) << p.start << ": " << check.output;
  }
  const auto left = testkit::ReadAllFiles(image_, table.partitions[0].start);
  const auto added = testkit::ReadAllFiles(image_, table.partitions[1].start);
  std::size_t moved = 0;
  for (const auto& [path, data] : files) {
    const bool there = added.count(path) != 0, here = left.count(path) != 0;
    EXPECT_NE(there, here) << path;
    const auto& side = there ? added : left;
    if (there || here) EXPECT_TRUE(side.at(path) == data) << path;
    if (there) ++moved;
  }
  EXPECT_GT(moved, 0u);
  EXPECT_LT(moved, 10u);
  EXPECT_EQ(left.count("KEEP/KEPT.BIN"), 1u);
  EXPECT_EQ(left.size() + added.size(), files.size());
}

// An NTFS partition whose chosen folder holds a sparse file: `sparseMiB`
// long with four bytes of data (wimapply keeps it sparse), beside 10 MiB of
// other data. The files as they read.
std::map<std::string, std::string> SparseNtfsFiles(std::uint64_t sparseMiB) {
  std::string sparse(sparseMiB * testkit::kMiB, '\0');
  sparse.replace(0, 4, "head");
  const auto kept = testkit::NoiseBytes(10 * testkit::kMiB, 40);
  return {{"GO/S.BIN", sparse}, {"KEEP/K.BIN", std::string(kept.begin(), kept.end())}};
}

// One NTFS partition of `mib` MiB at 1 MiB filling its disk, its files put
// there by wimapply from a folder in which trailing zeros of a file are a
// hole (wimapply keeps such a file sparse).
class SplitNtfsTreeTest : public SplitTest {
 protected:
  void MakeTreeDisk(const std::map<std::string, std::string>& files, std::uint64_t mib = 80) {
    image_ = dir_ / "disk.img";
    sectors_ = mib * kSectorsPerMiB;
    testkit::MakeSparseFile(image_, kFirst * 512 + sectors_ * 512);
    testkit::WriteMbrTable(image_, {{kFirst, sectors_, "7"}});
    const auto volume = dir_ / "part.vol";
    testkit::MakeNtfs(volume, sectors_ * 512, "WHOLE", kFirst);
    const auto tree = dir_ / "tree";
    for (const auto& [path, data] : files) {
      std::filesystem::create_directories((tree / path).parent_path());
      const std::size_t end = data.find_last_not_of('\0') + 1;
      testkit::WriteFile(tree / path, data.substr(0, end));
      std::filesystem::resize_file(tree / path, data.size());  // the rest a hole
    }
    const auto wim = dir_ / "tree.wim";
    testkit::RunOk({testkit::FindTool("wimcapture"), tree.string(), wim.string(), "--compress=none"});
    testkit::RunOk({testkit::FindTool("wimapply"), wim.string(), "1", volume.string()});
    testkit::CopyInto(image_, kFirst * 512, volume);
    volume_ = volume;
    Drives("image " + image_.string() + " bus=usb\n");
    Start();
    id_ = SelectStart(kFirst);
    ASSERT_NE(id_, 0u);
  }
  std::filesystem::path volume_;
};

// Less than 23 MiB free in the whole region: the second check stops before
// it gathers anything, and nothing is written.
TEST_F(SplitNtfsTreeTest, TooLittleRoomInTheRegionStopsBeforeGathering) {
  const auto big = testkit::NoiseBytes(52 * testkit::kMiB, 41);
  const auto kept = testkit::NoiseBytes(10 * testkit::kMiB, 42);
  MakeTreeDisk({{"GO/BIG.BIN", std::string(big.begin(), big.end())},
                {"KEEP/K.BIN", std::string(kept.begin(), kept.end())}});
  const std::string before = testkit::Sha256File(image_);
  auto check = NewSplit(0.5f);
  const Common::Error first = check->Check(true);
  ASSERT_TRUE(first.IsOk()) << std::hex << first.GetCode();
  EXPECT_LT(check->Layout(2).free * 512, 23 * testkit::kMiB);
  const Common::Error second = check->Check(false);
  EXPECT_EQ(second.GetCode(), 0x2160020u) << std::hex << second.GetCode();
  EXPECT_EQ(check->GetStatus(), OperationStatus::kBelowMinimum);
  EXPECT_EQ(check->List(), nullptr);  // nothing gathered
  check.reset();
  FlushMountMap();
  EXPECT_EQ(testkit::Sha256File(image_), before);
}

class SplitSparseTest : public SplitNtfsTreeTest, public ::testing::WithParamInterface<std::uint64_t> {};

// A sparse file is written out whole on the new partition. One that the
// area could not hold then is refused by the second check before anything
// is written (counted by what it holds, it would pass, and the moves would
// stop halfway through it, its blocks in two partitions); one that fits
// moves byte for byte.
TEST_P(SplitSparseTest, ASparseFileCountsAtItsWholeLength) {
  const std::uint64_t sparseMiB = GetParam();
  const bool fits = sparseMiB < 40;
  const auto files = SparseNtfsFiles(sparseMiB);
  MakeTreeDisk(files);
  const std::string info = testkit::RunOk({testkit::FindTool("ntfsinfo"), "-F", "/GO/S.BIN", volume_.string()});
  ASSERT_NE(info.find("SPARSE_FILE"), std::string::npos) << info;
  if (!fits) {
    const std::string before = testkit::Sha256File(image_);
    auto check = NewSplit(0.5f);
    const Common::Error first = check->Check(true);
    EXPECT_TRUE(first.IsOk()) << std::hex << first.GetCode();
    const Common::Error second = check->Check(false);
    EXPECT_EQ(second.GetCode(), 0x2160020u) << std::hex << second.GetCode();
    EXPECT_EQ(check->GetStatus(), OperationStatus::kBelowMinimum);
    check.reset();
    FlushMountMap();
    EXPECT_EQ(testkit::Sha256File(image_), before);
    return;
  }
  std::unique_ptr<Split> split;
  EXPECT_NE(CheckAndCommit(0.5f, split), 0u);
  EXPECT_EQ(split->GetStatus(), ListStatus::kAllMoved);
  for (const Common::Error& e : optest::FacadeErrors()) ADD_FAILURE() << std::hex << e.GetCode();
  ExpectSplitResult(true, files, split->Area());
}

INSTANTIATE_TEST_SUITE_P(Lengths, SplitSparseTest, ::testing::Values(24, 100),
                         [](const ::testing::TestParamInfo<std::uint64_t>& length) {
                           return "Sparse" + std::to_string(length.param) + "MiB";
                         });

// The whole road: the façade's split commands plan the split with the
// journal on, and the commit replays them with the operation committing over
// the partition's whole free region.
TEST_F(SplitTest, FacadeCommandsPlanAndCommitTheSplit) {
  const auto files = Files();
  MakeDisk(120 * kSectorsPerMiB, 40, files);
  // The checks tell which part of the free region the split needs.
  std::unique_ptr<std::uint8_t[]> checked;
  {
    auto check = NewSplit(0.25f);
    ASSERT_TRUE(check->Check(true).IsOk());
    ASSERT_TRUE(check->Check(false).IsOk());
    checked.reset(check->GetCheckParams());
  }
  InstallFacadeOperations();
  DaSetProperty(DaProp::kTmp, 0);
  DaSetProperty(DaProp::kId, id_);
  DaSetProperty(DaProp::kSplitInit, 0);
  const std::u16string chosen = u"\\GO";
  DaSetProperty(DaProp::kSplitAddPath, reinterpret_cast<std::uintptr_t>(chosen.c_str()));
  DaSetProperty(DaProp::kSplitParams, reinterpret_cast<std::uintptr_t>(checked.get()));
  DaSetProperty(DaProp::kSplitPercent, 2500);
  DaSetProperty(DaProp::kSplitStart, 0);
  EXPECT_TRUE(DaGetLastError().IsOk()) << std::hex << DaGetLastError().GetCode();
  const Common::Error committed = optest::CommitJournal();
  ASSERT_TRUE(committed.IsOk()) << std::hex << committed.GetCode();

  const testkit::TableDump table = testkit::ReadTable(image_);
  ASSERT_EQ(table.partitions.size(), 2u);
  const auto& part = table.partitions[0];
  const auto& added = table.partitions[1];
  EXPECT_EQ(part.start, kFirst) << testkit::RunOk({"sfdisk", "-d", image_.string()});
  EXPECT_EQ(added.start, part.start + part.size);
  // The area reaches to the end of the free region behind the partition; a
  // quarter of the spare room stays with the partition.
  EXPECT_GT(added.size, part.size);
  EXPECT_TRUE(testkit::CheckFatAt(image_, part.start, part.size, dir_.path()).ok);
  EXPECT_TRUE(testkit::CheckFatAt(image_, added.start, added.size, dir_.path()).ok);
  optest::ExpectSplitFiles(image_, part.start, added.start, files);
}

}  // namespace
}  // namespace split_test
