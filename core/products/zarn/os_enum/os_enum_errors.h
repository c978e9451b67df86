// Message ids of the OS enumeration and the boot stores (facility 0x39).
#pragma once

#include "core/common/error.h"

namespace zarn::OsEnumError {
inline constexpr Common::MessageId kHiveNotOpened = 0x390000;     // a control set or config folder missing
inline constexpr Common::MessageId kNoSystemDirectory = 0x39000E;  // a Windows' system root not found
inline constexpr Common::MessageId kNoMountedPartitions = 0x390020;
}  // namespace zarn::OsEnumError
