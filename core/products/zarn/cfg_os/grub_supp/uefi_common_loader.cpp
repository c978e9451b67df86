#include "core/products/zarn/cfg_os/grub_supp/uefi_common_loader.h"

namespace zarn {

CommonUefiActivator::CommonUefiActivator(std::shared_ptr<CommonUefiLoader> loader)
    : DelegatedGrubActivator(std::move(loader)) {}

// The loader files stay where they are: only the derived activators know
// what in them names the boot partition.
Common::Error CommonUefiActivator::Activate(const std::shared_ptr<partition_info>&) { return {}; }

}  // namespace zarn
