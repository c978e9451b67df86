/*
 * Switches System Restore on or off for a volume and reads whether it is on. EnableSystemRestore
 * prepares COM and calls the WMI class's method, repeating it while the service is not ready.
 * IsSystemRestoreEnabled picks the source by Windows version: the drive table file before major
 * version 6, the registry's volume list from then on. The two public parsers take raw bytes, so
 * the same decoding works without the file or the registry. The state starts as off, and an
 * unlisted volume stays off in the list but becomes kSystemRestoreNotListed in the table.
 */
#include "core/winex/sys_rest.h"

#include <functional>
#include <string>
#include <vector>

#include "core/platform/registry/registry_api.h"
#include "core/platform/system/os_info.h"
#include "core/platform/system/security.h"
#include "core/platform/system/sleep.h"
#include "core/platform/system/win_error.h"
#include "core/platform/system/win_files.h"
#include "core/platform/wmi/wmi.h"
#include "messages/core_winex.h"

namespace Windows {

namespace W = Platform::Wmi;
namespace R = PlatformReg;

namespace {

constexpr std::int32_t kErrorServiceAlreadyRunning = 1056;
constexpr std::int32_t kErrorServiceDisabled = 1058;
constexpr std::int32_t kRpcSUnknownIf = 1717;
// Executions after the first while the service answers RPC_S_UNKNOWN_IF.
constexpr int kUnknownIfRetries = 15;
// With 15 retries this makes at most 16 executions and 15 seconds of pauses.
constexpr std::uint32_t kRetryPauseMs = 1000;

constexpr std::uint8_t kVerNtWorkstation = 1;
// Both sources store the state as a hexadecimal number in which this bit means on: 0B has it set,
// 03 does not.
constexpr std::uint32_t kStateBit = 0x8;
constexpr std::uint32_t kWindowsDirChars = 260;
constexpr std::uint32_t kMachineGuidBytes = 528;

const char16_t kSppClientsKey[] = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\SPP\\Clients";
const char16_t kSppVolumesValue[] = u"{09F7EDC5-294E-4180-AF6A-FB0E6A0E9513}";
const char16_t kXpCfgKey[] = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\SystemRestore\\Cfg";

Common::Error NoText(const Common::ErrorLocation& where, Common::MessageId id) {
  return Common::Error::ErrorNoText(where, id);
}

Common::Error WithHResult(const Common::ErrorLocation& where, Common::MessageId id, W::HRESULT hr) {
  Common::Error e = Common::Error::ErrorNoText(where, id);
  e.AddHResult(static_cast<std::uint32_t>(hr));
  return e;
}

Common::Error WithCode(const Common::ErrorLocation& where, Common::MessageId id, long code) {
  Common::Error e = Common::Error::ErrorNoText(where, id);
  e.AddWindowsError(static_cast<std::int32_t>(code));
  return e;
}

bool Missing(const char16_t* path) { return !path || !*path; }

// Only ASCII letters are folded; other characters must match exactly.
char16_t Fold(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; }
bool IsLetter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

bool EqualNoCase(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (Fold(a[i]) != Fold(b[i])) return false;
  return true;
}

int HexDigit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// One or two hexadecimal digits at the start of `text`; false when there is none.
bool ParseHex2(std::u16string_view text, std::uint32_t& out) {
  // Leading blanks and tabs are skipped, and whatever follows the second digit is ignored. "0B"
  // gives 0 * 16 + 11 = 11, while "9" followed by a non-digit gives 9.
  std::size_t i = 0;
  while (i < text.size() && (text[i] == u' ' || text[i] == u'\t')) ++i;
  int first = i < text.size() ? HexDigit(text[i]) : -1;
  if (first < 0) return false;
  out = static_cast<std::uint32_t>(first);
  if (i + 1 < text.size()) {
    int second = HexDigit(text[i + 1]);
    if (second >= 0) out = out * 16 + static_cast<std::uint32_t>(second);
  }
  return true;
}

// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}": the only form of machine GUID that
// may become part of the drive table's path.
bool IsBracedGuid(const std::u16string& text) {
  if (text.size() != 38 || text.front() != u'{' || text.back() != u'}') return false;
  for (std::size_t i = 1; i < 37; ++i) {
    // With the opening brace at index 0, the groups of 8, 4, 4, 4 and 12 digits put the dashes at
    // 9, 14, 19 and 24.
    const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
    if (dash ? text[i] != u'-' : HexDigit(text[i]) < 0) return false;
  }
  return true;
}

// Closes a key on every path.
class Key {
 public:
  ~Key() {
    if (key_) R::CloseKey(key_);
  }
  // The 64-bit view is requested so that a 32-bit process reads the same key as a 64-bit one. Call
  // this once per object, since a second call would overwrite the handle that the destructor has
  // to close.
  long Open(const char16_t* path) { return R::OpenKeyEx(R::LocalMachine(), path, 0, R::kKeyRead | R::kKeyWow64_64, &key_); }
  R::HKEY get() const { return key_; }

 private:
  R::HKEY key_ = nullptr;
};

// ---- switching ------------------------------------------------------------

Common::Error RunSystemRestoreMethod(bool enable, const char16_t* volumePath) {
  const std::u16string method = enable ? u"Enable" : u"Disable";
  W::HRESULT hr = W::CoInitializeSecurity(W::kAuthnLevelDefault, W::kImpLevelImpersonate, W::kEoacNone);
  // COM security can be set only once per process. Too late means that it is already set, and the
  // call goes on with those settings.
  if (hr == W::kRpcETooLate) hr = W::kSOk;
  if (W::Failed(hr)) return WithHResult(CORVANE_HERE, Msg::Id::SysRestSecurity, hr);
  W::Ptr<W::Locator> locator;
  if (hr = W::CoCreateLocator(locator); W::Failed(hr)) return WithHResult(CORVANE_HERE, Msg::Id::SysRestLocator, hr);
  W::Ptr<W::Services> services;
  if (hr = locator->ConnectServer(u"ROOT\\default", u"", u"", u"", 0, services); W::Failed(hr))
    return WithHResult(CORVANE_HERE, Msg::Id::SysRestConnect, hr);
  W::Ptr<W::ClassObject> cls;
  if (hr = services->GetObject(u"SystemRestore", 0, cls); W::Failed(hr))
    return WithHResult(CORVANE_HERE, Msg::Id::SysRestGetObject, hr);
  W::Ptr<W::ClassObject> signature;
  if (hr = cls->GetMethod(method, signature); W::Failed(hr))
    return WithHResult(CORVANE_HERE, Msg::Id::SysRestGetMethod, hr);
  // GetMethod can succeed without an input signature when a method takes no parameters; there
  // would then be nothing to put the drive into.
  if (!signature) return WithHResult(CORVANE_HERE, Msg::Id::SysRestGetMethod, W::kWbemEInvalidMethod);
  W::Ptr<W::ClassObject> in;
  if (hr = signature->SpawnInstance(in); W::Failed(hr)) return WithHResult(CORVANE_HERE, Msg::Id::SysRestSpawn, hr);
  if (hr = in->Put(u"Drive", W::Variant::Bstr(volumePath)); W::Failed(hr))
    return WithHResult(CORVANE_HERE, Msg::Id::SysRestPut, hr);

  // The filled input object is reused by each attempt, while the output object is new each time.
  // The loop ends by returning: on success, on a WMI failure, on a code not worth repeating, or
  // when the retries are used up.
  for (int attempt = 0;; ++attempt) {
    W::Ptr<W::ClassObject> out;
    if (hr = services->ExecMethod(u"SystemRestore", method, 0, in.get(), &out, nullptr); W::Failed(hr))
      return WithHResult(CORVANE_HERE, Msg::Id::SysRestExecMethod, hr);
    W::Variant value;
    // A call that succeeds without an output object is treated like one whose return value is
    // missing.
    hr = out ? out->Get(u"ReturnValue", value) : W::kWbemENotFound;
    out.Reset();
    if (W::Failed(hr)) return WithHResult(CORVANE_HERE, Msg::Id::SysRestReturnValue, hr);
    if (value.kind != W::Variant::Kind::I4) return NoText(CORVANE_HERE, Msg::Id::SysRestMethodResult);
    const std::int32_t rc = value.i4;
    // Already running counts as success only when enabling, and disabled only when disabling,
    // because the wanted state then holds already. The opposite pairing is reported as an error.
    if (rc == 0 || (enable && rc == kErrorServiceAlreadyRunning) || (!enable && rc == kErrorServiceDisabled))
      return {};
    if (rc == kRpcSUnknownIf && attempt < kUnknownIfRetries) {
      // The service is still starting: wait and execute again.
      Platform::Sleep(kRetryPauseMs);
      continue;
    }
    return WithCode(CORVANE_HERE, Msg::Id::SysRestMethodResult, rc);
  }
}

// ---- reading the state ----------------------------------------------------

Common::Error StateFromRegistry(std::uint32_t& state, const std::u16string& volume) {
  Key key;
  if (long rc = key.Open(kSppClientsKey); rc != R::kSuccess) return WithCode(CORVANE_HERE, Msg::Id::SysRestRegistryKey, rc);
  std::uint32_t size = 0;
  // This first query asks only for the size. If it fails, the state keeps the off value that
  // IsSystemRestoreEnabled stored beforehand.
  if (R::QueryValueEx(key.get(), kSppVolumesValue, nullptr, nullptr, &size) != R::kSuccess) return {};  // no volume listed
  std::vector<std::uint8_t> data(size);
  std::uint32_t type = 0;
  if (long rc = R::QueryValueEx(key.get(), kSppVolumesValue, &type, data.data(), &size); rc != R::kSuccess)
    return WithCode(CORVANE_HERE, Msg::Id::SysRestRegistryValue, rc);
  // The second query updates size, so the parser sees just the bytes that were delivered.
  return ParseRestoreVolumeList(std::span<const std::uint8_t>(data.data(), size), volume, state);
}

// Reads the drive table one UTF-16 character at a time from `next`, which
// hands out two bytes, or fewer at the end.
class DriveTable {
 public:
  using NextBytes = std::function<bool(std::uint8_t (&bytes)[2], std::uint32_t& read)>;
  explicit DriveTable(NextBytes next) : next_(std::move(next)) {}
  // The characters up to the delimiter, which is consumed and not kept.
  Common::Error Token(char16_t delimiter, std::u16string& out) {
    // Reaching the end before the delimiter is an error, even when some characters have already
    // been collected.
    out.clear();
    for (;;) {
      char16_t c = 0;
      if (Common::Error e = Char(c); e.HasError()) return e;
      if (c == delimiter) return {};
      out += c;
    }
  }

 private:
  Common::Error Char(char16_t& c) {
    std::uint8_t bytes[2] = {};
    std::uint32_t read = 0;
    // A false result is a read failure and carries the system error; a short read is the end of
    // the table and carries none.
    if (!next_(bytes, read))
      return WithCode(CORVANE_HERE, Msg::Id::SysRestTableRead, static_cast<long>(Platform::GetLastError()));
    if (read < 2) return NoText(CORVANE_HERE, Msg::Id::SysRestTableRead);  // the end of the table
    c = static_cast<char16_t>(bytes[0] | (bytes[1] << 8));
    return {};
  }

  NextBytes next_;
};

// The volume's state from the table: 2 when the volume is not listed or the
// table ends or fails before its line.
Common::Error StateFromTable(DriveTable& table, const std::u16string& volume, std::uint32_t& state) {
  std::u16string first, second, rest;
  for (;;) {
    if (table.Token(u'/', first).HasError() || table.Token(u' ', second).HasError()) {
      state = kSystemRestoreNotListed;
      return {};
    }
    if (EqualNoCase(first, volume) || EqualNoCase(second, volume)) break;
    // The rest of a line that does not match must be consumed, or the next first name would begin
    // in the middle of this line.
    if (table.Token(u'\n', rest).HasError()) {
      state = kSystemRestoreNotListed;
      return {};
    }
  }
  std::u16string token;
  // Once the volume's line is found, a failure is returned as an error and no longer reported as
  // not listed. The state must be followed by a space, as the token is complete only at its
  // delimiter.
  if (Common::Error e = table.Token(u' ', token); e.HasError()) return e;
  std::uint32_t number = 0;
  if (!ParseHex2(token, number)) return NoText(CORVANE_HERE, Msg::Id::SysRestStateToken);
  state = (number & kStateBit) ? kSystemRestoreOn : kSystemRestoreOff;
  return {};
}

Common::Error StateFromDriveTable(std::uint32_t& state, const std::u16string& volume) {
  char16_t windows[kWindowsDirChars] = {};
  if (Platform::GetWindowsDirectory(windows, kWindowsDirChars) == 0) return NoText(CORVANE_HERE, Msg::Id::SysRestNoPath);
  Key key;
  if (long rc = key.Open(kXpCfgKey); rc != R::kSuccess) return WithCode(CORVANE_HERE, Msg::Id::SysRestRegistryKey, rc);
  std::uint8_t buffer[kMachineGuidBytes] = {};
  std::uint32_t size = kMachineGuidBytes, type = 0;
  if (long rc = R::QueryValueEx(key.get(), u"MachineGuid", &type, buffer, &size); rc != R::kSuccess)
    return WithCode(CORVANE_HERE, Msg::Id::SysRestRegistryValue, rc);
  if (type != R::kRegSz) return NoText(CORVANE_HERE, Msg::Id::SysRestRegistryValue);
  std::u16string guid;
  // A registry string need not end in a null character, so the loop is bounded by both the size
  // returned and the buffer. It takes whole characters only and leaves out the buffer's last one.
  for (std::uint32_t i = 0; i + 1 < size && i + 2 < kMachineGuidBytes; i += 2) {
    char16_t c = static_cast<char16_t>(buffer[i] | (buffer[i + 1] << 8));
    if (c == 0) break;
    guid += c;
  }
  // The GUID becomes part of a path: nothing but a braced GUID is accepted.
  if (!IsBracedGuid(guid)) return NoText(CORVANE_HERE, Msg::Id::SysRestRegistryValue);

  // Only the drive letter of the Windows directory is used, which gives a path such as
  // \\?\C:\System Volume Information\_restore{...}\drivetable.txt.
  const std::u16string path = std::u16string(u"\\\\?\\") + windows[0] + u":\\System Volume Information\\_restore" +
                              guid + u"\\drivetable.txt";
  Platform::FileHandle file = Platform::CreateFileForReading(path);
  if (file == Platform::kInvalidFileHandle) {
    const std::uint32_t code = Platform::GetLastError();
    // A table that does not exist is an answer, not a failure: the volume is not listed. Other
    // open errors are returned with their code.
    if (code == Platform::kErrorFileNotFound || code == Platform::kErrorPathNotFound) {
      state = kSystemRestoreNotListed;
      return {};
    }
    return WithCode(CORVANE_HERE, Msg::Id::SysRestTableOpen, static_cast<long>(code));
  }
  DriveTable table([file](std::uint8_t (&bytes)[2], std::uint32_t& read) {
    return Platform::ReadFile(file, bytes, 2, &read);
  });
  // The table reads through the open handle, so the file is closed only after parsing, and the
  // result is kept until then so that parse errors close it too.
  Common::Error result = StateFromTable(table, volume, state);
  Platform::CloseFile(file);
  return result;
}

}  // namespace

// Walks a list of null-separated UTF-16 strings and takes the state from the first entry that
// matches the volume. The entry's name runs up to the first colon, and the text in its last
// brackets holds a drive letter and, at positions 2 and 3, the hexadecimal state. A bracket of
// "C%3A" belongs to drive C and gives 0x3A, which has the bit 0x8, so the state is on. An empty
// volume is an error, and a list without a match leaves the state off.
Common::Error ParseRestoreVolumeList(std::span<const std::uint8_t> data, const std::u16string& volume,
                                     std::uint32_t& state) {
  state = kSystemRestoreOff;
  if (volume.empty()) return NoText(CORVANE_HERE, Msg::Id::SysRestNoPath);
  // An odd last byte is dropped: 5 bytes give 2 characters.
  std::u16string chars(data.size() / 2, u'\0');
  for (std::size_t i = 0; i < chars.size(); ++i)
    chars[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));

  std::size_t at = 0;
  while (at < chars.size()) {
    std::size_t end = chars.find(u'\0', at);
    // The last entry may lack its null character and then runs to the end of the data.
    if (end == std::u16string::npos) end = chars.size();
    const std::u16string entry = chars.substr(at, end - at);
    // The position moves on before the checks below, so each continue goes to the next entry.
    at = end + 1;
    if (entry.empty()) break;  // the multi-string's closing empty string
    // Without a colon, find returns npos and the whole entry becomes the name.
    const std::u16string name = entry.substr(0, entry.find(u':'));
    const std::size_t open = entry.rfind(u'(');
    const std::size_t close = entry.rfind(u')');
    // Without both brackets, with ')' before '(' or nothing between them, the
    // entry says nothing about a volume.
    if (open == std::u16string::npos || close == std::u16string::npos || close <= open + 1) continue;
    const std::u16string bracket = entry.substr(open + 1, close - open - 1);
    // Only the first characters are compared, and both must be letters. A volume GUID path starts
    // with a backslash, so it can match only by name. The bracket is not empty here, which makes
    // its index 0 valid.
    const bool sameLetter = IsLetter(bracket[0]) && IsLetter(volume[0]) && Fold(bracket[0]) == Fold(volume[0]);
    if (!sameLetter && !EqualNoCase(name, volume)) continue;
    std::uint32_t number = 0;
    // The length is tested first because substr throws when its start lies beyond the end. A
    // malformed state is an error here, since the entry is known to be the volume's; entries of
    // other volumes are passed over unread.
    if (bracket.size() < 4 || !ParseHex2(std::u16string_view(bracket).substr(2, 2), number))
      return NoText(CORVANE_HERE, Msg::Id::SysRestRegistryValue);
    state = (number & kStateBit) ? kSystemRestoreOn : kSystemRestoreOff;
    return {};
  }
  return {};
}

Common::Error ParseRestoreDriveTable(std::span<const std::uint8_t> data, const std::u16string& volume,
                                     std::uint32_t& state) {
  state = kSystemRestoreOff;
  if (volume.empty()) return NoText(CORVANE_HERE, Msg::Id::SysRestNoPath);
  std::size_t at = 0;
  DriveTable table([&](std::uint8_t (&bytes)[2], std::uint32_t& read) {
    // Hands out up to two bytes from memory. A single byte left over gives a read of 1, which the
    // table takes as its end.
    read = 0;
    while (read < 2 && at < data.size()) bytes[read++] = data[at++];
    return true;
  });
  return StateFromTable(table, volume, state);
}

Common::Error EnableSystemRestore(bool enable, const char16_t* volumePath) {
  if (Missing(volumePath)) return NoText(CORVANE_HERE, Msg::Id::SysRestNoPath);
  // A changed-mode result means that the thread already runs COM in another apartment type, which
  // is accepted.
  const W::HRESULT init = Platform::CoInitializeEx(Platform::kCoInitMultithreaded);
  if (W::Failed(init) && init != W::kRpcEChangedMode) return WithHResult(CORVANE_HERE, Msg::Id::SysRestComInit, init);
  Common::Error result = RunSystemRestoreMethod(enable, volumePath);
  // Only a successful initialization is balanced; after a changed-mode result there is nothing to
  // undo. The WMI pointers are local to RunSystemRestoreMethod and are released before this point.
  if (W::Succeeded(init)) Platform::CoUninitialize();
  return result;
}

Common::Error IsSystemRestoreEnabled(std::uint32_t& state, const char16_t* volumePath) {
  // Set before any check, so the caller's variable has a defined value even when an error is
  // returned.
  state = kSystemRestoreOff;
  if (Missing(volumePath)) return NoText(CORVANE_HERE, Msg::Id::SysRestNoPath);
  Platform::OsVersionInfo version;
  if (!Platform::GetVersionEx(version, true)) return NoText(CORVANE_HERE, Msg::Id::SysRestVersion);
  // Anything but a workstation edition is refused before either source is read.
  if (version.productType != kVerNtWorkstation) return NoText(CORVANE_HERE, Msg::Id::SysRestServer);
  const std::u16string volume = volumePath;
  return version.major < 6 ? StateFromDriveTable(state, volume) : StateFromRegistry(state, volume);
}

}  // namespace Windows
