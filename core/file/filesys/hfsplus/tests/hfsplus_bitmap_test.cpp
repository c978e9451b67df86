// The bitmap and its free-extent index against a plain model (a vector of
// bools): after every set and clear the index must hold exactly the maximal
// clear runs, and the search must offer runs the model agrees are free.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <vector>

#include "core/file/file.h"
#include "core/file/filesys/filesys.h"
#include "core/file/filesys/hfsplus/hfsplus_bitmap.h"
#include "core/codec/hfsplus/hfsplus_codec.h"
#include "testing/hfsplus_images.h"

namespace hfsplus_bitmap_test {

using hfsplus::Bitmap;
using hfsplus::BlockArea;
using hfsplus::Bitset;

// Whatever the callable throws comes back as its message id, so a test can compare a failure like
// a plain value.
template <typename F>
Common::MessageId ThrownId(F&& f) {
  return ScopedNewHandler::Run(std::forward<F>(f)).GetCode();
}

// The maximal runs of clear bits, unit 0 alone left out.
std::vector<BlockArea> ClearRuns(const std::vector<bool>& bits) {
  std::vector<BlockArea> runs;
  // The body moves i itself: by one over a set bit, past the whole run over a clear one. With bits
  // 0-9 of 20 set, i steps to 10, j reaches 19 and {10, 19} is stored.
  for (std::uint32_t i = 0; i < bits.size();) {
    if (bits[i]) {
      ++i;
      continue;
    }
    // Testing j + 1 against the size first keeps bits[j + 1] in range when the last bit is clear.
    std::uint32_t j = i;
    while (j + 1 < bits.size() && !bits[j + 1]) ++j;
    // The area 0-0 is also how an empty area looks, so unit 0 alone cannot be listed as a run; a
    // longer run such as 0-3 can.
    if (!(i == 0 && j == 0)) runs.push_back({i, j});
    i = j + 1;
  }
  return runs;
}

std::vector<std::uint8_t> ImageOf(const std::vector<bool>& bits) {
  // The byte count rounds up, so 13 bits take 2 bytes and the spare bits stay zero.
  std::vector<std::uint8_t> image((bits.size() + 7) / 8, 0);
  // Unit 0 is the top bit of byte 0. Unit 9 lands in byte 1 as 0x80 >> 1, which is 0x40.
  for (std::size_t i = 0; i < bits.size(); ++i)
    if (bits[i]) image[i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
  return image;
}

// The index against the model: its runs and the used count always; every
// bit and a rebuild from the bytes when `everything`.
void ExpectMatches(Bitmap& map, const std::vector<bool>& bits, const std::vector<BlockArea>& runs, bool everything) {
  ASSERT_EQ(map.FreeExtents(), runs);
  ASSERT_EQ(map.FreeExtentCount(), runs.size());
  ASSERT_EQ(map.UsedCount(), static_cast<std::uint32_t>(std::count(bits.begin(), bits.end(), true)));
  // The random test comes here after every step, so the walk over each bit and the rebuild are
  // kept for a sample of them.
  if (!everything) return;
  for (std::uint32_t i = 0; i < bits.size(); ++i) ASSERT_EQ(map[i], bits[i]) << i;
  // The bytes themselves rebuild to the same index.
  const auto image = ImageOf(bits);
  // The four-iterator form of std::equal compares the lengths too, so a missing or extra byte
  // fails as well.
  ASSERT_TRUE(std::equal(image.begin(), image.end(), map.Bytes().begin(), map.Bytes().end()));
  Bitmap again(image.data(), image.size(), static_cast<std::uint32_t>(bits.size()));
  ASSERT_EQ(again.FreeExtents(), runs);
}

TEST(HfsPlusBitmap, TheIndexHoldsExactlyTheMaximalClearRunsThroughRandomSetsAndClears) {
  // 1,001 bits: the last byte has spare bits, and unit 0 takes part.
  constexpr std::uint32_t kBits = 1001;
  // The fixed seed replays the same steps on every run, so the step number in a failure message
  // can be reproduced.
  std::mt19937 random(89);
  std::vector<bool> model(kBits, false);
  Bitmap map(nullptr, 0, kBits);
  // Both ends are included: pick(99) < 52 holds for 52 of 100 values, and pick(3) is nonzero for
  // three of its four.
  auto pick = [&](std::uint32_t most) { return std::uniform_int_distribution<std::uint32_t>(0, most)(random); };
  std::vector<BlockArea> runs = ClearRuns(model);
  for (int step = 0; step < 100000; ++step) {
    // With no free run left there is nothing to set, so the step has to clear.
    const bool set = !runs.empty() && pick(99) < 52;
    BlockArea area;
    if (set) {
      // Inside one free run: setting a set bit is an error the model does
      // not follow (the bytes before it stay changed).
      const BlockArea run = runs[pick(static_cast<std::uint32_t>(runs.size() - 1))];
      const std::uint32_t first = run.first + pick(run.last - run.first);
      // The cap keeps the area inside its run. For a run 10-19 and first 17 the cap is at most 2,
      // so the length is 1 to 3 and the area ends at 19 at the latest.
      const std::uint32_t length = 1 + pick(std::min<std::uint32_t>(run.last - first, pick(3) ? 8 : 200));
      area = {first, first + length - 1};
    } else {
      const std::uint32_t first = pick(kBits - 1);
      // A clear may start anywhere and cover bits that are clear already; the model just writes
      // false again. Only the end of the map limits it.
      area = {first, std::min(kBits - 1, first + pick(pick(3) ? 8 : 300))};
    }
    map.Set(area, set);
    // A drawn area of 0-0 counts as empty and changes nothing in the map, so the model must skip
    // it too.
    if (!area.Empty())
      for (std::uint32_t i = area.first; i <= area.last; ++i) model[i] = set;
    runs = ClearRuns(model);
    ExpectMatches(map, model, runs, step % 1000 == 0);
    // A failed ASSERT in ExpectMatches returns from that function only. Without this test the loop
    // would go on with a map that no longer follows the model.
    if (HasFatalFailure()) {
      ADD_FAILURE() << "after step " << step << ", which " << (set ? "set " : "cleared ") << area.first << "-"
                    << area.last;
      return;
    }

    // Whatever the search offers lies in the region and is a whole free
    // extent clipped to it.
    const std::uint32_t rs = pick(kBits - 1);
    // The region holds up to 401 units and is cut at the last bit, as the cleared areas are.
    const BlockArea region(rs, std::min(kBits - 1, rs + pick(400)));
    const BlockArea found = map.FindArea(1 + pick(40), region);
    // An empty answer is accepted without asking the model whether a free run was there.
    if (found.Empty()) continue;
    // Cutting the answer to the region must not change it, which proves it lies inside.
    ASSERT_EQ(found.Intersect(region), found) << step;
    ASSERT_TRUE(std::any_of(runs.begin(), runs.end(), [&](const BlockArea& e) { return e.Intersect(region) == found; }))
        << step;
  }
}

TEST(HfsPlusBitmap, TheFormatsBitOrderAndTheSparseBitsOfTheLastByte) {
  // 13 bits: the three spare bits of the second byte never join a run.
  std::vector<std::uint8_t> image = {0x00, 0x00};
  Bitmap map(image.data(), image.size(), 13);
  EXPECT_EQ(map.FreeExtents(), std::vector<BlockArea>({{0, 12}}));
  map.Set(BlockArea(1, 1), true);
  // Unit 1 is the second bit from the top: 0x80 >> 1 is 0x40.
  EXPECT_EQ(map.Bytes()[0], 0x40);
  map.Set(BlockArea(8, 12), true);
  // Units 8-12 are the five top bits of the second byte, 0xF8; the three spare bits below stay
  // zero.
  EXPECT_EQ(map.Bytes()[1], 0xF8);
  EXPECT_EQ(map.UsedCount(), 6u);
  // Unit 0 is clear as well, but alone it makes no run.
  EXPECT_EQ(map.FreeExtents(), std::vector<BlockArea>({{2, 7}}));
}

TEST(HfsPlusBitmap, TheExamplesOfTheIndexAndTheSearch) {
  struct Example {
    const char* what;
    std::function<void()> run;
  };
  // The used areas are given with both ends included and go through the model, so each example
  // starts from a plain byte image.
  auto image = [](std::uint32_t bits, std::vector<BlockArea> used) {
    std::vector<bool> model(bits, false);
    for (const BlockArea& a : used)
      for (std::uint32_t i = a.first; i <= a.last; ++i) model[i] = true;
    return ImageOf(model);
  };
  const std::vector<Example> examples = {
      {"20 bits without an image: one extent, FindZero 0",
       [] {
         Bitmap map(nullptr, 0, 20);
         EXPECT_EQ(map.FreeExtents(), std::vector<BlockArea>({{0, 19}}));
         EXPECT_EQ(map.FindZero(), 0u);
       }},
      {"bits 0-9 set: one extent 10-19 and 10 used",
       [&] {
         const auto bytes = image(20, {{0, 9}});
         Bitmap map(bytes.data(), bytes.size(), 20);
         EXPECT_EQ(map.FreeExtents(), std::vector<BlockArea>({{10, 19}}));
         EXPECT_EQ(map.UsedCount(), 10u);
       }},
      {"only bit 0 clear: no extent at all",
       [&] {
         const auto bytes = image(20, {{1, 19}});
         Bitmap map(bytes.data(), bytes.size(), 20);
         EXPECT_TRUE(map.FreeExtents().empty());
         // The search for a clear bit follows the index here: bit 0 is clear, yet nothing is
         // found.
         EXPECT_EQ(map.FindZero(), Bitset::kNone);
       }},
      {"one bit without an image is corrupted: its only run is the empty area",
       [] { EXPECT_EQ(ThrownId([] { Bitmap map(nullptr, 0, 1); }), Msg::Id::FileCorrupted); }},
      {"no bits, or an image too short, are not supported",
       [] {
         EXPECT_EQ(ThrownId([] { Bitmap map(nullptr, 0, 0); }), Msg::Id::FileNotSupported);
         const std::uint8_t one = 0;
         // Nine bits need two bytes and only one is given.
         EXPECT_EQ(ThrownId([&] { Bitmap map(&one, 1, 9); }), Msg::Id::FileNotSupported);
       }},
      {"setting 12-13 splits 10-19, clearing them joins it again",
       [&] {
         const auto bytes = image(20, {{0, 9}});
         Bitmap map(bytes.data(), bytes.size(), 20);
         map.Set(BlockArea(12, 13), true);
         EXPECT_EQ(map.FreeExtents(), std::vector<BlockArea>({{10, 11}, {14, 19}}));
         map.Set(BlockArea(12, 13), false);
         EXPECT_EQ(map.FreeExtents(), std::vector<BlockArea>({{10, 19}}));
       }},
      {"setting an area over a set bit is corrupted; the bytes before it keep their bits",
       [&] {
         const auto bytes = image(32, {{20, 20}});
         Bitmap map(bytes.data(), bytes.size(), 32);
         // Unit 20 lies in byte 2. Bytes 0 and 1 are changed before the error is met, which is why
         // 4 and 15 read as set below and 16 does not.
         EXPECT_EQ(ThrownId([&] { map.Set(BlockArea(4, 22), true); }), Msg::Id::FileCorrupted);
         EXPECT_TRUE(map[4] && map[15]);
         EXPECT_FALSE(map[16]);
       }},
      {"Set of index 0 changes nothing",
       [] {
         Bitmap map(nullptr, 0, 20);
         map.Set(0u, true);
         EXPECT_FALSE(map[0]);
         EXPECT_EQ(map.UsedCount(), 0u);
       }},
      {"freeing unit 1 beside a clear unit 0 gives the run from 0",
       [&] {
         const auto bytes = image(16, {{1, 15}});
         Bitmap map(bytes.data(), bytes.size(), 16);
         // Unit 0 was clear but in no extent, so the join has to look at the bit itself and not
         // only at the index.
         map.Set(BlockArea(1, 3), false);
         EXPECT_EQ(map.FreeExtents(), std::vector<BlockArea>({{0, 3}}));
       }},
      {"FindArea(5): the run at the region's start has 8 blocks: those 8",
       [&] {
         const auto bytes = image(100, {{0, 9}, {18, 39}, {45, 99}});
         Bitmap map(bytes.data(), bytes.size(), 100);
         // The run at the start is long enough and comes back whole, not cut to the 5 blocks asked
         // for.
         EXPECT_EQ(map.FindArea(5, {10, 99}), BlockArea(10, 17));
       }},
      {"FindArea(5): 3 blocks at the start and a run of exactly 5 further on: that run",
       [&] {
         const auto bytes = image(100, {{0, 9}, {13, 39}, {45, 59}, {80, 99}});
         Bitmap map(bytes.data(), bytes.size(), 100);
         // The free runs are 10-12, 40-44 and 60-79; the exact fit wins over the longer one behind
         // it.
         EXPECT_EQ(map.FindArea(5, {10, 99}), BlockArea(40, 44));
       }},
      {"FindArea(5) with nothing long enough: the longest shorter run of the region",
       [&] {
         const auto bytes = image(100, {{0, 9}, {12, 39}, {43, 59}, {62, 99}});
         Bitmap map(bytes.data(), bytes.size(), 100);
         // The free runs are 10-11, 40-42 and 60-61, so 3 blocks is the best there is.
         EXPECT_EQ(map.FindArea(5, {10, 99}), BlockArea(40, 42));
       }},
  };
  for (const Example& e : examples) {
    SCOPED_TRACE(e.what);
    e.run();
  }
}

TEST(HfsPlusBitmap, AGrownVolumesClearBitsAreItsFreeBlocksAsFsstatCountsThem) {
  namespace H = Codec::HfsPlus;
  testkit::TempDir dir;
  testkit::WriteSampleHfsTree(dir / "tree");
  const auto volume = dir / "v.hfs";
  const testkit::HfsPlusGeometry small = testkit::MakeHfsPlus(volume, dir / "tree");
  const testkit::HfsPlusGeometry grown = testkit::MakeHfsPlus(volume, dir / "tree", 12 * testkit::kMiB, true);
  // 12 MiB in blocks of 2048 bytes is 6144 blocks.
  ASSERT_EQ(grown.totalBlocks, 12 * testkit::kMiB / 2048);
  const testkit::Verdict verdict = testkit::CheckHfsPlus(volume);
  EXPECT_TRUE(verdict.ok) << verdict.output;
  // Both readers still find the tree's files, byte for byte.
  const std::map<std::string, std::string> files = {{"a.txt", "alpha\n"}, {"sub/b.bin", std::string(70000, 'b')}};
  EXPECT_EQ(testkit::ReadAllFiles(volume), files);
  EXPECT_EQ(testkit::ListHfsWith7zz(volume), (std::map<std::string, std::uint64_t>{{"a.txt", 6}, {"sub/b.bin", 70000}}));

  const auto header = testkit::ReadBytes(volume, H::kVolumeHeaderOffset, H::kVolumeHeaderSize);
  const H::ConstVolumeHeaderView vh(std::span<const std::uint8_t, 512>(header.data(), 512));
  EXPECT_EQ(testkit::ReadBytes(volume, testkit::HfsAlternateHeaderOffset(volume), 512), header);
  const H::ConstForkDataView alloc = vh.AllocationFile();
  // All the bits are read from the first extent's start on, so the test relies on the allocation
  // file lying in one piece.
  const auto bits = testkit::ReadBytes(volume, std::uint64_t{alloc.Extent(0).StartBlock()} * vh.BlockSize(),
                                       alloc.LogicalSize());
  Bitmap map(bits.data(), bits.size(), vh.TotalBlocks());
  const auto stat = testkit::HfsFsstat(volume);
  EXPECT_EQ(map.FreeCount(), vh.FreeBlocks());
  EXPECT_EQ(std::to_string(map.FreeCount()), stat.at("Number of Free Blocks"));
  EXPECT_EQ(stat.count("Software write protect enabled"), 0u);
  // One free run: from xorriso's end up to the alternate header's block.
  EXPECT_EQ(map.FreeExtents(), std::vector<BlockArea>({{small.totalBlocks, grown.totalBlocks - 2}}));
}

}  // namespace hfsplus_bitmap_test
