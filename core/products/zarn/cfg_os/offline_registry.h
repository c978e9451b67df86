// The registry of every Windows on the repaired computers after a commit:
// the SYSTEM hive's MountedDevices values and volume device keys follow the
// partitions that moved or were copied, boot status is reset, and the maker's
// settings are marked. Hives are opened from their files through the
// inspection context (the running Windows only through its own registry),
// changed in memory and written by one flush; a hive with nothing to change
// is not written.
//
// Which Windows get which repair: MountedDevices values that name a moved
// partition are rewritten in every Windows of the computer (an internal
// Windows that mounts a moved USB partition needs its letter kept);
// bootstat.dat, new volume device keys and the dynamic-disk boot information
// only in a Windows whose system partition lies on a changed disk.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/common/registry/reg_key.h"
#include "core/include/zarn/disk_model.h"
#include "core/products/zarn/cfg_os/boot_restore.h"

namespace zarn {

// The pass: every Windows of every listed computer that is not an archive.
Common::Error FixOfflineRegistries(boot_restore_impl& restore, const ComputerList& computers,
                                   const ChangedDisks& changed);

// Sets "Restored" = 1 in the maker's settings ("Corvane\Tessaly\Settings",
// or below "Wow6432Node\Corvane\") of each Windows NT system of the computer
// for which `affected` answers true about its system partition; the running
// Windows is never marked. A system without that key gets no mark.
void MarkProductRestored(const std::shared_ptr<computer_info>& computer,
                         const std::function<bool(const std::shared_ptr<partition_info>&)>& affected);

// Records the computer's primary dynamic-disk group in "Services\dmio\Boot
// Info\Primary Disk Group" below the control set key ("ID" lower case without
// braces, "Name"), and with `dynamicBoot` sets "Services\dmboot" "Start" = 0
// when that key exists. Nothing without a group. True when it wrote.
bool WriteDynamicDiskBootInfo(const std::shared_ptr<computer_info>& computer, Common::RegKey& controlSet,
                              bool dynamicBoot);

// Volume device instance names: "...Signature%lXOffset%I64XLength%I64X".
struct BasicVolumeName {
  std::uint32_t signature = 0;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};
bool ParseBasicVolumeName(const std::string& name, BasicVolumeName& parsed);
// The name with each field replaced where it differs (upper-case hex).
std::string MakeBasicVolumeName(const std::string& name, const BasicVolumeName& value);

// Copies the device instance key `from` to `to` below the volume key and
// points its "Driver" at a new class instance copied from "0000". Nothing is
// made when the class has no instance "0000". True when it made the key.
bool CloneDeviceKey(Common::RegKey& volumes, Common::RegKey& volumeClass, const std::string& from,
                    const std::string& to);

}  // namespace zarn
