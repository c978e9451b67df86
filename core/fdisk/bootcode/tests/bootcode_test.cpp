// The MBR loader judged by a real BIOS: images whose sector 0 holds our loader
// and a table written by sfdisk are booted in qemu with SeaBIOS. The boot
// sectors it may start are copies of report_boot.asm, each carrying its own
// tag, which print "<tag> dl=XX status=XX lba=XXXXXXXX" on the serial port and
// end qemu; failures are read off the VGA text screen.
#include "core/fdisk/bootcode/bootcode.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <ostream>

#include "testing/images.h"
#include "testing/qemu.h"
#include "testing/testkit.h"

namespace {

using testkit::PartitionLayout;
namespace fs = std::filesystem;

constexpr std::uint64_t kSector = 512;
constexpr std::size_t kTagOffset = 0x100;  // where report_boot.asm keeps its tag
constexpr int kReportedExit = (0x10 << 1) | 1;

// A copy of the reporting boot sector that names itself `tag`.
std::vector<std::uint8_t> ReportSector(const std::string& tag) {
  auto sector = testkit::ReadFile(CORVANE_REPORT_BOOT_SECTOR);
  EXPECT_EQ(sector.size(), kSector);
  EXPECT_LT(tag.size(), 32u);
  std::memset(sector.data() + kTagOffset, 0, 32);
  std::memcpy(sector.data() + kTagOffset, tag.data(), tag.size());
  return sector;
}

void PutSector(const fs::path& image, std::uint64_t lba, const std::vector<std::uint8_t>& sector) {
  testkit::WriteBytes(image, lba * kSector, sector.data(), sector.size());
}

// An image of `bytes` with the table written by sfdisk and our loader in
// bytes 0-425 of sector 0.
void MakeBootDisk(const fs::path& image, std::uint64_t bytes, const std::vector<PartitionLayout>& parts) {
  testkit::MakeSparseFile(image, bytes);
  testkit::WriteMbrTable(image, parts);
  auto code = Fdisk::BuiltinMbrBootCode();
  testkit::WriteBytes(image, 0, code.data(), code.size());
}

std::string Line(const std::string& tag, unsigned dl, std::uint32_t lba) {
  char text[96];
  std::snprintf(text, sizeof text, "%s dl=%02X status=80 lba=%08X\r\n", tag.c_str(), dl, lba);
  return text;
}

std::string Describe(const testkit::QemuRun& run) {
  return "exit " + std::to_string(run.exitCode) + (run.timedOut ? " (timed out)" : "") + "\nserial:\n" + run.serial +
         "\nscreen:\n" + run.screen + "\nqemu:\n" + run.log;
}

// The advanced-boot area of bytes 426-439, 14-byte form.
struct AdvancedBoot {
  std::uint32_t sector = 0;
  std::uint8_t disk = 0x80;
  std::uint16_t length = 14;
  bool goodChecksum = true;
};

void WriteAdvancedBoot(const fs::path& image, const AdvancedBoot& record) {
  std::uint8_t area[14] = {};
  for (int i = 0; i < 4; ++i) area[i] = static_cast<std::uint8_t>(record.sector >> (8 * i));
  area[8] = record.disk;  // byte 434
  area[9] = 0;            // flags
  area[12] = static_cast<std::uint8_t>(record.length);
  area[13] = static_cast<std::uint8_t>(record.length >> 8);
  std::uint8_t sum = 0;
  for (std::uint8_t b : area) sum = static_cast<std::uint8_t>(sum + b);
  area[11] = static_cast<std::uint8_t>(-sum + (record.goodChecksum ? 0 : 1));  // byte 437
  testkit::WriteBytes(image, 426, area, sizeof area);
}

// Two partitions, the second one active, each starting a reporting sector.
const std::vector<PartitionLayout> kTwoPartitions = {{2048, 4096, "83"}, {6144, 4096, "c", "", true}};

void PutTwoPartitionFixtures(const fs::path& image) {
  PutSector(image, 2048, ReportSector("INACTIVE"));
  PutSector(image, 6144, ReportSector("ACTIVE"));
}

TEST(MbrBootCode, StartsTheActivePartitionWithDriveAndEntry) {
  testkit::TempDir dir;
  fs::path image = dir / "disk.img";
  MakeBootDisk(image, 8 * testkit::kMiB, kTwoPartitions);
  PutTwoPartitionFixtures(image);
  auto verdict = testkit::VerifyMbr(image);
  EXPECT_TRUE(verdict.ok) << verdict.output;

  auto run = testkit::BootInQemu({.hardDisks = {image}}, dir.path());
  ASSERT_TRUE(run.guestExited) << Describe(run);
  EXPECT_EQ(run.exitCode, kReportedExit) << Describe(run);
  EXPECT_EQ(run.serial, Line("ACTIVE", 0x80, 6144)) << Describe(run);
}

// A boot sector that mkfs.fat wrote: its own code runs and shows its notice.
TEST(MbrBootCode, StartsTheBootSectorOfAFatVolumeMadeByMkfsFat) {
  testkit::TempDir dir;
  fs::path image = dir / "disk.img";
  MakeBootDisk(image, 40 * testkit::kMiB, {{2048, 0, "c", "", true}});
  testkit::MakeFat(dir / "volume", 38 * testkit::kMiB, "CORVANE PX", 32, 2048);
  testkit::CopyInto(image, 2048 * kSector, dir / "volume");

  const std::string notice = "This is not a bootable disk";
  auto run = testkit::BootInQemu({.hardDisks = {image}, .screenText = notice}, dir.path());
  EXPECT_FALSE(run.timedOut) << Describe(run);
  EXPECT_NE(run.screen.find(notice), std::string::npos) << Describe(run);
}

// Past the 1024 cylinders that a CHS address reaches, only the extended read
// gets there.
TEST(MbrBootCode, StartsAnActivePartitionBeyondChsReach) {
  testkit::TempDir dir;
  fs::path image = dir / "disk.img";
  constexpr std::uint64_t kStart = 20'000'000;  // about 9.5 GiB in
  MakeBootDisk(image, 12 * 1024 * testkit::kMiB, {{2048, 4096, "83"}, {kStart, 4096, "83", "", true}});
  PutSector(image, kStart, ReportSector("FAR"));

  auto run = testkit::BootInQemu({.hardDisks = {image}}, dir.path());
  ASSERT_TRUE(run.guestExited) << Describe(run);
  EXPECT_EQ(run.serial, Line("FAR", 0x80, kStart)) << Describe(run);
}

// The BIOS offers no extended reads for a floppy: the loader must compute the
// CHS address from the geometry the BIOS reports (1000 = cylinder 27, head 1,
// sector 11 on a 1.44 MB floppy).
TEST(MbrBootCode, ReadsThroughChsWhenTheBiosHasNoExtendedRead) {
  testkit::TempDir dir;
  fs::path floppy = dir / "floppy.img";
  MakeBootDisk(floppy, 1'474'560, {{1000, 1000, "1", "", true}});
  PutSector(floppy, 1000, ReportSector("FLOPPY"));
  // A loader that got head or cylinder wrong would find one of these.
  PutSector(floppy, 1000 - 18, ReportSector("WRONGHEAD"));
  PutSector(floppy, 1000 + 36, ReportSector("WRONGCYL"));

  auto run = testkit::BootInQemu({.floppy = floppy}, dir.path());
  ASSERT_TRUE(run.guestExited) << Describe(run);
  EXPECT_EQ(run.serial, Line("FLOPPY", 0x00, 1000)) << Describe(run);
}

struct AdvancedCase {
  const char* name;
  AdvancedBoot record;
  std::string expectedTag;  // the boot sector that must start
  unsigned expectedDrive;
  std::uint32_t expectedLba;
  bool targetHasBootSector = true;
};

void PrintTo(const AdvancedCase& c, std::ostream* os) { *os << c.name; }

class MbrBootCodeAdvanced : public ::testing::TestWithParam<AdvancedCase> {};

TEST_P(MbrBootCodeAdvanced, StartsTheRecordedSectorElseTheActivePartition) {
  const AdvancedCase& c = GetParam();
  testkit::TempDir dir;
  fs::path first = dir / "first.img";
  fs::path second = dir / "second.img";
  MakeBootDisk(first, 8 * testkit::kMiB, kTwoPartitions);
  PutTwoPartitionFixtures(first);
  MakeBootDisk(second, 4 * testkit::kMiB, {{2048, 2048, "83"}});
  // The recorded sector lies outside every partition of the first disk (a
  // gap before the first one) or on the second disk.
  if (c.targetHasBootSector) {
    PutSector(first, 1000, ReportSector("RECORDED"));
    PutSector(second, 100, ReportSector("SECOND"));
  }
  WriteAdvancedBoot(first, c.record);

  auto run = testkit::BootInQemu({.hardDisks = {first, second}}, dir.path());
  ASSERT_TRUE(run.guestExited) << Describe(run);
  EXPECT_EQ(run.serial, Line(c.expectedTag, c.expectedDrive, c.expectedLba)) << Describe(run);
}

INSTANTIATE_TEST_SUITE_P(
    Records, MbrBootCodeAdvanced,
    ::testing::Values(
        AdvancedCase{"SameDisk", {1000, 0x80}, "RECORDED", 0x80, 1000},
        AdvancedCase{"SecondDisk", {100, 0x81}, "SECOND", 0x81, 100},
        AdvancedCase{"BadChecksum", {1000, 0x80, 14, false}, "ACTIVE", 0x80, 6144},
        AdvancedCase{"DiskWithoutValidBit", {1000, 0x00}, "ACTIVE", 0x80, 6144},
        AdvancedCase{"OtherAreaLength", {1000, 0x80, 16}, "ACTIVE", 0x80, 6144},
        AdvancedCase{"TargetWithoutSignature", {1000, 0x80}, "ACTIVE", 0x80, 6144, false},
        AdvancedCase{"TargetUnreadable", {100, 0x82}, "ACTIVE", 0x80, 6144},
        AdvancedCase{"TargetIsThisSector", {0, 0x80}, "ACTIVE", 0x80, 6144}),
    [](const auto& param) { return std::string(param.param.name); });

struct FailureCase {
  const char* name;
  std::vector<PartitionLayout> parts;
  std::optional<std::uint32_t> activeLbaOverride;  // patched into entry 1 after sfdisk
  bool activeHasBootSector;
  std::string message;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class MbrBootCodeFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(MbrBootCodeFailure, PrintsWhyAndHalts) {
  const FailureCase& c = GetParam();
  testkit::TempDir dir;
  fs::path image = dir / "disk.img";
  MakeBootDisk(image, 8 * testkit::kMiB, c.parts);
  if (c.activeLbaOverride) {
    std::uint32_t lba = *c.activeLbaOverride;
    std::uint8_t bytes[4] = {static_cast<std::uint8_t>(lba), static_cast<std::uint8_t>(lba >> 8),
                             static_cast<std::uint8_t>(lba >> 16), static_cast<std::uint8_t>(lba >> 24)};
    testkit::WriteBytes(image, 446 + 16 + 8, bytes, sizeof bytes);
  }
  if (c.activeHasBootSector) PutTwoPartitionFixtures(image);

  auto run = testkit::BootInQemu({.hardDisks = {image}, .screenText = c.message, .timeLimit = std::chrono::seconds(60)},
                                 dir.path());
  EXPECT_FALSE(run.guestExited) << Describe(run);
  EXPECT_FALSE(run.timedOut) << Describe(run);
  EXPECT_NE(run.screen.find(c.message), std::string::npos) << Describe(run);
  EXPECT_EQ(run.serial, "") << Describe(run);
}

const std::vector<PartitionLayout> kNoneActive = {{2048, 4096, "83"}, {6144, 4096, "c"}};

INSTANTIATE_TEST_SUITE_P(
    Disks, MbrBootCodeFailure,
    ::testing::Values(FailureCase{"NoActivePartition", kNoneActive, std::nullopt, true, "No active partition"},
                      FailureCase{"ActiveBootSectorBlank", kTwoPartitions, std::nullopt, false, "Invalid boot sector"},
                      FailureCase{"ActiveStartsPastTheDisk", kTwoPartitions, 0x00F00000u, true,
                                  "Boot sector read error"},
                      FailureCase{"ActiveStartsAtSectorZero", kTwoPartitions, 0u, true, "Invalid boot sector"}),
    [](const auto& param) { return std::string(param.param.name); });

}  // namespace
