// A merge whose destination file system cannot hold symbolic links: an NTFS
// source (files and a symbolic link put there by wimapply) or an ext4 one
// (mke2fs -d) merged into FAT32 through the façade's properties. The link
// stays at the source, everything else moves, the caller is told why, and
// fsck.fat, ntfsresize --check and e2fsck -fn find both volumes sound.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/da_api/commit.h"
#include "core/da_api/context.h"
#include "core/da_api/da_api.h"
#include "core/da_api/errors.h"
#include "core/da_api/merge_split.h"
#include "core/da_api/operation/facade_operations.h"
#include "core/da_api/tests/facade_fixture.h"
#include "core/file/filesys/mount/mount.h"
#include "properties/property_ids.h"
#include "testing/ext_images.h"
#include "testing/images.h"
#include "testing/ntfs_images.h"
#include "testing/testkit.h"

namespace refused_link_test {
namespace {

using namespace DaProp;

constexpr std::uint64_t kFirst = 2048;
// Lengths count 512-byte sectors, so each partition is 98304 sectors, or 48 MiB. The second starts
// at sector 100352, directly behind the first, and both end at 97 MiB in the 128 MiB image.
constexpr std::uint64_t kPartSectors = 48 * 2048;
constexpr std::uint64_t kSecond = kFirst + kPartSectors;

// Filled by the error hook, a plain function without state of its own, so the list is a global and
// has to be emptied between the two runs.
std::vector<Common::Error> g_reported;
std::uint32_t RecordError(std::uint32_t, std::uint32_t, std::uint32_t, const Common::Error& error) {
  g_reported.push_back(error);
  return 0;
}

// The parameter picks the source file system: true for ext4, false for NTFS.
class RefusedLinkMerge : public FacadeTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    FacadeTest::SetUp();
    parter_operation::InstallFacadeOperations();
    DaSetErrorHook(&RecordError);
  }
  // The hook goes first, so that an error raised by the rest of the teardown cannot land in the
  // list the next run counts.
  void TearDown() override {
    DaSetErrorHook(nullptr);
    g_reported.clear();
    DaSetFileOperationFactory(nullptr);
    FlushMountMap();
    FacadeTest::TearDown();
  }
};

TEST_P(RefusedLinkMerge, TheLinkStaysAtTheSourceAndTheCallerLearnsWhy) {
  const bool ext = GetParam();
  // One map builds the tree and later says what must have arrived and what must be gone. 70000
  // bytes exceed 64 KiB, so that file takes more than one cluster on the FAT32 side.
  const std::map<std::string, std::string> files = {{"GO/one", std::string(70000, 'o')},
                                                    {"GO/two.txt", "second"},
                                                    {"top.bin", std::string(300000, 't')}};
  const auto tree = dir_ / "tree";
  for (const auto& [path, data] : files) {
    std::filesystem::create_directories((tree / path).parent_path());
    testkit::WriteFile(tree / path, data);
  }
  // The link is kept out of the map because its expected fate is the opposite of the files'. Its
  // target is relative and names its neighbour GO/one.
  std::filesystem::create_symlink("one", tree / "GO" / "ln");

  const auto image = dir_ / "disk.img";
  testkit::MakeSparseFile(image, 128 * testkit::kMiB);
  testkit::WriteMbrTable(image, {{kFirst, kPartSectors, "c"}, {kSecond, kPartSectors, ext ? "83" : "7"}});
  const auto fat = dir_ / "fat.vol", volume = dir_ / "source.vol";
  testkit::MakeFat(fat, kPartSectors * 512, "DEST", 32, kFirst);
  if (ext) {
    testkit::MakeExt(volume, kPartSectors * 512, {"-t", "ext4"}, tree);
  } else {
    testkit::MakeNtfs(volume, kPartSectors * 512, "SOURCE", kSecond);
    testkit::ApplyTreeToNtfs(volume, tree, dir_.path());
    // wimapply made the link an NTFS symbolic link.
    ASSERT_NE(testkit::NtfsInodeDump(volume, testkit::NtfsInodeOf(volume, "/GO/ln")).find("symlink"),
              std::string::npos);
  }
  testkit::CopyInto(image, kFirst * 512, fat);
  testkit::CopyInto(image, kSecond * 512, volume);

  Drives("image " + image.string() + " bus=usb\n");
  Start();
  const std::uint64_t destination = SelectStart(kFirst), source = SelectStart(kSecond);
  ASSERT_NE(destination, 0u);
  ASSERT_NE(source, 0u);
  // The selected partition is the destination, and the source is passed to the init property. The
  // folder name crosses as a bare address, so the string is a local that outlives the commit.
  DaSetProperty(kTmp, 0);
  DaSetProperty(kId, destination);
  DaSetProperty(kMergeInit, source);
  const std::u16string folder = u"MERGED";
  DaSetProperty(kMergeSetPath, reinterpret_cast<std::uintptr_t>(folder.c_str()));
  DaSetProperty(kMergeStart, 0);
  // Planning succeeds even with the link in the tree; the refusal shows up only in the commit.
  ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << DaGetLastError().GetCode();
  DaCommitOperations(nullptr);

  // The commit stops with the merge's failure, and both the error hook and
  // the last error name the reason.
  const Common::Error last = DaGetLastError();
  EXPECT_EQ(last.GetCode(), Msg::Id::DaFormatResizeError);
  // The reason sits inside the error under a more general outer code, so it is searched for by its
  // code. The hook's error below has another outer code and carries the same reason.
  const Common::Error named = last.FindCode(Msg::Id::DaSplitMergeSymlinks);
  ASSERT_TRUE(named.HasError()) << std::hex << last.GetCode();
  EXPECT_EQ(named.GetText(), u"Split/merge: Symbolic links are not supported on this file system.");
  ASSERT_EQ(g_reported.size(), 1u);
  EXPECT_EQ(g_reported[0].GetCode(), 0x70008u);
  EXPECT_TRUE(g_reported[0].FindCode(Msg::Id::DaSplitMergeSymlinks).HasError());
  // Flushed before outside tools read the image. TearDown repeats both calls because a failed
  // assertion can leave the test before this point.
  DaSetErrorHook(nullptr);
  FlushMountMap();

  // Both partitions stay where they were.
  const testkit::TableDump table = testkit::ReadTable(image);
  ASSERT_EQ(table.partitions.size(), 2u);
  EXPECT_EQ(table.partitions[0].size, kPartSectors);
  EXPECT_EQ(table.partitions[1].start, kSecond);
  const testkit::Verdict fatCheck = testkit::CheckFatAt(image, kFirst, kPartSectors, dir_.path());
  EXPECT_TRUE(fatCheck.ok) << fatCheck.output;
  if (ext) {
    // This overwrites the volume file made before the merge with the source as it is now. The
    // debugfs calls further down read this copy, so it has to come first.
    testkit::CopyOut(image, kSecond * 512, kPartSectors * 512, volume);
    const testkit::Verdict extCheck = testkit::CheckExt(volume);
    EXPECT_TRUE(extCheck.ok) << extCheck.output;
  } else {
    const testkit::Verdict ntfsCheck = testkit::CheckNtfsAt(image, kSecond, kPartSectors, dir_.path());
    EXPECT_TRUE(ntfsCheck.ok) << ntfsCheck.output;
  }

  const auto moved = testkit::ReadAllFiles(image, kFirst);
  for (const auto& [path, data] : files) {
    // Asserted first because at() throws on a missing path. The contents are compared inside
    // EXPECT_TRUE so that a mismatch does not print up to 300000 bytes.
    ASSERT_TRUE(moved.count("MERGED/" + path)) << path;
    EXPECT_TRUE(moved.at("MERGED/" + path) == data) << path;
  }
  EXPECT_EQ(moved.count("MERGED/GO/ln"), 0u);
  if (ext) {
    // ext4 keeps a target this short in the inode itself, which debugfs shows as a fast link.
    EXPECT_NE(testkit::Debugfs(volume, "stat /GO/ln").find("Fast link dest: \"one\""), std::string::npos);
    for (const auto& [path, data] : files) {
      // debugfs reports a missing path on its error stream, so that is where the text is looked
      // for.
      const auto gone = testkit::Run({testkit::FindTool("debugfs"), "-R", "stat /" + path, volume.string()});
      EXPECT_NE(gone.err.find("not found"), std::string::npos) << path << gone.out << gone.err;
    }
  } else {
    std::vector<std::string> left;
    for (const testkit::FlsEntry& entry : testkit::ListNtfsTree(image, kSecond))
      if (entry.path[0] != '$' && entry.path.find(':') == std::string::npos) left.push_back(entry.path);
    EXPECT_EQ(left, (std::vector<std::string>{"GO", "GO/ln"}));
  }
}

INSTANTIATE_TEST_SUITE_P(Sources, RefusedLinkMerge, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param) { return param.param ? "Ext4" : "Ntfs"; });

}  // namespace
}  // namespace refused_link_test
