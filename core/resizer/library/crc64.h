// The resizer's name for the CRC-64/NVME with which ReFS protects its
// metadata; the codec computes it (core/codec/crc64.h), so that the ReFS
// drivers share it without reaching into the resizer.
#pragma once

#include "core/codec/crc64.h"

namespace resizer {

using Codec::Crc64;

}  // namespace resizer
