// The sector-range lock and concurrent I/O of one volume (also run in the
// ThreadSanitizer build): overlapping ranges wait, disjoint ranges do not,
// every waiter proceeds when the ranges it waits for are released, and
// eight threads writing overlapping, disjoint and same-row ranges of a
// RAID-5 volume leave it as some serial order of their writes would.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <thread>

#include "core/fdisk/ver2c/devicemapper/range_lock.h"
#include "core/fdisk/ver2c/devicemapper/tests/raid_fixture.h"
#include "testing/scoped_env.h"

namespace dmtest {
namespace {

TEST(RangeLock, OverlappingRangesWaitAndDisjointOnesDoNot) {
  RangeLock lock;
  lock.Lock(0, 100);
  lock.Lock(100, 100);  // disjoint: held at once, by the same thread even
  EXPECT_EQ(lock.Held(), 2u);
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    lock.Lock(50, 100);
    got = true;
    lock.Unlock(50);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(got) << "a range overlapping two held ones was granted";
  lock.Unlock(0);
  lock.Unlock(100);
  waiter.join();
  EXPECT_TRUE(got);
  EXPECT_EQ(lock.Held(), 0u);
}

// Three waiters, two quick releases: with a wake-up that wakes one waiter
// per release, one of them would sleep on although its range is free.
TEST(RangeLock, EveryWaiterProceedsAfterQuickReleases) {
  for (int round = 0; round < 20; ++round) {
    RangeLock lock;
    lock.Lock(0, 10);
    lock.Lock(10, 10);
    std::atomic<int> done{0};
    std::vector<std::thread> waiters;
    for (std::uint64_t first : {2u, 12u, 8u})
      waiters.emplace_back([&, first] {
        RangeLock::Guard hold(lock, first, 4);
        ++done;
      });
    lock.Unlock(0);
    lock.Unlock(10);
    for (auto& t : waiters) t.join();
    EXPECT_EQ(done, 3);
    EXPECT_EQ(lock.Held(), 0u);
  }
}

struct Op {
  std::uint64_t first = 0, count = 0;
};

// Eight threads write a RAID-5 volume: two in one overlapping region, two in
// regions of their own, two in the same stripe rows (different sectors), two
// anywhere; each sector written carries the number of its write. Afterwards
// the writes must be ordered so that each sector's last write is the one it
// carries (no two writes interleaved), and the members must equal the
// reference's layout of that volume: parity included, as a serial replay
// would leave them.
TEST(RangeLock, ConcurrentWritesEqualASerialReplay) {
  testkit::TempDir dir;
  testkit::ScopedEnv drives{"CORVANE_DRIVES", (dir / "drives").string()};
  const VolumeShape shape = Shape(Kind::Raid5, 4, 8, 8 * 24, 1);  // rows of 24 sectors, 24 rows
  RaidVolume volume(shape, dir.path(), "tsan");
  volume.Open({{}, true});
  const std::uint64_t row = volume.RowSectors(), sectors = volume.VolumeSectors();

  constexpr int kThreads = 8, kOpsPerThread = 24;
  std::vector<std::vector<Op>> plans(kThreads);
  std::mt19937 random(77);
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kOpsPerThread; ++i) {
      Op op;
      switch (t / 2) {
        case 0: op.first = random() % (4 * row); op.count = 1 + random() % (2 * row); break;       // overlapping
        case 1: op.first = (6 + 3 * (t % 2)) * row + random() % row; op.count = 1 + random() % row; break;  // own rows
        case 2: op.first = 14 * row + (t % 2) * 12 + random() % 6; op.count = 1 + random() % 6; break;     // same row
        default: op.first = random() % sectors; op.count = 1 + random() % (3 * row); break;                // anywhere
      }
      op.count = std::min(op.count, sectors - op.first);
      plans[t].push_back(op);
    }
  }
  auto tagOf = [](int t, int i) { return static_cast<std::uint32_t>(1 + t * kOpsPerThread + i); };

  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kOpsPerThread; ++i) {
        const Op& op = plans[t][i];
        std::vector<std::uint32_t> data(op.count * 128, tagOf(t, i));
        if (volume.IO().IoOp(Fdisk::kIoWrite, op.first, data.data(), op.count).HasError()) ++failures;
        if (t >= 6) {  // readers too
          std::vector<std::uint8_t> back(op.count * 512);
          if (volume.IO().IoOp(Fdisk::kIoRead, op.first, back.data(), op.count).HasError()) ++failures;
        }
      }
    });
  for (auto& t : threads) t.join();
  ASSERT_EQ(failures, 0);
  EXPECT_EQ(volume.IO().GetRangeLock().Held(), 0u);

  // Each sector's last write, as the volume reads now.
  std::vector<std::uint8_t> final(sectors * 512);
  ASSERT_TRUE(volume.IO().IoOp(Fdisk::kIoRead, 0, final.data(), sectors).IsOk());
  std::vector<std::uint32_t> winner(sectors);
  for (std::uint64_t s = 0; s < sectors; ++s) {
    std::memcpy(&winner[s], final.data() + s * 512, 4);
    for (std::size_t w = 0; w < 128; ++w) {
      std::uint32_t v;
      std::memcpy(&v, final.data() + s * 512 + w * 4, 4);
      ASSERT_EQ(v, winner[s]) << "sector " << s << " mixes two writes";
    }
  }
  // An order exists: every write covering a sector comes before its winner.
  const int total = kThreads * kOpsPerThread;
  std::vector<std::set<int>> after(total + 1);
  std::vector<int> indegree(total + 1, 0);
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kOpsPerThread; ++i) {
      const Op& op = plans[t][i];
      const int tag = static_cast<int>(tagOf(t, i));
      if (i > 0 && after[tag - 1].insert(tag).second) ++indegree[tag];  // a thread's own order
      for (std::uint64_t s = op.first; s < op.first + op.count; ++s) {
        const int w = static_cast<int>(winner[s]);
        ASSERT_GT(w, 0) << "sector " << s << " was written but reads as never written";
        if (w != tag && after[tag].insert(w).second) ++indegree[w];
      }
    }
  std::vector<int> ready, order;
  for (int tag = 1; tag <= total; ++tag)
    if (indegree[tag] == 0) ready.push_back(tag);
  while (!ready.empty()) {
    const int tag = ready.back();
    ready.pop_back();
    order.push_back(tag);
    for (int next : after[tag])
      if (--indegree[next] == 0) ready.push_back(next);
  }
  ASSERT_EQ(order.size(), static_cast<std::size_t>(total)) << "no serial order gives these sectors";

  // The serial replay, laid out by the reference, equals the members.
  std::vector<std::uint8_t> replay(sectors * 512, 0);
  for (int tag : order) {
    const int t = (tag - 1) / kOpsPerThread, i = (tag - 1) % kOpsPerThread;
    const Op& op = plans[t][i];
    for (std::uint64_t s = op.first; s < op.first + op.count; ++s)
      for (std::size_t w = 0; w < 128; ++w) std::memcpy(replay.data() + s * 512 + w * 4, &tag, 4);
  }
  ASSERT_TRUE(replay == final);
  RaidVolume expected(shape, dir.path(), "replay");
  testkit::WriteFile(dir / "replay.bin", replay.data(), replay.size());
  testkit::RaidReference(expected.Geometry()).Split(dir / "replay.bin", expected.ReferenceColumns());
  for (std::size_t i = 0; i < volume.Images().size(); ++i)
    EXPECT_TRUE(testkit::ReadFile(volume.Images()[i]) == testkit::ReadFile(expected.Images()[i]))
        << volume.Images()[i].filename();
}

}  // namespace
}  // namespace dmtest
