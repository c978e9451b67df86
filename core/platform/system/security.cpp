/*
 * Models access tokens, privileges, impersonation and COM initialisation inside the process. A
 * handle is a key in one locked table and leads to shared token data, so a privilege changed
 * through one handle shows through the others that lead to the same token. Impersonation and the
 * COM counter belong to the calling thread and need no lock. To enable a privilege, a caller opens
 * a token, looks up the LUID for the name, adjusts it and closes the handle.
 */
#include "core/platform/system/security.h"

#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "core/platform/system/win_error.h"

namespace Platform {

namespace {

// The privilege names the engine may ask for, with their LUIDs (the numbers
// the system gives them).
struct PrivilegeName {
  const char* name;
  std::uint32_t luid;
};
constexpr PrivilegeName kPrivileges[] = {
    {"SeCreateTokenPrivilege", 2},      {"SeAssignPrimaryTokenPrivilege", 3}, {"SeLockMemoryPrivilege", 4},
    {"SeIncreaseQuotaPrivilege", 5},    {"SeMachineAccountPrivilege", 6},     {"SeTcbPrivilege", 7},
    {"SeSecurityPrivilege", 8},         {"SeTakeOwnershipPrivilege", 9},      {"SeLoadDriverPrivilege", 10},
    {"SeSystemProfilePrivilege", 11},   {"SeSystemtimePrivilege", 12},        {"SeProfileSingleProcessPrivilege", 13},
    {"SeIncreaseBasePriorityPrivilege", 14}, {"SeCreatePagefilePrivilege", 15}, {"SeCreatePermanentPrivilege", 16},
    {"SeBackupPrivilege", 17},          {"SeRestorePrivilege", 18},           {"SeShutdownPrivilege", 19},
    {"SeDebugPrivilege", 20},           {"SeAuditPrivilege", 21},             {"SeSystemEnvironmentPrivilege", 22},
    {"SeChangeNotifyPrivilege", 23},    {"SeRemoteShutdownPrivilege", 24},    {"SeUndockPrivilege", 25},
    {"SeManageVolumePrivilege", 28},    {"SeImpersonatePrivilege", 29},       {"SeCreateGlobalPrivilege", 30},
};
constexpr std::uint32_t kChangeNotifyLuid = 23;

// Only ASCII letters are folded, so the locale has no effect. The loop stops at the shorter text's
// end, and the last comparison then rejects a mere prefix such as "SeTcb" against
// "SeTcbPrivilege".
bool EqualsNoCase(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b) {
    char x = *a, y = *b;
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return *a == *b;
}

struct TokenData {
  std::uint32_t uid = 0;
  // A key that is present means the privilege is held, and its value tells whether it is enabled.
  // A missing key is therefore not the same as a value of 0.
  std::map<std::uint32_t, std::uint32_t> privileges;  // LUID low part -> attributes
};

std::shared_ptr<TokenData> MakeProcessToken(bool privileged) {
  auto t = std::make_shared<TokenData>();
  t->uid = static_cast<std::uint32_t>(geteuid());
  if (privileged) {
    for (const auto& p : kPrivileges) t->privileges[p.luid] = 0;
  }
  // This comes after the loop so that it replaces the 0 stored there: a privileged token holds the
  // whole table with just this entry enabled, an ordinary one holds this entry alone.
  t->privileges[kChangeNotifyLuid] = kPrivilegeEnabled;
  return t;
}

// The methods do not lock; callers hold `lock` around them and around access to token data reached
// through the table.
struct Tokens {
  std::mutex lock;
  std::shared_ptr<TokenData> process;
  std::map<Handle, std::shared_ptr<TokenData>> handles;
  // Handles run 0x1000, 0x1004, 0x1008 and so on. A closed number is not handed out again, so a
  // stale handle does not come to name a newer token.
  Handle next = 0x1000;

  // The token is built at first use, so the effective user is read then and a later change of user
  // does not show in it.
  std::shared_ptr<TokenData> Process() {
    if (!process) process = MakeProcessToken(geteuid() == 0);
    return process;
  }
  Handle Add(std::shared_ptr<TokenData> data) {
    Handle h = next;
    next += 4;
    handles[h] = std::move(data);
    return h;
  }
  std::shared_ptr<TokenData> Find(Handle h) {
    auto it = handles.find(h);
    return it == handles.end() ? nullptr : it->second;
  }
};

Tokens& State() {
  static Tokens* tokens = new Tokens;  // used until the last thread ends
  return *tokens;
}

// This keeps the token data and not a handle, so closing the handle does not end the
// impersonation.
thread_local std::shared_ptr<TokenData> impersonated;

struct ComState {
  int count = 0;
  std::uint32_t model = 0;
};
thread_local ComState com;

}  // namespace

bool IsValidSid(const Sid* sid) {
  return sid && sid->revision == 1 && sid->subAuthorityCount <= kSidMaxSubAuthorities;
}

Sid UserSid(std::uint32_t uid) {
  Sid s;
  // The authority is big-endian, so 22 goes into the last byte; uid 1000 becomes S-1-22-1-1000.
  s.authority[5] = 22;
  s.subAuthorityCount = 2;
  s.subAuthority[0] = 1;
  s.subAuthority[1] = uid;
  return s;
}

// Repeated calls give different handles to the same token data, and each handle needs its own
// CloseHandle. The access argument is ignored.
Handle OpenProcessToken(std::uint32_t) {
  Tokens& t = State();
  std::lock_guard<std::mutex> hold(t.lock);
  return t.Add(t.Process());
}

Handle OpenThreadToken(std::uint32_t, bool) {
  if (!impersonated) {
    SetLastError(kErrorNoToken);
    return kInvalidHandle;
  }
  Tokens& t = State();
  std::lock_guard<std::mutex> hold(t.lock);
  return t.Add(impersonated);
}

bool ImpersonateLoggedOnUser(Handle token) {
  Tokens& t = State();
  std::lock_guard<std::mutex> hold(t.lock);
  auto data = t.Find(token);
  if (!data) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  // Reached only with a known handle, so a failed call leaves the thread's earlier impersonation
  // in place.
  impersonated = std::move(data);
  return true;
}

bool RevertToSelf() {
  impersonated.reset();
  return true;
}

bool CloseHandle(Handle handle) {
  Tokens& t = State();
  std::lock_guard<std::mutex> hold(t.lock);
  if (t.handles.erase(handle) == 0) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  return true;
}

// Callers can ask twice: first with a null buffer to learn the size, then with a buffer that
// large. Adjusting a privilege adds and removes no entries, so a token's size does not change
// between the calls.
bool GetTokenInformation(Handle token, TokenInformationClass cls, void* buffer, std::uint32_t size,
                         std::uint32_t* returned) {
  Tokens& t = State();
  std::lock_guard<std::mutex> hold(t.lock);
  auto data = t.Find(token);
  if (!data) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  std::uint32_t need = 0;
  if (cls == TokenInformationClass::User) {
    need = sizeof(TokenUserInfo);
  } else if (cls == TokenInformationClass::Privileges) {
    // A 4-byte header and 12 bytes per entry: an ordinary process token with one privilege needs
    // 16 bytes.
    need = static_cast<std::uint32_t>(sizeof(TokenPrivilegesHeader) +
                                      data->privileges.size() * sizeof(LuidAndAttributes));
  } else {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  // The size is stored before the buffer is checked, because a caller whose buffer is too small
  // needs it.
  if (returned) *returned = need;
  if (!buffer || size < need) {
    SetLastError(kErrorInsufficientBuffer);
    return false;
  }
  if (cls == TokenInformationClass::User) {
    TokenUserInfo info;
    info.user = UserSid(data->uid);
    std::memcpy(buffer, &info, sizeof info);
  } else {
    TokenPrivilegesHeader header{static_cast<std::uint32_t>(data->privileges.size())};
    auto* p = static_cast<unsigned char*>(buffer);
    std::memcpy(p, &header, sizeof header);
    p += sizeof header;
    for (const auto& [luid, attributes] : data->privileges) {
      LuidAndAttributes e{Luid{luid, 0}, attributes};
      // Copying bytes puts no alignment demand on the caller's buffer.
      std::memcpy(p, &e, sizeof e);
      p += sizeof e;
    }
  }
  return true;
}

bool LookupPrivilegeValue(const char* name, Luid* out) {
  if (name && out)
    for (const auto& p : kPrivileges)
      if (EqualsNoCase(name, p.name)) {
        *out = Luid{p.luid, 0};
        return true;
      }
  SetLastError(kErrorNoSuchPrivilege);
  return false;
}

bool AdjustTokenPrivilege(Handle token, const Luid& luid, std::uint32_t attributes) {
  Tokens& t = State();
  std::lock_guard<std::mutex> hold(t.lock);
  auto data = t.Find(token);
  if (!data) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  // The table's LUIDs have a high part of 0, so any other high part counts as a privilege not
  // held.
  auto it = luid.high == 0 ? data->privileges.find(luid.low) : data->privileges.end();
  if (it == data->privileges.end()) {
    SetLastError(kErrorNotAllAssigned);
    return true;
  }
  // Other attribute bits are dropped: 0x3 is stored as 0x2, and 0 disables the privilege while the
  // token still holds it.
  it->second = attributes & kPrivilegeEnabled;
  // Since both outcomes return true, the last error must be cleared here or an older value could
  // be read as a missing privilege.
  SetLastError(kErrorSuccess);
  return true;
}

// The table is searched here and not through LookupPrivilegeValue, which would set the last error
// for an unknown name.
bool IsPrivilegeEnabled(Handle token, const char* name) {
  const PrivilegeName* privilege = nullptr;
  if (name)
    for (const auto& p : kPrivileges)
      if (EqualsNoCase(name, p.name)) privilege = &p;
  if (!privilege) return false;
  Tokens& t = State();
  std::lock_guard<std::mutex> hold(t.lock);
  auto data = t.Find(token);
  if (!data) return false;
  auto it = data->privileges.find(privilege->luid);
  return it != data->privileges.end() && (it->second & kPrivilegeEnabled) != 0;
}

Handle CreateUserToken(std::uint32_t uid, const std::vector<std::string>& privileges) {
  auto data = std::make_shared<TokenData>();
  data->uid = uid;
  for (const std::string& name : privileges) {
    Luid l;
    // Unknown names are skipped, and the known ones start out held but disabled.
    if (LookupPrivilegeValue(name.c_str(), &l)) data->privileges[l.low] = 0;
  }
  Tokens& t = State();
  std::lock_guard<std::mutex> hold(t.lock);
  return t.Add(std::move(data));
}

void SetProcessTokenForTesting(bool privileged) {
  Tokens& t = State();
  std::lock_guard<std::mutex> hold(t.lock);
  // Only the pointer is swapped: handles opened earlier keep the old token data, and later
  // OpenProcessToken calls get the new.
  t.process = MakeProcessToken(privileged);
}

bool TokenUid(Handle token, std::uint32_t* uid) {
  Tokens& t = State();
  std::lock_guard<std::mutex> hold(t.lock);
  auto data = t.Find(token);
  if (!data) return false;
  if (uid) *uid = data->uid;
  return true;
}

std::int32_t CoInitializeEx(std::uint32_t model) {
  // A refused model leaves the count alone, so it must not be paired with CoUninitialize. The
  // first success gives kSOk and nested ones kSFalse, and both need that pairing. Once the count
  // is back at 0, either model is accepted.
  if (com.count > 0 && com.model != model) return kRpcEChangedMode;
  com.model = model;
  return com.count++ == 0 ? kSOk : kSFalse;
}

void CoUninitialize() {
  if (com.count > 0) --com.count;
}

int CoInitializeCount() { return com.count; }

}  // namespace Platform
