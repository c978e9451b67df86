// An event object: manual- or auto-reset, set and waited for by any thread.
// Failures are thrown as Common::Error (ids 13, 14, 17) with the system error
// as the cause.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "core/common/noncopyable.h"

namespace Common {

class Event : public NonCopyable {
 public:
  Event(bool manualReset, bool initialState);
  ~Event();

  void Set();
  // Waits without a time-out.
  void Wait();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace Common
