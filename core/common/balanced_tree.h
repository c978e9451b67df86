// A binary search tree keyed by unsigned 32-bit numbers that keeps itself
// balanced by rebuilding subtrees (a scapegoat tree, balance factor 2/3), for
// maps of millions of entries: no balance data in the nodes, no recursion, no
// allocation of its own (nodes come from the owner's blocks).
#pragma once

#include <cstddef>
#include <cstdint>

namespace Common {

// The first fields of every node type; the owner's payload follows.
struct TreeNode {
  TreeNode* left = nullptr;
  TreeNode* right = nullptr;
  std::uint32_t key = 0;
};

class BalancedTree {
 public:
  // A link is the address of a node pointer: the root field or a node's left
  // or right field.
  using Link = TreeNode**;

  // The tree is never deeper than this many levels below the root.
  static constexpr int kMaxDepth = 54;
  static constexpr int kStackSize = kMaxDepth + 1;

  BalancedTree() = default;
  BalancedTree(const BalancedTree&) = delete;
  BalancedTree& operator=(const BalancedTree&) = delete;
  ~BalancedTree() { Clear(); }

  // The link that holds the node with the key, or null.
  Link Find(std::uint32_t key);
  // Links `node` in unless its key exists. Returns the link that holds the new
  // node (or the existing one, with `inserted` false).
  Link Insert(TreeNode* node, bool& inserted);
  // Unlinks the node the link holds (its memory stays the owner's).
  void Erase(Link link);
  // The link holding the smallest node below `link`, or null when empty.
  static Link MinimumLink(Link link);
  Link MinimumLink() { return MinimumLink(&root); }
  // Number of nodes in the subtree.
  static std::uint32_t Size(const TreeNode* node);
  // Rebalances the subtree of n nodes under the link into a complete tree
  // whose last level is filled from the left.
  static void Rebuild(Link link, std::uint32_t n);

  // Calls `visit` (when given) for every node, then empties the tree.
  void ReleaseNodes(void (*visit)(TreeNode* node, void* context) = nullptr, void* context = nullptr);
  // ReleaseNodes, then frees every block of the block list.
  void Clear();
  // A zeroed block of `bytes` bytes for the owner to carve nodes from; it is
  // freed by Clear. Null when memory runs out.
  void* AllocateBlock(std::size_t bytes);

  std::uint32_t GetSize() const { return size; }
  std::uint32_t GetMaxSize() const { return maxSize; }
  // Depth of the deepest node (0 for a single node, -1 when empty).
  int Depth() const;

  // In-order walk with a bounded stack.
  class Iterator {
   public:
    void Start(TreeNode* root);
    void Next();
    // The current node, or null at the end.
    TreeNode* Current() const { return count_ == 0 ? nullptr : stack_[count_ - 1]; }

   private:
    void PushLeftChain(TreeNode* node);
    TreeNode* stack_[kStackSize + 1] = {};
    int count_ = 0;
  };

  TreeNode* root = nullptr;
  std::uint32_t size = 0;
  std::uint32_t maxSize = 0;  // largest size since the last full rebuild
  void* blocks = nullptr;     // singly linked list; each block starts with the next link
};

// Bit maps: bit i is bit (i mod 8), from the least significant, of byte i / 8.
// Ranges are [first, end).
void SetBitRange(std::uint8_t* map, std::uint32_t first, std::uint32_t end);
void ClearBitRange(std::uint8_t* map, std::uint32_t first, std::uint32_t end);
// Position of the set bit with index n (0-based) among the set bits in
// [start, end), or -1.
std::int64_t FindNthSetBit(const std::uint8_t* map, std::uint32_t start, std::uint32_t end, std::uint32_t n);
// The same for clear bits, where the bits from `end` on count as clear: when
// the map runs out, end plus the number still missing; -1 when that does not
// fit in 32 bits.
std::int64_t FindNthClearBit(const std::uint8_t* map, std::uint32_t start, std::uint32_t end, std::uint32_t n);
// The number of set bits in [first, end); 0 when first is not below end.
std::uint32_t CountSetBitsInRange(const std::uint8_t* map, std::uint32_t first, std::uint32_t end);

}  // namespace Common
