// The calling thread's impersonation token, and a scope that runs under the
// process's own identity and returns to the caller's impersonation at its end.
#pragma once
#include "core/common/noncopyable.h"
#include "core/platform/system/security.h"

namespace Common {

class ThreadToken : public NonCopyable {
 public:
  // Captures the thread's token (query, impersonate, duplicate). A thread that
  // does not impersonate has none; any other failure throws error 26.
  ThreadToken();
  ~ThreadToken();
  Platform::Handle Handle() const { return token_; }
  bool HasToken() const { return token_ != Platform::kInvalidHandle; }

 private:
  Platform::Handle token_ = Platform::kInvalidHandle;
};

class ImpersonationRemover : public NonCopyable {
 public:
  // Drops the thread's impersonation, if any (failure throws error 26).
  ImpersonationRemover();
  // Impersonates the captured token again; the process ends when that fails,
  // since going on would run the caller's code under the wrong identity.
  ~ImpersonationRemover();

 private:
  ThreadToken token_;
};

}  // namespace Common
