/*
 * Passes a wait to the installed hook, or puts the calling thread to sleep when there is none.
 */
#include "core/platform/system/sleep.h"

#include <chrono>
#include <mutex>
#include <thread>

namespace Platform {

namespace {
std::mutex sleepLock;
std::function<void(std::uint32_t)> hook;
}  // namespace

void Sleep(std::uint32_t milliseconds) {
  std::function<void(std::uint32_t)> h;
  {
    std::lock_guard<std::mutex> hold(sleepLock);
    // Calling a copy after the lock is released lets the hook itself call Sleep or replace the
    // hook without deadlock.
    h = hook;
  }
  if (h) {
    h(milliseconds);
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

void SetSleepHookForTesting(std::function<void(std::uint32_t)> h) {
  std::lock_guard<std::mutex> hold(sleepLock);
  hook = std::move(h);
}

}  // namespace Platform
