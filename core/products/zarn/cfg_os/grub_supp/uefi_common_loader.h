// The bases of the loaders and activators that live as files in a folder of
// the EFI system partition: a loader answers from its GRUB layout's disk and
// opens partitions for reading; the derived loaders tell their boot
// partition and configuration. The activator's own step changes nothing;
// derived activators run it first and then do their work.
#pragma once

#include <memory>
#include <string>

#include "core/products/zarn/cfg_os/esp_fixer.h"
#include "core/products/zarn/cfg_os/grub_supp/grub_internal.h"

namespace zarn {

class CommonUefiLoader : public GrubLoader {
 public:
  explicit CommonUefiLoader(std::shared_ptr<GrubLayout> layout) : layout_(std::move(layout)) {}
  std::shared_ptr<disk_info> GetDisk() override { return layout_->GetDisk(); }
  bool HasBootPartition() override { return true; }
  PartitionMounter& GetPartitionMounter() override { return ROPartitionMounter::Instance(); }
  const std::shared_ptr<GrubLayout>& Layout() const { return layout_; }

 private:
  std::shared_ptr<GrubLayout> layout_;
};

// A loader whose configuration lies on the ESP beside it (GRUB legacy,
// ELILO): the ESP is its boot partition.
class EspConfigLoader : public CommonUefiLoader {
 public:
  EspConfigLoader(std::shared_ptr<GrubLayout> layout, std::shared_ptr<partition_info> esp, std::u16string configPath)
      : CommonUefiLoader(std::move(layout)), esp_(std::move(esp)), configPath_(std::move(configPath)) {}
  std::shared_ptr<partition_info> GetBootPartition() override { return esp_; }
  // The configuration's path, each character cut to its low byte.
  std::string GetConfigPath() override;

 private:
  std::shared_ptr<partition_info> esp_;
  std::u16string configPath_;
};

class CommonUefiActivator : public DelegatedGrubActivator {
 public:
  explicit CommonUefiActivator(std::shared_ptr<CommonUefiLoader> loader);
  Common::Error Activate(const std::shared_ptr<partition_info>& target) override;

  // The activator of the loader in `directory` of the ESP; empty without a
  // known loader file there. When the loader cannot be read, the failure
  // goes to the trace (level 4) and `fixer` gets the ESP fixer of the
  // loader's kind, which still repairs the default loader and firmware
  // entry. `fixer` is cleared first.
  static std::shared_ptr<GrubActivator> Create(const std::shared_ptr<GrubLayout>& layout,
                                               const std::shared_ptr<partition_info>& esp, i_dir& directory,
                                               std::shared_ptr<ESPFixer>& fixer);
};

// ---------------------------------------------------------------- loader files

enum class UefiLoaderKind { kGrubLegacy = 0, kGrub2 = 1, kELilo = 2 };

struct UefiLoaderFile {
  std::u16string directory;  // relative to the ESP's root, ending with a separator
  std::u16string loader;     // "grubx64.efi", "grub.efi", "elilo.efi" or "grubia32.efi"
  std::u16string config;     // "grub.conf" or "elilo.conf"
  UefiLoaderKind kind = UefiLoaderKind::kGrub2;
};

// The first known loader file of `directory` (grubx64.efi, grub.efi,
// elilo.efi, grubia32.efi), when the directory lies on the ESP. The kind:
// ELILO for elilo.efi, GRUB legacy when grub.conf lies beside a GRUB loader,
// GRUB 2 otherwise.
bool FindUefiLoaderFile(const std::shared_ptr<partition_info>& esp, i_dir& directory, UefiLoaderFile& found);

}  // namespace zarn
