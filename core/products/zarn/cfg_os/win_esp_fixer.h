// The Windows fixers of the EFI system partition: when a GPT disk keeps its
// ESP through the commit, the Windows Boot Manager on it (or, where a PC
// maker replaced or accompanied it, the maker's recovery loader) gets its
// firmware boot entry and, when the firmware has no default loader yet, is
// copied to EFI\Boot as the removable-media loader.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/products/zarn/cfg_os/esp_fixer.h"

namespace zarn {

// The Windows Boot Manager, \EFI\MICROSOFT\BOOT\BOOTMGFW.EFI, first in the
// boot order, with the boot manager's load-option data.
class WinESPFixer : public ESPFixerBase {
 public:
  explicit WinESPFixer(std::shared_ptr<partition_info> esp) : ESPFixerBase(std::move(esp)) {}

  Common::Error IsFixAvailable(bool& available) override;
  // Entries for the custom-placed Windows loaders too; a firmware that
  // refuses its variables is traced, not a failure.
  Common::Error CreateBootEntry() override;
  // A copy of the loader as EFI\Boot\bootx64.efi.
  Common::Error FixDefaultBootPlacement() override;

  virtual std::u16string GetLoaderPath();
  virtual std::uint32_t GetBootOrderPlacement() { return kBootFirst; }
  virtual std::u16string GetBootEntryDescription() { return u"Windows Boot Manager"; }
  virtual std::vector<std::uint8_t> GetOptionalData();
};

// A PC maker's recovery loader: "LrsBootMgr.efi" in EFI\Microsoft\Boot or
// "lenovookr.efi" in EFI\Boot; second in the boot order, no load-option data.
class LrsESPFixer : public WinESPFixer {
 public:
  LrsESPFixer(std::shared_ptr<partition_info> esp, std::u16string directory, std::u16string loader)
      : WinESPFixer(std::move(esp)), directory_(std::move(directory)), loader_(std::move(loader)) {}

  std::u16string GetLoaderPath() override;
  std::uint32_t GetBootOrderPlacement() override { return kBootSecond; }
  std::u16string GetBootEntryDescription() override { return u"Lenovo Recovery System"; }
  std::vector<std::uint8_t> GetOptionalData() override { return {}; }

 private:
  std::u16string directory_;
  std::u16string loader_;
};

// Runs the first fixer of its list whose loader is there.
class FirstAvailableESPFixerComposite : public ESPFixer {
 public:
  Common::Error Fix() override;
  Common::Error IsFixAvailable(bool& available) override;
  // The first available fixer (none: success, empty); a failed test ends
  // the search.
  virtual Common::Error FindFirstAvailable(std::shared_ptr<ESPFixer>& fixer);
  void AddFixer(std::shared_ptr<ESPFixer> fixer) { fixers_.push_back(std::move(fixer)); }

 private:
  std::vector<std::shared_ptr<ESPFixer>> fixers_;
};

// The 136-byte load-option data of the Windows Boot Manager's entry.
std::vector<std::uint8_t> WindowsBootManagerOptionalData();

// The ESP's Microsoft boot folder `msboot` is managed by the maker's
// recovery: no bootmgfw.efi in it, and LrsBootMgr.efi in it or
// lenovookr.efi in EFI\Boot.
bool IsLrsLoaderDirectory(i_dir& efi, i_dir& msboot);

}  // namespace zarn
