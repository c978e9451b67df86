// The walk the file-system driver fuzz targets make over a mounted volume:
// every entry of the tree is asked its facts, every directory entered (to a
// depth) and every file read through the adapters, as a copy of the volume
// would. Every failure must be an error recorded in an adapter.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/file/dir.h"

namespace fuzzdisk {

struct WalkLimits {
  int maxDepth = 8;
  int maxEntries = 2000;
  std::uint32_t maxFileBytes = 1 << 20;
};

inline void WalkTree(i_dir& dir, const WalkLimits& limits, int depth, int& entries, std::vector<std::uint8_t>& buffer) {
  std::unique_ptr<i_dir::iterator> it(dir.GetIterator());
  for (; it && !it->Failed() && entries < limits.maxEntries; it->Next(), ++entries) {
    static_cast<void>(it->FileName());
    static_cast<void>(it->ShortName());
    static_cast<void>(it->SizeOnDisk());
    static_cast<void>(it->ModificationTime());
    static_cast<void>(it->SymbolicLinkTarget());
    if (it->FileType() == FileType::kDirectory) {
      if (depth >= limits.maxDepth) continue;
      std::unique_ptr<i_dir> sub(dir.OpenDir(it.get()));
      if (sub) WalkTree(*sub, limits, depth + 1, entries, buffer);
      continue;
    }
    std::unique_ptr<ri_file> f(dir.OpenI(it.get(), true));
    if (!f) continue;
    const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(it->Size(), limits.maxFileBytes));
    if (buffer.size() < n) buffer.resize(n);
    std::uint32_t done = 0;
    f->Read(buffer.data(), n, done);
  }
}

}  // namespace fuzzdisk
