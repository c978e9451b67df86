// Raising the file layer's errors from the drivers: the catalogue text of the
// id, and the device's or resizer's error as the cause.
#pragma once

#include "core/common/error.h"
#include "core/file/file.h"

namespace filesys {

[[noreturn]] void Raise(const Common::ErrorLocation& where, Common::MessageId id,
                        const Common::Error& cause = Common::Error());
// The error without throwing it.
Common::Error MakeError(const Common::ErrorLocation& where, Common::MessageId id,
                        const Common::Error& cause = Common::Error());

// The volume's structures contradict themselves or their format's rules.
[[noreturn]] inline void Corrupted(const Common::ErrorLocation& where) { Raise(where, Msg::Id::FileCorrupted); }
// The volume uses a feature the driver does not read.
[[noreturn]] inline void Unsupported(const Common::ErrorLocation& where) { Raise(where, Msg::Id::FileNotSupported); }

}  // namespace filesys
