// The boot stores the boot restore re-points: after a commit, every boot.ini
// and BCD store on the FAT and NTFS partitions of a computer
// (FixComputerNtBootDatabases, the per-computer pass), and the store a
// Windows restore placed or found beside a loader (FixNtBootDatabase).
//
// Stores are edited through the root of their partition's file system,
// which is flushed ("DMNT") and released after its stores are closed. A
// store whose entries still name the old place after the fix is a failed
// repair: traced and recorded (cfg_os/failed_repairs.h) with a text that
// names the store; a store with nothing to change, naming no partition of
// the changed layout, or of a loader this fix does not know, is not.
#pragma once

#include <memory>

#include "core/common/error.h"
#include "core/include/zarn/disk_model.h"
#include "core/products/zarn/cfg_os/nt_boot.h"

namespace zarn {

class boot_restore_impl;

// GPT type of the EFI system partition, C12A7328-F81F-11D2-BA4B-00A0C93EC93B.
extern const Guid kEspPartitionType;

// Re-points the entries of `store` (on partition `loader`, current model)
// for the Windows on `windows`: when that partition was copied or restored,
// its source's disk is where the entries are resolved and the source is the
// system that a failed entry is replaced for. 0x390014 without a store.
Common::Error FixNtBootDatabase(boot_restore_impl& driver, const std::shared_ptr<nt_boot_parser>& store,
                                const std::shared_ptr<partition_info>& windows,
                                const std::shared_ptr<partition_info>& loader);

// Every store on every FAT and NTFS partition of the computer (current
// model), boot.ini before BCD. Never fails: each store that fails is
// recorded through the driver.
void FixComputerNtBootDatabases(boot_restore_impl& driver, const std::shared_ptr<computer_info>& computer);

}  // namespace zarn
