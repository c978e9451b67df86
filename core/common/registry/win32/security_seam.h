// The few token and security calls the forced key deletion needs. They stand
// in for the common security helpers until those are available, and take the
// same arguments.
#pragma once

#include <cstdint>

#include "core/platform/registry/registry_api.h"

namespace Windows::detail {

bool TokenHasPrivilege(const char* privilege);
bool TokenPrivilegeEnabled(const char* privilege);
bool EnablePrivilege(const char* privilege, bool enable);
// A security descriptor whose access list grants the current user `mask`.
PlatformReg::SecurityDescriptor CurrentUserAccess(std::uint32_t mask, std::uint32_t inheritance);

}  // namespace Windows::detail
