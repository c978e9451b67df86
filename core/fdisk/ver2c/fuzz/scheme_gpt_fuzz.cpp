// The scheme engine reads a GPT disk: sector 0 is a protective MBR for the
// whole disk, the fuzz input is every sector behind it (the primary header
// first), so that the mutations go to the GPT structures.
#include <cstdint>

#include "core/fdisk/ver2c/fuzz/scheme_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzdisk::DiskBytes bytes = fuzzdisk::FromInput(data, size, 1);
  fuzzdisk::PutProtectiveMbr(bytes);
  schemefuzz::RefreshAndVisit(bytes);
  return 0;
}
