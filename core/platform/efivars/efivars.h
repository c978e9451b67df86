// Stand-in for the system's firmware-variable calls (the native functions that
// ntdll.dll exports for them). A variable is the file "<Name>-<vendor GUID in
// lower case>" in the folder that CORVANE_EFIVARS names, in the efivarfs
// format: the 4-byte little-endian attributes, then the value. Without that
// folder (unset, missing, a path under /sys, or an efivarfs mount) the
// machine has no firmware variables and every call answers
// kStatusNotImplemented: the host's own variables are never opened.
//
// Every call needs "SeSystemEnvironmentPrivilege" enabled in the caller's
// token (thread token, else process token), as the system requires.
#pragma once
#include <array>
#include <cstdint>

namespace efivars {

using NtStatus = std::uint32_t;

inline constexpr NtStatus kStatusSuccess = 0;
inline constexpr NtStatus kStatusUnsuccessful = 0xC0000001;
inline constexpr NtStatus kStatusNotImplemented = 0xC0000002;
inline constexpr NtStatus kStatusInvalidParameter = 0xC000000D;
inline constexpr NtStatus kStatusBufferTooSmall = 0xC0000023;
inline constexpr NtStatus kStatusPrivilegeNotHeld = 0xC0000061;
inline constexpr NtStatus kStatusVariableNotFound = 0xC0000100;

// The 16-byte GUID record (Data1, Data2 and Data3 little-endian).
using GuidRecord = std::array<std::uint8_t, 16>;

// A counted UTF-16 string: lengths in bytes, the text not NUL-terminated.
struct UnicodeString {
  std::uint16_t length = 0;
  std::uint16_t maximumLength = 0;
  const char16_t* buffer = nullptr;
};

// Points `target` at the NUL-terminated `text` without copying it.
void RtlInitUnicodeString(UnicodeString* target, const char16_t* text);

// Reads a variable into `value` (room for `*length` bytes). On success
// `*length` is the value's size and `*attributes` its attributes. A buffer
// that is too small gives kStatusBufferTooSmall with the needed size in
// `*length`; a missing variable kStatusVariableNotFound; a variable file too
// short to hold the attributes kStatusUnsuccessful.
NtStatus NtQuerySystemEnvironmentValueEx(const UnicodeString* name, const GuidRecord* vendor, void* value,
                                         std::uint32_t* length, std::uint32_t* attributes);

// Writes a variable: a temporary file beside it, renamed over it. A length of
// 0 deletes it (kStatusVariableNotFound when there is none).
NtStatus NtSetSystemEnvironmentValueEx(const UnicodeString* name, const GuidRecord* vendor, const void* value,
                                       std::uint32_t length, std::uint32_t attributes);

// The boot entries: one record per Boot#### variable of the EFI global vendor
// (four hexadecimal digits of any case), in ascending order of number, then
// name. A record is the 32-bit offset of the next record (0 for the last),
// then the boot entry: version, length, id (the number), attributes and three
// offsets and lengths the stand-in leaves 0, all 32-bit.
NtStatus NtEnumerateBootEntries(void* buffer, std::uint32_t* length);

// The bytes of one record of the boot-entry list; its head's fields are
// Codec::Efi::BootListRecordView's.
inline constexpr std::uint32_t kBootEntryRecordSize = 32;

}  // namespace efivars
