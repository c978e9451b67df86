// A fixed number of file-system blocks of one processor kept in memory while
// a journal is replayed: loaded on demand, changed in place, pinned while
// several must stay together, and written back in the order of the write
// keys the caller gives them.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/resizer/generic/fs_processor.h"
#include "core/resizer/library/bitmap.h"

namespace resizer {

class BlockCache {
 public:
  // The write key of a block that is only read.
  static constexpr std::uint32_t kClean = 0xFFFFFFFF;

  BlockCache(FSProcessor& processor, std::uint32_t size);

  // The cached copy of `block`, read when absent; the block's write key
  // becomes `writeKey` (kClean: read only). The copy stays valid until the
  // block is replaced, which a pin prevents.
  std::span<std::uint8_t> GetBlock(std::uint32_t block, std::uint32_t writeKey);
  // Pins or unpins a cached block (an uncached one is ignored); at most half
  // the entries (and one) may be pinned at a time.
  void PinBlock(std::uint32_t block, bool pin);
  // Writes every block with a write key, in ascending key order (equal keys
  // in cache order). Keys stay: a block is written again at every flush
  // until its key is changed.
  void FlushSorted();
  void FreeBlocks();

 private:
  void Advance();
  struct Entry {
    AlignedBuffer buffer;
    std::uint32_t block = 0;
    std::uint32_t writeKey = kClean;
    bool pinned = false;
    bool loaded = false;
    // Changed since it was last written.
    bool unwritten = false;
  };
  FSProcessor& processor_;
  std::vector<std::unique_ptr<Entry>> entries_;
  std::uint32_t next_ = 0;
  std::uint32_t pinnedCount_ = 0;
};

}  // namespace resizer
