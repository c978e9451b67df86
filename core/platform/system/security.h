// Stand-in for the system's security tokens, impersonation, privileges, SIDs
// and COM apartments. Tokens describe the Linux user: the process token is the
// effective user, a thread impersonates a token of another user only when the
// program asks for it. Privileges count as held when the process runs as root
// (as an administrator's token holds them, disabled until enabled).
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace Platform {

using Handle = std::intptr_t;
inline constexpr Handle kInvalidHandle = -1;

// Token access rights.
inline constexpr std::uint32_t kTokenDuplicate = 0x2;
inline constexpr std::uint32_t kTokenImpersonate = 0x4;
inline constexpr std::uint32_t kTokenQuery = 0x8;
inline constexpr std::uint32_t kTokenAdjustPrivileges = 0x20;

// A security identifier: revision 1, up to 15 sub-authorities.
inline constexpr int kSidMaxSubAuthorities = 15;
struct Sid {
  std::uint8_t revision = 1;
  std::uint8_t subAuthorityCount = 0;
  std::array<std::uint8_t, 6> authority{};  // big-endian 48-bit number
  std::array<std::uint32_t, kSidMaxSubAuthorities> subAuthority{};
};
bool IsValidSid(const Sid* sid);
// The SID that stands for a Linux user: S-1-22-1-uid.
Sid UserSid(std::uint32_t uid);

struct Luid {
  std::uint32_t low = 0;
  std::int32_t high = 0;
  friend bool operator==(const Luid&, const Luid&) = default;
};
inline constexpr std::uint32_t kPrivilegeEnabled = 0x2;
struct LuidAndAttributes {
  Luid luid;
  std::uint32_t attributes = 0;
};

enum class TokenInformationClass : std::uint32_t { User = 1, Privileges = 3 };
// Layouts of GetTokenInformation's buffers.
struct TokenUserInfo {
  Sid user;
  std::uint32_t attributes = 0;
};
struct TokenPrivilegesHeader {
  std::uint32_t count = 0;  // followed by `count` LuidAndAttributes
};

Handle OpenProcessToken(std::uint32_t access);
// The calling thread's impersonation token; kInvalidHandle with the last error
// kErrorNoToken when the thread does not impersonate.
Handle OpenThreadToken(std::uint32_t access, bool openAsSelf);
bool ImpersonateLoggedOnUser(Handle token);
bool RevertToSelf();
bool CloseHandle(Handle handle);
bool GetTokenInformation(Handle token, TokenInformationClass cls, void* buffer, std::uint32_t size,
                         std::uint32_t* returned);
bool LookupPrivilegeValue(const char* name, Luid* out);
// Enables (attributes kPrivilegeEnabled) or disables one privilege. Succeeds
// with the last error kErrorNotAllAssigned when the token lacks the privilege.
bool AdjustTokenPrivilege(Handle token, const Luid& luid, std::uint32_t attributes);

// Whether the token holds the privilege and has it enabled; false for an
// unknown token or privilege name. Leaves the last error as it was.
bool IsPrivilegeEnabled(Handle token, const char* name);

// A token of another user, as a logon would give (for impersonation).
Handle CreateUserToken(std::uint32_t uid, const std::vector<std::string>& privileges);
// Test hook: rebuilds the process token as that of root (every privilege held)
// or of an ordinary user (only SeChangeNotifyPrivilege); without a call the
// effective user decides.
void SetProcessTokenForTesting(bool privileged);
// The user id a token stands for; false for an unknown handle.
bool TokenUid(Handle token, std::uint32_t* uid);

// COM apartments per thread.
inline constexpr std::int32_t kSOk = 0;
inline constexpr std::int32_t kSFalse = 1;
inline constexpr std::int32_t kRpcEChangedMode = static_cast<std::int32_t>(0x80010106);
inline constexpr std::uint32_t kCoInitMultithreaded = 0x0;
inline constexpr std::uint32_t kCoInitApartmentThreaded = 0x2;
std::int32_t CoInitializeEx(std::uint32_t model);
void CoUninitialize();
// The number of successful initialisations the calling thread still holds.
int CoInitializeCount();

}  // namespace Platform
