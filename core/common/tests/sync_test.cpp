/*
 * Exercises two recursive locks, RecursiveLock and CriticalSection, from one thread and from
 * several. For RecursiveLock the tests also watch the event that threads wait on: it appears once
 * a thread has to wait, is created at most once, and goes away on Close when no thread waits.
 * Tests that need a waiter spin on HasEvent before they act, so the order of steps does not depend
 * on thread start-up time.
 */
#include "core/common/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

TEST(RecursiveLockTest, OneThreadNestsWithoutAnEvent) {
  Common::RecursiveLock lock;
  lock.Lock();
  lock.Lock();
  lock.Lock();
  EXPECT_TRUE(lock.IsHeldByCurrentThread());
  // Three locks need three unlocks: after two of them the thread is still the owner.
  lock.Unlock();
  lock.Unlock();
  EXPECT_TRUE(lock.IsHeldByCurrentThread());
  lock.Unlock();
  EXPECT_FALSE(lock.IsHeldByCurrentThread());
  EXPECT_FALSE(lock.HasEvent());
  EXPECT_EQ(lock.EventsCreated(), 0u);

  // Another thread now takes it at once.
  std::thread([&] {
    Common::RecursiveLock::Guard hold(&lock);
    EXPECT_TRUE(lock.IsHeldByCurrentThread());
  }).join();
  EXPECT_FALSE(lock.HasEvent());
}

TEST(RecursiveLockTest, WaiterProceedsAfterTheOwnersLastUnlock) {
  Common::RecursiveLock lock;
  std::atomic<bool> waiterIn{false};
  lock.Lock();
  lock.Lock();
  std::thread waiter([&] {
    lock.Lock();
    waiterIn = true;
    lock.Unlock();
  });
  // Let the waiter reach the event.
  while (!lock.HasEvent()) std::this_thread::yield();
  // Takes the nesting from 2 to 1, which must not let the waiter in.
  lock.Unlock();
  // Gives a waiter that was released too early the time to set its flag.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(waiterIn.load());  // still held once
  lock.Unlock();
  waiter.join();
  EXPECT_TRUE(waiterIn.load());
  EXPECT_EQ(lock.EventsCreated(), 1u);
}

TEST(RecursiveLockTest, ContendedCounterStaysExact) {
  Common::RecursiveLock lock;
  long counter = 0;  // guarded by the lock only
  constexpr int kThreads = 8, kRounds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        Common::RecursiveLock::Guard outer(&lock);
        Common::RecursiveLock::Guard inner(&lock);
        ++counter;
      }
    });
  for (auto& t : threads) t.join();
  // The expected total is 8 * 20000 = 160000; a lost increment would make it smaller.
  EXPECT_EQ(counter, long{kThreads} * kRounds);
  EXPECT_LE(lock.EventsCreated(), 1u);  // one event, never replaced
  // A guard over a null lock is accepted and does nothing.
  Common::RecursiveLock::Guard none(nullptr);
}

TEST(RecursiveLockTest, CloseFreesTheEventOnlyWhenNobodyWaits) {
  Common::RecursiveLock lock;
  std::atomic<bool> done{false};
  lock.Lock();
  std::thread waiter([&] {
    lock.Lock();
    done = true;
    lock.Unlock();
  });
  while (!lock.HasEvent()) std::this_thread::yield();
  lock.Close();  // a thread waits: the event stays
  EXPECT_TRUE(lock.HasEvent());
  // The waiter must still wake through the event that Close left in place.
  lock.Unlock();
  waiter.join();
  EXPECT_TRUE(done.load());
  lock.Close();  // nobody waits: the event goes
  EXPECT_FALSE(lock.HasEvent());
}

TEST(RecursiveLockTest, ProcessWideLockNeedsNoConstructor) {
  // With constinit the build fails if the lock ever needs code to run before its first use.
  static constinit Common::RecursiveLock global;
  Common::RecursiveLock::Guard hold(&global);
  EXPECT_TRUE(global.IsHeldByCurrentThread());
}

TEST(CriticalSectionTest, ScopedLockSerialisesAndNests) {
  Common::CriticalSection section;
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        Common::ScopedLock a(&section);
        Common::ScopedLock b(&section);  // the section is recursive
        ++counter;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 40000);
  Common::ScopedLock none(nullptr);
  Common::ScopedLock early(&section);
  // Releases before the scope ends, so the destructor must not leave the section a second time.
  early.Release();
  EXPECT_TRUE(section.TryEnter());
  section.Leave();
}

}  // namespace
