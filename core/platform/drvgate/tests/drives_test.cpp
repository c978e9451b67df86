/*
 * Runs the library's drive calls over image files, from listing and transfers to locks, events and
 * new partition tables. A test makes its images, names them in a drive table and starts the
 * library, in that order, then works through handles or drive numbers that count from 1 in table
 * order. Results are checked from outside where that is possible, by reading the image's bytes or
 * by asking hdparm, flock and the partition tools. Test hooks stand in for failing hardware, and
 * the fixture's teardown resets them.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <numeric>

#include "core/platform/drvgate/tests/fixture.h"

namespace drvgate::testing {
namespace {

// Widens byte by byte without decoding UTF-8, so it is right for ASCII text such as the paths and
// numbers used here.
std::u16string U16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

TEST_F(DrvgateTest, DrivesOfTheTableWithBusSizesAndModel) {
  std::string usb = UsbMbrImage();
  std::string sata = GptImage();
  std::string big = (dir_ / "4k.img").string();
  // The script makes a GPT with one partition from sector 256, which at 4096 bytes a sector is the
  // 1 MiB mark.
  testkit::MakeFdiskImage(big, 64 << 20, "g\nn\n1\n256\n+2047\nw\n", 4096);
  Table("image " + usb + "\nimage " + (dir_ / "missing.img").string() + "\nimage " + sata +
        " bus=sata model=\"Test SATA\" bios=0x81\nimage " + big + " bus=nvme sector=4096 bios=0x80\n");
  Start();

  std::uint32_t count = 0;
  ASSERT_EQ(sbGetDrives(&count), kSuccess);
  ASSERT_EQ(count, 3u);  // the missing image is not a drive
  struct Expect {
    std::string path;
    std::uint32_t bus, sectorSize;
    std::string model;
    std::uint32_t bios;
  } expect[] = {{usb, kBusUsb, 512, "usb.img", 0},
                {sata, kBusSata, 512, "Test SATA", 0x81},
                {big, kBusNvme, 4096, "4k.img", 0x80}};
  // The missing image takes no number, so the table's third and fourth lines are drives 2 and 3.
  for (std::uint32_t n = 1; n <= 3; ++n) {
    const Expect& e = expect[n - 1];
    Handle h = OpenDrive(n);
    DriveInfo info;
    ASSERT_EQ(sbGetDriveInfo(h, &info), kSuccess);
    EXPECT_EQ(info.busType, e.bus) << e.path;
    EXPECT_EQ(info.sectorSize, e.sectorSize);
    // No line gives a physical size, so it follows the logical one.
    EXPECT_EQ(info.physicalSectorSize, e.sectorSize);
    // Counted in the drive's own sectors: 64 MiB is 131072 sectors of 512 bytes but 16384 of 4096.
    EXPECT_EQ(info.sectorCount, (64u << 20) / e.sectorSize);
    // Without a model in the table the image's file name takes its place.
    EXPECT_STREQ(info.identity, e.model.c_str());
    EXPECT_EQ(std::u16string(info.name), U16(e.path));
    EXPECT_NE(info.sectorsPerTrack, 0u);
    // The BIOS number and its flag only where the table gives one.
    EXPECT_EQ(info.biosNumber, e.bios);
    EXPECT_EQ((info.flags & kDriveBiosValid) != 0, e.bios != 0);
    EXPECT_EQ(sbClose(h), kSuccess);
  }
  // Three drives make 1 to 3 the valid numbers; both neighbours of that range are refused.
  Handle none = 0;
  EXPECT_EQ(sbOpenDrive(4, &none), kDeviceNotConnected);
  EXPECT_EQ(sbOpenDrive(0, &none), kDeviceNotConnected);
}

TEST_F(DrvgateTest, IdentifyDataOfAnImageReadsRightInHdparm) {
  std::string big = (dir_ / "4k.img").string();
  testkit::MakeSparseFile(big, 64 << 20);
  Table("image " + big + " sector=4096 model=\"Corvane Stick\"\n");
  Start();
  std::uint8_t data[512];
  ASSERT_EQ(sbQueryDriveIdentify(OpenDrive(1), 1, data, sizeof data), kSuccess);
  // hdparm reads identify blocks as the kernel once showed them: 256 words in hex.
  std::string hex;
  for (int w = 0; w < 256; ++w) {
    char word[8];
    // Identify words are little-endian: bytes 0x34 0x12 are printed as 1234. The line breaks after
    // every eighth word.
    std::snprintf(word, sizeof word, "%04x%c", data[2 * w] | data[2 * w + 1] << 8, w % 8 == 7 ? '\n' : ' ');
    hex += word;
  }
  std::string out = testkit::RunOk({"hdparm", "--Istdin"}, hex);
  EXPECT_NE(out.find("Model Number:       Corvane Stick"), std::string::npos) << out;
  // 64 MiB / 4096 = 16384, so the count is in logical sectors; in units of 512 bytes it would be
  // 131072.
  EXPECT_NE(out.find("LBA48  user addressable sectors:       16384"), std::string::npos) << out;
  EXPECT_NE(out.find("Logical  Sector size:                  4096 bytes"), std::string::npos) << out;
}

// The first call has to come before any start. The starts here go straight to sbInitLibEx because
// the fixture's Start expects success; started_ stays false, so teardown does not shut down a
// library that never ran.
TEST_F(DrvgateTest, CallsBeforeStartAndBadTablesAreRefused) {
  std::uint32_t count = 0;
  EXPECT_EQ(sbGetDrives(&count), kNotReady);
  Table("image " + dir_.path().string() + "\n");  // a folder is not an image
  InitOptions options;
  InitStatus status;
  EXPECT_EQ(sbInitLibEx(&options, &status), kInvalidData);
  Table("image /x bus=floppy\n");
  EXPECT_EQ(sbInitLibEx(&options, &status), kInvalidData);
  InitOptions wrongSize;
  wrongSize.size = 12;
  // Replaces the floppy line, so that the refusal below comes from the structure's size and not
  // from the table.
  Table("");
  EXPECT_EQ(sbInitLibEx(&wrongSize, &status), kInvalidParameter);
}

TEST_F(DrvgateTest, SectorTransfersMatchTheImageBytes) {
  std::string usb = UsbMbrImage();
  Table("image " + usb + "\n");
  Start();
  Handle h = OpenDrive(1);
  std::vector<std::uint8_t> data(3 * 512);
  // Counts up from 7 and is cut to a byte: 7 to 255, then on from 0.
  std::iota(data.begin(), data.end(), 7);
  ASSERT_EQ(sbWriteDrive(h, 100, 3, data.data()), kSuccess);
  // Read from the file itself, past the library: sector 100 starts at byte 51200.
  EXPECT_EQ(testkit::ReadBytes(usb, 100 * 512, data.size()), data);

  std::vector<std::uint8_t> mbr(512);
  ASSERT_EQ(sbReadDrive(h, 0, 1, mbr.data()), kSuccess);
  EXPECT_EQ(mbr, testkit::ReadBytes(usb, 0, 512));

  // The last of 131072 sectors is 131071. One sector from there still fits, two run past the end.
  const std::uint64_t last = (64u << 20) / 512 - 1;
  std::vector<std::uint8_t> two(1024);
  EXPECT_EQ(sbReadDrive(h, last, 1, two.data()), kSuccess);
  EXPECT_EQ(sbReadDrive(h, last, 2, two.data()), kSectorNotFound);
  EXPECT_EQ(sbReadDrive(h, ~0ull, 2, two.data()), kSectorNotFound);  // first + count wraps
  // Here the count makes the sum wrap: 1 + (2^64 - 1) is 0, which a check of the sum alone would
  // accept. The refusal must also come before the data is touched, as the buffer holds two
  // sectors.
  EXPECT_EQ(sbWriteDrive(h, 1, ~0ull, two.data()), kSectorNotFound);
  EXPECT_EQ(sbReadDrive(h, 0, 1, nullptr), kInvalidParameter);
  EXPECT_EQ(sbReadDrive(0x7777, 0, 1, two.data()), kInvalidHandle);
}

TEST_F(DrvgateTest, DriveLockIsAnFlockThatOthersSee) {
  std::string usb = UsbMbrImage();
  Table("image " + usb + "\n");
  Start();
  Handle a = OpenDrive(1);
  // A second handle on the same drive. The lock belongs to the handle that took it, not to the
  // process, so this one is refused like a stranger.
  Handle b = OpenDrive(1);
  ASSERT_EQ(sbLockDrive(a, 2, u"ombrik_size"), kSuccess);
  // util-linux's flock is the outside witness.
  EXPECT_EQ(testkit::Run({"flock", "-n", "-x", usb, "true"}).exitCode, 1);
  EXPECT_EQ(sbLockDrive(b, 2, nullptr), kLockViolation);
  std::uint32_t bytes = 0;
  // Asked without a buffer, the call gives the size in bytes with the terminator: 11 characters
  // and the zero make 12 * 2 = 24. The second call fills a buffer of that size.
  ASSERT_EQ(sbGetLockDriveOwner(b, nullptr, &bytes), kSuccess);
  ASSERT_EQ(bytes, sizeof(u"ombrik_size"));
  std::vector<char16_t> owner(bytes / 2);
  ASSERT_EQ(sbGetLockDriveOwner(b, owner.data(), &bytes), kSuccess);
  EXPECT_EQ(std::u16string(owner.data()), u"ombrik_size");
  std::vector<std::uint8_t> sector(512);
  // The lock bars writes through other handles, while its owner's go on working.
  EXPECT_EQ(sbWriteDrive(b, 200, 1, sector.data()), kAccessDenied);
  EXPECT_EQ(sbWriteDrive(a, 200, 1, sector.data()), kSuccess);
  // Closing the owner's handle releases the lock for everyone.
  ASSERT_EQ(sbClose(a), kSuccess);
  EXPECT_EQ(testkit::Run({"flock", "-n", "-x", usb, "true"}).exitCode, 0);
  EXPECT_EQ(sbLockDrive(b, 2, nullptr), kSuccess);
  EXPECT_EQ(sbUnlockDrive(b), kSuccess);
  // The lock is already given back, and unlocking without holding it is an error.
  EXPECT_EQ(sbUnlockDrive(b), kInvalidFunction);
}

TEST_F(DrvgateTest, DriveLockFailsWhileAnotherProgramHoldsTheImage) {
  std::string usb = UsbMbrImage();
  Table("image " + usb + "\n");
  Start();
  // Another process takes the image's lock and holds it until told to stop.
  int ready[2], done[2];
  // One pipe tells the parent that the lock is taken, the other tells the child to end, so neither
  // side relies on timing.
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child opens the image itself because an flock belongs to the open file, and a descriptor
    // inherited over fork would share the parent's. It leaves by _exit, which skips the exit
    // handlers copied from the parent.
    int fd = ::open(usb.c_str(), O_RDONLY);
    char c = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
    if (::write(ready[1], &c, 1) != 1) ::_exit(1);
    ::read(done[0], &c, 1);
    ::_exit(0);
  }
  char c = 0;
  // Blocks until the child has tried for the lock; 'y' means that it holds it.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  Handle h = OpenDrive(1);
  EXPECT_EQ(sbLockDrive(h, 2, nullptr), kLockViolation);
  // The owner is named from the system's lock table.
  std::uint32_t bytes = 0;
  ASSERT_EQ(sbGetLockDriveOwner(h, nullptr, &bytes), kSuccess);
  // One zeroed element more than asked for, so the text below ends even if the call writes no
  // terminator.
  std::vector<char16_t> owner(bytes / 2 + 1);
  ASSERT_EQ(sbGetLockDriveOwner(h, owner.data(), &bytes), kSuccess);
  std::u16string text(owner.data());
  EXPECT_NE(text.find(U16("(pid " + std::to_string(child) + ")")), std::u16string::npos);
  // The byte ends the child's read. Its exit closes the image and so drops the lock, and waiting
  // for it makes sure that this has happened before the library tries again.
  ASSERT_EQ(::write(done[1], "x", 1), 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(sbLockDrive(h, 2, nullptr), kSuccess);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
}

TEST_F(DrvgateTest, BadSectorsFailReadsWithCrcError) {
  std::string usb = UsbMbrImage();
  Table("image " + usb + "\n");
  Start();
  // One bad sector fails each read that touches it: 496 to 503 includes 500, while 492 to 499
  // stops just before it and 501 to 508 starts just after.
  test::SetBadSectors(usb, {500});
  Handle h = OpenDrive(1);
  std::vector<std::uint8_t> buf(8 * 512);
  EXPECT_EQ(sbReadDrive(h, 496, 8, buf.data()), kCrcError);
  EXPECT_EQ(sbReadDrive(h, 500, 1, buf.data()), kCrcError);
  EXPECT_EQ(sbReadDrive(h, 492, 8, buf.data()), kSuccess);
  EXPECT_EQ(sbReadDrive(h, 501, 8, buf.data()), kSuccess);
}

// Atomic because the library calls back on its notifier thread while the test polls the value.
std::atomic<int> drivesChanged{0};
void CountDrivesChanged(const EventRecord* e) {
  if (e->code == kEventDrivesChanged) ++drivesChanged;
}

TEST_F(DrvgateTest, DriveDisappearsAfterItsTransfers) {
  std::string usb = UsbMbrImage();
  std::string sata = GptImage();
  Table("image " + usb + "\nimage " + sata + " bus=sata\n");
  Start();
  drivesChanged = 0;
  ASSERT_EQ(sbAddNotification(CountDrivesChanged, kEventDrivesChanged, 0), kSuccess);
  // Reads and writes both count as transfers, so one of each uses up the two and the third call
  // finds the drive gone.
  test::SetDisappearAfter(usb, 2);
  Handle h = OpenDrive(1);
  std::vector<std::uint8_t> s(512);
  EXPECT_EQ(sbReadDrive(h, 0, 1, s.data()), kSuccess);
  EXPECT_EQ(sbWriteDrive(h, 5, 1, s.data()), kSuccess);
  EXPECT_EQ(sbReadDrive(h, 0, 1, s.data()), kDeviceNotConnected);
  DriveInfo info;
  EXPECT_EQ(sbGetDriveInfo(h, &info), kDeviceNotConnected);
  // Up to a minute: the notifier thread may wait long on a loaded machine.
  for (int i = 0; i < 6000 && drivesChanged == 0; ++i) usleep(10000);
  EXPECT_EQ(drivesChanged, 1);
  // The next look at the drive list no longer has it, and it stays gone.
  EventRecord e;
  e.code = kEventDrivesChanged;
  ASSERT_EQ(sbNotify(&e), kSuccess);
  std::uint32_t count = 0;
  ASSERT_EQ(sbGetDrives(&count), kSuccess);
  EXPECT_EQ(count, 1u);
  // The numbers close up: the SATA image was drive 2 and is now drive 1.
  Handle other = OpenDrive(1);
  ASSERT_EQ(sbGetDriveInfo(other, &info), kSuccess);
  EXPECT_EQ(std::u16string(info.name), U16(sata));
  EXPECT_EQ(sbRemoveNotification(CountDrivesChanged), kSuccess);
}

TEST_F(DrvgateTest, ReadAheadIsAHintThatTakesNoTransfer) {
  std::string usb = UsbMbrImage();
  Table("image " + usb + "\n");
  Start();
  // One transfer left: the hints must not use it up.
  test::SetDisappearAfter(usb, 1);
  const std::uint64_t size = 64u << 20;
  // Takes a drive number instead of a handle, and offset and length in bytes. The range may end
  // exactly at the 64 MiB mark, and an empty range there is accepted; 1024 bytes from 512 before
  // the end are not, nor is a sum that wraps.
  EXPECT_EQ(sbReadAheadDrive(1, 0, size), kSuccess);
  EXPECT_EQ(sbReadAheadDrive(1, size - 512, 512), kSuccess);
  EXPECT_EQ(sbReadAheadDrive(1, size, 0), kSuccess);
  EXPECT_EQ(sbReadAheadDrive(1, size - 512, 1024), kSectorNotFound);
  EXPECT_EQ(sbReadAheadDrive(1, ~0ull, 2), kSectorNotFound);
  EXPECT_EQ(sbReadAheadDrive(0, 0, 512), kDeviceNotConnected);
  EXPECT_EQ(sbReadAheadDrive(2, 0, 512), kDeviceNotConnected);
  Handle h = OpenDrive(1);
  std::vector<std::uint8_t> mbr(512);
  ASSERT_EQ(sbReadDrive(h, 0, 1, mbr.data()), kSuccess);
  EXPECT_EQ(mbr, testkit::ReadBytes(usb, 0, 512));
  // The drive is gone after its transfer; so is its read-ahead.
  EXPECT_EQ(sbReadDrive(h, 0, 1, mbr.data()), kDeviceNotConnected);
  EXPECT_EQ(sbReadAheadDrive(1, 0, 512), kDeviceNotConnected);
}

TEST_F(DrvgateTest, ForcedStatusesReplaceCallsForTheirCount) {
  std::string usb = UsbMbrImage();
  Table("image " + usb + "\n");
  Start();
  Handle h = OpenDrive(1);
  std::vector<std::uint8_t> s(512);
  // With a count the status replaces that many calls, and the third read reaches the drive.
  // Without one, as for sbLockVolume, it stays until it is cleared.
  test::ForceStatus("sbReadDrive", kCrcError, 2);
  test::ForceStatus("sbLockVolume", kSharingViolation);
  EXPECT_EQ(sbReadDrive(h, 0, 1, s.data()), kCrcError);
  EXPECT_EQ(sbReadDrive(h, 0, 1, s.data()), kCrcError);
  EXPECT_EQ(sbReadDrive(h, 0, 1, s.data()), kSuccess);
  Handle v = OpenVolume(1);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(sbLockVolume(v, 1), kSharingViolation);
  test::ClearForcedStatus("sbLockVolume");
  EXPECT_EQ(sbLockVolume(v, 1), kSuccess);
}

TEST_F(DrvgateTest, OfflineDriveRefusesTransfersUntilOnline) {
  std::string usb = UsbMbrImage();
  Table("image " + usb + "\n");
  Start();
  Handle h = OpenDrive(1);
  std::vector<std::uint8_t> s(512);
  ASSERT_EQ(sbMakeDriveOffline(h), kSuccess);
  DriveInfo info;
  // An offline drive still answers questions about itself and its handle stays good; it is the
  // transfer that is refused.
  ASSERT_EQ(sbGetDriveInfo(h, &info), kSuccess);
  EXPECT_TRUE(info.flags & kDriveOffline);
  EXPECT_EQ(sbReadDrive(h, 0, 1, s.data()), kNotReady);
  ASSERT_EQ(sbMakeDriveOnline(h), kSuccess);
  EXPECT_EQ(sbReadDrive(h, 0, 1, s.data()), kSuccess);
}

TEST_F(DrvgateTest, InitializeWritesTablesTheToolsAccept) {
  std::string usb = UsbMbrImage();
  Table("image " + usb + "\n");
  Start();
  Handle h = OpenDrive(1);
  InitDrive gpt;
  gpt.style = 1;
  // The first three GUID fields are stored little-endian and the rest in reading order: 78 56 34
  // 12 reads as 12345678, while 9A BC stays 9ABC.
  const std::uint8_t guid[16] = {0x78, 0x56, 0x34, 0x12, 0x34, 0x12, 0x78, 0x56,
                                 0x9A, 0xBC, 0xDE, 0xF0, 0x11, 0x22, 0x33, 0x44};
  std::memcpy(gpt.id, guid, 16);
  gpt.entryCount = 128;
  ASSERT_EQ(sbInitializeDrive(h, &gpt), kSuccess);
  testkit::Verdict verdict = testkit::VerifyGpt(usb);
  EXPECT_TRUE(verdict.ok) << verdict.output;
  testkit::TableDump t = testkit::ReadTable(usb);
  EXPECT_EQ(t.label, "gpt");
  EXPECT_EQ(t.id, "12345678-1234-5678-9ABC-DEF011223344");
  EXPECT_TRUE(t.partitions.empty());
  // Starts at 9 so that the 0 has to come from the call. The image had two partitions, and the
  // library must drop both from its list without a restart.
  std::uint32_t volumes = 9;
  ASSERT_EQ(sbGetVolumes(&volumes), kSuccess);
  EXPECT_EQ(volumes, 0u);

  InitDrive mbr;
  mbr.style = 0;
  // The disk signature is little-endian too, so these bytes read as 0xdeadbeef.
  const std::uint8_t sig[4] = {0xEF, 0xBE, 0xAD, 0xDE};
  std::memcpy(mbr.id, sig, 4);
  // Written over the GPT made above, so the label the tool reads has to turn from gpt to dos.
  ASSERT_EQ(sbInitializeDrive(h, &mbr), kSuccess);
  t = testkit::ReadTable(usb);
  EXPECT_EQ(t.label, "dos");
  EXPECT_EQ(t.id, "0xdeadbeef");
  EXPECT_TRUE(t.partitions.empty());
}

}  // namespace
}  // namespace drvgate::testing
