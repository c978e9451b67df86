// What the probe chain hands to every driver factory when it tries the
// drivers on a volume, and the factory's shape. A factory answers a new
// driver, or null when the volume is not its file system.
#pragma once

#include <cstdint>

#include "core/include/fdisk/ver2/simpdisk.h"

class FileSystemDriver;

struct ProbeArguments {
  Fdisk::SimpleDisk* device = nullptr;
  std::uint64_t startSector = 0;
  std::uint64_t sectorCount = 0;
  std::uint32_t cacheKey = 0;
  // The volume's first sector when the chain read it already (null: not read).
  const std::uint8_t* firstSector = nullptr;
  // Two values the device of an archive partition gives its drivers (0
  // otherwise); the first may carry the address of a bitmap.
  std::uintptr_t extra1 = 0;
  std::uint32_t extra2 = 0;
};

using DriverFactory = FileSystemDriver* (*)(const ProbeArguments& arguments);
