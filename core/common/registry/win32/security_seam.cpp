/*
 * Forwards the privilege calls to the platform registry layer unchanged and builds a descriptor
 * with a single access entry for the current user.
 */
#include "core/common/registry/win32/security_seam.h"

namespace Windows::detail {

bool TokenHasPrivilege(const char* privilege) { return PlatformReg::TokenHasPrivilege(privilege); }
bool TokenPrivilegeEnabled(const char* privilege) { return PlatformReg::TokenPrivilegeEnabled(privilege); }
bool EnablePrivilege(const char* privilege, bool enable) { return PlatformReg::TokenEnablePrivilege(privilege, enable); }

PlatformReg::SecurityDescriptor CurrentUserAccess(std::uint32_t mask, std::uint32_t inheritance) {
  PlatformReg::SecurityDescriptor sd;
  sd.daclPresent = true;
  // The true marks an allow entry; the descriptor's owner is left at its default.
  sd.dacl.push_back({PlatformReg::CurrentUserSid(), mask, true, inheritance});
  return sd;
}

}  // namespace Windows::detail
