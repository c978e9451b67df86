// The mount entry over a USB disk of the drive table (an MBR image with a
// FAT32, a FAT16 and a garbage partition): which partitions get a driver,
// the flags the mount leaves for the driver's end, the driver shared through
// the map, the lock given back by the last release and kept when it was not
// ours, the Windows-only mode, and the probe chain's own rules.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/file/control_blocks.h"
#include "core/file/filesys/fat.h"
#include "core/file/filesys/mount/mount.h"
#include "core/file/windows/win32_dir.h"
#include "core/fdisk/volume_w.h"
#include "core/platform/drvgate/drvgate.h"
#include "core/platform/winfs/winfs.h"
#include "testing/fat_images.h"
#include "testing/image_disk.h"
#include "testing/images.h"
#include "testing/windows_fixture.h"

namespace mount_test {

int g_fatProbes = 0;
FileSystemDriver* CountingFatProbe(const ProbeArguments& arguments) {
  ++g_fatProbes;
  return FATDriver::Probe(arguments);
}

int g_otherProbes = 0;
ProbeArguments g_lastOther;
FileSystemDriver* CountingRefusal(const ProbeArguments& arguments) {
  ++g_otherProbes;
  g_lastOther = arguments;
  return nullptr;
}

std::u16string TypeOf(i_dir& dir) {
  FileSystemTypeBlock type;
  dir.IOCTL(&type);
  return type.text;
}

class MountEntryTest : public WindowsModelTest {
 protected:
  void SetUp() override {
    WindowsModelTest::SetUp();
    SetProbeFactory(ProbeSlot::kFat, &CountingFatProbe);
    g_fatProbes = 0;
    const auto image = dir_ / "usb.img";
    testkit::MakeSparseFile(image, 72 * testkit::kMiB);
    testkit::WriteMbrTable(image, {{2048, 81920, "c"}, {83968, 32768, "e"}, {116736, 8192, "83"}});
    testkit::MakeFat(dir_ / "p1", 81920 * 512, "FAT32PART", 32, 2048);
    testkit::AddFatFiles(dir_ / "p1", {{"ONE.TXT", "on fat32"}});
    testkit::CopyInto(image, 2048 * 512, dir_ / "p1");
    testkit::MakeFat(dir_ / "p2", 32768 * 512, "FAT16PART", 16, 83968);
    testkit::CopyInto(image, 83968 * 512, dir_ / "p2");
    std::string garbage(8192 * 512, '\0');
    for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>((i * 2654435761u) >> 13);
    testkit::WriteFile(dir_ / "p3", garbage);
    testkit::CopyInto(image, 116736 * 512, dir_ / "p3");
    Table("image " + image.string() + " bus=usb\n");
    computer_ = Load();
    ASSERT_NE(computer_, nullptr);
    parts_ = Partitions(computer_->FirstDisk());
    ASSERT_EQ(parts_.size(), 3u);
  }
  void TearDown() override {
    SetProbeFactory(ProbeSlot::kFat, &FATDriver::Probe);
    WindowsModelTest::TearDown();
  }
  std::unique_ptr<i_dir> Open(int part, int mode = kMountPreferWindows) {
    return std::unique_ptr<i_dir>(MountProbeSet::kFull.OpenVolumeDirectory(parts_[part]->GetId(), mode));
  }
  win_vol_handler* Volume(int part) { return dynamic_cast<win_vol_handler*>(parts_[part]->VolHandler()); }
  // Whether another handle of the library can lock the volume now.
  bool LockableByAnother(int part) {
    drvgate::Handle other = 0;
    if (drvgate::sbOpenVolume(Volume(part)->GetId(), &other) != drvgate::kSuccess) return false;
    const bool locked = drvgate::sbLockVolume(other, 1) == drvgate::kSuccess;
    if (locked) static_cast<void>(drvgate::sbUnlockVolume(other));
    static_cast<void>(drvgate::sbClose(other));
    return locked;
  }

  LocalComputerWithWindowsImpl* computer_ = nullptr;
  std::vector<holder*> parts_;
};

TEST_F(MountEntryTest, BothFatPartitionsMountAndGarbageDoesNot) {
  auto fat32 = Open(0);
  auto fat16 = Open(1);
  ASSERT_TRUE(fat32);
  ASSERT_TRUE(fat16);
  EXPECT_EQ(TypeOf(*fat32), u"FAT32");
  EXPECT_EQ(TypeOf(*fat16), u"FAT16");
  std::unique_ptr<ri_file> f(fat32->OpenI(u"one.txt", true));
  ASSERT_TRUE(f);
  char text[9] = {};
  f->Read(text, 8);
  EXPECT_EQ(std::string(text), "on fat32");
  EXPECT_FALSE(Open(2));
  EXPECT_FALSE(FindMountedHandler(parts_[2]->GetId()));
  // The garbage partition was probed and left unlocked.
  EXPECT_TRUE(LockableByAnother(2));
  // The mount locked the volume, so its driver unlocks it and tells the disk.
  FileSystemMountHandler* handler = FindMountedHandler(parts_[0]->GetId());
  ASSERT_TRUE(handler);
  EXPECT_EQ(handler->handlerFlags, HandlerFlags::kUnlockOnClose | HandlerFlags::kNotifyAfterWrite);
}

TEST_F(MountEntryTest, WindowsIsAskedFirstAndAnUnknownVolumeFallsToTheOwnDriver) {
  // A Windows file system that answers anything but "not supported" for the
  // volume serves it itself: a refused label query counts as Windows' own.
  WinFs::test::ForceError("GetVolumeInformationW", 5, 1);
  auto windows = Open(0);
  WinFs::test::Reset();
  ASSERT_TRUE(windows);
  EXPECT_TRUE(dynamic_cast<win32_dir*>(windows.get()));
  EXPECT_FALSE(FindMountedHandler(parts_[0]->GetId()));
  windows.reset();
  // Windows does not know the library's volume (ERROR_UNRECOGNIZED_VOLUME):
  // the own driver mounts it after the lock.
  auto own = Open(0);
  ASSERT_TRUE(own);
  EXPECT_FALSE(dynamic_cast<win32_dir*>(own.get()));
  FileSystemMountHandler* handler = FindMountedHandler(parts_[0]->GetId());
  ASSERT_TRUE(handler);
  EXPECT_EQ(handler->handlerFlags, HandlerFlags::kUnlockOnClose | HandlerFlags::kNotifyAfterWrite);
}

TEST_F(MountEntryTest, SecondOpenSharesTheDriverAndTheLastReleaseUnlocks) {
  auto first = Open(1);
  ASSERT_TRUE(first);
  EXPECT_EQ(g_fatProbes, 1);
  EXPECT_FALSE(LockableByAnother(1));
  auto second = Open(1);
  ASSERT_TRUE(second);
  EXPECT_EQ(g_fatProbes, 1);  // no probe: the map's driver
  auto* a = dynamic_cast<FileSystemDriverWindows::DirReference*>(first.get());
  auto* b = dynamic_cast<FileSystemDriverWindows::DirReference*>(second.get());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Driver(), b->Driver());

  // A write through one is seen through the other.
  std::unique_ptr<rio_file> w(dynamic_cast<rio_dir&>(*first).Create(u"shared.txt", true, nullptr));
  ASSERT_TRUE(w);
  w->Write("x", 1);
  w.reset();
  EXPECT_TRUE(std::unique_ptr<ri_file>(second->OpenI(u"shared.txt", true)));

  first.reset();
  EXPECT_TRUE(FindMountedHandler(parts_[1]->GetId()));
  EXPECT_FALSE(LockableByAnother(1));
  second.reset();
  EXPECT_FALSE(FindMountedHandler(parts_[1]->GetId()));
  EXPECT_TRUE(LockableByAnother(1));
  // What the driver wrote is on the partition, as fsck and mtools see it.
  testkit::CopyOut(dir_ / "usb.img", 83968 * 512, 32768 * 512, dir_ / "p2.out");
  EXPECT_TRUE(testkit::CheckFat(dir_ / "p2.out").ok);
  EXPECT_EQ(testkit::ReadFatFile(dir_ / "p2.out", "/shared.txt"), "x");
}

TEST_F(MountEntryTest, AVolumeLockedAlreadyIsNeitherRelockedNorUnlocked) {
  win_vol_handler* v = Volume(0);
  ASSERT_TRUE(v->SmartLock(1, parts_[0]->GetId(), true).IsOk());
  ASSERT_TRUE(vol_handler::IsLocked(v->LockState()));
  {
    auto dir = Open(0);
    ASSERT_TRUE(dir);
    FileSystemMountHandler* handler = FindMountedHandler(parts_[0]->GetId());
    ASSERT_TRUE(handler);
    EXPECT_EQ(handler->handlerFlags, HandlerFlags::kNotifyAfterWrite);
  }
  EXPECT_TRUE(vol_handler::IsLocked(v->LockState()));
  EXPECT_FALSE(LockableByAnother(0));  // still ours
  EXPECT_TRUE(v->ReleaseLockFlags(3).IsOk());
}

TEST_F(MountEntryTest, WindowsOnlyModeAndADeniedLockMountNothing) {
  EXPECT_FALSE(Open(0, kMountWindowsOnly));
  EXPECT_EQ(g_fatProbes, 0);
  // The library denies the lock as it does for a volume the system mounted:
  // such a volume is never mounted by an own driver.
  drvgate::test::ForceStatus("sbLockVolume", drvgate::kAccessDenied);
  EXPECT_FALSE(Open(0));
  drvgate::test::ClearForcedStatus("sbLockVolume");
  EXPECT_EQ(g_fatProbes, 0);
  EXPECT_FALSE(FindMountedHandler(parts_[0]->GetId()));
}

TEST(MountProbeChain, AnUnreadableFirstSectorRunsNoDriverAndExtrasGoWhereTheyBelong) {
  testkit::TempDir dir;
  testkit::MakeFat(dir / "v.img", 16 << 20, "V", 16);
  testkit::ImageDisk disk(dir / "v.img");
  SetProbeFactory(ProbeSlot::kFat, &CountingRefusal);
  SetProbeFactory(ProbeSlot::kXfs, &CountingRefusal);
  SetProbeFactory(ProbeSlot::kExt, &CountingRefusal);
  ProbeArguments arguments;
  arguments.device = &disk;
  arguments.sectorCount = disk.SectorCount();
  arguments.extra1 = 5;

  testkit::ImageDisk unreadable(dir / "v.img");
  unreadable.FailSector(0);
  g_otherProbes = 0;
  ProbeArguments failing = arguments;
  failing.device = &unreadable;
  EXPECT_FALSE(MountProbeChainFull(failing));
  EXPECT_EQ(g_otherProbes, 0);

  // Full set: FAT, ext, XFS; the reduced set leaves XFS out; a non-zero
  // second value keeps XFS out of both. ext gets no first sector; XFS no extras.
  struct Case {
    bool reduced;
    std::uint32_t extra2;
    int probes;
  } cases[] = {{false, 0, 3}, {true, 0, 2}, {false, 1, 2}};
  for (const auto& c : cases) {
    g_otherProbes = 0;
    arguments.extra2 = c.extra2;
    EXPECT_FALSE(c.reduced ? MountProbeChainReduced(arguments) : MountProbeChainFull(arguments));
    EXPECT_EQ(g_otherProbes, c.probes);
  }
  arguments.extra2 = 0;
  MountProbeChainFull(arguments);
  EXPECT_NE(g_lastOther.firstSector, nullptr);  // XFS, last in the chain
  EXPECT_EQ(g_lastOther.extra1, 0u);
  SetProbeFactory(ProbeSlot::kXfs, nullptr);
  MountProbeChainFull(arguments);
  EXPECT_EQ(g_lastOther.firstSector, nullptr);  // ext
  EXPECT_EQ(g_lastOther.extra1, 5u);
  SetProbeFactory(ProbeSlot::kExt, nullptr);
  SetProbeFactory(ProbeSlot::kFat, &FATDriver::Probe);

  // The FAT factory itself answers a driver for the volume.
  std::unique_ptr<FileSystemDriver> driver(MountProbeChainFull(ProbeArguments{&disk, 0, disk.SectorCount(), 9}));
  ASSERT_TRUE(driver);
  EXPECT_STREQ(driver->FSType(), "FAT16");
}

}  // namespace mount_test
