// Impersonation around Windows calls on network paths. A process may install
// one network-logon provider that hands out logon tokens for shares; none is
// installed in this system, so every scope leaves the thread's token alone.
// A scope that did impersonate restores exactly the token the thread had.
#pragma once

#include <string>

#include "core/common/error.h"
#include "core/platform/system/security.h"

class NetworkLogonProvider {
 public:
  virtual ~NetworkLogonProvider() = default;
  // The logon token for a path in long UNC form (\\?\UNC\server\share\...), or
  // 0 to run with the thread's own token. The provider keeps the token.
  virtual Common::Error GetToken(const std::u16string& path, Platform::Handle& token) = 0;
  virtual Common::Error SetCredentials(const std::u16string& ntDirPath, const std::u16string& user,
                                       const std::u16string& password) = 0;
};

// Installs the process's provider (null removes it); the caller keeps it alive.
void SetNetworkLogonProvider(NetworkLogonProvider* provider);
NetworkLogonProvider* GetNetworkLogonProvider();

// "\\?\UNC\..." or "\\server..." (at least 4 characters, not "\\?").
bool IsNetworkPath(const std::u16string& text);
// "\\server\share\x" becomes "\\?\UNC\server\share\x"; the long form stays.
std::u16string ToLongUncPath(const std::u16string& text);

class TokenSubstitutionExecutor {
 public:
  // One path; `out` gets the outcome (empty when nothing had to be done).
  TokenSubstitutionExecutor(const std::u16string& path, Common::Error& out);
  // Two paths (a rename): both must run under the same token, else `out` is
  // "Access to the file is denied." and nothing is impersonated.
  TokenSubstitutionExecutor(const std::u16string& a, const std::u16string& b, Common::Error& out);
  // The shell namespace, which has no path; failures are ignored.
  TokenSubstitutionExecutor();
  ~TokenSubstitutionExecutor();
  TokenSubstitutionExecutor(const TokenSubstitutionExecutor&) = delete;
  TokenSubstitutionExecutor& operator=(const TokenSubstitutionExecutor&) = delete;

  Common::Error Impersonate(Platform::Handle token);

 private:
  // 0: nothing to restore; kInvalidHandle: the thread had no token of its own.
  Platform::Handle saved_ = 0;
};
