// The built program over the real engine, on sample USB disk images listed
// in a drive table, with the wanted size in a registry file: what it prints,
// its exit code, and what the disks hold afterwards.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <map>
#include <memory>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/platform/drvgate/drvgate_test.h"
#include "exe/da_engine.h"
#include "exe/ombrik_main.h"
#include "processor/boot_restore.h"
#include "testing/images.h"
#include "testing/testkit.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kStarted =
    "The process of increasing the size of the Ombrik partition has started. Please wait...\n";
constexpr const char* kSuccessLine = "Operation completed successfully.";

std::string Program() { return OMBRIK_SIZE_PROGRAM; }

std::string Sha256(const fs::path& file) {
  const std::string line = testkit::RunOk({"sha256sum", file.string()});
  return line.substr(0, line.find(' '));
}

// A registry file that asks for `gib` GiB (0: no value, the default applies).
void WriteRegistry(const fs::path& file, std::uint32_t gib) {
  std::ostringstream text;
  text << "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software\\Corvane\\Tessaly\\Settings]\n";
  if (gib != 0) {
    char value[16];
    std::snprintf(value, sizeof value, "%08x", gib);
    text << "\"OmbrikSize\"=dword:" << value << "\n";
  }
  testkit::WriteFile(file, text.str());
}

// Runs ombrik_size with the drive table and the registry file in `dir`.
testkit::RunResult RunProgram(const fs::path& dir, const std::string& driveLines, std::uint32_t gib) {
  testkit::WriteFile(dir / "drives.txt", driveLines);
  WriteRegistry(dir / "settings.reg", gib);
  return testkit::Run({Program()}, "", {"CORVANE_DRIVES=" + (dir / "drives.txt").string(),
                                        "CORVANE_REGISTRY=" + (dir / "settings.reg").string()});
}

constexpr const char* kNothingToIncrease = "Nothing to increase. Current size is sufficient.\n";

// The USB disk the program works on: a FAT32 rescue "CORVANE PX" at 1 MiB,
// then a donor of the given kind to the end of the disk, holding `files`.
enum class Donor { kNtfs, kFat32, kExFat };
struct UsbDisk {
  fs::path image;
  std::uint64_t rescueStart = 0, rescueSectors = 0, donorStart = 0, donorSectors = 0;
  std::map<std::string, std::string> files;
};

// The rescue's file system: FAT32 as shipped, or NTFS where only the
// program's decisions before the commit are looked at. Only the sample with
// an NTFS donor and a FAT32 rescue is made on GPT.
enum class Rescue { kFat32, kNtfs };

UsbDisk MakeUsbDisk(const fs::path& dir, std::uint64_t diskMiB, std::uint64_t rescueMiB, Donor donor,
                    std::size_t fileCount, bool gpt = false, Rescue rescueKind = Rescue::kFat32) {
  UsbDisk disk;
  disk.image = dir / "usb.img";
  disk.files = testkit::SampleFiles(fileCount);
  if (donor == Donor::kNtfs && rescueKind == Rescue::kFat32) {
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
  const char* donorType = donor == Donor::kFat32 ? "c" : "7";
  const char* rescueType = rescueKind == Rescue::kFat32 ? "c" : "7";
  const std::vector<testkit::PartitionSpec> parts = {{disk.rescueStart, disk.rescueSectors, rescueType, "", true},
                                                     {disk.donorStart, 0, donorType}};
  testkit::WriteMbrTable(disk.image, parts);
  disk.donorSectors = testkit::ReadTable(disk.image).partitions.at(1).size;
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
    testkit::AddNtfsFiles(volume, disk.files);
  } else {
    testkit::MakeSparseFile(volume, disk.donorSectors * 512);
    testkit::RunOk({"mkfs.exfat", "-L", "DATA", volume.string()});
  }
  testkit::CopyInto(disk.image, disk.donorStart * 512, volume);
  return disk;
}

std::string UsbDriveLine(const fs::path& image) { return "image " + image.string() + " bus=usb\n"; }

// An exFAT donor cannot shrink: the run fails with the resizer's error and
// the disk keeps every byte.
TEST(Engine, AnExFatDonorIsRefusedAndTheDiskKeepsItsBytes) {
  testkit::TempDir dir;
  const UsbDisk disk = MakeUsbDisk(dir.path(), 2048, 64, Donor::kExFat, 0);
  const std::string before = Sha256(disk.image);
  const auto r = RunProgram(dir.path(), UsbDriveLine(disk.image), 1);
  EXPECT_NE(r.exitCode, 0);
  EXPECT_EQ(r.out.find(kSuccessLine), std::string::npos) << r.out;
  EXPECT_EQ(Sha256(disk.image), before);
}

// A disk of the wrong bus is never looked at, even with a rescue partition on it.
TEST(Engine, OnlyASataDiskFindsNoRescuePartition) {
  testkit::TempDir dir;
  const fs::path image = MakeUsbDisk(dir.path(), 96, 16, Donor::kFat32, 1).image;
  const std::string before = Sha256(image);
  const auto r = RunProgram(dir.path(), "image " + image.string() + " bus=sata\n", 1);
  EXPECT_EQ(r.out, std::string(kStarted) + "Failed to find Ombrik partition.\n");
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_EQ(Sha256(image), before);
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
