// The ESP fixers of GRUB and ELILO loaders on FAT volumes that mkfs.fat makes
// and mtools fills, inside GPT images the engine sees through a drive table;
// the volumes are read back with mtools and checked with fsck.fat: the loader
// placed as the default loader (bootia32.efi for a 32-bit one), the shim's
// fallback, the Red Hat configuration, the ELILO folder without its
// subfolders, and an ESP too small for the ELILO files left as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/da_api/tests/facade_fixture.h"
#include "core/da_api/zarn/zarn_da/da1_model.h"
#include "core/products/zarn/cfg_os/grub_supp/elilo.h"
#include "core/products/zarn/cfg_os/grub_supp/grub_efi_esp_fixer.h"
#include "core/products/zarn/os_enum/file_readers.h"
#include "messages/core_products_zarn_cfg_os_grub_supp_ids.h"
#include "testing/fat_images.h"
#include "testing/fixture_cache.h"
#include "testing/images.h"
#include "testing/testkit.h"

namespace grub_efi_esp_test {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;

// In 512-byte sectors, so the volume begins 1 MiB into the image. The boot sector, the GPT entry,
// both copies and the partition lookup all use this value and have to agree.
constexpr std::uint64_t kStart = 2048;

// Each image file is named after its grub-mkimage format, the name the test later reads it by.
fs::path Images() {
  return testkit::SharedFixture("grub_efi_esp_images", "1", [](const fs::path& folder) {
    for (const char* format : {"x86_64-efi", "i386-efi"}) {
      testkit::RunOk({"grub-mkimage", "-O", format, "-p", "/boot/grub", "-o", (folder / format).string(), "fat"});
    }
  });
}

// Built from the byte range, not from a C string, so zeros inside an EFI image don't cut the
// contents short.
std::string Bytes(const fs::path& file) {
  const std::vector<std::uint8_t> bytes = testkit::ReadFile(file);
  return std::string(bytes.begin(), bytes.end());
}

// The volume must end up holding files plus added and nothing else, so a failing case leaves added
// empty to demand the files it began with.
struct Case {
  const char* name;
  std::uint64_t volumeBytes;
  Files files;                                   // on the ESP before
  std::function<Common::Error(const std::shared_ptr<zarn::partition_info>&)> run;
  Common::MessageId error;                        // 0: success
  Files added;                                    // new files after the run, with their contents
  std::vector<std::string> absent;                // files that must not be there
  std::uint64_t leaveClusters = 0;                // a filler leaves this many clusters free (0: none)
};

// Many small files: their bytes fit the free space, their clusters do not.
Files SmallElilo(std::size_t count) {
  // With a count of 40 this gives 42 files of 369 bytes in all, less than one sector, yet each
  // takes a cluster of its own. Copying them therefore needs far more than the 12 clusters the
  // filler leaves.
  Files files = {{"EFI/redhat/elilo.efi", "elilo"}, {"EFI/redhat/elilo.conf", "image=vmlinuz\n"}};
  for (std::size_t i = 0; i < count; ++i) files["EFI/redhat/initrd" + std::to_string(i)] = "initrd " + std::to_string(i);
  return files;
}

class GrubEfiEsp : public FacadeTest {};

// Three passes share the case index: build every disk image, run the fixers through one workspace,
// then read each volume back. The images all come first because a single drive table names them.
TEST_F(GrubEfiEsp, FixersOnFatVolumes) {
  const std::string x64 = Bytes(Images() / "x86_64-efi");
  const std::string ia32 = Bytes(Images() / "i386-efi");
  // One 3 MiB kernel fits the 5 MiB ESP, but the second copy that activation would put in EFI/Boot
  // does not.
  const std::string kernel(3u << 20, 'k');
  auto grub2 = [](const char16_t* path) {
    return [path](const std::shared_ptr<zarn::partition_info>& esp) { return zarn::Grub2::Grub2EspFixer(esp, path).Fix(); };
  };
  // The configuration's ESP is also the activation target, so the loader files are duplicated on
  // one volume and need room twice.
  auto elilo = [](const std::shared_ptr<zarn::partition_info>& esp) {
    return zarn::CreateELiloUefiActivator(zarn::CreateGrubLayout(esp->GetDisk(), nullptr), esp,
                                          u"EFI\\redhat\\elilo.conf")
        ->Activate(esp);
  };
  // Order matters at the end: the ESP that is too small must stay last but one, since its image is
  // picked by that position for the checksum.
  const std::vector<Case> cases = {
      {"GRUB 2 placed as bootx64.efi", 8u << 20, {{"EFI/debian/grubx64.efi", x64}},
       grub2(u"EFI\\debian\\grubx64.efi"), 0, {{"EFI/Boot/bootx64.efi", x64}}, {}},
      {"the shim's fallback copied", 8u << 20,
       {{"EFI/debian/grubx64.efi", x64}, {"EFI/Boot/bootx64.efi", "shim"}, {"EFI/Boot/fbx64.efi", "fallback"}},
       grub2(u"EFI\\debian\\grubx64.efi"), 0, {{"EFI/Boot/fallback.efi", "fallback"}}, {}},
      {"a 32-bit GRUB 2 placed as bootia32.efi", 8u << 20, {{"EFI/debian/grubia32.efi", ia32}},
       grub2(u"EFI\\debian\\grubia32.efi"), 0, {{"EFI/Boot/bootia32.efi", ia32}}, {"EFI/Boot/bootx64.efi"}},
      {"Red Hat GRUB with its configuration", 8u << 20,
       {{"EFI/redhat/grub.efi", x64}, {"EFI/redhat/grub.conf", "default=0\n"}},
       [](const std::shared_ptr<zarn::partition_info>& esp) { return zarn::Grub1::RhelEspFixer(esp).Fix(); }, 0,
       {{"EFI/Boot/bootx64.efi", x64}, {"EFI/Boot/bootx64.conf", "default=0\n"}}, {}},
      {"the ELILO folder without its subfolders", 8u << 20,
       {{"EFI/redhat/elilo.efi", x64}, {"EFI/redhat/elilo.conf", "image=vmlinuz\n"}, {"EFI/redhat/vmlinuz", "kernel"},
        {"EFI/redhat/old/vmlinuz", "old kernel"}},
       elilo, 0,
       {{"EFI/Boot/bootx64.efi", x64}, {"EFI/Boot/elilo.efi", x64}, {"EFI/Boot/elilo.conf", "image=vmlinuz\n"},
        {"EFI/Boot/vmlinuz", "kernel"}},
       {"EFI/Boot/old/vmlinuz", "EFI/Boot/old"}},
      {"an ESP too small for the ELILO files", 5u << 20,
       {{"EFI/redhat/elilo.efi", x64}, {"EFI/redhat/elilo.conf", "image=vmlinuz\n"}, {"EFI/redhat/vmlinuz", kernel}},
       elilo, Msg::Id::ELiloActivateFailed, {}, {"EFI/Boot"}},
      {"a copy that runs out of clusters removes what it made", 6u << 20, SmallElilo(40), elilo,
       Msg::Id::ELiloActivateFailed, {}, {"EFI/Boot"}, 12},
  };

  // One disk per case, all in one drive table; the ESP's size tells them apart.
  std::string table;
  std::vector<fs::path> images;
  std::map<std::size_t, std::string> fillers;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const fs::path volume = dir_ / ("volume" + std::to_string(i));
    // Each index adds 64 sectors, so the five 8 MiB cases get 16384, 16448, 16512, 16576 and 16640
    // sectors, and no two cases share a length.
    testkit::MakeFat(volume, cases[i].volumeBytes + i * 512 * 64, "ESP", 0, kStart);
    testkit::AddFatFiles(volume, cases[i].files);
    if (cases[i].leaveClusters != 0) {
      const std::vector<std::uint8_t> boot = testkit::ReadBytes(volume, 0, 512);
      // Byte 13 of a FAT boot sector holds the sectors per cluster; a value of 4 gives 2048 bytes.
      const std::uint64_t cluster = std::uint64_t{boot[13]} * 512;
      const auto free = static_cast<std::uint64_t>(testkit::CheckFatCounting(volume).freeClusters);
      // The subtraction below is unsigned and would wrap if the fresh volume had fewer free
      // clusters than the case wants left.
      ASSERT_GT(free, cases[i].leaveClusters);
      // A whole number of clusters, so no partly used one blurs the count: with 3000 free, 2988
      // are filled and 12 remain.
      fillers[i] = std::string((free - cases[i].leaveClusters) * cluster, 'f');
      testkit::AddFatFiles(volume, {{"FILLER.BIN", fillers[i]}});
    }
    const fs::path image = dir_ / ("disk" + std::to_string(i) + ".img");
    // Of the extra 2 MiB, one lies before the partition and one after it, where GPT keeps its
    // backup table.
    testkit::MakeSparseFile(image, fs::file_size(volume) + (2u << 20));
    testkit::WriteGptTable(image, {{kStart, fs::file_size(volume) / 512, "ef00"}});
    testkit::CopyInto(image, kStart * 512, volume);
    images.push_back(image);
    table += "image " + image.string() + " bus=usb\n";
  }
  // Taken before the engine starts, over the whole image and not just the volume.
  const std::string smallSha = testkit::Sha256File(images[images.size() - 2]);
  Drives(table);
  Start();
  auto workspace = zarn::CreateDa1ComputersWorkspace();
  workspace->SetTmpMode();
  std::map<std::uint64_t, std::shared_ptr<zarn::partition_info>> esps;  // by length
  for (auto disks = workspace->GetLocalComputer()->GetDisks(); disks->IsValid(); disks->Next()) {
    // Disks without a partition at this sector are skipped. Equal lengths would overwrite each
    // other here, which the size check below turns into a failure.
    if (auto esp = disks->Get()->GetPartitionByStart(kStart)) esps[esp->GetLength()] = esp;
  }
  ASSERT_EQ(esps.size(), cases.size());

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // The same sector count that went into the GPT entry, hence the key of this case's ESP.
    const std::uint64_t length = fs::file_size(dir_ / ("volume" + std::to_string(i))) / 512;
    ASSERT_EQ(esps.count(length), 1u);
    const Common::Error error = c.run(esps[length]);
    EXPECT_EQ(error.GetCode(), c.error) << zarn::WideToNarrow(error.GetText());
    // The case with a filler passes on byte count and fails only while copying, so the
    // missing-room reason is demanded just of the other failure.
    if (c.error != 0 && c.leaveClusters == 0)
      EXPECT_EQ(error.FindCode(Msg::Id::EspNoRoomForLoaderFiles).GetCode(), Msg::Id::EspNoRoomForLoaderFiles);
  }
  // The test's partitions and workspace are let go before the images are read back.
  esps.clear();
  workspace.reset();

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const fs::path volume = dir_ / ("after" + std::to_string(i));
    testkit::CopyOut(images[i], kStart * 512, fs::file_size(dir_ / ("volume" + std::to_string(i))), volume);
    const testkit::FatCheck check = testkit::CheckFatCounting(volume);
    EXPECT_TRUE(check.ok) << check.output;
    Files expected = c.files;
    // An added path that already existed would replace the old contents. Comparing whole maps also
    // catches stray files and changed ones, such as the shim that must survive beside its new
    // fallback.
    for (const auto& [path, contents] : c.added) expected[path] = contents;
    if (fillers.count(i)) expected["FILLER.BIN"] = fillers[i];
    Files found = testkit::ReadFatFiles(volume);
    // mtools lists the names as stored; the engine's folder is "Boot".
    EXPECT_EQ(found, expected);
    // The maps hold files only, so an empty folder left behind, such as EFI/Boot after a failed
    // copy, shows up just in this listing, whose paths start with a slash.
    for (const std::string& path : c.absent) {
      for (const testkit::FatListing& entry : testkit::ListFat(volume)) EXPECT_NE(entry.path, "/" + path);
    }
  }
  // Stricter than the file comparison: the refusal must come before any write to the disk. The
  // filler case is not held to this, as its copy starts and is then undone.
  EXPECT_EQ(testkit::Sha256File(images[images.size() - 2]), smallSha);
}

}  // namespace grub_efi_esp_test
