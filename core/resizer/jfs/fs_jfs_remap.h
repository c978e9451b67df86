// Where the blocks, pages and inodes of a JFS aggregate go when it is
// resized into a new layout, answered from counts instead of a table of
// moved blocks. Blocks are compared in a global numbering shared by source
// and destination (global = own block + the aggregate's shift), so that on
// one disk a source block and a destination block with the same global
// number are the same physical block.
//
// A source block whose global place is a destination data block stays. Every
// other used source block ("colliding") goes, in increasing order, to the
// k-th destination data block the source does not occupy ("available"),
// where k is its rank among the colliding blocks. A page that does not stay
// in one piece that way gets a free run of a page in a reserved page area,
// chosen by its rank among such pages. The r-th used inode becomes inode
// r mod 32 of the r / 32-th destination inode extent.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "core/resizer/library/bitmap.h"
#include "core/resizer/library/bitmap_index.h"

namespace resizer {

// One aggregate as the remapping sees it. The containers and bitmaps are
// the processor's and must not change while a remapper uses them.
struct JfsLayout {
  std::uint32_t shift = 0;            // global block = own block + shift
  std::uint32_t blocks = 0;           // n: blocks the block map describes
  std::uint32_t metadataAreaEnd = 0;  // first block after the fixed metadata and the first inode extent
  std::uint32_t blocksPerPage = 1;
  std::uint32_t blocksPerExtent = 4;  // of an inode extent
  std::vector<std::uint32_t> inodeMapPages;                     // first blocks, any order
  const std::map<std::uint32_t, std::uint32_t>* inodeExtents = nullptr;  // first block -> first inode
  const Bitmap* blockBitmap = nullptr;   // data, attribute extents, directory-tree pages
  const Bitmap* blockBitmap2 = nullptr;  // tree and table pages
  // Of a source over whose place the destination is written: the blocks
  // the old aggregate needs until the new one is complete (its metadata,
  // log and blocks in use), none of which the resize may take; null
  // otherwise.
  const Bitmap* needed = nullptr;
  // Own blocks that the other aggregate also covers on the same disk; both 0
  // when there are none.
  std::uint64_t sharedStart = 0;
  std::uint64_t sharedEnd = 0;

  // In [metadataAreaEnd, n), outside the inode-map pages and inode extents.
  bool IsDataBlock(std::uint32_t b) const;
  // In [metadataAreaEnd, n) and inside an inode extent.
  bool IsInodeExtentBlock(std::uint32_t b) const;
  // Set in either block bitmap.
  bool Used(std::uint32_t b) const;
  // Set in `needed`.
  bool Spared(std::uint32_t b) const { return needed && needed->IsSet(b); }
  bool InShared(std::uint64_t b, std::uint64_t length) const {
    return sharedEnd != 0 && sharedStart <= b && b + length <= sharedEnd;
  }
  // Takes in the inode-map pages; call before the predicates and again after
  // they change.
  void Prepare();

 private:
  std::vector<std::uint32_t> sortedPages_;
};

// A prefix-count index over a predicate on the global blocks
// [first, first + length): the predicate's values are laid into a bitmap
// once and BitmapIndex answers counts and searches over them.
class BlockPredicateIndex {
 public:
  template <typename Predicate>
  BlockPredicateIndex(std::uint32_t first, std::uint32_t length, Predicate holds) : first_(first) {
    bits_.Create(length);
    for (std::uint32_t i = 0; i < length; ++i)
      if (holds(first + i)) bits_.Set(i, true);
    index_ = std::make_unique<BitmapIndex>(bits_);
    total_ = index_->CountUsed(0, length);
  }

  std::uint32_t First() const { return first_; }
  std::uint32_t Total() const { return total_; }
  bool Holds(std::uint32_t g) const { return g >= first_ && bits_.IsSet(g - first_); }
  // Blocks in [first, last) where the predicate holds.
  std::uint32_t Count(std::uint32_t first, std::uint32_t last) const;
  // The n-th (from 0) block at or after `start` where it holds, or kNone32.
  std::uint32_t FindNth(std::uint32_t start, std::uint32_t n) const;
  // The n-th (from 0) block at or after `start` where it does not hold;
  // blocks outside the range never hold. kNone32 past 32 bits.
  std::uint32_t FindNthNot(std::uint32_t start, std::uint32_t n) const;

 private:
  std::uint32_t first_;
  std::uint32_t total_ = 0;
  Bitmap bits_;
  std::unique_ptr<BitmapIndex> index_;
};

class JfsRemapper {
 public:
  // Builds the three indexes: available destination blocks, colliding
  // source blocks, and the colliding blocks of the source's first block
  // bitmap (the ones copied block by block).
  JfsRemapper(JfsLayout source, JfsLayout destination);

  const JfsLayout& Source() const { return source_; }
  const JfsLayout& Destination() const { return destination_; }
  const BlockPredicateIndex& Available() const { return *available_; }
  const BlockPredicateIndex& Colliding() const { return *colliding_; }
  const BlockPredicateIndex& Copied() const { return *copied_; }

  // The destination block (own numbering) of the used source block b.
  std::uint32_t RemapBlock(std::uint32_t b) const;
  // Whether [b, b + length) keeps its shape: it lies in the shared region,
  // or its blocks remap to consecutive blocks.
  bool IsRemappedExtent(std::uint32_t b, std::uint32_t length) const;
  // The destination block (own numbering) of the `n`-th (from 0) run of
  // `length` available blocks at or after max(from, page area start), or
  // kNone32.
  std::uint32_t FindFreeRun(std::uint32_t from, std::uint32_t length, std::uint32_t n) const;
  // Pages of the source's second bitmap starting below `limit` that need a
  // slot in the page area; more than the pages needed is an internal error.
  std::uint32_t CountUnmappedPages(std::uint32_t limit) const;
  // The destination block of the page that starts at source block b.
  std::uint32_t RemapPageBegin(std::uint32_t b) const;

  void SetPageAreaStart(std::uint32_t block) { pageAreaStart_ = block; }
  std::uint32_t PageAreaStart() const { return pageAreaStart_; }
  void SetPagesNeeded(std::uint32_t pages) { pagesNeeded_ = pages; }
  std::uint32_t PagesNeeded() const { return pagesNeeded_; }

 private:
  JfsLayout source_;
  JfsLayout destination_;
  std::unique_ptr<BlockPredicateIndex> available_;
  std::unique_ptr<BlockPredicateIndex> colliding_;
  std::unique_ptr<BlockPredicateIndex> copied_;
  std::uint32_t pageAreaStart_ = 0;
  std::uint32_t pagesNeeded_ = 0;
  // The first blocks of the pages that need a slot, increasing.
  mutable std::vector<std::uint32_t> unmapped_;
  mutable bool unmappedFound_ = false;
};

// The dense renumbering of the used inodes: the source inode with compact
// index c (32 per allocated extent, in extent order) that is the r-th used
// one becomes inode r mod 32 of the r / 32-th destination extent.
class JfsInodeRenumbering {
 public:
  // `used`: the source's used-inode bitmap by compact index; `firstInodes`:
  // the first inode numbers of the destination's extents, increasing.
  JfsInodeRenumbering(const Bitmap& used, std::vector<std::uint32_t> firstInodes)
      : used_(used), index_(used), firstInodes_(std::move(firstInodes)) {}
  std::uint32_t Remap(std::uint32_t compact) const;

 private:
  const Bitmap& used_;
  BitmapIndex index_;
  std::vector<std::uint32_t> firstInodes_;
};

}  // namespace resizer
