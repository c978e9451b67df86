// Model queries over computers, disks and holders.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "core/fdisk/computer.h"
#include "core/fdisk/queries.h"
#include "core/fdisk/walker.h"
#include "testing/ebr_chain.h"
#include "testing/image_disk.h"
#include "testing/images.h"
#include "testing/testkit.h"

namespace {

TEST(Queries, EmptyModel) {
  EXPECT_EQ(NextHolder(nullptr), nullptr);
  EXPECT_EQ(FindDiskByNumber(0), nullptr);
  EXPECT_EQ(FindHolderById(0), nullptr);
}

TEST(Queries, WalkFindAndGaps) {
  testkit::TempDir dir;
  auto* computer = new plain_computer;
  da_computer::Register(computer);
  std::vector<std::unique_ptr<testkit::ImagePlainDisk>> disks;
  for (const std::string script : {"label: dos\nlabel-id: 0x1\nstart=2048,type=83\n",
                                   "label: dos\nlabel-id: 0x1\nstart=2048,size=8192,type=7\n"}) {
    const auto image = dir / ("d" + std::to_string(disks.size()) + ".img");
    testkit::MakeSparseFile(image, 16 * testkit::kMiB);
    testkit::RunOk({testkit::FindTool("sfdisk"), "-q", image.string()}, script);
    disks.push_back(std::make_unique<testkit::ImagePlainDisk>(image));
    computer->AppendDisk(disks.back().get());
    WalkDisk(disks.back().get(), kWalkBuildList | kWalkUpdateRecord);
  }
  // Every holder of both disks, in model order.
  std::size_t count = 0;
  for (holder* h = NextHolder(nullptr, computer); h; h = NextHolder(h, computer)) ++count;
  EXPECT_EQ(count, disks[0]->CurrentHolders().Count() + disks[1]->CurrentHolders().Count());
  EXPECT_EQ(NextDisk(disks[0].get()), disks[1].get());
  EXPECT_EQ(FindDiskByNumber(disks[1]->GetDiskNumber()), disks[1].get());
  EXPECT_EQ(FindDiskByPosition(computer, 2), disks[1].get());
  bool duplicate = false;
  EXPECT_EQ(FindDiskBySignature(computer, 1, &duplicate), disks[0].get());
  EXPECT_TRUE(duplicate);
  holder* second = FindHolderByNumber(disks[1].get(), 1, 0);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(FindHolderById(second->GetId()), second);
  EXPECT_EQ(FindHolder(second), second);
  EXPECT_EQ(FindHolderByExtent(disks[1].get(), 5000, 10), second);
  // A partition from 2048 to the end leaves one gap before it; the other
  // disk has one more gap after its partition.
  const std::uint64_t sectors = 16 * testkit::kMiB / 512;
  EXPECT_EQ(GetDiskGaps(disks[0].get()), (std::vector<DiskRegion>{{0, 2048}}));
  EXPECT_EQ(GetDiskGaps(disks[1].get()), (std::vector<DiskRegion>{{0, 2048}, {10240, sectors - 10240}}));
  disks.clear();
  computer->Release();
}

// The areas the partition tables take, against what sfdisk, sgdisk and mmls
// say of the same images.
TEST(Queries, TableAreasMatchTheTools) {
  struct Case {
    const char* what;
    const char* sfdiskScript;  // none: a GPT made by sgdisk
  };
  const Case cases[] = {
      {"MBR, 1 MiB aligned", "label: dos\n,8M,7\n,8M,83\n"},
      {"MBR, first partition in the first 256 KiB", "label: dos\nstart=63,size=2000,type=83\nstart=4096,type=7\n"},
      {"MBR with two logicals", "label: dos\n,8M,7\n,,5\n,4M,83\n,4M,c\n"},
      {"GPT", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testkit::TempDir dir;
    const auto image = dir / "disk.img";
    testkit::MakeSparseFile(image, 64 * testkit::kMiB);
    std::vector<DiskRegion> expected;
    if (c.sfdiskScript) {
      testkit::RunOk({testkit::FindTool("sfdisk"), "-q", image.string()}, c.sfdiskScript);
      // The MBR's area runs to the first partition or EBR, at most 256 KiB.
      std::uint64_t leading = 262144 / 512;
      for (const testkit::TableEntry& e : testkit::ReadTable(image).partitions) leading = std::min(leading, e.start);
      expected.push_back({0, leading});
      for (std::uint64_t ebr : testkit::ExtendedTableSectors(image)) expected.push_back({ebr, 1});
    } else {
      const std::string out =
          testkit::RunOk({testkit::FindTool("sgdisk"), "-n", "1:2048:+8M", "-p", image.string()});
      std::smatch m;
      ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(First usable sector is (\d+))"))) << out;
      // The protective MBR, then the header and the entry array up to the first usable sector.
      expected = {{0, 1}, {1, std::stoull(m[1]) - 1}};
    }
    testkit::ImagePlainDisk disk(image);
    const auto regions = GetDiskRegions(&disk, false, false);
    ASSERT_TRUE(regions.has_value());
    EXPECT_EQ(*regions, expected);
    EXPECT_EQ(GetDiskRegions(&disk, false, true), (std::vector<DiskRegion>{expected.front()}));
    std::uint64_t total = 0;
    for (const DiskRegion& r : expected) total += r.count;
    EXPECT_EQ(GetRegionsTotal(&disk, false, false), total);
    // The gap mode answers the gaps of the current list.
    WalkDisk(&disk, kWalkBuildList | kWalkUpdateRecord);
    EXPECT_EQ(GetDiskRegions(&disk, true, false), GetDiskGaps(&disk));
  }
  // A disk that keeps no table records has no regions.
  testkit::TempDir dir;
  testkit::MakeSparseFile(dir / "plain.img", testkit::kMiB);
  testkit::ImageStdDisk bare(dir / "plain.img");
  EXPECT_FALSE(GetDiskRegions(&bare, false, false).has_value());
  EXPECT_EQ(GetRegionsTotal(&bare, true, false), 0u);
}

}  // namespace
