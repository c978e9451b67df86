// Raw disks (a file system straight on the disk) and unsupported disks.
#include <gtest/gtest.h>

#include "core/fdisk/engine.h"
#include "core/fdisk/plaindisk.h"
#include "core/fdisk/rawdisk.h"
#include "core/fdisk/walker.h"
#include "testing/image_disk.h"
#include "testing/images.h"
#include "testing/testkit.h"

namespace {

bool AcceptEveryDisk(Fdisk::SimpleDisk*) { return true; }

class RawDisks : public ::testing::Test {
 protected:
  void SetUp() override {
    image_ = dir_ / "disk.img";
    testkit::MakeSparseFile(image_, 32 * testkit::kMiB);
  }
  void TearDown() override { SetRawFsProbeHook(nullptr); }
  testkit::TempDir dir_;
  std::filesystem::path image_;
};

TEST_F(RawDisks, FatOnTheWholeDiskIsOneRawPartitionWhenTheProbeAccepts) {
  testkit::MakeFat(image_, 32 * testkit::kMiB, "WHOLE");
  // Boot code that reaches into the bytes where an MBR keeps its entries.
  const std::uint8_t code[4] = {0xEB, 0xFE, 0x90, 0x90};
  testkit::WriteBytes(image_, 446, code, sizeof code);
  {
    testkit::ImagePlainDisk disk(image_);
    WalkDisk(&disk, kWalkBuildList | kWalkUpdateRecord);
    // Without a probe no disk is raw; the boot sector is no MBR either.
    EXPECT_EQ(disk.GetTableKind(kRecordCurrent), kTableUnsupported);
    EXPECT_EQ(disk.GetSchemeCode(), kSchemeUnrecognised);
  }
  SetRawFsProbeHook(AcceptEveryDisk);
  testkit::ImagePlainDisk disk(image_);
  WalkDisk(&disk, kWalkBuildList | kWalkUpdateRecord);
  EXPECT_EQ(disk.GetTableKind(kRecordCurrent), kTableRaw);
  auto* meta = dynamic_cast<RawMetaHolder*>(disk.GetTableRecord(kRecordCurrent)->schemeHolder);
  ASSERT_NE(meta, nullptr);
  ASSERT_NE(meta->Partition(), nullptr);
  EXPECT_EQ(meta->Partition()->FirstSector(), 0u);
  EXPECT_EQ(meta->Partition()->SectorCount(), 32 * testkit::kMiB / 512);
  EXPECT_EQ(meta->Partition()->GetNumberInScheme(0), 1u);
  EXPECT_EQ(disk.CurrentHolders().Count(), 2u);
  // Only the whole disk can be a raw partition.
  ASSERT_TRUE(meta->Partition()->DeletePartition(0, nullptr));
  HolderInfoRecord rec;
  EXPECT_EQ(meta->CreatePartition(2048, 0, 4096, rec, false), nullptr);
  EXPECT_NE(meta->CreatePartition(0, 0, disk.GetSize() + 1, rec, false), nullptr);
}

TEST_F(RawDisks, ForeignLabelsAreNamed) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::size_t offset;
    std::uint32_t code;
  } cases[] = {
      {{}, 0, kSchemeUnrecognised},
      {{0x45, 0x52}, 0, kSchemeAppleMap},
      {{0xC9, 0xC2, 0xD4, 0xC1}, 0, kSchemeIbmLabel},
      {{0xDA, 0xBE}, 508, kSchemeSunLabel},
  };
  for (const Case& c : cases) {
    testkit::MakeSparseFile(image_, 32 * testkit::kMiB);
    if (!c.bytes.empty()) testkit::WriteBytes(image_, c.offset, c.bytes.data(), c.bytes.size());
    // Mode bit 5 both keeps the walk's record and asks for the label.
    testkit::ImagePlainDisk asked(image_);
    WalkDisk(&asked, kWalkBuildList | kWalkUpdateRecord);
    EXPECT_EQ(asked.GetSchemeCode(), c.code);
    EXPECT_EQ(asked.GetTableKind(kRecordCurrent), kTableUnsupported);
    ASSERT_NE(asked.CurrentHolders().first, nullptr);
    EXPECT_TRUE(asked.CurrentHolders().first->IsTableHolder());
  }
}

}  // namespace
