// FAT volumes from outside, read by the engine's FAT driver: the input is the
// start of a volume of 64 MiB with 512-byte sectors (the rest reads as
// zeros). When the driver accepts it, every entry of the tree is listed and
// every file read through the adapters, as a copy of the volume would. Every
// failure must be an error recorded in an adapter, never a crash or a hang.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "core/common/error.h"
#include "core/file/filesys/fat.h"
#include "fuzz/driver_walk.h"
#include "fuzz/input_disk.h"

namespace {

constexpr std::uint32_t kSectorSize = 512;
constexpr std::uint64_t kSectors = 64 * 2048;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzdisk::InputDisk disk(data, size, kSectorSize, kSectors);
  ProbeArguments arguments;
  arguments.device = &disk;
  arguments.sectorCount = kSectors;
  arguments.cacheKey = 1;
  FileSystemDriver* driver = FATDriver::Probe(arguments);
  if (!driver) return 0;
  std::unique_ptr<i_dir> root(driver->OpenRootDirectory());  // the driver goes with the last adapter
  char16_t label[16];
  root->GetVolumeLabel(label, 16);
  std::uint64_t total = 0, free = 0, available = 0;
  root->GetDriveSize(&total, &free, &available);
  std::vector<std::uint8_t> buffer;
  int entries = 0;
  fuzzdisk::WalkTree(*root, fuzzdisk::WalkLimits{}, 0, entries, buffer);
  return 0;
}
