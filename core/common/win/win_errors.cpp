#include "core/common/win/win_errors.h"

#include <cerrno>

#include "core/platform/system/win_error.h"

namespace Common {

namespace detail {

// The system error code of a failure of the standard primitives.
std::int32_t SystemCode(const std::system_error& e) {
  switch (e.code().value()) {
    case ENOMEM:
    case EAGAIN:
      return static_cast<std::int32_t>(Platform::kErrorNotEnoughMemory);
    case EINVAL:
      return static_cast<std::int32_t>(Platform::kErrorInvalidParameter);
    default:
      return static_cast<std::int32_t>(Platform::kErrorInvalidHandle);
  }
}

[[noreturn]] void ThrowWithSystemError(const ErrorLocation& where, MessageId id, std::int32_t code) {
  Error e = Error::ErrorNoText(where, id);
  e.AddWindowsError(code);
  throw e;
}

}  // namespace detail


}  // namespace Common
