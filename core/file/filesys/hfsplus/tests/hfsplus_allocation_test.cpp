// The allocation file on a grown xorriso volume whose bitmap the tests shape
// first: where requests are placed, what freeBlocks does, and what a flush
// writes, judged by sleuthkit's blkls and fsstat.
#include <gtest/gtest.h>

#include "core/file/file.h"
#include "core/file/filesys/hfsplus/hfsplus.h"
#include "testing/hfsplus_host.h"
#include "testing/hfsplus_images.h"
#include "testing/thrown_code.h"
#include "testing/fixture_cache.h"

namespace hfsplus_allocation_test {

namespace fs = std::filesystem;
namespace H = Codec::HfsPlus;
using hfsplus::BlockArea;
using hfsplus::ExtentsDescriptorArray;
using Extent = ExtentsDescriptorArray::Extent;

// HFS+ reserves the catalog ids below 16, so this is the lowest id a user file can have; Allocate
// throws for a special file's id such as kCatalogFile.
constexpr std::uint32_t kOrdinaryFile = 16;

// One sample image is built for the whole suite. Tests that change the volume work on a copy of
// it, and the read-only test opens the image itself, so no test sees another's changes.
class HfsPlusAllocation : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testkit::TempDir;
    original_ = testkit::MakeSampleHfsPlus(dir_->path(), 12 * testkit::kMiB);
  }
  static void TearDownTestSuite() { delete dir_; }

  // A copy whose bitmap has every block used but the runs `free` (and
  // freeBlocks to match in both headers).
  static fs::path WithFreeRuns(const std::vector<BlockArea>& free) {
    // Each call writes to the same path, so a host on an earlier shaped volume has to be gone
    // first; in the table test it dies at the end of each loop pass.
    const fs::path copy = *dir_ / "shaped.hfs";
    testkit::CopyImage(original_, copy);
    const auto header = testkit::ReadBytes(copy, H::kVolumeHeaderOffset, 512);
    const H::ConstVolumeHeaderView vh(std::span<const std::uint8_t, 512>(header.data(), 512));
    const H::ConstForkDataView alloc = vh.AllocationFile();
    // Starting from all ones marks the blocks of a test's invented forks as used too, so such a
    // fork needs no setup in the bitmap.
    std::vector<std::uint8_t> bits(alloc.LogicalSize(), 0xFF);
    std::uint32_t count = 0;
    // Runs include both ends, and a block's bit counts from the top of its byte: block 100 is byte
    // 12, mask 0x80 >> 4 = 0x08. The runs must not overlap, or a shared block would be counted
    // twice but cleared once.
    for (const BlockArea& a : free)
      for (std::uint32_t b = a.first; b <= a.last; ++b, ++count) bits[b / 8] &= static_cast<std::uint8_t>(~(0x80 >> (b % 8)));
    // The whole bitmap is written in one piece from the start of extent 0, which requires the
    // allocation file to lie in a single extent.
    testkit::WriteBytes(copy, std::uint64_t{alloc.Extent(0).StartBlock()} * vh.BlockSize(), bits.data(), bits.size());
    testkit::PatchHfsHeaders(copy, [&](std::span<std::uint8_t, 512> b) { H::VolumeHeaderView(b).SetFreeBlocks(count); });
    return copy;
  }
  // Turns runs given as first and last block into extents of start and length: {90, 99} becomes
  // {90, 10}.
  static ExtentsDescriptorArray ExtentsOf(const std::vector<BlockArea>& runs) {
    ExtentsDescriptorArray e;
    for (const BlockArea& a : runs) e.Add(a);
    return e;
  }

  static testkit::TempDir* dir_;
  static fs::path original_;
};
testkit::TempDir* HfsPlusAllocation::dir_ = nullptr;
fs::path HfsPlusAllocation::original_;

TEST_F(HfsPlusAllocation, TheLoadedBitmapIsWhatSleuthkitReadsAndAFlushWritesWhatWasTaken) {
  const fs::path volume = *dir_ / "flushed.hfs";
  testkit::CopyImage(original_, volume);
  std::uint32_t freeBefore = 0;
  {
    // The host and the metadata live in this inner scope, so both are gone before sleuthkit reads
    // the volume a second time.
    testkit::HfsPlusHost host(volume);
    hfsplus::HFSPlusMetadata m = hfsplus::OpenMetadata(host.context, false);
    m.allocation->LoadBitmap();
    const auto allocated = testkit::HfsAllocatedBlocks(volume);
    const hfsplus::Bitmap& bitmap = m.allocation->GetBitmap();
    // The sizes must agree before the loop, which indexes both bitmaps with the same block number.
    ASSERT_EQ(allocated.size(), bitmap.BitCount());
    for (std::uint32_t b = 0; b < bitmap.BitCount(); ++b) ASSERT_EQ(bitmap[b], allocated[b]) << b;
    freeBefore = m.primary->View().FreeBlocks();
    EXPECT_EQ(bitmap.FreeCount(), freeBefore);

    ExtentsDescriptorArray file;
    ASSERT_TRUE(m.allocation->Allocate(kOrdinaryFile, 100, file));
    ASSERT_EQ(file.Count(), 1u);
    EXPECT_EQ(m.primary->View().FreeBlocks(), freeBefore - 100);
    // A set bit in cleanMask means nothing is waiting to be written: Allocate clears it and the
    // bitmap's Flush sets it again.
    EXPECT_FALSE(host.context.cleanMask & hfsplus::CleanBit::kAllocationFile);
    // The bitmap and the header holding freeBlocks are flushed separately and the driver last;
    // without all of them the figures read back below could disagree.
    m.allocation->Flush();
    m.primary->Flush();
    host.driver->Flush();
    EXPECT_TRUE(host.context.cleanMask & hfsplus::CleanBit::kAllocationFile);
    // The next search is to start right behind the 100 blocks just taken.
    EXPECT_EQ(m.primary->View().NextAllocation(), file[0].startBlock + 100);
  }
  const auto allocated = testkit::HfsAllocatedBlocks(volume);
  // Counting the clear bits on disk checks the written bitmap on its own, apart from the free
  // count that fsstat reports.
  std::uint32_t freeNow = 0;
  for (bool a : allocated) freeNow += !a;
  EXPECT_EQ(freeNow, freeBefore - 100);
  EXPECT_EQ(testkit::HfsFsstat(volume).at("Number of Free Blocks"), std::to_string(freeBefore - 100));
}

TEST_F(HfsPlusAllocation, WhereRequestsArePlaced) {
  // free and fork hold first and last block, while expected holds start and length.
  struct Case {
    const char* what;
    std::vector<BlockArea> free;
    std::vector<BlockArea> fork;
    std::uint32_t count;
    std::vector<Extent> expected;  // the fork's extents after the request (none: refused)
  };
  // In the second case the six free blocks behind the fork are too few for 10, so 300 to 309 is
  // used whole. In the third no run holds 12: 5 blocks from 100 extend {90, 10} to {90, 15}, then
  // 5 come from 200 and 2 from 300.
  const Case cases[] = {
      {"behind the last extent, merged into it", {{100, 199}}, {{90, 99}}, 10, {{90, 20}}},
      {"a run of exactly the length further on wins over a short one behind the fork",
       {{100, 105}, {300, 309}, {500, 599}},
       {{90, 99}},
       10,
       {{90, 10}, {300, 10}}},
      {"more than any run: one run after the other in the region",
       {{100, 104}, {200, 204}, {300, 304}},
       {{90, 99}},
       12,
       {{90, 15}, {200, 5}, {300, 2}}},
      {"nothing behind the fork: from the volume's start",
       {{70, 79}},
       {{90, 99}},
       10,
       {{90, 10}, {70, 10}}},
      {"free only between the fork's first and last extents: refused (the fork moves instead)",
       {{150, 159}},
       {{100, 109}, {300, 309}},
       10,
       {}},
      {"a fork without extents: anywhere", {{4000, 4009}}, {}, 10, {{4000, 10}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path volume = WithFreeRuns(c.free);
    testkit::HfsPlusHost host(volume);
    hfsplus::HFSPlusMetadata m = hfsplus::OpenMetadata(host.context, false);
    m.allocation->LoadBitmap();
    ExtentsDescriptorArray fork = ExtentsOf(c.fork);
    const std::uint32_t before = m.primary->View().FreeBlocks();
    // A refusal is reported by the return value and must leave both the fork and the free count as
    // they were.
    if (c.expected.empty()) {
      EXPECT_FALSE(m.allocation->Allocate(kOrdinaryFile, c.count, fork));
      EXPECT_EQ(fork.Extents(), ExtentsOf(c.fork).Extents());
      EXPECT_EQ(m.primary->View().FreeBlocks(), before);
      continue;
    }
    ASSERT_TRUE(m.allocation->Allocate(kOrdinaryFile, c.count, fork));
    EXPECT_EQ(fork.Extents(), c.expected);
    EXPECT_EQ(m.primary->View().FreeBlocks(), before - c.count);
  }
}

// Five blocks are free and six are asked for: Allocate must not hand out the five and then fail,
// so the fork, the bitmap, freeBlocks and the modified state are all compared.
TEST_F(HfsPlusAllocation, ARequestThatCannotBeMetChangesNothing) {
  const fs::path volume = WithFreeRuns({{100, 104}});
  testkit::HfsPlusHost host(volume);
  hfsplus::HFSPlusMetadata m = hfsplus::OpenMetadata(host.context, false);
  m.allocation->LoadBitmap();
  ExtentsDescriptorArray fork = ExtentsOf({{90, 99}});
  EXPECT_FALSE(m.allocation->Allocate(kOrdinaryFile, 6, fork));
  EXPECT_EQ(fork.Extents(), (std::vector<Extent>{{90, 10}}));
  EXPECT_EQ(m.allocation->GetBitmap().FreeCount(), 5u);
  EXPECT_EQ(m.primary->View().FreeBlocks(), 5u);
  EXPECT_FALSE(m.allocation->Modified());
  // Freeing an empty list counts as no change, so it must not make the bitmap due for writing.
  m.allocation->Free(ExtentsDescriptorArray());
  EXPECT_FALSE(m.allocation->Modified());
  // Special files grow through their own form.
  EXPECT_EQ(testkit::ThrownCode([&] { m.allocation->Allocate(H::FileId::kCatalogFile, 1, fork); }),
            Msg::Id::FileNotSupported);
}

TEST_F(HfsPlusAllocation, ARelocatedForkKeepsItsOldBlocksUntilTheCallerIsDone) {
  const fs::path volume = WithFreeRuns({{100, 199}});
  testkit::HfsPlusHost host(volume);
  hfsplus::HFSPlusMetadata m = hfsplus::OpenMetadata(host.context, false);
  m.allocation->LoadBitmap();
  const hfsplus::Bitmap& bitmap = m.allocation->GetBitmap();
  // These ten blocks are outside the free run, so the shaped bitmap already has them as used, as a
  // real file's blocks would be.
  const ExtentsDescriptorArray old = ExtentsOf({{20, 24}, {40, 44}});
  const std::uint32_t freeBefore = m.primary->View().FreeBlocks();

  // A move that failed: the new blocks go back, the old ones stay the file's.
  ExtentsDescriptorArray taken = m.allocation->DefragmentAndAllocate(kOrdinaryFile, 2, old);
  // The 5 + 5 old blocks and the 2 extra ones come as a single run of 12, blocks 100 to 111, while
  // the old blocks stay allocated.
  EXPECT_EQ(taken.Extents(), (std::vector<Extent>{{100, 12}}));
  EXPECT_TRUE(bitmap[20] && bitmap[44] && bitmap[111]);
  m.allocation->AbandonRelocation();
  EXPECT_FALSE(bitmap[100] || bitmap[111]);
  EXPECT_TRUE(bitmap[20] && bitmap[44]);
  EXPECT_EQ(m.primary->View().FreeBlocks(), freeBefore);
  // The next request cannot take the file's blocks.
  ExtentsDescriptorArray other;
  ASSERT_TRUE(m.allocation->Allocate(kOrdinaryFile, 3, other));
  // The abandoned run is free again, so this request gets its first three blocks, 100 to 102.
  EXPECT_EQ(other.Extents(), (std::vector<Extent>{{100, 3}}));

  // A move that succeeded: the old blocks are given back afterwards.
  taken = m.allocation->DefragmentAndAllocate(kOrdinaryFile, 2, old);
  // Blocks 100 to 102 are now in use, so the same move lands on 103 to 114.
  EXPECT_EQ(taken.Extents(), (std::vector<Extent>{{103, 12}}));
  m.allocation->CompleteRelocation(old);
  // They wait for the flush of the records that pointed at them: until then
  // no request takes them.
  EXPECT_TRUE(bitmap[20] && bitmap[44]);
  EXPECT_EQ(m.allocation->PendingBlocks(), 10u);
  // Pending blocks do not count as free yet: 100 - 3 - 12 = 85.
  EXPECT_EQ(m.primary->View().FreeBlocks(), freeBefore - 3 - 12);
  // Released twice, or released when not allocated, is a damaged record.
  EXPECT_EQ(testkit::ThrownCode([&] { m.allocation->Release(ExtentsOf({{22, 22}})); }), Msg::Id::FileCorrupted);
  // Block 150 is still free, since the requests so far reached only block 114.
  EXPECT_EQ(testkit::ThrownCode([&] { m.allocation->Release(ExtentsOf({{150, 150}})); }), Msg::Id::FileCorrupted);
  // The result tells whether anything was waiting, so a second call finds nothing and returns
  // false.
  EXPECT_TRUE(m.allocation->ReleasePending());
  EXPECT_FALSE(m.allocation->ReleasePending());
  EXPECT_FALSE(bitmap[20] || bitmap[44]);
  // The ten old blocks are free at last: 85 + 10 = 95.
  EXPECT_EQ(m.primary->View().FreeBlocks(), freeBefore - 3 - 12 + 10);
}

// Loading the bitmap still works here; changes throw FileReadOnly instead of returning false as a
// full volume does.
TEST_F(HfsPlusAllocation, AReadOnlyVolumeRefusesEveryChange) {
  testkit::HfsPlusHost host(original_);
  hfsplus::HFSPlusMetadata m = hfsplus::OpenMetadata(host.context, true);
  m.allocation->LoadBitmap();
  ExtentsDescriptorArray fork;
  EXPECT_EQ(testkit::ThrownCode([&] { m.allocation->Allocate(kOrdinaryFile, 1, fork); }), Msg::Id::FileReadOnly);
  EXPECT_EQ(testkit::ThrownCode([&] { m.allocation->Free(ExtentsOf({{20, 20}})); }), Msg::Id::FileReadOnly);
}

TEST(HfsPlusExtents, ShrinkMergeAndMapping) {
  ExtentsDescriptorArray e;
  // An extent record is eight descriptors of 8 bytes; the four left at zero mark the end of the
  // list.
  std::array<std::uint8_t, 64> record{};
  const std::vector<Extent> four = {{10, 5}, {15, 5}, {20, 5}, {40, 3}};
  for (std::size_t i = 0; i < four.size(); ++i) {
    H::ExtentDescriptorView d(std::span<std::uint8_t, 8>(record.data() + 8 * i, 8));
    d.SetStartBlock(four[i].startBlock);
    d.SetBlockCount(four[i].blockCount);
  }
  e.Add(record);
  // Add keeps the descriptors as stored, even though the first three runs touch; joining them is
  // left to MergeAdjacent.
  EXPECT_EQ(e.Extents(), four);
  EXPECT_EQ(e.TotalBlocks(), 18u);
  // The extents cover file blocks 0-4, 5-9, 10-14 and 15-17. Index 7 is two blocks into the
  // second, giving 17 to 19; index 16 is one into the fourth, giving 41 to 42; index 18 is past
  // the end.
  EXPECT_EQ(e.ExtractExtentPartByBlockIndex(7), BlockArea(17, 19));
  EXPECT_EQ(e.ExtractExtentPartByBlockIndex(16), BlockArea(41, 42));
  EXPECT_EQ(testkit::ThrownCode([&] { e.ExtractExtentPartByBlockIndex(18); }), Msg::Id::FileCorrupted);
  EXPECT_EQ(e.ExtentRecordByIndex(0), record);

  // Shrinking over three extents from the end keeps the head of the third.
  ExtentsDescriptorArray removed;
  ExtentsDescriptorArray copy = e;
  // The argument is the number of blocks to keep, not to remove: 7 of 18 stay and 11 go. The
  // cut-off 17 to 19 and the whole of 20 to 24 come back joined as {17, 8}.
  copy.Shrink(7, removed);
  EXPECT_EQ(copy.Extents(), (std::vector<Extent>{{10, 5}, {15, 2}}));
  EXPECT_EQ(removed.Extents(), (std::vector<Extent>{{17, 8}, {40, 3}}));
  e.MergeAdjacent();
  EXPECT_EQ(e.Extents(), (std::vector<Extent>{{10, 15}, {40, 3}}));

  // The first descriptor is now empty while used ones follow it, a gap that Add rejects as damage.
  H::ExtentDescriptorView(std::span<std::uint8_t, 8>(record.data(), 8)).SetBlockCount(0);
  EXPECT_EQ(testkit::ThrownCode([&] { ExtentsDescriptorArray().Add(record); }), Msg::Id::FileCorrupted);
}

TEST(HfsPlusNames, StoredFormAndTheHiddenNames) {
  using hfsplus::HFSPlusString;
  HFSPlusString name;
  name.ConvertFrom(u"a:b");
  // Length 3, then the units big-endian with the colon stored as a slash.
  const std::vector<std::uint8_t> stored = {0, 3, 0, 'a', 0, '/', 0, 'b', 0, 0};
  // Only the first ten bytes are compared; the last two check that the unit behind the name is
  // zero.
  EXPECT_TRUE(std::equal(stored.begin(), stored.end(), name.Bytes().begin()));
  EXPECT_EQ(name.ConvertTo(), u"a:b");
  // Passing true gives the stored characters, without turning the slash back into a colon.
  EXPECT_EQ(name.ConvertTo(true), u"a/b");

  HFSPlusString other;
  other.ConvertFrom(u"a:c");
  EXPECT_FALSE(name.Equals(other));
  other.ConvertFrom(u"a:b");
  EXPECT_TRUE(name.Equals(other));
  // 256 units are one more than an HFS+ name can hold; the 255 tried next are the most it can.
  EXPECT_EQ(testkit::ThrownCode([&] { other.ConvertFrom(std::u16string(256, u'x')); }), Msg::Id::FileNotSupported);
  other.ConvertFrom(std::u16string(255, u'x'));
  EXPECT_EQ(other.Length(), 255);

  EXPECT_EQ(HFSPlusString::IndirectNodeName(7).ConvertTo(true), u"iNode7");
  EXPECT_EQ(HFSPlusString::IndirectNodeName(1234).Length(), 9);
  EXPECT_EQ(HFSPlusString::IndirectNodeName(0).ConvertTo(true), u"iNode0");
  const std::u16string privateFolder = HFSPlusString::PrivateDataFolderName().ConvertTo(true);
  // The name begins with four zero characters, followed by the 17 of "HFS+ Private Data".
  EXPECT_EQ(privateFolder.size(), 21u);
  EXPECT_TRUE(HFSPlusString::IsHiddenMetadataName(privateFolder, 77));
  EXPECT_TRUE(HFSPlusString::IsHiddenMetadataName(u".journal", H::FileId::kRootFolder));
  // The journal's name is hidden in the root folder alone; elsewhere a user's file may be called
  // that.
  EXPECT_FALSE(HFSPlusString::IsHiddenMetadataName(u".journal", 77));
  EXPECT_TRUE(HFSPlusString::IsDotName(u".."));
  EXPECT_FALSE(HFSPlusString::IsDotName(u"..."));
}

}  // namespace hfsplus_allocation_test
