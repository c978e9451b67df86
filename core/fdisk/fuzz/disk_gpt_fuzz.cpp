// Reads a GPT disk through the classic model's holder walk: sector 0 is a
// protective MBR for the whole disk, the fuzz input is every sector behind it
// (the primary header first), so that the mutations go to the GPT structures.
#include <cstdint>

#include "core/fdisk/fuzz/disk_walk.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzdisk::DiskBytes bytes = fuzzdisk::FromInput(data, size, 1);
  fuzzdisk::PutProtectiveMbr(bytes);
  diskfuzz::WalkAndRepair(bytes);
  return 0;
}
