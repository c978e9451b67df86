// A merge and a split driven through the façade's properties as a client
// drives them: the checks in temporary mode, the plan with the journal on,
// and the commit; sfdisk, fsck.fat and sleuthkit judge the disk afterwards.
#include "core/da_api/operation/facade_operations.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "core/da_api/commit.h"
#include "core/da_api/merge_split.h"
#include "core/da_api/operation/tests/driver_volume.h"
#include "core/da_api/tests/facade_fixture.h"
#include "core/file/filesys/mount/mount.h"
#include "testing/images.h"

namespace facade_commands_test {
namespace {

using namespace DaProp;

// In 512-byte sectors, so the first partition begins at 2048 * 512 bytes, which is 1 MiB into the
// image.
constexpr std::uint64_t kFirst = 2048;
// 48 * 2048 = 98304 sectors, or 48 MiB.
constexpr std::uint64_t kPartSectors = 48 * 2048;
// 2048 + 98304 = 100352. The second partition begins on the sector right behind the first, so a
// merge of the two has no gap to account for and its expected size is exactly twice kPartSectors.
constexpr std::uint64_t kSecond = kFirst + kPartSectors;

// Puts two adjacent FAT32 partitions on one image, the destination in front and the source behind
// it. The image must be complete before Drives names it and Start runs, because the partition ids
// are looked up from what is on it then.
class FacadeMerge : public FacadeTest {
 protected:
  void SetUp() override {
    FacadeTest::SetUp();
    parter_operation::InstallFacadeOperations();
    image_ = dir_ / "disk.img";
    // The partitions end at 1 + 48 + 48 = 97 MiB, which leaves 31 MiB behind them unpartitioned. A
    // merged partition that grew too far would therefore show in the size check.
    testkit::MakeSparseFile(image_, 128 * testkit::kMiB);
    testkit::WriteMbrTable(image_, {{kFirst, kPartSectors, "c"}, {kSecond, kPartSectors, "c"}});
    const auto destination = dir_ / "dst.vol", source = dir_ / "src.vol";
    // The volumes are built and filled as separate files and copied into the image afterwards.
    // Each is made with the start sector it will have there, and CopyInto takes that same start as
    // a byte offset, hence the factor of 512.
    testkit::MakeFat(destination, kPartSectors * 512, "DEST", 32, kFirst);
    testkit::AddFatFiles(destination, {{"OWN.TXT", "destination's own"}});
    testkit::MakeFat(source, kPartSectors * 512, "SOURCE", 32, kSecond);
    files_ = testkit::SampleFiles(12, 200000, 3);
    // A nested path, so that the merge has to recreate directories below the target folder as well
    // as move files in the root.
    files_["DIR/SUB/DEEP.TXT"] = "deep";
    testkit::AddFatFiles(source, files_);
    testkit::CopyInto(image_, kFirst * 512, destination);
    testkit::CopyInto(image_, kSecond * 512, source);
    Drives("image " + image_.string() + " bus=usb\n");
    Start();
    // SelectStart gives the id of the partition beginning at that sector, or 0 if there is none; a
    // zero here means the setup failed.
    destination_ = SelectStart(kFirst);
    source_ = SelectStart(kSecond);
    ASSERT_NE(destination_, 0u);
    ASSERT_NE(source_, 0u);
  }
  void TearDown() override {
    // Takes back the process-wide factory before the base fixture is torn down, so that later
    // tests do not inherit it.
    DaSetFileOperationFactory(nullptr);
    FlushMountMap();
    FacadeTest::TearDown();
  }

  std::filesystem::path image_;
  std::map<std::string, std::string> files_;
  std::uint64_t destination_ = 0, source_ = 0;
};

TEST_F(FacadeMerge, CheckPlanAndCommitThroughTheProperties) {
  // Taken before the first property is set and compared after planning: neither the check nor the
  // plan may change a byte of the image.
  const std::string before = testkit::Sha256File(image_);
  // The check: temporary mode hands back the operation's parameters.
  DaSetProperty(kTmp, 1);
  DaSetProperty(kId, destination_);
  // The property returns the address of an array as an integer, and the caller owns it. Wrapping
  // it at once frees it even when an assertion below leaves the test early.
  std::unique_ptr<std::uint8_t[]> params(
      reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(DaSetProperty(kMergeInit, source_))));
  ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << DaGetLastError().GetCode();
  ASSERT_TRUE(params);
  DaSetProperty(kMergeStart, 0);  // ends the checked merge
  EXPECT_EQ(DaGetProperty(kMergeParams), 0u);

  // The plan: the model shows one partition over both.
  DaSetProperty(kTmp, 0);
  // The plan names destination and source afresh, since the checked merge has been ended and its
  // parameters are gone.
  DaSetProperty(kId, destination_);
  DaSetProperty(kMergeInit, source_);
  const std::u16string folder = u"MERGED";
  // The path travels as an integer holding its address, so the string is kept in a named variable
  // that outlives the calls.
  DaSetProperty(kMergeSetPath, reinterpret_cast<std::uintptr_t>(folder.c_str()));
  DaSetProperty(kMergeStart, 0);
  ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << DaGetLastError().GetCode();
  // No partition begins at the source's start in the model any more, although the hash below shows
  // the image still has both.
  EXPECT_EQ(SelectStart(kSecond), 0u);
  EXPECT_EQ(testkit::Sha256File(image_), before);

  // The commit moves the files and grows the destination over the source.
  DaCommitOperations(nullptr);
  ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << DaGetLastError().GetCode() << " " << DaGetLastError().Head()->FunctionName() << ":" << std::dec << DaGetLastError().Head()->line;
  FlushMountMap();
  const testkit::TableDump table = testkit::ReadTable(image_);
  ASSERT_EQ(table.partitions.size(), 1u);
  EXPECT_EQ(table.partitions[0].start, kFirst);
  // 2 * 98304 = 196608 sectors, so the partition ends where the source used to end.
  EXPECT_EQ(table.partitions[0].size, 2 * kPartSectors);
  const auto check = testkit::CheckFatAt(image_, kFirst, 2 * kPartSectors, dir_.path());
  EXPECT_TRUE(check.ok) << check.output;
  const auto merged = testkit::ReadAllFiles(image_, kFirst);
  // The one extra file is the destination's OWN.TXT; an equal count also rules out leftovers from
  // the move.
  EXPECT_EQ(merged.size(), files_.size() + 1);
  for (const auto& [path, data] : files_) {
    // This has to be fatal, because at() below throws for a missing path.
    ASSERT_TRUE(merged.count("MERGED/" + path)) << path;
    // Compared inside EXPECT_TRUE so that a mismatch prints the path and not the whole file
    // contents.
    EXPECT_TRUE(merged.at("MERGED/" + path) == data) << path;
  }
}

// A split as a client drives it: both checks in temporary mode, then the
// plan with the journal on and the blocks the checks gave, then the commit.
using FacadeSplit = FacadeTest;

TEST_F(FacadeSplit, ChecksPlanAndCommitThroughTheProperties) {
  parter_operation::InstallFacadeOperations();
  constexpr std::uint64_t kSectors = 96 * 2048;
  const auto image = dir_ / "disk.img";
  // 1 MiB in front, 96 MiB of partition and 8 MiB behind it make 105 MiB.
  testkit::MakeSparseFile(image, (kFirst + kSectors) * 512 + 8 * testkit::kMiB);
  testkit::WriteMbrTable(image, {{kFirst, kSectors, "c"}});
  const auto volume = dir_ / "part.vol";
  testkit::MakeFat(volume, kSectors * 512, "WHOLE", 32, kFirst);
  std::map<std::string, std::string> files;
  // Everything below GO is what the split is asked to move, while KEEP/STAYS.TXT has to remain in
  // the original partition.
  for (const auto& [name, data] : testkit::SampleFiles(10, 300000, 5)) files["GO/" + name] = data;
  files["KEEP/STAYS.TXT"] = "stays";
  testkit::AddFatFiles(volume, files);
  testkit::CopyInto(image, kFirst * 512, volume);
  Drives("image " + image.string() + " bus=usb\n");
  Start();
  const std::uint64_t id = SelectStart(kFirst);
  ASSERT_NE(id, 0u);
  const std::u16string go = u"GO";
  const auto text = reinterpret_cast<std::uintptr_t>(go.c_str());
  // Lends a block to a property call; ownership stays with the unique_ptr.
  const auto address = [](const std::unique_ptr<std::uint8_t[]>& block) {
    return reinterpret_cast<std::uintptr_t>(block.get());
  };
  // The counterpart of address: takes over the array whose address a property returned.
  const auto owned = [](std::uint64_t result) {
    return std::unique_ptr<std::uint8_t[]>(reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(result)));
  };

  DaSetProperty(kTmp, 1);
  DaSetProperty(kId, id);
  // Called with 0 in temporary mode, the init returns a parameter block; the plan later passes
  // that same block in place of the 0.
  std::unique_ptr<std::uint8_t[]> params = owned(DaSetProperty(kSplitInit, 0));
  ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << DaGetLastError().GetCode();
  ASSERT_TRUE(params);
  DaSetProperty(kSplitAddPath, text);
  DaSetProperty(kSplitPercent, 5000);
  // The second check takes the first block and returns another, which the plan hands in through
  // kSplitParams. Both blocks stay alive until the test ends.
  std::unique_ptr<std::uint8_t[]> checked = owned(DaSetProperty(kSplitStart, address(params)));
  ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << DaGetLastError().GetCode();
  ASSERT_TRUE(checked);
  DaSetProperty(kSplitStart, 0);

  // The plan repeats the path and the percentage of the check, so the checked block is used with
  // the same request it was made for.
  DaSetProperty(kTmp, 0);
  DaSetProperty(kId, id);
  DaSetProperty(kSplitInit, address(params));
  DaSetProperty(kSplitAddPath, text);
  DaSetProperty(kSplitParams, address(checked));
  DaSetProperty(kSplitPercent, 5000);
  DaSetProperty(kSplitStart, 0);
  ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << DaGetLastError().GetCode();

  DaCommitOperations(nullptr);
  ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << DaGetLastError().GetCode();
  FlushMountMap();
  const testkit::TableDump table = testkit::ReadTable(image);
  ASSERT_EQ(table.partitions.size(), 2u);
  const auto& part = table.partitions[0];
  const auto& added = table.partitions[1];
  // The new partition must follow the shrunk one without a gap. Sizes are read from the table, as
  // the test fixes no split point.
  EXPECT_EQ(added.start, part.start + part.size);
  EXPECT_TRUE(testkit::VerifyMbr(image).ok);
  EXPECT_TRUE(testkit::CheckFatAt(image, part.start, part.size, dir_.path()).ok);
  EXPECT_TRUE(testkit::CheckFatAt(image, added.start, added.size, dir_.path()).ok);
  optest::ExpectSplitFiles(image, part.start, added.start, files);
}


// Merges with NTFS on either side or both, driven through the properties:
// ntfsresize --check or fsck.fat judge the merged volume, sleuthkit reads
// the moved files back.
class FacadeNtfsMerge : public FacadeTest, public ::testing::WithParamInterface<std::pair<bool, bool>> {
 protected:
  void SetUp() override {
    FacadeTest::SetUp();
    parter_operation::InstallFacadeOperations();
  }
  void TearDown() override {
    DaSetFileOperationFactory(nullptr);
    FlushMountMap();
    FacadeTest::TearDown();
  }

  // Two partitions of 48 MiB, each NTFS or FAT32 as asked; the second holds
  // the files that move.
  void MakeDisk(bool firstNtfs, bool secondNtfs) {
    image_ = dir_ / "disk.img";
    testkit::MakeSparseFile(image_, 128 * testkit::kMiB);
    // The MBR type has to agree with the file system put there: 7 for NTFS, c for FAT32 with LBA.
    testkit::WriteMbrTable(image_, {{kFirst, kPartSectors, firstNtfs ? "7" : "c"},
                                    {kSecond, kPartSectors, secondNtfs ? "7" : "c"}});
    const auto add = [&](const std::filesystem::path& volume, bool ntfs, std::uint64_t start,
                         const std::map<std::string, std::string>& files) {
      if (ntfs) {
        testkit::MakeNtfs(volume, kPartSectors * 512, "DATA", start);
        testkit::AddNtfsFiles(volume, files);
      } else {
        testkit::MakeFat(volume, kPartSectors * 512, "DATA", 32, start);
        testkit::AddFatFiles(volume, files);
      }
      testkit::CopyInto(image_, start * 512, volume);
    };
    add(dir_ / "first.vol", firstNtfs, kFirst, {{"OWN.TXT", "destination's own"}});
    files_ = testkit::SampleFiles(6, 100000, 9);
    add(dir_ / "second.vol", secondNtfs, kSecond, files_);
    Drives("image " + image_.string() + " bus=usb\n");
    Start();
    first_ = SelectStart(kFirst);
    second_ = SelectStart(kSecond);
    ASSERT_NE(first_, 0u);
    ASSERT_NE(second_, 0u);
  }

  std::filesystem::path image_;
  std::map<std::string, std::string> files_;
  std::uint64_t first_ = 0, second_ = 0;
};

TEST_P(FacadeNtfsMerge, MergedVolumeIsSoundAndHoldsEveryFile) {
  MakeDisk(GetParam().first, GetParam().second);
  DaSetProperty(kTmp, 1);
  DaSetProperty(kId, first_);
  std::unique_ptr<std::uint8_t[]> params(
      reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(DaSetProperty(kMergeInit, second_))));
  ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << DaGetLastError().GetCode();
  DaSetProperty(kMergeStart, 0);
  DaSetProperty(kTmp, 0);
  DaSetProperty(kId, first_);
  DaSetProperty(kMergeInit, second_);
  const std::u16string folder = u"MERGED";
  DaSetProperty(kMergeSetPath, reinterpret_cast<std::uintptr_t>(folder.c_str()));
  DaSetProperty(kMergeStart, 0);
  ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << DaGetLastError().GetCode();
  DaCommitOperations(nullptr);
  ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << DaGetLastError().GetCode();
  FlushMountMap();
  const testkit::TableDump table = testkit::ReadTable(image_);
  ASSERT_EQ(table.partitions.size(), 1u);
  // The merged volume keeps the destination's file system, so the first flag alone picks the
  // checker.
  const auto check = GetParam().first
                         ? testkit::CheckNtfsAt(image_, kFirst, table.partitions[0].size, dir_.path())
                         : testkit::CheckFatAt(image_, kFirst, table.partitions[0].size, dir_.path());
  EXPECT_TRUE(check.ok) << check.output;
  const auto merged = testkit::ReadAllFiles(image_, kFirst);
  // Presence is tested instead of a total count, because a listing of an NTFS volume can also
  // contain system files such as $MFT.
  EXPECT_EQ(merged.count("OWN.TXT"), 1u);
  for (const auto& [path, data] : files_) {
    ASSERT_TRUE(merged.count("MERGED/" + path)) << path;
    EXPECT_TRUE(merged.at("MERGED/" + path) == data) << path;
  }
}

// FAT32 on both sides is left out here because FacadeMerge covers it.
INSTANTIATE_TEST_SUITE_P(Sides, FacadeNtfsMerge,
                         ::testing::Values(std::pair{true, false}, std::pair{false, true}, std::pair{true, true}));

}  // namespace
}  // namespace facade_commands_test
