// Drive tables as users write them, good and bad: what sbInitLibEx answers,
// the drives it lists, and the one line it prints on standard error.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/platform/drvgate/tests/fixture.h"
#include "testing/loop_device.h"

namespace drvgate::testing {
namespace {

// Replaces every "{NAME}" of `text` by its value.
std::string Fill(std::string text, const std::vector<std::pair<std::string, std::string>>& values) {
  // Each search restarts at the beginning of the text, so a value must not contain its own
  // placeholder or the loop would not end. The 2 added to the name's length covers the braces.
  for (const auto& [name, value] : values)
    for (std::size_t at; (at = text.find("{" + name + "}")) != std::string::npos;) text.replace(at, name.size() + 2, value);
  return text;
}

TEST_F(DrvgateTest, TableLinesAnswerAndComplainOnStandardError) {
  const std::string dir = dir_.path().string();
  // The returned path is not needed, but the file is: link() below gives usb.img a second name, so
  // that one disk can be listed under two paths.
  UsbMbrImage();
  UsbMbrImage("we#ird \"one\".img");
  ASSERT_EQ(::link((dir_ / "usb.img").c_str(), (dir_ / "link.img").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir_ / "fifo.txt").c_str(), 0600), 0);
  testkit::LoopDevice loop(UsbMbrImage("loop.img"));
  loop.AddPartitionNodes();
  // A USB disk for the scan without a table: the loop device behind a fake
  // /sys/block entry on a USB path.
  namespace fs = std::filesystem;
  const fs::path usbDisk = dir_ / "sys/devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/block/sdq";
  fs::create_directories(usbDisk);
  fs::create_directories(dir_ / "sys/block");
  fs::create_directories(dir_ / "dev");
  // The kernel states this size in 512-byte units whatever the device's sector size: 131072 * 512
  // is 64 MiB.
  testkit::WriteFile(usbDisk / "size", "131072\n");
  fs::create_directory_symlink(usbDisk, dir_ / "sys/block/sdq");
  fs::create_symlink(loop.path(), dir_ / "dev/sdq");
  // The scan is pointed at the fake folders, so the disks of the machine running the test cannot
  // change the expected count.
  test::SetUsbScanFolders((dir_ / "sys/block").string(), (dir_ / "dev").string());
  const std::string table = (dir_ / "drives.txt").string();
  // Filled into both the tables and the expected messages, since these paths are known only at run
  // time and the messages are compared in full.
  const std::vector<std::pair<std::string, std::string>> values = {
      {"dir", dir}, {"loop", loop.path()}, {"part", loop.PartitionNode(1)}, {"table", table}};

  struct Case {
    const char* name;
    std::string text;       // the table; "{fifo}" names the FIFO instead of a file
    Status answer;
    std::string complaint;  // standard error
    std::uint32_t drives;
  } cases[] = {
      {"quotes, escapes, comments and blanks",
       "# the test rig\n\n \t \nimage \"{dir}/we#ird \\\"one\\\".img\" bus=usb # odd name\n"
       "device {loop} model=\"A \\\\ B\"\t# a stick\n",
       kSuccess, "", 2},
      {"NUL in a path", std::string("image {dir}/usb.img\0.bak\n", 25), kInvalidData,
       "drive table {table}, line 1: a NUL byte in the line\n", 0},
      {"overlong line", "image {dir}/usb.img\nimage {dir}/" + std::string(5000, 'a') + "\n", kInvalidData,
       "drive table {table}, line 2: longer than 4096 bytes\n", 0},
      {"table above 1 MiB", "image {dir}/usb.img\n" + std::string(1 << 20, '\n'), kInvalidData,
       "drive table {table}: larger than 1 MiB\n", 0},
      {"partition device", "device {part}\n", kInvalidData,
       "drive table {table}, line 1: {part} is a partition, not a whole disk\n", 0},
      {"one disk twice", "image {dir}/usb.img\n\nimage {dir}/link.img bus=sata\n", kInvalidData,
       "drive table {table}, line 3: {dir}/link.img is the same disk as line 1 ({dir}/usb.img)\n", 0},
      {"one device twice", "device {loop}\ndevice /dev/../{loop}\n", kInvalidData,
       "drive table {table}, line 2: /dev/../{loop} is the same disk as line 1 ({loop})\n", 0},
      {"unset variable", "", kSuccess, "", 1},  // the USB scan finds the fake USB disk
      {"empty variable", "", kSuccess, "", 0},
      {"missing image", "image {dir}/usb.img\nimage {dir}/missing.img\n", kSuccess,
       "drive table {table}, line 2: {dir}/missing.img does not exist; it is not a drive\n", 1},
      {"image that is a device", "image /dev/null\n", kInvalidData,
       "drive table {table}, line 1: /dev/null is not a regular file\n", 0},
      {"device that is a file", "device {dir}/usb.img\n", kInvalidData,
       "drive table {table}, line 1: {dir}/usb.img is not a block device\n", 0},
      {"unknown kind before a comment", "\ndisk {dir}/usb.img # old name\n", kInvalidData,
       "drive table {table}, line 2: unknown kind 'disk'\n", 0},
      {"table that is a FIFO", "{fifo}", kInvalidData, "drive table {dir}/fifo.txt: not a regular file\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared outside the branches so that the setting lasts through sbInitLibEx and to the end
    // of the round.
    std::unique_ptr<testkit::ScopedEnv> variable;
    // Names are compared as std::string because == on two char pointers would compare addresses.
    // Unset and empty are different cases: unset starts the USB scan, empty means no drives at
    // all.
    if (c.name == std::string("unset variable")) {
      ::unsetenv("CORVANE_DRIVES");
    } else if (c.name == std::string("empty variable")) {
      variable = std::make_unique<testkit::ScopedEnv>("CORVANE_DRIVES", "");
    } else if (c.text == "{fifo}") {
      variable = std::make_unique<testkit::ScopedEnv>("CORVANE_DRIVES", dir + "/fifo.txt");
    } else {
      testkit::WriteFile(table, Fill(c.text, values));
      variable = std::make_unique<testkit::ScopedEnv>("CORVANE_DRIVES", table);
    }
    InitOptions options;
    InitStatus status;
    ::testing::internal::CaptureStderr();
    const Status answer = sbInitLibEx(&options, &status);
    // An empty complaint is checked as well: a good table must print nothing.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), Fill(c.complaint, values));
    EXPECT_EQ(answer, c.answer);
    // After a refused table there are no drives to count, and sbDoneLib is left out too.
    if (answer != kSuccess) continue;
    // 99 is a count no row expects, so an output left unwritten fails the compare.
    std::uint32_t drives = 99;
    EXPECT_EQ(sbGetDrives(&drives), kSuccess);
    EXPECT_EQ(drives, c.drives);
    if (c.name == std::string("quotes, escapes, comments and blanks")) {
      DriveInfo info;
      ASSERT_EQ(sbGetDriveInfo(OpenDrive(1), &info), kSuccess);
      // The # inside the quotes stays part of the path and each \" becomes a plain quote. The
      // folder is widened character by character, which holds for ASCII paths.
      EXPECT_EQ(std::u16string(info.name), std::u16string(u"") + std::u16string(dir.begin(), dir.end()) + u"/we#ird \"one\".img");
      ASSERT_EQ(sbGetDriveInfo(OpenDrive(2), &info), kSuccess);
      // The table holds two backslashes here, and they are read as one.
      EXPECT_STREQ(info.identity, "A \\ B");
    }
    EXPECT_EQ(sbDoneLib(), kSuccess);
  }
}

}  // namespace
}  // namespace drvgate::testing
