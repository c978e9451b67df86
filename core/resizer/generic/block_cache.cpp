// The block cache of journal replays.
#include "core/resizer/generic/block_cache.h"

#include <algorithm>

#include "core/resizer/library/errors.h"
#include "messages/core_resizer.h"

namespace resizer {

BlockCache::BlockCache(FSProcessor& processor, std::uint32_t size) : processor_(processor) {
  const std::size_t bytes = std::size_t{processor.SectorsPerBlock()} * processor.SectorSize();
  entries_.reserve(size);
  for (std::uint32_t i = 0; i < size; ++i) {
    auto e = std::make_unique<Entry>();
    e->buffer.Allocate(bytes, processor.SectorSize());
    entries_.push_back(std::move(e));
  }
}

std::span<std::uint8_t> BlockCache::GetBlock(std::uint32_t block, std::uint32_t writeKey) {
  if (entries_.empty()) ThrowInternalError(CORVANE_HERE, Msg::ResizerIntCacheFreed);
  for (const auto& e : entries_) {
    if (!e->loaded || e->block != block) continue;
    e->writeKey = writeKey;
    if (writeKey != kClean) e->unwritten = true;
    return {e->buffer.Data(), e->buffer.Size()};
  }
  // The entry to load into: the next one that is not pinned (one pinned
  // since the cursor reached it is stepped over too).
  for (std::uint32_t tries = 0; entries_[next_]->pinned; ++tries) {
    if (tries == entries_.size()) ThrowInternalError(CORVANE_HERE, Msg::ResizerIntCacheLock);
    Advance();
  }
  // A block changed since the last flush is written before its entry takes
  // another block.
  if (entries_[next_]->unwritten) FlushSorted();
  Entry& e = *entries_[next_];
  const std::uint64_t spb = processor_.SectorsPerBlock();
  e.loaded = false;
  processor_.Read(std::uint64_t{block} * spb, spb, e.buffer.Span());
  e.block = block;
  e.writeKey = writeKey;
  e.loaded = true;
  e.unwritten = writeKey != kClean;
  const std::span<std::uint8_t> loaded(e.buffer.Data(), e.buffer.Size());
  Advance();
  for (std::uint32_t tries = 0; tries < entries_.size() && entries_[next_]->pinned; ++tries) Advance();
  return loaded;
}

void BlockCache::Advance() {
  // Every wrap writes the blocks to be written.
  if (++next_ == entries_.size()) {
    FlushSorted();
    next_ = 0;
  }
}

void BlockCache::PinBlock(std::uint32_t block, bool pin) {
  if (pin && pinnedCount_ > entries_.size() / 2) ThrowInternalError(CORVANE_HERE, Msg::ResizerIntCacheLock);
  for (const auto& e : entries_) {
    if (!e->loaded || e->block != block) continue;
    if (e->pinned != pin) {
      e->pinned = pin;
      pin ? ++pinnedCount_ : --pinnedCount_;
    }
    return;
  }
}

void BlockCache::FlushSorted() {
  std::stable_sort(entries_.begin(), entries_.end(),
                   [](const auto& a, const auto& b) { return a->writeKey < b->writeKey; });
  const std::uint64_t spb = processor_.SectorsPerBlock();
  for (const auto& e : entries_) {
    if (e->writeKey == kClean) break;
    if (!e->loaded) continue;
    processor_.Write(std::uint64_t{e->block} * spb, spb, e->buffer.Span());
    e->unwritten = false;
  }
}

void BlockCache::FreeBlocks() {
  entries_.clear();
  next_ = 0;
  pinnedCount_ = 0;
}

}  // namespace resizer
