#include "core/common/sync.h"

#include <condition_variable>
#include <thread>

namespace Common {

namespace detail {

class WaitEvent {
 public:
  void Set() {
    std::lock_guard<std::mutex> hold(mutex_);
    signalled_ = true;
    cv_.notify_one();
  }
  void Wait() {
    std::unique_lock<std::mutex> hold(mutex_);
    cv_.wait(hold, [this] { return signalled_; });
    signalled_ = false;  // auto-reset: one waiter per Set
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool signalled_ = false;
};

}  // namespace detail

namespace {
// Marks the event slot while Close has taken the event out.
detail::WaitEvent* const kTakenOut = reinterpret_cast<detail::WaitEvent*>(~std::uintptr_t{0});
std::atomic<std::uint64_t> nextThreadId{1};
}  // namespace

std::uint64_t CurrentThreadId() {
  thread_local const std::uint64_t id = nextThreadId.fetch_add(1);
  return id;
}

RecursiveLock::~RecursiveLock() {
  detail::WaitEvent* e = event_.exchange(nullptr);
  if (e && e != kTakenOut) delete e;
}

bool RecursiveLock::HasEvent() const {
  detail::WaitEvent* e = event_.load();
  return e != nullptr && e != kTakenOut;
}

// The event of the lock, created by the first thread that needs it. Installed
// with compare-exchange so that racing threads agree on one event; while Close
// has taken it out, wait for it to come back.
detail::WaitEvent* RecursiveLock::TakeEvent() {
  for (;;) {
    detail::WaitEvent* e = event_.load();
    if (e == kTakenOut) {
      std::this_thread::yield();
      continue;
    }
    if (e) return e;
    auto* fresh = new detail::WaitEvent;
    detail::WaitEvent* expected = nullptr;
    if (event_.compare_exchange_strong(expected, fresh)) {
      eventsCreated_.fetch_add(1);
      return fresh;
    }
    delete fresh;
  }
}

void RecursiveLock::Lock() {
  const std::uint64_t self = CurrentThreadId();
  const std::int32_t n = contention_.fetch_add(1) + 1;
  if (n == 1) {
    recursion_.store(1);
    owner_.store(self);
  } else if (owner_.load() == self) {
    recursion_.fetch_add(1);
  } else {
    TakeEvent()->Wait();
    recursion_.store(1);
    owner_.store(self);
  }
  if (closing_.load()) ReleaseEventUnlessWaited();
}

// Called by the owner while closing: frees the event once nobody but the owner
// is counted, and puts it back while other threads still wait on it.
void RecursiveLock::ReleaseEventUnlessWaited() {
  detail::WaitEvent* e = event_.exchange(kTakenOut);
  if (contention_.load() > recursion_.load()) {
    event_.store(e);
  } else {
    event_.store(nullptr);
    delete e;
  }
}

void RecursiveLock::Unlock() {
  if (recursion_.fetch_sub(1) - 1 > 0) {
    contention_.fetch_sub(1);
    return;
  }
  owner_.store(0);
  if (contention_.fetch_sub(1) - 1 <= 0) return;
  // A thread waits (or is about to): hand the lock over.
  TakeEvent()->Set();
}

void RecursiveLock::Close() {
  Lock();
  closing_.store(true);
  ReleaseEventUnlessWaited();
  Unlock();
}

}  // namespace Common
