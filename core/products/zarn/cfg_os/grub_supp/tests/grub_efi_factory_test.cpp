// Which loader a folder of the EFI system partition holds, and what the UEFI
// factories and the ELILO activator make of it, over a model held in memory
// whose partitions are host folders: one table of folders and the loader,
// activator or fixer each gives.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/platform/efivars/efivars_test.h"
#include "core/platform/system/security.h"
#include "core/products/zarn/cfg_os/grub_supp/elilo.h"
#include "core/products/zarn/cfg_os/grub_supp/elilo_esp_fixer.h"
#include "core/products/zarn/cfg_os/grub_supp/grub_efi.h"
#include "core/products/zarn/cfg_os/grub_supp/grub_efi_esp_fixer.h"
#include "core/products/zarn/cfg_os/grub_supp/uefi_common_loader.h"
#include "core/products/zarn/os_enum/file_readers.h"
#include "messages/core_products_zarn_cfg_os_grub_supp_ids.h"
#include "testing/efivars.h"
#include "testing/fake_os_model.h"
#include "testing/fixture_cache.h"
#include "testing/testkit.h"
#include "testing/trace_recorder.h"

namespace grub_efi_factory_test {

namespace fs = std::filesystem;
using zarn::partition_info;

fs::path GrubImage() {
  return testkit::SharedFixture("grub_efi_factory_image", "1", [](const fs::path& folder) {
    testkit::RunOk({"grub-mkimage", "-O", "x86_64-efi", "-p", "/EFI/x", "-o", (folder / "grub.efi").string(), "fat"});
  });
}

// Two disks: the ESP (a host folder) and another volume.
class UefiFactories : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "esp");
    fs::create_directories(dir_ / "other" / "EFI" / "x");
    model_ = std::make_shared<testkit::FakeModel>();
    testkit::FakeDisk disk{.number = 1, .biosNumber = 0x80, .style = zarn::kStyleGpt};
    disk.partitions.push_back({.id = 11, .start = 2048, .length = 4096, .number = 1, .kind = zarn::kKindFat32,
                               .root = dir_ / "esp"});
    disk.partitions.push_back({.id = 12, .start = 8192, .length = 4096, .number = 2, .index = 1,
                               .root = dir_ / "other"});
    disk.partitions.push_back({.id = 13, .start = 16384, .length = 4096, .number = 3, .index = 2});  // does not mount
    model_->computers = {testkit::FakeComputer{.id = 1, .disks = {disk}}};
    workspace_ = testkit::MakeFakeWorkspace(model_);
    disk_ = workspace_->GetComputers()->Get()->GetDisks()->Get();
    layout_ = zarn::CreateGrubLayout(disk_, nullptr);
  }

  std::shared_ptr<partition_info> Esp() { return disk_->GetPartitionByNumber(0, 1); }
  std::shared_ptr<partition_info> Other() { return disk_->GetPartitionByNumber(0, 2); }

  // Opens EFI/x below the partition's root; the root is kept for the test.
  std::unique_ptr<i_dir> Folder(const std::shared_ptr<partition_info>& partition) {
    root_ = partition->OpenRootDirectory(false);
    std::unique_ptr<i_dir> efi(root_->OpenDir(u"EFI"));
    return std::unique_ptr<i_dir>(efi ? efi->OpenDir(u"x") : nullptr);
  }

  testkit::TempDir dir_;
  std::shared_ptr<testkit::FakeModel> model_;
  std::shared_ptr<zarn::computers_workspace> workspace_;
  std::shared_ptr<zarn::disk_info> disk_;
  std::shared_ptr<zarn::GrubLayout> layout_;
  std::unique_ptr<i_dir> root_;
};

TEST_F(UefiFactories, TheLoaderFileDecidesTheKind) {
  enum Kind { kNone, kLegacy, kGrub2, kELilo };
  const struct {
    const char* name;
    std::vector<const char*> files;  // in EFI/x; "*" marks a real GRUB 2 image
    Kind kind;
    const char* loader;      // the file found
    const char* config;      // the loader's configuration path
  } cases[] = {
      {"GRUB before ELILO", {"grubx64.efi*", "elilo.efi", "elilo.conf"}, kGrub2, "grubx64.efi", "EFI/x/grub.cfg"},
      {"grub.conf beside it: GRUB legacy", {"grubx64.efi", "grub.conf"}, kLegacy, "grubx64.efi", "EFI/x/grub.conf"},
      {"grub.efi alone", {"grub.efi*"}, kGrub2, "grub.efi", "EFI/x/grub.cfg"},
      {"ELILO with its configuration", {"elilo.efi", "elilo.conf"}, kELilo, "elilo.efi", "EFI/x/elilo.conf"},
      {"ELILO without it", {"elilo.efi"}, kELilo, "elilo.efi", "EFI/x/elilo.conf"},
      {"32-bit GRUB 2", {"grubia32.efi*"}, kGrub2, "grubia32.efi", "EFI/x/grub.cfg"},
      {"32-bit GRUB legacy", {"grubia32.efi", "grub.conf"}, kLegacy, "grubia32.efi", "EFI/x/grub.conf"},
      {"no loader", {"grub.conf", "shimx64.efi"}, kNone, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir_ / "esp" / "EFI" / "x";
    fs::remove_all(dir_ / "esp" / "EFI");
    fs::create_directories(folder);
    testkit::WriteFile(folder / "grub.cfg", "set timeout=1\n");
    for (std::string file : c.files) {
      if (file.back() == '*') {
        file.pop_back();
        fs::copy_file(GrubImage() / "grub.efi", folder / file);
      } else {
        testkit::WriteFile(folder / file, "not a loader");
      }
    }
    std::unique_ptr<i_dir> directory = Folder(Esp());
    ASSERT_NE(directory, nullptr);
    zarn::UefiLoaderFile found;
    const bool recognised = zarn::FindUefiLoaderFile(Esp(), *directory, found);
    ASSERT_EQ(recognised, c.kind != kNone);
    if (!recognised) {
      EXPECT_EQ(zarn::GrubLoader::Create(layout_, Esp(), *directory, nullptr), nullptr);
      continue;
    }
    EXPECT_EQ(zarn::WideToNarrow(found.directory), "EFI/x/");
    EXPECT_EQ(zarn::WideToNarrow(found.loader), c.loader);
    EXPECT_EQ(static_cast<int>(found.kind), c.kind - 1);

    testkit::TraceRecorder trace;
    Common::Error error;
    std::shared_ptr<zarn::GrubLoader> loader = zarn::GrubLoader::Create(layout_, Esp(), *directory, &error);
    ASSERT_NE(loader, nullptr) << zarn::WideToNarrow(error.GetText());
    EXPECT_EQ(loader->GetConfigPath(), c.config);
    EXPECT_EQ(testkit::PartitionIdOf(loader->GetBootPartition()), 11u);
    ASSERT_EQ(trace.lines.size(), 1u);
    EXPECT_EQ(trace.lines[0].text.rfind(u"Detected GRUB 2 EFI loader on disk '", 0), 0u);  // for every kind

    std::shared_ptr<zarn::ESPFixer> fixer;
    EXPECT_NE(zarn::CommonUefiActivator::Create(layout_, Esp(), *directory, fixer), nullptr);
    EXPECT_EQ(fixer, nullptr);
  }
}

// A folder of another volume than the ESP gives nothing, even with a loader.
TEST_F(UefiFactories, AFolderOffTheEspGivesNothing) {
  fs::copy_file(GrubImage() / "grub.efi", dir_ / "other" / "EFI" / "x" / "grubx64.efi");
  std::unique_ptr<i_dir> directory = Folder(Other());
  ASSERT_NE(directory, nullptr);
  zarn::UefiLoaderFile found;
  EXPECT_FALSE(zarn::FindUefiLoaderFile(Esp(), *directory, found));
  std::shared_ptr<zarn::ESPFixer> fixer;
  EXPECT_EQ(zarn::CommonUefiActivator::Create(layout_, Esp(), *directory, fixer), nullptr);
  EXPECT_EQ(fixer, nullptr);
}

// A GRUB 2 loader that does not read: the loader factory names the failure
// in the caller's chain, the activator factory traces it and hands out the
// GRUB 2 fixer of the same loader.
TEST_F(UefiFactories, AnUnreadableLoaderGivesAFixer) {
  fs::create_directories(dir_ / "esp" / "EFI" / "x");
  testkit::WriteFile(dir_ / "esp" / "EFI" / "x" / "grubx64.efi", std::string(4096, 'M'));
  std::unique_ptr<i_dir> directory = Folder(Esp());
  Common::Error error;
  EXPECT_EQ(zarn::GrubLoader::Create(layout_, Esp(), *directory, &error), nullptr);
  EXPECT_EQ(error.GetCode(), Msg::Id::GrubLoaderDetectFailed);
  EXPECT_EQ(error.GetText(), u"Failed to detect GRUB loader.");
  EXPECT_EQ(zarn::GrubLoader::Create(layout_, Esp(), *directory, nullptr), nullptr);

  testkit::TraceRecorder trace;
  std::shared_ptr<zarn::ESPFixer> fixer = std::make_shared<zarn::Grub1::RhelEspFixer>(Esp());
  EXPECT_EQ(zarn::CommonUefiActivator::Create(layout_, Esp(), *directory, fixer), nullptr);
  auto* grub2 = dynamic_cast<zarn::Grub2::Grub2EspFixer*>(fixer.get());
  ASSERT_NE(grub2, nullptr);
  EXPECT_EQ(grub2->GetLoaderFileName(), u"EFI/x/grubx64.efi");
  ASSERT_EQ(trace.errors.size(), 1u);
  EXPECT_EQ(trace.errors[0].level, 4);
  EXPECT_EQ(trace.errors[0].error.GetText(), u"Failed to detect GRUB activator.");
}

// The ELILO activator and fixer: the loader named from the configuration's
// path, the descriptions, what makes the fixer apply.
TEST_F(UefiFactories, ELiloActivation) {
  const struct {
    const char* name;
    std::u16string config;
    std::vector<const char*> files;  // on the target ESP
    std::u16string loader;           // the fixer's loader path
    std::u16string description;
    bool placed;  // EFI/Boot/bootx64.efi made
  } cases[] = {
      {"a vendor folder", u"EFI\\redhat\\elilo.conf", {"EFI/redhat/elilo.efi", "EFI/redhat/elilo.conf"},
       u"EFI\\redhat\\elilo.efi", u"redhat ELILO Loader", true},
      {"configuration missing on the target", u"EFI\\redhat\\elilo.conf", {"EFI/redhat/elilo.efi"},
       u"EFI\\redhat\\elilo.efi", u"redhat ELILO Loader", false},
      {"another configuration name", u"EFI\\redhat\\boot.conf", {"EFI/redhat/elilo.efi", "EFI/redhat/boot.conf"},
       u"", u"ELILO Loader", false},
      {"no EFI in the path (case counts)", u"efi\\redhat\\elilo.conf", {"efi/redhat/elilo.efi", "efi/redhat/elilo.conf"},
       u"efi\\redhat\\elilo.efi", u"ELILO Loader", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* top : {"EFI", "efi"}) fs::remove_all(dir_ / "esp" / top);
    fs::create_directories(dir_ / "esp" / "EFI");
    for (const char* file : c.files) {
      fs::create_directories((dir_ / "esp" / file).parent_path());
      testkit::WriteFile(dir_ / "esp" / file, file);
    }
    zarn::Lilo::ELiloEspFixer fixer(Esp(), c.config);
    EXPECT_EQ(fixer.GetLoaderFileName(), c.loader);
    EXPECT_EQ(fixer.GetBootEntryDescription(), c.description);
    auto activator = zarn::CreateELiloUefiActivator(layout_, Esp(), c.config);
    EXPECT_EQ(testkit::PartitionIdOf(activator->GetBootPartition()), 11u);
    EXPECT_TRUE(activator->Activate(Esp()).IsOk());
    EXPECT_EQ(fs::exists(dir_ / "esp" / "EFI" / "Boot" / "bootx64.efi"), c.placed);
  }
  // Characters above 0xFF keep their low byte in the configuration's path.
  zarn::Lilo::ELiloUefiLoader loader(layout_, Esp(), u"EFI\\\u0141\\elilo.conf");
  EXPECT_EQ(loader.GetConfigPath(), "EFI\\\x41\\elilo.conf");
}

// GRUB legacy's activation is the Red Hat fixer on the target: nothing to do
// without \EFI\redhat\grub.efi, a failure named after the loader when the
// target does not mount.
TEST_F(UefiFactories, GrubLegacyActivation) {
  fs::create_directories(dir_ / "esp" / "EFI" / "x");
  testkit::WriteFile(dir_ / "esp" / "EFI" / "x" / "grub.efi", "legacy");
  testkit::WriteFile(dir_ / "esp" / "EFI" / "x" / "grub.conf", "default=0\n");
  std::unique_ptr<i_dir> directory = Folder(Esp());
  std::shared_ptr<zarn::ESPFixer> fixer;
  auto activator = zarn::CommonUefiActivator::Create(layout_, Esp(), *directory, fixer);
  ASSERT_NE(activator, nullptr);
  EXPECT_EQ(activator->GetConfigPath(), "EFI/x/grub.conf");
  EXPECT_TRUE(activator->Activate(Esp()).IsOk());
  EXPECT_FALSE(fs::exists(dir_ / "esp" / "EFI" / "Boot"));
  const Common::Error error = activator->Activate(disk_->GetPartitionByNumber(0, 3));
  EXPECT_EQ(error.GetCode(), Msg::Id::GrubEfiActivateFailed);
  EXPECT_EQ(error.GetText().rfind(u"Failed to activate GRUB EFI loader.\nDisk '", 0), 0u);
  ASSERT_NE(error.Head()->cause, nullptr);
  EXPECT_EQ(error.Head()->cause->messageId, 0x39000Eu);
}

TEST_F(UefiFactories, VendorFolders) {
  const struct {
    std::u16string path;
    std::u16string vendor;
  } cases[] = {
      {u"EFI\\redhat\\elilo.efi", u"redhat"}, {u"EFI/debian/grubx64.efi", u"debian"},
      {u"\\EFI\\distro\\grubx64.efi", u"distro"}, {u"boot/grubx64.efi", u""},
      {u"EFI\\", u""}, {u"EFI\\grubx64.efi", u""}, {u"EFI\\\\x\\a.efi", u""}, {u"efi\\debian\\a.efi", u""},
  };
  for (const auto& c : cases) EXPECT_EQ(zarn::VendorDirectoryOf(c.path), c.vendor) << zarn::WideToNarrow(c.path);
  EXPECT_EQ(zarn::Grub2::Grub2EspFixer(Esp(), u"\\EFI\\distro\\grubx64.efi").GetBootEntryDescription(),
            u"distro GRUB 2 Loader");
  EXPECT_EQ(zarn::Grub2::Grub2EspFixer(Esp(), u"grubx64.efi").GetBootEntryDescription(), u"GRUB 2 Loader");
  EXPECT_EQ(zarn::Grub1::RhelEspFixer(Esp()).GetBootEntryDescription(), u"Red Hat  Boot Loader");
}

// The firmware entry a GRUB 2 fixer makes on the running UEFI machine, as
// efibootmgr reads it from the variables folder CORVANE_EFIVARS names: first
// in BootOrder, moved rather than made twice; a firmware without room for it
// still gets the default loader; without the folder nothing is written.
TEST_F(UefiFactories, TheGrub2FixerMakesAFirmwareEntry) {
  Platform::SetProcessTokenForTesting(true);
  model_->computers[0].firmwareType = 1;
  model_->computers[0].disks[0].partitions[0].guid = testkit::GuidOfText("4b3c2d1e-6f5a-4b7c-8d9e-a0b1c2d3e4f5");
  fs::create_directories(dir_ / "esp" / "EFI" / "debian");
  fs::copy_file(GrubImage() / "grub.efi", dir_ / "esp" / "EFI" / "debian" / "grubx64.efi");
  testkit::EfiVarFolder vars;
  vars.Write("Boot0000", 7, testkit::ReadFile(testkit::SourceDir() / "fuzz" / "corpus" / "efi_load_option" /
                                              "mbr"));
  vars.Write("BootOrder", 7, testkit::BootOrderBytes({0}));
  zarn::Grub2::Grub2EspFixer fixer(Esp(), u"EFI/debian/grubx64.efi");

  const std::string node = "HD(1,GPT,4b3c2d1e-6f5a-4b7c-8d9e-a0b1c2d3e4f5,0x800,0x1000)/File(\\EFI\\debian\\grubx64.efi)";
  auto check = [&](const std::vector<std::uint16_t>& order) {
    const testkit::RunResult run = vars.Efibootmgr({"-v"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const testkit::EfibootmgrListing listing = testkit::ParseEfibootmgr(run.out);
    ASSERT_EQ(listing.entries.size(), 2u) << run.out;
    const testkit::EfibootmgrEntry* entry = listing.Find(1);
    ASSERT_NE(entry, nullptr) << run.out;
    EXPECT_EQ(entry->description, "debian GRUB 2 Loader");
    EXPECT_EQ(entry->devicePath.rfind(node, 0), 0u) << entry->devicePath;
    EXPECT_EQ(listing.bootOrder, order);
  };
  ASSERT_TRUE(fixer.Fix().IsOk());
  check({1, 0});
  EXPECT_TRUE(fs::exists(dir_ / "esp" / "EFI" / "Boot" / "bootx64.efi"));
  // The same entry again is moved to the head, not made a second time.
  vars.Write("BootOrder", 7, testkit::BootOrderBytes({0, 1}));
  ASSERT_TRUE(fixer.Fix().IsOk());
  check({1, 0});

  // A firmware with no room left: the entry is not made, the default loader is.
  fs::remove_all(dir_ / "esp" / "EFI" / "Boot");
  fs::remove(vars.File("Boot0001"));
  vars.Write("BootOrder", 7, testkit::BootOrderBytes({0}));
  const auto full = vars.Snapshot();
  efivars::test::ForceStatus("NtSetSystemEnvironmentValueEx", 0xC0000454);
  EXPECT_TRUE(fixer.Fix().IsOk());
  efivars::test::Reset();
  EXPECT_EQ(vars.Snapshot(), full);
  EXPECT_TRUE(fs::exists(dir_ / "esp" / "EFI" / "Boot" / "bootx64.efi"));

  // Without CORVANE_EFIVARS the machine has no firmware variables to write.
  fs::remove_all(dir_ / "esp" / "EFI" / "Boot");
  {
    testkit::ScopedEnv none("CORVANE_EFIVARS", "");
    EXPECT_TRUE(fixer.Fix().IsOk());
  }
  EXPECT_EQ(vars.Snapshot(), full);
  EXPECT_TRUE(fs::exists(dir_ / "esp" / "EFI" / "Boot" / "bootx64.efi"));
}

}  // namespace grub_efi_factory_test
