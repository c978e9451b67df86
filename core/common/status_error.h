// Errors of the disk access library's status codes: its own codes, NT status
// values and shadow-copy HRESULTs become records (message id 9) that carry the
// status as the "code" field and the catalogue's text of the status.
#pragma once
#include <cstdint>

#include "core/common/error.h"

namespace Common {

inline constexpr MessageId kStatusMessageId = 9;

// The catalogue text of a status, or null when the table has none.
const char16_t* StatusText(std::uint32_t status);

// Makes the status record at `where`. A status without a text of its own gets
// "Unknown status." and the status as an OS-code cause, so that the system's
// text of the code stays available.
void MakeStatusError(Error& out, std::uint32_t status, const ErrorLocation& where, std::uint32_t reserved = 0);
Error MakeStatusError(std::uint32_t status, const ErrorLocation& where);

}  // namespace Common
