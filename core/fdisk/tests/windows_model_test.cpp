// The model of the local computer after refresh, over image drives that
// sfdisk and sgdisk made; extents are checked against sfdisk's own reading.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "core/fdisk/disk_w.h"
#include "core/fdisk/engine.h"
#include "core/fdisk/holder.h"
#include "core/fdisk/stddisk.h"
#include "testing/windows_fixture.h"
#include "core/fdisk/volume_w.h"

namespace {

struct Extent {
  std::uint64_t first;
  std::uint64_t count;
  auto operator<=>(const Extent&) const = default;
};

std::vector<Extent> OurExtents(stddisk* disk) {
  std::vector<Extent> out;
  for (holder* h : Partitions(disk)) out.push_back({h->FirstSector(), h->SectorCount()});
  return out;
}

std::vector<Extent> SfdiskExtents(const std::filesystem::path& image) {
  std::vector<Extent> out;
  for (const auto& p : testkit::ReadTable(image).partitions) out.push_back({p.start, p.size});
  return out;
}

class WindowsRefreshTest : public WindowsModelTest {
 protected:
  void SetUp() override {
    WindowsModelTest::SetUp();
    usb_ = dir_ / "usb.img";
    sata_ = dir_ / "sata.img";
    testkit::MakeSampleUsbDisk(usb_, 96, 40, {{"A.TXT", "data"}});
    testkit::MakeSparseFile(sata_, 64 * testkit::kMiB);
    testkit::WriteGptTable(sata_, {{2048, 20480, "8300", "linux"}, {0, 0, "0700", "data"}});
    Table("image " + usb_.string() + " bus=usb model=UsbStick\nimage " + sata_.string() + " bus=sata\n");
  }

  std::filesystem::path usb_, sata_;
};

TEST_F(WindowsRefreshTest, HoldsBothDisksWithTheirPartitionsVolumesAndLetters) {
  LocalComputerWithWindowsImpl* computer = Load();
  ASSERT_NE(computer, nullptr);
  EXPECT_EQ(computer->StateWord(), kWinStateNotifying);
  EXPECT_EQ(computer->KindWord(), 2u);

  stddisk* usb = computer->FirstDisk();
  ASSERT_NE(usb, nullptr);
  stddisk* sata = usb->NextDisk();
  ASSERT_NE(sata, nullptr);
  EXPECT_EQ(sata->NextDisk(), nullptr);
  EXPECT_EQ(usb->BusType(), 7u);
  EXPECT_EQ(sata->BusType(), 11u);
  EXPECT_EQ(usb->ModelName(), "UsbStick");
  EXPECT_EQ(usb->GetTableKind(kRecordCurrent), kTableMbr);
  EXPECT_EQ(sata->GetTableKind(kRecordCurrent), kTableGpt);
  EXPECT_EQ(usb->SectorCount(), 96 * testkit::kMiB / 512);

  EXPECT_EQ(OurExtents(usb), SfdiskExtents(usb_));
  EXPECT_EQ(OurExtents(sata), SfdiskExtents(sata_));

  // Every partition has the library's volume on it, bound to its extent.
  std::vector<std::uint8_t> letters;
  for (stddisk* disk : {usb, sata}) {
    for (holder* h : Partitions(disk)) {
      auto* volume = dynamic_cast<win_vol_handler*>(h->VolHandler());
      ASSERT_NE(volume, nullptr);
      EXPECT_NE(volume->GetId(), 0u);
      EXPECT_NE(volume->Handle(), 0u);
      EXPECT_EQ(volume->FirstSector(), h->FirstSector());
      EXPECT_EQ(volume->SectorCount(), h->SectorCount());
      std::uint8_t letter = 0;
      ASSERT_TRUE(volume->VolGetLetter(letter).IsOk());
      EXPECT_EQ(h->GetLetter(), letter);
      letters.push_back(letter);
    }
  }
  // FAT32 and NTFS on the USB disk and the basic-data partition get letters
  // from D on; the Linux partition gets none.
  EXPECT_EQ(letters, (std::vector<std::uint8_t>{'D', 'E', 0, 'F'}));

  // The free-letter mask counts from C: D, E and F are taken.
  std::uint32_t mask = 0;
  ASSERT_TRUE(computer->SbGetFreeLetters(mask).IsOk());
  EXPECT_EQ(mask, (drvgate::sbGetFreeLetters(0) >> 2) & 0xFFFFFF);
  EXPECT_EQ(mask & 0xE, 0u);  // D, E and F are taken
  EXPECT_NE(mask & 0x10, 0u);  // G is free
  EXPECT_EQ(computer->FreeLetters(), mask);

  // Reading through the model gives the sectors of the image.
  std::vector<std::uint8_t> sector(512);
  ASSERT_TRUE(usb->IoOp(Fdisk::kIoRead, 0, sector.data(), 1).IsOk());
  EXPECT_EQ(sector, testkit::ReadBytes(usb_, 0, 512));
  holder* fat = Partitions(usb)[0];
  ASSERT_TRUE(fat->VolHandler()->IoOp(Fdisk::kIoRead, 0, sector.data(), 1).IsOk());
  EXPECT_EQ(sector, testkit::ReadBytes(usb_, fat->FirstSector() * 512, 512));
}

TEST_F(WindowsRefreshTest, OutsideChangeRebuildsTheDiskAndKeepsIdsOfUnchangedPartitions) {
  LocalComputerWithWindowsImpl* computer = Load();
  ASSERT_NE(computer, nullptr);
  stddisk* usb = computer->FirstDisk();
  std::vector<holder*> before = Partitions(usb);
  ASSERT_EQ(before.size(), 2u);
  const std::uint32_t fatId = before[0]->GetId();
  const std::uint32_t ntfsId = before[1]->GetId();
  const std::uint64_t ntfsFirst = before[1]->FirstSector();
  stddisk* sata = usb->NextDisk();
  const std::vector<std::uint32_t> sataIds = [&] {
    std::vector<std::uint32_t> ids;
    for (holder* h : Partitions(sata)) ids.push_back(h->GetId());
    return ids;
  }();

  // Another program shrinks the NTFS partition and adds one behind it.
  testkit::RunOk({"sfdisk", "-q", "--no-reread", "--no-tell-kernel", "-N", "2", usb_.string()},
                 std::to_string(ntfsFirst) + ",40000\n");
  testkit::RunOk({"sfdisk", "-q", "--no-reread", "--no-tell-kernel", "--append", usb_.string()},
                 std::to_string(ntfsFirst + 50000) + ",10000,83\n");

  // The library's thread reports it; the next refresh rebuilds the disk.
  std::uint32_t result = 0;
  // 10 ms apart for up to a minute: a loaded machine may hold the library's thread back.
  for (int i = 0; i < 6000 && (result & kRefreshDisksChanged) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    result = RefreshDisks(computer, 0);
  }
  ASSERT_NE(result & kRefreshDisksChanged, 0u);
  // The library reports the new volumes after the drive; refresh until every
  // partition has its volume.
  auto settled = [&] {
    for (holder* h : Partitions(usb)) {
      if (!h->VolHandler() || h->VolHandler()->GetId() == 0) return false;
    }
    return true;
  };
  // 10 ms apart for up to a minute: a loaded machine may hold the library's thread back.
  for (int i = 0; i < 6000 && !settled(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    RefreshDisks(computer, 0);
  }

  EXPECT_EQ(OurExtents(usb), SfdiskExtents(usb_));
  std::vector<holder*> after = Partitions(usb);
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[0]->GetId(), fatId);   // kept its extent: same id
  EXPECT_NE(after[1]->GetId(), ntfsId);  // shrunk: a new partition
  EXPECT_NE(after[2]->GetId(), fatId);
  for (holder* h : after) {
    ASSERT_NE(h->VolHandler(), nullptr);
    EXPECT_EQ(h->VolHandler()->FirstSector(), h->FirstSector());
  }
  EXPECT_NE(after[0]->VolHandler()->GetId(), 0u);
  // The other disk was not touched.
  std::vector<std::uint32_t> sataAfter;
  for (holder* h : Partitions(sata)) sataAfter.push_back(h->GetId());
  EXPECT_EQ(sataAfter, sataIds);
}

TEST_F(WindowsRefreshTest, AnUnpluggedDriveIsFlaggedGoneAndTheOtherKeepsItsDisk) {
  LocalComputerWithWindowsImpl* computer = Load();
  ASSERT_NE(computer, nullptr);
  stddisk* usb = computer->FirstDisk();
  stddisk* sata = usb->NextDisk();
  holder* sataPart = Partitions(sata).back();
  const std::uint32_t sataPartId = sataPart->GetId();

  // The USB drive leaves the table: the library renumbers the SATA drive.
  testkit::WriteFile(dir_ / "drives.txt", "image " + sata_.string() + " bus=sata\n");
  std::uint32_t result = 0;
  // 10 ms apart for up to a minute: a loaded machine may hold the library's thread back.
  for (int i = 0; i < 6000 && (usb->IsPresent() || sata->GetId() != 1); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    result |= RefreshDisks(computer, 0);
  }
  EXPECT_FALSE(usb->IsPresent());
  EXPECT_NE(usb->GetFlags() & kDiskFlagGone, 0u);
  EXPECT_NE(result & kRefreshVolumesChanged, 0u);
  std::vector<std::uint8_t> sector(512);
  EXPECT_TRUE(usb->OpInt(Fdisk::kIoRead, 0, sector.data(), 1).HasError());
  // The gone disk stays listed until the façade drops it; the other drive,
  // now drive 1 of the library, is still the same disk object with the same
  // holders, and no second disk was made for it.
  EXPECT_EQ(computer->FirstDisk(), usb);
  ASSERT_EQ(usb->NextDisk(), sata);
  EXPECT_EQ(sata->NextDisk(), nullptr);
  EXPECT_EQ(sata->GetId(), 1u);
  EXPECT_EQ(Partitions(sata).back()->GetId(), sataPartId);
  ASSERT_TRUE(sata->IoOp(Fdisk::kIoRead, 0, sector.data(), 1).IsOk());
  EXPECT_EQ(sector, testkit::ReadBytes(sata_, 0, 512));
}

TEST_F(WindowsModelTest, MicrosoftReservedPartitionIsNeverAVolume) {
  const auto image = dir_ / "gpt.img";
  testkit::MakeSparseFile(image, 64 * testkit::kMiB);
  testkit::WriteGptTable(image, {{2048, 32768, "0c01", "reserved"}, {0, 0, "0700", "data"}});
  Table("image " + image.string() + " bus=sata\n");
  LocalComputerWithWindowsImpl* computer = Load();
  ASSERT_NE(computer, nullptr);
  std::uint32_t count = 0;
  ASSERT_TRUE(computer->SbGetVolumeCnt(count).IsOk());
  ASSERT_EQ(count, 2u);
  vol_handler* volume = nullptr;
  ASSERT_TRUE(computer->SbOpenVolume(1, volume).IsOk());
  EXPECT_EQ(volume, nullptr);
  ASSERT_TRUE(computer->SbOpenVolume(2, volume).IsOk());
  ASSERT_NE(volume, nullptr);
  volume->ReleaseRef();
  // No holder of the model carries the reserved partition's volume.
  for (holder* h = computer->FirstDisk()->CurrentHolders().first; h; h = h->Next()) {
    if (h->VolHandler()) EXPECT_NE(h->VolHandler()->GetId(), 1u);
  }
}

}  // namespace
