// The firmware boot entries after a commit: every Boot#### entry whose
// hard-drive node named a partition that changed identity (an MBR partition
// renumbered, a copy with a new GUID) is pointed at the partition as it is
// now; an entry whose loader file is gone from that partition is deleted;
// the entries of partitions that no longer exist are deleted, but only those
// recorded before the repair began, so that entries the Windows repairs make
// afterwards are never touched.
//
// A partition that only moved keeps its number (MBR) or GUID (GPT), which is
// all the firmware matches on, so its entries stay as they are.
//
// Only the running machine's partitions are looked at: firmware entries
// belong to it, and an archive's copy of its disk carries the same
// signatures and numbers. A machine without firmware boot variables (BIOS)
// has nothing to record or update.
#pragma once

#include <cstdint>
#include <memory>
#include <set>

#include "core/common/error.h"
#include "core/include/zarn/disk_model.h"

namespace zarn {

class boot_restore_impl;

// Records the numbers of all firmware boot entries in the driver's set
// (emptied first). 0x390016 with the cause when they cannot be listed.
[[nodiscard]] Common::Error ObtainBootEntriesBeforeRestore(boot_restore_impl& driver);

// Numbers of the entries one pass has rewritten or deleted. An entry names
// one partition of the layout before the commit; once re-pointed it names
// the layout after, and matching it again against the layout before would
// take it for the entry of whatever partition had that number then (a
// renumbered partition's entry for that of a deleted one), so a pass
// changes each entry once at most.
using HandledBootEntries = std::set<std::uint16_t>;

// The entries of one partition that changed: `source` as it was, `current`
// as it is. 0x390016 with the cause on the first failure (what was changed
// stays), 0x39000E when the current partition does not mount.
[[nodiscard]] Common::Error ModifyBootVariables(boot_restore_impl& driver, const std::shared_ptr<partition_info>& source,
                                                const std::shared_ptr<partition_info>& current,
                                                HandledBootEntries* handled = nullptr);
// Deletes the recorded entries that named a partition that is gone.
[[nodiscard]] Common::Error DeleteBootVariables(boot_restore_impl& driver,
                                                const std::shared_ptr<partition_info>& source,
                                                HandledBootEntries* handled = nullptr);

// The pass: changed partitions of the current model, then deleted
// partitions of the source model; the first failure ends it.
[[nodiscard]] Common::Error UpdateBootVariables(boot_restore_impl& driver);

}  // namespace zarn
