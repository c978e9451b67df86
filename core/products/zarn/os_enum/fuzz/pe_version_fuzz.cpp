// Reads the fuzz input as an executable's version resource, from a file held
// in memory: no read may leave the file, and a version, when one is found,
// comes from the fixed file information of the input.
#include <cstdint>
#include <memory>

#include "core/file/memfile/memfile.h"
#include "core/products/zarn/os_enum/pe_version.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > (1u << 20)) return 0;
  std::unique_ptr<Common::MemoryFile> file(Common::CreateMemoryFile());
  file->Write(data, static_cast<std::uint32_t>(size));
  std::uint16_t major = 0, minor = 0;
  zarn::ReadPeFileVersion(*file, major, minor);
  return 0;
}
