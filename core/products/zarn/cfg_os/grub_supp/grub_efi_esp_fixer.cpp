/*
 * Supplies the loader-specific parts of the ESP repair that CommonEspFixer runs: whether the
 * needed files are present, which extra files to copy and how to describe the boot entry. The
 * methods that open the ESP themselves hold the root in a MountedRootHolder and report a failed
 * mount as an error, leaving their answer unset. The two copying hooks of GRUB legacy instead work
 * on directories handed to them.
 */
#include "core/products/zarn/cfg_os/grub_supp/grub_efi_esp_fixer.h"

#include "core/products/zarn/cfg_os/repair_errors.h"
#include "core/products/zarn/os_enum/file_readers.h"
#include "core/products/zarn/os_enum/mounted_partition.h"

namespace zarn {

namespace {

constexpr char16_t kRedHatConfig[] = u"\\EFI\\redhat\\grub.conf";

// Whether the file opens below the root.
bool OpensBelow(i_dir& root, const std::u16string& path) {
  // The reason for a failed open is dropped, so a missing file and an unreadable one both count as
  // not there.
  Common::Error failure;
  return OpenFileBelow(root, path, failure) != nullptr;
}

}  // namespace

namespace Grub2 {

Common::Error Grub2EspFixer::IsFixAvailable(bool& available) {
  MountedRootHolder root(OpenEspRootDir());
  if (!root) return EspCannotOpen(CORVANE_HERE);
  available = OpensBelow(*root.get(), loaderPath_);
  return {};
}

Common::Error Grub2EspFixer::AdditionalFix() {
  MountedRootHolder root(OpenEspRootDir());
  if (!root) return EspCannotOpen(CORVANE_HERE);
  std::unique_ptr<i_dir> boot;
  if (Common::Error e = OpenDefaultEfiBootDir(*root.get(), boot); e.HasError()) return e;
  std::unique_ptr<ri_file> fallback(boot->OpenI(u"fbx64.efi", true));
  // Without fbx64.efi there is nothing to copy and the step succeeds; the failed open is cleared
  // from the directory.
  if (!fallback || fallback->Failed()) {
    boot->ClearError();
    return {};
  }
  // The directory comes as a reading interface, and creating the copy needs the writing one.
  auto* writable = dynamic_cast<o_dir*>(boot.get());
  if (!writable) return EspCannotOpen(CORVANE_HERE);
  if (Common::Error e = CopyFileToStream(*fallback, *writable, u"fallback.efi"); e.HasError()) return e;
  // The file and its folder are closed before the root is released. Release's result is returned,
  // so an error on letting go of the written volume reaches the caller.
  fallback.reset();
  boot.reset();
  return root.Release();
}

std::u16string Grub2EspFixer::GetBootEntryDescription() {
  const std::u16string vendor = GetVendorDirectory();
  return vendor.empty() ? u"GRUB 2 Loader" : vendor + u" GRUB 2 Loader";
}

}  // namespace Grub2

namespace Grub1 {

Common::Error RhelEspFixer::IsFixAvailable(bool& available) {
  MountedRootHolder root(OpenEspRootDir());
  if (!root) return EspCannotOpen(CORVANE_HERE);
  // The loader is useless without its configuration, so both files must open.
  available = OpensBelow(*root.get(), GetLoaderFileName()) && OpensBelow(*root.get(), kRedHatConfig);
  return {};
}

std::uint64_t RhelEspFixer::AdditionalFilesSize(i_dir& root) {
  Common::Error failure;
  std::unique_ptr<ri_file> config = OpenFileBelow(root, kRedHatConfig, failure);
  // The size is read before Failed() is asked, so a failure while getting it also yields 0.
  const std::uint64_t size = config ? config->GetSize() : 0;
  return config && !config->Failed() ? size : 0;
}

Common::Error RhelEspFixer::CopyAdditionalFiles(i_dir& root, i_dir& target, std::vector<std::u16string>& created) {
  Common::Error failure;
  std::unique_ptr<ri_file> config = OpenFileBelow(root, kRedHatConfig, failure);
  if (!config) return EspCannotOpen(CORVANE_HERE);
  // The configuration is read beside the loader under the loader's name.
  std::u16string name = PlacedLoaderName();
  // Swaps the last four characters, ".efi", for ".conf": "bootx64.efi" becomes "bootx64.conf". The
  // placed name must have at least four characters.
  name.replace(name.size() - 4, 4, u".conf");
  return CopyNewFile(*config, target, name, created);
}

}  // namespace Grub1

}  // namespace zarn
