// The fstab patcher: the first field of every etc/fstab entry that names a
// restored partition (by device, label, UUID or partition GUID) is rewritten
// to name it as it is now. On the fstab of a restored system, swap entries
// also take the restored swap partitions in order, an entry whose device is
// gone is matched by its mount point, and one that matches nothing loses its
// boot-time check. The file is written only when an entry changed, through
// the safe file writer, with a marker line carrying the run's change id.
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

// Rewrites one entry; true when its device or pass number changed. `swaps`
// loses the swap partition an entry takes. `restoredRoot` allows the
// fallbacks that only make sense for a restored system's own fstab.
bool FixFstabEntry(PartitionMapping& mapping, FstabEntry& entry, std::vector<std::shared_ptr<PartitionInfo>>& swaps,
                   const std::u16string& diskHint, const FstabDeviceTable& devices, bool restoredRoot);

// etc/fstab under `root` patched. 0x1D032B "Failed to process the fstab
// file." over the cause (0x1D0323 when there is no fstab).
Common::Error FixFstabFile(i_dir* root, PartitionMapping& mapping, const std::u16string& diskHint, bool restoredRoot);

}  // namespace RestoreAnywhere
