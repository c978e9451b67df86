// Mounting a partition of the disk model with the engine's own file-system
// drivers: the probe chain that tries each driver on a volume and keeps the
// first that accepts it, and the process-wide map of mounted drivers, so that
// every caller of one volume shares one driver and one set of caches while
// anybody uses it.
#pragma once

#include <cstdint>
#include <string>

#include "core/file/dir.h"
#include "core/file/filesys/filesys.h"
#include "core/file/filesys/probe.h"

// The drivers of the chain, in the order they are tried.
enum class ProbeSlot : int { kFat = 0, kNtfs, kRefs, kExt, kXfs, kHfsPlus, kCount };

// Installs the factory of a slot (null empties it). The FAT slot holds the
// FAT driver from the start; the others stay empty until their drivers
// install themselves.
void SetProbeFactory(ProbeSlot slot, DriverFactory factory);

// Bits of MountProbeChain's flags.
inline constexpr std::uint32_t kProbeReduced = 1;  // leave out the ReFS and XFS drivers

// Tries the drivers on the volume; the first one that accepts it, or null.
// Without a first sector in the arguments, it is read first; when that read
// fails no driver is tried.
FileSystemDriver* MountProbeChain(const ProbeArguments& arguments, std::uint32_t flags);
FileSystemDriver* MountProbeChainFull(const ProbeArguments& arguments);
FileSystemDriver* MountProbeChainReduced(const ProbeArguments& arguments);

// Windows' own file system for a volume path: the directory it opens, or
// null. By default the Windows directory of the path; tests may install
// another (null: Windows serves no volume).
using WindowsVolumeOpener = i_dir* (*)(const std::u16string& path);
void SetWindowsVolumeOpener(WindowsVolumeOpener opener);

// Modes of OpenVolumeDirectory.
inline constexpr int kMountPreferWindows = 0;  // Windows' file system when usable, else an own driver
inline constexpr int kMountOwnDriver = 1;
inline constexpr int kMountWindowsOnly = 2;

struct MountProbeSet {
  FileSystemDriver* (*probe)(const ProbeArguments& arguments);

  // The root directory of the partition whose holder id is `key`, or null;
  // failures are not reported otherwise. An own driver is mounted only after
  // the volume was locked for exclusive use.
  i_dir* OpenVolumeDirectory(std::uint32_t key, int mode) const;

  static const MountProbeSet kFull;
  static const MountProbeSet kReduced;
};

// Writes back every driver still mounted (without deleting it); runs at
// program exit too.
void FlushMountMap();
// The driver mounted for a key, or null (inspection).
FileSystemMountHandler* FindMountedHandler(std::uint32_t key);
