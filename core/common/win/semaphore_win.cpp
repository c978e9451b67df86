/*
 * Builds the semaphore from a count guarded by a mutex, with a condition variable to sleep on.
 * Signal adds units and wakes waiters; Wait sleeps until the count is positive and takes one unit,
 * so the count never drops below zero.
 */
#include "core/common/win/semaphore_win.h"

#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>

#include "core/common/win/win_errors.h"
#include "core/common/win/win_ids.h"
#include "core/platform/system/win_error.h"

namespace Common {

struct Semaphore::State {
  std::mutex mutex;
  std::condition_variable cv;
  std::int32_t count = 0;
};

Semaphore::Semaphore(std::int32_t initialCount) {
  if (initialCount < 0)
    detail::ThrowWithSystemError(CORVANE_HERE, kSemaphoreCreateErrorId, static_cast<std::int32_t>(Platform::kErrorInvalidParameter));
  try {
    state_ = std::make_unique<State>();
  } catch (const std::system_error& e) {
    detail::ThrowWithSystemError(CORVANE_HERE, kSemaphoreCreateErrorId, detail::SystemCode(e));
  } catch (const std::bad_alloc&) {
    detail::ThrowWithSystemError(CORVANE_HERE, kSemaphoreCreateErrorId, static_cast<std::int32_t>(Platform::kErrorNotEnoughMemory));
  }
  state_->count = initialCount;
}

Semaphore::~Semaphore() = default;

void Semaphore::Signal() { Signal(1); }

void Semaphore::Signal(std::int32_t count) {
  if (count == 0) return;
  if (count < 0)
    detail::ThrowWithSystemError(CORVANE_HERE, kSemaphoreSignalErrorId, static_cast<std::int32_t>(Platform::kErrorInvalidParameter));
  {
    // Comparing with the maximum minus `count` avoids signed overflow. With 0x7FFFFFFE units held,
    // Signal(2) finds that above 0x7FFFFFFD and throws.
    std::lock_guard<std::mutex> hold(state_->mutex);
    // The count stays as it was when the release would pass the maximum.
    if (state_->count > kMaximumCount - count)
      detail::ThrowWithSystemError(CORVANE_HERE, kSemaphoreSignalErrorId, static_cast<std::int32_t>(Platform::kErrorTooManyPosts));
    state_->count += count;
  }
  // One unit can satisfy one waiter only. For several units all waiters wake, and those that find
  // the count back at zero sleep again.
  if (count == 1)
    state_->cv.notify_one();
  else
    state_->cv.notify_all();
}

void Semaphore::Wait() {
  try {
    std::unique_lock<std::mutex> hold(state_->mutex);
    state_->cv.wait(hold, [this] { return state_->count > 0; });
    // The mutex is still held from the check, so no other waiter can take the same unit.
    --state_->count;
  } catch (const std::system_error& e) {
    detail::ThrowWithSystemError(CORVANE_HERE, kSemaphoreWaitErrorId, detail::SystemCode(e));
  }
}

}  // namespace Common
