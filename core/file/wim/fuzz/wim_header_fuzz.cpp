// A WIM archive from outside, held in memory: its header is parsed and, when
// it passes, the lookup table's resource is opened with the archive's
// decompressor and read through in uneven pieces. Every failure must be a
// file-layer error left in the reader.
#include <cstdint>
#include <memory>
#include <vector>

#include "core/file/memfile/memfile.h"
#include "core/file/wim/wim.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Common::MemoryFile* memory = Common::CreateMemoryFile();
  std::shared_ptr<ri_file> archive(memory);
  memory->o_file::Write(data, static_cast<std::uint32_t>(size));
  memory->SeekSet(0);
  std::shared_ptr<Wim::ArchivePart> part;
  if (Wim::ArchivePart::OpenFirstPart(archive, part).HasError()) return 0;
  const Wim::ResourceHeader& table = part->Header().lookupTable;
  const Wim::ResourceEntry entry{table.uncompressedSize, table.storedSize, table.offset};
  std::unique_ptr<ri_file> resource;
  if (Wim::OpenWofFile(archive, part->Header(), entry, resource).HasError()) return 0;
  std::vector<std::uint8_t> buffer(70000);
  for (std::uint64_t total = 0; total < (1u << 20);) {
    std::uint32_t done = 0;
    resource->Read(buffer.data(), 4099 + static_cast<std::uint32_t>(total % 65000), done);
    if (done == 0 || resource->Failed()) break;
    total += done;
  }
  return 0;
}
