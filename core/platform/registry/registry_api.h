// The registry calls the engine makes, over a text file in the registry
// editor's export format ("Windows Registry Editor Version 5.00").
//
// CORVANE_REGISTRY names the file (default /etc/corvane/registry.reg); a
// missing file is an empty registry; a name that is not a regular file (a
// FIFO, a device, a folder) or a file that does not parse makes every call
// answer kBadDb, and RegistryFileProblem says why. Keys nest at most
// kMaxKeyDepth (512) levels. The file may be UTF-16LE with a byte-order
// mark or UTF-8, with CRLF or LF line ends. Key and value names compare
// without regard to letter case. Every change is written to a temporary file
// beside it and renamed over the old one, so the file is never half-written;
// when the write fails, the change is undone and the call fails.
//
// The calls keep the shape and the error codes of the system's registry
// functions (0 success, 2 not found, 5 access denied, 234 more data, 259 no
// more items, ...). There is one registry view: the 32-bit and 64-bit view
// bits are accepted and change nothing.
//
// Key security (owner and access list) is kept in memory only; the file
// format has no place for it. Privileges and the user come from the token
// stand-in of core/platform/system.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace PlatformReg {

struct KeyHandle;
using HKEY = KeyHandle*;

// The predefined root keys.
HKEY LocalMachine();
HKEY CurrentUser();
HKEY ClassesRoot();
HKEY Users();
HKEY CurrentConfig();

// Error codes.
inline constexpr long kSuccess = 0;
inline constexpr long kFileNotFound = 2;
inline constexpr long kAccessDenied = 5;
inline constexpr long kInvalidHandle = 6;
inline constexpr long kWriteFault = 29;
inline constexpr long kInvalidParameter = 87;
inline constexpr long kMoreData = 234;
inline constexpr long kNoMoreItems = 259;
inline constexpr long kBadDb = 1009;      // the registry file cannot be read
inline constexpr long kKeyDeleted = 1018;  // the handle's key was deleted

// Access rights.
inline constexpr std::uint32_t kKeyQueryValue = 0x0001;
inline constexpr std::uint32_t kKeySetValue = 0x0002;
inline constexpr std::uint32_t kKeyCreateSubKey = 0x0004;
inline constexpr std::uint32_t kKeyEnumerateSubKeys = 0x0008;
inline constexpr std::uint32_t kKeyNotify = 0x0010;
inline constexpr std::uint32_t kKeyCreateLink = 0x0020;
inline constexpr std::uint32_t kKeyWow64_64 = 0x0100;
inline constexpr std::uint32_t kKeyWow64_32 = 0x0200;
inline constexpr std::uint32_t kDelete = 0x00010000;
inline constexpr std::uint32_t kReadControl = 0x00020000;
inline constexpr std::uint32_t kWriteDac = 0x00040000;
inline constexpr std::uint32_t kWriteOwner = 0x00080000;
inline constexpr std::uint32_t kKeyRead = 0x00020019;
inline constexpr std::uint32_t kKeyWrite = 0x00020006;
inline constexpr std::uint32_t kKeyAllAccess = 0x000F003F;

// Value types.
inline constexpr std::uint32_t kRegNone = 0;
inline constexpr std::uint32_t kRegSz = 1;
inline constexpr std::uint32_t kRegExpandSz = 2;
inline constexpr std::uint32_t kRegBinary = 3;
inline constexpr std::uint32_t kRegDword = 4;
inline constexpr std::uint32_t kRegMultiSz = 7;
inline constexpr std::uint32_t kRegQword = 11;

inline constexpr std::uint32_t kCreatedNewKey = 1;
inline constexpr std::uint32_t kOpenedExistingKey = 2;

// Key security: an owner and, when present, an access list checked in order
// against the caller's user and Everyone ("S-1-1-0").
struct Ace {
  std::string sid;
  std::uint32_t mask = 0;
  bool allow = true;
  std::uint32_t inheritance = 0;
};
struct SecurityDescriptor {
  std::string owner;
  bool daclPresent = false;  // no access list: everybody has every right
  std::vector<Ace> dacl;
};
inline constexpr std::uint32_t kOwnerSecurityInformation = 0x1;
inline constexpr std::uint32_t kDaclSecurityInformation = 0x4;

// Paths are UTF-16, backslash-separated, relative to the given key.
long OpenKeyEx(HKEY key, const std::u16string& path, std::uint32_t options, std::uint32_t access, HKEY* result);
long CreateKeyEx(HKEY key, const std::u16string& path, std::uint32_t options, std::uint32_t access,
                 const SecurityDescriptor* security, HKEY* result, std::uint32_t* disposition);
long CloseKey(HKEY key);
// `data` null asks for type and size only; a buffer too small gives kMoreData
// with the needed size.
long QueryValueEx(HKEY key, const std::u16string& name, std::uint32_t* type, std::uint8_t* data, std::uint32_t* size);
long SetValueEx(HKEY key, const std::u16string& name, std::uint32_t type, const std::uint8_t* data, std::uint32_t size);
long DeleteValue(HKEY key, const std::u16string& name);
// `nameChars` holds the buffer's size in characters (room for the terminator
// included) and receives the name's length.
long EnumKeyEx(HKEY key, std::uint32_t index, char16_t* name, std::uint32_t* nameChars);
long EnumValue(HKEY key, std::uint32_t index, char16_t* name, std::uint32_t* nameChars, std::uint32_t* type,
               std::uint32_t* dataSize);
long QueryInfoKey(HKEY key, std::uint32_t* subKeys, std::uint32_t* values);
// Deletes a key that has no subkeys (kAccessDenied otherwise, as the system does).
long DeleteKeyEx(HKEY key, const std::u16string& path, std::uint32_t view, std::uint32_t reserved);
long DeleteKey(HKEY key, const std::u16string& path);

// Security of the key behind an open handle. Setting the owner needs
// kWriteOwner, setting the access list kWriteDac, reading kReadControl.
long GetKeySecurity(HKEY key, SecurityDescriptor* out);
long SetKeySecurity(HKEY key, std::uint32_t information, const SecurityDescriptor& security);

// The user of the caller's effective token (the thread's when it
// impersonates), as a SID text. An enabled "SeTakeOwnershipPrivilege" in that
// token grants kWriteOwner on every key.
std::string CurrentUserSid();

// Replaces each %NAME% of the text by the environment variable NAME; names
// that are not set stay as written (as the system's expansion does).
std::u16string ExpandEnvironmentStrings(const std::u16string& text);

// The file behind the registry (CORVANE_REGISTRY or the default).
std::string RegistryFilePath();
// Why the registry file cannot be read ("PATH: line N: what is wrong", "PATH:
// not a regular file", ...), empty when it can. While it cannot be read every
// call answers kBadDb and the file is left as it is.
std::string RegistryFileProblem();

}  // namespace PlatformReg
