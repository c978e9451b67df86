// Disk copy and clear support: the copy marker, the advanced-boot record and
// clearing a disk to a new layout.
#include <gtest/gtest.h>

#include <cstring>

#include "core/fdisk/bootcode/bootcode.h"
#include "core/fdisk/computer.h"
#include "core/fdisk/diskcopy.h"
#include "core/fdisk/ver2/snapshot_volume.h"
#include "core/fdisk/gpt.h"
#include "core/fdisk/mbr.h"
#include "core/fdisk/walker.h"
#include "testing/image_disk.h"
#include "testing/images.h"
#include "testing/testkit.h"

namespace {

TEST(CopyMarker, OnlyAWholeMarkerIsCleared) {
  testkit::TempDir dir;
  const auto image = dir / "disk.img";
  testkit::MakeSparseFile(image, 4 * testkit::kMiB);
  const char marked[] = "GATEPARTand the rest of the sector";
  // The marker is the first eight bytes of sector 7, at byte 3584. The text behind it shows
  // whether the clear touches more than those eight bytes.
  testkit::WriteBytes(image, 7 * 512, marked, sizeof marked);
  testkit::ImagePlainDisk disk(image);
  ASSERT_TRUE(ClearPartitionMarkerSector(&disk).IsOk());
  const auto sector = testkit::ReadBytes(image, 7 * 512, sizeof marked);
  EXPECT_EQ(std::vector<std::uint8_t>(sector.begin(), sector.begin() + 8), std::vector<std::uint8_t>(8, 0));
  EXPECT_EQ(std::memcmp(sector.data() + 8, marked + 8, sizeof marked - 8), 0);

  // Only the eighth byte differs from the marker, so a comparison of a shorter prefix would
  // wrongly match.
  const char almost[] = "GATEPARX";
  testkit::WriteBytes(image, 7 * 512, almost, 8);
  // Forgets the write made by the first clear, so that the list below holds only what the second
  // call writes.
  disk.Image().ClearTransfers();
  ASSERT_TRUE(ClearPartitionMarkerSector(&disk).IsOk());
  EXPECT_TRUE(disk.Image().WrittenSectors().empty());
  disk.Image().AddBadSector(7);
  // The sector has to be read before it can be judged, and a failed read is reported rather than
  // taken for "no marker".
  EXPECT_TRUE(ClearPartitionMarkerSector(&disk).HasError());
}

TEST(RangeRebase, DropsAndCutsRangesBeforeTheOffset) {
  // Each range is a start and a count. {0, 50} ends before 100 and is dropped, {90, 20} keeps its
  // sectors 100 to 109 and becomes {0, 10}, and {150, 10} just moves to {50, 10}.
  std::vector<Fdisk::SectorRange> ranges = {{0, 50}, {90, 20}, {150, 10}};
  Fdisk::RebaseRanges(ranges, 100);
  EXPECT_EQ(ranges, (std::vector<Fdisk::SectorRange>{{0, 10}, {50, 10}}));
}

class AdvancedBoot : public ::testing::Test {
 protected:
  // The table must be on the image before the disk is walked, because the walk builds the holder
  // list that Partition() searches and the current table record that the tests inspect.
  void SetUp() override {
    image_ = dir_ / "disk.img";
    testkit::MakeSparseFile(image_, 64 * testkit::kMiB);
    testkit::RunOk({testkit::FindTool("sfdisk"), "-q", image_.string()},
                   "label: dos\nlabel-id: 0x0a0b0c0d\n,16M,7\n,16M,c\n");
    disk_ = std::make_unique<testkit::ImagePlainDisk>(image_);
    computer_.AppendDisk(disk_.get());
    disk_->SetReportedBiosNumber(0x80);
    WalkDisk(disk_.get(), kWalkBuildList | kWalkUpdateRecord);
  }
  // Skips holders that occupy no space. The pointer belongs to the disk's list, so look the
  // partition up again after a change instead of keeping it.
  holder* Partition(std::uint32_t number) {
    for (holder* h = disk_->CurrentHolders().first; h; h = h->Next()) {
      if (h->OccupiesSpace() && h->GetNumberInScheme(0) == number) return h;
    }
    return nullptr;
  }
  // The record starts the boot sector of partition 1.
  void SetRecordIntoPartitionOne() {
    // Sector 2048 is where partition 1 starts, and 0x80 is the BIOS number SetUp gave the disk. A
    // failed ASSERT in this helper leaves only the helper, not the test that called it.
    adv_boot_ext set(0);
    set.SetTarget(disk_.get());
    set.Record().sector = 2048;
    set.Record().biosDisk = 0x80;
    ASSERT_TRUE(set.Write(false).IsOk());
  }
  // The area is the 14 bytes 426 to 439, with its own length in byte 438. It is valid when the
  // bytes add up to a multiple of 256.
  static bool AreaSumsToZero(const std::vector<std::uint8_t>& s) {
    unsigned sum = 0;
    for (int i = 426; i <= 439; ++i) sum += s[i];
    return (sum & 0xFF) == 0 && s[438] == 14 && s[439] == 0;
  }

  // Members are destroyed in reverse order, so the disk goes first, while the computer it was
  // appended to and its image directory still exist.
  plain_computer computer_;
  testkit::TempDir dir_;
  std::filesystem::path image_;
  std::unique_ptr<testkit::ImagePlainDisk> disk_;
};

TEST_F(AdvancedBoot, WritingTheRecordRendersSectorZeroAroundTheEntries) {
  const auto before = testkit::ReadBytes(image_, 0, 512);
  SetRecordIntoPartitionOne();
  const auto after = testkit::ReadBytes(image_, 0, 512);
  const auto code = Fdisk::BuiltinMbrBootCode();
  EXPECT_TRUE(std::equal(code.begin(), code.end(), after.begin()));
  EXPECT_EQ(after[426], 0x00);  // sector 2048, little-endian
  EXPECT_EQ(after[427], 0x08);
  EXPECT_EQ(after[434], 0x80);
  EXPECT_TRUE(AreaSumsToZero(after));
  // From byte 440 on sector zero must match the copy taken before the write. Rendering the boot
  // code over these bytes would lose the disk signature and the partition entries.
  EXPECT_TRUE(std::equal(before.begin() + 440, before.end(), after.begin() + 440));  // signature and entries kept
  EXPECT_TRUE(testkit::VerifyMbr(image_).ok);
}

TEST_F(AdvancedBoot, DeletingThePartitionItPointsIntoClearsIt) {
  SetRecordIntoPartitionOne();
  ASSERT_NE(Partition(1), nullptr);
  // Mode 1 writes the change to the disk, while mode 4, used in the next test, clears the record
  // in memory only.
  ASSERT_TRUE(Partition(1)->DeletePartition(1, nullptr));
  const PartitionTableRecord* record = disk_->GetTableRecord(kRecordCurrent);
  EXPECT_EQ(record->area.sector, 0u);
  EXPECT_EQ(record->area.biosDisk, 0);
  const auto after = testkit::ReadBytes(image_, 0, 512);
  // The four sector bytes and the BIOS number are joined with OR, so the result is zero only if
  // each of them is.
  EXPECT_EQ(after[426] | after[427] | after[428] | after[429] | after[434], 0);
  // A cleared record is not an area of zeros: the length byte stays 14 and the sum still has to
  // come out.
  EXPECT_TRUE(AreaSumsToZero(after));
  const auto dump = testkit::ReadTable(image_);
  ASSERT_EQ(dump.partitions.size(), 1u);
  // The second partition keeps its place: 2048 plus 16 MiB, which is 32768 sectors, gives 34816.
  EXPECT_EQ(dump.partitions[0].start, 34816u);
  EXPECT_TRUE(testkit::VerifyMbr(image_).ok);
}

TEST_F(AdvancedBoot, RecordOnlyDeleteLeavesSectorZeroAlone) {
  SetRecordIntoPartitionOne();
  const auto before = testkit::ReadBytes(image_, 0, 512);
  ASSERT_TRUE(Partition(1)->DeletePartition(4, nullptr));
  EXPECT_EQ(disk_->GetTableRecord(kRecordCurrent)->area.sector, 0u);
  EXPECT_EQ(testkit::ReadBytes(image_, 0, 512), before);
}

TEST_F(AdvancedBoot, ClearedDiskBecomesAnEmptyGpt) {
  DiskClearKeeping keeping;
  // This step comes first: it saves the old signature in keeping and zeroes sector zero.
  // ClearDiskData then builds the new table with the same keeping object.
  ASSERT_TRUE(ClearDiskHolders(disk_.get(), &keeping, true).IsOk());
  EXPECT_EQ(keeping.oldSignature, 0x0a0b0c0du);
  EXPECT_EQ(testkit::ReadBytes(image_, 0, 512), std::vector<std::uint8_t>(512, 0));
  ASSERT_TRUE(ClearDiskData(kTableGpt, disk_.get(), &keeping, 1).IsOk());
  const auto verify = testkit::Run({testkit::FindTool("sgdisk"), "-v", image_.string()});
  EXPECT_NE(verify.out.find("No problems found"), std::string::npos) << verify.out;
  const auto dump = testkit::ReadTable(image_);
  EXPECT_EQ(dump.label, "gpt");
  ASSERT_EQ(dump.partitions.size(), 1u);  // the reserved partition
}

}  // namespace
