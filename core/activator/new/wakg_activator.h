// The activator as the boot restore reaches it (zarn::WakgActivator): the
// intactness check through the loader directory, the boot partition behind
// the MBR record, and the re-activation. The program installs it at start-up.
#pragma once

#include <memory>

#include "core/products/zarn/cfg_os/wakg_activation.h"

namespace LoaderActivator {

// True when the loader of the kind reaches its files: on a machine whose
// firmware boot variables can be read, the UEFI side alone decides (a
// "WAKG" boot entry, or a boot menu beside the fallback loader on the EFI
// system partition that reads); otherwise kind 0 needs "kqz.dat", kinds 1
// and 2 the boot manager's file set, through the loader's own maps.
bool CheckLoaderActivation(const std::shared_ptr<zarn::computer_info>& computer, std::uint32_t kind);
bool HasWakgBootEntry();
bool IsUefiLoaderActivated(const std::shared_ptr<zarn::computer_info>& computer);

std::shared_ptr<zarn::WakgActivator> CreateWakgActivator();

}  // namespace LoaderActivator
