// The scheme engine reads a disk made of the fuzz input: MBR and EBR chain
// (or whatever scheme the bytes hold) through the drivers of a refresh.
#include <cstdint>

#include "core/fdisk/ver2c/fuzz/scheme_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzdisk::DiskBytes bytes = fuzzdisk::FromInput(data, size);
  schemefuzz::RefreshAndVisit(bytes);
  return 0;
}
