// The Mac restore: after partitions moved, the Preboot and Recovery volumes
// of an APFS container name each system volume by a folder named after its
// file-system UUID; a folder naming a replaced volume is renamed to the
// UUID of the volume that replaced it. The helper partitions' boot property
// lists are opened for writing and closed unchanged, and every partition
// gets a boot-cache line in the trace.
#pragma once

#include <memory>

#include "core/common/error.h"
#include "core/include/zarn/disk_model.h"
#include "core/restore_aw/bootability/mapped_objects_finder.h"

namespace RestoreAnywhere {

// Disk style of an APFS container's disk.
inline constexpr std::uint32_t kStyleApfs = 256;
// Volume roles in a partition's file-system options.
inline constexpr std::uint32_t kApfsRolePreboot = 0x80000;
inline constexpr std::uint32_t kApfsRoleRecovery = 0x100000;

// Empty on success; a failure of one partition is logged and the walks go
// on, only a failed walk is returned. The maps are only read.
Common::Error RestoreMacBootability(const DiskMap& disks, const PartitionMap& partitions,
                                    const std::shared_ptr<zarn::computer_info>& computer);

}  // namespace RestoreAnywhere
