// Locks of the engine: a critical section (recursive, like the system's) with
// its scope guard, and a recursive lock that needs no kernel object until two
// threads meet. A process-wide RecursiveLock can be a constant-initialised
// static: all its fields start at zero.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

namespace Common {

class CriticalSection {
 public:
  CriticalSection() = default;
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;
  void Enter() { mutex_.lock(); }
  void Leave() { mutex_.unlock(); }
  bool TryEnter() { return mutex_.try_lock(); }

 private:
  std::recursive_mutex mutex_;
};

// Holds a critical section (or none) until it is released or destroyed.
class ScopedLock {
 public:
  explicit ScopedLock(CriticalSection* section) : section_(section) {
    if (section_) section_->Enter();
  }
  ~ScopedLock() { Release(); }
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;
  void Release() {
    if (section_) section_->Leave();
    section_ = nullptr;
  }

 private:
  CriticalSection* section_;
};

namespace detail {
class WaitEvent;  // auto-reset event of the recursive lock
}

// The id of the calling thread as the locks record it (never 0).
std::uint64_t CurrentThreadId();

class RecursiveLock {
 public:
  constexpr RecursiveLock() = default;
  ~RecursiveLock();
  RecursiveLock(const RecursiveLock&) = delete;
  RecursiveLock& operator=(const RecursiveLock&) = delete;

  void Lock();
  void Unlock();
  // Run at exit for process-wide locks: frees the event unless threads still wait.
  void Close();

  bool IsHeldByCurrentThread() const { return owner_.load() == CurrentThreadId(); }
  // True once a thread had to wait and the event exists.
  bool HasEvent() const;
  // Number of events this lock has created over its life.
  std::uint32_t EventsCreated() const { return eventsCreated_.load(); }

  // Releases a held lock (null allowed) at scope end.
  class Guard {
   public:
    explicit Guard(RecursiveLock* lock) : lock_(lock) {
      if (lock_) lock_->Lock();
    }
    ~Guard() {
      if (lock_) lock_->Unlock();
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    RecursiveLock* lock_;
  };

 private:
  detail::WaitEvent* TakeEvent();
  void ReleaseEventUnlessWaited();

  std::atomic<std::int32_t> contention_{0};  // threads that hold or wait for the lock
  std::atomic<std::int32_t> recursion_{0};   // written by the owner only
  std::atomic<std::uint64_t> owner_{0};
  std::atomic<detail::WaitEvent*> event_{nullptr};
  std::atomic<bool> closing_{false};
  std::atomic<std::uint32_t> eventsCreated_{0};
};

}  // namespace Common
