// Test hooks of the firmware-variable stand-in: forced answers and a count of
// the calls made. Calls are named by their function name
// ("NtQuerySystemEnvironmentValueEx", "NtSetSystemEnvironmentValueEx",
// "NtEnumerateBootEntries"). Hooks hold until Reset.
#pragma once
#include <cstdint>
#include <string>

#include "core/platform/efivars/efivars.h"

namespace efivars::test {

// The next `times` calls of the named function return `status` and do
// nothing else; times 0: every call until cleared.
void ForceStatus(const std::string& call, NtStatus status, std::uint32_t times = 0);
void ClearForcedStatus(const std::string& call);
// The next `times` calls of the query or the enumeration answer
// kStatusBufferTooSmall with the size they need, whatever buffer they were
// given (a firmware whose value grows between two calls).
void ForceBufferTooSmall(const std::string& call, std::uint32_t times);
// How many times the named function was called since the last Reset
// (forced answers included).
std::uint32_t CallCount(const std::string& call);
// Clears every hook and the counts.
void Reset();

}  // namespace efivars::test
