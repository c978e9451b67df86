// Model queries over computers, disks and holders.
#include <gtest/gtest.h>

#include "core/fdisk/computer.h"
#include "core/fdisk/queries.h"
#include "core/fdisk/walker.h"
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

}  // namespace
