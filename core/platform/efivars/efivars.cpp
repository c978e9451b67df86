/*
 * Answers three native-style firmware variable calls (query, set, enumerate boot entries) from a
 * folder of ordinary files. A file is named after the variable and its vendor GUID and holds four
 * bytes of attributes followed by the value. The calls share one order of checks: forced status,
 * arguments, privilege, folder, and only then the files. The first failing check decides the
 * answer. The functions in the test namespace plant answers and read call counts through one
 * mutex-guarded record that the calls consult.
 */
#include "core/platform/efivars/efivars.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/codec/efi/efi_codec.h"
#include "core/platform/efivars/efivars_test.h"
#include "core/platform/system/security.h"
#include "core/platform/system/win_error.h"

namespace efivars {
namespace {

namespace fs = std::filesystem;

constexpr const char* kQueryCall = "NtQuerySystemEnvironmentValueEx";
constexpr const char* kSetCall = "NtSetSystemEnvironmentValueEx";
constexpr const char* kEnumerateCall = "NtEnumerateBootEntries";
// The vendor of Boot####, BootOrder and BootCurrent, as efivarfs spells it.
constexpr const char* kGlobalVendorText = "8be4df61-93ca-11d2-aa0d-00e098032b8c";
constexpr std::uint32_t kBootEntryVersion = 1;
// The length written into a record is 4 bytes less than the step from one record to the next.
constexpr std::uint32_t kBootEntrySize = kBootEntryRecordSize - 4;

struct Forced {
  NtStatus status = kStatusSuccess;
  std::uint32_t times = 0;  // 0: until cleared
};

// The maps are keyed by the call names above, so a test must spell them exactly. The lock guards
// all three.
struct Hooks {
  std::mutex lock;
  std::map<std::string, Forced> forced;
  std::map<std::string, std::uint32_t> tooSmall;
  std::map<std::string, std::uint32_t> calls;
};

Hooks& TheHooks() {
  static Hooks* hooks = new Hooks;  // used until the last thread ends
  return *hooks;
}

// Counts the call; a forced status when one is pending.
std::optional<NtStatus> Enter(const char* call) {
  Hooks& h = TheHooks();
  std::lock_guard<std::mutex> hold(h.lock);
  // Counted before the forced status is looked up, so forced calls show in CallCount too.
  ++h.calls[call];
  auto it = h.forced.find(call);
  if (it == h.forced.end()) return std::nullopt;
  const NtStatus status = it->second.status;
  // The status was copied out above because the entry may be erased here. With times 2, the first
  // call leaves 1 and the second erases the entry; with 0 nothing is counted down and the status
  // stays.
  if (it->second.times > 0 && --it->second.times == 0) h.forced.erase(it);
  return status;
}

// True when a forced "buffer too small" answer is due.
bool TakeForcedTooSmall(const char* call) {
  Hooks& h = TheHooks();
  std::lock_guard<std::mutex> hold(h.lock);
  auto it = h.tooSmall.find(call);
  if (it == h.tooSmall.end() || it->second == 0) return false;
  if (--it->second == 0) h.tooSmall.erase(it);
  return true;
}

// Whether the caller's token has the firmware privilege enabled. The token
// calls may set the thread's last error; a native call leaves it alone.
bool PrivilegeEnabled() {
  const std::uint32_t lastError = Platform::GetLastError();
  // A thread that impersonates has a token of its own, and that one decides; the process token is
  // asked only when the thread token cannot be opened.
  Platform::Handle token = Platform::OpenThreadToken(Platform::kTokenQuery, true);
  if (token == Platform::kInvalidHandle) token = Platform::OpenProcessToken(Platform::kTokenQuery);
  const bool enabled = Platform::IsPrivilegeEnabled(token, "SeSystemEnvironmentPrivilege");
  if (token != Platform::kInvalidHandle) (void)Platform::CloseHandle(token);
  Platform::SetLastError(lastError);
  return enabled;
}

// The file-system type of the kernel's firmware-variable folder, wherever it
// is mounted.
constexpr std::uint32_t kEfivarfsMagic = 0xDE5E81E4;

// The folder of the variables; none when CORVANE_EFIVARS is unset, names no
// folder, or leads to the host's own firmware variables (under /sys, or an
// efivarfs mounted elsewhere).
std::optional<fs::path> VariablesFolder() {
  const char* value = std::getenv("CORVANE_EFIVARS");
  if (!value || !*value) return std::nullopt;
  std::error_code ec;
  // Links and ".." are resolved before the tests below, so a link that leads into /sys is
  // recognised by its target.
  const fs::path folder = fs::weakly_canonical(fs::absolute(value, ec), ec);
  if (ec) return std::nullopt;
  const std::string text = folder.string();
  // The slash in the second test keeps a folder such as /system usable.
  if (text == "/sys" || text.rfind("/sys/", 0) == 0) return std::nullopt;
  if (!fs::is_directory(folder, ec)) return std::nullopt;
  struct statfs info {};
  // A folder whose file-system type cannot be read is refused as well.
  if (::statfs(folder.c_str(), &info) != 0 || static_cast<std::uint32_t>(info.f_type) == kEfivarfsMagic)
    return std::nullopt;
  return folder;
}

std::string GuidText(const GuidRecord& g) {
  static const char* const kDigits = "0123456789abcdef";
  // Data1, Data2 and Data3 are little-endian, Data4 is written byte by byte;
  // -1 places a hyphen.
  static const int kOrder[] = {3, 2, 1, 0, -1, 5, 4, -1, 7, 6, -1, 8, 9, -1, 10, 11, 12, 13, 14, 15};
  std::string out;
  // The bytes 61 DF E4 8B at the front come out as "8be4df61". The lower-case digits matter:
  // BootNumber compares file names with the lower-case vendor text.
  for (int index : kOrder) {
    if (index < 0) {
      out += '-';
    } else {
      out += kDigits[g[index] >> 4];
      out += kDigits[g[index] & 0xF];
    }
  }
  return out;
}

// The file name of a variable. Names are printable ASCII without '/', not
// starting with '.' (the stand-in's temporary files do); anything else
// cannot name a file of the folder.
std::optional<std::string> FileName(const UnicodeString* name, const GuidRecord* vendor) {
  // length counts bytes, two for each unit, so an odd one is malformed. The name is read by its
  // count and needs no terminator: "Boot0001" has length 16 and gives 8 characters.
  if (!name || !vendor || !name->buffer || name->length == 0 || name->length % 2 != 0) return std::nullopt;
  std::string text;
  for (std::size_t i = 0; i < name->length / 2u; ++i) {
    const char16_t c = name->buffer[i];
    // Refusing '/' keeps the name inside the folder.
    if (c < 0x21 || c > 0x7E || c == u'/') return std::nullopt;
    text += static_cast<char>(c);
  }
  if (text[0] == '.') return std::nullopt;
  return text + "-" + GuidText(*vendor);
}

enum class ReadOutcome { kRead, kMissing, kFailed };

ReadOutcome ReadWhole(const fs::path& file, std::vector<std::uint8_t>& out) {
  // O_NOFOLLOW makes a symbolic link in place of the file count as kFailed, not as kMissing. Type
  // and content are then both taken from the open descriptor, so they belong to the same file even
  // if the name is replaced meanwhile.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno == ENOENT ? ReadOutcome::kMissing : ReadOutcome::kFailed;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return ReadOutcome::kFailed;
  }
  out.clear();
  std::uint8_t chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return ReadOutcome::kFailed;
    }
    if (n == 0) break;
    out.insert(out.end(), chunk, chunk + n);
  }
  ::close(fd);
  return ReadOutcome::kRead;
}

// write may take only part of the data, so the loop moves on by what was taken. A result of 0
// counts as failure, which keeps the loop from spinning.
bool WriteAll(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Writes the variable's bytes to a temporary file of the folder and renames
// it over the variable, so that a reader sees the old value or the new one.
NtStatus ReplaceFile(const fs::path& folder, const std::string& name, const std::vector<std::uint8_t>& bytes) {
  // The temporary file lies in the same folder because rename replaces a file in one step only
  // within a file system. Its leading dot keeps it apart from every name FileName accepts.
  std::string temp = (folder / ("." + name + ".XXXXXX")).string();
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return kStatusUnsuccessful;
  // mkstemp creates the file for its owner alone, hence the fchmod. fsync comes before the rename,
  // so the variable's name is not moved to data that has not reached the disk.
  const bool written = ::fchmod(fd, 0644) == 0 && WriteAll(fd, bytes.data(), bytes.size()) && ::fsync(fd) == 0;
  const bool closed = ::close(fd) == 0;
  // Whichever step failed, the old variable is still in place and only the temporary file has to
  // go.
  if (!written || !closed || ::rename(temp.c_str(), (folder / name).c_str()) != 0) {
    ::unlink(temp.c_str());
    return kStatusUnsuccessful;
  }
  return kStatusSuccess;
}

// The number of a "Boot####-<global vendor>" file name.
std::optional<std::uint32_t> BootNumber(const std::string& name) {
  const std::string tail = std::string("-") + kGlobalVendorText;
  // The length is compared first, so the positions used after it exist. It is 45: 8 for "Boot####"
  // and 37 for the hyphen and the GUID.
  if (name.size() != 8 + tail.size() || name.compare(0, 4, "Boot") != 0 || name.compare(8, tail.size(), tail) != 0)
    return std::nullopt;
  std::uint32_t number = 0;
  for (std::size_t i = 4; i < 8; ++i) {
    const char c = name[i];
    std::uint32_t digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<std::uint32_t>(c - 'A' + 10);
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<std::uint32_t>(c - 'a' + 10);
    } else {
      return std::nullopt;
    }
    // "Boot001A" gives 0, 0, 1 and then 1 * 16 + 10 = 26.
    number = number * 16 + digit;
  }
  return number;
}

}  // namespace

void RtlInitUnicodeString(UnicodeString* target, const char16_t* text) {
  if (!target) return;
  std::size_t units = 0;
  if (text)
    while (text[units]) ++units;
  // The counted form holds at most 32766 units, as the system's does.
  units = std::min<std::size_t>(units, 0x7FFE);
  target->buffer = text;
  target->length = static_cast<std::uint16_t>(units * 2);
  target->maximumLength = static_cast<std::uint16_t>(text ? units * 2 + 2 : 0);
}

NtStatus NtQuerySystemEnvironmentValueEx(const UnicodeString* name, const GuidRecord* vendor, void* value,
                                         std::uint32_t* length, std::uint32_t* attributes) {
  if (auto forced = Enter(kQueryCall)) return *forced;
  const std::optional<std::string> file = FileName(name, vendor);
  // A null value is allowed with a length of 0, which is how a caller asks for the size.
  if (!file || !length || (!value && *length != 0)) return kStatusInvalidParameter;
  if (!PrivilegeEnabled()) return kStatusPrivilegeNotHeld;
  const std::optional<fs::path> folder = VariablesFolder();
  if (!folder) return kStatusNotImplemented;
  std::vector<std::uint8_t> bytes;
  switch (ReadWhole(*folder / *file, bytes)) {
    case ReadOutcome::kMissing:
      return kStatusVariableNotFound;
    case ReadOutcome::kFailed:
      return kStatusUnsuccessful;
    case ReadOutcome::kRead:
      break;
  }
  // A file shorter than the attribute head is not a variable; one of exactly 4 bytes holds an
  // empty value.
  if (bytes.size() < 4 || bytes.size() - 4 > UINT32_MAX) return kStatusUnsuccessful;
  const auto size = static_cast<std::uint32_t>(bytes.size() - 4);
  // The forced answer is tested second, so a buffer that really is too small does not use it up.
  // Either way the caller learns the needed size, while value and attributes stay untouched.
  if (*length < size || TakeForcedTooSmall(kQueryCall)) {
    *length = size;
    return kStatusBufferTooSmall;
  }
  // With an empty value the caller's pointer may be null, so the copy is skipped.
  if (size > 0) std::memcpy(value, bytes.data() + 4, size);
  *length = size;
  if (attributes) *attributes = Codec::Efi::ConstVariableFileHeadView(std::span<const std::uint8_t, 4>(bytes.data(), 4)).Attributes();
  return kStatusSuccess;
}

NtStatus NtSetSystemEnvironmentValueEx(const UnicodeString* name, const GuidRecord* vendor, const void* value,
                                       std::uint32_t length, std::uint32_t attributes) {
  if (auto forced = Enter(kSetCall)) return *forced;
  const std::optional<std::string> file = FileName(name, vendor);
  if (!file || (!value && length != 0)) return kStatusInvalidParameter;
  if (!PrivilegeEnabled()) return kStatusPrivilegeNotHeld;
  const std::optional<fs::path> folder = VariablesFolder();
  if (!folder) return kStatusNotImplemented;
  // A length of 0 deletes the variable, whatever the attributes say.
  if (length == 0) {
    if (::unlink((*folder / *file).c_str()) == 0) return kStatusSuccess;
    return errno == ENOENT ? kStatusVariableNotFound : kStatusUnsuccessful;
  }
  // The sum is made in size_t so that the head is added at that width. The attributes are only
  // stored in the head; the old value is replaced whole.
  std::vector<std::uint8_t> bytes(Codec::Efi::VariableFileHeadView::kSize + std::size_t{length});
  Codec::Efi::VariableFileHeadView(std::span<std::uint8_t, 4>(bytes.data(), 4)).SetAttributes(attributes);
  std::memcpy(bytes.data() + Codec::Efi::VariableFileHeadView::kSize, value, length);
  return ReplaceFile(*folder, *file, bytes);
}

NtStatus NtEnumerateBootEntries(void* buffer, std::uint32_t* length) {
  if (auto forced = Enter(kEnumerateCall)) return *forced;
  if (!length || (!buffer && *length != 0)) return kStatusInvalidParameter;
  if (!PrivilegeEnabled()) return kStatusPrivilegeNotHeld;
  const std::optional<fs::path> folder = VariablesFolder();
  if (!folder) return kStatusNotImplemented;

  std::vector<std::pair<std::uint32_t, std::string>> entries;
  std::error_code ec;
  // The error-code forms keep a failing directory read from throwing. An error ends the loop and
  // fails the call, so no partial list is returned.
  for (fs::directory_iterator it(*folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (auto number = BootNumber(name)) entries.emplace_back(*number, name);
  }
  if (ec) return kStatusUnsuccessful;
  // A folder is read in no particular order; sorting the pairs puts the entries in order of their
  // numbers. BootOrder is not consulted.
  std::sort(entries.begin(), entries.end());

  // An empty folder needs 0 bytes, so a null buffer with length 0 then succeeds.
  const auto need = static_cast<std::uint32_t>(entries.size() * kBootEntryRecordSize);
  if (*length < need || TakeForcedTooSmall(kEnumerateCall)) {
    *length = need;
    return kStatusBufferTooSmall;
  }
  auto* out = static_cast<std::uint8_t*>(buffer);
  // Clears the bytes that the setters below leave alone.
  if (need > 0) std::memset(out, 0, need);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Codec::Efi::BootListRecordView record(std::span<std::uint8_t, Codec::Efi::BootListRecordView::kSize>(
        out + i * kBootEntryRecordSize, Codec::Efi::BootListRecordView::kSize));
    // Each offset leads to the next record; 0 in the last one ends the chain.
    record.SetNextOffset(i + 1 < entries.size() ? kBootEntryRecordSize : 0);
    record.SetVersion(kBootEntryVersion);
    record.SetLength(kBootEntrySize);
    record.SetId(entries[i].first);
  }
  *length = need;
  return kStatusSuccess;
}

namespace test {

void ForceStatus(const std::string& call, NtStatus status, std::uint32_t times) {
  Hooks& h = TheHooks();
  std::lock_guard<std::mutex> hold(h.lock);
  // Replaces an earlier status for the call along with its remaining count.
  h.forced[call] = Forced{status, times};
}

void ClearForcedStatus(const std::string& call) {
  Hooks& h = TheHooks();
  std::lock_guard<std::mutex> hold(h.lock);
  h.forced.erase(call);
}

void ForceBufferTooSmall(const std::string& call, std::uint32_t times) {
  Hooks& h = TheHooks();
  std::lock_guard<std::mutex> hold(h.lock);
  // Zero cancels the forced answer here, while in ForceStatus it makes the status last until it is
  // cleared.
  if (times == 0) {
    h.tooSmall.erase(call);
  } else {
    h.tooSmall[call] = times;
  }
}

std::uint32_t CallCount(const std::string& call) {
  Hooks& h = TheHooks();
  std::lock_guard<std::mutex> hold(h.lock);
  auto it = h.calls.find(call);
  return it == h.calls.end() ? 0 : it->second;
}

void Reset() {
  // Clears the planted answers and counts only; the variable files and the environment setting
  // stay as they are.
  Hooks& h = TheHooks();
  std::lock_guard<std::mutex> hold(h.lock);
  h.forced.clear();
  h.tooSmall.clear();
  h.calls.clear();
}

}  // namespace test
}  // namespace efivars
