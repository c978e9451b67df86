// Texts of operating-system codes for OS-code error records. The program runs
// without the Windows message tables, so it carries the texts of the codes its
// layers report; an unknown code has no text.
#pragma once
#include <cstdint>

namespace Common {

// Text of a Win32 error code or of an HRESULT (0x8007xxxx carries a Win32 code).
const char16_t* SystemErrorText(std::uint32_t code);
// Text of an NT status (without the record's NT flag).
const char16_t* NtStatusText(std::uint32_t status);

}  // namespace Common
