// The Linux restore proven by booting. ombrik_size runs on a USB disk
// (BIOS number 0x80) whose sector 0 holds GRUB 2's boot.img and whose ext4
// donor is a Linux root: core.img a file of it (its sectors in core.img's
// block list), grub.cfg printing a marker and starting the system by UUID,
// etc/fstab. Beside it lies an internal GPT disk the job does not touch: an
// ESP with GRUB's EFI loader and a Linux root whose fstab mounts /data from
// the donor by UUID. SeaBIOS boots the USB disk to its marker before and
// after the run (the donor moved, so the block list had to be rewritten);
// OVMF still boots the internal disk; every grub.cfg and fstab keeps its
// sha256 (no UUID changed) and the internal disk keeps every byte but its
// protective MBR's NT signature (see below). Without
// CORVANE_EFIVARS the program writes no file but the two images (strace).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/codec/grub2_bios_codec.h"
#include "core/restore_aw/bootability/tests/kernel_image.h"
#include "exe/tests/program_writes.h"
#include "testing/ext_images.h"
#include "testing/fixture_cache.h"
#include "testing/grub2_install.h"
#include "testing/images.h"
#include "testing/qemu.h"
#include "testing/testkit.h"

namespace linux_boot_proof_test {

namespace fs = std::filesystem;

constexpr char kUsbMarker[] = "CORVANE-DONOR-LINUX";
constexpr char kInternalMarker[] = "CORVANE-INTERNAL-LINUX";
constexpr char kDonorUuid[] = "3d6c2a1b-9e8f-4a7b-8c6d-5e4f3a2b1c0d";
constexpr char kInternalUuid[] = "7b8a9c0d-1e2f-4a3b-9c4d-5e6f7a8b9c0e";
constexpr auto kBootLimit = std::chrono::seconds(180);

// The USB disk: a FAT32 rescue of 40 MiB at 1 MiB, the ext4 donor after it
// to the end of 1280 MiB; the job grows the rescue to 1 GiB.
constexpr std::uint64_t kUsbMiB = 1280, kRescueStart = 2048, kRescueSectors = 40 * 2048;
constexpr std::uint64_t kDonorStart = kRescueStart + kRescueSectors;
// The internal disk: the ESP, then the root.
constexpr std::uint64_t kEspStart = 2048, kEspSectors = 32768, kRootStart = kEspStart + kEspSectors,
                        kRootSectors = 49152;

std::string DonorGrubCfg(const std::string& base) {
  return base + "menuentry 'Debian GNU/Linux' --class debian {\n"
                "\tsearch --no-floppy --fs-uuid --set=root " + std::string(kDonorUuid) + "\n"
                "\tlinux\t/boot/vmlinuz root=UUID=" + kDonorUuid + " ro quiet\n"
                "}\n";
}

struct Disks {
  fs::path usb, internal;
};

Disks Fixture() {
  const fs::path folder = testkit::SharedFixture("linux_boot_proof", "1", [](const fs::path& dir) {
    const std::string kernel = kernel_image::Image(0x20F, "6.1.0-9-amd64 (debian-kernel@lists.debian.org) #1 SMP");
    // The USB disk.
    const fs::path usb = dir / "usb.img";
    testkit::MakeSparseFile(usb, kUsbMiB * testkit::kMiB);
    testkit::WriteMbrTable(usb, {{kRescueStart, kRescueSectors, "c", "", true}, {kDonorStart, 0, "83"}});
    const std::uint64_t donorSectors = testkit::ReadTable(usb).partitions.at(1).size;
    testkit::TempDir work;
    testkit::MakeFat(work / "rescue", kRescueSectors * 512, "CORVANE PX", 32, kRescueStart);
    testkit::CopyInto(usb, kRescueStart * 512, work / "rescue");
    const fs::path tree = work / "donor-tree";
    testkit::FillGrub2Tree(tree, testkit::MakeGrub2Core("(hd0,msdos2)/boot/grub", {"biosdisk", "part_msdos", "ext2"}),
                           kUsbMarker);
    const std::vector<std::uint8_t> base = testkit::ReadFile(tree / "boot/grub/grub.cfg");
    testkit::WriteFile(tree / "boot/grub/grub.cfg", DonorGrubCfg(std::string(base.begin(), base.end())));
    testkit::WriteFile(tree / "boot/vmlinuz", kernel);
    fs::create_directories(tree / "etc");
    testkit::WriteFile(tree / "etc/fstab", "UUID=" + std::string(kDonorUuid) + " / ext4 errors=remount-ro 0 1\n"
                                           "proc /proc proc defaults 0 0\n");
    testkit::MakeExt(work / "donor", donorSectors * 512, {"-t", "ext4", "-L", "DATA", "-U", kDonorUuid}, tree);
    testkit::CopyInto(usb, kDonorStart * 512, work / "donor");
    testkit::LinkGrub2Core(usb, "msdos", 2, kDonorStart, "/boot/grub/core.img");

    // The internal disk.
    const fs::path internal = dir / "internal.img";
    testkit::RunOk({"grub-mkimage", "-O", "x86_64-efi", "-p", "(,gpt2)/boot/grub", "-o",
                    (work / "grubx64.efi").string(), "normal", "echo", "halt", "ext2", "part_gpt", "fat"});
    const std::vector<std::uint8_t> loader = testkit::ReadFile(work / "grubx64.efi");
    const std::string loaderBytes(loader.begin(), loader.end());
    testkit::MakeFat(work / "esp", kEspSectors * 512, "ESP", 16, kEspStart);
    testkit::AddFatFiles(work / "esp", {{"EFI/debian/grubx64.efi", loaderBytes}, {"EFI/BOOT/BOOTX64.EFI", loaderBytes}});
    const fs::path root = work / "root-tree";
    fs::create_directories(root / "boot/grub");
    fs::create_directories(root / "etc");
    fs::create_directories(root / "data");
    testkit::WriteFile(root / "boot/grub/grub.cfg",
                       std::string("echo ") + kInternalMarker + "\nhalt\n"
                       "menuentry 'Debian GNU/Linux' {\n\tlinux\t/boot/vmlinuz root=UUID=" + kInternalUuid + " ro\n}\n");
    testkit::WriteFile(root / "boot/vmlinuz", kernel);
    testkit::WriteFile(root / "etc/fstab", "UUID=" + std::string(kInternalUuid) + " / ext4 errors=remount-ro 0 1\n"
                                           "UUID=" + kDonorUuid + " /data ext4 defaults 0 2\n");
    testkit::MakeExt(work / "root", kRootSectors * 512, {"-t", "ext4", "-U", kInternalUuid}, root);
    testkit::MakeSparseFile(internal, (kRootStart + kRootSectors + 2048) * 512);
    testkit::WriteGptTable(internal, {{kEspStart, kEspSectors, "ef00"}, {kRootStart, kRootSectors, "8300"}});
    testkit::CopyInto(internal, kEspStart * 512, work / "esp");
    testkit::CopyInto(internal, kRootStart * 512, work / "root");
  });
  return {folder / "usb.img", folder / "internal.img"};
}

bool BiosBootsToMarker(const fs::path& usb) { return testkit::Grub2BootsToMarker(usb, kUsbMarker, kBootLimit); }

testkit::QemuRun UefiBoot(const fs::path& internal) {
  testkit::TempDir scratch;
  testkit::CopyImage(internal, scratch / "internal.img");
  return testkit::BootInQemu(
      {.hardDisks = {scratch / "internal.img"}, .serialText = kInternalMarker, .uefi = true, .timeLimit = kBootLimit},
      scratch.path());
}

// The configuration files of both systems, by volume and path.
std::map<std::string, std::string> ConfigurationDigests(const fs::path& usb, std::uint64_t donorStart,
                                                        const fs::path& internal) {
  std::map<std::string, std::string> digests;
  auto add = [&](const std::string& volume, const fs::path& image, std::uint64_t start) {
    for (const auto& [path, bytes] : testkit::ReadAllFiles(image, start)) {
      if (path == "boot/grub/grub.cfg" || path == "etc/fstab") {
        testkit::TempDir scratch;
        testkit::WriteFile(scratch / "f", bytes);
        digests[volume + ":" + path] = testkit::Sha256File(scratch / "f");
      }
    }
  };
  add("donor", usb, donorStart);
  add("internal", internal, kRootStart);
  return digests;
}

TEST(LinuxBootProof, TheMovedLinuxRootStillBoots) {
  testkit::TempDir dir;
  const Disks fixture = Fixture();
  const fs::path usb = dir / "usb.img", internal = dir / "internal.img";
  testkit::CopyImage(fixture.usb, usb);
  testkit::CopyImage(fixture.internal, internal);
  ASSERT_TRUE(BiosBootsToMarker(usb)) << "the fixture does not boot";
  const std::map<std::string, std::string> before = ConfigurationDigests(usb, kDonorStart, internal);
  ASSERT_EQ(before.size(), 4u);
  const std::uint64_t internalSectors = fs::file_size(internal) / 512;
  const std::string internalBefore = testkit::Sha256Range(internal, 1, internalSectors - 1);
  const std::vector<std::uint8_t> protectiveBefore = testkit::ReadBytes(internal, 0, 512);

  testkit::WriteFile(dir / "drives.txt", "image " + usb.string() + " bus=usb bios=0x80\nimage " + internal.string() +
                                             " bus=sata\n");
  testkit::WriteFile(dir / "settings.reg",
                     "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software\\Corvane\\Tessaly\\Settings]\n"
                     "\"OmbrikSize\"=dword:00000001\n");
  const std::string strace = testkit::FindTool("strace");
  ASSERT_FALSE(strace.empty()) << "strace is missing: run scripts/setup.sh";
  const std::string log = (dir / "calls.log").string();
  const testkit::RunResult run = testkit::Run(
      program_writes::StraceCommand(strace, log, OMBRIK_SIZE_PROGRAM),
      "",
      {"CORVANE_DRIVES=" + (dir / "drives.txt").string(), "CORVANE_REGISTRY=" + (dir / "settings.reg").string(),
       "ASAN_OPTIONS=detect_leaks=0"});
  EXPECT_EQ(run.out,
            "The process of increasing the size of the Ombrik partition has started. Please wait...\n"
            "Operation completed successfully.\nPlease run Corvane Tessaly and update Ombrik.\n");
  EXPECT_EQ(run.err, "");
  ASSERT_EQ(run.exitCode, 0);

  const testkit::TableDump table = testkit::ReadTable(usb);
  EXPECT_EQ(table.partitions.at(0).size, (1ull << 30) / 512);
  const std::uint64_t donorStart = table.partitions.at(1).start;
  EXPECT_GT(donorStart, kDonorStart);
  // Sector 0 and core.img's first sector name core.img where it lies now.
  const testkit::SectorRuns runs = testkit::Grub2FileSectors(usb, "msdos", 2, "/boot/grub/core.img");
  ASSERT_FALSE(runs.empty());
  const std::vector<std::uint8_t> mbr = testkit::ReadBytes(usb, 0, 512);
  EXPECT_EQ(Codec::ViewOver<Codec::Grub2::ConstBootImageView>(mbr.data()).KernelSector(), donorStart + runs[0].first);
  const testkit::SectorRuns stored =
      testkit::StoredBlockList(testkit::ReadBytes(usb, (donorStart + runs[0].first) * 512, 512));
  ASSERT_FALSE(stored.empty());
  EXPECT_EQ(stored[0].first, donorStart + runs[0].first + 1);
  EXPECT_TRUE(BiosBootsToMarker(usb)) << "the moved root no longer boots";
  EXPECT_EQ(ConfigurationDigests(usb, donorStart, internal), before);
  // The internal disk keeps every byte but the NT signature of its
  // protective MBR: the boot restore's snapshot reads every disk's signature
  // through the façade, which writes a new one where it finds 0.
  EXPECT_EQ(testkit::Sha256Range(internal, 1, internalSectors - 1), internalBefore);
  std::vector<std::uint8_t> protectiveAfter = testkit::ReadBytes(internal, 0, 512);
  std::copy(protectiveBefore.begin() + 440, protectiveBefore.begin() + 444, protectiveAfter.begin() + 440);
  EXPECT_TRUE(protectiveAfter == protectiveBefore);
  const testkit::QemuRun uefi = UefiBoot(internal);
  EXPECT_NE(uefi.serial.find(kInternalMarker), std::string::npos) << uefi.serial << uefi.log;

  const std::vector<std::string> written = program_writes::WritesOutside(log, {usb.string(), internal.string()});
  EXPECT_EQ(written, std::vector<std::string>{});
}

}  // namespace linux_boot_proof_test
