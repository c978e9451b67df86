// Errors of the disk access library: a failing call becomes an error of the
// calling method whose cause is the library's status.
#pragma once

#include <cstdint>

#include "core/common/error.h"

namespace Fdisk {

// Adds the status as the cause of the chain's head and hands out the chain.
// Status 23 (CRC error) is reported as "CRC error." instead of a status record.
Common::Error AddKstatusError(const Common::Error& chain, std::uint32_t status);

// An error record that carries a block count (field "blocks") besides its
// text. Id 0 gives success.
Common::Error MakeBlockCountError(const Common::ErrorLocation& where, Common::MessageId id, const char16_t* text,
                                  std::uint64_t blocks);

}  // namespace Fdisk
