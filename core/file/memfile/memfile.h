// A read-write file held wholly in memory (at most 1 GiB): code that writes
// into a file object can write here and take the bytes afterwards.
#pragma once

#include <cstdint>

#include "core/file/file.h"

namespace Common {

class MemoryFile : public rio_file {
 public:
  inline static constexpr std::uint64_t kMaxSize = 0x40000000;
  // The contents; null when the file is empty.
  virtual const std::uint8_t* GetData() = 0;
};

// A new empty memory file (size 0, position 0), owned by the caller.
MemoryFile* CreateMemoryFile();

}  // namespace Common
