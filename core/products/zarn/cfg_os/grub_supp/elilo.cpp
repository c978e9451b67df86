/*
 * Activates ELILO by running the common EFI activation and then ELiloEspFixer on the target ESP,
 * where the fixer alone decides success.
 */
#include "core/products/zarn/cfg_os/grub_supp/elilo.h"

#include "core/common/message_catalog.h"
#include "core/products/zarn/cfg_os/grub_supp/elilo_esp_fixer.h"
#include "core/products/zarn/cfg_os/grub_supp/grub_efi.h"
#include "messages/core_products_zarn_cfg_os_grub_supp.h"

namespace zarn {

namespace Lilo {

// The base is initialised before configPath_, so the loader gets its copy of the path before the
// argument is moved away.
ELiloUefiActivator::ELiloUefiActivator(std::shared_ptr<GrubLayout> layout, std::shared_ptr<partition_info> esp,
                                       std::u16string configPath)
    : CommonUefiActivator(std::make_shared<ELiloUefiLoader>(std::move(layout), std::move(esp), configPath)),
      configPath_(std::move(configPath)) {}

Common::Error ELiloUefiActivator::Activate(const std::shared_ptr<partition_info>& target) {
  // The base's error is dropped on purpose of the flow: whatever it answers, the fixer still runs
  // and its result is returned, wrapped with this activator and the target.
  static_cast<void>(CommonUefiActivator::Activate(target));
  ELiloEspFixer fixer(target, configPath_);
  Common::Error error = fixer.Fix();
  if (error.IsOk()) return {};
  return ActivationFailed(CORVANE_HERE, Msg::Id::ELiloActivateFailed, Common::LocalizeText(Msg::ELiloActivateFailed),
                          *this, target, error);
}

}  // namespace Lilo

std::shared_ptr<GrubActivator> CreateELiloUefiActivator(std::shared_ptr<GrubLayout> layout,
                                                        std::shared_ptr<partition_info> esp,
                                                        const std::u16string& configPath) {
  return std::make_shared<Lilo::ELiloUefiActivator>(std::move(layout), std::move(esp), configPath);
}

}  // namespace zarn
