// A reference to a holder of the disk model that outlives layout rebuilds.
#pragma once

#include <cstdint>

class holder;

// A holder the context refers to. Holders are freed by every layout rebuild,
// so the pointer is only used after the model confirms that it still lists
// it; otherwise the holder is found again by id, or (free space) by its disk
// and extent.
struct DaHolderRef {
  holder* ptr = nullptr;
  std::uint32_t id = 0;
  std::uint32_t disk = 0;
  std::uint64_t first = 0;
  std::uint64_t count = 0;

  static DaHolderRef Of(holder* h);
  bool Empty() const { return ptr == nullptr && id == 0 && disk == 0; }
  // The live holder, or null when it is gone.
  holder* Resolve() const;
};
