// What the ext fuzz targets share: a volume of 4 MiB made of the 1 KiB
// chunks an input names (fuzz/sparse_input_disk.h), and the ext driver probed on it.
#pragma once

#include <cstdint>

#include "core/file/filesys/extfs/extfs.h"
#include "fuzz/memory_disk.h"
#include "fuzz/sparse_input_disk.h"

namespace extfs_fuzz {

inline constexpr std::uint64_t kVolumeBytes = 4 << 20;
inline constexpr std::uint32_t kChunkBytes = 1024;

inline fuzzdisk::DiskBytes VolumeOf(const std::uint8_t* data, std::size_t size) {
  return fuzzdisk::FromChunks(data, size, kVolumeBytes, kChunkBytes);
}

// The driver over the whole disk, or null when it refuses the volume; drivers
// of one key share their cached buffers.
inline FileSystemDriver* ProbeExt(Fdisk::SimpleDisk& disk, std::uint64_t sectors, std::uint32_t cacheKey = 1) {
  ProbeArguments arguments;
  arguments.device = &disk;
  arguments.sectorCount = sectors;
  arguments.cacheKey = cacheKey;
  return extfs::ExtfsDriver::Probe(arguments);
}

}  // namespace extfs_fuzz
