// What the ReFS driver's units share and nobody else uses: the checksum
// descriptors, the volume-information keys and the error of damaged metadata.
#pragma once

#include <cstdint>

#include "core/common/error.h"
#include "core/file/file.h"
#include "core/file/filesys/filesys_errors.h"

namespace refs_internal {

inline constexpr std::uint32_t kDescCrc32c = 0x08010000;
inline constexpr std::uint32_t kDescCrc64 = 0x08020000;
inline constexpr std::uint64_t kVolumeInformation = 0x500;
inline constexpr std::uint64_t kLabelKey = 0x510;

// "The file is corrupted." (0x4000D).
using filesys::Corrupted;

}  // namespace refs_internal
