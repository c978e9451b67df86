// A counting semaphore. Failures are thrown as Common::Error (ids 20, 21, 22)
// with the system error as the cause; signalling past the maximum count is one.
#pragma once
#include <cstdint>
#include <memory>

#include "core/common/noncopyable.h"

namespace Common {

class Semaphore : public NonCopyable {
 public:
  static constexpr std::int32_t kMaximumCount = 0x7FFFFFFF;

  explicit Semaphore(std::int32_t initialCount);
  ~Semaphore();

  // Releases one unit.
  void Signal();
  // Releases `count` units; 0 does nothing.
  void Signal(std::int32_t count);
  // Waits without a time-out for one unit.
  void Wait();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace Common
