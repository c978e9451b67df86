/*
 * Extents enter at level 0 and move upward: a level that overflows is turned into a page, and an
 * entry for that page is added to the level above, which may overflow in turn. All extents have to
 * be added, in file order, before Finish closes the levels from the leaves up and puts the first
 * one that fits into the root. Levels share the block and page counters and the two callbacks, so
 * a page's block is taken before its parent's.
 */
#include "core/resizer/jfs/fs_jfs_xtree.h"

#include <algorithm>
#include <cstring>

#include "core/codec/jfs/jfs_codec.h"
#include "core/resizer/library/errors.h"
#include "messages/core_resizer_jfs.h"

namespace resizer {

namespace {
namespace J = Codec::Jfs;
// Extent-tree pages and roots carry the index bit beside root, leaf and
// interior.
constexpr std::uint8_t kIndexFlag = 0x80;

void PutEntries(std::uint8_t* node, const std::vector<JfsExtent>& entries) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto xad = Codec::ViewOver<J::XadView>(node + (J::kXtreeFirstEntry + i) * J::kXtreeEntrySize);
    std::memset(node + (J::kXtreeFirstEntry + i) * J::kXtreeEntrySize, 0, J::kXtreeEntrySize);
    xad.SetFlag(entries[i].flag);
    xad.SetOffsetHigh(static_cast<std::uint8_t>(entries[i].offset >> 32));
    xad.SetOffsetLow(static_cast<std::uint32_t>(entries[i].offset));
    xad.Extent().Set(entries[i].length, entries[i].address);
  }
}
}  // namespace

JfsXtreeBuilder::JfsXtreeBuilder(std::uint16_t rootSlots, std::uint32_t blocksPerPage, TakePage take,
                                 WritePage write, bool merge)
    : rootSlots_(rootSlots), merge_(merge), blocksPerPage_(blocksPerPage), take_(std::move(take)), write_(std::move(write)),
      levels_(kMaxLevel + 1) {}

void JfsXtreeBuilder::Add(const JfsExtent& extent) {
  if (extent.length == 0) return;
  blocks_ += extent.length;
  std::vector<JfsExtent>& leaf = levels_[0].entries;
  if (!leaf.empty()) {
    JfsExtent& last = leaf.back();
    // The leaf is flushed only when another entry follows, so the last extent is still here even
    // across a page boundary. A gap passes as a hole; an overlap throws.
    if (extent.offset < last.offset + last.length) ThrowInternalError(CORVANE_HERE, Msg::JfsIntXadSequence);
    // Continues the last entry in the file and on disk: one entry.
    if (merge_ && extent.offset == last.offset + last.length && extent.address == std::uint64_t{last.address} + last.length &&
        extent.flag == last.flag && std::uint64_t{last.length} + extent.length <= 0xFFFFFF) {
      last.length += extent.length;
      return;
    }
  }
  AddAt(0, extent);
}

void JfsXtreeBuilder::AddAt(int level, const JfsExtent& entry) {
  if (level > kMaxLevel) ThrowInternalError(CORVANE_HERE, Msg::JfsIntXtreeRootLevel);
  // A full page goes out before the entry that does not fit any more.
  if (levels_[level].entries.size() == kPageEntries) Flush(level);
  levels_[level].entries.push_back(entry);
}

void JfsXtreeBuilder::WriteHeld(Level& l, std::uint32_t next) {
  Codec::ViewOver<J::XtreeHeaderView>(l.page.data()).SetNext(next);
  write_(l.lastBlock, std::span<const std::uint8_t, 4096>(l.page));
  l.held = false;
}

void JfsXtreeBuilder::Flush(int level) {
  // The reference survives the recursion below because levels_ gets its full size in the
  // constructor and does not grow.
  Level& l = levels_[level];
  const std::uint32_t block = take_();
  ++pages_;
  blocks_ += blocksPerPage_;
  // The page on the left learns its right sibling and goes out.
  const std::uint32_t prev = l.lastBlock;
  // This must precede the fill: the level has one page buffer, which still holds the left sibling.
  if (l.held) WriteHeld(l, block);
  l.page.fill(0);
  const auto head = Codec::ViewOver<J::XtreeHeaderView>(l.page.data());
  head.SetPrev(prev);
  head.SetNext(0);
  head.SetFlag(static_cast<std::uint8_t>(kIndexFlag | (level == 0 ? J::TreeFlag::kLeaf : J::TreeFlag::kInterior)));
  head.SetNextIndex(static_cast<std::uint16_t>(l.entries.size() + J::kXtreeFirstEntry));
  head.SetMaxEntry(J::kXtreePageSlots);
  J::PxdView(head.Self()).Set(blocksPerPage_, block);
  PutEntries(l.page.data(), l.entries);
  l.lastBlock = block;
  l.held = true;
  // Added through AddAt, not Add, so neighbouring pages are not merged and their blocks are not
  // counted twice.
  const JfsExtent up{0, l.entries.front().offset, blocksPerPage_, block};
  l.entries.clear();
  AddAt(level + 1, up);
}

int JfsXtreeBuilder::Finish(std::span<std::uint8_t> root) {
  if (root.size() < std::size_t{rootSlots_} * J::kXtreeEntrySize)
    ThrowInternalError(CORVANE_HERE, Msg::JfsIntXtreeRootLevel);
  int level = 0;
  for (;; ++level) {
    if (level > kMaxLevel) ThrowInternalError(CORVANE_HERE, Msg::JfsIntXtreeRootLevel);
    Level& l = levels_[level];
    // The root: the first level that never had a page and whose entries fit.
    const bool hadPages = l.held || l.lastBlock != 0;
    if (!hadPages && l.entries.size() + J::kXtreeFirstEntry <= rootSlots_) break;
    if (!l.entries.empty()) Flush(level);
    WriteHeld(l, 0);
  }
  const Level& top = levels_[level];
  const auto head = Codec::ViewOver<J::XtreeHeaderView>(root.data());
  head.SetFlag(static_cast<std::uint8_t>(kIndexFlag | J::TreeFlag::kRoot |
                                         (level == 0 ? J::TreeFlag::kLeaf : J::TreeFlag::kInterior)));
  head.SetNextIndex(static_cast<std::uint16_t>(top.entries.size() + J::kXtreeFirstEntry));
  head.SetMaxEntry(rootSlots_);
  // Clears entries left from an earlier tree, so slots past the new ones read as zero.
  std::memset(root.data() + J::kXtreeHeaderSize, 0, static_cast<std::size_t>(rootSlots_ - J::kXtreeFirstEntry) * J::kXtreeEntrySize);
  PutEntries(root.data(), top.entries);
  return level;
}

}  // namespace resizer
