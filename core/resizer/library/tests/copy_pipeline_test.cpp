/*
 * Drives CopyPipeline, which splits one caller-owned list and buffer into regions and hands filled
 * regions to a target for writing. A fake target records the blocks that arrive and the thread
 * that brought them, so the tests can tell direct writing on the caller's thread from writing
 * through a separate thread. The threaded tests wait for a region, fill its list with block
 * numbers, submit the count, and flush before they read the records. The target's mutex guards
 * those records, since the write thread and the test share them.
 */
#include "core/resizer/library/copy_pipeline.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "core/resizer/library/errors.h"
#include "testing/recording_disk.h"

namespace resizer {
namespace {

// A destination that records the blocks it is given and the thread that wrote
// them, failing on block 13.
class FakeTarget : public CopyTarget {
 public:
  explicit FakeTarget(Fdisk::SimpleDisk* disk) : disk_(disk) {}
  Fdisk::SimpleDisk* TargetDisk() const override { return disk_; }
  std::uint32_t TargetSectorSize() const override { return 512; }
  std::uint32_t TargetSectorsPerBlock() const override { return 1; }
  void WriteBlockList(std::span<const std::uint32_t> list, std::span<const std::uint8_t> data) override {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_GE(data.size(), list.size() * 512);
    for (std::uint32_t b : list) {
      // Blocks ahead of 13 in the same list are already recorded when this throws, but the thread
      // id below is not, so a failed list leaves blocks without an entry in threads.
      if (b == 13) throw Common::Error(CORVANE_HERE, 0x70004, u"Write error.");
      blocks.push_back(b);
    }
    threads.push_back(std::this_thread::get_id());
  }
  void WriteSectorsAndAdvance(std::uint64_t first, std::uint64_t count, std::span<const std::uint8_t>) override {
    std::lock_guard<std::mutex> lock(mutex);
    ranges.emplace_back(first, count);
  }
  Fdisk::SimpleDisk* disk_;
  std::mutex mutex;
  std::vector<std::uint32_t> blocks;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  std::vector<std::thread::id> threads;
};

// Fills and submits `rounds` whole regions with consecutive block numbers
// from `next`, then flushes.
void SubmitRounds(CopyPipeline& pipeline, int rounds, std::uint32_t& next) {
  // next is a reference, so the caller can still tell how many numbers were handed out. The flush
  // at the end lets the caller compare the target's records with everything submitted.
  for (int round = 0; round < rounds; ++round) {
    pipeline.WaitForRegion();
    CopyPipeline::Region& region = pipeline.Current();
    for (std::uint32_t i = 0; i < region.capacity; ++i) region.list[i] = next++;
    pipeline.Submit(region.capacity);
  }
  pipeline.Flush();
}

// Returns the capacity of each region for a list of n blocks. Source and target are two different
// disks here, which gives the split into several regions that the check of region 1 relies on.
std::vector<std::uint32_t> Capacities(std::uint32_t n) {
  testkit::NullDisk a(100, 512), b(100, 512);
  FakeTarget target(&a);
  std::vector<std::uint32_t> list(n);
  std::vector<std::uint8_t> buffer(std::size_t{n} * 512);
  CopyPipeline pipeline(list.data(), n, buffer.data(), target, &b, 1);
  std::vector<std::uint32_t> out;
  for (std::uint32_t i = 0; i < pipeline.RegionCount(); ++i) out.push_back(pipeline.RegionAt(i).capacity);
  // Regions follow each other in the buffer and the list.
  EXPECT_EQ(pipeline.RegionAt(1).data, buffer.data() + std::size_t{out[0]} * 512);
  EXPECT_EQ(pipeline.RegionAt(1).list, list.data() + out[0]);
  return out;
}

TEST(ResizerCopyPipeline, RegionSplit) {
  EXPECT_EQ(Capacities(4), (std::vector<std::uint32_t>{1, 1, 1, 1}));
  // The figures fit dividing what is left by the regions left: 10/4 = 2, 8/3 = 2, 6/2 = 3, 3/1 =
  // 3. The larger regions therefore come last, and the sum is still 10.
  EXPECT_EQ(Capacities(10), (std::vector<std::uint32_t>{2, 2, 3, 3}));
}

TEST(ResizerCopyPipeline, SameDiskIsSynchronous) {
  testkit::NullDisk disk(100, 512);
  FakeTarget target(&disk);
  std::vector<std::uint32_t> list(8);
  std::vector<std::uint8_t> buffer(8 * 512);
  EXPECT_EQ(CopyPipeline::SlotCount(target, &disk), 1u);
  CopyPipeline pipeline(list.data(), 8, buffer.data(), target, &disk, 1);
  EXPECT_TRUE(pipeline.Synchronous());
  // With a single slot nothing is split, so the one region spans all 8 entries.
  EXPECT_EQ(pipeline.Current().capacity, 8u);
  pipeline.Current().list[0] = 5;
  pipeline.Submit(1);
  // Written before Submit returned, on this thread.
  EXPECT_EQ(target.blocks, (std::vector<std::uint32_t>{5}));
  EXPECT_EQ(target.threads.front(), std::this_thread::get_id());
}

// On one disk a copy whose writes spare what it still reads writes through
// the write thread, in the order submitted.
TEST(ResizerCopyPipeline, SameDiskWritesThatSpareReadsGoThroughTheThread) {
  testkit::NullDisk disk(100, 512);
  FakeTarget target(&disk);
  std::vector<std::uint32_t> list(10);
  std::vector<std::uint8_t> buffer(10 * 512);
  constexpr auto kSpare = CopyPipeline::Overlap::kWritesSpareReads;
  EXPECT_EQ(CopyPipeline::SlotCount(target, &disk, kSpare), 4u);
  CopyPipeline pipeline(list.data(), 10, buffer.data(), target, &disk, 1, kSpare);
  EXPECT_FALSE(pipeline.Synchronous());
  EXPECT_EQ(pipeline.RegionCount(), 4u);
  // Starting at 20 keeps the numbers clear of block 13, on which the fake target fails.
  std::uint32_t next = 20;
  SubmitRounds(pipeline, 6, next);
  // Declared after the pipeline, the lock is released first at the end of the test, so the
  // pipeline is not destroyed while the test holds the mutex its write thread needs.
  std::lock_guard<std::mutex> lock(target.mutex);
  std::vector<std::uint32_t> expected(next - 20);
  for (std::uint32_t i = 0; i < expected.size(); ++i) expected[i] = 20 + i;
  EXPECT_EQ(target.blocks, expected);
  for (const std::thread::id id : target.threads) EXPECT_NE(id, std::this_thread::get_id());
}

TEST(ResizerCopyPipeline, WriteErrorStopsLaterRegions) {
  testkit::NullDisk source(100, 512), destination(100, 512);
  FakeTarget target(&destination);
  std::vector<std::uint32_t> list(40);
  std::vector<std::uint8_t> buffer(40 * 512);
  CopyPipeline pipeline(list.data(), 40, buffer.data(), target, &source, 1);
  EXPECT_EQ(CopyPipeline::SlotCount(target, &source), 4u);
  bool raised = false;
  std::uint32_t next = 0;
  try {
    // Forty entries over four slots make regions of 10, so the second region holds 10 to 19 and
    // fails at 13, after 10, 11 and 12 were recorded. The error arises on the write thread and
    // must surface here, from whichever pipeline call reports it.
    SubmitRounds(pipeline, 8, next);
  } catch (const Common::Error& e) {
    raised = e.GetCode() == 0x70004;
  }
  EXPECT_TRUE(raised);
  std::lock_guard<std::mutex> lock(target.mutex);
  // Blocks below the failing region's start were written, nothing after it.
  ASSERT_FALSE(target.blocks.empty());
  EXPECT_LT(target.blocks.back(), 13u);
  EXPECT_NE(target.threads.front(), std::this_thread::get_id());
}

}  // namespace
}  // namespace resizer
