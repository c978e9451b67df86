// ext volumes from outside, read by the engine's ext driver: the input is the
// start of a volume of 4 MiB (the first byte chooses the sector size; the
// rest of the volume reads as zeros). When the driver accepts it, the whole
// tree is listed and every file read; names are looked up again by name so
// that the hashed index is searched too. Every failure must be an error
// recorded in an adapter, never a crash or a hang.
#include <cstdint>
#include <memory>
#include <vector>

#include "core/file/filesys/extfs/extfs.h"
#include "fuzz/disk_bytes.h"
#include "fuzz/driver_walk.h"
#include "fuzz/memory_disk.h"

namespace {
constexpr std::size_t kVolumeBytes = 4 << 20;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzdisk::DiskBytes bytes = fuzzdisk::FromInput(data, size);
  if (bytes.bytes.size() < kVolumeBytes) bytes.bytes.resize(kVolumeBytes);
  fuzzdisk::MemorySimpleDisk disk(bytes);
  ProbeArguments arguments;
  arguments.device = &disk;
  arguments.sectorCount = bytes.Sectors();
  arguments.cacheKey = 1;
  FileSystemDriver* driver = extfs::ExtfsDriver::Probe(arguments);
  if (!driver) return 0;
  std::unique_ptr<i_dir> root(driver->OpenRootDirectory());  // the driver goes with the last adapter
  char16_t label[17];
  root->GetVolumeLabel(label, 17);
  std::uint64_t total = 0, free = 0, available = 0;
  root->GetDriveSize(&total, &free, &available);
  std::vector<std::uint8_t> buffer;
  int entries = 0;
  fuzzdisk::WalkTree(*root, fuzzdisk::WalkLimits{}, 0, entries, buffer);
  // Lookups by name go through the index where a directory has one.
  std::unique_ptr<i_dir::iterator> it(root->GetIterator());
  for (int n = 0; it && !it->Failed() && n < 200; it->Next(), ++n) {
    std::unique_ptr<i_dir::iterator> again(root->GetIterator(it->FileName().c_str()));
  }
  return 0;
}
