// A worker thread that runs its routine under the impersonation its creator
// had when it was made, and thread-local storage slots with a per-thread
// clean-up routine.
#pragma once
#include <cstdint>
#include <memory>

#include "core/common/noncopyable.h"

namespace Common {

class ThreadAccessor {
 public:
  virtual ~ThreadAccessor() = default;
  // True when the thread ended within `milliseconds`.
  virtual bool IsFinished(std::uint32_t milliseconds) = 0;
  virtual void Join() = 0;
  // Killing a thread leaves its locks and heap in an unknown state, so this is
  // refused: false with the last error kErrorNotSupported. Callers take their
  // error path; the thread runs on.
  virtual bool Terminate() = 0;
  virtual std::uint32_t GetId() = 0;
  // 0 idle, 1 below normal, 2 normal, 3 above normal; other values normal.
  virtual void SetPriority(int level) = 0;
  virtual int GetPriority() = 0;
  // The routine's result; 0xFFFFFFFF until it returns (or when it never ran).
  virtual std::uint32_t GetResult() = 0;
};

class Thread : public ThreadAccessor, public NonCopyable {
 public:
  using Routine = std::uint32_t (*)(void* argument);

  // Starts the thread. Failures throw error 7 with the system error, or an
  // errno record when the thread library reports only that.
  Thread(Routine routine, void* argument);
  ~Thread() override;

  bool IsFinished(std::uint32_t milliseconds) override;
  void Join() override;
  bool Terminate() override;
  std::uint32_t GetId() override;
  void SetPriority(int level) override;
  int GetPriority() override;
  std::uint32_t GetResult() override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Thread-local storage slots.
class TlsSlot {
 public:
  using Cleanup = void (*)(void* value);
  static constexpr std::uint32_t kOutOfIndexes = 0xFFFFFFFF;
  static constexpr std::uint32_t kThreadDetach = 3;
  static constexpr std::uint32_t kProcessDetach = 0;

  // A new slot; with a clean-up routine the slot becomes the registered one
  // (one per process; a later registration replaces it).
  static std::uint32_t Allocate(Cleanup cleanup);
  static void* GetValue(std::uint32_t index);
  static bool SetValue(std::uint32_t index, void* value);
  // Frees the slot (forgetting the routine when it is the registered one).
  static bool Free(std::uint32_t index);
  // Called when a thread that set a value ends (reason 3) and at process exit
  // (reason 0): hands the registered slot's value of the calling thread to the
  // routine and clears it; at process exit also runs the process-detach routine.
  static void OnTlsCallback(std::uint32_t reason);
  static void SetProcessDetachRoutine(void (*routine)());
};

}  // namespace Common
