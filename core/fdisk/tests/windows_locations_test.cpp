// Where the volume of a directory lies when the system's directory names only
// its path: the disk access library's volume of that path, on disks made by
// sfdisk and sgdisk.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "core/fdisk/queries.h"
#include "testing/windows_fixture.h"
#include "core/fdisk/vollocat.h"
#include "core/fdisk/volume.h"
#include "testing/located_dir.h"

namespace {

using Extent = std::tuple<std::uint64_t, std::uint64_t>;

class WindowsLocations : public WindowsModelTest {
 protected:
  void SetUp() override {
    WindowsModelTest::SetUp();
    sata_ = dir_ / "sata.img";
    testkit::MakeSparseFile(sata_, 32 * testkit::kMiB);
    testkit::WriteGptTable(sata_, {{2048, 8192, "8300", "linux"}});
    usb_ = dir_ / "usb.img";
    testkit::MakeSparseFile(usb_, 64 * testkit::kMiB);
    testkit::WriteMbrTable(usb_, {{2048, 8192, "c"}, {10240, 0, "5"}, {12288, 4096, "7"}, {18432, 4096, "83"}});
    Table("image " + sata_.string() + " bus=sata\nimage " + usb_.string() + " bus=usb\n");
  }
  std::filesystem::path sata_, usb_;
};

// Every volume of the USB disk, named by its letter or by its volume path, is
// found at the extent sfdisk reports on the second disk, with the disk's
// engine number and library id, and its holder is the one of that extent.
TEST_F(WindowsLocations, PathsOfVolumesGiveTheirExtents) {
  LocalComputerWithWindowsImpl* computer = Load();
  ASSERT_NE(computer, nullptr);
  stddisk* usb = computer->FirstDisk()->NextDisk();
  ASSERT_NE(usb, nullptr);
  std::vector<Extent> expected;
  for (const testkit::TableEntry& e : testkit::ReadTable(usb_).partitions) {
    if (e.type != "5") expected.emplace_back(e.start, e.size);
  }
  testkit::LocatedDir dir(dir_);
  std::vector<Extent> found;
  for (holder* h : Partitions(usb)) {
    std::u16string path;
    ASSERT_TRUE(h->VolHandler()->VolGetPath(path).IsOk());
    // Lettered volumes are asked for by a folder under their letter.
    dir.path = h->GetLetter() ? std::u16string(1, char16_t(h->GetLetter())) + u":\\Backups" : path;
    SCOPED_TRACE(std::string(dir.path.begin(), dir.path.end()));
    std::vector<VolumeLocation> locations;
    std::uint8_t scheme = 0x55;
    ASSERT_TRUE(GetVolLocationsByDir(&dir, locations, scheme).IsOk());
    ASSERT_EQ(locations.size(), 1u);
    EXPECT_EQ(locations[0].diskNumber, usb->GetDiskNumber());
    EXPECT_EQ(locations[0].zero, usb->GetId());
    EXPECT_EQ(scheme, 0);
    found.emplace_back(locations[0].firstSector, locations[0].sectorCount);
    EXPECT_EQ(FindHolderByLocation(&dir), h);
    std::vector<PhysLocation> phys;
    ASSERT_TRUE(GetVolActivatablePhysLocations(&dir, phys).IsOk());
    EXPECT_EQ(phys, (std::vector<PhysLocation>{{usb, h->FirstSector(), h->SectorCount()}}));
  }
  std::sort(found.begin(), found.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(found, expected);

  // A letter that no volume has.
  dir.path = u"Q:\\";
  std::vector<VolumeLocation> locations;
  std::uint8_t scheme = 0;
  const Common::Error e = GetVolLocationsByDir(&dir, locations, scheme);
  EXPECT_EQ(e.GetCode(), 0x10008Au);
  EXPECT_NE(e.Head()->cause, nullptr) << "the library's refusal is the cause";
  EXPECT_EQ(FindHolderByLocation(&dir), nullptr);
}

}  // namespace
