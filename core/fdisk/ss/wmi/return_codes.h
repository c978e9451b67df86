// The "ReturnValue" codes of Windows Storage Management methods and the
// engine errors they become.
#pragma once
#include <cstdint>
#include <string>

#include "core/common/error.h"

namespace Fdisk::StorageSpaces::Wmi {

// The message id of the code; `text`, when given, receives its message. An
// unknown code gives 0x104401 and the unknown-error text followed directly by
// the code's digits (a negative code as its unsigned 32-bit value).
Common::MessageId TranslateReturnCode(std::int32_t code, std::u16string* text);

}  // namespace Fdisk::StorageSpaces::Wmi
