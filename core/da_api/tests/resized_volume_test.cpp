// A commit that resizes or moves a partition and then changes files on it:
// the file replacement (77, 78, 22) that follows the resize in the same
// journal must reach the volume at its new extent. sfdisk reads the table,
// fsck.fat -n judges the file system and mtools reads the files back.
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "core/da_api/commit.h"
#include "core/da_api/da_api.h"
#include "core/da_api/engine.h"
#include "core/da_api/tests/facade_fixture.h"
#include "core/da_api/tests/fat_partition_disk.h"
#include "testing/fat_images.h"
#include "testing/images.h"

namespace resized_volume_test {
namespace {

using namespace DaProp;
using testkit::FatPartitionDisk;

// Filled by KeepReport and emptied in TearDown, so errors reported in one case cannot fail the
// next.
std::vector<Common::Error> g_reports;
std::uint32_t KeepReport(std::uint32_t, std::uint32_t, std::uint32_t, const Common::Error& error) {
  g_reports.push_back(error);
  return 0;
}

struct ResizeCase {
  const char* what;
  std::uint64_t begin;  // the partition's new first sector
  std::uint64_t size;   // and its new length
  bool gpt = false;     // the disk has a GUID table instead of an MBR
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ResizeCase.
void PrintTo(const ResizeCase& c, std::ostream* out) { *out << c.what; }

class ResizedVolume : public FacadeTest, public ::testing::WithParamInterface<ResizeCase> {
 protected:
  // The hook is removed before the list is emptied and the fixture torn down, so nothing raised
  // during teardown is kept for the next case.
  void TearDown() override {
    DaSetErrorHook(nullptr);
    g_reports.clear();
    FacadeTest::TearDown();
  }
  // The property value is the address of the text. The callers pass temporaries, which last only
  // until this call returns. A failed ASSERT leaves this helper, not the test that called it.
  static void SetPath(std::uint32_t number, const std::u16string& path) {
    DaSetProperty(number, reinterpret_cast<std::uintptr_t>(path.c_str()));
    ASSERT_TRUE(DaGetLastError().IsOk()) << number;
  }
};

TEST_P(ResizedVolume, AFileReplacedAfterTheResizeLandsOnTheNewExtent) {
  const ResizeCase& c = GetParam();
  std::map<std::string, std::string> files = testkit::SampleFiles(8, 200000, 11);
  files["BOOT/LOADER.CFG"] = "timeout=5\nentry=old\n";
  // The new file has 70010 bytes against 20 in the old one, so a replacement that kept the old
  // length or contents would show up when the files are read back.
  files["BOOT/LOADER.NEW"] = std::string(70000, 'n') + "entry=new\n";
  const FatPartitionDisk disk = FatPartitionDisk::Make(dir_.path(), "RESIZED", files);
  if (c.gpt) {
    // The image is built again around the same volume at the same start sector, so all later steps
    // and checks serve both table kinds.
    std::filesystem::remove(disk.image);
    testkit::MakeSparseFile(disk.image, 48 * testkit::kMiB);
    testkit::WriteGptTable(disk.image, {{FatPartitionDisk::kStart, FatPartitionDisk::kSectors, "0700", "data"}});
    testkit::CopyInto(disk.image, FatPartitionDisk::kStart * 512, disk.volume);
  }
  Drives("image " + disk.image.string() + " bus=usb\n");
  Start();
  DaSetErrorHook(KeepReport);
  DaSetProperty(kTmp, 0);
  const std::uint64_t id = SelectStart(FatPartitionDisk::kStart);
  ASSERT_NE(id, 0u);

  // One journal: the resize (or move), then the replacement on the same
  // partition.
  DaSetProperty(kId, id);
  DaSetProperty(kContext, 0);
  DaSetProperty(kSize, c.size);
  DaSetProperty(kBegin, c.begin);
  DaSetProperty(kFlush, 0);
  ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << DaGetLastError().GetCode();
  // The partition is selected again after the flush, by the id taken before the resize, because
  // its start sector may have changed.
  DaSetProperty(kId, id);
  ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << DaGetLastError().GetCode();
  SetPath(kFileDelete, u"\\BOOT\\LOADER.CFG");
  SetPath(kFileRename, u"\\BOOT\\LOADER.NEW");
  DaSetProperty(kFileStart, 0);
  ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << DaGetLastError().GetCode();

  DaCommitOperations(nullptr);
  ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << DaGetLastError().GetCode();
  // The commit's final error can be clear although the hook was called on the way, so each kept
  // report counts as a failure.
  for (const Common::Error& e : g_reports) ADD_FAILURE() << "reported " << std::hex << e.GetCode();

  const testkit::TableDump table = testkit::ReadTable(disk.image);
  ASSERT_EQ(table.partitions.size(), 1u);
  EXPECT_EQ(table.partitions[0].start, c.begin);
  EXPECT_EQ(table.partitions[0].size, c.size);
  const auto volume = dir_ / "after.vol";
  // Exactly the new extent is cut out. In the shrunk case that is 8 MiB less than before, so data
  // left beyond the new end is missing from the copy.
  testkit::CopyOut(disk.image, c.begin * 512, c.size * 512, volume);
  const testkit::Verdict fsck = testkit::CheckFat(volume);
  EXPECT_TRUE(fsck.ok) << fsck.output;
  std::map<std::string, std::string> expected = files;
  expected["BOOT/LOADER.CFG"] = files["BOOT/LOADER.NEW"];
  expected.erase("BOOT/LOADER.NEW");
  const std::map<std::string, std::string> now = testkit::ReadFatFiles(volume);
  // Equal counts, together with every expected path being found below, rule out extra files such
  // as a leftover LOADER.NEW.
  EXPECT_EQ(now.size(), expected.size());
  for (const auto& [path, data] : expected) {
    ASSERT_TRUE(now.count(path)) << path;
    // Comparing inside EXPECT_TRUE keeps a failure message to the path instead of printing the
    // whole contents.
    EXPECT_TRUE(now.at(path) == data) << path;
  }
}

// 8 * 2048 sectors of 512 bytes are 8 MiB. The moved cases keep the length and the others keep the
// start, so each case changes one value.
INSTANTIATE_TEST_SUITE_P(
    Extents, ResizedVolume,
    ::testing::Values(ResizeCase{"grown in place", FatPartitionDisk::kStart, FatPartitionDisk::kSectors + 8 * 2048},
                      ResizeCase{"moved right", FatPartitionDisk::kStart + 8 * 2048, FatPartitionDisk::kSectors},
                      ResizeCase{"shrunk in place", FatPartitionDisk::kStart, FatPartitionDisk::kSectors - 8 * 2048},
                      ResizeCase{"moved right on a GUID table", FatPartitionDisk::kStart + 8 * 2048,
                                 FatPartitionDisk::kSectors, true},
                      ResizeCase{"grown on a GUID table", FatPartitionDisk::kStart,
                                 FatPartitionDisk::kSectors + 8 * 2048, true}),
    [](const ::testing::TestParamInfo<ResizeCase>& param) {
      // GoogleTest allows no spaces in test names and requires them to be unique, so "moved right"
      // becomes "moved_right" and every case needs its own text.
      std::string name = param.param.what;
      for (char& ch : name) {
        if (ch == ' ') ch = '_';
      }
      return name;
    });

}  // namespace
}  // namespace resized_volume_test
