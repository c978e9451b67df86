// The extent-tree builder: when a root suffices and when leaf and interior
// pages are needed, sibling links on every level, holes kept at their
// offsets and continuing extents merged.
#include "core/resizer/jfs/fs_jfs_xtree.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <map>
#include <vector>

#include "core/codec/jfs/jfs_codec.h"
#include "core/resizer/jfs/jfs_processor.h"
#include "core/resizer/jfs/tests/jfs_guest_images.h"

namespace resizer::jfs_xtree_test {
namespace {

namespace J = Codec::Jfs;
using jfs_tests::CodeOf;
using jfs_tests::Failure;
using jfs_tests::Hex;

struct Node {
  std::uint64_t next = 0, prev = 0;
  std::uint8_t flag = 0;
  std::uint64_t self = 0;
  std::vector<JfsExtent> entries;
};

Node Decode(const std::uint8_t* bytes) {
  const auto head = Codec::ViewOver<const J::ConstXtreeHeaderView>(bytes);
  Node n{head.Next(), head.Prev(), head.Flag(), J::ConstPxdView(head.Self()).Address(), {}};
  for (std::uint32_t i = J::kXtreeFirstEntry; i < head.NextIndex(); ++i) {
    const auto xad = Codec::ViewOver<const J::ConstXadView>(bytes + i * J::kXtreeEntrySize);
    n.entries.push_back({xad.Flag(), xad.Offset(), xad.Extent().Length(), static_cast<std::uint32_t>(xad.Extent().Address())});
  }
  return n;
}

// A tree built from `extents`, with pages taken from block 5000 on.
struct Built {
  std::map<std::uint32_t, Node> pages;
  std::array<std::uint8_t, 288> root{};
  int level = 0;
  std::uint64_t blocks = 0;
  std::uint32_t writes = 0;
};

Built Build(const std::vector<JfsExtent>& extents, std::uint16_t rootSlots = 18) {
  Built b;
  std::uint32_t nextPage = 5000;
  JfsXtreeBuilder builder(
      rootSlots, 1, [&] { return nextPage++; },
      [&](std::uint32_t block, std::span<const std::uint8_t, 4096> page) {
        ++b.writes;
        b.pages[block] = Decode(page.data());
      });
  for (const JfsExtent& e : extents) builder.Add(e);
  b.level = builder.Finish(b.root);
  b.blocks = builder.Blocks();
  EXPECT_EQ(b.writes, builder.Pages());
  return b;
}

// `count` extents of one block with gaps between them on disk.
std::vector<JfsExtent> Scattered(std::uint32_t count) {
  std::vector<JfsExtent> out;
  for (std::uint32_t i = 0; i < count; ++i) out.push_back({0, i, 1, 100 + 2 * i});
  return out;
}

TEST(JfsXtree, SixteenExtentsStayInTheRootSeventeenGetALeafPage) {
  const Built sixteen = Build(Scattered(16));
  EXPECT_EQ(sixteen.level, 0);
  EXPECT_TRUE(sixteen.pages.empty());
  const Node root16 = Decode(sixteen.root.data());
  EXPECT_EQ(root16.flag, 0x83);
  EXPECT_EQ(root16.entries.size(), 16u);

  const Built seventeen = Build(Scattered(17));
  EXPECT_EQ(seventeen.level, 1);
  ASSERT_EQ(seventeen.pages.size(), 1u);
  const Node root = Decode(seventeen.root.data());
  EXPECT_EQ(root.flag, 0x85);
  ASSERT_EQ(root.entries.size(), 1u);
  EXPECT_EQ(root.entries[0].address, 5000u);
  const Node& leaf = seventeen.pages.at(5000);
  EXPECT_EQ(leaf.flag, 0x82);
  EXPECT_EQ(leaf.self, 5000u);
  EXPECT_EQ(leaf.entries.size(), 17u);
  EXPECT_EQ(leaf.next | leaf.prev, 0u);
  EXPECT_EQ(seventeen.blocks, 17u + 1);
  // An inode whose attribute area is in use has a root of 10 slots.
  EXPECT_EQ(Build(Scattered(8), 10).level, 0);
  EXPECT_EQ(Build(Scattered(9), 10).level, 1);
}

// The inode map's tree keeps one entry per page after the first two (its
// readers take one page per entry), also where the pages lie side by side:
// 17 pages fit the root, 18 need a leaf page. That is one tree; a resize
// builds one in each aggregate inode table, so 18 pages take two tree pages
// (jfs_resize_test.cpp shows each table's copy with a leaf of its own).
TEST(JfsXtree, InodeMapPagesKeepAnEntryEach) {
  for (const std::uint32_t pages : {17u, 18u}) {
    SCOPED_TRACE(pages);
    Built b;
    std::uint32_t next = 5000;
    JfsXtreeBuilder builder(
        18, 1, [&] { return next++; },
        [&](std::uint32_t block, std::span<const std::uint8_t, 4096> page) { b.pages[block] = Decode(page.data()); },
        false);
    builder.Add({0, 0, 2, 100});
    for (std::uint32_t j = 2; j < pages; ++j) builder.Add({0, j, 1, 100 + j});
    EXPECT_EQ(builder.Finish(b.root), pages == 17 ? 0 : 1);
    EXPECT_EQ(b.pages.size(), pages == 17 ? 0u : 1u);
    const Node top = pages == 17 ? Decode(b.root.data()) : b.pages.at(5000);
    ASSERT_EQ(top.entries.size(), pages - 1);
    EXPECT_EQ(top.entries[1].length, 1u);
  }
}

TEST(JfsXtree, HolesKeepTheirOffsetsContinuingExtentsMerge) {
  const Built b = Build({{0, 0, 2, 100}, {0, 2, 3, 102}, {0, 10, 1, 105}, {0, 11, 1, 200}, {0, 12, 4, 201}});
  const Node root = Decode(b.root.data());
  ASSERT_EQ(root.entries.size(), 3u);
  EXPECT_EQ(root.entries[0].offset, 0u);
  EXPECT_EQ(root.entries[0].length, 5u);
  // Continues on disk but not in the file: a new entry at its own offset.
  EXPECT_EQ(root.entries[1].offset, 10u);
  EXPECT_EQ(root.entries[1].address, 105u);
  EXPECT_EQ(root.entries[2].offset, 11u);
  EXPECT_EQ(root.entries[2].length, 5u);
  EXPECT_EQ(b.blocks, 11u);
  EXPECT_EQ(CodeOf(Failure([] { Build({{0, 5, 2, 100}, {0, 6, 1, 300}}); })), Hex(0x70001));
}

TEST(JfsXtree, SiblingsAreLinkedOnEveryLevel) {
  struct Case {
    std::uint32_t extents;
    int level;
    std::uint32_t leaves, interiors;
  };
  // 254 entries fill a page; 16 fit the root.
  const Case cases[] = {{254 * 3 + 5, 1, 4, 0}, {254 * 17 + 1, 2, 18, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extents);
    const Built b = Build(Scattered(c.extents));
    EXPECT_EQ(b.level, c.level);
    EXPECT_EQ(b.pages.size(), std::size_t{c.leaves} + c.interiors);
    EXPECT_EQ(b.blocks, std::uint64_t{c.extents} + c.leaves + c.interiors);
    // Walk the leaves from the leftmost by next links: every extent once,
    // in order, each page's prev naming the page before it.
    std::uint64_t page = b.pages.begin()->first, prev = 0;
    std::uint32_t seen = 0, leaves = 0;
    while (page != 0) {
      const Node& n = b.pages.at(static_cast<std::uint32_t>(page));
      EXPECT_EQ(n.flag, 0x82);
      EXPECT_EQ(n.prev, prev);
      for (const JfsExtent& e : n.entries) EXPECT_EQ(e.offset, seen++);
      ++leaves;
      prev = page;
      page = n.next;
    }
    EXPECT_EQ(seen, c.extents);
    EXPECT_EQ(leaves, c.leaves);
    // The level above names each leaf with its first offset.
    const Node top = c.interiors ? b.pages.rbegin()->second : Decode(b.root.data());
    ASSERT_EQ(top.entries.size(), c.leaves);
    for (const JfsExtent& e : top.entries) EXPECT_EQ(b.pages.at(e.address).entries.front().offset, e.offset);
    if (c.interiors) {
      EXPECT_EQ(top.flag, 0x84);
      EXPECT_EQ(top.next | top.prev, 0u);
      EXPECT_EQ(Decode(b.root.data()).entries.size(), 1u);
    }
  }
}

// Every file and symbolic link tree Linux wrote (the file with holes among
// them) read in order and rebuilt maps each block of the file to the same
// block on disk, and keeps the same size in blocks.
TEST(JfsXtree, RebuildsTheGuestsTreesBlockForBlock) {
  jfs_tests::Opened o(jfs_tests::GuestImage("populated"));
  JFSProcessor& p = o.processor;
  std::uint32_t trees = 0, holes = 0;
  p.VisitUsedInodes([&](std::uint32_t number, std::span<const std::uint8_t, 512> bytes) {
    const auto inode = Codec::ViewOver<const J::ConstInodeView>(bytes.data());
    const std::uint32_t kind = inode.Mode() & 0xF000;
    if (number < 4 || inode.Size() == 0 || (kind != J::Mode::kRegular && kind != J::Mode::kSymlink) ||
        (kind == J::Mode::kSymlink && inode.Size() < J::kInodeInlineSymlinkLimit))
      return;
    SCOPED_TRACE(number);
    ++trees;
    std::map<std::uint64_t, std::uint32_t> source;  // file block -> disk block
    const std::span<const std::uint8_t> root = inode.TreeRoot();
    std::vector<JfsExtent> extents;
    p.WalkXtree(root, [&](const JfsExtent& e) { extents.push_back(e); });
    for (std::size_t i = 0; i < extents.size(); ++i) {
      for (std::uint32_t k = 0; k < extents[i].length; ++k) source[extents[i].offset + k] = extents[i].address + k;
      if (i > 0 && extents[i].offset != extents[i - 1].offset + extents[i - 1].length) ++holes;
    }
    // Rebuilt with every block staying where it is.
    std::vector<std::uint8_t> rebuilt(root.begin(), root.end());
    std::map<std::uint32_t, std::vector<std::uint8_t>> pages;
    std::uint32_t next = 900000;
    JfsXtreeBuilder builder(
        J::kXtreeRootSlots, 1, [&] { return next++; },
        [&](std::uint32_t block, std::span<const std::uint8_t, 4096> page) { pages[block].assign(page.begin(), page.end()); });
    for (const JfsExtent& e : extents)
      for (std::uint32_t k = 0; k < e.length; ++k) builder.Add({e.flag, e.offset + k, 1, e.address + k});
    builder.Finish(rebuilt);
    EXPECT_EQ(builder.Blocks(), source.size() + pages.size());
    std::map<std::uint64_t, std::uint32_t> got;
    std::function<void(const std::uint8_t*)> collect = [&](const std::uint8_t* node) {
      const Node n = Decode(node);
      for (const JfsExtent& e : n.entries) {
        if (n.flag & J::TreeFlag::kLeaf)
          for (std::uint32_t k = 0; k < e.length; ++k) got[e.offset + k] = e.address + k;
        else
          collect(pages.at(e.address).data());
      }
    };
    collect(rebuilt.data());
    EXPECT_TRUE(got == source);
  });
  EXPECT_GE(trees, 5u);
  EXPECT_GE(holes, 1u);  // the file written with dd seek
}

}  // namespace
}  // namespace resizer::jfs_xtree_test
