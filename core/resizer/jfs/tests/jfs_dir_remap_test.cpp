// Directory structures renumbered as a resize renumbers them: on every
// directory the Linux guest wrote (the 600-entry one with its interior root,
// tree pages and index-table pages among them) each entry's inode number,
// each child, sibling and own page address and each index-table slot moves
// by the mapping given, nothing else changes, and the inverse mapping
// restores every byte.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "core/codec/jfs/jfs_codec.h"
#include "core/resizer/jfs/jfs_processor.h"
#include "core/resizer/jfs/tests/jfs_guest_images.h"

namespace resizer::jfs_dir_remap_test {
namespace {

namespace J = Codec::Jfs;

// What a node holds after every inode number it names moved by 1000 and
// every page it names by 7, written field by field through the views.
std::vector<std::uint8_t> Expected(std::vector<std::uint8_t> node, bool root) {
  const auto head = Codec::ViewOver<J::DtreeHeaderView>(node.data());
  const std::size_t table = root ? J::kDtreeRootTableOffset : std::size_t{head.SortedTableSlot()} * 32;
  const bool leaf = head.Flag() & J::TreeFlag::kLeaf;
  for (std::uint32_t i = 0; i < head.NextIndex(); ++i) {
    std::uint8_t* slot = node.data() + node[table + i] * std::size_t{32};
    if (leaf) {
      const auto entry = Codec::ViewOver<J::DtreeLeafEntryView>(slot);
      entry.SetInode(entry.Inode() + 1000);
    } else {
      const auto child = Codec::ViewOver<J::DtreeInteriorEntryView>(slot).ChildExtent();
      child.Set(child.Length(), child.Address() + 7);
    }
  }
  if (root) {
    head.SetParent(head.Parent() + 1000);
  } else {
    head.SelfExtent().Set(head.SelfExtent().Length(), head.SelfExtent().Address() + 7);
    if (head.Next()) head.SetNext(head.Next() + 7);
    if (head.Prev()) head.SetPrev(head.Prev() + 7);
  }
  return node;
}

TEST(JfsDirRemap, EntriesPagesAndTablesMoveByTheMapping) {
  jfs_tests::Opened o(jfs_tests::GuestImage("populated"));
  JFSProcessor& p = o.processor;
  const auto inodeUp = [](std::uint32_t x) { return x + 1000; };
  const auto inodeDown = [](std::uint32_t x) { return x - 1000; };
  const auto pageUp = [](std::uint32_t x) { return x + 7; };
  const auto pageDown = [](std::uint32_t x) { return x - 7; };
  std::uint32_t directories = 0, pages = 0, tableSlots = 0;
  // Checks one node: the named words move, every other byte stays, and the
  // inverse restores it.
  auto check = [&](const std::vector<std::uint8_t>& before, bool root) {
    std::vector<std::uint8_t> after = before;
    JFSProcessor::RemapDtreeNode(after, root, 4096, inodeUp, pageUp);
    const std::vector<std::uint8_t> expected = Expected(before, root);
    EXPECT_TRUE(after == expected);
    JFSProcessor::RemapDtreeNode(after, root, 4096, inodeDown, pageDown);
    EXPECT_TRUE(after == before);
  };
  p.VisitUsedInodes([&](std::uint32_t, std::span<const std::uint8_t, 512> bytes) {
    const auto inode = Codec::ViewOver<const J::ConstInodeView>(bytes.data());
    if ((inode.Mode() & 0xF000) != J::Mode::kDirectory) return;
    ++directories;
    const std::vector<std::uint8_t> root(bytes.begin() + J::kInodeTreeRootOffset, bytes.end());
    check(root, true);
    // The tree's pages, one level down from an interior root.
    const auto head = Codec::ViewOver<const J::ConstDtreeHeaderView>(root.data());
    if (!(head.Flag() & J::TreeFlag::kLeaf)) {
      for (std::uint32_t i = 0; i < head.NextIndex(); ++i) {
        const std::size_t s = root[J::kDtreeRootTableOffset + i] * std::size_t{32};
        const auto child = Codec::ViewOver<const J::ConstDtreeInteriorEntryView>(root.data() + s).ChildExtent();
        AlignedBuffer page;
        p.ReadMetadataBlocks(static_cast<std::uint32_t>(child.Address()), 1, page);
        check(std::vector<std::uint8_t>(page.Data(), page.Data() + 4096), false);
        ++pages;
      }
    }
    // The index table: in the inode up to 14 entries, else in table pages.
    if (inode.NextIndex() <= 14) return;
    std::vector<JfsExtent> extents;
    p.WalkXtree(inode.DirTable(), [&](const JfsExtent& e) { extents.push_back(e); });
    for (const JfsExtent& e : extents) {
      AlignedBuffer page;
      p.ReadMetadataBlocks(e.address, 1, page);
      const std::vector<std::uint8_t> before(page.Data(), page.Data() + 4096);
      std::vector<std::uint8_t> after = before;
      p.RemapDirTable(after, inode.NextIndex(), pageUp);
      for (std::size_t k = 0; k < 512; ++k) {
        const auto was = Codec::ViewOver<const J::ConstDirTableSlotView>(before.data() + 8 * k);
        const auto now = Codec::ViewOver<const J::ConstDirTableSlotView>(after.data() + 8 * k);
        if (was.Flag() && was.Address() != 0) {
          ++tableSlots;
          EXPECT_EQ(now.Address(), was.Address() + 7);
        } else {
          EXPECT_EQ(now.Address(), was.Address());
        }
      }
    }
  });
  EXPECT_GE(directories, 5u);
  EXPECT_GE(pages, 2u);
  EXPECT_GE(tableSlots, 500u);
}

}  // namespace
}  // namespace resizer::jfs_dir_remap_test
