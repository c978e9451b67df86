// Checked element access for the standard containers that hold the driver's
// extents, runs and map nodes: an index past the end comes from damaged
// metadata or a count that disagrees with it, and is "The file is corrupted."
// (0x4000D), never a read outside the container.
#pragma once

#include <cstddef>

#include "core/file/filesys/filesys_errors.h"

namespace hfsplus {

template <typename Container>
auto& CheckedAt(Container& items, std::size_t index, const Common::ErrorLocation& where) {
  if (index >= items.size()) filesys::Corrupted(where);
  return items[index];
}

}  // namespace hfsplus
