// The HFS+ file data path at its edges: a write far past the end of a file
// nothing of which is cached, a truncation to the size the file has, a flush
// with nothing to write, and a file truncated to nothing after it grew past
// the extents its record holds. Judged by grub-fstest and the tree checkers.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/codec/hfsplus/hfsplus_codec.h"
#include "core/common/sync.h"
#include "testing/driver_reads.h"
#include "testing/hfsplus_btree_check.h"
#include "testing/hfsplus_driver_mount.h"
#include "testing/hfsplus_images.h"
#include "testing/testkit.h"

namespace hfsplus_driver_content_test {

namespace fs = std::filesystem;
namespace H = Codec::HfsPlus;

constexpr std::uint32_t kBlock = 2048;  // xorriso's block size

hfsplus::HeldFile Open(hfsplus::HFSPlusDirectoryObject& dir, const std::u16string& name, bool create = false) {
  return hfsplus::HeldFile(static_cast<hfsplus::HFSPlusFileObject*>(create ? dir.Create(name) : dir.Open(name)));
}

void WriteAt(hfsplus::HFSPlusDirectoryObject& dir, const std::u16string& name, const std::string& bytes,
             std::uint64_t at, bool create = false) {
  hfsplus::HeldFile f = Open(dir, name, create);
  std::uint32_t done = 0;
  f->Write(bytes.data(), at, static_cast<std::uint32_t>(bytes.size()), done);
  ASSERT_EQ(done, bytes.size());
}

class HfsPlusContentEdges : public ::testing::Test {
 protected:
  void SetUp() override { volume_ = testkit::MakeSampleHfsPlus(dir_.path(), 4 * testkit::kMiB); }

  testkit::TempDir dir_;
  fs::path volume_;
};

TEST_F(HfsPlusContentEdges, AWriteFarPastTheEndZeroesTheGapAndKeepsTheStart) {
  const std::string start = testkit::Pattern(100, 21), tail = testkit::Pattern(10, 22);
  {
    testkit::HfsMount mount(volume_);
    WriteAt(mount.Dir(), u"hundred", start, 0, true);
  }
  // A new mount: nothing of the file is cached.
  const std::string expected = start + std::string(4900, '\0') + tail;
  {
    testkit::HfsMount mount(volume_);
    WriteAt(mount.Dir(), u"hundred", tail, 5000);
    EXPECT_TRUE(testkit::ReadAll(mount.Root(), u"hundred") == expected);
  }
  EXPECT_TRUE(testkit::RunOk({"grub-fstest", volume_.string(), "cat", "/hundred"}) == expected);
  const testkit::HfsCatalogReport report = testkit::CheckHfsCatalog(volume_);
  EXPECT_TRUE(report.ok) << report.problems;
}

TEST_F(HfsPlusContentEdges, ATruncationToTheSizeItHasChangesOnlyTheAccessDateAndAFlushOfNothingWritesNothing) {
  testkit::HfsMount mount(volume_);
  hfsplus::CatalogFile& catalog = mount.driver->Catalog();
  auto& sub = mount.Dir(u"/sub");
  hfsplus::HeldFile f = Open(sub, u"b.bin");
  {
    // Nothing changed since the mount: the flush writes nothing.
    const std::uint64_t writes = mount.disk->Writes();
    Common::ScopedLock lock(&mount.driver->ObjectLock());
    f->Flush();
    EXPECT_EQ(mount.disk->Writes(), writes);
  }
  std::vector<std::uint8_t> before = catalog.FindByName(u"b.bin", sub.FolderID());
  Codec::ViewOver<H::CatalogFileView>(before.data()).SetAccessDate(0);
  f->Truncate(f->Size());
  std::vector<std::uint8_t> after = catalog.FindByName(u"b.bin", sub.FolderID());
  EXPECT_NE(Codec::ViewOver<H::CatalogFileView>(after.data()).AccessDate(), 0u);
  Codec::ViewOver<H::CatalogFileView>(after.data()).SetAccessDate(0);
  EXPECT_EQ(after, before);
  EXPECT_EQ(f->Size(), 70000u);
}

TEST_F(HfsPlusContentEdges, AFileTruncatedToNothingLeavesNoExtentsBehind) {
  {
    testkit::HfsMount mount(volume_);
    auto& root = mount.Dir();
    // Two files grown block by block in turn: each ends in more extents
    // than its record holds.
    WriteAt(root, u"one", "", 0, true);
    WriteAt(root, u"two", "", 0, true);
    for (int i = 0; i < 12; ++i) {
      WriteAt(root, u"one", testkit::Pattern(kBlock, 30 + i), std::uint64_t{kBlock} * i);
      WriteAt(root, u"two", testkit::Pattern(kBlock, 60 + i), std::uint64_t{kBlock} * i);
    }
    root.Remove(u"two");
    {
      Common::ScopedLock lock(&mount.driver->ObjectLock());
      mount.driver->Flush();
    }
    ASSERT_GT(testkit::CheckHfsBTree(volume_, H::FileId::kExtentsFile).leafRecords, 0u);
    hfsplus::HeldFile f = Open(root, u"one");
    f->Truncate(0);
    f->Flush();
    std::vector<std::uint8_t> record = mount.driver->Catalog().FindByName(u"one", H::FileId::kRootFolder);
    const auto fork = Codec::ViewOver<H::CatalogFileView>(record.data()).DataFork();
    EXPECT_EQ(fork.LogicalSize(), 0u);
    EXPECT_EQ(fork.TotalBlocks(), 0u);
    const auto extents = fork.ExtentRecord();
    EXPECT_TRUE(std::all_of(extents.begin(), extents.end(), [](std::uint8_t b) { return b == 0; }));
  }
  EXPECT_EQ(testkit::CheckHfsBTree(volume_, H::FileId::kExtentsFile).leafRecords, 0u);
  EXPECT_EQ(testkit::RunOk({"grub-fstest", volume_.string(), "cat", "/one"}), "");
  const testkit::HfsCatalogReport report = testkit::CheckHfsCatalog(volume_);
  EXPECT_TRUE(report.ok) << report.problems;
}

}  // namespace hfsplus_driver_content_test
