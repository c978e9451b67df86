#include "core/resizer/library/job_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "core/resizer/library/errors.h"

namespace resizer {
namespace {

// Jobs are ints; the worker blocks until the test opens the gate, records what
// it processed and fails on a job of -1.
struct Shared {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = true;
  std::vector<int> processed;
  std::atomic<int> released{0};
};

class GateThread : public JobQueue::Thread {
 public:
  explicit GateThread(Shared& shared) : shared_(shared) {}
  void Process(void* job) override {
    const int value = *static_cast<int*>(job);
    std::unique_lock<std::mutex> lock(shared_.mutex);
    shared_.cv.wait(lock, [&] { return shared_.open; });
    if (value == -1) throw Common::Error(CORVANE_HERE, 0x100C05, u"job failed");
    shared_.processed.push_back(value);
  }
  void ReleaseJob(void* job) override {
    delete static_cast<int*>(job);
    ++shared_.released;
  }

 private:
  Shared& shared_;
};

void SetGate(Shared& s, bool open) {
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.open = open;
  }
  s.cv.notify_all();
}

TEST(ResizerJobQueue, OverflowOnlyWhenAllJobsStillQueued) {
  Shared s;
  SetGate(s, false);
  {
    StandaloneJobQueue q(std::make_unique<GateThread>(s), 4, 1);
    q.NewJob(new int(1));
    // Wait for the worker to hold job 1: from then on the ring has room for four.
    while (q.TakenCount() < 1) std::this_thread::yield();
    for (int i = 2; i <= 5; ++i) q.NewJob(new int(i));
    try {
      q.NewJob(new int(6));
      ADD_FAILURE() << "no overflow";
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.GetText(), u"Internal error: queue overflowed");
    }
    SetGate(s, true);
    q.GetController().Wait(4);
  }
  EXPECT_EQ(s.processed, (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(s.released.load(), 6);  // the refused job was freed too
}

TEST(ResizerJobQueue, WaitCountAndWorkerError) {
  Shared s;
  StandaloneJobQueue q(std::make_unique<GateThread>(s), 4, 1);
  try {
    q.GetController().Wait(5);
    ADD_FAILURE();
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.GetText(), u"Internal error: queue wait count is too big");
  }
  q.NewJob(new int(-1));
  try {
    q.GetController().Wait(4);
    ADD_FAILURE();
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.GetCode(), 0x100C05u);
  }
  // The next job raises the worker's error and is freed.
  const int before = s.released.load();
  EXPECT_THROW(q.NewJob(new int(7)), Common::Error);
  EXPECT_EQ(s.released.load(), before + 1);
  EXPECT_TRUE(s.processed.empty());
}

TEST(ResizerJobQueue, DestroyFreesWaitingJobsUnprocessed) {
  Shared s;
  SetGate(s, false);
  std::thread opener;
  {
    StandaloneJobQueue q(std::make_unique<GateThread>(s), 4, 1);
    q.NewJob(new int(1));
    while (q.TakenCount() < 1) std::this_thread::yield();
    q.NewJob(new int(2));
    q.NewJob(new int(3));
    // The gate opens only once the destructor has freed the two waiting jobs
    // (or after a long time, when it never does), so job 1 cannot finish and
    // let the worker take job 2 before the destructor runs.
    opener = std::thread([&] {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (s.released.load() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
      SetGate(s, true);
    });
  }
  opener.join();
  // Job 1 was in hand and finishes; 2 and 3 are dropped unprocessed.
  EXPECT_EQ(s.processed, (std::vector<int>{1}));
  EXPECT_EQ(s.released.load(), 3);
}

TEST(ResizerJobQueue, ReplaceKeepsOnlyTheNewestWaitingJob) {
  Shared s;
  SetGate(s, false);
  {
    StandaloneJobQueue q(std::make_unique<GateThread>(s), 8, 1);
    q.NewJobReplace(new int(1));
    while (q.TakenCount() < 1) std::this_thread::yield();
    for (int i = 2; i <= 6; ++i) q.NewJobReplace(new int(i));
    SetGate(s, true);
    q.GetController().Wait(8);
  }
  EXPECT_EQ(s.processed, (std::vector<int>{1, 6}));
  EXPECT_EQ(s.released.load(), 6);
}

TEST(ResizerJobQueue, WorkerCounts) {
  EXPECT_EQ(JobQueue::WorkerCountFor(0, 1000, 100), 64u);
  EXPECT_EQ(JobQueue::WorkerCountFor(0, 4, 100), 4u);
  EXPECT_EQ(JobQueue::WorkerCountFor(2, 8, 1), 2u);
  // A worker class without clones keeps the queue at one thread.
  Shared s;
  StandaloneJobQueue q(std::make_unique<GateThread>(s), 8, 0);
  EXPECT_EQ(q.WorkerCount(), 1u);
}

}  // namespace
}  // namespace resizer
