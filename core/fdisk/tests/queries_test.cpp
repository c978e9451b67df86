// Model queries over computers, disks and holders.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "core/fdisk/computer.h"
#include "core/fdisk/queries.h"
#include "core/fdisk/walker.h"
#include "testing/ebr_chain.h"
#include "testing/fdisk_images.h"
#include "testing/image_disk.h"
#include "testing/images.h"
#include "testing/testkit.h"

namespace {

// Runs the lookups and the walk over computers, disks and holders, and the sector ranges reported
// for partition tables and gaps. The empty-model test comes first and counts on no disk being
// registered; the next one registers a computer, because some lookups take no computer argument,
// and releases it at the end. Images are made by outside tools, and WalkDisk builds the holder
// list that holder lookups and gaps depend on. The table areas are asked for before any walk and
// compared with what the tools print.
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
  // Both disks get signature 1 on purpose, for the duplicate check below. The first partition runs
  // to the end of its disk, while the second covers sectors 2048 to 10239 and leaves a gap behind
  // it.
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
  // A null holder starts the walk and a null result ends it; in between it passes from one disk's
  // list to the next.
  for (holder* h = NextHolder(nullptr, computer); h; h = NextHolder(h, computer)) ++count;
  EXPECT_EQ(count, disks[0]->CurrentHolders().Count() + disks[1]->CurrentHolders().Count());
  EXPECT_EQ(NextDisk(disks[0].get()), disks[1].get());
  EXPECT_EQ(FindDiskByNumber(disks[1]->GetDiskNumber()), disks[1].get());
  // Positions count from 1, so position 2 is the second disk appended.
  EXPECT_EQ(FindDiskByPosition(computer, 2), disks[1].get());
  bool duplicate = false;
  // The first disk in model order is returned, and the flag tells that another one has the same
  // signature.
  EXPECT_EQ(FindDiskBySignature(computer, 1, &duplicate), disks[0].get());
  EXPECT_TRUE(duplicate);
  holder* second = FindHolderByNumber(disks[1].get(), 1, 0);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(FindHolderById(second->GetId()), second);
  EXPECT_EQ(FindHolder(second), second);
  // The extent does not have to match exactly: sectors 5000 to 5009 lie inside the partition.
  EXPECT_EQ(FindHolderByExtent(disks[1].get(), 5000, 10), second);
  // A partition from 2048 to the end leaves one gap before it; the other
  // disk has one more gap after its partition.
  const std::uint64_t sectors = 16 * testkit::kMiB / 512;
  // The gap starts at sector 0, so the sector of the MBR itself counts as part of it.
  EXPECT_EQ(GetDiskGaps(disks[0].get()), (std::vector<DiskRegion>{{0, 2048}}));
  EXPECT_EQ(GetDiskGaps(disks[1].get()), (std::vector<DiskRegion>{{0, 2048}, {10240, sectors - 10240}}));
  // The vector owns the disks and the computer was only given raw pointers. The disks go first,
  // then the computer is let go through Release, not delete.
  disks.clear();
  computer->Release();
}

// The areas the partition tables take, against what sfdisk, sgdisk, fdisk
// and mmls say of the same images.
TEST(Queries, TableAreasMatchTheTools) {
  // Selects which tool makes the image and, with that, which output the expected areas are read
  // from.
  enum Maker { kSfdisk, kSgdisk, kFdiskMbr, kFdiskGpt };
  struct Case {
    const char* what;
    Maker maker;
    // Input for the tool's stdin. It is null for sgdisk, which takes its partitions as arguments.
    const char* script;
    std::uint32_t sectorSize;
  };
  const Case cases[] = {
      {"MBR, 1 MiB aligned", kSfdisk, "label: dos\n,8M,7\n,8M,83\n", 512},
      {"MBR, first partition in the first 256 KiB", kSfdisk,
       "label: dos\nstart=63,size=2000,type=83\nstart=4096,type=7\n", 512},
      {"MBR with two logicals", kSfdisk, "label: dos\n,8M,7\n,,5\n,4M,83\n,4M,c\n", 512},
      {"GPT", kSgdisk, nullptr, 512},
      {"MBR, 4096-byte sectors", kFdiskMbr, "o\nn\np\n1\n\n+4M\nw\n", 4096},
      {"GPT, 4096-byte sectors", kFdiskGpt, "g\nn\n1\n\n+4M\nw\n", 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testkit::TempDir dir;
    const auto image = dir / "disk.img";
    std::vector<DiskRegion> expected;
    std::smatch m;
    if (c.maker == kSfdisk || c.maker == kFdiskMbr) {
      std::vector<std::uint64_t> starts;
      if (c.maker == kSfdisk) {
        testkit::MakeSparseFile(image, 64 * testkit::kMiB);
        testkit::RunOk({testkit::FindTool("sfdisk"), "-q", image.string()}, c.script);
        for (const testkit::TableEntry& e : testkit::ReadTable(image).partitions) starts.push_back(e.start);
      } else {
        testkit::MakeFdiskImage(image, 64 * testkit::kMiB, c.script, c.sectorSize);
        const std::string out = testkit::RunOk({testkit::FindTool("fdisk"), "-b", std::to_string(c.sectorSize),
                                                "-l", "-o", "Device,Start", image.string()});
        // Matches the partition rows only: from a row such as "disk.img1  256" it takes the start,
        // 256.
        const std::regex row(R"(disk\.img\d+\s+(\d+))");
        for (auto it = std::sregex_iterator(out.begin(), out.end(), row); it != std::sregex_iterator(); ++it) {
          starts.push_back(std::stoull((*it)[1]));
        }
        ASSERT_FALSE(starts.empty()) << out;
      }
      // The MBR's area runs to the first partition or EBR, at most 256 KiB.
      std::uint64_t leading = 262144 / c.sectorSize;
      // The cap is 512 sectors of 512 bytes or 64 sectors of 4096 bytes. A partition starting at
      // 63 shortens the area to 63 sectors, while one at 2048 leaves it at 512.
      for (std::uint64_t start : starts) leading = std::min(leading, start);
      expected.push_back({0, leading});
      if (c.maker == kSfdisk) {
        // Each EBR adds an area of one sector, in the order in which the chain is read.
        for (std::uint64_t ebr : testkit::ExtendedTableSectors(image)) expected.push_back({ebr, 1});
      }
    } else {
      std::string out;
      if (c.maker == kSgdisk) {
        testkit::MakeSparseFile(image, 64 * testkit::kMiB);
        out = testkit::RunOk({testkit::FindTool("sgdisk"), "-n", "1:2048:+8M", "-p", image.string()});
        // If the tool says 34, the second area starts at sector 1 and has 33 sectors, up to and
        // including sector 33.
        ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(First usable sector is (\d+))"))) << out;
      } else {
        testkit::MakeFdiskImage(image, 64 * testkit::kMiB, c.script, c.sectorSize);
        out = testkit::RunOk({testkit::FindTool("fdisk"), "-b", std::to_string(c.sectorSize), "-l", "-x",
                              image.string()});
        ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(First usable LBA: (\d+))"))) << out;
      }
      // The protective MBR, then the header and the entry array up to the first usable sector.
      expected = {{0, 1}, {1, std::stoull(m[1]) - 1}};
    }
    // Areas are counted in sectors, so the disk must be opened with the sector size the image was
    // made with.
    testkit::ImagePlainDisk disk(image, c.sectorSize);
    const auto regions = GetDiskRegions(&disk, false, false);
    ASSERT_TRUE(regions.has_value());
    EXPECT_EQ(*regions, expected);
    // With the last flag set only the leading area remains: the MBR's own on an MBR disk, or
    // sector 0 alone on a GPT disk.
    EXPECT_EQ(GetDiskRegions(&disk, false, true), (std::vector<DiskRegion>{expected.front()}));
    std::uint64_t total = 0;
    for (const DiskRegion& r : expected) total += r.count;
    EXPECT_EQ(GetRegionsTotal(&disk, false, false), total);
    // The gap mode answers the gaps of the current list.
    WalkDisk(&disk, kWalkBuildList | kWalkUpdateRecord);
    // The walk just before is needed here, since this mode answers from the current list and not
    // from the partition table.
    EXPECT_EQ(GetDiskRegions(&disk, true, false), GetDiskGaps(&disk));
  }
  // A disk that keeps no table records has no regions.
  testkit::TempDir dir;
  testkit::MakeSparseFile(dir / "plain.img", testkit::kMiB);
  testkit::ImageStdDisk bare(dir / "plain.img");
  // No value is different from an empty list of areas: it says that the question does not apply to
  // this disk. The total then comes out as 0, in gap mode too.
  EXPECT_FALSE(GetDiskRegions(&bare, false, false).has_value());
  EXPECT_EQ(GetRegionsTotal(&bare, true, false), 0u);
}

}  // namespace
