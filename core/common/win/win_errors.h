// Shared failure path of the event and semaphore objects.
#pragma once
#include <system_error>

#include "core/common/error.h"

namespace Common::detail {

// The system error code of a failure of the standard primitives.
std::int32_t SystemCode(const std::system_error& e);
// Throws an error `id` raised at `where` with the system error `code` as cause.
[[noreturn]] void ThrowWithSystemError(const ErrorLocation& where, MessageId id, std::int32_t code);

}  // namespace Common::detail
