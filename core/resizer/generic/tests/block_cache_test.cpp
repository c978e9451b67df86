// The block cache over an image whose every sector (one block each) holds
// its own number: which blocks are read, which written and in what order.
#include <gtest/gtest.h>

#include <vector>

#include "core/resizer/generic/block_cache.h"
#include "core/resizer/generic/tests/test_processor.h"
#include "core/resizer/library/errors.h"
#include "testing/image_disk.h"
#include "testing/recording_disk.h"
#include "testing/testkit.h"

namespace resizer::block_cache_test {

constexpr std::uint32_t kBlocks = 64;

class BlockCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    image_ = dir_ / "disk.img";
    testkit::WriteNumberedSectors(image_, kBlocks);
    disk_ = std::make_unique<testkit::ImageDisk>(image_);
    recorder_ = std::make_unique<testkit::RecordingDisk>(*disk_);
    processor_.SetPlacement(recorder_.get(), 512, 0, kBlocks, nullptr, 0);
  }
  // The blocks written, in order.
  std::vector<std::uint64_t> Written() const {
    std::vector<std::uint64_t> blocks;
    for (const auto& t : recorder_->Transfers()) {
      if (t.op == Fdisk::kIoWrite) blocks.push_back(t.firstSector);
    }
    return blocks;
  }
  std::uint64_t Reads() const {
    std::uint64_t n = 0;
    for (const auto& t : recorder_->Transfers()) n += t.op == Fdisk::kIoRead;
    return n;
  }
  std::uint8_t OnDisk(std::uint32_t block) {
    std::vector<std::uint8_t> sector(512);
    EXPECT_TRUE(disk_->IoOp(Fdisk::kIoRead, block, sector.data(), 1).IsOk());
    return sector[0];
  }

  testkit::TempDir dir_;
  std::filesystem::path image_;
  std::unique_ptr<testkit::ImageDisk> disk_;
  std::unique_ptr<testkit::RecordingDisk> recorder_;
  test::TestProcessor<200> processor_;
};

TEST_F(BlockCacheTest, PinsUpToOneMoreThanHalfTheEntries) {
  BlockCache cache(processor_, 8);
  for (std::uint32_t b = 0; b < 6; ++b) (void)cache.GetBlock(b, BlockCache::kClean);
  for (std::uint32_t b = 0; b < 5; ++b) cache.PinBlock(b, true);
  try {
    cache.PinBlock(5, true);
    ADD_FAILURE() << "a sixth pin of eight entries";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.GetCode(), Msg::Id::ResizerInternalError);
  }
  cache.PinBlock(0, false);
  cache.PinBlock(5, true);  // room again
  cache.PinBlock(5, false);
  cache.PinBlock(40, true);  // not cached: ignored, and counts nothing
  cache.PinBlock(0, true);
}

TEST_F(BlockCacheTest, AWrapFlushesInKeyOrderAndKeepsPinnedBlocks) {
  BlockCache cache(processor_, 4);
  std::span<std::uint8_t> pinned = cache.GetBlock(10, BlockCache::kClean);
  cache.PinBlock(10, true);
  cache.GetBlock(11, 5)[0] = 0xA5;
  cache.GetBlock(12, 3)[0] = 0xA3;
  EXPECT_TRUE(Written().empty());
  (void)cache.GetBlock(13, BlockCache::kClean);  // the wrap: block 12 (key 3) before 11 (key 5)
  EXPECT_EQ(Written(), (std::vector<std::uint64_t>{12, 11}));
  EXPECT_EQ(OnDisk(11), 0xA5);
  EXPECT_EQ(OnDisk(12), 0xA3);
  // The fifth block replaces an unpinned one; block 10 is still cached.
  (void)cache.GetBlock(14, BlockCache::kClean);
  const std::uint64_t reads = Reads();
  EXPECT_EQ(cache.GetBlock(10, BlockCache::kClean).data(), pinned.data());
  EXPECT_EQ(pinned[0], 10);
  EXPECT_EQ(Reads(), reads);
}

// A block changed after a flush is written before its entry is reused,
// not lost.
TEST_F(BlockCacheTest, ABlockChangedAfterAFlushIsWrittenBeforeItsEntryIsReused) {
  BlockCache cache(processor_, 2);
  (void)cache.GetBlock(1, BlockCache::kClean);
  (void)cache.GetBlock(2, BlockCache::kClean);  // wrap: nothing to write
  cache.GetBlock(1, 0)[0] = 0xB1;
  cache.GetBlock(2, 1)[0] = 0xB2;
  (void)cache.GetBlock(3, BlockCache::kClean);
  (void)cache.GetBlock(4, BlockCache::kClean);
  EXPECT_EQ(OnDisk(1), 0xB1);
  EXPECT_EQ(OnDisk(2), 0xB2);
  cache.FreeBlocks();
  try {
    (void)cache.GetBlock(1, BlockCache::kClean);
    ADD_FAILURE() << "a freed cache";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.GetCode(), Msg::Id::ResizerInternalError);
  }
}

}  // namespace resizer::block_cache_test
