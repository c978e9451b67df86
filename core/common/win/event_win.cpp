/*
 * Builds the event from a flag guarded by a mutex, with a condition variable to sleep on. Set
 * raises the flag and wakes waiters; Wait sleeps until the flag is up and, for an auto-reset
 * event, takes it down again before releasing the mutex.
 */
#include "core/common/win/event_win.h"

#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>

#include "core/common/win/win_errors.h"
#include "core/common/win/win_ids.h"
#include "core/platform/system/win_error.h"

namespace Common {

struct Event::State {
  std::mutex mutex;
  std::condition_variable cv;
  bool manualReset = false;
  bool signalled = false;
};

Event::Event(bool manualReset, bool initialState) {
  try {
    state_ = std::make_unique<State>();
  } catch (const std::system_error& e) {
    detail::ThrowWithSystemError(CORVANE_HERE, kEventCreateErrorId, detail::SystemCode(e));
  } catch (const std::bad_alloc&) {
    detail::ThrowWithSystemError(CORVANE_HERE, kEventCreateErrorId, static_cast<std::int32_t>(Platform::kErrorNotEnoughMemory));
  }
  state_->manualReset = manualReset;
  state_->signalled = initialState;
}

Event::~Event() = default;

void Event::Set() {
  try {
    std::lock_guard<std::mutex> hold(state_->mutex);
    // The flag does not count: two sets of an auto-reset event before a wait let only one wait
    // through.
    state_->signalled = true;
    if (state_->manualReset)
      state_->cv.notify_all();
    else
      state_->cv.notify_one();
  } catch (const std::system_error& e) {
    detail::ThrowWithSystemError(CORVANE_HERE, kEventSetErrorId, detail::SystemCode(e));
  }
}

void Event::Wait() {
  try {
    std::unique_lock<std::mutex> hold(state_->mutex);
    // The predicate covers spurious wake-ups and a Set that came before the Wait.
    state_->cv.wait(hold, [this] { return state_->signalled; });
    if (!state_->manualReset) state_->signalled = false;
  } catch (const std::system_error& e) {
    detail::ThrowWithSystemError(CORVANE_HERE, kEventWaitErrorId, detail::SystemCode(e));
  }
}

}  // namespace Common
