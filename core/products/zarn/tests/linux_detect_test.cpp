// Linux and ESX systems found by the OS enumeration on drive-table images of
// the live disk model, with the GRUB loader code installed as the program
// installs it: GRUB 2 for BIOS (grub-mkimage's core image after the MBR,
// boot.img in the MBR and in the /boot partition's boot sector) over an ext4
// root made by mke2fs -d and a mkswap partition; GRUB 2 for UEFI on a FAT
// EFI system partition filled by mtools; ESX boot partitions made by
// mkfs.fat -F 16 and -F 32. UUID texts are judged by blkid.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/da_api/tests/facade_fixture.h"
#include "core/da_api/zarn/zarn_da/da1_model.h"
#include "core/products/zarn/cfg_os/grub_supp/grub_internal.h"
#include "core/products/zarn/os_enum/file_readers.h"
#include "core/products/zarn/os_enum/grub_os.h"
#include "core/products/zarn/os_enum/os_detect.h"
#include "core/products/zarn/os_enum/os_types.h"
#include "core/products/zarn/os_enum/partition_helper.h"
#include "messages/core_products_zarn_ids.h"
#include "testing/ext_images.h"
#include "testing/fixture_cache.h"
#include "testing/grub2_install.h"
#include "testing/images.h"
#include "testing/testkit.h"
#include "testing/trace_recorder.h"

namespace linux_detect_test {

namespace fs = std::filesystem;
using zarn::os_info;
using zarn::partition_info;

constexpr char kRootUuid[] = "5b1c7a2e-8d3f-4c6a-9e0b-1f2a3b4c5d6e";
constexpr std::uint64_t kBootStart = 2048, kBootSectors = 8192;
constexpr std::uint64_t kRootStart = 10240, kRootSectors = 16384;
constexpr std::uint64_t kSwapStart = 26624, kSwapSectors = 4096;

std::string Menu() {
  auto entry = [](const std::string& title, const std::string& root) {
    return "menuentry '" + title + "' {\n\tlinux /vmlinuz root=" + root + " ro quiet\n\tinitrd /initrd.img\n}\n";
  };
  return "set timeout=5\n" + entry("Debian", std::string("UUID=") + kRootUuid) +
         entry("Debian (label)", "LABEL=rootfs") + entry("Debian (device)", "/dev/sda2");
}

// The Linux root: ext4 labelled "rootfs" with etc/issue (and, when asked,
// the menu in boot/grub/grub.cfg), and the swap.
void PutRootAndSwap(const fs::path& image, std::uint64_t rootStart, std::uint64_t swapStart, bool withMenu = false) {
  testkit::TempDir work;
  fs::create_directories(work / "tree" / "etc");
  testkit::WriteFile(work / "tree" / "etc" / "issue", "Debian GNU/Linux 12 \\n \\l\n");
  if (withMenu) {
    fs::create_directories(work / "tree" / "boot" / "grub");
    testkit::WriteFile(work / "tree" / "boot" / "grub" / "grub.cfg", Menu());
  }
  testkit::MakeExt(work / "root", kRootSectors * 512, {"-t", "ext4", "-L", "rootfs", "-U", kRootUuid}, work / "tree");
  testkit::CopyInto(image, rootStart * 512, work / "root");
  testkit::MakeSparseFile(work / "swap", kSwapSectors * 512);
  testkit::RunOk({"mkswap", "-L", "swap", work / "swap"});
  testkit::CopyInto(image, swapStart * 512, work / "swap");
}

// MBR: 1 /boot (ext2, boot/grub/grub.cfg), 2 the ext4 root, 3 swap; the
// core image after the MBR with the prefix (hd0,msdos1)/boot/grub; boot.img
// in sector 0 of the disk and of partition 1, both pointing at it.
fs::path MbrGrubDisk() {
  return testkit::SharedFixture("linux_detect_mbr_grub2", "2", [](const fs::path& folder) {
    const fs::path image = folder / "disk.img";
    testkit::MakeSparseFile(image, 16ull << 20);
    testkit::WriteMbrTable(
        image, {{kBootStart, kBootSectors, "83"}, {kRootStart, kRootSectors, "83"}, {kSwapStart, kSwapSectors, "82"}});
    testkit::TempDir work;
    fs::create_directories(work / "tree" / "boot" / "grub");
    testkit::WriteFile(work / "tree" / "boot" / "grub" / "grub.cfg", Menu());
    testkit::MakeExt(work / "boot", kBootSectors * 512, {"-t", "ext2", "-L", "boot"}, work / "tree");
    testkit::CopyInto(image, kBootStart * 512, work / "boot");
    PutRootAndSwap(image, kRootStart, kSwapStart);
    testkit::EmbedGrub2Core(image, 1,
                            testkit::MakeGrub2Core("(hd0,msdos1)/boot/grub", {"biosdisk", "part_msdos", "ext2"}));
    // The same boot code in the /boot partition's boot sector.
    testkit::MakeSparseFile(work / "pbr", 512);
    testkit::WriteGrub2BootImage(work / "pbr", 1);
    const std::uint8_t signature[2] = {0x55, 0xAA};
    testkit::WriteBytes(work / "pbr", 510, signature, 2);
    testkit::CopyInto(image, kBootStart * 512, work / "pbr");
  });
}

// GPT: 1 the EFI system partition (FAT12) with EFI/broken (a grub.cfg that
// does not parse) and EFI/debian (grubx64.efi of grub-mkimage, grub.cfg),
// 2 the ext4 root, 3 swap.
fs::path UefiGrubDisk() {
  return testkit::SharedFixture("linux_detect_uefi_grub2", "2", [](const fs::path& folder) {
    const fs::path image = folder / "disk.img";
    testkit::MakeSparseFile(image, 16ull << 20);
    testkit::WriteGptTable(
        image,
        {{kBootStart, kBootSectors, "ef00"}, {kRootStart, kRootSectors, "8300"}, {kSwapStart, kSwapSectors, "8200"}});
    testkit::TempDir work;
    auto loader = [&](const std::string& name) {
      const fs::path made = work / (name + ".efi");
      testkit::RunOk({"grub-mkimage", "-O", "x86_64-efi", "-p", "/EFI/" + name, "-o", made, "fat", "part_gpt"});
      const std::vector<std::uint8_t> bytes = testkit::ReadFile(made);
      return std::string(bytes.begin(), bytes.end());
    };
    // Nested deeper than GRUB's menus go.
    std::string deep;
    for (int i = 0; i < 100; ++i) deep += "menuentry a {\n";
    testkit::MakeFat(work / "esp", kBootSectors * 512, "ESP", 12, kBootStart);
    testkit::AddFatFiles(work / "esp", {{"EFI/broken/grubx64.efi", loader("broken")},
                                        {"EFI/broken/grub.cfg", deep},
                                        {"EFI/debian/grubx64.efi", loader("debian")},
                                        {"EFI/debian/grub.cfg", Menu()}});
    testkit::CopyInto(image, kBootStart * 512, work / "esp");
    PutRootAndSwap(image, kRootStart, kSwapStart);
  });
}

// GPT: 1 and 4 BIOS boot partitions (the core image in the first, with the
// prefix (hd0,gpt2)/boot/grub), 2 the ext4 root holding the menu, 3 swap;
// boot.img in the protective MBR.
fs::path BiosBootGrubDisk() {
  return testkit::SharedFixture("linux_detect_bios_boot_grub2", "1", [](const fs::path& folder) {
    const fs::path image = folder / "disk.img";
    testkit::MakeSparseFile(image, 16ull << 20);
    testkit::WriteGptTable(image, {{2048, 1024, "ef02"},
                                   {kRootStart, kRootSectors, "8300"},
                                   {kSwapStart, kSwapSectors, "8200"},
                                   {kSwapStart + kSwapSectors, 1024, "ef02"}});
    PutRootAndSwap(image, kRootStart, kSwapStart, true);
    testkit::EmbedGrub2Core(image, 2048,
                            testkit::MakeGrub2Core("(hd0,gpt2)/boot/grub", {"biosdisk", "part_gpt", "ext2"}));
  });
}

class LinuxDetect : public FacadeTest {
 protected:
  void SetUp() override {
    FacadeTest::SetUp();
    zarn::InstallGrubOsDetection();
  }
  void TearDown() override {
    zarn::InstallGrubDetection({});
    workspace_.reset();
    FacadeTest::TearDown();
  }

  void StartOn(const std::string& driveTable) {
    Drives(driveTable);
    Start();
    workspace_ = zarn::CreateDa1ComputersWorkspace();
    workspace_->SetTmpMode();
  }
  std::shared_ptr<zarn::disk_info> Disk(std::size_t index = 0) {
    auto disks = workspace_->GetLocalComputer()->GetDisks();
    for (std::size_t i = 0; i < index && disks->IsValid(); ++i) disks->Next();
    return disks->IsValid() ? disks->Get() : nullptr;
  }
  std::vector<std::shared_ptr<os_info>> Systems() {
    std::vector<std::shared_ptr<os_info>> systems;
    for (auto it = zarn::CreateOsIterator(workspace_->GetLocalComputer()); it->IsValid(); it->Next()) {
      systems.push_back(it->Get());
    }
    return systems;
  }
  static std::uint64_t Start(const std::shared_ptr<partition_info>& partition) {
    return partition ? partition->GetStart() : 0;
  }
  using FacadeTest::Start;

  std::shared_ptr<zarn::computers_workspace> workspace_;
};

// The three entries of the MBR loader's menu (UUID=, LABEL=, /dev/sda2) name
// the ext4 root: one description of type 53 with the loader's /boot, the
// swap partition and the configuration path. The loader in partition 1's
// boot sector reaches the same system again, which is not listed twice.
TEST_F(LinuxDetect, GrubInTheMbrListsTheRootOnce) {
  const fs::path image = dir_ / "disk.img";
  testkit::CopyImage(MbrGrubDisk() / "disk.img", image);
  StartOn("image " + image.string() + " bus=usb bios=0x80\n");
  std::shared_ptr<zarn::disk_info> disk = Disk();
  ASSERT_NE(disk, nullptr);
  std::shared_ptr<partition_info> root = disk->GetPartitionByStart(kRootStart);
  ASSERT_NE(root, nullptr);

  // The file-system UUID text the roots are looked up by is blkid's.
  EXPECT_EQ(zarn::CreatePartitionHelper(root, zarn::ROPartitionMounter::Instance())->GetFsUuid(),
            testkit::BlkidTags(image, kRootStart * 512).at("UUID"));
  EXPECT_EQ(testkit::BlkidTags(image, kRootStart * 512).at("UUID"), kRootUuid);
  // The partition's boot sector holds a loader of its own.
  std::shared_ptr<partition_info> boot = disk->GetPartitionByStart(kBootStart);
  ASSERT_NE(boot, nullptr);
  {
    Common::Error error;
    ASSERT_NE(zarn::GrubLoader::Create(zarn::CreateGrubLayout(disk, boot->GetSimpleDisk()), &error), nullptr)
        << zarn::WideToNarrow(error.GetText());
  }

  testkit::TraceRecorder trace;
  const std::vector<std::shared_ptr<os_info>> systems = Systems();
  ASSERT_EQ(systems.size(), 1u);
  os_info& linux = *systems[0];
  EXPECT_EQ(linux.GetType(), zarn::kOsTypeLinuxMbr);
  EXPECT_EQ(Start(linux.GetSystemPartition()), kRootStart);
  EXPECT_EQ(Start(linux.GetBootPartition()), kBootStart);
  EXPECT_EQ(linux.GetBootConfigPath(), u"boot/grub/grub.cfg");
  ASSERT_EQ(linux.GetSwapPartitions().size(), 1u);
  EXPECT_EQ(Start(linux.GetSwapPartitions()[0]), kSwapStart);
  EXPECT_TRUE(zarn::IdentifierAccepts(linux.GetBootDisk()->GetIdentifier(), disk->GetIdentifier()));
  for (const auto& e : trace.errors) ADD_FAILURE() << zarn::WideToNarrow(e.error.GetText());
}

// A GPT disk's BIOS path: the first BIOS boot partition leads to the loader
// in the MBR, read once although a second BIOS boot partition follows; its
// menu's roots are the ext4 root, type 53.
TEST_F(LinuxDetect, TheFirstBiosBootPartitionLeadsToGrubOnce) {
  const fs::path image = dir_ / "disk.img";
  testkit::CopyImage(BiosBootGrubDisk() / "disk.img", image);
  StartOn("image " + image.string() + " bus=usb bios=0x80\n");
  testkit::TraceRecorder trace;
  const std::vector<std::shared_ptr<os_info>> systems = Systems();
  ASSERT_EQ(systems.size(), 1u);
  EXPECT_EQ(systems[0]->GetType(), zarn::kOsTypeLinuxMbr);
  EXPECT_EQ(Start(systems[0]->GetSystemPartition()), kRootStart);
  EXPECT_EQ(Start(systems[0]->GetBootPartition()), kRootStart);
  int loaders = 0;
  for (const auto& line : trace.lines) loaders += line.text.starts_with(u"Detected GRUB 2 loader on disk") ? 1 : 0;
  EXPECT_EQ(loaders, 1);
  EXPECT_TRUE(trace.errors.empty());
}

// UEFI: the loader of EFI/debian gives the root as type 55 with the ESP as
// its boot partition; the folder before it, whose grub.cfg does not parse,
// costs one error at level 3 and nothing else.
TEST_F(LinuxDetect, GrubOnTheEspListsTheRootAndSurvivesABadConfiguration) {
  const fs::path image = dir_ / "disk.img";
  testkit::CopyImage(UefiGrubDisk() / "disk.img", image);
  StartOn("image " + image.string() + " bus=usb\n");
  testkit::TraceRecorder trace;
  const std::vector<std::shared_ptr<os_info>> systems = Systems();
  ASSERT_EQ(systems.size(), 1u);
  os_info& linux = *systems[0];
  EXPECT_EQ(linux.GetType(), zarn::kOsTypeLinuxUefi);
  EXPECT_EQ(Start(linux.GetSystemPartition()), kRootStart);
  EXPECT_EQ(Start(linux.GetBootPartition()), kBootStart);
  // As the UEFI loader names it.
  EXPECT_EQ(linux.GetBootConfigPath(), u"EFI/debian\\grub.cfg");
  ASSERT_EQ(linux.GetSwapPartitions().size(), 1u);
  EXPECT_EQ(Start(linux.GetSwapPartitions()[0]), kSwapStart);
  ASSERT_EQ(trace.errors.size(), 1u);
  EXPECT_EQ(trace.errors[0].level, 3);
}

// ESX boot partitions: FAT16 (kind 14) with "Hypervisor" or "ESXi" in the
// label, active on MBR or of the EFI system partition type on GPT, whose
// syslinux.cfg names safeboot.c32 as default and which holds that file.
TEST_F(LinuxDetect, EsxBootPartitions) {
  struct Volume {
    const char* what;
    std::uint64_t start;
    std::string type;
    bool active;
    int fatBits;
    std::string label;
    std::string config;  // syslinux.cfg
    bool safeboot;       // safeboot.c32 present
    bool listed;
  };
  constexpr std::uint64_t kSmall = 32768, kLarge = 69632;  // 16 MiB of FAT16, 34 MiB of FAT32
  const std::vector<Volume> mbr = {
      {"several blanks before the value", 2048, "6", true, 16, "Hypervisor", "default    safeboot.c32\n", true, true},
      {"not active", 36864, "6", false, 16, "ESXi", "default safeboot.c32\n", true, false},
      {"safeboot.c32 missing", 71680, "6", true, 16, "ESXi", "default safeboot.c32\n", false, false},
      {"the keyword in capitals", 106496, "6", true, 16, "ESXi", "DEFAULT safeboot.c32\n", true, false},
  };
  const std::vector<Volume> gpt = {
      {"FAT16 of the ESP type", 2048, "ef00", false, 16, "Hypervisor", "default safeboot.c32\n", true, true},
      {"FAT32 of the ESP type", 36864, "ef00", false, 32, "Hypervisor", "default safeboot.c32\n", true, false},
      {"a trailing blank after the value", 108544, "ef00", false, 16, "ESXi 7", "default safeboot.c32 \n", true, false},
      {"not of the ESP type", 143360, "0700", false, 16, "ESXi", "  default safeboot.c32\n", true, false},
      {"labels compare with case", 178176, "ef00", false, 16, "esxi", "default safeboot.c32\n", true, false},
  };
  auto build = [&](const fs::path& image, const std::vector<Volume>& volumes, bool isGpt) {
    testkit::MakeSparseFile(image, 128ull << 20);
    std::vector<testkit::PartitionLayout> layout;
    for (const Volume& v : volumes) {
      layout.push_back(
          {.start = v.start, .size = v.fatBits == 32 ? kLarge : kSmall, .type = v.type, .bootable = v.active});
    }
    if (isGpt) {
      testkit::WriteGptTable(image, layout);
    } else {
      testkit::WriteMbrTable(image, layout);
    }
    for (const Volume& v : volumes) {
      testkit::TempDir work;
      testkit::MakeFat(work / "v", (v.fatBits == 32 ? kLarge : kSmall) * 512, v.label, v.fatBits, v.start);
      std::map<std::string, std::string> files = {{"syslinux.cfg", "timeout 50\n" + v.config}};
      if (v.safeboot) files["safeboot.c32"] = "c32 module";
      testkit::AddFatFiles(work / "v", files);
      testkit::CopyInto(image, v.start * 512, work / "v");
    }
  };
  const fs::path images = testkit::SharedFixture("linux_detect_esx", "2", [&](const fs::path& folder) {
    build(folder / "mbr.img", mbr, false);
    build(folder / "gpt.img", gpt, true);
  });
  testkit::CopyImage(images / "mbr.img", dir_ / "mbr.img");
  testkit::CopyImage(images / "gpt.img", dir_ / "gpt.img");
  StartOn("image " + (dir_ / "mbr.img").string() + " bus=usb\nimage " + (dir_ / "gpt.img").string() + " bus=usb\n");

  std::vector<std::pair<std::uint32_t, std::uint64_t>> found;  // (style, start)
  for (const auto& os : Systems()) {
    EXPECT_EQ(os->GetType(), zarn::kOsTypeEsx);
    EXPECT_EQ(os->GetBootPartition()->GetStart(), os->GetSystemPartition()->GetStart());
    EXPECT_TRUE(os->GetSystemRoot().empty());
    EXPECT_EQ(os->GetName(), u"VMware ESX");
    found.push_back({os->GetBootPartition()->GetDisk()->GetPartitionStyle(), os->GetBootPartition()->GetStart()});
  }
  std::vector<std::pair<std::uint32_t, std::uint64_t>> expected;
  for (const Volume& v : mbr) {
    if (v.listed) expected.push_back({zarn::kStyleMbr, v.start});
  }
  for (const Volume& v : gpt) {
    if (v.listed) expected.push_back({zarn::kStyleGpt, v.start});
  }
  EXPECT_EQ(found, expected);
  // Every volume was a candidate of its own kind: the live model reads each
  // label as mkfs.fat wrote it.
  for (std::size_t d = 0; d < 2; ++d) {
    for (const Volume& v : d == 0 ? mbr : gpt) {
      std::shared_ptr<partition_info> p = Disk(d)->GetPartitionByStart(v.start);
      ASSERT_NE(p, nullptr) << v.what;
      EXPECT_EQ(zarn::WideToNarrow(p->GetLabel()), v.label) << v.what;
      EXPECT_EQ(p->GetKind(), v.fatBits == 32 ? zarn::kKindFat32 : zarn::kKindFat16) << v.what;
    }
  }
}

}  // namespace linux_detect_test
