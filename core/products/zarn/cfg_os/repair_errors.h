// Message ids (facility 0x39, no text) of the firmware boot-entry repairs and
// the WinRE configuration fix.
#pragma once

#include <cstdint>

#include "core/common/error.h"

namespace zarn::RepairError {
inline constexpr Common::MessageId kPartitionNotFound = 0x39000A;   // a load option's partition, or a root that does not mount
inline constexpr Common::MessageId kStyleUnsupported = 0x39000B;    // a disk neither MBR nor GPT
inline constexpr Common::MessageId kLoadOptionFailed = 0x39000C;    // building or filling a load option
inline constexpr Common::MessageId kCannotOpen = 0x39000E;          // a root, folder or loader file
inline constexpr Common::MessageId kBootEntryFailed = 0x390012;     // a firmware boot-entry step
inline constexpr Common::MessageId kBootVariablesFailed = 0x390016;  // the firmware boot-variable update
inline constexpr Common::MessageId kNotUefi = 0x390017;             // the computer does not boot by UEFI
inline constexpr Common::MessageId kNotLocal = 0x39001F;            // the computer is not the running one
inline constexpr Common::MessageId kWinReFailed = 0x39002C;         // ReAgent.xml did not load or write
inline constexpr Common::MessageId kWinReDocument = 0x39002D;       // ReAgent.xml: bad document or failed write

// An error of these ids without text, the callee's failure chained behind.
inline Common::Error WithCause(const Common::ErrorLocation& where, Common::MessageId id, const Common::Error& cause) {
  Common::Error error = Common::Error::ErrorNoText(where, id);
  if (!cause.IsEmpty()) error.AddError(cause);
  return error;
}

// Trace category and level of the failures these repairs trace.
inline constexpr std::uint32_t kTraceCategory = 0x39;
inline constexpr int kFailureLevel = 3;

}  // namespace zarn::RepairError
