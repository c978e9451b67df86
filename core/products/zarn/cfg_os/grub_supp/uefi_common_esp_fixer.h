// The base of the fixers for Linux loaders on the EFI system partition: the
// firmware boot entry of the loader and its copy as the removable-media
// default loader in EFI\Boot, built from what a derived fixer answers (the
// loader's path, the entry's description, the companion files to copy).
//
// The default placement checks the free space first and refuses when the
// loader and its companions do not fit; a copy that fails all the same
// removes every file and folder this run created, so the partition is never
// left with half a loader.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/products/zarn/cfg_os/esp_fixer.h"

namespace zarn {

class CommonEspFixer : public ESPFixerBase {
 public:
  using ESPFixerBase::ESPFixerBase;

  // The loader's firmware entry, first in BootOrder. The firmware having no
  // room for another variable (0x12F000E, 0x12F000B) is traced and counts as
  // success.
  Common::Error CreateBootEntry() override;
  // The loader copied as DefaultLoaderName into EFI\Boot, then the
  // companion files.
  Common::Error FixDefaultBootPlacement() override;
  // bootia32.efi for a 32-bit loader, bootx64.efi for every other one.
  std::u16string DefaultLoaderName() override;

  // Companion files copied beside the default loader; nothing here. Each
  // file made in `target` is added to `created`.
  [[nodiscard]] virtual Common::Error CopyAdditionalFiles(i_dir& root, i_dir& target,
                                                          std::vector<std::u16string>& created);
  // The bytes CopyAdditionalFiles will write; 0 here.
  virtual std::uint64_t AdditionalFilesSize(i_dir& root);
  // The loader's path from the ESP's root.
  virtual std::u16string GetLoaderFileName() = 0;
  virtual std::u16string GetBootEntryDescription() = 0;

  // The name the running placement gives the loader in EFI\Boot.
  const std::u16string& PlacedLoaderName() const { return placedName_; }

  // The folder right below "EFI" in the loader's path ("debian" for
  // EFI/debian/grubx64.efi); empty when there is none.
  std::u16string GetVendorDirectory();

 private:
  std::u16string placedName_ = u"bootx64.efi";
};

// The text of `path` from "EFI" on: the name between the separator after
// the first "EFI" and the next one; empty without both separators or a name.
std::u16string VendorDirectoryOf(const std::u16string& path);

// 0x39000E without text: the ESP, a folder or a loader file does not open.
Common::Error EspCannotOpen(const Common::ErrorLocation& where);

// The folder that holds the file at `path` below the root; null when a
// folder on the way does not open or the path names no file.
std::unique_ptr<i_dir> OpenParentFolder(i_dir& root, const std::u16string& path);

// Copies `source` into a new file `name` of `target` and adds the name to
// `created` when no such file was there before.
[[nodiscard]] Common::Error CopyNewFile(ri_file& source, i_dir& target, const std::u16string& name,
                                        std::vector<std::u16string>& created);

}  // namespace zarn
