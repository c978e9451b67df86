/*
 * Checks how a drive table turns into drive sources, how a sysfs path gives a bus number, and
 * which disks the USB discovery picks, on plain strings and a made-up folder tree without starting
 * the library. The parser takes the whole table as text and returns success or failure, with the
 * sources and an error text through pointers. Bus types are compared as bare numbers, and the
 * three routes agree on them: 7 is USB whether it comes from a table line, a path or the
 * discovery.
 */
#include "core/platform/drvgate/drive_table.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/testkit.h"

namespace drvgate::detail {
namespace {

TEST(DriveTable, ParsesImagesAndDevicesWithTheirOptions) {
  std::vector<DriveSource> d;
  std::string error;
  ASSERT_TRUE(ParseDriveTable("# the test rig\n"
                              "image /tmp/a.img\n"
                              "\n"
                              "image \"/tmp/with space.img\" bus=sata sector=4096 physical=4096 model=\"Big Disk 2\"\n"
                              "device /dev/sdz   # a real stick\n"
                              "image /tmp/n.img bus=17\n",
                              &d, &error))
      << error;
  ASSERT_EQ(d.size(), 4u);
  EXPECT_EQ(d[0].kind, DriveSource::kImage);
  EXPECT_EQ(d[0].bus, 7u);  // images default to USB
  // Zero means that the line gave no sector size.
  EXPECT_EQ(d[0].sectorSize, 0u);
  EXPECT_EQ(d[1].path, "/tmp/with space.img");
  EXPECT_EQ(d[1].bus, 11u);
  EXPECT_EQ(d[1].sectorSize, 4096u);
  EXPECT_EQ(d[1].physical, 4096u);
  EXPECT_EQ(d[1].model, "Big Disk 2");
  EXPECT_EQ(d[2].kind, DriveSource::kDevice);
  // The path ends before the blanks, and the comment after them is dropped.
  EXPECT_EQ(d[2].path, "/dev/sdz");
  // A bus may also be given by number; 17 is what the name nvme yields.
  EXPECT_EQ(d[3].bus, 17u);
}

TEST(DriveTable, RefusesMalformedLinesNamingTheLine) {
  const char* bad[] = {
      "disk /tmp/a.img",                  // unknown kind
      "image",                            // no path
      "image \"\" bus=usb",               // an empty path
      "image /a bus=floppy",              // unknown bus
      "image /a bus=19",                  // out of range
      "image /a sector=1000",             // not a power of two
      "image /a sector=256",              // too small
      "image /a sector=4096 physical=512",  // physical below logical
      "image /a colour=red",              // unknown key
      "image /a sector",                  // no value
      "image \"/a",                       // open quote
  };
  for (const char* line : bad) {
    std::vector<DriveSource> d;
    std::string error;
    EXPECT_FALSE(ParseDriveTable(std::string("image /ok\n") + line + "\n", &d, &error)) << line;
    EXPECT_NE(error.find("line 2"), std::string::npos) << line << ": " << error;
  }
}

// A BIOS number is optional, given in hex or decimal, and names one drive.
TEST(DriveTable, BiosNumbersAreOptionalAndNameOneDriveEach) {
  std::vector<DriveSource> d;
  std::string error;
  // Prefix and hex digits may be in either case, and 255 is the highest number accepted. The last
  // line gives none and reads as 0, which cannot be mistaken for a real number because the range
  // starts at 0x80.
  ASSERT_TRUE(ParseDriveTable("image /a bus=usb bios=0x80\nimage /b bios=0X8f\nimage /c bios=255\nimage /d\n", &d,
                              &error))
      << error;
  ASSERT_EQ(d.size(), 4u);
  EXPECT_EQ(d[0].bios, 0x80u);
  EXPECT_EQ(d[1].bios, 0x8Fu);
  EXPECT_EQ(d[2].bios, 0xFFu);
  EXPECT_EQ(d[3].bios, 0u);
  const struct {
    const char* table;
    const char* error;
  } bad[] = {
      {"image /a bios=0x80\nimage /b bios=0x80\n", "line 2: BIOS number '0x80' already given on line 1"},
      {"image /a bios=0x81\n\nimage /b bios=129\n", "line 3: BIOS number '129' already given on line 1"},
      {"image /a\nimage /b bios=0x7F\n", "line 2: bad BIOS number '0x7F'"},
      {"image /a\nimage /b bios=0x100\n", "line 2: bad BIOS number '0x100'"},
      {"image /a\nimage /b bios=256\n", "line 2: bad BIOS number '256'"},
      {"image /a\nimage /b bios=0x\n", "line 2: bad BIOS number '0x'"},
      {"image /a\nimage /b bios=0x8g\n", "line 2: bad BIOS number '0x8g'"},
      {"image /a\nimage /b bios=-128\n", "line 2: bad BIOS number '-128'"},
      {"image /a\nimage /b bios=0x80 bios=0x81\n", "line 2: a second BIOS number on the line"},
  };
  for (const auto& c : bad) {
    d.clear();
    EXPECT_FALSE(ParseDriveTable(c.table, &d, &error)) << c.table;
    EXPECT_NE(error.find(c.error), std::string::npos) << c.table << " -> " << error;
  }
}

// Bus names compare without regard to letter case; bytes above 0x7F (plain
// char is signed here) are folded as unsigned values and refused unchanged.
TEST(DriveTable, BusNamesFoldCaseAndRefuseOtherBytes) {
  std::vector<DriveSource> d;
  std::string error;
  ASSERT_TRUE(ParseDriveTable("image /a bus=USB\nimage /b bus=NVMe\n", &d, &error)) << error;
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].bus, 7u);
  EXPECT_EQ(d[1].bus, 17u);
  for (int byte = 0x80; byte <= 0xFF; ++byte) {
    // As long as "usb" and different in the last byte alone, so that byte has to make the name
    // unknown. The message must then hold the byte as it was given.
    const std::string value = std::string("us") + static_cast<char>(byte);
    d.clear();
    EXPECT_FALSE(ParseDriveTable("image /a bus=" + value + "\n", &d, &error)) << byte;
    EXPECT_NE(error.find("unknown bus '" + value + "'"), std::string::npos) << byte;
  }
}

// The bus comes from the text of the path, so none of these devices has to exist. The USB disk
// also has host and target parts like the SATA one, and the usb part must win. virtio1 and virtual
// begin alike but give 14 and 15.
TEST(DriveTable, BusFromSysfsPath) {
  struct Case {
    const char* path;
    std::uint32_t bus;
  } cases[] = {
      {"/sys/devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb", 7},
      {"/sys/devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda", 11},
      {"/sys/devices/pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0/nvme0n1", 17},
      {"/sys/devices/pci0000:00/0000:00:02.0/virtio1/block/vda", 14},
      {"/sys/devices/virtual/block/loop0", 15},
  };
  for (const Case& c : cases) EXPECT_EQ(BusFromSysfsPath(c.path), c.bus) << c.path;
}

TEST(DriveTable, DiscoversOnlyUsbDisksWithAMedium) {
  namespace fs = std::filesystem;
  testkit::TempDir dir;
  fs::path devices = dir / "devices";
  // Builds one disk as sysfs lays it out: a folder with a size file deep in the device tree, and a
  // link to it in the block folder. The link's name says nothing of the bus; that shows in the
  // path it leads to.
  auto disk = [&](const std::string& name, const std::string& where, const std::string& size) {
    fs::path folder = devices / where / "block" / name;
    fs::create_directories(folder);
    testkit::WriteFile(folder / "size", size + "\n");
    fs::create_directories(dir / "block");
    fs::create_directory_symlink(folder, dir / "block" / name);
  };
  disk("sda", "pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0", "1000215216");
  disk("sdb", "pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0", "62521344");
  disk("sdc", "pci0000:00/0000:00:14.0/usb2/2-2/2-2:1.0/host7/target7:0:0/7:0:0:0", "0");  // empty reader
  disk("loop0", "virtual", "2048");
  // Of the four disks sdb alone passes both tests: sda and loop0 are not behind USB, and sdc is
  // but reports size 0. The second argument is the folder put before the name, which gives
  // /dev/sdb.
  std::vector<DriveSource> found = DiscoverUsbDevices((dir / "block").string(), "/dev");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].path, "/dev/sdb");
  EXPECT_EQ(found[0].kind, DriveSource::kDevice);
  EXPECT_EQ(found[0].bus, 7u);
}

}  // namespace
}  // namespace drvgate::detail
