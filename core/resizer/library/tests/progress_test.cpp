/*
 * Checks how Progress turns a count of finished units into steps on a scale of 1000 and passes
 * them to a receiver. Start sets the total and the weight of a unit; after that the owner raises
 * unitsDone and calls Update once it passes NextBoundary. One helper records the reports as they
 * are made, the other records what is delivered and can hold delivery up, because a slow receiver
 * may miss steps in between.
 */
#include "core/resizer/library/progress.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

namespace resizer {
namespace {

// Sees the reports in order on the owner's thread.
class SeenProgress : public Progress {
 public:
  using Progress::Progress;
  struct Seen {
    std::uint32_t step;
    std::uint64_t units;
  };
  std::vector<Seen> seen;

 protected:
  void Report(std::uint32_t step, std::uint64_t units, std::uint64_t current) override {
    seen.push_back({step, units});
    Progress::Report(step, units, current);
  }
};

// One condition variable serves both the gate and the test waiting for results, hence notify_all.
// OnProgress blocks while the gate is shut; OnError neither waits nor locks.
class Receiver : public ResizerCallback {
 public:
  void OnProgress(std::uint32_t step, std::uint32_t stepCount, std::uint64_t units, std::uint64_t) override {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return open; });
    steps.push_back(step);
    EXPECT_EQ(stepCount, 1000u);
    lastUnits = units;
    ++calls;
    cv.notify_all();
  }
  void OnError(const Common::Error& error) override { errors.push_back(error.GetCode()); }
  void SetOpen(bool value) {
    std::lock_guard<std::mutex> lock(mutex);
    open = value;
    cv.notify_all();
  }
  std::mutex mutex;
  std::condition_variable cv;
  bool open = true;
  int calls = 0;
  std::vector<std::uint32_t> steps;
  std::uint64_t lastUnits = 0;
  std::vector<Common::MessageId> errors;
};

void Advance(Progress& p, std::uint64_t units) {
  p.unitsDone = units;
  // The comparison is strict: with a total of 1000, unit 1 must already exceed the first boundary
  // to give step 1.
  if (p.unitsDone > p.NextBoundary()) p.Update();
}

TEST(ResizerProgress, EveryUnitOfAThousandIsAStep) {
  Receiver r;
  std::uint64_t counter = 5000;
  {
    SeenProgress p(&r, &counter, 0, 1000);
    p.Start(1000, 512);
    for (std::uint64_t u = 1; u <= 1000; ++u) Advance(p, u);
    // Step 0 comes from Start and one more from each of the 1000 units.
    ASSERT_EQ(p.seen.size(), 1001u);
    for (std::uint32_t i = 0; i <= 1000; ++i) ASSERT_EQ(p.seen[i].step, i);
    EXPECT_EQ(p.seen.front().units, 5000u);
    EXPECT_EQ(p.seen.back().units, 5000u + 1000u * 512u);
  }
  EXPECT_EQ(counter, 5000u + 1000u * 512u);  // the units are added to the caller's total
}

TEST(ResizerProgress, LargeTotalsAndSubRanges) {
  Receiver r;
  SeenProgress p(&r, nullptr, 200, 600);
  const std::uint64_t total = (std::uint64_t{1} << 40) + 12345;
  p.Start(total, 1);
  EXPECT_TRUE(p.seen.empty());  // only a range from 0 reports its start
  // Each of the 400 steps takes 2748779101 units, rounded up. Half the total is 549755820060, just
  // short of 200 such steps, so 199 are complete and 200 + 199 = 399.
  Advance(p, total / 2);
  ASSERT_EQ(p.seen.size(), 1u);
  EXPECT_EQ(p.seen[0].step, 399u);  // steps round their unit count up, so half is step 199 of 400
  Advance(p, total);
  EXPECT_EQ(p.seen.back().step, 600u);
  // At the largest 64-bit value no unit count can pass the boundary, so nothing follows the final
  // step.
  EXPECT_EQ(p.NextBoundary(), ~std::uint64_t{0});
}

TEST(ResizerProgress, ZeroTotalAndNoReceiverStayQuiet) {
  Receiver r;
  std::uint64_t counter = 0;
  {
    SeenProgress p(&r, &counter, 0, 1000);
    p.Start(0, 512);
    Advance(p, 100);
    EXPECT_TRUE(p.seen.empty());
  }
  {
    SeenProgress p(nullptr, &counter, 0, 1000);
    p.Start(1000, 512);
    Advance(p, 1000);
    EXPECT_TRUE(p.seen.empty());
  }
  EXPECT_EQ(counter, 0u);  // no receiver: weight stays 0, nothing added
}

TEST(ResizerProgress, SlowReceiverSeesTheNewestReport) {
  Receiver r;
  r.SetOpen(false);
  Progress p(&r, nullptr, 0, 1000);
  // A range from 0 reports its start, so step 0 may be the one the thread is holding when the gate
  // opens.
  p.Start(1000, 1);
  for (std::uint64_t u = 1; u <= 500; ++u) Advance(p, u);
  r.SetOpen(true);
  std::unique_lock<std::mutex> lock(r.mutex);
  r.cv.wait(lock, [&] { return !r.steps.empty() && r.steps.back() == 500; });
  // At most the report the thread already held, then the newest one: the
  // 499 in between were replaced while the receiver was busy.
  EXPECT_LE(r.steps.size(), 2u);
}

TEST(ResizerProgress, ErrorsGoToTheReceiverAtOnce) {
  Receiver r;
  Progress p(&r, nullptr, 0, 1000);
  p.ReportError(Common::Error(CORVANE_HERE, 0x70004, u"Write error."));
  // Read without a lock or a wait, so the error must have been delivered by the time ReportError
  // returns.
  EXPECT_EQ(r.errors, (std::vector<Common::MessageId>{0x70004}));
}

}  // namespace
}  // namespace resizer
