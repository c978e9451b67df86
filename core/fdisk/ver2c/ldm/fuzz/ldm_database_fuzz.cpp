// The LDM layer reads a dynamic disk made of the fuzz input: a 4 MiB disk of
// 512-byte sectors whose sectors the input names (its private region is the
// last 2048 sectors when the header says so), refreshed through every driver
// with the LDM driver installed, and every portion visited.
#include <cstdint>

#include "core/fdisk/ver2c/fuzz/scheme_fuzz.h"
#include "core/fdisk/ver2c/ldm/ps_ldm_driver.h"
#include "fuzz/sparse_input_disk.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Fdisk::InstallLdmDriver();
  fuzzdisk::DiskBytes bytes = fuzzdisk::FromChunks(data, size, 4ull << 20, 512);
  schemefuzz::RefreshAndVisit(bytes);
  return 0;
}
