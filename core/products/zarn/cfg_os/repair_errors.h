// Message ids (facility 0x39, no text) of the firmware boot-entry repairs and
// the WinRE configuration fix.
#pragma once

#include <cstdint>

#include "core/common/error.h"
#include "messages/core_products_zarn_ids.h"

namespace zarn::RepairError {
inline constexpr Common::MessageId kPartitionNotFound = Msg::Id::ZarnRepairPartitionNotFound;   // a load option's partition, or a root that does not mount
inline constexpr Common::MessageId kStyleUnsupported = Msg::Id::ZarnRepairStyleUnsupported;    // a disk neither MBR nor GPT
inline constexpr Common::MessageId kLoadOptionFailed = Msg::Id::ZarnRepairLoadOptionFailed;    // building or filling a load option
inline constexpr Common::MessageId kCannotOpen = Msg::Id::ZarnNoSystemDirectory;          // a root, folder or loader file
inline constexpr Common::MessageId kBootEntryFailed = Msg::Id::ZarnRepairBootEntryFailed;     // a firmware boot-entry step
inline constexpr Common::MessageId kBootVariablesFailed = Msg::Id::ZarnRepairBootVariablesFailed;  // the firmware boot-variable update
inline constexpr Common::MessageId kNotUefi = Msg::Id::ZarnBootNotSupported;             // the computer does not boot by UEFI
inline constexpr Common::MessageId kNotLocal = Msg::Id::ZarnRepairNotLocal;            // the computer is not the running one
inline constexpr Common::MessageId kWinReFailed = Msg::Id::ZarnRepairWinReFailed;         // ReAgent.xml did not load or write
inline constexpr Common::MessageId kWinReDocument = Msg::Id::ZarnRepairWinReDocument;       // ReAgent.xml: bad document or failed write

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
