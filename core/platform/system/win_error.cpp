/*
 * Keeps one last-error code per thread, zero until that thread sets it.
 */
#include "core/platform/system/win_error.h"

namespace Platform {

namespace {
thread_local std::uint32_t lastError = 0;
}

std::uint32_t GetLastError() { return lastError; }
void SetLastError(std::uint32_t code) { lastError = code; }

}  // namespace Platform
