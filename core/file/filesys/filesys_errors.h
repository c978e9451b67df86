// Raising the file layer's errors from the drivers: the catalogue text of the
// id, and the device's or resizer's error as the cause.
#pragma once

#include "core/common/error.h"

namespace filesys {

[[noreturn]] void Raise(const Common::ErrorLocation& where, Common::MessageId id,
                        const Common::Error& cause = Common::Error());
// The error without throwing it.
Common::Error MakeError(const Common::ErrorLocation& where, Common::MessageId id,
                        const Common::Error& cause = Common::Error());

}  // namespace filesys
