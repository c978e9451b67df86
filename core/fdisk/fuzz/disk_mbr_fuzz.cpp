// Reads a disk made of the fuzz input through the classic model's holder walk
// (MBR and the EBR chain behind it, or whatever scheme the bytes hold).
#include <cstdint>

#include "core/fdisk/fuzz/disk_walk.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzdisk::DiskBytes bytes = fuzzdisk::FromInput(data, size);
  diskfuzz::WalkAndRepair(bytes);
  return 0;
}
