/*
 * Wraps the platform's token, SID, access list and COM calls for the rest of the program. The
 * token functions accept a handle of 0 to mean the caller's effective token, which is then opened
 * and closed within the call, and they report failure through their result and the last-error
 * value. SecurityAttributes builds on both groups: it resolves each principal through the token
 * query or the SID parser and collects the results in one access list.
 */
#include "core/common/security.h"

#include <cstring>
#include <string>

#include "core/platform/system/win_error.h"

namespace Common {

using Platform::Handle;
using Platform::kInvalidHandle;

Handle OpenEffectiveToken(std::uint32_t access, bool openAsSelf) {
  Handle token = Platform::OpenThreadToken(access, openAsSelf);
  if (token != kInvalidHandle) return token;
  // Only the absence of a thread token leads to the process token. With other failures, falling
  // back would silently answer for the process instead of the identity the thread is
  // impersonating.
  if (Platform::GetLastError() != Platform::kErrorNoToken) return kInvalidHandle;
  return Platform::OpenProcessToken(access);
}

namespace {

// A token opened here for one call, closed again with the last-error value kept.
class OwnToken {
 public:
  // A nonzero handle is borrowed and stays open; only one opened here is marked as owned.
  OwnToken(Handle given, std::uint32_t access) : handle_(given) {
    if (handle_ == 0) {
      handle_ = OpenEffectiveToken(access, true);
      own_ = handle_ != kInvalidHandle;
    }
  }
  ~OwnToken() {
    if (own_) {
      // Closing may change the last-error value, and callers read it after the function that holds
      // this object has returned.
      const std::uint32_t error = Platform::GetLastError();
      Platform::CloseHandle(handle_);
      Platform::SetLastError(error);
    }
  }
  // A copy would close the same handle twice.
  OwnToken(const OwnToken&) = delete;
  OwnToken& operator=(const OwnToken&) = delete;
  Handle get() const { return handle_; }
  bool ok() const { return handle_ != kInvalidHandle && handle_ != 0; }

 private:
  Handle handle_;
  bool own_ = false;
};

}  // namespace

// Asks for the size with no buffer, allocates that much and asks again. A null result means
// failure, with the length set to 0.
std::unique_ptr<std::uint8_t[]> GetTokenInformationAlloc(Platform::TokenInformationClass cls, Handle token,
                                                         std::uint32_t* length) {
  if (length) *length = 0;
  OwnToken t(token, Platform::kTokenQuery);
  if (!t.ok()) return nullptr;
  std::uint32_t need = 0;
  // This first call is meant to fail: only the insufficient-buffer error together with a nonzero
  // size tells how much to allocate.
  if (Platform::GetTokenInformation(t.get(), cls, nullptr, 0, &need) ||
      Platform::GetLastError() != Platform::kErrorInsufficientBuffer || need == 0)
    return nullptr;
  // Clears the expected error so that it does not linger after a successful call.
  Platform::SetLastError(0);
  auto buffer = std::make_unique<std::uint8_t[]>(need);
  std::uint32_t got = 0;
  if (!Platform::GetTokenInformation(t.get(), cls, buffer.get(), need, &got)) return nullptr;
  // Reports the allocated size, which is the bound callers may read up to.
  if (length) *length = need;
  return buffer;
}

// Tells whether the privilege is present in the token, enabled or not. Since false also covers
// failures, tokenRead shows whether the list could be read at all.
bool TokenHasPrivilege(const char* privilege, Handle token, bool* tokenRead) {
  if (tokenRead) *tokenRead = false;
  Platform::Luid luid;
  if (!Platform::LookupPrivilegeValue(privilege, &luid)) return false;
  std::uint32_t length = 0;
  auto buffer = GetTokenInformationAlloc(Platform::TokenInformationClass::Privileges, token, &length);
  if (!buffer || length < sizeof(Platform::TokenPrivilegesHeader)) return false;
  if (tokenRead) *tokenRead = true;
  Platform::TokenPrivilegesHeader header;
  std::memcpy(&header, buffer.get(), sizeof header);
  // The count comes from the buffer; never walk past its length.
  const std::size_t room = (length - sizeof header) / sizeof(Platform::LuidAndAttributes);
  // With a count of 5 in a buffer that has room for 3 entries, three are examined.
  const std::size_t count = header.count < room ? header.count : room;
  for (std::size_t i = 0; i < count; ++i) {
    Platform::LuidAndAttributes entry;
    std::memcpy(&entry, buffer.get() + sizeof header + i * sizeof entry, sizeof entry);
    if (entry.luid == luid) return true;
  }
  return false;
}

bool EnablePrivilege(const char* privilege, Handle token, bool enable) {
  // A handle passed in by the caller must already carry both rights; they are requested only for a
  // token opened here.
  OwnToken t(token, Platform::kTokenAdjustPrivileges | Platform::kTokenQuery);
  if (!t.ok()) return false;
  Platform::Luid luid;
  if (!Platform::LookupPrivilegeValue(privilege, &luid)) return false;
  if (!Platform::AdjustTokenPrivilege(t.get(), luid, enable ? Platform::kPrivilegeEnabled : 0)) return false;
  // Success of the call is not enough: "not all assigned" leaves it undone.
  return Platform::GetLastError() == 0;
}

bool SidToString(char16_t* buffer, std::size_t capacity, const Platform::Sid* sid) {
  if (!buffer || !Platform::IsValidSid(sid)) {
    Platform::SetLastError(Platform::kErrorInvalidParameter);
    return false;
  }
  std::string text = "S-1-";
  char part[32];
  const auto& a = sid->authority;
  // An authority that fits in 32 bits is printed in decimal, so 5 gives S-1-5; one that uses the
  // top two bytes is printed as 12 hexadecimal digits.
  if (a[0] != 0 || a[1] != 0) {
    std::snprintf(part, sizeof part, "0x%02x%02x%02x%02x%02x%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
  } else {
    const std::uint32_t value = std::uint32_t{a[2]} << 24 | std::uint32_t{a[3]} << 16 | std::uint32_t{a[4]} << 8 | a[5];
    std::snprintf(part, sizeof part, "%u", value);
  }
  text += part;
  for (int i = 0; i < sid->subAuthorityCount; ++i) {
    std::snprintf(part, sizeof part, "-%u", sid->subAuthority[static_cast<std::size_t>(i)]);
    text += part;
  }
  // The extra 1 is the terminating zero. The check comes before the first write, so a short buffer
  // is left untouched.
  if (text.size() + 1 > capacity) {
    Platform::SetLastError(Platform::kErrorInsufficientBuffer);
    return false;
  }
  for (std::size_t i = 0; i < text.size(); ++i) buffer[i] = static_cast<unsigned char>(text[i]);
  buffer[text.size()] = 0;
  return true;
}

namespace {

// One number as scanf's %i reads it: blanks, a sign, then 0x for hexadecimal,
// a leading 0 for octal, else decimal. Values wrap like the 64-bit conversion.
bool ReadInteger(const char16_t*& p, std::uint64_t& out) {
  while (*p == u' ' || *p == u'\t' || *p == u'\n') ++p;
  bool negative = false;
  if (*p == u'+' || *p == u'-') negative = *p++ == u'-';
  unsigned base = 10;
  // The prefix counts only when a hexadecimal digit follows; otherwise 0x reads as an octal 0 and
  // parsing stops at the x.
  if (p[0] == u'0' && (p[1] == u'x' || p[1] == u'X') &&
      ((p[2] >= u'0' && p[2] <= u'9') || (p[2] >= u'a' && p[2] <= u'f') || (p[2] >= u'A' && p[2] <= u'F'))) {
    base = 16;
    p += 2;
  } else if (p[0] == u'0') {
    // The leading 0 is not skipped, so a lone 0 still counts as a digit read.
    base = 8;
  }
  std::uint64_t v = 0;
  bool any = false;
  for (;; ++p) {
    unsigned d;
    if (*p >= u'0' && *p <= u'9')
      d = static_cast<unsigned>(*p - u'0');
    else if (*p >= u'a' && *p <= u'f')
      d = static_cast<unsigned>(*p - u'a') + 10;
    else if (*p >= u'A' && *p <= u'F')
      d = static_cast<unsigned>(*p - u'A') + 10;
    else
      break;
    // Ends the number at a digit outside the base: 19a in decimal gives 19 and leaves the pointer
    // at the a.
    if (d >= base) break;
    v = v * base + d;
    any = true;
  }
  // Negation wraps, so -1 becomes the largest 64-bit value and is cut to 4294967295 when stored as
  // a sub-authority.
  out = negative ? 0 - v : v;
  return any;
}

}  // namespace

std::unique_ptr<Platform::Sid> StringToSid(const char16_t* text) {
  // Set in advance so that each early return below reports it; cleared again on success.
  Platform::SetLastError(Platform::kErrorInvalidParameter);
  if (!text) return nullptr;
  const char16_t* p = text;
  if (p[0] != u'S' || p[1] != u'-') return nullptr;
  p += 2;
  // Room for the revision, the authority and at most 8 sub-authorities.
  std::uint64_t numbers[10];
  int count = 0;
  while (count < 10) {
    if (count > 0) {
      if (*p != u'-') break;
      ++p;
    }
    if (!ReadInteger(p, numbers[count])) break;
    ++count;
  }
  if (count < 2 || numbers[0] != 1) return nullptr;
  auto sid = std::make_unique<Platform::Sid>();
  sid->revision = 1;
  // The authority is stored high byte first: 5 becomes 0, 0, 0, 0, 0, 5.
  for (int i = 0; i < 6; ++i) sid->authority[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(numbers[1] >> (8 * (5 - i)));
  // The first two numbers are not sub-authorities: S-1-5-32-544 has four numbers and so a count of
  // 2.
  sid->subAuthorityCount = static_cast<std::uint8_t>(count - 2);
  for (int i = 2; i < count; ++i) sid->subAuthority[static_cast<std::size_t>(i - 2)] = static_cast<std::uint32_t>(numbers[i]);
  Platform::SetLastError(0);
  return sid;
}

namespace {

// Compares without regard to ASCII case. Both strings have to end together, so a shortened or
// extended keyword does not match.
bool IsCurrentUserKeyword(const char16_t* p) {
  const char16_t* keyword = u"!curuser";
  for (; *p && *keyword; ++p, ++keyword) {
    char16_t c = *p;
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    if (c != *keyword) return false;
  }
  return *p == 0 && *keyword == 0;
}

}  // namespace

SecurityAttributes::SecurityAttributes(std::initializer_list<PrincipalAccess> principals) {
  std::vector<AccessEntry> entries;
  for (const PrincipalAccess& pa : principals) {
    // A null principal ends the list, and entries after it are ignored.
    if (!pa.principal) break;
    AccessEntry entry;
    entry.accessMask = pa.accessMask;
    entry.inheritance = pa.inheritance;
    if (IsCurrentUserKeyword(pa.principal)) {
      std::uint32_t length = 0;
      auto info = GetTokenInformationAlloc(Platform::TokenInformationClass::User, 0, &length);
      if (!info || length < sizeof(Platform::TokenUserInfo)) {
        // Keeps the stored error nonzero even when the token call left none, so that a failure
        // stays visible. Returning here drops the entries gathered so far, and no partial access
        // list is built.
        error_ = Platform::GetLastError() ? Platform::GetLastError() : Platform::kErrorInvalidParameter;
        return;
      }
      Platform::TokenUserInfo user;
      std::memcpy(&user, info.get(), sizeof user);
      entry.trustee = user.user;
    } else {
      auto sid = StringToSid(pa.principal);
      if (!sid) {
        error_ = Platform::GetLastError();
        return;
      }
      entry.trustee = *sid;
    }
    entries.push_back(entry);
  }
  // No entries means no descriptor. An empty access list would be something quite different, as it
  // grants access to nobody.
  if (entries.empty()) return;
  descriptor_ = std::make_unique<SecurityDescriptor>();
  descriptor_->daclPresent = true;
  descriptor_->dacl = std::move(entries);
}

ComInitializer::ComInitializer(std::uint32_t model) : result_(Platform::CoInitializeEx(model)) {}

ComInitializer::~ComInitializer() {
  // Both results count as a successful initialization that has to be balanced, the second one
  // meaning that COM was already initialized on this thread.
  if (result_ == Platform::kSOk || result_ == Platform::kSFalse) Platform::CoUninitialize();
}

// The changed-mode result means the thread already runs COM under another model. COM can be used,
// so this is no failure, but the destructor must not undo an initialization it did not make.
bool ComInitializer::Failed() const { return result_ < 0 && result_ != Platform::kRpcEChangedMode; }

}  // namespace Common
