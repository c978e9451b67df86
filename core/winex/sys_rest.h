// System Restore for one volume: switching it on or off through the WMI class
// "SystemRestore" of "ROOT\default", and reading whether it is on from the
// registry (Windows Vista and later) or from the System Restore drive table
// (Windows XP). Errors carry only their id (facility 0x14) and, where there
// is one, the system code or HRESULT behind it.
#pragma once
#include <cstdint>
#include <span>
#include <string>

#include "core/common/error.h"

namespace Windows {

// States IsSystemRestoreEnabled reports.
inline constexpr std::uint32_t kSystemRestoreOff = 0;
inline constexpr std::uint32_t kSystemRestoreOn = 1;
// Windows XP only: the volume is not in the drive table, or the table cannot be read.
inline constexpr std::uint32_t kSystemRestoreNotListed = 2;

// `volumePath` is a drive root ("C:\") or a volume GUID path.
Common::Error EnableSystemRestore(bool enable, const char16_t* volumePath);
Common::Error IsSystemRestoreEnabled(std::uint32_t& state, const char16_t* volumePath);

// The parsers behind IsSystemRestoreEnabled, over data already read (both
// are outside data and checked as such):
// the registry's list of volumes, a multi-string as UTF-16LE bytes ...
Common::Error ParseRestoreVolumeList(std::span<const std::uint8_t> multiString, const std::u16string& volume,
                                     std::uint32_t& state);
// ... and the drive table, UTF-16LE bytes.
Common::Error ParseRestoreDriveTable(std::span<const std::uint8_t> table, const std::u16string& volume,
                                     std::uint32_t& state);

}  // namespace Windows
