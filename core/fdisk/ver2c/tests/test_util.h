// Small helpers of the engine's tests.
#pragma once

#include "core/common/error.h"

namespace enginetest {

// The message id of the Common::Error that f throws; 0 when it throws none.
template <typename F>
Common::MessageId ThrownId(F f) {
  try {
    f();
  } catch (const Common::Error& e) {
    return e.GetCode();
  }
  return 0;
}

}  // namespace enginetest
