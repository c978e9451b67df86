// WIMBoot after partitions moved: a Windows in WIMBoot form takes its system
// files from WIM archives that its volume's
// "System Volume Information/WimOverlay.dat" registers together with the
// partition each archive lies on (GPT: partition and disk GUIDs; MBR:
// partition start and disk signature). When the commit moved or copied an
// archive's partition, the registration is rewritten to name it as it is
// now, or Windows does not start.
//
// The file is rewritten only when an entry changes, compact (records in
// entry order, no gaps), through the safe writer: until the new file is
// whole, the old one keeps its bytes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/file/dir.h"
#include "core/file/wim/wim_overlay.h"
#include "core/include/zarn/disk_model.h"

namespace zarn {

class boot_restore_impl;

// The WIMBoot registration of the Windows on `partition` (current model).
// Success without WimOverlay.dat. 0x600000 "Failed to mount volume '{0}'.";
// 0x390048 the file does not parse; 0x600003 no earlier state of the
// partition, or no current partition for an archive's; 0x390041 an
// archive's partition not found before the commit; 0x39000B an entry that
// would change while the Windows is not on a GPT disk; 0x390049 / 0x39004A
// the file not opened / not written (it keeps its bytes then).
Common::Error FixWimboot(boot_restore_impl& driver, const std::shared_ptr<partition_info>& partition);

// Sets the entry's identity to `current` (the partition holding the archive
// now); true when that changed it. GPT: both GUIDs and table kind 0; MBR:
// start and signature in the low bytes (the rest kept) and table kind 1.
bool UpdateWimOverlayEntryIdentity(const std::shared_ptr<partition_info>& current, Wim::WimOverlayEntry& entry);

// The partition that `source` (which held an archive before the commit)
// is now: among those restored from it, the first on `disk`, else the
// first; with none restored from it, the partition itself.
std::shared_ptr<partition_info> FindCurrentWimPartition(boot_restore_impl& driver,
                                                        const std::shared_ptr<partition_info>& source,
                                                        const std::shared_ptr<disk_info>& disk);

// The file's bytes, compact: the header as read, the heads, then each
// record with its path and one NUL, the lengths and offsets made to agree.
std::vector<std::uint8_t> BuildWimOverlayFile(const Wim::WofHeader& header,
                                              const std::vector<Wim::WimOverlayEntry>& entries);
// Replaces the file in `folder` ("System Volume Information") with those
// bytes through the safe writer.
Common::Error WriteWimOverlayFile(const Wim::WofHeader& header, const std::vector<Wim::WimOverlayEntry>& entries,
                                  o_dir& folder);

}  // namespace zarn
