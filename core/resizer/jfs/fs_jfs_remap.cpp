#include "core/resizer/jfs/fs_jfs_remap.h"

#include <algorithm>

#include "core/resizer/library/errors.h"
#include "messages/core_resizer_jfs.h"

namespace resizer {

// ---- one aggregate ----

void JfsLayout::Prepare() {
  sortedPages_ = inodeMapPages;
  std::sort(sortedPages_.begin(), sortedPages_.end());
}

bool JfsLayout::IsInodeExtentBlock(std::uint32_t b) const {
  if (b < metadataAreaEnd || b >= blocks || !inodeExtents) return false;
  auto it = inodeExtents->upper_bound(b);
  if (it == inodeExtents->begin()) return false;
  --it;
  return std::uint64_t{b} < std::uint64_t{it->first} + blocksPerExtent;
}

bool JfsLayout::IsDataBlock(std::uint32_t b) const {
  if (b < metadataAreaEnd || b >= blocks) return false;
  const auto it = std::lower_bound(sortedPages_.begin(), sortedPages_.end(), b);
  if (it != sortedPages_.end() && *it == b) return false;
  if (it != sortedPages_.begin() && std::uint64_t{b} < std::uint64_t{*(it - 1)} + blocksPerPage) return false;
  return !IsInodeExtentBlock(b);
}

bool JfsLayout::Used(std::uint32_t b) const {
  return (blockBitmap && blockBitmap->IsSet(b)) || (blockBitmap2 && blockBitmap2->IsSet(b));
}

// ---- the index over a predicate ----

std::uint32_t BlockPredicateIndex::Count(std::uint32_t first, std::uint32_t last) const {
  first = std::max(first, first_);
  if (last <= first) return 0;
  return index_->CountUsed(first - first_, last - first_);
}

std::uint32_t BlockPredicateIndex::FindNth(std::uint32_t start, std::uint32_t n) const {
  start = std::max(start, first_);
  const std::uint32_t found = index_->FindNthUsed(start - first_, n, bits_.BitCount());
  return found == kNone32 ? kNone32 : found + first_;
}

std::uint32_t BlockPredicateIndex::FindNthNot(std::uint32_t start, std::uint32_t n) const {
  if (start < first_) {
    // The blocks before the range never hold.
    if (n < first_ - start) return start + n;
    n -= first_ - start;
    start = first_;
  }
  const std::uint32_t found = index_->FindNthFree(start - first_, n);
  if (found == kNone32 || std::uint64_t{found} + first_ > 0xFFFFFFFFu) return kNone32;
  return found + first_;
}

// ---- the remapper ----

namespace {
// The own block of global block g in a layout, or kNone32 below its shift.
std::uint32_t Own(const JfsLayout& layout, std::uint32_t g) { return g < layout.shift ? kNone32 : g - layout.shift; }
}  // namespace

JfsRemapper::JfsRemapper(JfsLayout source, JfsLayout destination)
    : source_(std::move(source)), destination_(std::move(destination)) {
  source_.Prepare();
  destination_.Prepare();
  const JfsLayout& s = source_;
  const JfsLayout& d = destination_;
  // Where the destination needs the place for its own metadata, or has none.
  auto displaced = [&](std::uint32_t g) {
    const std::uint32_t own = Own(d, g);
    return own == kNone32 || (!d.IsDataBlock(own) && !d.IsInodeExtentBlock(own));
  };
  // On one disk a destination data block may cover the source's fixed
  // metadata, whose first inode extent the resize still reads: that is never
  // available, nor is a used source block or a source inode extent, nor
  // anything else the old aggregate still needs (its inode-map pages, its
  // log).
  available_ = std::make_unique<BlockPredicateIndex>(d.shift, d.blocks, [&](std::uint32_t g) {
    const std::uint32_t own = Own(s, g);
    return d.IsDataBlock(g - d.shift) && (own == kNone32 || (own >= s.metadataAreaEnd && !s.Used(own) &&
                                                             !s.IsInodeExtentBlock(own) && !s.Spared(own)));
  });
  const std::uint32_t first = s.blockBitmap ? s.blockBitmap->BitCount() : 0;
  const std::uint32_t second = s.blockBitmap2 ? s.blockBitmap2->BitCount() : 0;
  colliding_ = std::make_unique<BlockPredicateIndex>(
      s.shift, std::min(first, second), [&](std::uint32_t g) { return s.Used(g - s.shift) && displaced(g); });
  copied_ = std::make_unique<BlockPredicateIndex>(
      s.shift, first, [&](std::uint32_t g) { return s.blockBitmap->IsSet(g - s.shift) && displaced(g); });
}

std::uint32_t JfsRemapper::RemapBlock(std::uint32_t b) const {
  if (b == 0 || b >= source_.blocks) ThrowInternalError(CORVANE_HERE, Msg::JfsIntRemapBlock);
  if (!source_.Used(b)) ThrowInternalError(CORVANE_HERE, Msg::JfsIntRemapFreeBlock);
  const std::uint64_t global = std::uint64_t{b} + source_.shift;
  if (global > 0xFFFFFFFFu) ThrowInternalError(CORVANE_HERE, Msg::JfsIntRemapBlock);
  const auto g = static_cast<std::uint32_t>(global);
  const std::uint32_t own = Own(destination_, g);
  if (own != kNone32 && destination_.IsDataBlock(own)) return own;
  // Its rank among the colliding blocks picks the available block.
  const std::uint32_t k = colliding_->Count(colliding_->First(), g);
  if (k >= available_->Total()) ThrowInternalError(CORVANE_HERE, Msg::JfsIntRemapBlock);
  const std::uint32_t p = available_->FindNth(available_->First(), k);
  if (p == kNone32) ThrowInternalError(CORVANE_HERE, Msg::JfsIntAfterRemap);
  return p - destination_.shift;
}

bool JfsRemapper::IsRemappedExtent(std::uint32_t b, std::uint32_t length) const {
  if (length == 0 || b < source_.metadataAreaEnd || b > source_.blocks)
    ThrowInternalError(CORVANE_HERE, Msg::JfsIntRemappedExtent);
  if (source_.InShared(b, length)) return true;
  const std::uint32_t first = RemapBlock(b);
  for (std::uint32_t i = 1; i < length; ++i)
    if (RemapBlock(b + i) != first + i) return false;
  return true;
}

std::uint32_t JfsRemapper::FindFreeRun(std::uint32_t from, std::uint32_t length, std::uint32_t n) const {
  const std::uint64_t start = std::uint64_t{std::max(from, pageAreaStart_)} + destination_.shift;
  if (start > 0xFFFFFFFFu) return kNone32;
  std::uint32_t e = available_->FindNth(static_cast<std::uint32_t>(start), 0);
  while (e != kNone32) {
    const std::uint32_t f = available_->FindNthNot(e, 0);
    if (f == kNone32) return kNone32;
    if (std::uint64_t{f} < std::uint64_t{e} + length) {
      // Too short: the next run begins after the block that ends this one.
      e = available_->FindNth(f + 1, 0);
      continue;
    }
    if (n == 0) return e - destination_.shift;
    --n;
    e = available_->FindNth(e + length, 0);
  }
  return kNone32;
}

std::uint32_t JfsRemapper::CountUnmappedPages(std::uint32_t limit) const {
  if (!unmappedFound_) {
    // Found once: the indexes behind IsRemappedExtent do not change.
    if (const Bitmap* pages = source_.blockBitmap2) {
      const std::uint32_t end = pages->BitCount();
      const std::uint32_t per = source_.blocksPerPage;
      for (std::uint32_t b = pages->FindNthUsed(0, 0, end); b != kNone32;) {
        if (!source_.InShared(b, per) && !IsRemappedExtent(b, per)) unmapped_.push_back(b);
        if (std::uint64_t{b} + per >= end) break;
        b = pages->FindNthUsed(b + per, 0, end);
      }
    }
    unmappedFound_ = true;
  }
  const auto count =
      static_cast<std::uint32_t>(std::lower_bound(unmapped_.begin(), unmapped_.end(), limit) - unmapped_.begin());
  if (count > pagesNeeded_) ThrowInternalError(CORVANE_HERE, Msg::JfsIntReferencePages);
  return count;
}

std::uint32_t JfsRemapper::RemapPageBegin(std::uint32_t b) const {
  const std::uint32_t per = source_.blocksPerPage;
  if (IsRemappedExtent(b, per)) return RemapBlock(b);
  // The page takes the slot of its rank among the pages that need one.
  const std::uint32_t slot = FindFreeRun(pageAreaStart_, per, CountUnmappedPages(b));
  if (slot == kNone32) ThrowInternalError(CORVANE_HERE, Msg::JfsIntReferencePages);
  return slot;
}

// ---- inodes ----

std::uint32_t JfsInodeRenumbering::Remap(std::uint32_t compact) const {
  if (compact == kNone32 || compact >= used_.BitCount())
    ThrowInternalError(CORVANE_HERE, Msg::JfsIntRemapSourceInode);
  const std::uint32_t r = index_.CountUsed(0, compact);
  if (r / 32 >= firstInodes_.size()) ThrowInternalError(CORVANE_HERE, Msg::JfsIntRemapInode);
  return firstInodes_[r / 32] + r % 32;
}

}  // namespace resizer
