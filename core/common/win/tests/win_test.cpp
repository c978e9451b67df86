/*
 * Exercises the event, semaphore, thread, thread token and thread-local slot classes with real
 * threads. Waiters and consumers count themselves in atomics, and the tests compare the counts
 * after joining or after a short pause. The identity tests impersonate made-up user tokens and
 * read back which uid a thread runs under, so each must revert and close its token at the end. The
 * slot tests share process-wide slot state and therefore free their slots and reset the routine
 * they install.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "core/common/error.h"
#include "core/common/sync.h"
#include "core/common/win/event_win.h"
#include "core/common/win/semaphore_win.h"
#include "core/common/win/thread_token.h"
#include "core/common/win/thread_win.h"
#include "core/platform/system/security.h"
#include "core/platform/system/win_error.h"

namespace {

using Common::Error;

// The next set waits until the previous waiter has counted itself. Sets made in quick succession
// could merge into one, leaving a waiter asleep and its join blocked.
TEST(EventTest, AutoResetWakesOneWaiterPerSet) {
  Common::Event event(false, false);
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i)
    waiters.emplace_back([&] {
      event.Wait();
      ++woken;
    });
  for (int i = 1; i <= 3; ++i) {
    event.Set();
    while (woken.load() < i) std::this_thread::yield();
    // One set releases one waiter: the others stay asleep.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(woken.load(), i);
  }
  for (auto& t : waiters) t.join();
}

// It does not matter whether a waiter reaches Wait before or after the set, because the flag stays
// up.
TEST(EventTest, ManualResetReleasesEveryWaiterAndStaysSet) {
  Common::Event event(true, false);
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i)
    waiters.emplace_back([&] {
      event.Wait();
      ++woken;
    });
  event.Set();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 4);
  event.Wait();  // still set
  // An auto-reset event that starts signalled lets one wait through without a Set.
  Common::Event initially(false, true);
  initially.Wait();
}

// The releases add up to 0 + 4 + 1 + 1 = 6 units for six consumers, so a lost unit would leave a
// join blocked.
TEST(SemaphoreTest, HandsOutExactlyTheReleasedUnits) {
  Common::Semaphore sem(0);
  std::atomic<int> taken{0};
  std::vector<std::thread> consumers;
  for (int i = 0; i < 6; ++i)
    consumers.emplace_back([&] {
      sem.Wait();
      ++taken;
    });
  sem.Signal(0);  // nothing, and no error
  sem.Signal(4);
  sem.Signal();
  sem.Signal();
  for (auto& t : consumers) t.join();
  EXPECT_EQ(taken.load(), 6);
}

TEST(SemaphoreTest, ReleasePastTheMaximumThrowsAndKeepsTheCount) {
  Common::Semaphore sem(Common::Semaphore::kMaximumCount - 1);
  // Brings the count exactly to the maximum, which is still allowed; the next unit is the one
  // refused.
  sem.Signal();
  try {
    sem.Signal();
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.GetCode(), 21u);
    ASSERT_NE(e.Head()->cause, nullptr);
    // The cause holds the system error in HRESULT form: 0x8007 in the upper half, the Win32 code
    // in the lower.
    EXPECT_EQ(e.Head()->cause->kindWord, 0x80070000u | Platform::kErrorTooManyPosts);
  }
  sem.Wait();  // the count is still the maximum
  EXPECT_THROW(Common::Semaphore(-1), Error);
}

// The number travels in the pointer itself, which is never dereferenced: 42 passed as an address
// comes back as 42.
std::uint32_t ReturnArgument(void* argument) { return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(argument)); }

TEST(ThreadTest, RunsTheRoutineAndKeepsItsResult) {
  Common::Thread thread(ReturnArgument, reinterpret_cast<void*>(std::uintptr_t{42}));
  EXPECT_NE(thread.GetId(), 0u);
  EXPECT_NE(thread.GetId(), static_cast<std::uint32_t>(Common::CurrentThreadId()));
  thread.Join();
  // With a time-out of zero this only polls the finished flag.
  EXPECT_TRUE(thread.IsFinished(0));
  EXPECT_EQ(thread.GetResult(), 42u);
}

TEST(ThreadTest, PriorityLevelsMapBack) {
  Common::Thread thread(ReturnArgument, nullptr);
  // Each pair is the level set and the level read back; 7 and -1 are outside the known levels and
  // read as normal, 2. The routine may already have ended, which does not matter because the
  // priority is kept in the shared state.
  for (auto [set, get] : {std::pair{0, 0}, {1, 1}, {2, 2}, {3, 3}, {7, 2}, {-1, 2}}) {
    thread.SetPriority(set);
    EXPECT_EQ(thread.GetPriority(), get) << set;
  }
  thread.Join();
}

TEST(ThreadTest, TerminateIsRefusedAndTheThreadRunsOn) {
  std::atomic<bool> release{false};
  struct Ctx {
    std::atomic<bool>* release;
  } ctx{&release};
  Common::Thread thread(
      [](void* p) -> std::uint32_t {
        auto* c = static_cast<Ctx*>(p);
        while (!c->release->load()) std::this_thread::yield();
        return 7;
      },
      &ctx);
  // The routine spins until `release` is set, so this wait has to time out.
  EXPECT_FALSE(thread.IsFinished(10));
  // Cleared first, so that the code read below can only come from Terminate.
  Platform::SetLastError(0);
  EXPECT_FALSE(thread.Terminate());
  EXPECT_EQ(Platform::GetLastError(), Platform::kErrorNotSupported);
  release = true;
  thread.Join();
  EXPECT_EQ(thread.GetResult(), 7u);
}

// The object is destroyed while its thread still waits: the thread is neither
// killed nor joined, and runs its routine to the end afterwards.
TEST(ThreadTest, ObjectMayGoBeforeTheThread) {
  Common::Event go(true, false);
  std::promise<int> done;
  std::future<int> finished = done.get_future();
  // The context, event and promise sit outside the inner scope because the thread still uses them
  // after the Thread object is gone.
  struct Ctx {
    Common::Event* go;
    std::promise<int>* done;
  } ctx{&go, &done};
  {
    Common::Thread thread(
        [](void* p) -> std::uint32_t {
          auto* c = static_cast<Ctx*>(p);
          c->go->Wait();
          c->done->set_value(42);
          return 0;
        },
        &ctx);
  }
  go.Set();
  // The time limit turns a thread that never finishes into a failure instead of a hang.
  ASSERT_EQ(finished.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(finished.get(), 42);
}

// Reports the identity of the calling thread: the token's uid, or the marker 0xFFFF0000 when there
// is no token. The uid starts at 0, which no test expects, so a query that leaves it unset shows
// up as a mismatch.
std::uint32_t UidOfThread(void*) {
  Platform::Handle token = Platform::OpenThreadToken(Platform::kTokenQuery, true);
  if (token == Platform::kInvalidHandle) return 0xFFFF0000u;  // runs as the process
  std::uint32_t uid = 0;
  Platform::TokenUid(token, &uid);
  Platform::CloseHandle(token);
  return uid;
}

// Runs the same routine first without and then with an impersonated creator, so the difference in
// result comes from the creator's token alone.
TEST(ThreadTest, RunsUnderTheCreatorsImpersonation) {
  {
    Common::Thread plain(UidOfThread, nullptr);
    plain.Join();
    EXPECT_EQ(plain.GetResult(), 0xFFFF0000u);
  }
  Platform::Handle user = Platform::CreateUserToken(4321, {});
  ASSERT_TRUE(Platform::ImpersonateLoggedOnUser(user));
  {
    Common::Thread impersonating(UidOfThread, nullptr);
    impersonating.Join();
    EXPECT_EQ(impersonating.GetResult(), 4321u);
  }
  // The creator keeps its own impersonation.
  EXPECT_EQ(UidOfThread(nullptr), 4321u);
  Platform::RevertToSelf();
  Platform::CloseHandle(user);
}

// The nested scopes take the thread from uid 777 to the process identity and back to 777 when the
// remover ends.
TEST(ThreadTokenTest, TokenAndImpersonationRemover) {
  {
    Common::ThreadToken none;  // no impersonation: no token, no error
    EXPECT_FALSE(none.HasToken());
  }
  Platform::Handle user = Platform::CreateUserToken(777, {});
  ASSERT_TRUE(Platform::ImpersonateLoggedOnUser(user));
  {
    Common::ThreadToken token;
    EXPECT_TRUE(token.HasToken());
    {
      Common::ImpersonationRemover asProcess;
      EXPECT_EQ(UidOfThread(nullptr), 0xFFFF0000u);
    }
    EXPECT_EQ(UidOfThread(nullptr), 777u);
  }
  Platform::RevertToSelf();
  Platform::CloseHandle(user);
}

std::atomic<int> cleanedUp{0};
// Adds up the values rather than the calls, so the total shows which values were handed over.
void CountCleanup(void* value) { cleanedUp += static_cast<int>(reinterpret_cast<std::uintptr_t>(value)); }

TEST(TlsSlotTest, ValuesArePerThreadAndCleanedUpWhenThreadsEnd) {
  const std::uint32_t slot = Common::TlsSlot::Allocate(CountCleanup);
  ASSERT_NE(slot, Common::TlsSlot::kOutOfIndexes);
  const std::uint32_t plain = Common::TlsSlot::Allocate(nullptr);
  ASSERT_NE(plain, slot);
  EXPECT_TRUE(Common::TlsSlot::SetValue(slot, reinterpret_cast<void*>(std::uintptr_t{100})));
  // The thread's slot values are destroyed before join returns, so the total can be checked right
  // after it. The 9 in the plain slot would make it 14 if that slot were cleaned too.
  std::thread([&] {
    EXPECT_EQ(Common::TlsSlot::GetValue(slot), nullptr);
    Common::TlsSlot::SetValue(slot, reinterpret_cast<void*>(std::uintptr_t{5}));
    Common::TlsSlot::SetValue(plain, reinterpret_cast<void*>(std::uintptr_t{9}));
  }).join();
  EXPECT_EQ(cleanedUp.load(), 5);  // the registered slot only
  EXPECT_EQ(Common::TlsSlot::GetValue(slot), reinterpret_cast<void*>(std::uintptr_t{100}));

  // An explicit callback hands the value over once.
  Common::TlsSlot::OnTlsCallback(Common::TlsSlot::kThreadDetach);
  // This thread's own value of 100 joins the earlier 5.
  EXPECT_EQ(cleanedUp.load(), 105);
  EXPECT_EQ(Common::TlsSlot::GetValue(slot), nullptr);

  // A freed slot forgets its routine, and a new life of the slot reads null.
  Common::TlsSlot::SetValue(slot, reinterpret_cast<void*>(std::uintptr_t{1}));
  EXPECT_TRUE(Common::TlsSlot::Free(slot));
  EXPECT_FALSE(Common::TlsSlot::Free(slot));
  // Writing to a freed slot is refused, even when the value is null.
  EXPECT_FALSE(Common::TlsSlot::SetValue(slot, nullptr));
  Common::TlsSlot::OnTlsCallback(Common::TlsSlot::kThreadDetach);
  EXPECT_EQ(cleanedUp.load(), 105);
  // Allocation takes the lowest free index, so this is the slot just freed; the old value 1 must
  // not show through.
  const std::uint32_t again = Common::TlsSlot::Allocate(nullptr);
  EXPECT_EQ(Common::TlsSlot::GetValue(again), nullptr);
  Common::TlsSlot::Free(again);
  Common::TlsSlot::Free(plain);
}

TEST(TlsSlotTest, ProcessDetachRunsItsRoutine) {
  // Static, so that the lambda needs no capture and converts to a plain function pointer.
  static int detached = 0;
  Common::TlsSlot::SetProcessDetachRoutine([] { ++detached; });
  Common::TlsSlot::OnTlsCallback(Common::TlsSlot::kProcessDetach);
  Common::TlsSlot::OnTlsCallback(Common::TlsSlot::kThreadDetach);
  EXPECT_EQ(detached, 1);
  Common::TlsSlot::SetProcessDetachRoutine(nullptr);
}

}  // namespace
