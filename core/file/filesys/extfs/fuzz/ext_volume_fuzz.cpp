// ext volumes from outside, read by the engine's ext driver: the input is the
// start of a volume of 4 MiB (the first byte chooses the sector size; the
// rest of the volume reads as zeros). When the driver accepts it, the whole
// tree is listed and every file read; names are looked up again by name so
// that the hashed index is searched too. Every failure must be an error
// recorded in an adapter, never a crash or a hang.
#include <cstdint>
#include <memory>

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
  fuzzdisk::WalkVolume(extfs::ExtfsDriver::Probe(arguments), [](i_dir& root) {
    // Lookups by name go through the index where a directory has one.
    std::unique_ptr<i_dir::iterator> it(root.GetIterator());
    for (int n = 0; it && !it->Failed() && n < 200; it->Next(), ++n) {
      std::unique_ptr<i_dir::iterator> again(root.GetIterator(it->FileName().c_str()));
    }
  });
  return 0;
}
