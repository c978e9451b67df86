// Stand-in for the system's Sleep. Tests install a recorder so that waits the
// engine makes between retries cost no time and can be counted.
#pragma once
#include <cstdint>
#include <functional>

namespace Platform {

// Waits `milliseconds`, or hands them to the installed recorder instead.
void Sleep(std::uint32_t milliseconds);
// Installs a recorder (an empty function restores real waiting).
void SetSleepHookForTesting(std::function<void(std::uint32_t)> hook);

}  // namespace Platform
