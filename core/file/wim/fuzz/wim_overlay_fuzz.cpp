// A WIMBoot overlay database from outside, held in memory: header, entries
// and the locations made from them. Counts, offsets and lengths beyond the
// input must be refused before anything is sized from them.
#include <cstdint>
#include <memory>
#include <vector>

#include "core/file/memfile/memfile.h"
#include "core/file/wim/wim_overlay.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::unique_ptr<Common::MemoryFile> file(Common::CreateMemoryFile());
  file->o_file::Write(data, static_cast<std::uint32_t>(size));
  file->SeekSet(0);
  Wim::WofHeader header;
  if (Wim::ParseWofHeader(*file, header).HasError()) return 0;
  std::vector<Wim::WimOverlayEntry> entries;
  if (Wim::ReadWimLocations(*file, header, entries).HasError()) return 0;
  for (const auto& entry : entries) (void)Wim::MakeWimLocation(entry);
  return 0;
}
