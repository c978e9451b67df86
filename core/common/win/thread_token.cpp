/*
 * Captures the calling thread's impersonation token and builds on it a scope that drops the
 * impersonation and later restores it. Having no token is a normal state, in which both ends of
 * the scope do nothing. Objects must be destroyed on the thread that made them, since
 * impersonation belongs to a thread.
 */
#include "core/common/win/thread_token.h"

#include <cstdlib>

#include "core/common/error.h"
#include "core/common/win/win_ids.h"
#include "core/platform/system/win_error.h"
#include "messages/core_common_win.h"

namespace Common {

namespace {
constexpr std::uint32_t kTokenAccess = Platform::kTokenQuery | Platform::kTokenImpersonate | Platform::kTokenDuplicate;

[[noreturn]] void ThrowTokenError(const ErrorLocation& where) {
  // Read before the Error is built, as other calls may change the last error.
  const auto code = static_cast<std::int32_t>(Platform::GetLastError());
  Error e(where, kThreadTokenErrorId, Msg::ThreadTokenAccessFailed);
  e.AddWindowsError(code);
  throw e;
}
}  // namespace

ThreadToken::ThreadToken() {
  token_ = Platform::OpenThreadToken(kTokenAccess, true);
  if (token_ == Platform::kInvalidHandle && Platform::GetLastError() != Platform::kErrorNoToken)
    ThrowTokenError(CORVANE_HERE);
}

ThreadToken::~ThreadToken() {
  if (token_ != Platform::kInvalidHandle) Platform::CloseHandle(token_);
}

ImpersonationRemover::ImpersonationRemover() {
  if (token_.HasToken() && !Platform::RevertToSelf()) ThrowTokenError(CORVANE_HERE);
}

ImpersonationRemover::~ImpersonationRemover() {
  // The member token is closed only after this body, so its handle is still open here.
  if (token_.HasToken() && !Platform::ImpersonateLoggedOnUser(token_.Handle())) std::abort();
}

}  // namespace Common
