// Small helpers of the engine's tests.
#pragma once

#include <type_traits>

#include "core/common/error.h"

namespace enginetest {

// The message id of the Common::Error that f throws; 0 when it throws none.
// What f returns instead of throwing is not looked at: the missing exception
// already fails the test.
template <typename F>
Common::MessageId ThrownId(F f) {
  try {
    if constexpr (std::is_void_v<decltype(f())>)
      f();
    else
      static_cast<void>(f());
  } catch (const Common::Error& e) {
    return e.GetCode();
  }
  return 0;
}

}  // namespace enginetest
