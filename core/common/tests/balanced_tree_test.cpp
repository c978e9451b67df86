/*
 * Checks the balanced tree and the bit range helpers against results worked out separately. The
 * tree tests insert nodes they set up themselves and compare depth, size, links and key order with
 * a logarithmic bound, a std::set or hand-built shapes. The bitmap tests use small byte arrays
 * with known bits, where ranges include their first bit and exclude their end. Tests whose nodes
 * are local objects call ReleaseNodes before those nodes go out of scope.
 */
#include "core/common/balanced_tree.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <set>
#include <vector>

namespace {

using Common::BalancedTree;
using Common::TreeNode;

// The tree links the objects it is given, not copies, so a Node must keep its address while it is
// in a tree; the vectors below are sized once and never grow.
struct Node : TreeNode {
  int payload = 0;
};

// Keys are returned in the order visited, without sorting, so comparing the result also checks the
// order. An empty tree gives an empty vector.
std::vector<std::uint32_t> InOrder(BalancedTree& tree) {
  std::vector<std::uint32_t> keys;
  BalancedTree::Iterator it;
  for (it.Start(tree.root); it.Current(); it.Next()) keys.push_back(it.Current()->key);
  return keys;
}

// The depth limit is the logarithm of the size to base 1.5, rounded up: 0 for one node, 18 for
// 1000 and 40 for ten million. The size must be at least 1, as the logarithm of 0 has no finite
// value.
int Bound(std::uint32_t size) { return static_cast<int>(std::ceil(std::log(double(size)) / std::log(1.5))); }

// Ascending keys are the worst order for a plain search tree, which would become a list of depth
// 999.
TEST(BalancedTreeTest, AscendingInsertsStayWithinHeightBound) {
  BalancedTree tree;
  std::vector<Node> nodes(1000);
  for (std::uint32_t k = 1; k <= 1000; ++k) {
    nodes[k - 1].key = k;
    bool inserted = false;
    BalancedTree::Link link = tree.Insert(&nodes[k - 1], inserted);
    ASSERT_TRUE(inserted);
    ASSERT_EQ(*link, &nodes[k - 1]) << "the link holds the new node, even after a rebuild";
    ASSERT_LE(tree.Depth(), std::max(Bound(k), 0)) << k;
  }
  EXPECT_EQ(BalancedTree::Size(tree.root), 1000u);
  std::vector<std::uint32_t> keys = InOrder(tree);
  ASSERT_EQ(keys.size(), 1000u);
  for (std::uint32_t i = 0; i < 1000; ++i) EXPECT_EQ(keys[i], i + 1);
  // The vector is declared after the tree and so is destroyed first; this call comes while the
  // nodes still exist.
  tree.ReleaseNodes();
}

TEST(BalancedTreeTest, TenMillionAscendingInsertsKeepDepthBound) {
  constexpr std::uint32_t kCount = 10'000'000;
  BalancedTree tree;
  // The nodes come from the tree's own block, so this test does not call ReleaseNodes.
  auto* nodes = static_cast<TreeNode*>(tree.AllocateBlock(sizeof(TreeNode) * kCount));
  ASSERT_NE(nodes, nullptr);
  int worst = 0;
  for (std::uint32_t k = 0; k < kCount; ++k) {
    nodes[k].key = k;
    bool inserted = false;
    tree.Insert(&nodes[k], inserted);
    ASSERT_TRUE(inserted);
    // For k = 7, 7 & 8 is 0, so size 8 is checked. This gives 25 depth checks in all: 24 powers of
    // two and the final size.
    if ((k & (k + 1)) == 0 || k + 1 == kCount) {  // sizes 2^m and the last
      const int depth = tree.Depth();
      worst = std::max(worst, depth);
      ASSERT_LE(depth, Bound(k + 1)) << "size " << k + 1;
    }
  }
  EXPECT_LE(worst, BalancedTree::kMaxDepth);
  EXPECT_EQ(tree.GetSize(), kCount);
  EXPECT_EQ(*tree.MinimumLink(), &nodes[0]);
  // Clear frees the block list.
}

TEST(BalancedTreeTest, DuplicateKeyReturnsExistingLink) {
  BalancedTree tree;
  Node a, b;
  a.key = b.key = 7;
  bool inserted = false;
  tree.Insert(&a, inserted);
  // The flag still holds the first call's result, so the second call must itself write false. The
  // link leads to `a`, and `b` stays outside the tree.
  BalancedTree::Link link = tree.Insert(&b, inserted);
  EXPECT_FALSE(inserted);
  EXPECT_EQ(*link, &a);
  EXPECT_EQ(tree.GetSize(), 1u);
  tree.ReleaseNodes();
}

// The fixed seed repeats the same sequence in each run. Keys are drawn from 20000 values, so both
// repeated inserts and searches for absent keys occur, and the set says which outcome is right.
TEST(BalancedTreeTest, RandomInsertAndEraseMatchesSet) {
  BalancedTree tree;
  std::vector<Node> nodes(5000);
  std::set<std::uint32_t> expected;
  std::mt19937 rng(42);
  for (auto& n : nodes) {
    n.key = rng() % 20000;
    bool inserted = false;
    tree.Insert(&n, inserted);
    EXPECT_EQ(inserted, expected.insert(n.key).second);
  }
  for (int i = 0; i < 4000; ++i) {
    const std::uint32_t key = rng() % 20000;
    // The link is looked up anew for each erase, since earlier changes may have moved nodes.
    BalancedTree::Link link = tree.Find(key);
    EXPECT_EQ(link != nullptr, expected.count(key) == 1);
    if (link) {
      tree.Erase(link);
      expected.erase(key);
    }
  }
  EXPECT_EQ(tree.GetSize(), expected.size());
  EXPECT_EQ(InOrder(tree), std::vector<std::uint32_t>(expected.begin(), expected.end()));
  tree.ReleaseNodes();
}

TEST(BalancedTreeTest, ErasingToHalfRebuildsWholeTree) {
  BalancedTree tree;
  std::vector<Node> nodes(100);
  for (std::uint32_t k = 0; k < 100; ++k) {
    nodes[k].key = k;
    bool inserted;
    tree.Insert(&nodes[k], inserted);
  }
  ASSERT_EQ(tree.GetMaxSize(), 100u);
  // After 49 erasures 51 nodes remain, just over half of 100, so the recorded maximum must not
  // change yet. The next erasure reaches 50 and triggers the rebuild.
  for (std::uint32_t k = 0; k < 49; ++k) tree.Erase(tree.Find(k));
  EXPECT_EQ(tree.GetMaxSize(), 100u);
  tree.Erase(tree.Find(49));
  EXPECT_EQ(tree.GetSize(), 50u);
  EXPECT_EQ(tree.GetMaxSize(), 50u) << "the tree was rebuilt at half its largest size";
  // Depth counts edges: levels 0 to 4 hold 31 nodes, and the other 19 lie on level 5.
  EXPECT_EQ(tree.Depth(), 5) << "a complete tree of 50 nodes";
  tree.ReleaseNodes();
}

TEST(BalancedTreeTest, RebuildMakesCompleteTreeFilledFromLeft) {
  std::vector<Node> nodes(6);
  TreeNode* root = nullptr;
  // A right-going list 0..5.
  for (int i = 5; i >= 0; --i) {
    // Going from 5 down to 0 lets each node point right to the one made before it, leaving node 0
    // as the root of the list.
    nodes[i].key = i;
    nodes[i].right = root;
    root = &nodes[i];
  }
  BalancedTree::Rebuild(&root, 6);
  // Complete tree of 6: depth 2, the last level holds 3 nodes from the left.
  EXPECT_EQ(root->key, 3u);
  ASSERT_TRUE(root->left && root->right);
  EXPECT_EQ(root->left->key, 1u);
  EXPECT_EQ(root->right->key, 5u);
  EXPECT_TRUE(root->left->left && root->left->right);
  EXPECT_TRUE(root->right->left && !root->right->right);
}

// Bits count from the lowest of each byte. Setting 3 to 20 fills the top five bits of byte 0 and
// the low five of byte 2; clearing 5 to 16 then leaves bits 3, 4 and 17 to 20. The range 3 to 3 is
// empty.
TEST(BitMapTest, SetAndClearRanges) {
  std::uint8_t map[4] = {};
  Common::SetBitRange(map, 3, 3);
  EXPECT_EQ(map[0], 0);
  Common::SetBitRange(map, 3, 21);
  EXPECT_EQ(map[0], 0xF8);
  EXPECT_EQ(map[1], 0xFF);
  EXPECT_EQ(map[2], 0x1F);
  EXPECT_EQ(map[3], 0);
  Common::ClearBitRange(map, 5, 17);
  EXPECT_EQ(map[0], 0x18);
  EXPECT_EQ(map[1], 0);
  EXPECT_EQ(map[2], 0x1E);
}

// The count n starts at 0. Too few set bits give -1, while the search for clear bits treats
// everything from the end on as clear: range 17 to 20 has none, so n = 2 gives 20 + 2 = 22,
// although the map has that bit set.
TEST(BitMapTest, FindNthBits) {
  std::uint8_t map[4] = {0x00, 0x90, 0xFF, 0x01};  // set: 12, 15, 16..23, 24
  struct Case {
    std::uint32_t start, end, n;
    std::int64_t set, clear;
  } cases[] = {
      {0, 32, 0, 12, 0},    {13, 32, 0, 15, 13},  {0, 32, 2, 16, 2},   {0, 32, 10, 24, 10},
      {0, 32, 11, -1, 11},  {17, 20, 2, 19, 22},  {25, 32, 6, -1, 31}, {25, 32, 8, -1, 33},
      {3, 3, 0, -1, 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Common::FindNthSetBit(map, c.start, c.end, c.n), c.set) << c.start << " " << c.end << " " << c.n;
    EXPECT_EQ(Common::FindNthClearBit(map, c.start, c.end, c.n), c.clear) << c.start << " " << c.end << " " << c.n;
  }
  std::uint8_t full[2] = {0xFF, 0xFF};
  EXPECT_EQ(Common::FindNthClearBit(full, 0, 16, 5), 21);
  // Here 16 + 0xFFFFFFF0 is exactly 2^32, one more than a 32-bit position can hold, so the result
  // is -1.
  EXPECT_EQ(Common::FindNthClearBit(full, 0, 16, 0xFFFFFFF0u), -1);
}

TEST(BitMapTest, CountSetBitsInRange) {
  // Every range of a 40-bit map against a bit-by-bit count: partial bytes at
  // both ends, whole bytes between, empty and reversed ranges.
  const std::uint8_t map[5] = {0xA5, 0xFF, 0x00, 0x3C, 0x81};
  for (std::uint32_t first = 0; first <= 40; ++first)
    for (std::uint32_t end = 0; end <= 40; ++end) {
      std::uint32_t expected = 0;
      // When `first` is not below `end` the loop does not run, so reversed ranges are expected to
      // count 0.
      for (std::uint32_t i = first; i < end; ++i) expected += (map[i / 8] >> (i % 8)) & 1u;
      ASSERT_EQ(Common::CountSetBitsInRange(map, first, end), expected) << first << " " << end;
    }
}

}  // namespace
