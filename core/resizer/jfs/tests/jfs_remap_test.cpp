// The counts behind a JFS resize's remapping, on small hand-made layouts: the
// index over a predicate, where blocks and pages go (kept in place, to the
// available blocks in order, or to a slot of the page area) and the dense
// renumbering of the used inodes.
#include "core/resizer/jfs/fs_jfs_remap.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/resizer/jfs/tests/jfs_guest_images.h"
#include "core/resizer/library/errors.h"

namespace resizer::jfs_remap_test {
namespace {

using jfs_tests::CodeOf;
using jfs_tests::Failure;
using jfs_tests::Hex;
constexpr Common::MessageId kInternal = 0x70001;

TEST(JfsRemapIndex, CountsAndFindsOverItsRange) {
  // Holds for global blocks [12, 15) and [140, 400) of the range [10, 410).
  const BlockPredicateIndex index(10, 400, [](std::uint32_t g) { return (g >= 12 && g < 15) || (g >= 140 && g < 400); });
  EXPECT_EQ(index.Total(), 263u);
  struct Case {
    const char* what;
    std::uint32_t got, want;
  };
  const Case cases[] = {
      {"count over more than the range", index.Count(0, 1000), 263},
      {"count inside a chunk", index.Count(13, 141), 3},
      {"count of full chunks", index.Count(138 + 128, 400), 134},
      {"first holding", index.FindNth(0, 0), 12},
      {"across the gap", index.FindNth(13, 2), 140},
      {"deep in full chunks", index.FindNth(0, 262), 399},
      {"past the last", index.FindNth(0, 263), kNone32},
      {"before the range never holds", index.FindNthNot(5, 6), 11},
      {"end of a run", index.FindNthNot(12, 0), 15},
      {"after a long run", index.FindNthNot(140, 3), 403},
      {"after the range never holds", index.FindNthNot(405, 7), 412},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

// Layouts with 1 KiB blocks: pages of 4 blocks, inode extents of 16.
struct Fixture {
  std::map<std::uint32_t, std::uint32_t> sourceExtents{{84, 0}};
  std::map<std::uint32_t, std::uint32_t> destinationExtents{{84, 0}};
  Bitmap first, second;
  Fixture() {
    first.Create(1000);
    second.Create(1000);
  }
  JfsLayout Source() {
    JfsLayout s;
    s.blocks = 1000;
    s.metadataAreaEnd = 108;
    s.blocksPerPage = 4;
    s.blocksPerExtent = 16;
    s.inodeMapPages = {100, 104};
    s.inodeExtents = &sourceExtents;
    s.blockBitmap = &first;
    s.blockBitmap2 = &second;
    return s;
  }
  JfsLayout Destination(std::uint32_t shift) {
    JfsLayout d = Source();
    d.shift = shift;
    d.inodeExtents = &destinationExtents;
    d.blockBitmap = d.blockBitmap2 = nullptr;
    return d;
  }
};

TEST(JfsRemap, ToAnotherDiskEveryUsedBlockMovesInOrder) {
  Fixture f;
  for (std::uint32_t b : {150u, 151u, 600u}) f.first.Set(b, true);  // file data
  f.second.SetRange(500, 504, true);                                 // an extent-tree page
  f.destinationExtents[112] = 32;  // a destination inode extent: blocks 112 to 127
  JfsLayout destination = f.Destination(2000);
  JfsRemapper r(f.Source(), destination);
  EXPECT_EQ(r.Colliding().Total(), 7u);
  EXPECT_EQ(r.Copied().Total(), 3u);
  EXPECT_EQ(r.Available().Total(), 1000u - 108 - 16);
  // Colliding blocks fill the available ones from the data area's start,
  // passing over the inode extent: 150, 151 -> 108, 109; the page 500-503
  // -> 110, 111, 128, 129, split by the extent; 600 -> 130.
  EXPECT_EQ(r.RemapBlock(150), 108u);
  EXPECT_EQ(r.RemapBlock(151), 109u);
  EXPECT_EQ(r.RemapBlock(502), 128u);
  EXPECT_EQ(r.RemapBlock(600), 130u);
  EXPECT_TRUE(r.IsRemappedExtent(150, 2));
  EXPECT_FALSE(r.IsRemappedExtent(500, 4));
  // So the page needs a slot in the page area, which begins after the room
  // the colliding blocks take (the 7th available block, 131).
  r.SetPageAreaStart(r.Available().FindNth(r.Available().First(), r.Colliding().Total()) - destination.shift);
  EXPECT_EQ(r.PageAreaStart(), 131u);
  r.SetPagesNeeded(1);
  EXPECT_EQ(r.CountUnmappedPages(kNone32), 1u);
  EXPECT_EQ(r.CountUnmappedPages(500), 0u);
  EXPECT_EQ(r.RemapPageBegin(500), 131u);
  EXPECT_EQ(r.FindFreeRun(0, 4, 1), 135u);
  // One page more than counted is an internal error.
  r.SetPagesNeeded(0);
  EXPECT_EQ(CodeOf(Failure([&] { r.CountUnmappedPages(kNone32); })), Hex(kInternal));

  struct Bad {
    const char* what;
    std::function<void()> call;
  };
  const Bad bad[] = {
      {"block 0", [&] { r.RemapBlock(0); }},
      {"past the aggregate", [&] { r.RemapBlock(1000); }},
      {"a free block", [&] { r.RemapBlock(152); }},
      {"an empty extent", [&] { r.IsRemappedExtent(150, 0); }},
      {"an extent in the fixed metadata", [&] { r.IsRemappedExtent(20, 1); }},
  };
  for (const Bad& b : bad) EXPECT_EQ(CodeOf(Failure(b.call)), Hex(kInternal)) << b.what;
}

TEST(JfsRemap, OnOneDiskBlocksAtDestinationDataBlocksStay) {
  // The destination starts 50 blocks after the source on the same disk.
  Fixture f;
  for (std::uint32_t b : {120u, 121u, 158u, 300u}) f.first.Set(b, true);
  f.sourceExtents[160] = 32;  // source inode blocks 160-175: not available for data
  JfsLayout source = f.Source();
  source.sharedStart = 158;
  source.sharedEnd = 1000;
  JfsLayout destination = f.Destination(50);
  destination.sharedStart = 108;
  destination.sharedEnd = 950;
  JfsRemapper r(source, destination);
  // 300 is destination block 250, a data block: it stays, as does 158 (108).
  EXPECT_EQ(r.RemapBlock(300), 250u);
  EXPECT_EQ(r.RemapBlock(158), 108u);
  // 120 and 121 lie where the destination keeps its fixed metadata: they go
  // to the first available blocks, 109 and 126 (global 159 and 176): the
  // source's inode extent between them is not available.
  EXPECT_EQ(r.RemapBlock(120), 109u);
  EXPECT_EQ(r.RemapBlock(121), 126u);
  EXPECT_EQ(r.Colliding().Total(), 2u);
  // In the shared region an extent keeps its shape whatever its blocks do.
  EXPECT_TRUE(r.IsRemappedExtent(300, 1));
}

TEST(JfsRemap, OnOneDiskTheSourcesFixedMetadataTakesNoMovedBlock) {
  // The destination starts 30 blocks before the source: its data area
  // begins on the source's fixed metadata (blocks 78 to 107, with the first
  // inode extent, which the resize still reads). A block past the
  // destination's end moves to the first block after it, not onto it.
  Fixture f;
  f.first.Set(980, true);
  JfsLayout source = f.Source();
  source.shift = 30;
  JfsLayout destination = f.Destination(0);
  JfsRemapper r(source, destination);
  EXPECT_EQ(r.RemapBlock(980), 138u);
  EXPECT_FALSE(r.Available().Holds(108));
  EXPECT_FALSE(r.Available().Holds(137));
}

TEST(JfsRemap, UsedInodesAreNumberedDensely) {
  Bitmap used;
  used.Create(96);  // three allocated source extents
  used.SetRange(0, 34, true);
  used.Set(40, true);
  used.Set(95, true);
  const JfsInodeRenumbering dense(used, {0, 4096});
  EXPECT_EQ(dense.Remap(0), 0u);
  EXPECT_EQ(dense.Remap(31), 31u);
  EXPECT_EQ(dense.Remap(33), 4097u);
  EXPECT_EQ(dense.Remap(40), 4098u);
  EXPECT_EQ(dense.Remap(95), 4099u);
  const JfsInodeRenumbering tooFew(used, {0});
  EXPECT_EQ(CodeOf(Failure([&] { tooFew.Remap(40); })), Hex(kInternal));
  EXPECT_EQ(CodeOf(Failure([&] { dense.Remap(kNone32); })), Hex(kInternal));
}

}  // namespace
}  // namespace resizer::jfs_remap_test
