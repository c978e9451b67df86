// Ties a partition's volume handler to the partition's extent again after a
// resize or a move changed that extent on the disk.
#pragma once

#include <cstdint>

// Drops the partition's volume handler and lets the computer tie the
// platform's current volume to it again; true when the partition then has
// no volume of the platform or one that covers exactly its extent.
bool DaRebindVolume(std::uint64_t holderId);

// The same for a partition whose volume handler no longer covers its extent
// (a resize or move just wrote it), keeping the locks the old volume held;
// true when it needed nothing or its volume now covers the extent, locked
// as before.
bool DaRebindMovedVolume(std::uint64_t holderId);
