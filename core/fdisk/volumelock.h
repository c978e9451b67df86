// Locking the volumes of a whole disk, with progress.
#pragma once

#include <cstdint>

class stddisk;
class holder;

using HolderFilter = bool (*)(holder* h, void* data);

// Locks every accepted volume of the disk; with flags bit 0 the first failure
// unlocks the volumes locked so far and answers false.
bool LockVolumesOfDisk(stddisk* disk, std::uint32_t flags, const bool* stop, bool silent, HolderFilter filter,
                       void* data);
// Unlocks the accepted volumes before `stopAt` (all of them without one).
void UnlockVolumesUpTo(stddisk* disk, std::uint32_t flags, HolderFilter filter, void* data, holder* stopAt);
// The holders of the disk whose volume holds no lock.
std::uint32_t CountUnlockedVolumes(stddisk* disk);
// Unlocks (flags as holder::UnlockVolume) the volume of every holder and
// the table volume of every table holder of every disk of the model.
void UnlockAllVolumes(std::uint32_t flags);
