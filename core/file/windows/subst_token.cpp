/*
 * Runs the current thread under a logon token from the installed provider for as long as a
 * TokenSubstitutionExecutor lives. The constructors choose the token, Impersonate remembers the
 * thread's present token in `saved_` and switches, and the destructor switches back. Impersonation
 * belongs to a thread, so an executor must be destroyed on the thread that created it.
 */
#include "core/file/windows/subst_token.h"

#include <atomic>

#include "core/file/file.h"
#include "core/platform/system/win_error.h"

namespace {

// Each constructor loads the pointer once into a local, so replacing the provider meanwhile cannot
// make one constructor use two of them.
std::atomic<NetworkLogonProvider*> g_provider{nullptr};

constexpr char16_t kLongUnc[] = u"\\\\?\\UNC\\";
// The destructor passes the saved token to ImpersonateLoggedOnUser, which needs more than query
// access to it.
constexpr std::uint32_t kTokenAccess = Platform::kTokenQuery | Platform::kTokenImpersonate | Platform::kTokenDuplicate;

bool StartsWith(const std::u16string& text, const char16_t* prefix) { return text.rfind(prefix, 0) == 0; }

Common::Error AccessDenied(const Common::ErrorLocation& where, std::uint32_t windowsCode) {
  Common::Error e = MakeFileError(where, Msg::Id::FileAccessDenied);
  if (windowsCode) e.AddWindowsError(static_cast<std::int32_t>(windowsCode));
  return e;
}

}  // namespace

void SetNetworkLogonProvider(NetworkLogonProvider* provider) { g_provider = provider; }
NetworkLogonProvider* GetNetworkLogonProvider() { return g_provider.load(); }

bool IsNetworkPath(const std::u16string& text) {
  if (StartsWith(text, kLongUnc)) return true;
  // The long UNC form has to be tested first, because it also has '?' at index 2. What remains
  // with '?' there, such as "\\?\C:\x", is local.
  return text.size() >= 4 && text[0] == u'\\' && text[1] == u'\\' && text[2] != u'?';
}

std::u16string ToLongUncPath(const std::u16string& text) {
  if (StartsWith(text, kLongUnc)) return text;
  // The size test is needed because substr(2) throws on a text shorter than two characters.
  return kLongUnc + (text.size() >= 2 ? text.substr(2) : std::u16string());
}

TokenSubstitutionExecutor::TokenSubstitutionExecutor(const std::u16string& path, Common::Error& out) {
  NetworkLogonProvider* provider = GetNetworkLogonProvider();
  if (!provider || !IsNetworkPath(path)) {
    out = Common::Error();
    return;
  }
  Platform::Handle token = 0;
  out = provider->GetToken(ToLongUncPath(path), token);
  // Token 0 leaves `saved_` at 0, so the destructor does nothing.
  if (out.HasError() || token == 0) return;
  out = Impersonate(token);
}

TokenSubstitutionExecutor::TokenSubstitutionExecutor(const std::u16string& a, const std::u16string& b,
                                                     Common::Error& out) {
  NetworkLogonProvider* provider = GetNetworkLogonProvider();
  if (!provider) {
    out = Common::Error();
    return;
  }
  Platform::Handle tokens[2] = {0, 0};
  const std::u16string* paths[2] = {&a, &b};
  bool anyNetwork = false;
  for (int i = 0; i < 2; ++i) {
    if (!IsNetworkPath(*paths[i])) continue;
    anyNetwork = true;
    out = provider->GetToken(ToLongUncPath(*paths[i]), tokens[i]);
    if (out.HasError()) return;
  }
  // A local path keeps token 0, so the pairs (5, 5) and (0, 0) pass while (5, 0) and (5, 7) are
  // refused.
  if (tokens[0] != tokens[1]) {
    // One call cannot run under two tokens: a network path with its own
    // logon next to a local path (or another logon) is refused.
    out = MakeFileError(CORVANE_HERE, Msg::Id::FileAccessDenied);
    return;
  }
  if (tokens[0] != 0)
    out = Impersonate(tokens[0]);
  else if (anyNetwork)
    out = Common::Error();
}

TokenSubstitutionExecutor::TokenSubstitutionExecutor() {
  NetworkLogonProvider* provider = GetNetworkLogonProvider();
  if (!provider) return;
  Platform::Handle token = 0;
  // The shell runs with the thread's token when the provider has none.
  Common::Error ignored = provider->GetToken(std::u16string(), token);
  (void)ignored;
  if (token != 0) {
    Common::Error alsoIgnored = Impersonate(token);
    (void)alsoIgnored;  // the same: a failed impersonation leaves the process token
  }
}

Common::Error TokenSubstitutionExecutor::Impersonate(Platform::Handle token) {
  const Platform::Handle current = Platform::OpenThreadToken(kTokenAccess, true);
  if (current == Platform::kInvalidHandle) {
    const std::uint32_t code = Platform::GetLastError();
    // A thread without a token is the ordinary case. Any other failure returns before the thread
    // is changed and with `saved_` unset.
    if (code != Platform::kErrorNoToken) return AccessDenied(CORVANE_HERE, code);
    saved_ = Platform::kInvalidHandle;
  } else {
    saved_ = current;
  }
  Platform::RevertToSelf();
  // `saved_` is set before the switch, so when this call fails the destructor still gives the
  // thread its old token back.
  if (!Platform::ImpersonateLoggedOnUser(token)) return AccessDenied(CORVANE_HERE, Platform::GetLastError());
  return Common::Error();
}

TokenSubstitutionExecutor::~TokenSubstitutionExecutor() {
  if (saved_ == 0) return;
  Platform::RevertToSelf();
  if (saved_ != Platform::kInvalidHandle) {
    // A failure to take the old token back cannot be reported from here; the
    // thread then runs on the process token.
    Platform::ImpersonateLoggedOnUser(saved_);
    // OpenThreadToken returned a handle of our own, which is closed once the thread has the token
    // again.
    Platform::CloseHandle(saved_);
  }
}
