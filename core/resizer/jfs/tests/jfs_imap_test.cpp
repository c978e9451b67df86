// The fileset inode map of a resized aggregate: the numbering of the inode
// extents by allocation group and the pages built from it, against
// mkfs.jfs's own map (fsck.jfs judges ours in its place) and on a layout
// whose allocation group needs two IAGs.
#include "core/resizer/jfs/fs_jfs_imap.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/codec/jfs/jfs_codec.h"
#include "core/resizer/jfs/fs_jfs_remap.h"
#include "core/resizer/jfs/tests/jfs_guest_images.h"

namespace resizer::jfs_imap_test {
namespace {

namespace fs = std::filesystem;
namespace J = Codec::Jfs;
using jfs_tests::CodeOf;
using jfs_tests::Failure;
using jfs_tests::FsckJfs;
using jfs_tests::Hex;
using jfs_tests::Opened;

TEST(JfsInodeMap, ReplacesTheMapOfAFreshAggregate) {
  testkit::TempDir dir;
  const fs::path image = dir / "fresh.img";
  testkit::MakeSparseFile(image, 64 * 1024 * 1024);
  testkit::RunOk({testkit::FindTool("mkfs.jfs"), "-q", image.string()});
  JfsInodeMapShape shape;
  std::uint64_t at = 0;
  std::uint32_t firstExtent = 0;
  {
    Opened o(image);
    ASSERT_EQ(o.processor.BlockSize(), 4096u);
    shape = {o.processor.BlockCount(), o.processor.AllocationGroupSize(), 4, 4};
    at = (std::uint64_t{o.processor.MetadataAreaEnd()} - 2) * 4096;
    firstExtent = o.processor.FixedAreaEnd();
  }
  // Inodes 0 to 3 are in use: the fileset's own and the root directory.
  std::uint32_t iags = 0;
  const auto extents = NumberInodeExtents(shape, {firstExtent}, iags);
  ASSERT_EQ(iags, 1u);
  std::vector<std::uint8_t> pages(2 * J::kPageSize, 0xEE);
  BuildInodeMapPages(shape, extents, iags, pages);
  // The pages mkfs.jfs wrote hold the same in every field we fill.
  const std::vector<std::uint8_t> made = testkit::ReadBytes(image, at, pages.size());
  std::vector<std::size_t> differ;
  for (std::size_t i = 0; i < pages.size(); ++i)
    if (pages[i] != made[i]) differ.push_back(i);
  EXPECT_TRUE(differ.empty()) << differ.size() << " bytes differ, the first at " << (differ.empty() ? 0 : differ[0]);
  testkit::WriteBytes(image, at, pages.data(), pages.size());
  const std::string fsck = FsckJfs(image);
  EXPECT_EQ(fsck.substr(0, 2), "0\n") << fsck;
}

TEST(JfsInodeMap, AGroupWithMoreThan128ExtentsTakesTwoIags) {
  // Group 0 (blocks 0-8191) holds 129 extents, group 1 two.
  std::vector<std::uint32_t> blocks;
  for (std::uint32_t i = 0; i < 129; ++i) blocks.push_back(100 + 4 * i);
  blocks.push_back(8192 + 4);
  blocks.push_back(8192);
  for (const std::uint32_t used : {131u * 32 - 5, 131u * 32}) {
    SCOPED_TRACE(used);
    const JfsInodeMapShape shape{20000, 8192, 4, used};
    std::uint32_t iags = 0;
    const auto extents = NumberInodeExtents(shape, blocks, iags);
    ASSERT_EQ(iags, 3u);
    EXPECT_EQ(extents.at(127 * 32), 100u + 4 * 127);
    EXPECT_EQ(extents.at(4096), 100u + 4 * 128);  // IAG 1, slot 0
    EXPECT_EQ(extents.at(8192), 8192u);           // group 1 begins IAG 2
    EXPECT_EQ(extents.at(8224), 8196u);
    std::vector<std::uint8_t> pages(4 * J::kPageSize);
    BuildInodeMapPages(shape, extents, iags, pages);
    const auto control = Codec::ViewOver<const J::ConstInodeMapControlView>(pages.data());
    const std::uint32_t free = 131 * 32 - used;
    EXPECT_EQ(control.NextIag(), 3u);
    EXPECT_EQ(control.InodeCount(), 131u * 32);
    EXPECT_EQ(control.FreeInodes(), free);
    auto iag = [&](std::uint32_t k) { return Codec::ViewOver<const J::ConstIagView>(pages.data() + (k + 1) * J::kPageSize); };
    auto group = [&](std::uint32_t g) {
      return Codec::ViewOver<const J::ConstInodeMapAgView>(pages.data() + J::kInodeMapAgOffset + 16 * g);
    };
    EXPECT_EQ(iag(0).FreeExtents(), 0u);
    EXPECT_EQ(iag(1).FreeExtents(), 127u);
    EXPECT_EQ(iag(1).AgStart(), 0u);
    EXPECT_EQ(iag(2).AgStart(), 8192u);
    EXPECT_EQ(iag(2).FreeExtents(), 126u);
    // The full IAG 0 is not on group 0's free-extent list; IAG 1 heads it.
    EXPECT_EQ(group(0).FreeExtentList(), 1);
    EXPECT_EQ(group(1).FreeExtentList(), 2);
    EXPECT_EQ(group(0).Inodes(), 129 * 32);
    EXPECT_EQ(group(1).FreeInodes(), static_cast<std::int32_t>(free));
    // The last extent holds the 27 inodes past the full ones, or is full.
    EXPECT_EQ(iag(2).Working(1), free ? 0xFFFFFFE0u : 0xFFFFFFFFu);
    EXPECT_EQ(iag(2).InodeSummary(0), free ? 0xBFFFFFFFu : 0xFFFFFFFFu);
    EXPECT_EQ(iag(2).ExtentSummary(0), 0xC0000000u);
    EXPECT_EQ(group(1).FreeInodeList(), free ? 2 : -1);
    EXPECT_EQ(iag(2).Extent(1).Address(), 8196u);
  }
}

// Layouts of 4 KiB blocks: the first inode extent at 84, the inode map's
// first pages at 106 and 107, data from 108 on.
struct Placing {
  std::map<std::uint32_t, std::uint32_t> sourceExtents{{84, 0}};
  std::map<std::uint32_t, std::uint32_t> destinationExtents{{84, 0xFFFFFFFFu}};
  Bitmap sourceBits, destinationBits, usedInodes;
  JfsLayout source, destination;
  Placing(std::uint32_t sourceBlocks, std::uint32_t destinationBlocks, std::uint32_t inodes) {
    sourceBits.Create(sourceBlocks);
    destinationBits.Create(destinationBlocks);
    destinationBits.SetRange(0, 108, true);
    usedInodes.Create(4096);
    usedInodes.SetRange(0, inodes, true);
    for (JfsLayout* l : {&source, &destination}) {
      l->metadataAreaEnd = 108;
      l->inodeMapPages = {106, 107};
    }
    source.blocks = sourceBlocks;
    source.inodeExtents = &sourceExtents;
    source.blockBitmap = &sourceBits;
    destination.blocks = destinationBlocks;
    destination.inodeExtents = &destinationExtents;
    source.Prepare();
    destination.Prepare();
  }
  JfsFilesetPlacement Place() {
    return PlaceFilesetMetadata(source, destination, destinationExtents, destinationBits, usedInodes, 8192);
  }
};

TEST(JfsFilesetPlacement, OneExtentPerAllocationGroupThenAroundAgain) {
  // 200 used inodes need 7 extents: the first one and six more on another
  // disk of five allocation groups.
  Placing p(1000, 40000, 200);
  const JfsFilesetPlacement placed = p.Place();
  std::vector<std::uint32_t> blocks;
  for (const auto& [inode, block] : placed.extentMap) blocks.push_back(block);
  EXPECT_EQ(blocks, (std::vector<std::uint32_t>{84, 108, 116, 8192, 16384, 24576, 32768}));
  EXPECT_EQ(placed.extentMap.at(64), 116u);   // group 0 fills IAG 0
  EXPECT_EQ(placed.extentMap.at(4096), 8192u);  // group 1 begins IAG 1
  EXPECT_EQ(placed.inodeCount, 224u);
  EXPECT_EQ(placed.freeInodes, 24u);
  // Five IAGs: three more pages after the last extent placed.
  EXPECT_EQ(placed.inodeMapPages, (std::vector<std::uint32_t>{106, 107, 8196, 8197, 8198, 8199}));
  // The pages stay marked; of the extents only the first.
  EXPECT_TRUE(p.destinationBits.IsSet(8196));
  EXPECT_FALSE(p.destinationBits.IsSet(108));
  EXPECT_FALSE(p.destinationBits.IsSet(8192));
}

TEST(JfsFilesetPlacement, RefusesWithoutRoom) {
  // Room for three extents after the metadata, seven needed.
  Placing p(1000, 120, 200);
  EXPECT_EQ(CodeOf(Failure([&] { p.Place(); })), Hex(0x70001));
}

TEST(JfsFilesetPlacement, NewExtentsPassOverWhatTheSourceStillReads) {
  // The destination begins 50 blocks after the source on one disk. The
  // shared region's first free room lies past two source inode extents
  // (158 and 166, the destination's 108 and 116) and a used block (162):
  // the new extents go there, not onto the source's inodes, which may not
  // have been copied when a new extent is written.
  Placing p(1000, 1000, 96);
  p.sourceExtents[158] = 32;
  p.sourceExtents[166] = 64;
  p.sourceBits.Set(162, true);
  p.source.sharedStart = 158;
  p.source.sharedEnd = 1000;
  p.destination.shift = 50;
  p.destination.sharedStart = 108;
  p.destination.sharedEnd = 950;
  const JfsFilesetPlacement placed = p.Place();
  std::vector<std::uint32_t> blocks;
  for (const auto& [inode, block] : placed.extentMap) blocks.push_back(block);
  EXPECT_EQ(blocks, (std::vector<std::uint32_t>{84, 120, 128}));
  EXPECT_EQ(placed.inodeMapPages, (std::vector<std::uint32_t>{106, 107}));
}

}  // namespace
}  // namespace resizer::jfs_imap_test
