// OS type codes: the fixed table of the operating systems the OS enumeration
// can report, with the short name used in serialized OS lists and the display
// text from the message catalogue, and the small mappings the detectors need.
#pragma once

#include <cstdint>
#include <string>

namespace zarn {

// One table entry. The entry of code 56 has no display text.
struct OsType {
  std::int32_t code;
  std::u16string shortName;
  std::u16string displayText;
};

// What every lookup answers when nothing matches: no type determined.
inline constexpr std::int32_t OsTypeNone = 58;
inline constexpr std::size_t kOsTypeCount = 56;
// The codes the Linux and ESX detectors give: a Linux system of a GRUB menu,
// one reached through the loader in an MBR, one reached through a UEFI
// loader, and a VMware ESX boot partition.
inline constexpr std::int32_t kOsTypeLinux = 34;
inline constexpr std::int32_t kOsTypeEsx = 40;
inline constexpr std::int32_t kOsTypeLinuxMbr = 53;
inline constexpr std::int32_t kOsTypeLinuxUefi = 55;

// The entry at `index` (0 to 55), null past the end. The display texts are
// taken from the catalogue on the first use and kept.
const OsType* GetOsTypeByIndex(std::size_t index);
// The display text of the first entry with the code; empty when there is none.
std::u16string OsTypeName(std::int32_t code);
// The code of the first entry whose short name equals `name` without regard
// to case; OsTypeNone when none does.
std::int32_t OsTypeFromShortName(const std::u16string& name);
// Windows NT and later: codes 17 to 27.
bool IsNtOsType(std::int32_t code);
// The Linux codes 34, 53, 54 and 55.
bool IsSpecialOsTag(std::int32_t code);
std::int32_t OsTypeFromWindowsVersion(std::uint32_t major, std::uint32_t minor);
// The letter mode (0 to 9) under which the partitions get the drive letters
// the OS family would give them.
std::uint32_t DriveLetterSchemeForOsType(std::int32_t code);
// '3' → 1 (NT 3.x loader), '4' or '5' → 2, anything else → 3 (unknown).
std::uint32_t NtLoaderGenerationFromVersionChar(char version);

}  // namespace zarn
