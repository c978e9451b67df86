// Counting helpers of the ext directory-tree traversal and the fix-up after a
// restore: signed per-key counters that cost one bit for the common counts 0
// and 1, and lists of block ranges that merge as they grow.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "core/common/balanced_tree.h"
#include "core/resizer/library/bitmap.h"

namespace resizer {

// A signed count per key (inode number or block number). A clear bit is
// count 0, a set bit without a tree node count 1; any other count lives in a
// node of the balanced tree. Nodes come from pools of 1023 nodes and freed
// nodes are reused.
class LinkCounter {
 public:
  // Marks a key whose count is not to be checked.
  static constexpr std::int32_t kUnchecked = INT32_MIN;

  LinkCounter() = default;
  LinkCounter(const LinkCounter&) = delete;
  LinkCounter& operator=(const LinkCounter&) = delete;

  // `keys` keys, every count 0.
  void Create(std::uint32_t keys);
  std::int32_t Get(std::uint32_t key) const;
  void Add(std::uint32_t key, std::int32_t delta);
  void Set(std::uint32_t key, std::int32_t value) { Add(key, value - Get(key)); }
  std::uint32_t Keys() const { return bits_.BitCount(); }
  // Whether the count is not 0 (cheap: one bit).
  bool IsMarked(std::uint32_t key) const { return bits_.IsSet(key); }
  // Nodes in the tree (counts other than 0 and 1).
  std::uint32_t Nodes() const { return tree_.GetSize(); }

 private:
  struct Node : Common::TreeNode {
    std::int32_t count = 0;
  };
  static constexpr std::uint32_t kPoolNodes = 1023;
  Node* NewNode(std::uint32_t key, std::int32_t count);
  void FreeNode(Node* node);

  Bitmap bits_;
  Common::BalancedTree tree_;
  std::vector<Node*> free_;
};

// Block ranges [first, end) in the order they were added; a range that
// continues the last one, or ends where it starts, widens it.
class RangeCollection {
 public:
  void Add(std::uint64_t first, std::uint64_t count);
  const std::vector<std::pair<std::uint64_t, std::uint64_t>>& Ranges() const { return ranges_; }
  // Sets every range in `bitmap`; a range that meets a set bit, or that lies
  // past its end, raises InvalidBlockList.
  void CopyToBitmap(Bitmap& bitmap) const;

 private:
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges_;
};

}  // namespace resizer
