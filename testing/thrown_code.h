// The message id of the Common::Error a call throws (0 when it throws none),
// for tests of code that raises its errors.
#pragma once

#include <functional>

#include "core/common/error.h"

namespace testkit {

inline Common::MessageId ThrownCode(const std::function<void()>& call) {
  try {
    call();
  } catch (const Common::Error& e) {
    return e.GetCode();
  }
  return 0;
}

}  // namespace testkit
