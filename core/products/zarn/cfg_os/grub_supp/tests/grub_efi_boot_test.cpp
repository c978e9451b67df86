// A GRUB 2 EFI loader whose /boot partition moved from GPT entry 2 to entry
// 3, judged by OVMF in qemu: the loader grub-mkimage made with the prefix
// (hd0,gpt2)/boot/grub no longer finds its grub.cfg; activated through the
// mapped layout (the layout before the move, translated into today's), its
// prefix becomes (,3)/boot/grub, the fixer places it as the default loader,
// and the firmware starts it and reaches grub.cfg's marker.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "core/products/zarn/cfg_os/grub_supp/grub2_efi_image.h"
#include "core/products/zarn/cfg_os/grub_supp/grub_efi.h"
#include "core/restore_aw/bootability/mapped_objects_finder.h"
#include "testing/fake_os_model.h"
#include "testing/ext_images.h"
#include "testing/fixture_cache.h"
#include "testing/images.h"
#include "testing/qemu.h"
#include "testing/scoped_env.h"
#include "testing/testkit.h"

namespace grub_efi_boot_test {

namespace fs = std::filesystem;
using testkit::FakeComputer;
using testkit::FakeDisk;
using testkit::FakeModel;

constexpr char kMarker[] = "CORVANE-MARKER";
constexpr std::uint64_t kEspStart = 2048, kEspSectors = 32768;
constexpr std::uint64_t kBootStart = kEspStart + kEspSectors, kBootSectors = 16384;

// The loader (its modules built in, so that nothing is read from /boot but
// grub.cfg) and the /boot volume whose grub.cfg prints the marker and halts.
fs::path Fixture() {
  return testkit::SharedFixture("grub_efi_uefi_boot", "1", [](const fs::path& folder) {
    testkit::RunOk({"grub-mkimage", "-O", "x86_64-efi", "-p", "(hd0,gpt2)/boot/grub", "-o",
                    (folder / "grubx64.efi").string(), "normal", "echo", "halt", "ext2", "part_gpt", "fat"});
    testkit::TempDir tree;
    fs::create_directories(tree / "boot" / "grub");
    testkit::WriteFile(tree / "boot" / "grub" / "grub.cfg", std::string("echo ") + kMarker + "\nhalt\n");
    testkit::MakeExt(folder / "boot.ext2", kBootSectors * 512, {"-t", "ext2"}, tree.path());
  });
}

// A disk of the ESP made from the folder's files and the /boot volume, with
// /boot as GPT entry 3 (written as entry 2, then renumbered by sfdisk).
void MakeMovedDisk(const fs::path& espFolder, const fs::path& image, const fs::path& scratch) {
  const fs::path esp = scratch / "esp.fat";
  testkit::MakeFat(esp, kEspSectors * 512, "ESP", 16, kEspStart);
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(espFolder)) {
    if (!entry.is_regular_file()) continue;
    const std::vector<std::uint8_t> bytes = testkit::ReadFile(entry.path());
    files[fs::relative(entry.path(), espFolder).string()] = std::string(bytes.begin(), bytes.end());
  }
  testkit::AddFatFiles(esp, files);
  testkit::MakeSparseFile(image, (kBootStart + kBootSectors + 2048) * 512);
  testkit::WriteGptTable(image, {{kEspStart, kEspSectors, "ef00"}, {kBootStart, kBootSectors, "8300"}});
  std::string dump = testkit::RunOk({"sfdisk", "--dump", image.string()});
  const std::string second = image.string() + "2 :";
  const std::size_t at = dump.find(second);
  ASSERT_NE(at, std::string::npos) << dump;
  dump.replace(at, second.size(), image.string() + "3 :");
  testkit::RunOk({"sfdisk", "-q", "--no-reread", "--no-tell-kernel", image.string()}, dump);
  testkit::CopyInto(image, kEspStart * 512, esp);
  testkit::CopyInto(image, kBootStart * 512, Fixture() / "boot.ext2");
}

TEST(GrubEfiBoot, TheMovedBootPartitionIsFoundAgain) {
  testkit::TempDir dir;
  fs::create_directories(dir / "esp" / "EFI" / "debian");
  fs::copy_file(Fixture() / "grubx64.efi", dir / "esp" / "EFI" / "debian" / "grubx64.efi");
  fs::create_directories(dir / "boot" / "boot" / "grub");
  testkit::WriteFile(dir / "boot" / "boot" / "grub" / "grub.cfg", std::string("echo ") + kMarker + "\nhalt\n");

  // Before: the firmware's default loader is the loader as it was.
  {
    testkit::TempDir scratch;
    fs::create_directories(scratch / "tree" / "EFI" / "BOOT");
    fs::copy(dir / "esp", scratch / "tree", fs::copy_options::recursive);
    fs::copy_file(Fixture() / "grubx64.efi", scratch / "tree" / "EFI" / "BOOT" / "BOOTX64.EFI");
    MakeMovedDisk(scratch / "tree", scratch / "disk.img", scratch.path());
    const testkit::QemuRun run = testkit::BootInQemu(
        {.hardDisks = {scratch / "disk.img"}, .serialText = "grub>", .uefi = true, .timeLimit = std::chrono::seconds(90)},
        scratch.path());
    EXPECT_EQ(run.serial.find(kMarker), std::string::npos) << run.serial;
    EXPECT_NE(run.serial.find("grub>"), std::string::npos) << run.serial << run.log;
  }

  // The model before and after the move: the ESP stays entry 1, /boot goes
  // from entry 2 to entry 3 keeping its identity.
  auto before = std::make_shared<FakeModel>(), after = std::make_shared<FakeModel>();
  FakeDisk disk{.number = 1, .biosNumber = 0x80, .style = zarn::kStyleGpt};
  disk.guid[0] = 0x5A;
  disk.partitions = {{.id = 1, .start = kEspStart, .length = kEspSectors, .number = 1, .index = 0,
                      .kind = zarn::kKindFat32, .root = dir / "esp"},
                     {.id = 2, .start = kBootStart, .length = kBootSectors, .number = 2, .index = 1,
                      .root = dir / "boot"}};
  before->computers = {FakeComputer{.id = 1, .disks = {disk}}};
  disk.partitions[1].number = 3;
  disk.partitions[1].index = 2;
  after->computers = {FakeComputer{.id = 1, .disks = {disk}}};
  auto beforeSpace = testkit::MakeFakeWorkspace(before), afterSpace = testkit::MakeFakeWorkspace(after);
  auto formerDisk = beforeSpace->GetLocalComputer()->GetDisks()->Get();
  auto currentDisk = afterSpace->GetLocalComputer()->GetDisks()->Get();
  RestoreAnywhere::DiskMap disks = {{currentDisk, formerDisk}};
  RestoreAnywhere::PartitionMap partitions = {
      {currentDisk->GetPartitionByStart(kEspStart), formerDisk->GetPartitionByStart(kEspStart)},
      {currentDisk->GetPartitionByStart(kBootStart), formerDisk->GetPartitionByStart(kBootStart)}};
  RestoreAnywhere::MappedObjectsFinder finder(disks, partitions);
  auto layout = std::make_shared<RestoreAnywhere::MappedLayout>(&finder, currentDisk, nullptr);
  const auto esp = currentDisk->GetPartitionByStart(kEspStart);

  auto activator = zarn::CreateGrub2UefiActivator(layout, esp, u"EFI\\debian\\grubx64.efi");
  ASSERT_NE(activator, nullptr);
  std::shared_ptr<zarn::partition_info> boot = activator->GetBootPartition();
  ASSERT_NE(boot, nullptr);
  EXPECT_EQ(boot->GetNumber(0), 3u);  // today's partition
  ASSERT_TRUE(activator->Activate(boot).IsOk());
  EXPECT_EQ(zarn::Grub2::Grub2UefiImage::Open(esp, u"EFI\\debian\\grubx64.efi")->GetPrefix(), "(,3)/boot/grub");
  EXPECT_EQ(testkit::ReadFile(dir / "esp" / "EFI" / "Boot" / "bootx64.efi"),
            testkit::ReadFile(dir / "esp" / "EFI" / "debian" / "grubx64.efi"));

  // After: the ESP as the activation left it.
  testkit::TempDir scratch;
  MakeMovedDisk(dir / "esp", scratch / "disk.img", scratch.path());
  const testkit::QemuRun run = testkit::BootInQemu(
      {.hardDisks = {scratch / "disk.img"}, .serialText = kMarker, .uefi = true, .timeLimit = std::chrono::seconds(90)},
      scratch.path());
  EXPECT_NE(run.serial.find(kMarker), std::string::npos) << run.serial << run.log;
}

}  // namespace grub_efi_boot_test
