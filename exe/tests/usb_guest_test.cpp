// The built program on a real USB mass-storage device: a Linux guest in qemu
// (testing/linux_guest.h) with the disk image on an emulated xHCI controller
// beside an internal AHCI disk, the program run without a drive table, as a
// user runs it, and the wanted size in the registry file at its default
// place inside the guest. Every case is judged afterwards on the host: the
// partition table as sfdisk or fdisk reads it, fsck.fat -n and e2fsck -fn,
// and every file's bytes.
//
// One guest boot serves the cases that need no cable pulled (a mounted donor
// and rescue refused, the job, the kernel's partition nodes after it, then a
// disk of 4096-byte sectors plugged in its place): the first of them to run
// makes it (a shared fixture) and each judges its own part. The pulled cable
// has a boot of its own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "exe/tests/program_run.h"
#include "testing/ext_images.h"
#include "testing/fat_images.h"
#include "testing/fdisk_images.h"
#include "testing/fixture_cache.h"
#include "testing/images.h"
#include "testing/linux_guest.h"
#include "testing/testkit.h"

namespace usb_guest_test {
namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;

using program_run::kStarted;
using program_run::kSuccess;
constexpr const char* kLockFailed =
    "Failed to lock USB disk.\nPlease close all opened files on the disk and try again.\n";
constexpr const char* kFailed = "Operation failed.\n";
constexpr const char* kRunAgain =
    "The disk was left sound with the job partly done: once the disk is back, running the program again finishes "
    "the job.\n";
constexpr std::uint64_t kWantedGiB = 1;
constexpr std::uint64_t kDiskMiB = 1536;
constexpr std::uint64_t kRescueMiB = 300;

// The registry file at the program's default place in the guest.
constexpr const char* kRegistryPath = "/etc/corvane/registry.reg";
constexpr const char* kRegistry =
    "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software\\Corvane\\Tessaly\\Settings]\n"
    "\"OmbrikSize\"=dword:00000001\n";

fs::path Program() { return OMBRIK_SIZE_PROGRAM; }

// What a shared fixture made from the program must be made again for: the
// program and the guest's script.
std::string ProgramKey() {
  struct stat st {};
  ::stat(Program().c_str(), &st);
  const fs::path script = testkit::SourceDir() / "testing/fixtures/linux_guest/linux_guest.sh";
  return std::to_string(st.st_size) + "-" + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec) + "-" + testkit::Sha256File(script).substr(0, 16);
}

// The disk of the job: a FAT32 rescue "CORVANE PX" of kRescueMiB at 1 MiB and
// an ext4 donor "DATA" behind it to the disk's end, both with files, on MBR
// (fdisk writes the table of a disk of 4096-byte sectors).
struct JobDisk {
  std::uint32_t sectorSize = 512;
  Files rescueFiles, donorFiles;
};

JobDisk MakeJobDisk(const fs::path& image, std::uint32_t sectorSize) {
  JobDisk disk;
  disk.sectorSize = sectorSize;
  disk.rescueFiles = testkit::SampleFiles(6, 100000, 2);
  disk.donorFiles = testkit::SampleFiles(24, 400000, 3);
  disk.donorFiles["FOLDER/INNER.BIN"] = testkit::AsText(testkit::NoiseBytes(3 << 20, 4));
  const std::uint64_t rescueStart = testkit::kMiB / sectorSize;
  const std::uint64_t rescueSectors = kRescueMiB * testkit::kMiB / sectorSize;
  const std::uint64_t donorStart = rescueStart + rescueSectors;
  testkit::TableDump table;
  if (sectorSize == 512) {
    testkit::MakeSparseFile(image, kDiskMiB * testkit::kMiB);
    testkit::WriteMbrTable(image, {{rescueStart, rescueSectors, "c", "", true}, {donorStart, 0, "83"}});
    table = testkit::ReadTable(image);
  } else {
    testkit::MakeFdiskImage(image, kDiskMiB * testkit::kMiB,
                            "o\nn\np\n1\n" + std::to_string(rescueStart) + "\n+" + std::to_string(rescueSectors - 1) +
                                "\nn\np\n2\n" + std::to_string(donorStart) + "\n\nt\n1\nc\nt\n2\n83\na\n1\nw\n",
                            sectorSize);
    table = testkit::FdiskList(image, sectorSize);
  }
  if (table.partitions.size() != 2) throw std::runtime_error("the job disk's table was not written");
  testkit::TempDir scratch;
  const fs::path rescue = scratch / "rescue", donor = scratch / "donor";
  testkit::RunOk({"mkfs.fat", "-F", "32", "-S", std::to_string(sectorSize), "-n", "CORVANE PX", "-h",
                  std::to_string(rescueStart), "-C", rescue.string(),
                  std::to_string(rescueSectors * sectorSize / 1024)});
  testkit::AddFatFiles(rescue, disk.rescueFiles);
  const fs::path tree = scratch / "tree";
  for (const auto& [name, data] : disk.donorFiles) {
    fs::create_directories((tree / name).parent_path());
    testkit::WriteFile(tree / name, data);
  }
  testkit::MakeExt(donor, table.partitions[1].size * sectorSize, {"-t", "ext4", "-L", "DATA"}, tree);
  testkit::CopyInto(image, rescueStart * sectorSize, rescue);
  testkit::CopyInto(image, donorStart * sectorSize, donor);
  return disk;
}

// The images every case starts from, made once per build: the USB disk, a
// disk of 4096-byte sectors, and the internal disk, which is laid out as a
// job disk too (with a disk id of its own), so that a program that took it
// for a USB disk would change it. The files of each disk's partitions lie
// beside them as folders, for the guest to compare its reads with.
fs::path Disks() {
  return testkit::SharedFixture("usb-guest-disks", "1", [](const fs::path& folder) {
    for (const auto& [name, sectorSize] : std::map<std::string, std::uint32_t>{{"usb", 512}, {"usb4k", 4096}}) {
      const JobDisk disk = MakeJobDisk(folder / (name + ".img"), sectorSize);
      for (const auto& [part, files] :
           std::map<std::string, const Files*>{{"rescue", &disk.rescueFiles}, {"donor", &disk.donorFiles}}) {
        for (const auto& [file, data] : *files) {
          const fs::path path = folder / (name + "-" + part) / file;
          fs::create_directories(path.parent_path());
          testkit::WriteFile(path, data);
        }
      }
    }
    testkit::CopyImage(folder / "usb.img", folder / "internal.img");
    testkit::RunOk({"sfdisk", "--disk-id", (folder / "internal.img").string(), "0x1badd15c"});
  });
}

// The guest's shell lines that compare every file of a partition, mounted
// read-only, with the files of the host folder `expected`: "same PATH",
// "differs PATH", "missing PATH", "extra PATH", or "unmountable".
std::string CompareFilesScript(const std::string& node, const std::string& type, const fs::path& expected) {
  const std::string want = testkit::LinuxGuestSession::GuestPath(expected);
  return "mkdir -p /mnt/check\n"
         "if mount -t " +
         type + " -o ro " + node +
         " /mnt/check; then\n"
         "  (cd '" +
         want +
         "' && find . -type f | sort) > /tmp/want\n"
         "  (cd /mnt/check && find . -type f ! -path './lost+found/*' | sort) > /tmp/have\n"
         "  while read -r f; do\n"
         "    if [ ! -f \"/mnt/check/$f\" ]; then echo \"missing $f\";\n"
         "    elif cmp -s \"/mnt/check/$f\" '" +
         want +
         "'/\"$f\"; then echo \"same $f\";\n"
         "    else echo \"differs $f\"; fi\n"
         "  done < /tmp/want\n"
         "  grep -vxF -f /tmp/want /tmp/have | sed 's/^/extra /'\n"
         "  umount /mnt/check\n"
         "else echo unmountable; fi\n";
}

// What CompareFilesScript prints when every file is there with its bytes.
std::string AllSame(const Files& files) {
  std::string lines;
  for (const auto& [name, data] : files) lines += "same ./" + name + "\n";
  return lines;
}

// A run's results kept as files of the shared session: standard output,
// standard error and exit code.
void Keep(const fs::path& folder, const testkit::GuestCommandResult& r) {
  fs::create_directories(folder);
  testkit::WriteFile(folder / "out", r.out);
  testkit::WriteFile(folder / "err", r.err);
  testkit::WriteFile(folder / "rc", std::to_string(r.finished ? r.exitCode : -1));
}

testkit::GuestCommandResult Kept(const fs::path& folder) {
  testkit::GuestCommandResult r;
  r.out = testkit::ReadFileText(folder / "out");
  r.err = testkit::ReadFileText(folder / "err");
  r.exitCode = std::stoi(testkit::ReadFileText(folder / "rc"));
  r.finished = r.exitCode >= 0;
  return r;
}

// The program in the guest as a user runs it: no drive table, no registry
// path (the default one), and the exit code on a line of its own.
std::string ProgramScript() {
  return "unset CORVANE_DRIVES CORVANE_REGISTRY\n" + testkit::LinuxGuestSession::GuestPath(Program()) + "\n";
}

// The guest's partition nodes of `disk`: "NUMBER START SIZE" per partition
// (sysfs counts 512-byte units), then the logical sector size.
std::string NodesScript(const std::string& disk) {
  return "for p in /sys/block/" + disk + "/" + disk + "[0-9]*; do echo \"${p##*" + disk +
         "} $(cat $p/start) $(cat $p/size)\"; done\n"
         "echo \"logical $(cat /sys/block/" +
         disk + "/queue/logical_block_size)\"\n";
}

// The expected form of NodesScript's lines for a table of `sectorSize`.
std::string NodesOf(const testkit::TableDump& table, std::uint32_t sectorSize) {
  std::ostringstream lines;
  const std::uint64_t per = sectorSize / 512;
  for (const testkit::TableEntry& e : table.partitions)
    lines << e.number << " " << e.start * per << " " << e.size * per << "\n";
  lines << "logical " << sectorSize << "\n";
  return lines.str();
}

// Waits for the guest's kernel to show a block device node.
std::string WaitForNodeScript(const std::string& node) {
  return "i=0; while [ ! -b /dev/" + node + " ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i + 1)); done; [ -b /dev/" +
         node + " ]\n";
}

void Fail(const std::string& what, testkit::LinuxGuestSession& guest) {
  throw std::runtime_error(what + "\nkernel messages:\n" + guest.Run("dmesg | tail -40").out);
}

// Runs the job on the disk the guest sees as `disk` and keeps what the case
// folder `folder` needs: the run, and the partition nodes and the files read
// through them afterwards.
void RunJobAndLook(testkit::LinuxGuestSession& guest, const std::string& disk, const fs::path& disks,
                   const std::string& name, const fs::path& folder) {
  Keep(folder / "run", guest.Run(ProgramScript(), std::chrono::seconds(900)));
  const testkit::GuestCommandResult nodes = guest.Run(NodesScript(disk));
  testkit::WriteFile(folder / "nodes", nodes.out);
  for (const auto& [part, type] : std::map<std::string, std::string>{{"rescue", "vfat"}, {"donor", "ext4"}}) {
    const std::string node = "/dev/" + disk + (part == "rescue" ? "1" : "2");
    const testkit::GuestCommandResult files = guest.Run(CompareFilesScript(node, type, disks / (name + "-" + part)));
    testkit::WriteFile(folder / (part + "-files"), files.out + files.err);
  }
}

// The session without a pulled cable. Case folders: "mounted-donor" and
// "mounted-rescue" (each a run and the image's digests before and after it),
// "job" (the run on the 512-byte disk, its nodes and files; the images as the
// session left them), "job4k" (the same on the 4096-byte disk).
fs::path Session() {
  const fs::path disks = Disks();
  return testkit::SharedFixture("usb-guest-session", ProgramKey(), [&](const fs::path& folder) {
    for (const char* image : {"usb.img", "usb4k.img", "internal.img"})
      testkit::CopyImage(disks / image, folder / image);
    testkit::LinuxGuestSessionSetup setup;
    setup.sataDisks = {folder / "internal.img"};
    testkit::LinuxGuestSession guest(setup, folder);
    guest.WriteFile(kRegistryPath, kRegistry);
    // The USB disk comes after the internal one, as sdb: a program that took
    // the internal disk for a USB disk would meet it first.
    if (guest.Run(WaitForNodeScript("sda2")).exitCode != 0) Fail("the guest shows no internal disk", guest);
    guest.PlugUsbDisk("usb", {folder / "usb.img"});
    const std::optional<std::string> disk = guest.WaitForUsbDisk(2);
    if (!disk) Fail("the guest shows no USB disk", guest);

    // A partition of the disk mounted, as a desktop mounts what is plugged
    // in (read-only, so that the mount itself writes nothing).
    for (const auto& [part, number] : std::map<std::string, std::string>{{"donor", "2"}, {"rescue", "1"}}) {
      const fs::path at = folder / ("mounted-" + part);
      fs::create_directories(at);
      const testkit::GuestCommandResult mounted =
          guest.Run("mkdir -p /mnt/held && mount -t " + std::string(part == "donor" ? "ext4" : "vfat") +
                    " -o ro /dev/" + *disk + number + " /mnt/held");
      if (mounted.exitCode != 0) Fail("cannot mount the " + part + ": " + mounted.err, guest);
      testkit::WriteFile(at / "before", testkit::Sha256File(folder / "usb.img"));
      Keep(at / "run", guest.Run(ProgramScript()));
      testkit::WriteFile(at / "after", testkit::Sha256File(folder / "usb.img"));
      if (guest.Run("umount /mnt/held").exitCode != 0) Fail("cannot unmount the " + part, guest);
    }

    RunJobAndLook(guest, *disk, disks, "usb", folder / "job");

    guest.UnplugUsbDisk("usb");
    guest.PlugUsbDisk("usb", {folder / "usb4k.img", 4096});
    const std::optional<std::string> disk4k = guest.WaitForUsbDisk(2);
    if (!disk4k) Fail("the guest shows no USB disk of 4096-byte sectors", guest);
    RunJobAndLook(guest, *disk4k, disks, "usb4k", folder / "job4k");
    guest.UnplugUsbDisk("usb");
  });
}

// The rescue at the wanted size, the donor behind it, both file systems
// clean by their own checkers and every file of both with its bytes.
void ExpectFinishedJob(const fs::path& image, const fs::path& disks, const std::string& name,
                       std::uint32_t sectorSize) {
  const testkit::TableDump table =
      sectorSize == 512 ? testkit::ReadTable(image) : testkit::FdiskList(image, sectorSize);
  ASSERT_EQ(table.partitions.size(), 2u);
  const testkit::TableEntry& rescue = table.partitions[0];
  const testkit::TableEntry& donor = table.partitions[1];
  EXPECT_EQ(rescue.size * sectorSize, kWantedGiB << 30);
  EXPECT_GE(donor.start, rescue.start + rescue.size);
  testkit::TempDir scratch;
  testkit::CopyOut(image, rescue.start * sectorSize, rescue.size * sectorSize, scratch / "rescue");
  testkit::CopyOut(image, donor.start * sectorSize, donor.size * sectorSize, scratch / "donor");
  const testkit::Verdict fat = testkit::CheckFat(scratch / "rescue");
  EXPECT_TRUE(fat.ok) << fat.output;
  const testkit::Verdict ext = testkit::CheckExt(scratch / "donor");
  EXPECT_TRUE(ext.ok) << ext.output;
  EXPECT_EQ(testkit::ReadFatFiles(scratch / "rescue"), testkit::FolderContents(disks / (name + "-rescue")));
  EXPECT_EQ(testkit::ExtFiles(scratch / "donor"), testkit::FolderContents(disks / (name + "-donor")));
}

// Case 1: without a drive table the program finds the USB disk itself and
// grows its rescue; the internal disk, though it holds a rescue and a donor
// of its own (and comes first, as sda), keeps every byte.
TEST(UsbGuest, FindsTheUsbDiskByItselfAndLeavesTheInternalDiskAlone) {
  const fs::path disks = Disks();
  const fs::path session = Session();
  const testkit::GuestCommandResult run = Kept(session / "job" / "run");
  EXPECT_EQ(run.out, std::string(kStarted) + kSuccess) << run.err;
  EXPECT_EQ(run.exitCode, 0) << run.err;
  ExpectFinishedJob(session / "usb.img", disks, "usb", 512);
  EXPECT_EQ(testkit::Sha256File(session / "internal.img"), testkit::Sha256File(disks / "internal.img"));
}

// Case 2: a mounted partition (the donor, or the rescue) makes the program
// refuse the disk before it writes anything.
TEST(UsbGuest, RefusesADiskWithAMountedPartition) {
  const fs::path session = Session();
  for (const char* part : {"mounted-donor", "mounted-rescue"}) {
    SCOPED_TRACE(part);
    const testkit::GuestCommandResult run = Kept(session / part / "run");
    EXPECT_EQ(run.out, std::string(kStarted) + kLockFailed) << run.err;
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_EQ(testkit::ReadFileText(session / part / "after"), testkit::ReadFileText(session / part / "before"));
  }
  EXPECT_EQ(testkit::ReadFileText(session / "mounted-donor" / "before"), testkit::Sha256File(Disks() / "usb.img"));
}

// Case 3: after the job the guest's partition nodes have the new table's
// starts and sizes without a replug, and both partitions mount through
// them with every file as it was.
TEST(UsbGuest, TheKernelSeesTheNewTableWithoutAReplug) {
  const fs::path disks = Disks();
  const fs::path session = Session();
  ASSERT_EQ(Kept(session / "job" / "run").exitCode, 0);
  EXPECT_EQ(testkit::ReadFileText(session / "job" / "nodes"), NodesOf(testkit::ReadTable(session / "usb.img"), 512));
  EXPECT_EQ(testkit::ReadFileText(session / "job" / "rescue-files"),
            AllSame(testkit::FolderContents(disks / "usb-rescue")));
  EXPECT_EQ(testkit::ReadFileText(session / "job" / "donor-files"),
            AllSame(testkit::FolderContents(disks / "usb-donor")));
}

// Case 5: a USB disk of 4096-byte logical sectors (qemu's usb-storage with
// logical_block_size=4096): the job, its table in those sectors, the nodes.
TEST(UsbGuest, GrowsTheRescueOnADiskOf4096ByteSectors) {
  const fs::path disks = Disks();
  const fs::path session = Session();
  const testkit::GuestCommandResult run = Kept(session / "job4k" / "run");
  EXPECT_EQ(run.out, std::string(kStarted) + kSuccess) << run.err;
  EXPECT_EQ(run.exitCode, 0) << run.err;
  ExpectFinishedJob(session / "usb4k.img", disks, "usb4k", 4096);
  EXPECT_EQ(testkit::ReadFileText(session / "job4k" / "nodes"),
            NodesOf(testkit::FdiskList(session / "usb4k.img", 4096), 4096));
  EXPECT_EQ(testkit::ReadFileText(session / "job4k" / "rescue-files"),
            AllSame(testkit::FolderContents(disks / "usb4k-rescue")));
  EXPECT_EQ(testkit::ReadFileText(session / "job4k" / "donor-files"),
            AllSame(testkit::FolderContents(disks / "usb4k-donor")));
}

// Case 4: the cable pulled in the middle of the job. The device goes through
// qemu's monitor once qemu has counted a point's writes and flushes of the
// disk (the job's flushes: the donor's file system, its table entry, the
// rescue's entry, then the rescue's growth, whose stages each end in one),
// and comes back afterwards. The run ends with "Operation failed.", a
// reason that names the disk that went (never an internal error or an
// unknown status) and, once the donor stood whole in its new place, a line
// saying that running the program again finishes the job; a second run
// finishes the job or refuses with the disk unchanged, and no file is ever
// lost.
struct PullPoint {
  const char* name;
  std::uint64_t writtenBytes;
  std::uint64_t flushes;
  // Whether the run must say that running it again finishes the job (the
  // disk is then left sound); when false it may say so or not.
  bool promised;
};

constexpr PullPoint kPulls[] = {
    {"in the donor's move", 8 << 20, 0, false},
    {"after the donor's table entry", 0, 2, false},
    {"at the third flush, a table entry", 0, 3, false},
    {"in the rescue's growth", 0, 5, true},
};

TEST(UsbGuest, APulledCableEndsWithItsReasonAndASecondRunFinishesOrRefuses) {
  const fs::path disks = Disks();
  testkit::TempDir dir;
  testkit::LinuxGuestSession guest({}, dir.path());
  guest.WriteFile(kRegistryPath, kRegistry);
  for (const PullPoint& point : kPulls) {
    SCOPED_TRACE(point.name);
    const fs::path image = dir / "usb.img";
    testkit::CopyImage(disks / "usb.img", image);
    guest.PlugUsbDisk("usb", {image});
    const std::optional<std::string> disk = guest.WaitForUsbDisk(2);
    ASSERT_TRUE(disk) << guest.Console();
    guest.Start(ProgramScript());
    std::optional<testkit::QemuDriveStats> pulledAt;
    while (!guest.Finished(std::chrono::milliseconds(5))) {
      const std::optional<testkit::QemuDriveStats> stats = guest.UsbDiskStats("usb");
      if (stats && stats->writtenBytes >= point.writtenBytes && stats->flushOperations >= point.flushes) {
        guest.UnplugUsbDisk("usb");
        pulledAt = stats;
        break;
      }
    }
    ASSERT_TRUE(guest.Finished(std::chrono::seconds(600)));
    const testkit::GuestCommandResult first = guest.Result();
    ASSERT_TRUE(pulledAt) << "the run ended before the pull: " << first.out << first.err;
    std::cout << point.name << ": pulled at " << pulledAt->writtenBytes << " bytes and " << pulledAt->flushOperations
              << " flushes\n"
              << first.out << first.err;
    EXPECT_EQ(first.out, std::string(kStarted) + kFailed) << first.err;
    EXPECT_NE(first.exitCode, 0);
    // The reason is the disk that went, by its name; never a status that
    // reads as a bug of the program.
    EXPECT_EQ(first.err.find("An internal error"), std::string::npos) << first.err;
    EXPECT_EQ(first.err.find("Unknown status"), std::string::npos) << first.err;
    EXPECT_NE(first.err.find("The USB disk went away during the job: /dev/" + *disk), std::string::npos) << first.err;
    if (point.promised) EXPECT_NE(first.err.find(kRunAgain), std::string::npos) << first.err;
    const std::string left = testkit::Sha256File(image);

    guest.PlugUsbDisk("usb", {image});
    ASSERT_TRUE(guest.WaitForUsbDisk(2)) << guest.Console();
    const testkit::GuestCommandResult second = guest.Run(ProgramScript(), std::chrono::seconds(900));
    guest.UnplugUsbDisk("usb");
    std::cout << "second run:\n" << second.out << second.err;
    if (second.exitCode == 0) {
      EXPECT_EQ(second.out, std::string(kStarted) + kSuccess) << second.err;
      ExpectFinishedJob(image, disks, "usb", 512);
    } else {
      EXPECT_EQ(testkit::Sha256File(image), left);
    }
  }
}

}  // namespace
}  // namespace usb_guest_test
