// The LDM code's trace: one printf-style line of at most 1023 characters
// (a longer one is cut), handed to the engine's trace at level 1 under
// category 12 with code 0.
#pragma once

#include <cstdint>

namespace Fdisk {

inline constexpr std::uint32_t kLdmTraceCategory = 12;

void LdmTraceF(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace Fdisk
