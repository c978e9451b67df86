// Ties a partition's volume handler to the partition's extent again after a
// resize or a move changed that extent on the disk.
#pragma once

#include <cstdint>

// Drops the partition's volume handler and lets the computer tie the
// platform's current volume to it again, locked as the old one was; true
// when the partition then has no volume of the platform or one that covers
// exactly its extent, and keeps its locks.
bool DaRebindVolume(std::uint64_t holderId);

// The same for a partition whose volume handler no longer covers its extent
// (a resize or move just wrote it), after the system read the disk's table
// again; true when it needed nothing.
bool DaRebindMovedVolume(std::uint64_t holderId);
