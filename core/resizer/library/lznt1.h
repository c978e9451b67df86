// The resizer's name for the LZNT1 decompression of NTFS compressed
// attributes; the NTFS codec does it (core/codec/ntfs/lznt1.h), so that the
// NTFS driver shares it without reaching into the resizer.
#pragma once

#include "core/codec/ntfs/lznt1.h"

namespace resizer {

using Codec::Ntfs::Lznt1Decompress;

}  // namespace resizer
