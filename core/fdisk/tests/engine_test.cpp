// Engine lock, model-change notification and the hook defaults.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <future>
#include <vector>

#include "core/fdisk/engine.h"

namespace {

int g_fired = 0;
void CountChange() { ++g_fired; }

class Notifications : public ::testing::Test {
 protected:
  // The reset returns the suspend count to -1, the state before notifications are first switched
  // on. Without it the count would carry over from the test before.
  void SetUp() override {
    g_fired = 0;
    ResetNotificationsForTest();
    SetModelChangeHook(CountChange);
  }
  void TearDown() override { SetModelChangeHook(nullptr); }
};

TEST_F(Notifications, OffUntilSwitchedOnThenFiresOnce) {
  ASSERT_EQ(GetNotifySuspendCount(), -1);
  // Changes made while notifications are off are not lost. They are remembered as one pending
  // change, so the first resume fires once for both.
  NotifyModelChanged();
  NotifyModelChanged();
  EXPECT_EQ(g_fired, 0);
  NotifyResumeEx(true);
  EXPECT_EQ(g_fired, 1);
  EXPECT_EQ(GetNotifySuspendCount(), 0);
  NotifyModelChanged();
  EXPECT_EQ(g_fired, 2);
  // With false the call raises the count from 0 to 1, and the change that follows waits. The call
  // with true brings it back to 0 and fires for that change, the third in all.
  NotifyResumeEx(false);  // one level of suspension
  EXPECT_EQ(GetNotifySuspendCount(), 1);
  NotifyModelChanged();
  NotifyResumeEx(true);
  EXPECT_EQ(g_fired, 3);
}

TEST_F(Notifications, NestedSuspensionFiresOnceAtTheEndAndOnlyAfterAChange) {
  // Moves the count from -1 to 0. Nothing is pending, so the hook does not fire and the checks
  // below start from zero.
  NotifyResumeEx(true);
  // True adds a level and false takes one away: 1, 2, 1, 0. Only the return to 0 can fire, and
  // only with a change pending.
  NotifySuspend(true);
  NotifySuspend(true);
  NotifySuspend(false);
  EXPECT_EQ(g_fired, 0);
  NotifySuspend(false);
  EXPECT_EQ(g_fired, 0);  // nothing changed meanwhile
  NotifySuspend(true);
  NotifySuspend(true);
  NotifyModelChanged();
  NotifyModelChanged();
  NotifySuspend(false);
  EXPECT_EQ(g_fired, 0);
  NotifySuspend(false);
  EXPECT_EQ(g_fired, 1);
  // The pending change was used up by the last call, so another pair of suspend and resume stays
  // silent.
  NotifySuspend(true);
  NotifySuspend(false);
  EXPECT_EQ(g_fired, 1);
}

// True when another thread gets through Enter/Leave of the engine lock within
// `wait`; the attempt is joined before returning either way.
bool OtherThreadEnters(std::chrono::milliseconds wait, std::future<void>* pending) {
  *pending = std::async(std::launch::async, [] {
    FdiskEngineLockEnter();
    FdiskEngineLockLeave();
  });
  // The result is false while the other thread still waits for the lock. Its future is left in
  // pending, where the caller can go on watching it.
  return pending->wait_for(wait) == std::future_status::ready;
}

TEST(EngineLock, ExcludesOtherThreadsOnlyWhileItExists) {
  using std::chrono::milliseconds;
  std::future<void> attempt;
  // No lock yet: commands do nothing and block nobody.
  FdiskGlobalLock(kFdiskLockDestroy);
  FdiskEngineLockEnter();
  // The long wait is only an upper bound for a slow machine; the call returns as soon as the other
  // thread is through.
  EXPECT_TRUE(OtherThreadEnters(milliseconds(30000), &attempt));
  FdiskEngineLockLeave();

  FdiskGlobalLock(kFdiskLockCreate);
  FdiskGlobalLock(kFdiskLockCreate);  // a second create keeps the one lock
  FdiskEngineLockEnter();
  FdiskEngineLockEnter();  // recursive, like a critical section
  // Here the timeout is the expected outcome and is waited out in full, so it is kept short.
  EXPECT_FALSE(OtherThreadEnters(milliseconds(100), &attempt));
  FdiskEngineLockLeave();
  EXPECT_EQ(attempt.wait_for(milliseconds(100)), std::future_status::timeout)
      << "one Leave of two Enters released the lock";
  FdiskEngineLockLeave();
  EXPECT_EQ(attempt.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // Collects the finished attempt, so that the future is free for the next one.
  attempt.get();

  // Destroyed: no lock again, and a second destroy is harmless.
  FdiskGlobalLock(kFdiskLockDestroy);
  FdiskGlobalLock(kFdiskLockDestroy);
  FdiskEngineLockEnter();
  EXPECT_TRUE(OtherThreadEnters(milliseconds(30000), &attempt));
  FdiskEngineLockLeave();
}

TEST(Hooks, DefaultsWithoutHooks) {
  EXPECT_EQ(FdiskHooks::DiskErrorPrompt(1, nullptr, {}), kDiskErrorAbort);
  EXPECT_EQ(FdiskHooks::IoErrorPrompt(1, 2, 3, 0, {}), kIoErrorAbort);
  EXPECT_EQ(FdiskHooks::VolumeLockPrompt(1, 0, nullptr, {}), kVolLockAbort);
  // Preset to a value other than 0, so the check below proves that the default writes the flag and
  // does not leave it alone.
  std::uint8_t mustFree = 7;
  EXPECT_EQ(FdiskHooks::ErrorText(&mustFree), nullptr);
  EXPECT_EQ(mustFree, 0);
  EXPECT_EQ(FdiskHooks::FatType(nullptr), 6);
  EXPECT_FALSE(FdiskHooks::RawFsProbe(nullptr));
  EXPECT_TRUE(FdiskHooks::RawWipe(nullptr).IsOk());
  EXPECT_EQ(FdiskHooks::SnapshotEvent(0, nullptr, 1), 0);
  EXPECT_FALSE(FdiskHooks::SnapshotLock(nullptr));
}

std::vector<std::array<std::uint32_t, 4>> g_progress;
void RecordProgress(std::uint32_t holder, std::uint32_t done, std::uint32_t total, int starting) {
  g_progress.push_back({holder, done, total, static_cast<std::uint32_t>(starting)});
}

TEST(Hooks, LockProgressOverSeveralVolumes) {
  g_progress.clear();
  SetLockProgressHook(RecordProgress);
  // The total has to be set before the first volume, since each report carries it.
  GetLockProgressCounter()->total = 2;
  GetLockProgressCounter()->done = 0;
  LockProgressBegin(11);
  // Four calls give three reports. Ending the first volume only raises done to 1, which shows in
  // the next Begin, while ending the last one reports holder 0 with starting 0 and then resets the
  // total.
  LockProgressEnd();
  LockProgressBegin(12);
  LockProgressEnd();
  SetLockProgressHook(nullptr);
  const std::vector<std::array<std::uint32_t, 4>> expected = {
      {11, 0, 2, 1}, {12, 1, 2, 1}, {0, 2, 2, 0}};
  EXPECT_EQ(g_progress, expected);
  EXPECT_EQ(GetLockProgressCounter()->total, 0u);
}

}  // namespace
