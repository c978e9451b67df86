// Security helpers: privileges of a token, token information in a heap buffer,
// SIDs in text form, security attributes with an access list built from a list
// of principals, and COM initialisation for a scope. All report through their
// result and the thread's last-error value; none throws.
#pragma once
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

#include "core/common/noncopyable.h"
#include "core/platform/system/security.h"

namespace Common {

// The calling thread's token, or the process token when the thread does not
// impersonate; kInvalidHandle on failure.
Platform::Handle OpenEffectiveToken(std::uint32_t access, bool openAsSelf);

// The token information of class `cls` in a new buffer, or null. A token of 0
// means the effective token, opened for this call only. `length` receives the
// buffer's size (0 on failure).
std::unique_ptr<std::uint8_t[]> GetTokenInformationAlloc(Platform::TokenInformationClass cls, Platform::Handle token,
                                                         std::uint32_t* length);

// True when the token's privilege list holds the privilege, enabled or not.
// `tokenRead` tells whether the list could be read.
bool TokenHasPrivilege(const char* privilege, Platform::Handle token, bool* tokenRead);

// Enables or disables one privilege; true only when the change was made
// completely (a privilege the token lacks gives false).
bool EnablePrivilege(const char* privilege, Platform::Handle token, bool enable);

// Characters a SID's text can take, with the terminator: "S-1-", an authority
// of up to 14 characters and 15 sub-authorities of up to 11 characters each.
inline constexpr std::size_t kSidTextCapacity = 4 + 14 + 15 * 11 + 1;
// Writes "S-1-5-32-544" and the like into `buffer` of `capacity` units. False
// with kErrorInvalidParameter for a null buffer or an invalid SID, with
// kErrorInsufficientBuffer when the text does not fit.
bool SidToString(char16_t* buffer, std::size_t capacity, const Platform::Sid* sid);
// Reads the text form: revision 1, the authority and up to eight
// sub-authorities, each decimal, 0x-hexadecimal or 0-octal. Null when it does
// not read (last error kErrorInvalidParameter).
std::unique_ptr<Platform::Sid> StringToSid(const char16_t* text);

// One entry of an access list.
struct AccessEntry {
  Platform::Sid trustee;
  std::uint32_t accessMask = 0;
  std::uint32_t inheritance = 0;
};
struct SecurityDescriptor {
  std::uint32_t revision = 1;
  bool daclPresent = false;
  std::vector<AccessEntry> dacl;
};

// A principal for SecurityAttributes: a SID text or "!CurUser" (any letter
// case), the user of the effective token.
struct PrincipalAccess {
  const char16_t* principal;
  std::uint32_t accessMask;
  std::uint32_t inheritance;
};

class SecurityAttributes : public NonCopyable {
 public:
  // Grants each principal its access; the list ends at its end or at the first
  // null principal. A null first principal leaves the attributes without a
  // descriptor (default security).
  explicit SecurityAttributes(std::initializer_list<PrincipalAccess> principals);
  ~SecurityAttributes() = default;

  // The descriptor, or null when there is none (default security or an error).
  const SecurityDescriptor* Descriptor() const { return descriptor_.get(); }
  bool InheritHandle() const { return false; }
  // 0 on success, else the Windows error code of the step that failed.
  std::uint32_t Error() const { return error_; }

 private:
  std::unique_ptr<SecurityDescriptor> descriptor_;
  std::uint32_t error_ = 0;
};

// COM initialisation of the calling thread for the life of the object.
class ComInitializer : public NonCopyable {
 public:
  explicit ComInitializer(std::uint32_t model);
  ~ComInitializer();
  // True for a failure other than "already initialised with another model".
  bool Failed() const;
  std::int32_t Result() const { return result_; }

 private:
  std::int32_t result_;
};

}  // namespace Common
