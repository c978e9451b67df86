// ELILO on the EFI system partition: elilo.efi with elilo.conf in one folder
// of the ESP. The loader answers the ESP and its configuration; activating
// it on an ESP runs the ELILO fixer there (firmware entry and default
// loader). elilo.conf itself is rewritten by the bootability restore.
#pragma once

#include <memory>
#include <string>

#include "core/products/zarn/cfg_os/grub_supp/uefi_common_loader.h"

namespace zarn::Lilo {

class ELiloUefiLoader : public EspConfigLoader {
 public:
  using EspConfigLoader::EspConfigLoader;
};

class ELiloUefiActivator : public CommonUefiActivator {
 public:
  ELiloUefiActivator(std::shared_ptr<GrubLayout> layout, std::shared_ptr<partition_info> esp,
                     std::u16string configPath);
  // The ELILO fixer on the target ESP, with the same configuration path.
  Common::Error Activate(const std::shared_ptr<partition_info>& target) override;

 private:
  std::u16string configPath_;
};

}  // namespace zarn::Lilo

namespace zarn {

std::shared_ptr<GrubActivator> CreateELiloUefiActivator(std::shared_ptr<GrubLayout> layout,
                                                        std::shared_ptr<partition_info> esp,
                                                        const std::u16string& configPath);

}  // namespace zarn
