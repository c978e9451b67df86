// Merge through the façade on a drive-table image: two FAT32 partitions made
// by sfdisk, mkfs.fat and mtools; the moved files are read back with
// sleuthkit and compared byte for byte, the table with sfdisk and the file
// system with fsck.fat -n.
#include "core/da_api/operation/merge_operation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

#include "core/da_api/commit.h"
#include "core/da_api/context.h"
#include "core/da_api/merge_split.h"
#include "core/da_api/operation/facade_operations.h"
#include "core/da_api/operation/tests/driver_volume.h"
#include "core/da_api/tests/facade_fixture.h"
#include "core/fdisk/volumelock.h"
#include "core/file/control_blocks.h"
#include "core/file/filesys/mount/mount.h"
#include "core/platform/drvgate/drvgate_test.h"
#include "testing/fat_driver_mount.h"
#include "testing/fat_images.h"
#include "testing/images.h"

namespace parter_operation {
namespace {

constexpr std::uint64_t kSectorsPerMiB = testkit::kMiB / 512;
constexpr std::uint64_t kFirst = 2048;
constexpr std::uint64_t kPartSectors = 64 * kSectorsPerMiB;
constexpr std::uint64_t kSecond = kFirst + kPartSectors;


class MergeTest : public FacadeTest {
 protected:
  void TearDown() override {
    DaSetErrorHook(nullptr);
    optest::FacadeErrors().clear();
    FacadeTest::TearDown();
  }

  // Destination FAT32 at 1 MiB, the source FAT32 right behind it (or the
  // other way round), 64 MiB each unless given.
  void MakeDisk(const std::map<std::string, std::string>& sourceFiles, const std::string& badFile = {},
                std::uint64_t destinationSectors = kPartSectors, std::uint64_t sourceSectors = kPartSectors,
                const std::string& destinationPad = {}, bool sourceFirst = false, bool ntfs = false) {
    image_ = dir_ / "disk.img";
    destinationStart_ = sourceFirst ? kFirst + sourceSectors : kFirst;
    second_ = sourceFirst ? kFirst : kFirst + destinationSectors;
    sourceSectors_ = sourceSectors;
    testkit::MakeSparseFile(image_, (kFirst + destinationSectors + sourceSectors) * 512 + 16 * testkit::kMiB);
    const std::string type = ntfs ? "7" : "c";
    if (sourceFirst)
      testkit::WriteMbrTable(image_, {{second_, sourceSectors, type}, {destinationStart_, destinationSectors, type}});
    else
      testkit::WriteMbrTable(image_, {{destinationStart_, destinationSectors, type}, {second_, sourceSectors, type}});
    const auto destination = dir_ / "dst.vol", source = dir_ / "src.vol";
    std::map<std::string, std::string> own = {{"OWN.TXT", "destination's own"}};
    if (!destinationPad.empty()) own["PAD.BIN"] = destinationPad;
    if (ntfs) {
      testkit::MakeNtfs(destination, destinationSectors * 512, "DEST", destinationStart_);
      testkit::ApplyNtfsFiles(destination, own);
      testkit::MakeNtfs(source, sourceSectors * 512, "SOURCE", second_);
      testkit::ApplyNtfsFiles(source, sourceFiles);
    } else {
      testkit::MakeFat(destination, destinationSectors * 512, "DEST", 32, destinationStart_);
      testkit::AddFatFiles(destination, own);
      testkit::MakeFat(source, sourceSectors * 512, "SOURCE", 32, second_);
      testkit::AddFatFiles(source, sourceFiles);
    }
    std::vector<std::uint64_t> bad;
    if (!badFile.empty()) {
      // The first sector of the file's data cannot be read on the disk.
      testkit::FatDriverMount mount(source);
      std::unique_ptr<rio_file> file(mount.Root().OpenIO(std::u16string(badFile.begin(), badFile.end()).c_str(), false));
      ASSERT_TRUE(file);
      FileSectorsBlock where;
      file->IOCTL(&where);
      ASSERT_FALSE(file->Failed());
      bad.push_back(second_ + where.startSector);
    }
    testkit::CopyInto(image_, destinationStart_ * 512, destination);
    testkit::CopyInto(image_, second_ * 512, source);
    Drives("image " + image_.string() + " bus=usb\n");
    if (!bad.empty()) drvgate::test::SetBadSectors(image_.string(), bad);
    Start();
    destinationId_ = SelectStart(destinationStart_);
    sourceId_ = SelectStart(second_);
    ASSERT_NE(destinationId_, 0u);
    ASSERT_NE(sourceId_, 0u);
  }

  std::unique_ptr<Merge> NewMerge() {
    DaSetProperty(DaProp::kId, destinationId_);
    auto merge = std::make_unique<Merge>(nullptr);
    merge->SetSource(sourceId_);
    merge->SetDestinationFolder(u"MERGED");
    return merge;
  }

  // The commit as the façade runs it: set calls act on the disks at once.
  std::uint64_t Commit(Merge& merge) {
    return optest::CommitImmediately([&] { return merge.Commit(); }, lastError_);
  }

  std::filesystem::path image_;
  Common::Error lastError_;
  std::uint64_t destinationId_ = 0, sourceId_ = 0;
  std::uint64_t destinationStart_ = kFirst, second_ = kSecond, sourceSectors_ = kPartSectors;
};

std::map<std::string, std::string> SourceFiles() {
  auto files = testkit::SampleFiles(20, 300000, 7);
  files["DIR/SUB/DEEP.TXT"] = "deep";
  files["DIR/BIG.BIN"] = std::string(9 * testkit::kMiB, 'q');
  return files;
}

TEST_F(MergeTest, ChecksThenMovesEverythingAndGrowsOverTheSource) {
  const auto files = SourceFiles();
  MakeDisk(files);
  {
    auto check = NewMerge();
    const Common::Error first = check->Check(true);
    EXPECT_TRUE(first.IsOk()) << first.GetCode();
    EXPECT_TRUE(check->Adjacent());
    EXPECT_TRUE(check->DestinationFirst());
    const Common::Error second = check->Check(false);
    EXPECT_TRUE(second.IsOk()) << std::hex << second.GetCode();
    EXPECT_EQ(check->GetStatus(), ListStatus::kReady);
  }
  auto merge = NewMerge();
  EXPECT_EQ(Commit(*merge), destinationId_);
  EXPECT_EQ(merge->GetStatus(), ListStatus::kAllMoved);
  EXPECT_TRUE(optest::FacadeErrors().empty());
  EXPECT_TRUE(lastError_.IsOk()) << std::hex << lastError_.GetCode();
  EXPECT_FALSE(CopyBuffersAllocated());  // the two 7 MiB buffers go when the commit ends

  const testkit::TableDump table = testkit::ReadTable(image_);
  ASSERT_EQ(table.partitions.size(), 1u);
  EXPECT_EQ(table.partitions[0].start, kFirst);
  EXPECT_EQ(table.partitions[0].size, 2 * kPartSectors);
  EXPECT_TRUE(testkit::VerifyMbr(image_).ok);
  const auto check = testkit::CheckFatAt(image_, kFirst, 2 * kPartSectors, dir_.path());
  EXPECT_TRUE(check.ok) << check.output;
  const auto merged = testkit::ReadAllFiles(image_, kFirst);
  EXPECT_EQ(merged.at("OWN.TXT"), "destination's own");
  for (const auto& [path, data] : files) {
    ASSERT_TRUE(merged.count("MERGED/" + path)) << path;
    EXPECT_TRUE(merged.at("MERGED/" + path) == data) << path;
  }
  EXPECT_EQ(merged.size(), files.size() + 1);
}

// Distinct contents, so that a block landing in the wrong file or at the
// wrong offset shows in the comparison.
std::map<std::string, std::string> CrowdedSourceFiles() {
  std::map<std::string, std::string> files;
  for (int i = 0; i < 12; ++i) {
    std::string data(3 * testkit::kMiB + 4096 * i + 17, '\0');
    for (std::size_t j = 0; j < data.size(); j += 512) {
      const std::string mark = "f" + std::to_string(i) + "@" + std::to_string(j) + ";";
      data.replace(j, std::min(mark.size(), data.size() - j), mark.substr(0, data.size() - j));
    }
    files["D" + std::to_string(i % 3) + "/F" + std::to_string(i) + ".BIN"] = data;
  }
  files["D0/SMALL.TXT"] = "small";
  return files;
}

// The destination holds less free room than the source's data: it has to
// grow into the room the shrunk source gives up while files still move, on
// either side of the source, on FAT32 and on NTFS.
struct GrowCase {
  bool sourceFirst;
  bool ntfs;
};

class MergeGrowTest : public MergeTest, public ::testing::WithParamInterface<GrowCase> {};

TEST_P(MergeGrowTest, GrowsTheDestinationWhileFilesMove) {
  const GrowCase grow = GetParam();
  const auto files = CrowdedSourceFiles();
  MakeDisk(files, {}, kPartSectors, kPartSectors, std::string(36 * testkit::kMiB, 'p'), grow.sourceFirst, grow.ntfs);
  auto merge = NewMerge();
  EXPECT_EQ(Commit(*merge), destinationId_);
  EXPECT_EQ(merge->GetStatus(), ListStatus::kAllMoved);
  EXPECT_TRUE(optest::FacadeErrors().empty());
  EXPECT_GE(merge->ResizeCount(), 1u);

  const testkit::TableDump table = testkit::ReadTable(image_);
  ASSERT_EQ(table.partitions.size(), 1u);
  EXPECT_EQ(table.partitions[0].start, kFirst);
  EXPECT_EQ(table.partitions[0].size, 2 * kPartSectors);
  EXPECT_TRUE(testkit::VerifyMbr(image_).ok);
  optest::ExpectPartitionSound(grow.ntfs, image_, kFirst, table.partitions[0].size, dir_.path());
  const auto merged = testkit::ReadAllFiles(image_, kFirst);
  EXPECT_EQ(merged.at("OWN.TXT"), "destination's own");
  EXPECT_EQ(merged.at("PAD.BIN").size(), 36 * testkit::kMiB);
  for (const auto& [path, data] : files) {
    ASSERT_TRUE(merged.count("MERGED/" + path)) << path;
    EXPECT_TRUE(merged.at("MERGED/" + path) == data) << path;
  }
  for (const auto& [path, data] : merged) {
    const bool system = path.rfind("$", 0) == 0 || path.find("/$") != std::string::npos;
    EXPECT_TRUE(system || path == "OWN.TXT" || path == "PAD.BIN" || files.count(path.substr(7))) << path;
  }
}

INSTANTIATE_TEST_SUITE_P(Sides, MergeGrowTest,
                         ::testing::Values(GrowCase{false, false}, GrowCase{true, false}, GrowCase{false, true},
                                           GrowCase{true, true}),
                         [](const ::testing::TestParamInfo<GrowCase>& shape) {
                           return std::string(shape.param.sourceFirst ? "SourceFirst" : "DestinationFirst") +
                                  (shape.param.ntfs ? "Ntfs" : "Fat32");
                         });

// Each source file is whole either under MERGED/ on the destination or at
// its place on the source, never on both; the number that moved.
std::size_t ExpectEachFileOnOneSide(const std::map<std::string, std::string>& merged,
                                    const std::map<std::string, std::string>& left,
                                    const std::map<std::string, std::string>& files) {
  std::size_t moved = 0;
  for (const auto& [path, data] : files) {
    const bool there = merged.count("MERGED/" + path) != 0, here = left.count(path) != 0;
    EXPECT_NE(there, here) << path;
    if (there) {
      ++moved;
      EXPECT_TRUE(merged.at("MERGED/" + path) == data) << path;
    } else if (here) {
      EXPECT_TRUE(left.at(path) == data) << path;
    }
  }
  return moved;
}

// A source already at its smallest size cannot give up room: the merge stops
// with status 16; what moved stays on the destination, the rest on the
// source, and the table and both file systems are as the last step left them.
TEST_F(MergeTest, RefusedResizeWhileFilesMoveKeepsBothSides) {
  std::map<std::string, std::string> files;
  for (const auto& [path, data] : CrowdedSourceFiles())
    if (files.size() < 6) files[path] = data;
  MakeDisk(files, {}, kPartSectors, 34 * kSectorsPerMiB, std::string(53 * testkit::kMiB, 'p'));
  auto merge = NewMerge();
  EXPECT_EQ(Commit(*merge), 0u);
  EXPECT_EQ(merge->GetStatus(), OperationStatus::kResizeFailed);

  const testkit::TableDump table = testkit::ReadTable(image_);
  ASSERT_EQ(table.partitions.size(), 2u);
  const auto destinationCheck = testkit::CheckFatAt(image_, kFirst, table.partitions[0].size, dir_.path());
  EXPECT_TRUE(destinationCheck.ok) << destinationCheck.output;
  const auto sourceCheck =
      testkit::CheckFatAt(image_, table.partitions[1].start, table.partitions[1].size, dir_.path());
  EXPECT_TRUE(sourceCheck.ok) << sourceCheck.output;
  const auto merged = testkit::ReadAllFiles(image_, kFirst);
  const auto left = testkit::ReadAllFiles(image_, table.partitions[1].start);
  const std::size_t moved = ExpectEachFileOnOneSide(merged, left, files);
  EXPECT_GT(moved, 0u);
  EXPECT_LT(moved, files.size());
}

// The disk refuses the writes of the resize that the crowded destination
// needs halfway through: the merge stops with status 16 and reports it, the
// table is as it was, and each file is whole on exactly one side.
TEST_F(MergeTest, AResizeWhoseWritesFailWhileFilesMoveKeepsEachFileWholeOnOneSide) {
  const auto files = CrowdedSourceFiles();
  MakeDisk(files, {}, kPartSectors, kPartSectors, std::string(36 * testkit::kMiB, 'p'));
  const testkit::TableDump before = testkit::ReadTable(image_);
  auto merge = NewMerge();
  // The source's back half takes no writes: the movers only read there and
  // free what they read, while the source's shrink from its front has to
  // rewrite it.
  drvgate::test::SetFailingWrites(image_.string(), second_ + kPartSectors / 2, kPartSectors / 2);
  EXPECT_EQ(Commit(*merge), 0u);
  drvgate::test::SetFailingWrites(image_.string(), 0, 0);
  EXPECT_EQ(merge->GetStatus(), OperationStatus::kResizeFailed);
  // The flush reports the failed write, the merge that it stopped.
  ASSERT_EQ(optest::FacadeErrors().size(), 2u);
  EXPECT_EQ(optest::FacadeErrors()[0].GetCode(), 0x70004u);
  EXPECT_EQ(optest::FacadeErrors()[1].GetCode(), 0x70008u);

  const testkit::TableDump table = testkit::ReadTable(image_);
  ASSERT_EQ(table.partitions.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(table.partitions[i].start, before.partitions[i].start);
    EXPECT_EQ(table.partitions[i].size, before.partitions[i].size);
    const auto check = testkit::CheckFatAt(image_, table.partitions[i].start, table.partitions[i].size, dir_.path());
    EXPECT_TRUE(check.ok) << i << ": " << check.output;
  }
  const auto merged = testkit::ReadAllFiles(image_, kFirst);
  const auto left = testkit::ReadAllFiles(image_, second_);
  const std::size_t moved = ExpectEachFileOnOneSide(merged, left, files);
  EXPECT_GT(moved, 0u);
  EXPECT_LT(moved, files.size());
  EXPECT_EQ(merged.size(), moved + 2);  // OWN.TXT, PAD.BIN
  EXPECT_EQ(left.size(), files.size() - moved);
}

// A file whose data cannot be read stays: the source is kept with it, the
// destination is not grown over it, and the commit reports its failure.
TEST_F(MergeTest, UnmovableFileKeepsTheSource) {
  auto files = SourceFiles();
  files["STUCK.BIN"] = std::string(100000, 's');
  MakeDisk(files, "STUCK.BIN");
  auto merge = NewMerge();
  EXPECT_EQ(Commit(*merge), 0u);
  EXPECT_EQ(merge->GetStatus(), ListStatus::kSomeLeft);
  ASSERT_EQ(optest::FacadeErrors().size(), 1u);
  EXPECT_EQ(optest::FacadeErrors()[0].GetCode(), 0x70008u);

  drvgate::test::SetBadSectors(image_.string(), {});
  const testkit::TableDump table = testkit::ReadTable(image_);
  ASSERT_EQ(table.partitions.size(), 2u);
  EXPECT_EQ(table.partitions[1].start, second_);
  const auto left = testkit::ReadAllFiles(image_, second_);
  EXPECT_EQ(left.count("STUCK.BIN"), 1u);
  EXPECT_EQ(left.count("DIR/BIG.BIN"), 0u);
  const auto merged = testkit::ReadAllFiles(image_, kFirst);
  EXPECT_TRUE(merged.at("MERGED/DIR/BIG.BIN") == files["DIR/BIG.BIN"]);
  EXPECT_EQ(merged.count("MERGED/STUCK.BIN"), 0u);
  EXPECT_TRUE(testkit::CheckFatAt(image_, kFirst, table.partitions[0].size, dir_.path()).ok);
  EXPECT_TRUE(testkit::CheckFatAt(image_, second_, table.partitions[1].size, dir_.path()).ok);
}

// The whole road: the façade's merge commands plan the merge with the
// journal on, and the commit replays them with the operation committing;
// with a crowded destination the replayed commit resizes while files move.
class FacadeMergeTest : public MergeTest, public ::testing::WithParamInterface<bool> {};

TEST_P(FacadeMergeTest, FacadeCommandsPlanAndCommitTheMerge) {
  const bool crowded = GetParam();
  const auto files = crowded ? CrowdedSourceFiles() : SourceFiles();
  MakeDisk(files, {}, kPartSectors, kPartSectors, crowded ? std::string(36 * testkit::kMiB, 'p') : std::string());
  InstallFacadeOperations();
  DaSetProperty(DaProp::kTmp, 0);
  DaSetProperty(DaProp::kId, destinationId_);
  DaSetProperty(DaProp::kMergeInit, sourceId_);
  const std::u16string folder = u"\\From source";
  DaSetProperty(DaProp::kMergeSetPath, reinterpret_cast<std::uintptr_t>(folder.c_str()));
  DaSetProperty(DaProp::kMergeStart, 0);
  EXPECT_TRUE(DaGetLastError().IsOk()) << std::hex << DaGetLastError().GetCode();
  const Common::Error committed = optest::CommitJournal();
  ASSERT_TRUE(committed.IsOk()) << std::hex << committed.GetCode();

  const testkit::TableDump table = testkit::ReadTable(image_);
  ASSERT_EQ(table.partitions.size(), 1u);
  EXPECT_EQ(table.partitions[0].start, kFirst);
  EXPECT_EQ(table.partitions[0].size, 2 * kPartSectors);
  const auto check = testkit::CheckFatAt(image_, kFirst, 2 * kPartSectors, dir_.path());
  EXPECT_TRUE(check.ok) << check.output;
  const auto merged = testkit::ReadAllFiles(image_, kFirst);
  for (const auto& [path, data] : files) {
    ASSERT_TRUE(merged.count("From source/" + path)) << path;
    EXPECT_TRUE(merged.at("From source/" + path) == data) << path;
  }
}

INSTANTIATE_TEST_SUITE_P(Destinations, FacadeMergeTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& destination) {
                           return destination.param ? "Crowded" : "Roomy";
                         });

}  // namespace
}  // namespace parter_operation
