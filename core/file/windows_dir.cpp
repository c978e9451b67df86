/*
 * Turns failures of Windows and errno calls into file errors, and brings directory and file names
 * into one absolute form. An error gets a message chosen from the system code, the name of the
 * failed function and the code itself as a further entry. Paths are built from a base directory
 * and a name; a directory ends with '\', and the empty path stands for the drive list. The
 * directory methods at the end rest on that form: they split a path before opening its directory,
 * or present the root as a single entry.
 */
#include "core/file/windows_dir.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <new>

#include "core/platform/system/win_error.h"

// ---------------------------------------------------------------- errors

Common::MessageId FileMessageFromWindows(std::uint32_t code, Common::MessageId fallback) {
  // Several codes share a message: 5, 32 and 1326 all give FileAccessDenied. What tells them apart
  // is the code that FileErrorFromWindows adds to the error.
  switch (code) {
    case 1:
    case 1005: return Msg::Id::FileNotSupported;
    case 2: return Msg::Id::FileNotFound;
    case 3: return Msg::Id::FilePathNotFound;
    case 5:
    case 32:
    case 1326: return Msg::Id::FileAccessDenied;
    case 8: return Msg::Id::FileNoMemory;
    case 18:
    case 38: return Msg::Id::FileEndOfFile;
    case 19: return Msg::Id::FileReadOnly;
    case 21: return Msg::Id::FileDriveNotReady;
    case 33: return Msg::Id::FileLockFailed;
    case 39:
    case 112: return Msg::Id::FileDiskFull;
    case 53:
    case 67:
    case 1203:
    case 1231:
    case 1232: return Msg::Id::FileNetworkDisconnected;
    case 123: return Msg::Id::FileRenameError;
    case 183:
    case 1219: return Msg::Id::FileExists;
    case 1223: return Msg::Id::FileCanceled;
    default: return fallback;
  }
}

std::uint32_t WindowsCodeFromErrno(int err) {
  // The result feeds FileMessageFromWindows, so EPERM becomes 5 and then FileAccessDenied. 0 means
  // no counterpart; it ends in the caller's fallback message.
  switch (err) {
    case ENOENT: return 2;     // ERROR_FILE_NOT_FOUND
    case ENOTDIR: return 3;    // ERROR_PATH_NOT_FOUND
    case EACCES:
    case EPERM: return 5;      // ERROR_ACCESS_DENIED
    case ENOMEM: return 8;     // ERROR_NOT_ENOUGH_MEMORY
    case EROFS: return 19;     // ERROR_WRITE_PROTECT
    case EWOULDBLOCK: return 33;  // ERROR_LOCK_VIOLATION
    case ENOSPC: return 112;   // ERROR_DISK_FULL
    case EEXIST: return 183;   // ERROR_ALREADY_EXISTS
    case ENOTSUP: return 1;    // ERROR_INVALID_FUNCTION
    default: return 0;
  }
}

namespace {

// An error record that also names the failed API ("function").
struct FunctionRecord {
  // Must stay the first member: the record functions get a pointer to the header and cast it back
  // to FunctionRecord.
  Common::ErrorRecord header;
  std::uintptr_t functionRef;
};

void FunctionRecordText(std::u16string& out, const Common::ErrorRecord* record) {
  out.clear();
  Common::detail::AppendText(out, record, record->textRef, true);
}

const char* FunctionRecordString(const Common::ErrorRecord* record, const char* name) {
  const auto* r = reinterpret_cast<const FunctionRecord*>(record);
  // Only "function" is answered here, with null when no name was stored; other field names go to
  // the common module lookup.
  if (std::strcmp(name, "function") == 0)
    return r->functionRef ? static_cast<const char*>(record->ResolveText(r->functionRef)) : nullptr;
  return Common::Error::LookupModuleName(record, name);
}

const char* FunctionRecordNames(const Common::ErrorRecord*) { return "function,$module"; }

const Common::ErrorRecordOps kFunctionRecordOps = {Common::detail::DestroyBlock, Common::detail::CloneBlock,
                                                   FunctionRecordText,           Common::detail::NoNumberFields,
                                                   FunctionRecordString,         Common::detail::NoOtherFields,
                                                   FunctionRecordNames};

Common::Error MakeFunctionError(const Common::ErrorLocation& where, Common::MessageId id, const char* apiName) {
  Common::detail::TextArg texts[2] = {{FileText(id), true}, {apiName, false}};
  // The offsets pair with `texts` by index: the message goes to textRef, the API name to
  // functionRef. Changing the order of one means changing the other.
  const std::size_t offsets[2] = {offsetof(Common::ErrorRecord, textRef), offsetof(FunctionRecord, functionRef)};
  return Common::Error::Adopt(
      Common::detail::MakeRecord(&kFunctionRecordOps, where, id, sizeof(FunctionRecord), texts, offsets, 2));
}

}  // namespace

Common::Error FileErrorFromWindows(const Common::ErrorLocation& where, const char* apiName,
                                  Common::MessageId fallback) {
  // Read before anything else, since building the error may itself change the last error. For the
  // same reason callers must come here straight after the failed call.
  const std::uint32_t code = Platform::GetLastError();
  Common::Error e = MakeFunctionError(where, FileMessageFromWindows(code, fallback), apiName);
  e.AddWindowsError(static_cast<std::int32_t>(code));
  return e;
}

Common::Error FileErrorFromErrno(const Common::ErrorLocation& where, int err, const char* apiName,
                                 Common::MessageId fallback) {
  const std::uint32_t code = WindowsCodeFromErrno(err);
  Common::Error e = MakeFunctionError(where, FileMessageFromWindows(code, fallback), apiName);
  // An errno without a Windows counterpart is kept as the plain errno, so the number isn't lost
  // behind the fallback message.
  if (code != 0) e.AddWindowsError(static_cast<std::int32_t>(code));
  else e.AddError(Common::Error::ErrorErrno(where, Common::kOsCodeMessageId, err));
  return e;
}

// ---------------------------------------------------------------- names and paths

namespace {

bool IsSep(char16_t c) { return c == u'\\' || c == u'/'; }
bool IsLetter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }
char16_t Upper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; }
// Characters no path component may hold (':' and the separators are handled
// by the normaliser itself).
bool IsBadPathChar(char16_t c) {
  return (c >= 1 && c <= 31) || c == u'"' || c == u'*' || c == u'<' || c == u'>' || c == u'?' || c == u'|';
}

constexpr std::size_t kMaxComponent = 255;

}  // namespace

// Length of the root including its final '\', or 0 without one: "C:\dir\" gives 3, "\\s\d\x\"
// gives 6 (up to the fourth '\'), while "\\s\" and the empty path give 0. The path must already be
// normalized, as anything longer than two characters that doesn't start with '\' counts as a drive
// path.
std::size_t WindowsRootLength(const std::u16string& path) {
  if (path.size() <= 2) return 0;
  if (path[0] != u'\\') return 3;
  int count = 0;
  for (std::size_t i = 0; i < path.size(); ++i)
    if (path[i] == u'\\' && ++count == 4) return i + 1;
  return 0;
}

bool windows_dir::IsValidFileName(const char16_t* text, bool driveName) {
  if (!text) return false;
  // The tests run left to right, so a shorter text stops at its terminator before anything behind
  // it is read.
  if (driveName) return IsLetter(text[0]) && text[1] == u':' && text[2] == 0;
  std::size_t n = 0;
  for (; text[n]; ++n) {
    // Reaching a character at index 255 means the name has at least 256, one over the limit.
    if (n >= kMaxComponent) return false;
    const char16_t c = text[n];
    if (IsBadPathChar(c) || c == u'/' || c == u':' || c == u'\\') return false;
  }
  if (n == 0) return false;
  const std::u16string s(text, n);
  return s != u"." && s != u"..";
}

bool windows_dir::MakePath(const char16_t* name, std::u16string& out, bool allowStream) const {
  return NormalizeWindowsPath(path_, name, out, allowStream);
}

bool NormalizeWindowsPath(const std::u16string& base, const char16_t* name, std::u16string& out, bool allowStream) {
  // An empty name is refused; the directory itself is named by ".". Further on, `out` is written
  // only on success, and the work is done in `r`, so `out` may be the same string as `base`.
  if (!name || !*name) return false;
  std::u16string r;
  const char16_t* p = name;

  // The prefix.
  if (IsSep(p[0]) && IsSep(p[1]) && p[2] == u'?' && IsSep(p[3])) {
    const char16_t* q = p + 4;
    // "\\?\UNC\server\share" and "\\?\c:\x" lose the long prefix and come out as "\\server\share\"
    // and "C:\x\", the same as their short spellings. Other "\\?\" names keep it.
    if (Upper(q[0]) == u'U' && Upper(q[1]) == u'N' && Upper(q[2]) == u'C' && IsSep(q[3])) {
      r = u"\\\\";
      p = q + 4;
    } else if (IsLetter(q[0]) && q[1] == u':' && (IsSep(q[2]) || q[2] == 0)) {
      r = {Upper(q[0]), u':', u'\\'};
      p = q + 2;
    } else {
      r = u"\\\\?\\";
      p = q;
    }
  } else if (IsSep(p[0]) && IsSep(p[1])) {
    r = u"\\\\";
    p += 2;
  } else if (IsSep(p[0])) {
    // A single leading separator means the root of the base, so it fails where the base has none,
    // as in the drive list.
    const std::size_t root = WindowsRootLength(base);
    if (root == 0) return false;
    r = base.substr(0, root);
    p += 1;
  } else if (IsLetter(p[0]) && p[1] == u':') {
    // "C:x" is relative: with base "C:\dir\" it gives "C:\dir\x\", with a base on another drive
    // "C:\x\".
    if (!IsSep(p[2]) && !base.empty() && Upper(base[0]) == Upper(p[0])) r = base;
    else r = {Upper(p[0]), u':', u'\\'};
    p += 2;
  } else {
    r = base;
  }

  // The components.
  bool streamTaken = false;
  for (;;) {
    while (IsSep(*p)) {
      // Nothing may follow a stream name, not even a closing separator.
      if (streamTaken) return false;
      ++p;
    }
    if (*p == 0) break;
    std::u16string component;
    while (*p && !IsSep(*p) && *p != u':') {
      if (IsBadPathChar(*p)) return false;
      component.push_back(*p++);
    }
    if (*p == u':') {
      // A stream needs a full root before it: "\\server\share:x" is refused, because only
      // "\\server\" has been collected at that point.
      if (!allowStream || streamTaken || WindowsRootLength(r) == 0) return false;
      streamTaken = true;
      ++p;
      if (component.empty()) {
        // "dir\:stream": the stream of the directory named so far.
        if (*p == 0 || r.empty() || r.back() != u'\\') return false;
        // The ':' takes the place of the closing '\', so "C:\dir\:s" continues as "C:\dir:".
        r.back() = u':';
        continue;
      }
      if (component.size() > kMaxComponent || r.empty()) return false;
      r += component;
      r.push_back(u':');
      continue;
    }
    const bool ordinary = streamTaken;  // "." and ".." are names after a ':'
    if (!ordinary && component == u".") continue;
    if (!ordinary && component == u"..") {
      // The closing '\' goes first, so that the search finds the one before it: "C:\a\b\" becomes
      // "C:\a\". "C:\" and "\\server\" both end up empty, and ".." on the empty path changes
      // nothing.
      if (!r.empty()) r.pop_back();
      const std::size_t cut = r.find_last_of(u'\\');
      r = cut == std::u16string::npos ? std::u16string() : r.substr(0, cut + 1);
      if (r.size() < 3) r.clear();  // above a drive root: the drive list
      continue;
    }
    // In the drive list only a drive or network name can start a path, so "C:\..\x" fails here.
    if (component.size() > kMaxComponent || r.empty()) return false;
    r += component;
    r.push_back(u'\\');
  }
  // A prefix with no name behind it isn't a path.
  if (r == u"\\\\" || r == u"\\\\?\\") return false;
  out = std::move(r);
  return true;
}

i_dir* OpenPathDirOf(i_dir& directory, const char16_t*& path) {
  if (!path) {
    RecordFileError(directory, CORVANE_HERE, Msg::Id::FileOpenError);
    return nullptr;
  }
  const std::u16string text(path);
  // ':' also splits, so "C:x" opens "C:" and leaves "x". The separator stays with the head, which
  // keeps "\x" opening the root and not an empty name.
  const std::size_t last = text.find_last_of(u"\\/:");
  if (last == std::u16string::npos) return directory.OpenDir(u".");
  const std::u16string head = text.substr(0, last + 1);
  i_dir* d = directory.OpenDir(head.c_str());
  // `path` moves on to the last name only when the directory was opened; after a failure it still
  // points to the whole text.
  if (d) path += last + 1;
  return d;
}

i_dir* windows_dir::OpenPathDir(const char16_t*& path) { return OpenPathDirOf(*this, path); }

i_dir* windows_dir::OpenDir(const file_identifier* id) {
  // A null identifier or one of another class gives null here, and both are reported as an open
  // error.
  const auto* t = dynamic_cast<const the_identifier*>(id);
  if (!t) {
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileOpenError);
    return nullptr;
  }
  return OpenDir(t->Name());
}

void windows_dir::root_iterator::Next() {
  // The root is the only entry, so the first step already records the end; later steps leave that
  // error as it is.
  if (Failed()) return;
  RecordFileError(*this, CORVANE_HERE, Msg::Id::FileEndOfFile);
}

file_identifier* windows_dir::root_iterator::GetIdentifier() {
  if (Failed()) return nullptr;
  // The empty name stands for the root. When memory runs out the result is null without an error
  // being recorded here.
  return new (std::nothrow) the_identifier(u"", nullptr, 0);
}
