// Reading a file-system header that lies at a byte offset of the partition:
// the sectors that hold it, read into a sector-aligned buffer. A partition too
// small to hold the header has no such file system (InvalidFileSystem).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/resizer/generic/fs_processor.h"

namespace resizer {

struct HeaderBytes {
  AlignedBuffer buffer;
  const std::uint8_t* at = nullptr;  // the byte at the asked offset
};

HeaderBytes ReadHeaderBytes(FSProcessor& processor, std::uint64_t byteOffset, std::size_t bytes);

}  // namespace resizer
