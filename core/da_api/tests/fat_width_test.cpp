// A resize through the façade that changes a FAT's width (the resizer picks
// another cluster size for the new length, or the file system is turned into
// FAT32): the partition's MBR type follows the width the volume now has.
// sfdisk -d reads the type, fsck.fat -v the width, mtools the files.
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>

#include "core/da_api/da_api.h"
#include "core/da_api/tests/facade_fixture.h"
#include "core/resizer/generic/partition_parameters.h"
#include "testing/fat_images.h"
#include "testing/images.h"
#include "testing/testkit.h"

namespace fat_width_test {
namespace {

using namespace DaProp;

constexpr std::uint64_t kStart = 2048;

struct WidthCase {
  const char* what;
  int fatBits, clusterSectors;  // the volume as mkfs.fat makes it
  std::uint64_t mib;            // its partition's length
  const char* type;             // and type byte
  std::uint64_t newMib;         // the length it is resized to
  std::uint32_t newKind;        // 0: the kind stays
  int newBits;                  // the width the volume then has
  const char* newType;          // and the type byte that names it
};
void PrintTo(const WidthCase& c, std::ostream* out) { *out << c.what; }

class FatWidth : public FacadeTest, public ::testing::WithParamInterface<WidthCase> {};

// The width fsck.fat -v reports ("N bit entries"), 0 when it reports none.
int ReportedWidth(const std::string& report) {
  for (const int bits : {12, 16, 32}) {
    if (report.find(std::to_string(bits) + " bit entries") != std::string::npos) return bits;
  }
  return 0;
}

TEST_P(FatWidth, TheTypeByteFollowsTheWidth) {
  const WidthCase& c = GetParam();
  const auto volume = dir_ / "volume.img";
  const auto image = dir_ / "disk.img";
  const std::uint64_t sectors = c.mib * 2048;
  testkit::MakeFatVolume(volume, {sectors * 512, c.fatBits, c.clusterSectors, 2, "WIDTH", kStart});
  const std::map<std::string, std::string> files = testkit::SampleFiles(12, 30000, 5);
  testkit::AddFatFiles(volume, files);
  ASSERT_EQ(ReportedWidth(testkit::Run({"fsck.fat", "-v", "-n", volume.string()}).out), c.fatBits);
  testkit::MakeSparseFile(image, (c.mib + c.newMib + 2) * testkit::kMiB);
  testkit::WriteMbrTable(image, {{kStart, sectors, c.type}});
  testkit::CopyInto(image, kStart * 512, volume);
  const std::string before = testkit::Sha256File(image);
  Drives("image " + image.string() + " bus=usb\n");
  Start();
  DaSetProperty(kTmp, 0);
  const std::uint64_t id = SelectStart(kStart);
  ASSERT_NE(id, 0u);

  DaSetProperty(kId, id);
  DaSetProperty(kContext, 0);
  if (c.newKind != 0) DaSetProperty(kFs, c.newKind);
  DaSetProperty(kSize, c.newMib * 2048);
  DaSetProperty(kFlush, 0);
  ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << DaGetLastError().GetCode();
  EXPECT_EQ(testkit::Sha256File(image), before) << "written before the commit";
  DaCommitOperations(nullptr);
  ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << DaGetLastError().GetCode();

  const testkit::TableDump table = testkit::ReadTable(image);
  ASSERT_EQ(table.partitions.size(), 1u);
  EXPECT_EQ(table.partitions[0].start, kStart);
  EXPECT_EQ(table.partitions[0].size, c.newMib * 2048);
  EXPECT_EQ(table.partitions[0].type, c.newType);
  const auto after = dir_ / "after.img";
  testkit::CopyOut(image, kStart * 512, table.partitions[0].size * 512, after);
  const testkit::RunResult report = testkit::Run({"fsck.fat", "-v", "-n", after.string()});
  EXPECT_EQ(report.exitCode, 0) << report.out << report.err;
  EXPECT_EQ(ReportedWidth(report.out), c.newBits) << report.out;
  EXPECT_EQ(testkit::ReadFatFiles(after), files);
}

INSTANTIATE_TEST_SUITE_P(Table, FatWidth,
                         ::testing::Values(
                             // 32 KiB clusters in 100 MiB; 36 MiB then take 1 KiB clusters, too
                             // many for 12-bit entries.
                             WidthCase{"FAT12 to FAT16", 12, 64, 100, "1", 36, 0, 16, "6"},
                             // 512-byte clusters in 6 MiB; 2 MiB hold too few for 16-bit entries.
                             WidthCase{"FAT16 to FAT12", 16, 1, 6, "6", 2, 0, 12, "1"},
                             WidthCase{"FAT16 to FAT32", 16, 32, 300, "6", 300, resizer::kFSFAT32, 32, "b"},
                             // The width stays: so does a type byte that says more (LBA).
                             WidthCase{"FAT16 stays FAT16", 16, 4, 100, "e", 60, 0, 16, "e"}),
                         [](const ::testing::TestParamInfo<WidthCase>& param) {
                           return testkit::TestName(param.param.what);
                         });

}  // namespace
}  // namespace fat_width_test
