/*
 * Restores the variable's former state on destruction; had_ tells empty from unset.
 */
#include "testing/scoped_env.h"

#include <cstdlib>

namespace testkit {

ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) {
    had_ = true;
    // Copied before setenv, which may invalidate the pointer from getenv.
    old_ = old;
  }
  ::setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (had_) ::setenv(name_.c_str(), old_.c_str(), 1);
  else ::unsetenv(name_.c_str());
}

}  // namespace testkit
