// The LDM code's trace: one printf-style line of at most 1023 characters
// (a longer one is cut), handed to the engine's trace at level 1 under
// category 12 with code 0; and the small helpers the LDM code shares.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/include/fdisk/ver2c/guid.h"

namespace Fdisk {

inline constexpr std::uint32_t kLdmTraceCategory = 12;

void LdmTraceF(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A ready text with its code, the same way (cut like a formatted line).
void LdmTraceText(std::uint32_t code, const char* text);

// The LDM trace switch, on at start: while it is off, lines are still
// formatted but nothing reaches the engine's trace. ScopedLdmTraceOff turns
// it off for its lifetime and back to what it was after.
void SetLdmTrace(bool on);
bool IsLdmTraceOn();
class ScopedLdmTraceOff {
 public:
  ScopedLdmTraceOff();
  ~ScopedLdmTraceOff();
  ScopedLdmTraceOff(const ScopedLdmTraceOff&) = delete;
  ScopedLdmTraceOff& operator=(const ScopedLdmTraceOff&) = delete;

 private:
  bool was_;
};

// Traces the title and the bytes as "%02X " each, a line break after every
// 16, while the sector-dump switch is on; it is off and nothing in the
// program turns it on (tests do). A dump longer than the trace line is cut.
void LdmDumpSector(const char* title, const std::uint8_t* bytes, std::size_t length);
void SetLdmSectorDumpForTest(bool on);
// Traces the prefix and the 16 bytes in their stored order, as four groups
// of four upper-case hexadecimal bytes joined by '-'.
void LdmTraceGuid(const char* prefix, const Guid& guid);
// A random GUID (version 4, variant 10).
Guid NewGuid();

}  // namespace Fdisk
