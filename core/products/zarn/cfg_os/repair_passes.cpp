// The repair passes of this program, each at its place in the driver's order
// (cfg_os/boot_restore.h). A pass that is not built yet stays empty and the
// driver skips it:
//
//   scanActivations      the recovery loader's activation on each computer
//   obtainBootEntries    firmware boot entries as they were before the repair
//   updateBootVariables  Boot#### entries that named a changed partition
//   restoreWindows       a copied or restored Windows, for BIOS or UEFI boot
//   markProduct          the maker's "restored" mark of a Windows
//   fixBootStores        boot.ini and BCD entries that named a moved partition
//   restoreActivation    the recovery loader's sector maps after its files moved
//   fixWinRE             WinRE's configuration on UEFI computers
//   fixRegistries        MountedDevices and volume keys of each offline registry
#include "core/products/zarn/cfg_os/boot_restore.h"
#include "core/products/zarn/cfg_os/boot_store_pass.h"
#include "core/products/zarn/cfg_os/boot_variables.h"
#include "core/products/zarn/cfg_os/offline_registry.h"
#include "core/products/zarn/cfg_os/wakg_activation.h"
#include "core/products/zarn/cfg_os/windows_restore.h"
#include "core/products/zarn/cfg_os/winre_config.h"

namespace zarn {

RepairPasses DefaultRepairPasses() {
  RepairPasses passes;
  // Each store that fails is recorded on its own; the pass itself does not fail.
  passes.fixBootStores = [](boot_restore_impl& driver, const std::shared_ptr<computer_info>& computer,
                            const ChangedDisks&) {
    FixComputerNtBootDatabases(driver, computer);
    return Common::Error();
  };
  passes.obtainBootEntries = ObtainBootEntriesBeforeRestore;
  passes.restoreWindows = RestorePartitionBootability;
  passes.updateBootVariables = UpdateBootVariables;
  passes.fixWinRE = FixWinRE;
  passes.scanActivations = [](boot_restore_impl&, const std::shared_ptr<computers_workspace>& workspace) {
    return ScanWakgActivations(workspace);
  };
  passes.restoreActivation = RestoreWakgActivation;
  // Only a Windows whose partition was restored or copied gets the mark.
  passes.markProduct = [](boot_restore_impl& driver, const std::shared_ptr<computer_info>& computer) {
    MarkProductRestored(computer, [&driver](const std::shared_ptr<partition_info>& p) {
      return driver.IsAffectedPartition(p);
    });
    return Common::Error();
  };
  passes.fixRegistries = FixOfflineRegistries;
  return passes;
}

}  // namespace zarn
