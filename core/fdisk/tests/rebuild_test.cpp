// The layout rebuild: free space between the occupied ranges and the
// alignment-check switches.
#include <gtest/gtest.h>

#include <memory>
#include <regex>

#include "core/fdisk/computer.h"
#include "core/fdisk/mbr.h"
#include "core/fdisk/plaindisk.h"
#include "core/fdisk/rebuild.h"
#include "core/fdisk/walker.h"
#include "testing/image_disk.h"
#include "testing/images.h"
#include "testing/testkit.h"

namespace {

using Gap = std::pair<std::uint64_t, std::uint64_t>;  // first, last

// Answers the free gaps in list order, both ends inclusive, so comparing the result with an
// expected vector checks the order of the gaps as well as their extents.
std::vector<Gap> FreeSpace(plain_disk& disk) {
  std::vector<Gap> gaps;
  for (holder* h = disk.CurrentHolders().first; h; h = h->Next()) {
    if (h->IsFreeSpace()) gaps.push_back({h->FirstSector(), h->LastSector()});
  }
  return gaps;
}

// Tries every pair of mode 0 to 2 and kind 0 to 4 and stops at the first switch that is on.
bool AnySwitchOn(plain_disk& disk) {
  for (int mode = 0; mode < 3; ++mode) {
    for (int kind = 0; kind < 5; ++kind) {
      if (disk.IsAlignmentCheckOn(mode, kind)) return true;
    }
  }
  return false;
}

TEST(Rebuild, FreeSpaceMatchesSfdiskAndTheListStaysInOrder) {
  testkit::TempDir dir;
  const auto image = dir / "disk.img";
  testkit::MakeSparseFile(image, 64 * testkit::kMiB);
  // The partitions take 2048..34815 and 40960..57343 of 131072 sectors, which leaves 34816..40959
  // and 57344..131071 free behind the first one.
  testkit::RunOk({testkit::FindTool("sfdisk"), "-q", image.string()},
                 "label: dos\nstart=2048,size=32768,type=7\nstart=40960,size=16384,type=83\n");
  testkit::ImagePlainDisk disk(image);
  RescanHoldersWithFlags(nullptr, false, &disk, 0, nullptr);

  const std::string out = testkit::RunOk({testkit::FindTool("sfdisk"), "-F", image.string()});
  // Added by hand because sfdisk does not list this gap; the rows parsed below supply the other
  // two.
  std::vector<Gap> expected = {{1, 2047}};  // the room before the first partition, in 64 KiB units
  // Matches only rows of three numbers and a size, so the summary and heading lines of the output
  // drop out.
  const std::regex row(R"(^\s*(\d+)\s+(\d+)\s+\d+\s+\S+\s*$)");
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_match(line, m, row)) expected.push_back({std::stoull(m[1]), std::stoull(m[2])});
  }
  // Stops here with sfdisk's output if the rows were not recognised, rather than comparing against
  // an incomplete list.
  ASSERT_EQ(expected.size(), 3u) << out;
  EXPECT_EQ(FreeSpace(disk), expected);
  std::uint64_t last = 0;
  for (holder* h = disk.CurrentHolders().first; h; h = h->Next()) {
    // Equal starts pass; only a step backwards breaks the order.
    EXPECT_LE(last, h->FirstSector());
    last = h->FirstSector();
  }
  EXPECT_TRUE(disk.IsAlignmentCheckOn(2, 3));
}

TEST(Rebuild, AFullDiskHasNoFreeSpaceAndNoSwitches) {
  testkit::TempDir dir;
  const auto image = dir / "disk.img";
  testkit::MakeSparseFile(image, 16 * testkit::kMiB);
  testkit::ImagePlainDisk disk(image);
  ASSERT_TRUE(ClearToMbr(&disk, 0, true).IsOk());
  HolderInfoRecord rec;
  rec.primary = true;
  rec.mbrType = 0x83;
  auto* mbr = dynamic_cast<MbrTableHolder*>(disk.GetTableHolder(kRecordCurrent));
  // The length is the whole disk although the start is sector 1, so the request is larger than
  // what is left. A partition must still come back, and it must leave no gap.
  ASSERT_NE(mbr->CreatePartition(1, 1, disk.GetSize(), rec, true), nullptr);
  EXPECT_TRUE(FreeSpace(disk).empty());
  EXPECT_FALSE(AnySwitchOn(disk));
  EXPECT_TRUE(testkit::VerifyMbr(image).ok);
}

TEST(Rebuild, MbrFreeSpaceEndsAtTheLast32BitSector) {
  testkit::TempDir dir;
  const auto image = dir / "big.img";
  // That is 5368709120 sectors of 512 bytes, more than the 32-bit sector fields of an MBR can
  // address.
  testkit::MakeSparseFile(image, 2560ull << 30);  // 2.5 TiB, sparse
  testkit::ImagePlainDisk disk(image);
  ASSERT_TRUE(ClearToMbr(&disk, 0, true).IsOk());
  HolderInfoRecord rec;
  rec.primary = true;
  rec.mbrType = 0x07;
  auto* mbr = dynamic_cast<MbrTableHolder*>(disk.GetTableHolder(kRecordCurrent));
  ASSERT_NE(mbr->CreatePartition(2048, 2048, 1 << 20, rec, true), nullptr);
  const auto gaps = FreeSpace(disk);
  ASSERT_FALSE(gaps.empty());
  // The disk itself runs on to sector 5368709119, but the last gap must stop where an MBR entry
  // can no longer start.
  EXPECT_EQ(gaps.back().second, 0xFFFFFFFFull);
}

TEST(Rebuild, AlignmentDetection) {
  testkit::TempDir dir;
  const auto image = dir / "disk.img";
  testkit::MakeSparseFile(image, 64 * testkit::kMiB);
  // The table lists the higher partition first, while the expected result below follows disk
  // order: 63 comes before 2048.
  testkit::RunOk({testkit::FindTool("sfdisk"), "-q", image.string()},
                 "label: dos\nstart=2048,size=32768,type=7\nstart=63,size=1000,type=83\n");
  testkit::ImagePlainDisk disk(image);
  RescanHoldersWithFlags(nullptr, false, &disk, 0, nullptr);
  std::vector<int> detected;
  for (holder* h = disk.CurrentHolders().first; h; h = h->Next()) {
    if (h->OccupiesSpace()) detected.push_back(DetectAlignment(h));
  }
  // 63..1062 fits neither units nor cylinders; 2048..34815 ends on 64 KiB units.
  EXPECT_EQ(detected, (std::vector<int>{0, 3}));
  EXPECT_EQ(DetectAlignment(nullptr), 80);
}

TEST(Rebuild, ComputerHasRoomWhenSomeDiskHasAFreeGap) {
  testkit::TempDir dir;
  auto makeDisk = [&](const std::string& name, const std::string& script) {
    const auto image = dir / name;
    testkit::MakeSparseFile(image, 16 * testkit::kMiB);
    testkit::RunOk({testkit::FindTool("sfdisk"), "-q", image.string()}, script);
    auto disk = std::make_unique<testkit::ImagePlainDisk>(image);
    // Only present disks count towards the computer's room, so without this the roomy disk would
    // be ignored.
    disk->SetPresent(true);
    return disk;
  };
  // Every sector but the MBR's is taken; the other disk has 8 MiB free.
  auto full = makeDisk("full.img", "label: dos\nstart=1,size=2047,type=83\nstart=2048,type=7\n");
  auto roomy = makeDisk("roomy.img", "label: dos\nstart=2048,size=8M,type=7\n");
  // Declared after the disks so that it is destroyed before them; it is handed bare pointers while
  // the unique_ptrs keep ownership.
  plain_computer computer;
  computer.AppendDisk(full.get());
  // Starts from the wrong answer, so the check for false below proves that the rebuild cleared the
  // flag.
  computer.SetHasRoom(true);
  ASSERT_TRUE(RebuildHolderLists(&computer, 0, nullptr, nullptr));
  EXPECT_TRUE(FreeSpace(*full).empty());
  EXPECT_FALSE(computer.HasRoom());
  // The full disk stays in the list ahead of this one, so a single disk with a gap has to be
  // enough.
  computer.AppendDisk(roomy.get());
  ASSERT_TRUE(RebuildHolderLists(&computer, 0, nullptr, nullptr));
  EXPECT_TRUE(computer.HasRoom());
  roomy->SetPresent(false);  // a disk that is not present does not count
  ASSERT_TRUE(RebuildHolderLists(&computer, 0, nullptr, nullptr));
  EXPECT_FALSE(computer.HasRoom());
}

}  // namespace
