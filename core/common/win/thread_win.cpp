/*
 * Runs a routine on a detached pthread under the creator's impersonation, and keeps thread-local
 * values in numbered slots. The constructor hands the new thread a shared reference to the state,
 * restores its own identity and waits until the thread has published its id. The thread then
 * impersonates, runs the routine, stores the result and marks itself finished, which is what Join
 * and IsFinished wait for. Slot values live in a per-thread table and are matched against
 * process-wide generation numbers, so a reused slot does not expose old values.
 */
#include "core/common/win/thread_win.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "core/common/error.h"
#include "core/common/sync.h"
#include "core/common/win/win_ids.h"
#include "core/platform/system/security.h"
#include "core/platform/system/win_error.h"

namespace Common {

// Shared by the Thread object and the running thread, and freed when the last of them lets go. The
// mutex guards `started`, `finished` and `id`; `result` and `priority` are atomics read without
// it.
struct Thread::State {
  Routine routine = nullptr;
  void* argument = nullptr;
  // The creator's impersonation token for the thread (kInvalidHandle: none).
  // The thread closes it when its routine is done.
  Platform::Handle token = Platform::kInvalidHandle;
  std::mutex mutex;
  std::condition_variable changed;
  bool started = false;
  bool finished = false;
  std::uint32_t id = 0;
  std::atomic<std::uint32_t> result{0xFFFFFFFF};
  std::atomic<int> priority{0};  // the system's priority value
};

namespace {

constexpr std::uint32_t kCreatorTokenAccess = Platform::kTokenQuery | Platform::kTokenImpersonate | Platform::kTokenDuplicate;

void* ThreadMain(void* raw) {
  // Moves the reference out of the heap cell before deleting the cell. From here on this local
  // keeps the state alive, even if the Thread object is destroyed first.
  std::shared_ptr<Thread::State> state(std::move(*static_cast<std::shared_ptr<Thread::State>*>(raw)));
  delete static_cast<std::shared_ptr<Thread::State>*>(raw);
  {
    std::lock_guard<std::mutex> hold(state->mutex);
    state->id = static_cast<std::uint32_t>(CurrentThreadId());
    state->started = true;
  }
  state->changed.notify_all();

  const Platform::Handle token = state->token;
  // Run as the creator was impersonating; without that identity the routine
  // does not run at all.
  if (token == Platform::kInvalidHandle || Platform::ImpersonateLoggedOnUser(token)) {
    // Stored before `finished` is set, so whoever returns from Join reads the final result.
    state->result = state->routine(state->argument);
    if (token != Platform::kInvalidHandle) Platform::RevertToSelf();
  }
  // Closed whether or not the impersonation worked: once started, the thread is the sole owner of
  // this handle.
  if (token != Platform::kInvalidHandle) Platform::CloseHandle(token);
  {
    std::lock_guard<std::mutex> hold(state->mutex);
    // Set even when the routine did not run, so Join still returns; the result then stays
    // 0xFFFFFFFF.
    state->finished = true;
  }
  state->changed.notify_all();
  return nullptr;
}

[[noreturn]] void ThrowWindows(const ErrorLocation& where, std::uint32_t code) {
  Error e = Error::ErrorNoText(where, kThreadErrorId);
  e.AddWindowsError(static_cast<std::int32_t>(code));
  throw e;
}

}  // namespace

// Gives up the creator's impersonation before starting the thread and takes it back afterwards, on
// success and on failure alike. Ownership of the thread's token and of the heap reference passes
// to the new thread only if pthread_create succeeds.
Thread::Thread(Routine routine, void* argument) : state_(std::make_shared<State>()) {
  state_->routine = routine;
  state_->argument = argument;

  // The creator's token: one handle to impersonate again here, one for the
  // thread (which closes its own when done, so the two never race).
  Platform::Handle creatorToken = Platform::OpenThreadToken(kCreatorTokenAccess, true);
  if (creatorToken == Platform::kInvalidHandle) {
    // A creator that does not impersonate is the normal case; other failures are thrown.
    if (Platform::GetLastError() != Platform::kErrorNoToken) ThrowWindows(CORVANE_HERE, Platform::GetLastError());
  } else {
    state_->token = Platform::OpenThreadToken(kCreatorTokenAccess, true);
    if (state_->token == Platform::kInvalidHandle) {
      // Saved first, because closing the other handle may change the last error.
      const std::uint32_t code = Platform::GetLastError();
      Platform::CloseHandle(creatorToken);
      ThrowWindows(CORVANE_HERE, code);
    }
    // The thread starts as the process; it takes the token itself.
    if (!Platform::RevertToSelf()) {
      Platform::CloseHandle(state_->token);
      Platform::CloseHandle(creatorToken);
      throw Error::ErrorNoText(CORVANE_HERE, kThreadErrorId);
    }
  }

  // A heap copy, so the reference does not depend on the lifetime of this object or of the
  // constructor's frame.
  auto* handOver = new std::shared_ptr<State>(state_);
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  // Nobody calls pthread_join: the system reclaims the thread by itself, and Join below waits on
  // the flag instead.
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int failed = pthread_create(&thread, &attributes, ThreadMain, handOver);
  pthread_attr_destroy(&attributes);

  if (creatorToken != Platform::kInvalidHandle) {
    // The creator keeps its own impersonation, whether or not the thread started.
    const bool back = Platform::ImpersonateLoggedOnUser(creatorToken);
    Platform::CloseHandle(creatorToken);
    // Returning would let the caller go on under the process identity instead of its own.
    if (!back) std::abort();
  }
  if (failed) {
    // No thread exists to take over the reference and its token, so both are released here.
    delete handOver;
    if (state_->token != Platform::kInvalidHandle) Platform::CloseHandle(state_->token);
    throw Error::ErrorErrno(CORVANE_HERE, kThreadErrorId, failed);
  }
  // GetId answers at once, so wait until the thread has taken its id.
  std::unique_lock<std::mutex> hold(state_->mutex);
  // The predicate also covers a thread that set `started` before this wait began.
  state_->changed.wait(hold, [this] { return state_->started; });
}

// Drops this object's reference only; a thread still running keeps its own and goes on.
Thread::~Thread() = default;

bool Thread::IsFinished(std::uint32_t milliseconds) {
  std::unique_lock<std::mutex> hold(state_->mutex);
  // Returns the flag's value at the end of the wait, so a time-out gives false and 0 is a plain
  // poll.
  return state_->changed.wait_for(hold, std::chrono::milliseconds(milliseconds), [this] { return state_->finished; });
}

// May be called repeatedly, but not from the routine itself: the flag is set only after the
// routine returns, so it would wait forever.
void Thread::Join() {
  std::unique_lock<std::mutex> hold(state_->mutex);
  state_->changed.wait(hold, [this] { return state_->finished; });
}

bool Thread::Terminate() {
  Platform::SetLastError(Platform::kErrorNotSupported);
  return false;
}

std::uint32_t Thread::GetId() {
  std::lock_guard<std::mutex> hold(state_->mutex);
  return state_->id;
}

// Records the level as a priority value that GetPriority turns back: 0 is stored as -15, 1 as -1,
// 3 as 1, and 2 or an unknown level as 0.
void Thread::SetPriority(int level) {
  int value;
  switch (level) {
    case 0:
      value = -15;  // idle
      break;
    case 1:
      value = -1;
      break;
    case 3:
      value = 1;
      break;
    default:
      value = 0;
  }
  state_->priority = value;
}

int Thread::GetPriority() {
  const int p = state_->priority;
  // The ranges reverse the mapping above: -15 gives 0, -1 gives 1, 0 gives 2 and 1 gives 3.
  if (p < -14) return 0;
  if (p < 0) return 1;
  if (p == 0) return 2;
  return 3;
}

std::uint32_t Thread::GetResult() { return state_->result; }

// --- thread-local slots ---------------------------------------------------------------

namespace {

constexpr std::uint32_t kSlotCount = 1088;

// Process-wide slot records. The lock guards `used` and serialises allocation and freeing; the
// atomics are also read without it, on the paths that get and clean up values.
struct Slots {
  std::mutex lock;
  bool used[kSlotCount] = {};
  // A slot's generation changes with every allocation, so values a thread set
  // in an earlier life of the slot read as null.
  std::atomic<std::uint64_t> generation[kSlotCount] = {};
  std::atomic<TlsSlot::Cleanup> cleanup{nullptr};
  std::atomic<std::uint32_t> registered{TlsSlot::kOutOfIndexes};
  std::atomic<void (*)()> processDetach{nullptr};
};

Slots& AllSlots() {
  static Slots* slots = new Slots;  // threads may end after static destruction
  return *slots;
}

// One thread's values, indexed by slot and grown on demand. Each entry pairs the value with the
// slot generation it was set under, and the destructor runs the clean-up when the thread ends.
struct ThreadValues {
  std::vector<std::pair<std::uint64_t, void*>> values;
  ~ThreadValues();
};
thread_local ThreadValues threadValues;

void RunCleanup(ThreadValues& mine) {
  Slots& s = AllSlots();
  const std::uint32_t index = s.registered;
  const TlsSlot::Cleanup cleanup = s.cleanup;
  // With no slot registered the index is kOutOfIndexes, which also fails this range check.
  if (!cleanup || index >= kSlotCount || index >= mine.values.size()) return;
  auto& [generation, value] = mine.values[index];
  if (value && generation == s.generation[index]) {
    void* v = value;
    // Cleared before the call, so a second pass does not hand the same value over again.
    value = nullptr;
    cleanup(v);
  }
}

ThreadValues::~ThreadValues() { RunCleanup(*this); }

}  // namespace

// Takes the lowest free slot, or returns kOutOfIndexes when all are in use. A null routine leaves
// an earlier registration untouched.
std::uint32_t TlsSlot::Allocate(Cleanup cleanup) {
  Slots& s = AllSlots();
  std::lock_guard<std::mutex> hold(s.lock);
  for (std::uint32_t i = 0; i < kSlotCount; ++i) {
    if (s.used[i]) continue;
    s.used[i] = true;
    // Allocation and freeing both advance the generation. A slot's first life is 1, freeing makes
    // it 2 and the next life is 3, so a value stamped 1 no longer matches.
    ++s.generation[i];
    if (cleanup) {
      s.cleanup = cleanup;
      s.registered = i;
    }
    return i;
  }
  return kOutOfIndexes;
}

// Null covers an index out of range, a slot this thread never set and a value from an earlier life
// of the slot.
void* TlsSlot::GetValue(std::uint32_t index) {
  if (index >= kSlotCount || index >= threadValues.values.size()) return nullptr;
  const auto& [generation, value] = threadValues.values[index];
  return generation == AllSlots().generation[index] ? value : nullptr;
}

bool TlsSlot::SetValue(std::uint32_t index, void* value) {
  Slots& s = AllSlots();
  if (index >= kSlotCount) {
    Platform::SetLastError(Platform::kErrorInvalidParameter);
    return false;
  }
  {
    std::lock_guard<std::mutex> hold(s.lock);
    if (!s.used[index]) {
      Platform::SetLastError(Platform::kErrorInvalidParameter);
      return false;
    }
  }
  // Entries added by growing hold generation 0 and a null value, so they read as unset.
  if (threadValues.values.size() <= index) threadValues.values.resize(index + 1);
  threadValues.values[index] = {s.generation[index], value};
  return true;
}

bool TlsSlot::Free(std::uint32_t index) {
  Slots& s = AllSlots();
  std::lock_guard<std::mutex> hold(s.lock);
  if (index >= kSlotCount || !s.used[index]) {
    Platform::SetLastError(Platform::kErrorInvalidParameter);
    return false;
  }
  s.used[index] = false;
  // Old values in all threads stop matching at once, without touching the other threads' tables.
  ++s.generation[index];
  if (s.registered == index) {
    s.registered = kOutOfIndexes;
    s.cleanup = nullptr;
  }
  return true;
}

void TlsSlot::OnTlsCallback(std::uint32_t reason) {
  if (reason != kThreadDetach && reason != kProcessDetach) return;
  // Comes before the process-detach routine, so that routine runs after the calling thread's value
  // has been handed over.
  RunCleanup(threadValues);
  if (reason == kProcessDetach)
    if (void (*routine)() = AllSlots().processDetach) routine();
}

void TlsSlot::SetProcessDetachRoutine(void (*routine)()) { AllSlots().processDetach = routine; }

}  // namespace Common
