// The fstab patcher: the first field of every etc/fstab entry that names a
// restored partition (by device, label, UUID or partition GUID, each as the
// kernel and blkid read it) is rewritten to name it as it is now. On the
// fstab of a restored system, swap entries also take the restored swap
// partitions in order, and an entry whose device is gone is matched by its
// mount point: "/" only by the system's own root, the others only when one
// partition of the mapping has that role. An entry that matches nothing is
// left exactly as it was. The file is written only when an entry changed,
// through the safe file writer, with a marker line carrying the run's change
// id.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/error.h"
#include "core/file/dir.h"
#include "core/restore_aw/bootability/fstab_config.h"
#include "core/restore_aw/bootability/part_map.h"

namespace RestoreAnywhere {

// Device path -> file-system UUID, from etc/Corvane/fstab_devices.meta.
using FstabDeviceTable = std::map<std::string, std::string>;
FstabDeviceTable ReadFstabDeviceTable(std::string_view text);

// The change id of this run: a random GUID's text, made on first use.
const std::string& FstabChangeId();

// Rewrites one entry; true when its device changed. `swaps` loses the swap
// partition an entry takes. `restoredRoot` allows the fallbacks that only
// make sense for a restored system's own fstab; `ownRoot` is that system's
// root in the mapping (none: "/" is not matched by mount point).
bool FixFstabEntry(PartitionMapping& mapping, FstabEntry& entry, std::vector<std::shared_ptr<PartitionInfo>>& swaps,
                   const std::u16string& diskHint, const FstabDeviceTable& devices, bool restoredRoot,
                   const std::shared_ptr<PartitionInfo>& ownRoot = nullptr);

// etc/fstab under `root` patched; `systemRoot` is the partition `root` is
// the file system of. 0x1D032B "Failed to process the fstab file." over the
// cause (0x1D0323 when there is no fstab).
Common::Error FixFstabFile(i_dir* root, PartitionMapping& mapping,
                           const std::shared_ptr<zarn::partition_info>& systemRoot, bool restoredRoot);

}  // namespace RestoreAnywhere
