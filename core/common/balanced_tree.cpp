#include "core/common/balanced_tree.h"

#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>

namespace Common {
namespace {

// 3^54 does not fit 64 bits; the compiler's 128-bit integer holds it exactly.
__extension__ using Uint128 = unsigned __int128;

// T(d) = ceil(1.5^d): a node at depth d is within the height bound while the
// tree holds at least T(d) nodes.
constexpr std::array<std::uint64_t, BalancedTree::kStackSize + 1> MakeThresholds() {
  std::array<std::uint64_t, BalancedTree::kStackSize + 1> t{};
  // Exact integer powers: 1.5^d = 3^d / 2^d.
  for (int d = 0; d <= BalancedTree::kStackSize; ++d) {
    Uint128 num = 1, den = 1;
    for (int i = 0; i < d; ++i) {
      num *= 3;
      den *= 2;
    }
    t[d] = static_cast<std::uint64_t>((num + den - 1) / den);
  }
  return t;
}
constexpr auto kThreshold = MakeThresholds();
static_assert(kThreshold[0] == 1 && kThreshold[4] == 6 && kThreshold[19] == 2217);
static_assert(kThreshold[54] == 3227958845u);

// Turns a list of `count` compressions along the right spine under `scanner`.
void Compress(TreeNode* scanner, std::uint32_t count) {
  for (std::uint32_t i = 0; i < count; ++i) {
    TreeNode* child = scanner->right;
    scanner->right = child->right;
    scanner = scanner->right;
    child->right = scanner->left;
    scanner->left = child;
  }
}

}  // namespace

BalancedTree::Link BalancedTree::Find(std::uint32_t key) {
  Link link = &root;
  while (*link) {
    if (key == (*link)->key) return link;
    link = key < (*link)->key ? &(*link)->left : &(*link)->right;
  }
  return nullptr;
}

BalancedTree::Link BalancedTree::Insert(TreeNode* node, bool& inserted) {
  inserted = false;
  Link path[kStackSize + 1];  // links from the root down to the new node
  int depth = 0;
  Link link = &root;
  while (*link) {
    if (node->key == (*link)->key) return link;
    if (depth >= kStackSize) return nullptr;  // cannot happen while the bound holds
    path[depth++] = link;
    link = node->key < (*link)->key ? &(*link)->left : &(*link)->right;
  }
  node->left = node->right = nullptr;
  *link = node;
  inserted = true;
  ++size;
  if (size > maxSize) maxSize = size;
  if (size >= kThreshold[depth]) return link;

  // Too deep for the tree's size: find the lowest ancestor whose subtree is
  // too small for its height and rebuild it.
  std::uint64_t subtree = 1;
  TreeNode* child = node;
  for (int j = 1; j <= depth; ++j) {
    TreeNode* ancestor = *path[depth - j];
    TreeNode* sibling = ancestor->left == child ? ancestor->right : ancestor->left;
    subtree += 1 + Size(sibling);
    if (j < depth && subtree < kThreshold[j]) {
      Rebuild(path[depth - j], static_cast<std::uint32_t>(subtree));
      return Find(node->key);
    }
    child = ancestor;
  }
  Rebuild(&root, size);
  maxSize = size;
  return Find(node->key);
}

void BalancedTree::Erase(Link link) {
  if (!link || !*link) return;
  TreeNode* node = *link;
  if (node->right) {
    Link successorLink = &node->right;
    while ((*successorLink)->left) successorLink = &(*successorLink)->left;
    TreeNode* successor = *successorLink;
    *successorLink = successor->right;
    successor->left = node->left;
    successor->right = node->right;
    *link = successor;
  } else {
    *link = node->left;
  }
  node->left = node->right = nullptr;
  --size;
  if (size > 0 && size <= maxSize / 2) {
    Rebuild(&root, size);
    maxSize = size;
  }
}

BalancedTree::Link BalancedTree::MinimumLink(Link link) {
  if (!link || !*link) return nullptr;
  while ((*link)->left) link = &(*link)->left;
  return link;
}

std::uint32_t BalancedTree::Size(const TreeNode* node) {
  std::uint32_t count = 0;
  Iterator it;
  it.Start(const_cast<TreeNode*>(node));
  for (; it.Current(); it.Next()) ++count;
  return count;
}

void BalancedTree::Rebuild(Link link, std::uint32_t n) {
  // Day-Stout-Warren: right rotations make a right-going list, then rounds of
  // left rotations fold it into a complete tree.
  TreeNode pseudo;
  pseudo.right = *link;
  TreeNode* tail = &pseudo;
  TreeNode* rest = tail->right;
  while (rest) {
    if (!rest->left) {
      tail = rest;
      rest = rest->right;
    } else {
      TreeNode* left = rest->left;
      rest->left = left->right;
      left->right = rest;
      rest = left;
      tail->right = left;
    }
  }
  std::uint64_t m = 1;
  while (m * 2 <= std::uint64_t{n} + 1) m *= 2;
  m -= 1;
  Compress(&pseudo, static_cast<std::uint32_t>(n - m));
  while (m > 1) {
    m /= 2;
    Compress(&pseudo, static_cast<std::uint32_t>(m));
  }
  *link = pseudo.right;
}

void BalancedTree::ReleaseNodes(void (*visit)(TreeNode*, void*), void* context) {
  if (visit) {
    Iterator it;
    it.Start(root);
    while (TreeNode* n = it.Current()) {
      it.Next();  // step past the node before the owner may reuse it
      visit(n, context);
    }
  }
  root = nullptr;
  size = 0;
  maxSize = 0;
}

void BalancedTree::Clear() {
  ReleaseNodes();
  while (blocks) {
    void* next = *static_cast<void**>(blocks);
    std::free(blocks);
    blocks = next;
  }
}

void* BalancedTree::AllocateBlock(std::size_t bytes) {
  constexpr std::size_t header = alignof(std::max_align_t);
  if (bytes > SIZE_MAX - header) return nullptr;
  void* block = std::calloc(1, header + bytes);
  if (!block) return nullptr;
  *static_cast<void**>(block) = blocks;
  blocks = block;
  return static_cast<unsigned char*>(block) + header;
}

int BalancedTree::Depth() const {
  if (!root) return -1;
  // Walk with an explicit stack of (node, depth) pairs; the bound keeps it small
  // but a stack sized for the worst case of a damaged tree is not needed here.
  struct Entry {
    const TreeNode* node;
    int depth;
  };
  Entry stack[2 * kStackSize + 2];
  int count = 0, deepest = 0;
  stack[count++] = {root, 0};
  while (count > 0) {
    const Entry e = stack[--count];
    if (e.depth > deepest) deepest = e.depth;
    if (count + 2 > static_cast<int>(sizeof stack / sizeof stack[0])) return -2;
    if (e.node->left) stack[count++] = {e.node->left, e.depth + 1};
    if (e.node->right) stack[count++] = {e.node->right, e.depth + 1};
  }
  return deepest;
}

void BalancedTree::Iterator::PushLeftChain(TreeNode* node) {
  while (node && count_ <= kStackSize) {
    stack_[count_++] = node;
    node = node->left;
  }
}

void BalancedTree::Iterator::Start(TreeNode* rootNode) {
  count_ = 0;
  PushLeftChain(rootNode);
}

void BalancedTree::Iterator::Next() {
  if (count_ == 0) return;
  TreeNode* node = stack_[--count_];
  PushLeftChain(node->right);
}

// ---------------------------------------------------------------- bit maps

namespace {

constexpr std::array<std::uint8_t, 256> MakeBitCounts() {
  std::array<std::uint8_t, 256> t{};
  for (int i = 0; i < 256; ++i) {
    int c = 0;
    for (int b = i; b; b >>= 1) c += b & 1;
    t[i] = static_cast<std::uint8_t>(c);
  }
  return t;
}
constexpr auto kBitCount = MakeBitCounts();

void ChangeRange(std::uint8_t* map, std::uint32_t first, std::uint32_t end, bool set) {
  if (first >= end) return;
  std::uint32_t bit = first;
  while (bit < end && (bit & 7)) {
    set ? map[bit >> 3] |= std::uint8_t(1u << (bit & 7)) : map[bit >> 3] &= std::uint8_t(~(1u << (bit & 7)));
    ++bit;
  }
  const std::uint32_t wholeEnd = end & ~7u;
  if (bit < wholeEnd) {
    std::memset(map + (bit >> 3), set ? 0xFF : 0, (wholeEnd - bit) >> 3);
    bit = wholeEnd;
  }
  while (bit < end) {
    set ? map[bit >> 3] |= std::uint8_t(1u << (bit & 7)) : map[bit >> 3] &= std::uint8_t(~(1u << (bit & 7)));
    ++bit;
  }
}

// Searches [start, end) for the n-th bit equal to `wanted`. Returns the
// position, or -1 with `missing` set to how many were still wanted.
std::int64_t FindNth(const std::uint8_t* map, std::uint32_t start, std::uint32_t end, std::uint32_t n, bool wanted,
                     std::uint64_t& missing) {
  std::uint64_t remaining = n;
  std::uint32_t bit = start;
  auto valueAt = [&](std::uint32_t b) { return ((map[b >> 3] >> (b & 7)) & 1) == (wanted ? 1 : 0); };
  // Partial first byte, bit by bit.
  while (bit < end && (bit & 7)) {
    if (valueAt(bit)) {
      if (remaining == 0) return bit;
      --remaining;
    }
    ++bit;
  }
  // Whole bytes: skip by the table until the byte that holds the wanted bit.
  while (bit + 8 <= end) {
    std::uint8_t byte = map[bit >> 3];
    if (!wanted) byte = static_cast<std::uint8_t>(~byte);
    const std::uint32_t count = kBitCount[byte];
    if (remaining < count) {
      for (int i = 0; i < 8; ++i)
        if ((byte >> i) & 1) {
          if (remaining == 0) return bit + i;
          --remaining;
        }
    }
    remaining -= count;
    bit += 8;
  }
  // Final partial byte, masked to the bits below end.
  while (bit < end) {
    if (valueAt(bit)) {
      if (remaining == 0) return bit;
      --remaining;
    }
    ++bit;
  }
  missing = remaining;
  return -1;
}

}  // namespace

void SetBitRange(std::uint8_t* map, std::uint32_t first, std::uint32_t end) { ChangeRange(map, first, end, true); }
void ClearBitRange(std::uint8_t* map, std::uint32_t first, std::uint32_t end) { ChangeRange(map, first, end, false); }

std::int64_t FindNthSetBit(const std::uint8_t* map, std::uint32_t start, std::uint32_t end, std::uint32_t n) {
  std::uint64_t missing = 0;
  return FindNth(map, start, end, n, true, missing);
}

std::int64_t FindNthClearBit(const std::uint8_t* map, std::uint32_t start, std::uint32_t end, std::uint32_t n) {
  std::uint64_t missing = 0;
  const std::int64_t found = FindNth(map, start, end, n, false, missing);
  if (found >= 0) return found;
  const std::uint64_t beyond = std::uint64_t{start > end ? start : end} + missing;
  return beyond > 0xFFFFFFFFu ? -1 : static_cast<std::int64_t>(beyond);
}

std::uint32_t CountSetBitsInRange(const std::uint8_t* map, std::uint32_t first, std::uint32_t end) {
  std::uint32_t count = 0;
  std::uint32_t i = first;
  // Single bits up to a byte boundary, whole bytes, then the last bits.
  for (; i < end && (i & 7) != 0; ++i) count += (map[i >> 3] >> (i & 7)) & 1u;
  for (; i < end && end - i >= 8; i += 8) count += static_cast<std::uint32_t>(std::popcount(map[i >> 3]));
  for (; i < end; ++i) count += (map[i >> 3] >> (i & 7)) & 1u;
  return count;
}

}  // namespace Common
