// The LDM code's trace: one printf-style line of at most 1023 characters
// (a longer one is cut), handed to the engine's trace at level 1 under
// category 12 with code 0; and the small helpers the LDM code shares.
#pragma once

#include <cstdint>

#include "core/include/fdisk/ver2c/guid.h"

namespace Fdisk {

inline constexpr std::uint32_t kLdmTraceCategory = 12;

void LdmTraceF(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Traces the prefix and the 16 bytes in their stored order, as four groups
// of four upper-case hexadecimal bytes joined by '-'.
void LdmTraceGuid(const char* prefix, const Guid& guid);
// A random GUID (version 4, variant 10).
Guid NewGuid();

}  // namespace Fdisk
