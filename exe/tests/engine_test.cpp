// The built program over the real engine, on sample USB disk images listed
// in a drive table, with the wanted size in a registry file: what it prints,
// its exit code, and what the disks hold afterwards.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/ext/ext_codec.h"
#include "core/codec/fat/fat_codec.h"
#include "core/codec/ntfs/ntfs_codec.h"
#include "core/da_api/commit.h"
#include "core/da_api/da_api.h"
#include "core/platform/drvgate/drvgate_test.h"
#include "exe/da_engine.h"
#include "exe/ombrik_main.h"
#include "exe/tests/program_run.h"
#include "processor/boot_restore.h"
#include "testing/ext_images.h"
#include "testing/fat_images.h"
#include "testing/fdisk_images.h"
#include "testing/fixture_cache.h"
#include "testing/images.h"
#include "testing/loop_device.h"
#include "testing/ntfs_images.h"
#include "testing/testkit.h"
#include "testing/write_counter.h"

namespace {

namespace fs = std::filesystem;
namespace ntfs = Codec::Ntfs;
using program_run::ImageDigest;
using program_run::kNothingToIncrease;
using program_run::kStarted;
using program_run::kSuccess;
using program_run::Program;
using program_run::RunProgram;
using program_run::UsbDriveLine;
using program_run::WriteRegistry;

constexpr const char* kSuccessLine = "Operation completed successfully.";

std::uint64_t OneGiB() { return 1ull << 30; }

// The USB disk the program works on: a FAT32 rescue "CORVANE PX" at 1 MiB,
// then a donor of the given kind to the end of the disk, holding `files`.
// kExt4Unreplayed: an ext4 donor pulled out without unmounting, its last
// change still only in the journal.
enum class Donor { kNtfs, kFat32, kExFat, kExt4, kExt4Unreplayed };
struct UsbDisk {
  fs::path image;
  std::uint64_t rescueStart = 0, rescueSectors = 0, donorStart = 0, donorSectors = 0;
  std::map<std::string, std::string> files;
};

// The rescue's file system: FAT32 as shipped, or NTFS where only the
// program's decisions before the commit are looked at. Only the sample with
// an NTFS donor and a FAT32 rescue is made on GPT.
enum class Rescue { kFat32, kNtfs };

// Where the donor lies: a primary partition, or the only logical partition
// of an extended partition that starts right behind the rescue (its EBR
// 1 MiB in front of the donor).
enum class Place { kPrimary, kLogical };
constexpr std::uint64_t kEbrGap = 2048;

UsbDisk MakeUsbDisk(const fs::path& dir, std::uint64_t diskMiB, std::uint64_t rescueMiB, Donor donor,
                    std::size_t fileCount, bool gpt = false, Rescue rescueKind = Rescue::kFat32,
                    Place place = Place::kPrimary) {
  UsbDisk disk;
  disk.image = dir / "usb.img";
  disk.files = testkit::SampleFiles(fileCount);
  if (donor == Donor::kNtfs && rescueKind == Rescue::kFat32 && place == Place::kPrimary) {
    const testkit::SampleDisk made = testkit::MakeSampleUsbDisk(disk.image, diskMiB, rescueMiB, disk.files, "CORVANE PX", gpt);
    disk.rescueStart = made.rescueStart;
    disk.rescueSectors = made.rescueSectors;
    disk.donorStart = made.dataStart;
    disk.donorSectors = made.dataSectors;
    return disk;
  }
  testkit::MakeSparseFile(disk.image, diskMiB * testkit::kMiB);
  disk.rescueStart = 2048;
  disk.rescueSectors = rescueMiB * testkit::kMiB / 512;
  disk.donorStart = disk.rescueStart + disk.rescueSectors;
  const bool ext4 = donor == Donor::kExt4 || donor == Donor::kExt4Unreplayed;
  const char* donorType = donor == Donor::kFat32 ? "c" : ext4 ? "83" : "7";
  const char* rescueType = rescueKind == Rescue::kFat32 ? "c" : "7";
  std::vector<testkit::PartitionLayout> parts = {{disk.rescueStart, disk.rescueSectors, rescueType, "", true}};
  if (place == Place::kLogical) {
    parts.push_back({disk.donorStart, 0, "5"});
    disk.donorStart += kEbrGap;
  }
  parts.push_back({disk.donorStart, 0, donorType});
  testkit::WriteMbrTable(disk.image, parts);
  disk.donorSectors = testkit::ReadTable(disk.image).partitions.back().size;
  testkit::TempDir scratch;
  if (rescueKind == Rescue::kFat32)
    testkit::MakeFat(scratch / "rescue", disk.rescueSectors * 512, "CORVANE PX", 32, disk.rescueStart);
  else
    testkit::MakeNtfs(scratch / "rescue", disk.rescueSectors * 512, "CORVANE PX", disk.rescueStart);
  testkit::CopyInto(disk.image, disk.rescueStart * 512, scratch / "rescue");
  const fs::path volume = scratch / "donor";
  if (donor == Donor::kFat32) {
    testkit::MakeFat(volume, disk.donorSectors * 512, "DATA", 32, disk.donorStart);
    testkit::AddFatFiles(volume, disk.files);
  } else if (donor == Donor::kNtfs) {
    testkit::MakeNtfs(volume, disk.donorSectors * 512, "DATA", disk.donorStart);
    testkit::ApplyNtfsFiles(volume, disk.files);
  } else if (ext4) {
    const fs::path tree = scratch / "tree";
    for (const auto& [name, data] : disk.files) {
      fs::create_directories((tree / name).parent_path());
      testkit::WriteFile(tree / name, data);
    }
    testkit::MakeExt(volume, disk.donorSectors * 512, {"-t", "ext4", "-L", "DATA"}, tree);
    if (donor == Donor::kExt4Unreplayed) {
      // A file added and one removed, logged in the journal with checksums
      // but not written home.
      const std::vector<std::uint8_t> noise = testkit::NoiseBytes(200000, 77);
      const std::string late(noise.begin(), noise.end());
      testkit::WriteFile(scratch / "late.bin", late);
      const std::string gone = disk.files.begin()->first;
      testkit::ExtJournalTransaction change;
      change.blocks = testkit::ExtChangedBlocks(volume, {"write " + (scratch / "late.bin").string() + " /late.bin",
                                                         "rm /" + gone});
      testkit::WriteExtJournal(volume, {change}, "-c");
      EXPECT_NE(testkit::RunOk({"dumpe2fs", "-h", volume.string()}).find("needs_recovery"), std::string::npos);
      disk.files["late.bin"] = late;
      disk.files.erase(gone);
    }
  } else {
    testkit::MakeSparseFile(volume, disk.donorSectors * 512);
    testkit::RunOk({"mkfs.exfat", "-L", "DATA", volume.string()});
  }
  testkit::CopyInto(disk.image, disk.donorStart * 512, volume);
  return disk;
}

std::string ReadText(const fs::path& file) {
  const std::vector<std::uint8_t> bytes = testkit::ReadFile(file);
  return std::string(bytes.begin(), bytes.end());
}

// A copy in `dir` of a disk with an NTFS rescue and an NTFS donor holding
// five files, made once per test program for each size.
UsbDisk CopyOfNtfsDisk(const fs::path& dir, std::uint64_t diskMiB, std::uint64_t rescueMiB) {
  const fs::path shared = testkit::SharedFixture(
      "unchanged-" + std::to_string(diskMiB) + "-" + std::to_string(rescueMiB), "1",
      [&](const fs::path& folder) { (void)MakeUsbDisk(folder, diskMiB, rescueMiB, Donor::kNtfs, 5, false, Rescue::kNtfs); });
  UsbDisk disk;
  disk.image = dir / "usb.img";
  testkit::CopyImage(shared / "usb.img", disk.image);
  const auto table = testkit::ReadTable(disk.image).partitions;
  disk.rescueStart = table.at(0).start;
  disk.rescueSectors = table.at(0).size;
  disk.donorStart = table.at(1).start;
  disk.donorSectors = table.at(1).size;
  disk.files = testkit::SampleFiles(5);
  return disk;
}

// Runs that end without a change: what the program prints on both streams,
// its exit code, and the image byte for byte as it was.
TEST(Engine, RunsThatChangeNothing) {
  struct Case {
    const char* name;
    std::uint64_t diskMiB, rescueMiB;
    std::uint32_t gib;
    bool lockImage, hibernated, readOnlyMount;
    std::string out;
    int exitCode;
    const char* reason;  // what standard error says
  } cases[] = {
      {"wanted size reached", 1200, 1024, 1, false, false, false, kNothingToIncrease, 0, ""},
      {"more than the donor can give", 2048, 64, 25, false, false, false, "Failed to prepare operation.\n", 1,
       "The partitions behind the rescue partition cannot give enough space for the wanted size.\n"},
      {"hibernated donor", 2048, 64, 1, false, true, false, "Failed to prepare operation.\n", 1,
       "The volume holds a hibernated system (hiberfil.sys): start that system and shut it down fully first.\n"},
      {"image held by another program", 2048, 64, 1, true, false, false,
       "Failed to lock USB disk.\nPlease close all opened files on the disk and try again.\n", 1,
       "The disk's volumes cannot be locked for the change.\n"},
      // The first write fails; nothing reaches the image.
      {"image on a read-only mount", 2048, 64, 1, false, false, true, "Operation failed.\n", 1,
       "Write error: Failed to write the snapshot manager drive: Unknown status: The media is write protected.\n"},
  };
  // The read-only case needs a mount namespace of the program's own; a
  // container that refuses user namespaces cannot give one, and the case
  // says so on the test's output rather than mounting anything on the host.
  const bool ownMounts = testkit::Run({"unshare", "-rm", "true"}).exitCode == 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.readOnlyMount && !ownMounts) {
      std::cout << "NOT RUN: \"" << c.name << "\": this machine gives no user and mount namespace (unshare -rm fails)\n";
      continue;
    }
    testkit::TempDir dir;
    const UsbDisk disk = CopyOfNtfsDisk(dir.path(), c.diskMiB, c.rescueMiB);
    if (c.hibernated) {
      // A hibernation file whose header says a saved system waits in it.
      const fs::path volume = dir / "donor.ntfs";
      testkit::CopyOut(disk.image, disk.donorStart * 512, disk.donorSectors * 512, volume);
      std::string saved = "hibr";
      saved.resize(65536, '\0');
      testkit::WriteFile(dir / "hiberfil.sys", saved);
      testkit::RunOk({"ntfscp", "--quiet", volume.string(), (dir / "hiberfil.sys").string(), "hiberfil.sys"});
      testkit::CopyInto(disk.image, disk.donorStart * 512, volume);
    }
    const std::string before = ImageDigest(disk.image);
    int fd = -1;
    if (c.lockImage) {
      fd = ::open(disk.image.c_str(), O_RDONLY);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    }
    testkit::RunResult r;
    if (c.readOnlyMount) {
      // The test's folder mounted read-only in a mount namespace of the
      // program's own (a user namespace, so no privilege is needed).
      testkit::WriteFile(dir / "drives.txt", UsbDriveLine(disk.image));
      WriteRegistry(dir / "settings.reg", c.gib);
      const std::string folder = dir.path().string();
      r = testkit::Run({"unshare", "-rm", "sh", "-c",
                        "mount --bind \"$1\" \"$1\" && mount -o remount,ro,bind \"$1\" && exec \"$0\"", Program(),
                        folder},
                       "", {"CORVANE_DRIVES=" + (dir / "drives.txt").string(),
                            "CORVANE_REGISTRY=" + (dir / "settings.reg").string()});
    } else {
      r = RunProgram(dir.path(), UsbDriveLine(disk.image), c.gib);
    }
    if (fd >= 0) ::close(fd);
    EXPECT_EQ(r.out, kStarted + c.out) << r.err;
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_TRUE(r.err.ends_with(c.reason)) << r.err;
    EXPECT_EQ(ImageDigest(disk.image), before);
  }
}

// The NTFS donor's checks: ntfsresize and ntfsfix find nothing to repair,
// the boot sector counts no sector past the partition's end and its
// backup sits in the partition's last sector.
void ExpectCleanNtfsDonor(const fs::path& image, std::uint64_t start, std::uint64_t sectors, const fs::path& scratch,
                          std::uint32_t sectorSize = 512, std::uint64_t hiddenFrom = 0) {
  const fs::path volume = scratch / "donor.ntfs";
  testkit::CopyOut(image, start * sectorSize, sectors * sectorSize, volume);
  const testkit::Verdict check = testkit::CheckNtfs(volume);
  EXPECT_TRUE(check.ok) << check.output;
  const testkit::RunResult fix = testkit::Run({"ntfsfix", "-n", volume.string()});
  EXPECT_EQ(fix.exitCode, 0) << fix.out << fix.err;
  const testkit::RunResult info = testkit::Run({"ntfsresize", "-i", "-f", "-n", volume.string()});
  EXPECT_EQ(info.exitCode, 0) << info.out << info.err;
  const auto boot = testkit::ReadBytes(image, start * sectorSize, sectorSize);
  std::uint64_t total = 0;
  for (int k = 7; k >= 0; --k) total = total << 8 | boot[0x28 + k];
  EXPECT_LT(total, sectors);
  EXPECT_EQ(testkit::ReadBytes(image, (start + sectors - 1) * sectorSize, sectorSize), boot);
  const std::uint32_t hidden = boot[0x1C] | boot[0x1D] << 8 | boot[0x1E] << 16 | static_cast<std::uint32_t>(boot[0x1F]) << 24;
  EXPECT_EQ(hidden, start - hiddenFrom);
  fs::remove(volume);
}

// Names the files that are missing, extra or different, rather than
// printing their contents.
void ExpectSameFiles(const std::map<std::string, std::string>& read, const std::map<std::string, std::string>& made) {
  std::string wrong;
  for (const auto& [name, bytes] : made) {
    const auto it = read.find(name);
    if (it == read.end()) wrong += " missing:" + name;
    else if (it->second != bytes) wrong += " changed:" + name;
  }
  for (const auto& entry : read) {
    if (!made.count(entry.first)) wrong += " extra:" + entry.first;
  }
  EXPECT_TRUE(wrong.empty()) << wrong;
}

// The checks after a successful run: the rescue has the wanted length and a
// clean file system with its label, the donor starts right behind it, ends
// where it ended, keeps a clean file system whose boot sector names its new
// start, and every file reads back byte for byte.
// A logical donor keeps its EBR's distance: the extended partition starts
// right behind the rescue, and sfdisk finds the table sound.
void ExpectGrown(const UsbDisk& disk, std::uint64_t wantedBytes, Donor donor, Rescue rescueKind,
                 Place place = Place::kPrimary) {
  const auto parts = testkit::ReadTable(disk.image).partitions;
  ASSERT_EQ(parts.size(), place == Place::kLogical ? 3u : 2u);
  const std::uint64_t wanted = wantedBytes / 512;
  EXPECT_EQ(parts[0].start, disk.rescueStart);
  EXPECT_EQ(parts[0].size, wanted);
  EXPECT_EQ(parts[1].start, disk.rescueStart + wanted);
  if (place == Place::kLogical) {
    EXPECT_EQ(parts[1].type, "5");
    EXPECT_EQ(parts[2].start, parts[1].start + kEbrGap);
    const testkit::Verdict verdict = testkit::VerifyMbr(disk.image);
    EXPECT_TRUE(verdict.ok) << verdict.output;
  }
  // The rescue first, then the donor, as the checks below read them.
  const std::vector<testkit::TableEntry> table = {parts.front(), parts.back()};
  EXPECT_EQ(table[1].start + table[1].size, disk.donorStart + disk.donorSectors);
  testkit::TempDir scratch;
  const testkit::Verdict rescue =
      rescueKind == Rescue::kFat32 ? testkit::CheckFatAt(disk.image, table[0].start, table[0].size, scratch.path())
                                   : testkit::CheckNtfsAt(disk.image, table[0].start, table[0].size, scratch.path());
  EXPECT_TRUE(rescue.ok) << rescue.output;
  EXPECT_EQ(testkit::RunOk({"blkid", "-p", "-O", std::to_string(table[0].start * 512), "-o", "value", "-s", "LABEL",
                            disk.image.string()}),
            "CORVANE PX\n");
  if (donor == Donor::kNtfs) {
    // A logical partition's boot sector counts hidden sectors from its EBR.
    ExpectCleanNtfsDonor(disk.image, table[1].start, table[1].size, scratch.path(), 512,
                         place == Place::kLogical ? table[1].start - kEbrGap : 0);
  } else if (donor == Donor::kExt4 || donor == Donor::kExt4Unreplayed) {
    const fs::path volume = scratch / "donor.vol";
    testkit::CopyOut(disk.image, table[1].start * 512, table[1].size * 512, volume);
    const testkit::Verdict donorCheck = testkit::CheckExt(volume);
    EXPECT_TRUE(donorCheck.ok) << donorCheck.output;
    const std::string header = testkit::RunOk({"dumpe2fs", "-h", volume.string()});
    EXPECT_EQ(header.find("needs_recovery"), std::string::npos) << header;
  } else {
    const testkit::Verdict donorCheck = testkit::CheckFatAt(disk.image, table[1].start, table[1].size, scratch.path());
    EXPECT_TRUE(donorCheck.ok) << donorCheck.output;
    const auto hidden = testkit::ReadBytes(disk.image, table[1].start * 512 + 0x1C, 4);
    EXPECT_EQ(hidden[0] | hidden[1] << 8 | hidden[2] << 16 | static_cast<std::uint64_t>(hidden[3]) << 24,
              table[1].start);
  }
  ExpectSameFiles(testkit::ReadAllFiles(disk.image, table[1].start), disk.files);
}

struct GrowCase {
  const char* name;
  Rescue rescue;
  Donor donor;
  std::size_t files;
  Place place = Place::kPrimary;
};

void PrintTo(const GrowCase& c, std::ostream* out) { *out << c.name; }

class EngineGrows : public ::testing::TestWithParam<GrowCase> {};

// The main job: the rescue grows in place to the wanted size at the donor's
// expense, the donor's start moving forward over its own data; a second run
// finds nothing to do and changes nothing.
// Runs the program twice on the drive: the first run grows the rescue, the
// second finds nothing to do and leaves the image as the first left it.
void GrowThenFindNothingToDo(const fs::path& dir, const fs::path& image, const std::string& driveLine) {
  const auto first = RunProgram(dir, driveLine, 1);
  EXPECT_EQ(first.out, std::string(kStarted) + kSuccess) << first.err;
  EXPECT_EQ(first.exitCode, 0) << first.err;
  const std::string after = ImageDigest(image);
  const auto second = RunProgram(dir, driveLine, 1);
  EXPECT_EQ(second.out, std::string(kStarted) + kNothingToIncrease) << second.err;
  EXPECT_EQ(second.exitCode, 0);
  EXPECT_EQ(ImageDigest(image), after);
}

TEST_P(EngineGrows, TheRescueGrowsAtTheDonorsExpense) {
  const GrowCase& c = GetParam();
  testkit::TempDir dir;
  const UsbDisk disk = MakeUsbDisk(dir.path(), 2048, 64, c.donor, c.files, false, c.rescue, c.place);
  GrowThenFindNothingToDo(dir.path(), disk.image, UsbDriveLine(disk.image));
  ExpectGrown(disk, 1ull << 30, c.donor, c.rescue, c.place);
}

INSTANTIATE_TEST_SUITE_P(Engine, EngineGrows,
                         ::testing::Values(GrowCase{"Fat32RescueNtfsDonor", Rescue::kFat32, Donor::kNtfs, 300},
                                           GrowCase{"Fat32RescueFat32Donor", Rescue::kFat32, Donor::kFat32, 100},
                                           GrowCase{"NtfsRescueNtfsDonor", Rescue::kNtfs, Donor::kNtfs, 300},
                                           GrowCase{"Fat32RescueExt4Donor", Rescue::kFat32, Donor::kExt4, 300},
                                           GrowCase{"Fat32RescueExt4DonorNeedingRecovery", Rescue::kFat32,
                                                    Donor::kExt4Unreplayed, 300},
                                           GrowCase{"Fat32RescueLogicalNtfsDonor", Rescue::kFat32, Donor::kNtfs, 300,
                                                    Place::kLogical}),
                         [](const ::testing::TestParamInfo<GrowCase>& param) { return std::string(param.param.name); });

// The same job on a loop device over the image: the program goes through
// the disk library's block-device path (and its volume locks).
TEST(Engine, TheRescueGrowsOnALoopDevice) {
  testkit::TempDir dir;
  const UsbDisk disk = MakeUsbDisk(dir.path(), 2048, 64, Donor::kNtfs, 50);
  {
    const testkit::LoopDevice loop(disk.image.string());
    GrowThenFindNothingToDo(dir.path(), disk.image, "device " + loop.path() + " bus=usb\n");
  }
  ExpectGrown(disk, 1ull << 30, Donor::kNtfs, Rescue::kFat32);
}

// What sgdisk says of a GPT disk of 4096-byte sectors (it takes the sector
// size only from a device): its verdict, and per partition its GUID and name.
struct GptView {
  testkit::Verdict verdict;
  std::vector<std::string> identities;
};

GptView ReadGpt4096(const fs::path& image, int partitions) {
  const testkit::LoopDevice loop(image.string(), false, 4096);
  GptView view;
  const testkit::RunResult verify = testkit::Run({"sgdisk", "-v", loop.path()});
  view.verdict = {verify.exitCode == 0 && verify.out.find("No problems found") != std::string::npos,
                  verify.out + verify.err};
  for (int i = 1; i <= partitions; ++i) {
    std::istringstream info(testkit::RunOk({"sgdisk", "-i", std::to_string(i), loop.path()}));
    std::string identity;
    for (std::string line; std::getline(info, line);) {
      if (line.rfind("Partition unique GUID:", 0) == 0 || line.rfind("Partition name:", 0) == 0) identity += line + "\n";
    }
    view.identities.push_back(identity);
  }
  return view;
}

// A GPT disk of 4096-byte sectors: a FAT32 rescue of 300 MiB (the smallest
// FAT32 with one sector per cluster at this sector size), an NTFS donor to
// fdisk's last aligned sector, free space behind it up to the backup table.
// The rescue grows to 1 GiB; the donor, pushed to the end of its region,
// takes that free space rather than give more of its own; the table stays
// valid and every partition keeps its GUID and name.
TEST(Engine, TheRescueGrowsOnAGptDiskOf4096ByteSectors) {
  constexpr std::uint32_t kSector = 4096;
  constexpr std::uint64_t kDiskSectors = 2048 * testkit::kMiB / kSector;
  // The backup header and its 16 KiB entry array close the disk.
  constexpr std::uint64_t kLastUsable = kDiskSectors - 1 - 4 - 1;
  constexpr std::uint64_t kRescueStart = 256, kRescueSectors = 300 * testkit::kMiB / kSector;
  constexpr std::uint64_t kDonorStart = kRescueStart + kRescueSectors;
  testkit::TempDir dir;
  const fs::path image = dir / "usb.img";
  std::ostringstream commands;
  commands << "g\nn\n1\n" << kRescueStart << "\n" << kRescueStart + kRescueSectors - 1 << "\nn\n2\n"
           << kDonorStart << "\n\nt\n1\n11\nt\n2\n11\nx\nn\n1\nrescue\nn\n2\ndata\nr\nw\n";
  testkit::MakeFdiskImage(image, 2048 * testkit::kMiB, commands.str(), kSector);
  const std::uint64_t donorSectors = testkit::FdiskList(image, kSector).partitions.at(1).size;
  ASSERT_LT(kDonorStart + donorSectors, kLastUsable + 1);
  const fs::path rescue = dir / "rescue.fat";
  testkit::RunOk({"mkfs.fat", "-F", "32", "-S", "4096", "-s", "1", "-n", "CORVANE PX", "-h",
                  std::to_string(kRescueStart), "-C", rescue.string(), std::to_string(kRescueSectors * kSector / 1024)});
  testkit::CopyInto(image, kRescueStart * kSector, rescue);
  fs::remove(rescue);
  const fs::path donor = dir / "donor.ntfs";
  testkit::MakeNtfsVolume(donor, donorSectors * kSector, {kSector, 0, "DATA", kDonorStart});
  const auto files = testkit::SampleFiles(50);
  testkit::ApplyNtfsFiles(donor, files);
  testkit::CopyInto(image, kDonorStart * kSector, donor);
  fs::remove(donor);
  const GptView before = ReadGpt4096(image, 2);
  ASSERT_TRUE(before.verdict.ok) << before.verdict.output;

  GrowThenFindNothingToDo(dir.path(), image, "image " + image.string() + " bus=usb sector=4096\n");

  const std::uint64_t wanted = (1ull << 30) / kSector;
  const auto table = testkit::FdiskList(image, kSector).partitions;
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table[0].start, kRescueStart);
  EXPECT_EQ(table[0].size, wanted);
  EXPECT_EQ(table[1].start, kRescueStart + wanted);
  EXPECT_GE(table[1].start + table[1].size, kDonorStart + donorSectors);
  EXPECT_LE(table[1].start + table[1].size, kLastUsable + 1);
  const GptView after = ReadGpt4096(image, 2);
  EXPECT_TRUE(after.verdict.ok) << after.verdict.output;
  EXPECT_EQ(after.identities, before.identities);
  testkit::TempDir scratch;
  const fs::path grown = scratch / "rescue.fat";
  testkit::CopyOut(image, table[0].start * kSector, table[0].size * kSector, grown);
  const testkit::Verdict fat = testkit::CheckFat(grown);
  EXPECT_TRUE(fat.ok) << fat.output;
  EXPECT_EQ(testkit::RunOk({"blkid", "-p", "-o", "value", "-s", "LABEL", grown.string()}), "CORVANE PX\n");
  fs::remove(grown);
  ExpectCleanNtfsDonor(image, table[1].start, table[1].size, scratch.path(), kSector);
  ExpectSameFiles(testkit::ReadAllFiles(image, table[1].start * (kSector / 512)), files);
}

// The program's job with the façade's commit given no boot-restore step at
// all: the same search, holders, size and plan, then the bare commit.
int CommitWithoutBootRestoreStep() {
  OmbrikSize::DaEngine engine;
  engine.DaProcessStartup();
  OmbrikSize::SizeOperation* op = engine.CreateIncreaseOperation();
  if (!op || !op->LoadDisks()) return 2;
  const OmbrikSize::FoundPartitions found = OmbrikSize::FindOmbrikPartitions(engine);
  if (found.rescue == 0 || found.donor == 0) return 3;
  for (const std::uint64_t id : {found.rescue, found.donor}) {
    engine.DaSetProperty(OmbrikSize::Prop::kPartitionId, id);
    OmbrikSize::Holder* holder = engine.CreateHolderForSelection();
    if (id == found.rescue) op->SetTarget(holder);
    else op->AddSource(holder);
    engine.Release(holder);
  }
  op->SetSize(OneGiB());
  if (!op->Prepare(0)) return 4;
  DaCommitOperations(nullptr);
  const bool failed = DaGetLastError().HasError();
  op->Finish();
  engine.Release(op);
  return failed ? 5 : 0;
}

// The boot restorer the program installs changes nothing on a disk without
// an operating system: the commit through it leaves the same table and the
// same files in both partitions as a commit without any boot-restore step.
// Each commit runs in a child process of its own (a fresh engine).
TEST(EngineDeathTest, TheBootRestorerLeavesTheSameDiskAsNoBootRestoreStep) {
  GTEST_FLAG_SET(death_test_style, "fast");
  testkit::TempDir dir;
  const UsbDisk made = MakeUsbDisk(dir.path(), 2048, 64, Donor::kNtfs, 20);
  const fs::path withStep = made.image, withoutStep = dir / "bare.img";
  testkit::RunOk({"cp", "--sparse=always", withStep.string(), withoutStep.string()});
  testkit::WriteFile(dir / "with.txt", UsbDriveLine(withStep));
  testkit::WriteFile(dir / "without.txt", UsbDriveLine(withoutStep));
  EXPECT_EXIT(
      {
        ::setenv("CORVANE_DRIVES", (dir / "with.txt").c_str(), 1);
        OmbrikSize::DaEngine engine;
        std::_Exit(OmbrikSize::RunMain(engine, stderr, &OneGiB));
      },
      ::testing::ExitedWithCode(0), "Operation completed successfully\\.");
  EXPECT_EXIT(
      {
        ::setenv("CORVANE_DRIVES", (dir / "without.txt").c_str(), 1);
        std::_Exit(CommitWithoutBootRestoreStep());
      },
      ::testing::ExitedWithCode(0), "");
  const auto table = testkit::ReadTable(withStep).partitions;
  const auto bare = testkit::ReadTable(withoutStep).partitions;
  ASSERT_EQ(table.size(), 2u);
  ASSERT_EQ(bare.size(), 2u);
  EXPECT_EQ(table[0].size, (1ull << 30) / 512);
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(table[i].start, bare[i].start);
    EXPECT_EQ(table[i].size, bare[i].size);
    EXPECT_EQ(table[i].type, bare[i].type);
    EXPECT_EQ(table[i].bootable, bare[i].bootable);
    ExpectSameFiles(testkit::ReadAllFiles(withStep, table[i].start), testkit::ReadAllFiles(withoutStep, bare[i].start));
  }
}

// An exFAT donor cannot shrink: the run fails with the resizer's error and
// the disk keeps every byte.
TEST(Engine, AnExFatDonorIsRefusedAndTheDiskKeepsItsBytes) {
  testkit::TempDir dir;
  const UsbDisk disk = MakeUsbDisk(dir.path(), 2048, 64, Donor::kExFat, 0);
  const std::string before = ImageDigest(disk.image);
  const auto r = RunProgram(dir.path(), UsbDriveLine(disk.image), 1);
  EXPECT_NE(r.exitCode, 0);
  EXPECT_EQ(r.out.find(kSuccessLine), std::string::npos) << r.out;
  EXPECT_EQ(ImageDigest(disk.image), before);
}

// The drive goes `g_transfers` sector transfers after the commit began.
std::string g_vanishing;
std::uint64_t g_transfers = 0;

class VanishingRestorer final : public Processor::BootRestorer {
 public:
  void PrepareRestore(const Processor::BootRestoreLists&) override {
    drvgate::test::SetDisappearAfter(g_vanishing, g_transfers);
  }
  void RestoreBootability(const Processor::BootRestoreLists&) override {}
  void Finish(const Processor::BootRestoreLists&) override {}
};

std::unique_ptr<Processor::BootRestorer> MakeVanishingRestorer() { return std::make_unique<VanishingRestorer>(); }

// The program's engine with the vanishing drive armed at the commit's start.
class VanishingEngine final : public OmbrikSize::Engine {
 public:
  std::uint64_t DaGetProperty(std::uint32_t n) override { return engine_.DaGetProperty(n); }
  std::uint64_t DaSetProperty(std::uint32_t n, std::uint64_t v) override { return engine_.DaSetProperty(n, v); }
  void DaProcessStartup() override {
    engine_.DaProcessStartup();
    Processor::InstallBootRestorerFactory(&MakeVanishingRestorer);
  }
  OmbrikSize::SizeOperation* CreateIncreaseOperation() override { return engine_.CreateIncreaseOperation(); }
  OmbrikSize::Holder* CreateHolderForSelection() override { return engine_.CreateHolderForSelection(); }
  void Release(OmbrikSize::SizeOperation* op) override { engine_.Release(op); }
  void Release(OmbrikSize::Holder* holder) override { engine_.Release(holder); }
  void RequestStop() noexcept override { engine_.RequestStop(); }

 private:
  OmbrikSize::DaEngine engine_;
};

// A drive that goes in the middle of the commit: the run fails, with its
// line and a non-zero exit code, never with the success line. Each case runs
// a fresh engine in a process of its own.
TEST(EngineDeathTest, ADriveThatGoesMidCommitEndsAsAFailedRun) {
  // Forked children: the engine never runs in this process, and each case
  // gets its own copy of the disk made once.
  GTEST_FLAG_SET(death_test_style, "fast");
  testkit::TempDir dir;
  const UsbDisk disk = MakeUsbDisk(dir.path(), 2048, 64, Donor::kNtfs, 20, false, Rescue::kNtfs);
  for (std::uint64_t transfers : {0, 4, 32}) {
    SCOPED_TRACE(transfers);
    const fs::path image = dir / ("case" + std::to_string(transfers) + ".img");
    testkit::RunOk({"cp", "--sparse=always", disk.image.string(), image.string()});
    testkit::WriteFile(dir / "drives.txt", UsbDriveLine(image));
    EXPECT_EXIT(
        {
          ::setenv("CORVANE_DRIVES", (dir / "drives.txt").c_str(), 1);
          g_vanishing = image.string();
          g_transfers = transfers;
          VanishingEngine engine;
          const int code = OmbrikSize::RunMain(engine, stderr, &OneGiB);
          std::_Exit(code == 0 ? 0 : 3);
        },
        ::testing::ExitedWithCode(3), "Operation failed\\.");
  }
}

// A successful run flushes the image after its last write and before it
// says so: the write counter lists an fsync (or fdatasync) of the image after
// its last write, at a moment when standard output (a file here) holds no
// more than the start line.
TEST(Engine, TheImageIsFlushedAfterItsLastWriteBeforeSuccessIsPrinted) {
  testkit::TempDir dir;
  const UsbDisk disk = MakeUsbDisk(dir.path(), 2048, 64, Donor::kNtfs, 20);
  testkit::WriteFile(dir / "drives.txt", UsbDriveLine(disk.image));
  WriteRegistry(dir / "settings.reg", 1);
  const fs::path log = dir / "writes.log", out = dir / "out.txt";
  std::vector<std::string> env = testkit::WriteCounterEnv({.file = disk.image, .log = log});
  env.push_back("CORVANE_DRIVES=" + (dir / "drives.txt").string());
  env.push_back("CORVANE_REGISTRY=" + (dir / "settings.reg").string());
  // The shell only sends standard output to the file; the preload is the program's.
  const auto preload = std::find_if(env.begin(), env.end(), [](const std::string& e) { return e.rfind("LD_PRELOAD=", 0) == 0; });
  ASSERT_NE(preload, env.end());
  const std::string libraries = preload->substr(std::string("LD_PRELOAD=").size());
  env.erase(preload);
  const auto r = testkit::Run(
      {"sh", "-c", "LD_PRELOAD=\"$2\" exec \"$0\" > \"$1\"", Program(), out.string(), libraries}, "", env);
  ASSERT_EQ(ReadText(out), std::string(kStarted) + kSuccess) << r.err;
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const std::vector<testkit::CountedCall> calls = testkit::ReadWriteLog(log);
  const auto isFlush = [](const testkit::CountedCall& c) { return c.IsFlush(); };
  const auto lastWrite = std::find_if(calls.rbegin(), calls.rend(), [&](const auto& c) { return c.IsWrite(); });
  ASSERT_NE(lastWrite, calls.rend()) << "no write to the image";
  const auto started = static_cast<std::int64_t>(std::string(kStarted).size());
  EXPECT_GE(lastWrite->outBytes, 0);
  EXPECT_LE(lastWrite->outBytes, started) << "the success line came before the last write";
  const bool flushed = std::any_of(calls.rbegin(), lastWrite, [&](const testkit::CountedCall& c) {
    return isFlush(c) && c.outBytes >= 0 && c.outBytes <= started;
  });
  EXPECT_TRUE(flushed) << ReadText(log);
}

// A flush that fails is a failed write: the run ends as failed and says why.
TEST(EngineDeathTest, AFailedFlushFailsTheRun) {
  GTEST_FLAG_SET(death_test_style, "fast");
  testkit::TempDir dir;
  const UsbDisk disk = MakeUsbDisk(dir.path(), 2048, 64, Donor::kNtfs, 5, false, Rescue::kNtfs);
  testkit::WriteFile(dir / "drives.txt", UsbDriveLine(disk.image));
  EXPECT_EXIT(
      {
        ::setenv("CORVANE_DRIVES", (dir / "drives.txt").c_str(), 1);
        drvgate::test::ForceStatus("sbFlushDrives", drvgate::kWriteFault, 1);
        OmbrikSize::DaEngine engine;
        const int code = OmbrikSize::RunMain(engine, stderr, &OneGiB, stderr);
        std::_Exit(code == 0 ? 0 : 3);
      },
      ::testing::ExitedWithCode(3), "Operation failed\\.\n(.|\n)*could not be flushed");
}

// A disk with a primary rescue and, `gapMiB` behind it, an extended
// partition that holds the donor (NTFS, 20 files) as its first logical
// partition and a small second one behind it. Returns the extended
// partition's first sector.
std::uint64_t MakeTwoLogicalDisk(const fs::path& image, std::uint64_t gapMiB) {
  constexpr std::uint64_t kRescue = 2048, kRescueSectors = 64 * 2048, kDonorSectors = 700 * 2048;
  const std::uint64_t extended = kRescue + kRescueSectors + gapMiB * 2048;
  const std::uint64_t donor = extended + 2048;
  const std::uint64_t last = donor + kDonorSectors + 2048;
  testkit::MakeSparseFile(image, 2048 * testkit::kMiB);
  testkit::WriteMbrTable(image, {{kRescue, kRescueSectors, "c", "", true},
                                 {extended, 0, "5"},
                                 {donor, kDonorSectors, "7"},
                                 {last, 32 * 2048, "83"}});
  testkit::TempDir scratch;
  testkit::MakeFat(scratch / "rescue", kRescueSectors * 512, "CORVANE PX", 32, kRescue);
  testkit::CopyInto(image, kRescue * 512, scratch / "rescue");
  testkit::MakeNtfs(scratch / "donor", kDonorSectors * 512, "DATA", donor);
  testkit::ApplyNtfsFiles(scratch / "donor", testkit::SampleFiles(20));
  testkit::CopyInto(image, donor * 512, scratch / "donor");
  return extended;
}

// The donor is a logical partition with another one behind it: the
// extended partition's start cannot follow the donor, so the rescue cannot
// grow and the run plans nothing, the image unchanged.
TEST(Engine, ALogicalDonorWithAnotherLogicalBehindItIsRefused) {
  testkit::TempDir dir;
  const fs::path image = dir / "usb.img";
  (void)MakeTwoLogicalDisk(image, 0);
  const std::string before = ImageDigest(image);
  const auto r = RunProgram(dir.path(), UsbDriveLine(image), 1);
  EXPECT_EQ(r.out, std::string(kStarted) + "Failed to prepare operation.\n") << r.err;
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(
      r.err.ends_with("The partitions behind the rescue partition cannot give enough space for the wanted size.\n"))
      << r.err;
  EXPECT_EQ(ImageDigest(image), before);
}

// A disk whose table is damaged is refused before anything is written: the
// rescue is a primary partition with free space behind it (the plan grows
// it there), the donor the first logical partition of an extended one, and
// the EBR of the logical partition behind the donor links to itself. The
// run fails, names the fault, and the image keeps its bytes.
TEST(Engine, ADiskWhoseEbrChainLoopsIsRefusedBeforeAnyWrite) {
  testkit::TempDir dir;
  const fs::path image = dir / "usb.img";
  const std::uint64_t extended = MakeTwoLogicalDisk(image, 1024);
  // The second EBR's link entry points back at that EBR.
  const auto ebr1 = testkit::ReadBytes(image, extended * 512, 512);
  const std::uint64_t link = ebr1[446 + 16 + 8] | ebr1[446 + 16 + 9] << 8 | ebr1[446 + 16 + 10] << 16 |
                             static_cast<std::uint64_t>(ebr1[446 + 16 + 11]) << 24;
  auto ebr2 = testkit::ReadBytes(image, (extended + link) * 512, 512);
  std::copy(ebr1.begin() + 446 + 16, ebr1.begin() + 446 + 32, ebr2.begin() + 446 + 16);
  testkit::WriteBytes(image, (extended + link) * 512, ebr2.data(), ebr2.size());
  const std::string before = ImageDigest(image);

  const auto r = RunProgram(dir.path(), UsbDriveLine(image), 1);
  EXPECT_EQ(r.out, std::string(kStarted) + "Operation failed.\n") << r.err;
  EXPECT_NE(r.exitCode, 0);
  EXPECT_NE(r.err.find("The partition table of the disk is damaged; nothing was written: The chain of extended boot "
                       "records leads back to a sector it has already passed."),
            std::string::npos)
      << r.err;
  EXPECT_EQ(ImageDigest(image), before);
}

// Damaged tables whose copies are sound (patched and resealed, as the user
// trial's gpt_overlap.py does) are refused before anything is written, and
// the run names the fault. Where the damage leaves the planner no layout
// (the donor's start moved into the rescue) the run fails to prepare; where
// the planner passes over it (a third entry behind the usable sectors, or
// one that ends before it starts) the commit refuses. The GPT sample's
// protective MBR holds no NT signature: a refused commit must not give it
// one either.
TEST(Engine, ADamagedTableIsRefusedBeforeAnyWriteWithItsFault) {
  const fs::path gptSample = testkit::SharedFixture("damage-gpt", "1", [](const fs::path& folder) {
    (void)MakeUsbDisk(folder, 2048, 64, Donor::kNtfs, 5, true);
  });
  constexpr std::uint64_t kLastUsable = 2048 * testkit::kMiB / 512 - 34;
  const std::string damaged = "The partition table of the disk is damaged; nothing was written: ";
  const std::string prepareFailed = std::string(kStarted) + "Failed to prepare operation.\n";
  const std::string commitFailed = std::string(kStarted) + "Operation failed.\n";
  struct Case {
    const char* name;
    bool gpt;
    std::function<void(const UsbDisk&)> damage;
    const std::string& out;
    const char* fault;
  } cases[] = {
      {"GPT: the donor starts inside the rescue", true,
       [](const UsbDisk& d) {
         testkit::PatchGptEntry(d.image, 512, testkit::GptCopies::kBoth, 1, d.donorStart - 100,
                                d.donorStart + d.donorSectors - 1);
       },
       prepareFailed, "Two partitions share sectors."},
      {"GPT: a third entry behind the last usable sector", true,
       [&](const UsbDisk& d) {
         testkit::PatchGptEntry(d.image, 512, testkit::GptCopies::kBoth, 2, kLastUsable + 1, kLastUsable + 5);
       },
       commitFailed, "A partition lies outside the sectors that the GUID partition table leaves for partitions."},
      {"GPT: a third entry that ends before it starts", true,
       [](const UsbDisk& d) { testkit::PatchGptEntry(d.image, 512, testkit::GptCopies::kBoth, 2, 100, 99); },
       commitFailed, "A partition ends before it starts."},
      {"MBR: the donor starts inside the rescue", false,
       [](const UsbDisk& d) {
         auto mbr = testkit::ReadBytes(d.image, 0, 512);
         const std::uint32_t start = static_cast<std::uint32_t>(d.donorStart - 100);
         std::memcpy(&mbr[446 + 16 + 8], &start, 4);
         testkit::WriteBytes(d.image, 0, mbr.data(), mbr.size());
       },
       prepareFailed, "Two partitions share sectors."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    UsbDisk disk;
    if (c.gpt) {
      disk.image = dir / "usb.img";
      testkit::CopyImage(gptSample / "usb.img", disk.image);
      const auto table = testkit::ReadTable(disk.image).partitions;
      disk.donorStart = table.at(1).start;
      disk.donorSectors = table.at(1).size;
    } else {
      disk = CopyOfNtfsDisk(dir.path(), 2048, 64);
    }
    c.damage(disk);
    const std::string before = ImageDigest(disk.image);
    const auto r = RunProgram(dir.path(), UsbDriveLine(disk.image), 1);
    EXPECT_EQ(r.out, c.out) << r.err;
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.err.ends_with(damaged + c.fault + "\n")) << r.err;
    EXPECT_EQ(ImageDigest(disk.image), before);
  }
}

// --- Damaged file systems ----------------------------------------------------------------

// A sample disk per donor kind, made once per test program.
fs::path DamageFixture(Donor donor) {
  const char* name = donor == Donor::kNtfs ? "damage-ntfs" : donor == Donor::kFat32 ? "damage-fat" : "damage-ext4";
  return testkit::SharedFixture(name, "1", [&](const fs::path& folder) { (void)MakeUsbDisk(folder, 1400, 64, donor, 20); }) /
         "usb.img";
}

// Reads the sector of a volume file at `at`, lets `edit` change it and
// writes it back.
template <class Edit>
void EditSector(const fs::path& volume, std::uint64_t at, Edit edit) {
  std::vector<std::uint8_t> sector = testkit::ReadBytes(volume, at, 512);
  edit(sector);
  testkit::WriteBytes(volume, at, sector.data(), sector.size());
}

// A FAT32 boot sector's total sector count, in the boot sector and in its
// copy in sector 6, grown by `more`.
void GrowFat32BootSize(const fs::path& volume, std::uint64_t more) {
  for (const std::uint64_t at : {std::uint64_t{0}, std::uint64_t{6 * 512}}) {
    EditSector(volume, at, [&](std::vector<std::uint8_t>& sector) {
      namespace fat = Codec::Fat;
      fat::BootSector boot = fat::DecodeBootSector(sector, fat::Layout::kFat32);
      boot.totalSectors32 = static_cast<std::uint32_t>(boot.totalSectors32 + more);
      fat::EncodeBootSector(boot, sector, fat::Layout::kFat32);
    });
  }
}

void FlipByte(const fs::path& volume, std::uint64_t at) {
  std::vector<std::uint8_t> b = testkit::ReadBytes(volume, at, 1);
  b[0] ^= 0x5A;
  testkit::WriteBytes(volume, at, b.data(), 1);
}

// The NTFS boot sector's total sector count, in the boot sector and in its
// copy in the volume's last sector, grown by `more`.
void GrowNtfsBootSize(const fs::path& volume, std::uint64_t more) {
  const std::uint64_t last = fs::file_size(volume) - 512;
  for (const std::uint64_t at : {std::uint64_t{0}, last}) {
    EditSector(volume, at, [&](std::vector<std::uint8_t>& sector) {
      const auto boot = Codec::ViewOver<ntfs::BootSectorView>(sector.data());
      boot.SetTotalSectors(boot.TotalSectors() + more);
    });
  }
}

// The first run of a file's unnamed $DATA starts at the highest cluster its
// LCN field can name, far past the volume's end.
void PointRunOutside(const fs::path& volume, std::uint64_t record) {
  testkit::PatchNtfsRecord(volume, record, [](std::span<std::uint8_t> bytes) {
    const std::size_t at = testkit::FindNtfsAttribute(bytes, ntfs::kData);
    if (at == ~std::size_t{0}) throw std::runtime_error("no $DATA");
    const ntfs::AttributeHeader h = ntfs::DecodeAttributeHeader(bytes.subspan(at));
    if (!h.nonResident) throw std::runtime_error("resident $DATA");
    std::uint8_t* run = bytes.data() + at + h.mappingPairsOffset;
    const std::size_t lengthBytes = run[0] & 0xF, lcnBytes = run[0] >> 4;
    if (lcnBytes < 3) throw std::runtime_error("LCN field too short");
    for (std::size_t i = 0; i < lcnBytes; ++i) run[1 + lengthBytes + i] = i + 1 == lcnBytes ? 0x7F : 0xFF;
  });
}

// The largest file of the damage fixtures, and its record on the NTFS
// donor (its $DATA is not resident).
std::pair<std::string, std::string> LargestFile() {
  const auto files = testkit::SampleFiles(20);
  return *std::max_element(files.begin(), files.end(),
                           [](const auto& a, const auto& b) { return a.second.size() < b.second.size(); });
}

std::uint64_t LargestFileRecord(const fs::path& volume) { return testkit::NtfsInodeOf(volume, "/" + LargestFile().first); }

struct DamageCase {
  const char* name;
  Donor donor;
  bool rescue;  // the rescue partition's file system is damaged, else the donor's
  std::function<void(const fs::path& volume)> damage;
  // The outside checker that must find the damage: its command before the volume.
  std::vector<std::string> oracle;
  const char* out;     // what standard output says after the start line
  const char* reason;  // what standard error says
};

// Damage a run cut short can leave, each put at its field: the outside
// checker finds it, and the program refuses before it writes anything,
// naming the fault on standard error.
TEST(Engine, DamagedFileSystemsAreRefusedBeforeAnyWrite) {
  const std::vector<std::string> ntfsfix = {"ntfsfix", "-n"}, fsckFat = {"fsck.fat", "-n"}, e2fsck = {"e2fsck", "-fn"};
  const char* prepareFailed = "Failed to prepare operation.\n";
  const char* kDonorRefused =
      "The partition behind the rescue partition cannot give space, so nothing was written; its file system was "
      "refused: ";
  const DamageCase cases[] = {
      {"torn $MFT record", Donor::kNtfs, false,
       [](const fs::path& v) { FlipByte(v, testkit::NtfsRecordOffset(v, 0) + 510); }, ntfsfix, prepareFailed,
       "A record of $MFT was not written whole (its update sequence does not match)"},
      {"$MFTMirr copy differs", Donor::kNtfs, false,
       [](const fs::path& v) {
         // A byte of $Volume's record in the copy, inside its used part.
         const auto boot = testkit::ReadBytes(v, 0, 512);
         const std::uint64_t mirror =
             Codec::ViewOver<ntfs::ConstBootSectorView>(boot.data()).MftMirrLcn() * testkit::NtfsClusterBytes(v);
         FlipByte(v, mirror + 3 * 1024 + 0x60);
       },
       ntfsfix, prepareFailed, "A record of $MFT and its copy in $MFTMirr differ"},
      {"NTFS larger than its partition", Donor::kNtfs, false, [](const fs::path& v) { GrowNtfsBootSize(v, 8192); },
       ntfsfix, prepareFailed, "Invalid partition size: The file system claims more sectors than its partition holds."},
      {"NTFS run past the volume's end", Donor::kNtfs, false,
       [](const fs::path& v) { PointRunOutside(v, LargestFileRecord(v)); }, {}, prepareFailed, "Run list is corrupted."},
      {"FAT32 larger than its partition", Donor::kFat32, false,
       [](const fs::path& v) { GrowFat32BootSize(v, 100000); },
       fsckFat, prepareFailed, "Invalid partition size: The file system claims more sectors than its partition holds."},
      {"ext4 larger than its partition", Donor::kExt4, false,
       [](const fs::path& v) {
         const auto super = testkit::ReadBytes(v, 1024, Codec::Ext::SuperBlockView::kSize);
         const std::uint64_t blocks = Codec::ViewOver<Codec::Ext::ConstSuperBlockView>(super.data()).BlocksCountLo();
         testkit::Debugfs(v, "ssv blocks_count " + std::to_string(blocks + 5000), true);
       },
       e2fsck, prepareFailed, "Invalid partition size: The file system claims more sectors than its partition holds."},
      {"ext4 resize inode's block count", Donor::kExt4, false,
       [](const fs::path& v) { testkit::Debugfs(v, "sif <7> blocks 8", true); }, e2fsck, prepareFailed,
       "The resize inode does not match the file system's layout"},
      {"rescue FAT32 larger than its partition", Donor::kNtfs, true,
       [](const fs::path& v) { GrowFat32BootSize(v, 100000); },
       fsckFat, "Failed to find Ombrik partition.\n", "a USB partition whose file system cannot be read may be the rescue partition: Invalid partition size: "
       "The file system claims more sectors than its partition holds."},
  };
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    const fs::path image = dir / "usb.img";
    testkit::CopyImage(DamageFixture(c.donor), image);
    const auto part = testkit::ReadTable(image).partitions.at(c.rescue ? 0 : 1);
    const fs::path volume = dir / "volume";
    testkit::CopyOut(image, part.start * 512, part.size * 512, volume);
    c.damage(volume);
    if (!c.oracle.empty()) {
      std::vector<std::string> argv = c.oracle;
      argv.push_back(volume.string());
      const testkit::RunResult check = testkit::Run(argv);
      EXPECT_NE(check.exitCode, 0) << check.out << check.err;
    } else {
      // The file no longer reads back through the damaged run.
      const testkit::RunResult cat = testkit::Run({"ntfscat", "-i", std::to_string(LargestFileRecord(volume)), volume.string()});
      EXPECT_TRUE(cat.exitCode != 0 || cat.out != LargestFile().second);
    }
    testkit::CopyInto(image, part.start * 512, volume);
    fs::remove(volume);
    const std::string before = ImageDigest(image);
    const auto r = RunProgram(dir.path(), UsbDriveLine(image), 1);
    EXPECT_EQ(r.out, std::string(kStarted) + c.out) << r.err;
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    if (!c.rescue) EXPECT_EQ(r.err.rfind(kDonorRefused, 0), 0u) << r.err;
    EXPECT_EQ(ImageDigest(image), before);
  }
}

// --- Stops in the middle of the job -------------------------------------------------------

// The job stopped at chosen disk writes: the write counter counts the
// program's writes to the image and raises a signal at the N-th. The disks
// are made once per test program and copied for each point.
struct StopCase {
  const char* name;
  Donor donor;
  std::size_t files;
  std::uint64_t diskMiB;
  std::uint32_t wantedGiB;  // enough growth for 20 stop points in the commit
  Place place = Place::kPrimary;
};
void PrintTo(const StopCase& c, std::ostream* out) { *out << c.name; }

// Runs the program on `image`; with `count`, under the write counter.
testkit::RunResult RunOn(const fs::path& dir, const fs::path& image, std::uint32_t gib,
                         const std::optional<testkit::WriteCount>& count = std::nullopt) {
  testkit::WriteFile(dir / "drives.txt", UsbDriveLine(image));
  WriteRegistry(dir / "settings.reg", gib);
  std::vector<std::string> env = count ? testkit::WriteCounterEnv(*count) : std::vector<std::string>{};
  env.push_back("CORVANE_DRIVES=" + (dir / "drives.txt").string());
  env.push_back("CORVANE_REGISTRY=" + (dir / "settings.reg").string());
  return testkit::Run({Program()}, "", env);
}

// The files of the stop tests' rescue partition: what a rescue system holds,
// one of its files larger than the copy's 16 MiB batches.
std::map<std::string, std::string> RescueFiles() {
  const std::vector<std::uint8_t> boot = testkit::NoiseBytes(3000000, 41);
  const std::vector<std::uint8_t> install = testkit::NoiseBytes(18 * testkit::kMiB, 43);
  return {{"README.TXT", "rescue system\n"},
          {"SOURCES/BOOT.WIM", std::string(boot.begin(), boot.end())},
          {"SOURCES/INSTALL.WIM", std::string(install.begin(), install.end())}};
}

// The disk, with RescueFiles on its rescue partition, and in writes.txt how
// many writes to the image a whole run on it makes and the first and the
// last of them inside the rescue partition's grown extent (its growth: the
// donor's writes lie behind that extent, the tables' in front of it).
fs::path StopFixture(const StopCase& c) {
  return testkit::SharedFixture(std::string("stop-") + c.name, "6", [&](const fs::path& folder) {
           const UsbDisk disk = MakeUsbDisk(folder, c.diskMiB, 64, c.donor, c.files, false, Rescue::kFat32, c.place);
           {
             testkit::TempDir scratch;
             const fs::path rescue = scratch / "rescue";
             testkit::CopyOut(disk.image, disk.rescueStart * 512, disk.rescueSectors * 512, rescue);
             testkit::AddFatFiles(rescue, RescueFiles());
             testkit::CopyInto(disk.image, disk.rescueStart * 512, rescue);
           }
           testkit::TempDir dir;
           const fs::path image = dir / "count.img";
           testkit::CopyImage(folder / "usb.img", image);
           const auto r = RunOn(dir.path(), image, c.wantedGiB, testkit::WriteCount{.file = image, .log = dir / "writes.log"});
           ASSERT_EQ(r.out, std::string(kStarted) + kSuccess) << r.err;
           const std::int64_t from = static_cast<std::int64_t>(disk.rescueStart * 512);
           const std::int64_t to = from + static_cast<std::int64_t>(std::uint64_t{c.wantedGiB} << 30);
           std::uint64_t writes = 0, first = 0, last = 0;
           for (const testkit::CountedCall& call : testkit::ReadWriteLog(dir / "writes.log")) {
             if (!call.IsWrite()) continue;
             ++writes;
             if (call.offset < from || call.offset >= to) continue;
             if (first == 0) first = call.write;
             last = call.write;
           }
           testkit::WriteFile(folder / "writes.txt",
                              std::to_string(writes) + " " + std::to_string(first) + " " + std::to_string(last));
         });
}

// The points at which a run is stopped: 20 writes spread evenly over the
// whole run, the first and the last among them (every disk write of the job
// is the commit's), and 8 spread over the rescue partition's growth, which
// makes a small part of the writes.
std::vector<std::uint64_t> StopPoints(const fs::path& fixture) {
  std::istringstream counts(ReadText(fixture / "writes.txt"));
  std::uint64_t writes = 0, growthFirst = 0, growthLast = 0;
  counts >> writes >> growthFirst >> growthLast;
  constexpr std::uint64_t kPoints = 20, kGrowthPoints = 8;
  EXPECT_GE(writes, kPoints);
  EXPECT_GE(growthLast, growthFirst + kGrowthPoints);
  std::set<std::uint64_t> points;
  for (std::uint64_t i = 0; i < kPoints && writes >= kPoints; ++i) points.insert(1 + i * (writes - 1) / (kPoints - 1));
  for (std::uint64_t i = 0; i < kGrowthPoints && growthLast > growthFirst; ++i)
    points.insert(growthFirst + i * (growthLast - growthFirst) / (kGrowthPoints - 1));
  return {points.begin(), points.end()};
}

// What the disk holds: its MBR is sound (sfdisk), the rescue's FAT and the
// donor's file system check clean, and every file of the donor and of the
// rescue (`rescueFiles`, read by mtools) reads back byte for byte. `why`
// collects what is wrong; empty when all is well.
// A logical donor comes with its extended partition: three entries.
std::string DiskFaults(const fs::path& image, Donor donor, const std::map<std::string, std::string>& files,
                       const std::map<std::string, std::string>& rescueFiles, bool checkFileSystems = true,
                       Place place = Place::kPrimary) {
  std::string why;
  const testkit::Verdict table = testkit::VerifyMbr(image);
  if (!table.ok) return "table: " + table.output;
  const auto all = testkit::ReadTable(image).partitions;
  if (all.size() != (place == Place::kLogical ? 3u : 2u)) return "table: " + std::to_string(all.size()) + " partitions";
  if (place == Place::kLogical && all[1].type != "5") return "table: no extended partition";
  // The rescue, then the donor.
  const std::vector<testkit::TableEntry> parts = {all.front(), all.back()};
  testkit::TempDir scratch;
  if (checkFileSystems) {
    const testkit::Verdict rescue = testkit::CheckFatAt(image, parts[0].start, parts[0].size, scratch.path());
    if (!rescue.ok) why += "rescue: " + rescue.output + "\n";
    testkit::Verdict fs;
    if (donor == Donor::kNtfs) {
      fs = testkit::CheckNtfsAt(image, parts[1].start, parts[1].size, scratch.path());
    } else {
      const fs::path volume = scratch / "donor.vol";
      testkit::CopyOut(image, parts[1].start * 512, parts[1].size * 512, volume);
      fs = testkit::CheckExt(volume);
    }
    if (!fs.ok) why += "donor: " + fs.output + "\n";
  }
  try {
    const fs::path rescue = scratch / "rescue.vol";
    testkit::CopyOut(image, parts[0].start * 512, parts[0].size * 512, rescue);
    const std::map<std::string, std::string> read = testkit::ReadFatFiles(rescue);
    std::string changed;
    for (const auto& [name, bytes] : rescueFiles) {
      const auto it = read.find(name);
      if (it == read.end() || it->second != bytes) changed += " " + name;
    }
    if (!changed.empty() || read.size() != rescueFiles.size()) why += "rescue files missing or changed:" + changed + "\n";
  } catch (const std::exception& e) {
    why += std::string("rescue files: ") + e.what() + "\n";
  }
  std::map<std::string, std::string> read;
  try {
    read = testkit::ReadAllFiles(image, parts[1].start);
  } catch (const std::exception& e) {
    return why + "files: " + e.what();
  }
  std::size_t wrong = 0;
  for (const auto& [name, bytes] : files) {
    const auto it = read.find(name);
    wrong += it == read.end() || it->second != bytes;
  }
  if (wrong != 0 || read.size() != files.size()) why += "files: " + std::to_string(wrong) + " missing or changed\n";
  return why;
}

class EngineStops : public ::testing::TestWithParam<StopCase> {};

// SIGINT or SIGTERM at every k-th disk write (and again at every write after
// it): the process goes on to the next safe point, says so, and ends with
// "Operation failed." or the success lines; the disk it leaves has a sound
// table, clean file systems and every file as it was.
TEST_P(EngineStops, ASignalAtAnyWriteLeavesTheDiskWhole) {
  const StopCase& c = GetParam();
  const fs::path fixture = StopFixture(c);
  const fs::path base = fixture / "usb.img";
  const auto files = testkit::SampleFiles(c.files);
  const auto rescueFiles = RescueFiles();
  const std::vector<std::uint64_t> points = StopPoints(fixture);
  for (std::size_t i = 0; i < points.size(); ++i) {
    const int signal = i % 2 == 0 ? SIGINT : SIGTERM;
    SCOPED_TRACE(std::string(signal == SIGINT ? "SIGINT" : "SIGTERM") + " from write " + std::to_string(points[i]));
    testkit::TempDir dir;
    const fs::path image = dir / "usb.img";
    testkit::CopyImage(base, image);
    const auto r = RunOn(dir.path(), image, c.wantedGiB,
                         testkit::WriteCount{.file = image, .signal = signal, .at = points[i], .onward = true});
    const bool failed = r.out == std::string(kStarted) + "Operation failed.\n";
    EXPECT_TRUE(failed || r.out == std::string(kStarted) + kSuccess) << r.out << r.err;
    EXPECT_EQ(r.exitCode, failed ? 2 : 0) << r.err;
    EXPECT_EQ(r.err.rfind("Stopping at the next safe point; stopping now would damage the disk.\n", 0), 0u) << r.err;
    EXPECT_EQ(DiskFaults(image, c.donor, files, rescueFiles, true, c.place), "");
  }
}

// SIGKILL cannot be put off: at every k-th write the process dies there, and
// a second run follows. The second run prints the success lines only when
// every file reads back as it was afterwards; when it cannot go on it
// refuses before writing anything and says why. How many kill points leave
// every file intact, and how the second runs ended, is reported, not judged.
TEST_P(EngineStops, AfterAKillASecondRunNeverReportsSuccessOverLostData) {
  const StopCase& c = GetParam();
  const fs::path fixture = StopFixture(c);
  const fs::path base = fixture / "usb.img";
  const auto files = testkit::SampleFiles(c.files);
  const auto rescueFiles = RescueFiles();
  const std::vector<std::uint64_t> points = StopPoints(fixture);
  std::size_t intact = 0, finished = 0, refused = 0;
  for (const std::uint64_t n : points) {
    SCOPED_TRACE("SIGKILL at write " + std::to_string(n));
    testkit::TempDir dir;
    const fs::path image = dir / "usb.img";
    testkit::CopyImage(base, image);
    const auto killed = RunOn(dir.path(), image, c.wantedGiB, testkit::WriteCount{.file = image, .signal = SIGKILL, .at = n});
    EXPECT_EQ(killed.exitCode, 128 + SIGKILL) << killed.out << killed.err;
    intact += DiskFaults(image, c.donor, files, rescueFiles, false, c.place).empty();
    const std::string killedDigest = ImageDigest(image);
    const auto second = RunOn(dir.path(), image, c.wantedGiB);
    if (second.exitCode == 0) {
      // A kill after the rescue had grown leaves nothing to do.
      EXPECT_TRUE(second.out == std::string(kStarted) + kSuccess ||
                  second.out == std::string(kStarted) + kNothingToIncrease)
          << second.out << second.err;
      EXPECT_EQ(DiskFaults(image, c.donor, files, rescueFiles, true, c.place), "");
      ++finished;
    } else {
      EXPECT_EQ(ImageDigest(image), killedDigest) << second.out << second.err;
      EXPECT_FALSE(second.err.empty()) << second.out;
      ++refused;
    }
  }
  std::cout << c.name << ": " << intact << " of " << points.size()
            << " kill points left every file intact before the second run; the second run finished the job on "
            << finished << " and refused without writing on " << refused << "\n";
  RecordProperty("intact_kill_points", std::to_string(intact) + "/" + std::to_string(points.size()));
}

INSTANTIATE_TEST_SUITE_P(Engine, EngineStops,
                         ::testing::Values(StopCase{"NtfsDonor", Donor::kNtfs, 60, 2800, 2},
                                           StopCase{"Ext4Donor", Donor::kExt4, 60, 1400, 1},
                                           StopCase{"LogicalNtfsDonor", Donor::kNtfs, 60, 2800, 2, Place::kLogical}),
                         [](const ::testing::TestParamInfo<StopCase>& param) { return std::string(param.param.name); });

// A run stopped after its claims leaves blocks marked in use that nothing
// owns (e2fsck -fn: "Block bitmap differences: -N"). debugfs leaves such
// marks in the ext4 donor, in the part the rescue takes over and past it;
// the second run completes the job, and the donor it leaves checks clean
// with every file as it was.
TEST(Engine, ASecondRunLeavesNoMarkAStoppedRunLeftInTheExt4Donor) {
  const StopCase c{"Ext4Donor", Donor::kExt4, 60, 1400, 1};
  const fs::path fixture = StopFixture(c);
  testkit::TempDir dir;
  const fs::path image = dir / "usb.img";
  testkit::CopyImage(fixture / "usb.img", image);
  const testkit::TableEntry donor = testkit::ReadTable(image).partitions.back();
  const fs::path volume = dir / "donor.vol";
  testkit::CopyOut(image, donor.start * 512, donor.size * 512, volume);
  // The rescue grows from 64 MiB to 1 GiB: the donor's first 960 MiB go.
  const std::uint64_t cut = (1024 - 64) * testkit::kMiB / testkit::ExtBlockSize(volume);
  ASSERT_EQ(testkit::MarkExtBlocksUnowned(volume, cut, 64).size(), 2u);
  const testkit::Verdict marked = testkit::CheckExt(volume);
  ASSERT_NE(marked.output.find("Block bitmap differences:  -"), std::string::npos) << marked.output;
  ASSERT_EQ(marked.output.find("count wrong"), std::string::npos) << marked.output;
  testkit::CopyInto(image, donor.start * 512, volume);
  fs::remove(volume);

  const auto r = RunOn(dir.path(), image, c.wantedGiB);
  EXPECT_EQ(r.out, std::string(kStarted) + kSuccess) << r.err;
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(DiskFaults(image, c.donor, testkit::SampleFiles(c.files), RescueFiles()), "");
}

// A rescue partition that has grown while its file system has not (a run
// stopped after the partition's larger entry was written): the next run
// grows the file system into the partition, whose extent stays, and keeps
// every file of both partitions; the run after that finds nothing to do.
// A rescue whose file system is shorter than its partition grows it into the
// whole partition, which never shrinks: also when the wanted size lies
// between the two (a file system made smaller on purpose).
struct ShortRescueCase {
  const char* what;
  std::uint64_t partitionMiB, fsMiB;
  std::uint32_t wantedGiB;
};
void PrintTo(const ShortRescueCase& c, std::ostream* os) { *os << c.what; }
class EngineShortRescue : public ::testing::TestWithParam<ShortRescueCase> {};

TEST_P(EngineShortRescue, ItsFileSystemGrowsIntoItsPartition) {
  const ShortRescueCase& c = GetParam();
  testkit::TempDir dir;
  const fs::path image = dir / "usb.img";
  const std::uint64_t kRescue = 2048, kRescueSectors = c.partitionMiB * testkit::kMiB / 512, kDonor = kRescue + kRescueSectors;
  testkit::MakeSparseFile(image, (c.partitionMiB + 176) * testkit::kMiB);
  testkit::WriteMbrTable(image, {{kRescue, kRescueSectors, "c", "", true}, {kDonor, 0, "c"}});
  const auto table = testkit::ReadTable(image).partitions;
  const std::map<std::string, std::string> rescueFiles = RescueFiles();
  const std::map<std::string, std::string> files = testkit::SampleFiles(20);
  {
    testkit::TempDir scratch;
    testkit::MakeFat(scratch / "rescue", c.fsMiB * testkit::kMiB, "CORVANE PX", 32, kRescue);
    testkit::AddFatFiles(scratch / "rescue", rescueFiles);
    testkit::CopyInto(image, kRescue * 512, scratch / "rescue");
    testkit::MakeFat(scratch / "donor", table.at(1).size * 512, "DATA", 32, kDonor);
    testkit::AddFatFiles(scratch / "donor", files);
    testkit::CopyInto(image, kDonor * 512, scratch / "donor");
  }
  const auto first = RunProgram(dir.path(), UsbDriveLine(image), c.wantedGiB);
  EXPECT_EQ(first.out, std::string(kStarted) + kSuccess) << first.err;
  EXPECT_EQ(first.exitCode, 0) << first.err;
  const auto after = testkit::ReadTable(image).partitions;
  ASSERT_EQ(after.size(), 2u);
  for (std::size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].start, table[i].start);
    EXPECT_EQ(after[i].size, table[i].size);
  }
  const auto boot = testkit::ReadBytes(image, kRescue * 512, 512);
  const std::uint64_t fsSectors = boot[32] | boot[33] << 8 | boot[34] << 16 | static_cast<std::uint64_t>(boot[35]) << 24;
  EXPECT_GT(fsSectors + 2048, kRescueSectors);
  testkit::TempDir scratch;
  const fs::path rescue = scratch / "rescue";
  testkit::CopyOut(image, kRescue * 512, kRescueSectors * 512, rescue);
  const testkit::Verdict verdict = testkit::CheckFat(rescue);
  EXPECT_TRUE(verdict.ok) << verdict.output;
  EXPECT_EQ(testkit::ReadFatFiles(rescue), rescueFiles);
  ExpectSameFiles(testkit::ReadAllFiles(image, kDonor), files);
  const auto second = RunProgram(dir.path(), UsbDriveLine(image), c.wantedGiB);
  EXPECT_EQ(second.out, std::string(kStarted) + kNothingToIncrease) << second.err;
}

const ShortRescueCase kShortRescues[] = {
    {"wanted at the partition's size", 1024, 64, 1},
    {"wanted between the file system's size and the partition's", 2048, 512, 1},
};
INSTANTIATE_TEST_SUITE_P(Table, EngineShortRescue, ::testing::ValuesIn(kShortRescues),
                         [](const ::testing::TestParamInfo<ShortRescueCase>& param) { return std::to_string(param.index); });

// A disk of the wrong bus is never looked at, even with a rescue partition on it.
TEST(Engine, OnlyASataDiskFindsNoRescuePartition) {
  testkit::TempDir dir;
  const fs::path image = MakeUsbDisk(dir.path(), 96, 16, Donor::kFat32, 1).image;
  const std::string before = ImageDigest(image);
  const auto r = RunProgram(dir.path(), "image " + image.string() + " bus=sata\n", 1);
  EXPECT_EQ(r.out, std::string(kStarted) + "Failed to find Ombrik partition.\n");
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_EQ(ImageDigest(image), before);
}

// The object model's collector functions are exported by the program.
TEST(Engine, TheProgramExportsTheCollectorFunctions) {
  const std::string symbols = testkit::RunOk({"nm", "-D", "--defined-only", Program()});
  std::set<std::string> names;
  std::istringstream lines(symbols);
  for (std::string line; std::getline(lines, line);) {
    const std::string name = line.substr(line.rfind(' ') + 1);
    if (name.rfind("GC", 0) == 0) names.insert(name);
  }
  const std::set<std::string> expected = {
      "GCAddLink",       "GCAddMember",          "GCAddObject",         "GCAddObjectDebug", "GCAttach",
      "GCCaptureHook",   "GCCleanup",            "GCConstructorHook",   "GCCreateEvent",    "GCDestructorHook",
      "GCDetach",        "GCMemberRefAlloc",     "GCMemberRefFree",     "GCRefObjectAlloc", "GCRefObjectAllocDebug",
      "GCRefObjectFree", "GCRefObjectFreeDebug", "GCReleaseEvent",      "GCReleaseHook",    "GCReleaseLink",
      "GCReleaseMember", "GCReleaseObject",      "GCResetLink",         "GCResetMember",    "GCResolveMember",
      "GCReuseObject",   "GCShowBlocks",         "GCTrace"};
  EXPECT_EQ(names, expected);
}

}  // namespace
