/*
 * Checks volumes against what sfdisk, fdisk and the raw image files say, so the library is not
 * merely compared with itself. Images are made first and named in the drive table, and Start then
 * opens the library on them. From there the tests follow numbering, letters, partition-relative
 * transfers, write counting, locks, and creating, extending and deleting partitions. After changes
 * to a partition table the image is read again with outside tools, which must find it valid and
 * see the same partitions.
 */
#include <sys/resource.h>

#include <csignal>
#include <cstring>

#include "core/platform/drvgate/tests/fixture.h"

namespace drvgate::testing {
namespace {

// Every volume of drive `drive` against sfdisk's view of its image, in order.
void ExpectVolumesMatch(const testkit::TableDump& t, std::uint32_t firstIndex, std::uint32_t drive,
                        std::uint32_t sectorSize = 512) {
  // An ASSERT that fails in here ends only this helper; the calling test goes on with its next
  // drive.
  for (std::size_t i = 0; i < t.partitions.size(); ++i) {
    const testkit::TableEntry& p = t.partitions[i];
    SCOPED_TRACE(p.number);
    Handle h = 0;
    ASSERT_EQ(sbOpenVolume(firstIndex + static_cast<std::uint32_t>(i), &h), kSuccess);
    VolumeInfo info;
    ASSERT_EQ(sbGetVolumeInfo(h, &info), kSuccess);
    // The first call reports how much room the locations need. One entry is enough for a volume
    // that is a single partition, and the second call fills it.
    ASSERT_EQ(info.locationsSize, sizeof(VolumeLocation));
    VolumeLocation loc;
    info.locations = &loc;
    ASSERT_EQ(sbGetVolumeInfo(h, &info), kSuccess);
    EXPECT_EQ(loc.drive, drive);
    EXPECT_EQ(loc.firstSector, p.start);
    EXPECT_EQ(loc.sectorCount, p.size);
    EXPECT_EQ(info.sectorCount, p.size);
    EXPECT_EQ(info.sectorSize, sectorSize);
    EXPECT_EQ(info.partitionNumber, static_cast<std::uint32_t>(p.number));
    if (t.label == "gpt") {
      EXPECT_EQ(info.partitionStyle, 1u);
      EXPECT_EQ(GuidText(info.partitionType), p.type);
      // The 24 bytes hold the partition's GUID in their last 16, from offset 8, which is the part
      // compared here.
      std::uint8_t id[24];
      info.uniqueId = id;
      info.uniqueIdSize = sizeof id;
      ASSERT_EQ(sbGetVolumeInfo(h, &info), kSuccess);
      ASSERT_EQ(info.uniqueIdSize, 24);
      EXPECT_EQ(GuidText(id + 8), p.uuid);
      std::u16string path(info.path);
      EXPECT_EQ(path, u"\\\\?\\Volume{" + std::u16string(p.uuid.begin(), p.uuid.end()) + u"}\\");
    } else {
      EXPECT_EQ(info.partitionStyle, 0u);
      char type[8];
      // Lower-case hex without leading zeros is how sfdisk prints an MBR type: 0x0C becomes "c".
      std::snprintf(type, sizeof type, "%x", info.mbrType);
      EXPECT_EQ(type, p.type);
      // The size is reported although no buffer for the id was given.
      EXPECT_EQ(info.uniqueIdSize, 12);
    }
    sbClose(h);
  }
}

TEST_F(DrvgateTest, VolumesAreThePartitionsSfdiskSees) {
  std::string usb = (dir_ / "usb.img").string();
  testkit::MakeSparseFile(usb, 64 << 20);
  testkit::WriteMbrTable(usb, {{2048, 20480, "c"}, {22528, 40960, "5"}, {24576, 8192, "7"}, {34816, 8192, "83"},
                               {63488, 0, "7"}});
  std::string sata = GptImage();
  std::string big = (dir_ / "4k.img").string();
  // Partition 1 covers sectors 256 to 2303, so partition 2 can start right behind it at 2304.
  // These are 4096-byte sectors, and the image is listed with that size again below.
  testkit::MakeFdiskImage(big, 64 << 20, "g\nn\n1\n256\n+2047\nn\n2\n2304\n+4095\nt\n2\n11\nw\n", 4096);
  Table("image " + usb + "\nimage " + sata + " bus=sata\nimage " + big + " sector=4096\n");
  Start();
  testkit::TableDump u = testkit::ReadTable(usb);
  testkit::TableDump g = testkit::ReadTable(sata);
  testkit::TableDump k = testkit::FdiskList(big, 4096);
  // sfdisk lists the extended container; the system makes no volume of it.
  std::erase_if(u.partitions, [](const testkit::TableEntry& p) { return p.type == "5"; });
  ASSERT_EQ(u.partitions.size(), 4u);
  std::uint32_t count = 0;
  ASSERT_EQ(sbGetVolumes(&count), kSuccess);
  ASSERT_EQ(count, u.partitions.size() + g.partitions.size() + k.partitions.size());
  // Volume numbers run on through the drives in table order: the first drive has four, 1 to 4, so
  // the second starts at 5 and the third, after two more, at 7.
  ExpectVolumesMatch(u, 1, 1);
  ExpectVolumesMatch(g, 5, 2);
  ExpectVolumesMatch(k, 7, 3, 4096);
  Handle none = 0;
  EXPECT_EQ(sbOpenVolume(count + 1, &none), kNoSuchVolume);
}

TEST_F(DrvgateTest, LettersGoToDataVolumesAndLeaveTheFreeMask) {
  std::string usb = UsbMbrImage();
  std::string sata = GptImage();
  Table("image " + usb + "\nimage " + sata + " bus=sata\n");
  Start();
  // FAT32 and NTFS on the USB disk, basic data on the SATA disk; not Linux.
  const char want[] = {'D', 'E', 0, 'F'};
  for (std::uint32_t i = 1; i <= 4; ++i) EXPECT_EQ(Info(OpenVolume(i)).letter, want[i - 1]) << i;
  // Bit 0 stands for A and bit 25 for Z. The low six bits are A to F; shifting them out leaves the
  // twenty letters G to Z, all free, with nothing set above Z.
  std::uint32_t free = sbGetFreeLetters(0);
  EXPECT_EQ(free & 0x3Fu, 0u);  // A B C never free, D E F taken
  EXPECT_EQ(free >> 6, 0xFFFFFu);

  Handle linux = OpenVolume(3);
  EXPECT_EQ(sbSetVolumeLetter(linux, 'D'), kAlreadyExists);
  // A lower-case letter is accepted and reported back in upper case.
  ASSERT_EQ(sbSetVolumeLetter(linux, 'q'), kSuccess);
  EXPECT_EQ(Info(linux).letter, 'Q');
  EXPECT_FALSE(sbGetFreeLetters(0) & (1u << ('Q' - 'A')));
  std::uint32_t index = 0;
  // The letter alone decides; the folder after it does not have to exist.
  ASSERT_EQ(sbGetVolumeNumber(u"q:\\some\\dir", &index), kSuccess);
  EXPECT_EQ(index, 3u);
  // Copied into a string because the VolumeInfo returned by Info is gone at the end of this line.
  std::u16string path = Info(OpenVolume(4)).path;
  ASSERT_EQ(sbGetVolumeNumber(path.c_str(), &index), kSuccess);
  EXPECT_EQ(index, 4u);
  EXPECT_EQ(sbGetVolumeNumber(u"R:\\", &index), kNoSuchVolume);
  // Zero takes the letter away, and its bit returns to the free mask.
  ASSERT_EQ(sbSetVolumeLetter(linux, 0), kSuccess);
  EXPECT_TRUE(sbGetFreeLetters(0) & (1u << ('Q' - 'A')));
}

TEST_F(DrvgateTest, VolumeTransfersAreRelativeToThePartition) {
  std::string usb = UsbMbrImage();
  Table("image " + usb + "\n");
  Start();
  Handle v = OpenVolume(2);  // starts at 43008, 88064 sectors
  std::vector<std::uint8_t> data(512, 0xA5);
  ASSERT_EQ(sbWriteVolume(v, 10, 1, data.data()), kSuccess);
  EXPECT_EQ(testkit::ReadBytes(usb, (43008 + 10) * 512ull, 512), data);
  // Sector 88063 is the last of 88064. The next one is refused, and so is a two-sector read that
  // only begins inside the volume.
  ASSERT_EQ(sbWriteVolume(v, 88063, 1, data.data()), kSuccess);
  EXPECT_EQ(sbWriteVolume(v, 88064, 1, data.data()), kSectorNotFound);
  EXPECT_EQ(sbReadVolume(v, 88063, 2, data.data()), kSectorNotFound);

  VolumeStat stat;
  ASSERT_EQ(sbGetVolumeStat(v, &stat), kSuccess);
  // Two writes succeeded; the refused one is not counted.
  EXPECT_EQ(stat.writeCounter, 2u);
  Handle d = OpenDrive(1);
  // Writes through the drive count for a volume they touch. This one covers sectors 43000 to 43015
  // and the volume starts at 43008, so the counter goes from 2 to 3; the write to sector 100
  // leaves it there.
  ASSERT_EQ(sbWriteDrive(d, 43000, 16, std::vector<std::uint8_t>(16 * 512).data()), kSuccess);  // crosses the start
  ASSERT_EQ(sbWriteDrive(d, 100, 1, data.data()), kSuccess);                                    // not on the volume
  ASSERT_EQ(sbGetVolumeStat(v, &stat), kSuccess);
  EXPECT_EQ(stat.writeCounter, 3u);
}

// A write that fails may still have changed sectors: it counts as a write of
// the volume, so whoever kept what it read there reads it again. The write
// fails in the file itself (past the process's file-size limit).
TEST_F(DrvgateTest, AFailedVolumeWriteStillCountsAsAWrite) {
  std::string usb = UsbMbrImage();
  Table("image " + usb + "\n");
  Start();
  Handle v = OpenVolume(2);  // starts at 43008
  std::vector<std::uint8_t> data(512, 0x5A);
  VolumeStat stat;
  ASSERT_EQ(sbGetVolumeStat(v, &stat), kSuccess);
  const std::uint64_t before = stat.writeCounter;

  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Passing the limit raises SIGXFSZ, which by default ends the process. Ignored, it lets the
  // write return an error instead.
  const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit low = old;
  // The limit is the byte where volume sector 10 begins in the image, so nothing of that sector
  // can be written. Only the soft limit is lowered, as the process may raise that again by itself.
  low.rlim_cur = (43008 + 10) * 512ull;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &low), 0);
  // The status is kept and checked later, so that the limit and the signal handler are put back
  // before a failed check could leave the test.
  const Status s = sbWriteVolume(v, 10, 1, data.data());
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);

  EXPECT_NE(s, kSuccess);
  ASSERT_EQ(sbGetVolumeStat(v, &stat), kSuccess);
  EXPECT_EQ(stat.writeCounter, before + 1);
}

TEST_F(DrvgateTest, VolumeLockFailsWhileFilesAreOpen) {
  std::string usb = UsbMbrImage();
  Table("image " + usb + "\n");
  Start();
  Handle v = OpenVolume(1);
  // Open files are registered by image and by the first sector of the volume, here 2048 for volume
  // 1.
  test::SetOpenFiles(usb, 2048, {u"D:\\Corvane\\boot.wim", u"D:\\log.txt"});
  EXPECT_EQ(sbLockVolume(v, 1), kSharingViolation);
  EXPECT_EQ(sbLockVolume(v, 2), kSharingViolation);
  EXPECT_EQ(sbLockVolume(OpenVolume(2), 1), kSuccess);  // the other volume has none

  // Without a buffer the call gives the size in bytes, and a char16_t takes two, hence bytes / 2.
  // The second call fills in the names, separated by line feeds and ended by a zero.
  std::uint32_t bytes = 0;
  ASSERT_EQ(sbGetVolumeOpenedFiles(v, &bytes, nullptr), kSuccess);
  std::vector<char16_t> text(bytes / 2);
  ASSERT_EQ(sbGetVolumeOpenedFiles(v, &bytes, text.data()), kSuccess);
  EXPECT_EQ(std::u16string(text.data()), u"D:\\Corvane\\boot.wim\nD:\\log.txt");
  std::uint32_t ids = 1;
  std::uint64_t id[2];
  // There is room for one id but two files are open: the call fails and sets ids to 2, which the
  // repeated call then passes as its room.
  EXPECT_EQ(sbGetVolumeOpenedFileIDs(v, 2, &ids, id), kInsufficientBuffer);
  EXPECT_EQ(ids, 2u);
  ASSERT_EQ(sbGetVolumeOpenedFileIDs(v, 2, &ids, id), kSuccess);
  EXPECT_NE(id[0], id[1]);

  test::SetOpenFiles(usb, 2048, {});
  ASSERT_EQ(sbLockVolume(v, 1), kSuccess);
  // The lock shuts other handles out and is seen by other programs.
  Handle other = OpenVolume(1);
  std::vector<std::uint8_t> s(512);
  // A lock held by another handle answers differently from open files, which gave
  // kSharingViolation above.
  EXPECT_EQ(sbLockVolume(other, 1), kLockViolation);
  EXPECT_EQ(sbReadVolume(other, 0, 1, s.data()), kAccessDenied);
  EXPECT_EQ(sbReadVolume(v, 0, 1, s.data()), kSuccess);
  // With -n flock does not wait: it exits with 1 when another holder has the lock.
  EXPECT_EQ(testkit::Run({"flock", "-n", "-x", usb, "true"}).exitCode, 1);
  ASSERT_EQ(sbUnlockVolume(v), kSuccess);
  ASSERT_EQ(sbClose(OpenVolume(2)), kSuccess);
  // The second handle works again after the unlock without being reopened.
  EXPECT_EQ(sbReadVolume(other, 0, 1, s.data()), kSuccess);
}

TEST_F(DrvgateTest, CreateExtendDeleteOnGptKeepTheTableValid) {
  std::string sata = (dir_ / "sata.img").string();
  testkit::MakeSparseFile(sata, 64 << 20);
  testkit::WriteGptTable(sata, {{2048, 8192, "8300"}});
  Table("image " + sata + " bus=sata\n");
  Start();
  Handle d = OpenDrive(1);
  // No volume exists at this place yet, so the letter is kept for it. The create call below passes
  // 0 as its letter, and the new volume gets K.
  ASSERT_EQ(sbSetVolumeLetterEx(d, 20480, 4096, 'K'), kLetterPending);
  CreateVolume c;
  c.firstSector = 20480;
  c.sectorCount = 4096;
  const char16_t name[] = u"Corvane data partition with a long name";  // 39: cut to 36
  // The copy fills the whole name field and leaves no terminating zero, so the library must stop
  // at the field's end by itself.
  std::memcpy(c.name, name, sizeof c.name);
  std::uint32_t index = 0;
  Handle v = 0;
  ASSERT_EQ(sbCreateVolumeEx(d, &c, 0, &index, &v), kSuccess);
  EXPECT_EQ(index, 2u);
  EXPECT_EQ(Info(v).letter, 'K');
  // Run after each change: the table must still verify, and its partition count must match. The
  // table is returned for closer checks.
  auto check = [&](std::size_t parts) {
    testkit::Verdict verdict = testkit::VerifyGpt(sata);
    EXPECT_TRUE(verdict.ok) << verdict.output;
    testkit::TableDump t = testkit::ReadTable(sata);
    EXPECT_EQ(t.partitions.size(), parts);
    return t;
  };
  testkit::TableDump t = check(2);
  EXPECT_EQ(t.partitions[1].start, 20480u);
  EXPECT_EQ(t.partitions[1].size, 4096u);
  // The request sets no type, and the new partition becomes basic data.
  EXPECT_EQ(t.partitions[1].type, "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7");
  EXPECT_EQ(t.partitions[1].name, "Corvane data partition with a long n");

  CreateVolume overlap = c;
  // Sectors 8000 to 12095 would run into the first partition, which occupies 2048 to 10239.
  overlap.firstSector = 8000;
  std::uint32_t noIndex = 0;
  Handle noVolume = 0;
  EXPECT_EQ(sbCreateVolumeEx(d, &overlap, 0, &noIndex, &noVolume), kInvalidParameter);

  // The argument is the new total size, not the amount to add: 4096 grows to 8192. A smaller size,
  // or one beyond the disk, is refused below.
  ASSERT_EQ(sbExtendVolume(v, 8192), kSuccess);
  EXPECT_EQ(check(2).partitions[1].size, 8192u);
  EXPECT_EQ(Info(v).sectorCount, 8192u);
  EXPECT_EQ(sbExtendVolume(v, 100), kInvalidParameter);
  EXPECT_EQ(sbExtendVolume(v, 1ull << 40), kInvalidParameter);

  ASSERT_EQ(sbDeleteVolume(v), kSuccess);
  check(1);
  std::vector<std::uint8_t> s(512);
  // The handle is still open, but its volume is gone, and a read says so.
  EXPECT_EQ(sbReadVolume(v, 0, 1, s.data()), kNoSuchVolume);
  std::uint32_t count = 0;
  ASSERT_EQ(sbGetVolumes(&count), kSuccess);
  EXPECT_EQ(count, 1u);
}

TEST_F(DrvgateTest, CreateExtendDeleteOnMbrKeepTheTableValid) {
  std::string usb = UsbMbrImage();
  Table("image " + usb + "\n");
  // Shrink the second partition first so that there is room after it.
  testkit::RunOk({"sfdisk", "-q", "--no-reread", "--no-tell-kernel", "-N", "2", usb}, "43008,20000\n");
  // Taken before the library changes the table, to show later that the disk signature survived.
  const std::string signature = testkit::ReadTable(usb).id;
  Start();
  Handle d = OpenDrive(1);
  CreateVolume c;
  c.firstSector = 70000;
  c.sectorCount = 10000;
  c.mbrType = 0x0C;
  std::uint32_t index = 0;
  Handle v = 0;
  // Here the letter goes directly into the create call, without one being set aside first.
  ASSERT_EQ(sbCreateVolumeEx(d, &c, 'M', &index, &v), kSuccess);
  EXPECT_EQ(Info(v).letter, 'M');
  testkit::Verdict verdict = testkit::VerifyMbr(usb);
  EXPECT_TRUE(verdict.ok) << verdict.output;
  testkit::TableDump t = testkit::ReadTable(usb);
  ASSERT_EQ(t.partitions.size(), 3u);
  EXPECT_EQ(t.partitions[2].start, 70000u);
  EXPECT_EQ(t.partitions[2].size, 10000u);
  EXPECT_EQ(t.partitions[2].type, "c");
  EXPECT_EQ(t.id, signature);

  // Volume 2 starts at 43008, and 43008 + 26992 = 70000, the first sector of the new partition.
  // One sector more would overlap it and is refused.
  ASSERT_EQ(sbExtendVolume(OpenVolume(2), 26992), kSuccess);  // up to the new partition
  EXPECT_EQ(testkit::ReadTable(usb).partitions[1].size, 26992u);
  EXPECT_EQ(sbExtendVolume(OpenVolume(2), 26993), kInvalidParameter);
  ASSERT_EQ(sbDeleteVolume(v), kSuccess);
  EXPECT_EQ(testkit::ReadTable(usb).partitions.size(), 2u);
  // Verified once more, since extending and deleting have rewritten the table after the first
  // check.
  verdict = testkit::VerifyMbr(usb);
  EXPECT_TRUE(verdict.ok) << verdict.output;
}

}  // namespace
}  // namespace drvgate::testing
