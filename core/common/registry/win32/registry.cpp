/*
 * Works on registry keys and values named by a path below one root, in a chosen 32-bit or 64-bit
 * view. The Registry methods open the key they need, do one thing and close it again, so no subkey
 * handle outlives a call. The typed getters build on QueryValue for the stored size and ReadValue
 * for the data; these are two separate opens, so the value may change in between. The setters
 * convert to bytes, low byte first, and end in WriteValue. DeleteKeyForced stands apart: it works
 * on a raw parent handle and changes owner and access list when a plain deletion is refused.
 */
#include "core/common/registry/win32/registry.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/common/security.h"

namespace Windows {

namespace R = PlatformReg;

namespace {

constexpr std::uint32_t kEnumBufferChars = 2048;
// Room for 255 characters, the longest key name the registry allows, and the terminating 0.
constexpr std::uint32_t kSubkeyBufferChars = 256;
constexpr std::uint32_t kContainerInheritAce = 2;
// The privilege that lets the caller set itself as a key's owner.
constexpr const char* kTakeOwnership = "SeTakeOwnershipPrivilege";

// One open key for the length of a call.
class OpenedKey {
 public:
  OpenedKey(HKEY root, const std::u16string& path, std::uint32_t access)
      : error_(R::OpenKeyEx(root, path, 0, access, &key_)) {}
  ~OpenedKey() {
    if (key_) R::CloseKey(key_);
  }
  // A copy would close the same handle a second time.
  OpenedKey(const OpenedKey&) = delete;
  OpenedKey& operator=(const OpenedKey&) = delete;
  bool ok() const { return error_ == R::kSuccess; }
  long error() const { return error_; }
  HKEY get() const { return key_; }

 private:
  // Must stay declared before error_. Members are initialized in this order, so key_ is null first
  // and the open that sets error_ then fills it; the other way round, the null would overwrite the
  // opened handle.
  HKEY key_ = nullptr;
  long error_;
};

// With an empty path no backslash is put in front: "" and S give S, while S and Empty give
// S\Empty.
std::u16string Child(const std::u16string& path, const std::u16string& name) {
  return path.empty() ? name : path + u"\\" + name;
}

// Whether the effective token holds the privilege enabled right now.
bool PrivilegeEnabled(const char* privilege) {
  Platform::Luid luid;
  if (!Platform::LookupPrivilegeValue(privilege, &luid)) return false;
  std::uint32_t length = 0;
  auto info = Common::GetTokenInformationAlloc(Platform::TokenInformationClass::Privileges, 0, &length);
  // The buffer must at least hold the header before its count can be read.
  if (!info || length < sizeof(Platform::TokenPrivilegesHeader)) return false;
  Platform::TokenPrivilegesHeader header;
  std::memcpy(&header, info.get(), sizeof header);
  for (std::uint32_t i = 0; i < header.count; ++i) {
    std::size_t at = sizeof header + i * sizeof(Platform::LuidAndAttributes);
    // The count alone does not bound the reads: an entry that would reach past the returned length
    // ends the search.
    if (at + sizeof(Platform::LuidAndAttributes) > length) break;
    Platform::LuidAndAttributes e;
    std::memcpy(&e, info.get() + at, sizeof e);
    // A privilege can be present but disabled, which counts as not enabled here, as does one that
    // is not listed.
    if (e.luid == luid) return (e.attributes & Platform::kPrivilegeEnabled) != 0;
  }
  return false;
}

// The access list of a descriptor made by the security helpers, in the form
// the registry keeps.
R::SecurityDescriptor ToRegistryDescriptor(const Common::SecurityDescriptor& sd) {
  R::SecurityDescriptor out;
  out.daclPresent = sd.daclPresent;
  for (const auto& e : sd.dacl) {
    char16_t text[Common::kSidTextCapacity];
    // An entry whose SID cannot be turned into text is left out, so the result may have fewer
    // entries than the source.
    if (!Common::SidToString(text, Common::kSidTextCapacity, &e.trustee)) continue;
    std::string sid;
    // SID text such as S-1-5-18 is plain ASCII, so cutting each unit to a char loses nothing.
    for (const char16_t* c = text; *c; ++c) sid.push_back(static_cast<char>(*c));
    out.dacl.push_back({sid, e.accessMask, true, e.inheritance});
  }
  return out;
}

}  // namespace

// Modes 1 and 2 select the 64-bit view and 3 the 32-bit one. Other modes add no flag and leave the
// choice to the system's default for the process.
Registry::Registry(HKEY root, int viewMode) : root_(root), view_(0) {
  // The views exist on every system this runs on.
  if (viewMode == 1 || viewMode == 2) view_ = R::kKeyWow64_64;
  else if (viewMode == 3) view_ = R::kKeyWow64_32;
}

// Also succeeds when the key exists already, since CreateKeyEx then opens it. The handle is closed
// at once, as just the key's existence is wanted.
bool Registry::CreateKey(const std::u16string& path, std::uint32_t options,
                         const PlatformReg::SecurityDescriptor* security, long* error) const {
  HKEY key = nullptr;
  long rc = R::CreateKeyEx(root_, path, options, view_ | R::kKeyAllAccess, security, &key, nullptr);
  if (key) R::CloseKey(key);
  if (error) *error = rc;
  return rc == R::kSuccess;
}

// Tests whether the key opens with the wanted access; the handle is closed on return.
bool Registry::OpenKey(const std::u16string& path, std::uint32_t, bool readOnly, long* error) const {
  OpenedKey key(root_, path, view_ | (readOnly ? R::kKeyRead : R::kKeyAllAccess));
  if (error) *error = key.error();
  return key.ok();
}

// Deletes the children first, by recursion, because DeleteKeyEx refuses a key that still has
// subkeys. A key that cannot be opened here goes straight to that last call, whose code decides.
// notFound speaks of the key named by the caller; the recursive calls pass null.
bool Registry::DeleteKey(const std::u16string& path, bool* notFound) const {
  if (notFound) *notFound = false;
  {
    OpenedKey key(root_, path, view_ | R::kKeyRead | R::kDelete);
    if (key.ok()) {
      std::uint32_t count = 0;
      if (R::QueryInfoKey(key.get(), &count, nullptr) != R::kSuccess) count = 0;
      // From the last subkey to the first, so that the indexes still to come
      // are not moved by the deletions.
      for (std::uint32_t i = count; i-- > 0;) {
        char16_t name[kSubkeyBufferChars];
        std::uint32_t chars = kSubkeyBufferChars;
        // A child that cannot be listed is passed over; if it is still there, the deletion of this
        // key fails in the end.
        if (R::EnumKeyEx(key.get(), i, name, &chars) != R::kSuccess) continue;
        if (!DeleteKey(Child(path, std::u16string(name, chars)), nullptr)) return false;
      }
    }
  }
  // The block above has closed its handle by now. A deleted key that is still open would linger
  // until its last handle closes.
  long rc = R::DeleteKeyEx(root_, path, view_, 0);
  if (rc == R::kFileNotFound && notFound) *notFound = true;
  return rc == R::kSuccess;
}

// notFound becomes true for a missing value in an existing key; if the key itself cannot be
// opened, the result is false and notFound stays false.
bool Registry::DeleteValue(const std::u16string& path, const std::u16string& name, bool* notFound) const {
  if (notFound) *notFound = false;
  OpenedKey key(root_, path, view_ | R::kKeyWrite);
  if (!key.ok()) return false;
  long rc = R::DeleteValue(key.get(), name);
  if (rc == R::kFileNotFound && notFound) *notFound = true;
  return rc == R::kSuccess;
}

// An index past the last subkey and a real failure both give false, so a caller's loop ends the
// same way on either.
bool Registry::EnumKey(const std::u16string& path, std::uint32_t index, std::u16string& name) const {
  OpenedKey key(root_, path, view_ | R::kKeyEnumerateSubKeys);
  if (!key.ok()) return false;
  std::vector<char16_t> buf(kEnumBufferChars);
  // Goes in as the buffer's capacity and comes back as the name's length without the terminating
  // 0.
  std::uint32_t chars = kEnumBufferChars;
  if (R::EnumKeyEx(key.get(), index, buf.data(), &chars) != R::kSuccess) return false;
  name.assign(buf.data(), chars);
  return true;
}

bool Registry::EnumValue(const std::u16string& path, std::uint32_t index, std::u16string& name, std::uint32_t* type,
                         std::uint32_t* dataSize) const {
  OpenedKey key(root_, path, view_ | R::kKeyQueryValue);
  if (!key.ok()) return false;
  std::vector<char16_t> buf(kEnumBufferChars);
  std::uint32_t chars = kEnumBufferChars;
  if (R::EnumValue(key.get(), index, buf.data(), &chars, type, dataSize) != R::kSuccess) return false;
  name.assign(buf.data(), chars);
  return true;
}

// Asks with a null buffer, which yields type and size in bytes without the data. When the key
// cannot be opened, size and type are left untouched; when just the value is missing, size is
// still set.
bool Registry::QueryValue(const std::u16string& path, const std::u16string& name, std::uint32_t* size,
                          std::uint32_t* type, bool* notFound) const {
  if (notFound) *notFound = false;
  OpenedKey key(root_, path, view_ | R::kKeyRead);
  if (!key.ok()) return false;
  std::uint32_t n = 0;
  long rc = R::QueryValueEx(key.get(), name, type, nullptr, &n);
  if (rc == R::kFileNotFound && notFound) *notFound = true;
  if (size) *size = n;
  return rc == R::kSuccess;
}

// size goes in as the buffer's capacity in bytes and comes back as the number of bytes read; a
// buffer that is too small gives false.
bool Registry::ReadValue(const std::u16string& path, const std::u16string& name, void* buffer, std::uint32_t* size,
                         std::uint32_t* type) const {
  OpenedKey key(root_, path, view_ | R::kKeyRead);
  if (!key.ok()) return false;
  return R::QueryValueEx(key.get(), name, type, static_cast<std::uint8_t*>(buffer), size) == R::kSuccess;
}

bool Registry::WriteValue(const std::u16string& path, const std::u16string& name, const void* data,
                          std::uint32_t size, std::uint32_t type) const {
  HKEY key = nullptr;
  // Creating instead of opening means that a write to a missing path makes the key along the way.
  if (R::CreateKeyEx(root_, path, 0, view_ | R::kKeySetValue, nullptr, &key, nullptr) != R::kSuccess) return false;
  long rc = R::SetValueEx(key, name, type, static_cast<const std::uint8_t*>(data), size);
  R::CloseKey(key);
  return rc == R::kSuccess;
}

// Returns the stored size even when the buffer is too small, and then leaves the buffer alone: a
// 10-byte value with room for 4 returns 10 and copies nothing. 0 stands for a missing value, an
// empty one or a failed read.
std::uint32_t Registry::GetBinary(const std::u16string& path, const std::u16string& name, void* buffer,
                                  std::uint32_t bufferSize) const {
  std::uint32_t size = 0;
  if (!QueryValue(path, name, &size, nullptr, nullptr)) return 0;
  if (size <= bufferSize && size > 0) {
    std::uint32_t got = bufferSize;
    if (!ReadValue(path, name, buffer, &got, nullptr)) return 0;
  }
  return size;
}

std::u16string Registry::GetString(const std::u16string& path, const std::u16string& name,
                                   const std::u16string& defaultValue) const {
  std::uint32_t size = 0, type = 0;
  if (!QueryValue(path, name, &size, &type, nullptr)) return defaultValue;
  std::u16string result = defaultValue;
  // Data too short for one character gives the default, while a stored lone 0 character gives an
  // empty text.
  if (size >= 2) {
    std::vector<char16_t> chars(size / 2);
    std::uint32_t got = static_cast<std::uint32_t>(chars.size() * 2);
    if (ReadValue(path, name, chars.data(), &got, nullptr) && got >= 2) {
      chars.resize(got / 2);
      // Text may be stored with or without its terminating 0. One is removed if present, so t 0 0
      // comes back as t 0.
      if (chars.back() == u'\0') chars.pop_back();
      result.assign(chars.begin(), chars.end());
    }
  }
  return result;
}

std::u16string Registry::GetExpandedString(const std::u16string& path, const std::u16string& name,
                                           const std::u16string& defaultValue) const {
  std::u16string text = GetString(path, name, defaultValue);
  std::uint32_t type = 0;
  // The type is asked for separately because GetString does not report it. For a missing value
  // this query fails and the default goes back unexpanded.
  if (QueryValue(path, name, nullptr, &type, nullptr) && type == R::kRegExpandSz) {
    std::u16string expanded = R::ExpandEnvironmentStrings(text);
    while (!expanded.empty() && expanded.back() == u'\0') expanded.pop_back();
    text = expanded;
  }
  return text;
}

// The size decides, not the type: 4 stored bytes of another type are read as a number too, while a
// 2-byte value gives the default. Bytes 2a 00 00 00 give 42.
std::uint32_t Registry::GetDword(const std::u16string& path, const std::u16string& name,
                                 std::uint32_t defaultValue) const {
  std::uint8_t data[4];
  std::uint32_t size = sizeof data;
  std::uint32_t stored = 0;
  if (!QueryValue(path, name, &stored, nullptr, nullptr) || stored != 4) return defaultValue;
  if (!ReadValue(path, name, data, &size, nullptr) || size != 4) return defaultValue;
  return std::uint32_t{data[0]} | (std::uint32_t{data[1]} << 8) | (std::uint32_t{data[2]} << 16) |
         (std::uint32_t{data[3]} << 24);
}

bool Registry::SetDword(const std::u16string& path, const std::u16string& name, std::uint32_t value) const {
  const std::uint8_t data[4] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                                static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
  return WriteValue(path, name, data, 4, R::kRegDword);
}

// No terminating 0 is added, so abc is stored as 6 bytes; GetString accepts that form. A caller
// that needs the 0 has to put it in text.
bool Registry::SetString(const std::u16string& path, const std::u16string& name, const std::u16string& text,
                         std::uint32_t type) const {
  std::vector<std::uint8_t> data;
  data.reserve(text.size() * 2);
  for (char16_t c : text) {
    data.push_back(static_cast<std::uint8_t>(c & 0xFF));
    data.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  // The registry takes a 32-bit size, and the cast below would silently cut a larger one.
  if (data.size() > UINT32_MAX) return false;
  return WriteValue(path, name, data.data(), static_cast<std::uint32_t>(data.size()), type);
}

// Deletes a key that may refuse its deletion, with everything below it. Each stage does more than
// the last: plain deletion, then new owner and access list, then the children by recursion.
// Returns the code of the step that settled the matter; for a missing key that is the failed open
// for kWriteDac.
long DeleteKeyForced(HKEY parent, const std::u16string& path, std::uint32_t viewFlags) {
  long rc = R::DeleteKeyEx(parent, path, viewFlags, 0);
  if (rc == R::kSuccess) return rc;

  // Take ownership: the owner may always rewrite the access list. The
  // privilege's enabled state is put back as it was afterwards.
  bool tokenRead = false;
  const bool held = Common::TokenHasPrivilege(kTakeOwnership, 0, &tokenRead);
  // Read before the privilege is switched on, since afterwards the earlier state could no longer
  // be told.
  const bool wasEnabled = held && PrivilegeEnabled(kTakeOwnership);
  Common::EnablePrivilege(kTakeOwnership, 0, true);
  {
    HKEY key = nullptr;
    // Failing to become owner does not end the attempt: the caller may already be allowed to
    // change the access list, which the next open finds out.
    if (R::OpenKeyEx(parent, path, 0, R::kWriteOwner | viewFlags, &key) == R::kSuccess) {
      R::SecurityDescriptor owner;
      owner.owner = R::CurrentUserSid();
      R::SetKeySecurity(key, R::kOwnerSecurityInformation, owner);
      R::CloseKey(key);
    }
  }
  if (held) Common::EnablePrivilege(kTakeOwnership, 0, wasEnabled);

  {
    HKEY key = nullptr;
    // A new handle is needed because access is checked when a key is opened: the right gained by
    // becoming owner does not reach handles opened before. Without kWriteDac nothing more can be
    // done.
    rc = R::OpenKeyEx(parent, path, 0, R::kWriteDac | viewFlags, &key);
    if (rc != R::kSuccess) return rc;
    // Full access for the current user, inherited by the subkeys.
    Common::SecurityAttributes access({{u"!CurUser", R::kKeyAllAccess, kContainerInheritAce}});
    if (const Common::SecurityDescriptor* sd = access.Descriptor())
      R::SetKeySecurity(key, R::kDaclSecurityInformation, ToRegistryDescriptor(*sd));
    R::CloseKey(key);
  }

  // Enough for a key without subkeys that was merely protected; one with subkeys still fails and
  // goes on below.
  rc = R::DeleteKeyEx(parent, path, viewFlags, 0);
  if (rc == R::kSuccess) return rc;

  HKEY key = nullptr;
  rc = R::OpenKeyEx(parent, path, 0, R::kKeyEnumerateSubKeys | R::kDelete | viewFlags, &key);
  if (rc != R::kSuccess) return rc;
  // With children A, B and C where B cannot be deleted: A goes and the index returns to 0, B fails
  // and it moves to 1, C goes and it returns to 0, B fails again, and index 1 finds nothing. A
  // restart follows a successful deletion, so the loop ends unless new children keep appearing.
  for (std::uint32_t index = 0;;) {
    char16_t name[kSubkeyBufferChars];
    std::uint32_t chars = kSubkeyBufferChars;
    long e = R::EnumKeyEx(key, index, name, &chars);
    if (e == R::kSuccess) {
      // A deleted child moves the others down: start again at the first.
      index = DeleteKeyForced(key, std::u16string(name, chars), viewFlags) == R::kSuccess ? 0 : index + 1;
    } else if (e == R::kMoreData) {
      ++index;  // a name too long for the buffer: pass over it
    } else {
      break;  // no more subkeys, or an error that no other index escapes
    }
  }
  // Closed before the last deletion, so that this handle does not keep the key alive. If a child
  // survived, the call fails and its code tells the caller.
  R::CloseKey(key);
  return R::DeleteKeyEx(parent, path, viewFlags, 0);
}

}  // namespace Windows
