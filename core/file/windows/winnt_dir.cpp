/*
 * Carries out a directory object's operations through the Windows file API: entries are opened,
 * created, deleted, renamed, linked and secured, the volume is queried, and links are followed. A
 * typical operation turns the entry name into an extended-length path with MakeNtPath, runs the
 * system call inside RunInFrame, then clears the object's error or records one built from the last
 * error. That last error is the channel between these steps, so nothing that may overwrite it
 * belongs between a failed call and the building of its record. Volume queries that have a
 * fallback value go through FramedQuiet and leave the object's error alone.
 */
#include "core/file/windows/winnt_dir.h"

#include <unicode/uchar.h>

#include <cstring>
#include <functional>
#include <memory>
#include <new>

#include "core/file/control_blocks.h"
#include "core/file/windows/subst_token.h"
#include "core/platform/system/win_error.h"
#include "core/winex/named_fields.h"
#include "core/winex/winex.h"

// ---------------------------------------------------------------- errors and paths

Common::Error FilePathErrorFromWindows(const Common::ErrorLocation& where, const char* function,
                                       const std::u16string& path, Common::MessageId fallback) {
  // The code is read before anything else, since building the message and the record may make
  // system calls that overwrite it. Callers must come here straight from the failed call, or put
  // the code back first.
  const std::uint32_t code = Platform::GetLastError();
  const Common::MessageId id = FileMessageFromWindows(code, fallback);
  Common::Error e = Windows::MakeNamedFieldsError(where, id, FileText(id),
                                                  {Windows::NamedField::Narrow("function", function ? function : ""),
                                                   Windows::NamedField::Wide("path", path.c_str())},
                                                  "function,path,$module");
  // With a last error of 0 the record stands alone, without a Windows cause chained behind it.
  if (code != 0) e.AddWindowsError(static_cast<std::int32_t>(code));
  return e;
}

// Three cases, tested in this order because the prefixed form also starts with a backslash.
// "\\?\C:\a" stays as it is; "\\srv\share" loses one backslash and becomes "\\?\UNC\srv\share";
// "C:\a" becomes "\\?\C:\a".
std::u16string NtFormOf(const std::u16string& p) {
  if (p.rfind(u"\\\\?\\", 0) == 0) return p;
  if (p.size() >= 2 && p[0] == u'\\') return u"\\\\?\\UNC" + p.substr(1);
  return u"\\\\?\\" + p;
}

// MakePath ends its result with a separator, which is cut off here, so "C:\d\f\" gives
// "\\?\C:\d\f". `out` is written only on success.
bool winnt_dir::MakeNtPath(const char16_t* name, std::u16string& out, bool allowStream) const {
  std::u16string path;
  if (!MakePath(name, path, allowStream) || path.empty()) return false;
  path.pop_back();
  out = NtFormOf(path);
  return true;
}

// Borrows the path of a made-up entry "x" and cuts the letter off again: "\\?\C:\d\x" leaves
// "\\?\C:\d\". The result therefore keeps its trailing backslash, unlike the paths from
// MakeNtPath.
bool winnt_dir::GetNtDirPath(std::u16string& out) const {
  if (!MakeNtPath(u"x", out)) return false;
  out.pop_back();
  return true;
}

namespace {

// RunInFrame with an error of its own: a failed scope is not recorded anywhere.
int FramedQuiet(const std::u16string& path, const std::function<bool()>& call) {
  // The scope's error lands in this temporary object and goes with it; the caller learns of the
  // failure only through the result -1.
  file_object local;
  return RunInFrame(local, path, call);
}

// The self-relative descriptor a security source produces for new entries.
struct Produced {
  // The destructor hands the value back on each way out of the function that holds it, early
  // returns included. Such an object must outlive the system call that reads the descriptor.
  const security_source* source = nullptr;
  void* value = nullptr;
  ~Produced() {
    if (value && source->release) source->release(value);
  }
};

}  // namespace

// Returns 1 when the call succeeded, 0 when it failed with its code in the last error, and -1 when
// the scope could not be set up. For -1 the error is already recorded on `o`, so callers must
// build a record of their own only for 0.
int RunInFrame(file_object& o, const std::u16string& path, const std::function<bool()>& call) {
  bool ok = false;
  std::uint32_t code = 0;
  {
    TokenSubstitutionExecutor scope(path, o.error);
    if (o.Failed()) return -1;
    Windows::FsRedirectionGuard guard;
    ok = call();
    // The code is saved inside the block because the guard and the scope are undone at its end,
    // and their destructors may change the last error. It is put back once both are gone.
    if (!ok) code = Platform::GetLastError();
  }
  if (!ok) Platform::SetLastError(code);
  return ok ? 1 : 0;
}

// `path` changes only on success. No error is recorded on the object, because the callers continue
// with what they already have.
bool winnt_dir::GetVolumePath(std::u16string& path) {
  std::u16string dir;
  if (!GetNtDirPath(dir)) return false;
  std::u16string volume;
  if (FramedQuiet(dir, [&] { return WinFs::GetVolumePathNameW(dir.c_str(), &volume); }) != 1) return false;
  path = volume;
  return true;
}

// ---------------------------------------------------------------- opening

WinFs::Handle winnt_dir::OpenFile(const char16_t* name, const security_source* security, std::uint32_t access,
                                  std::uint32_t shareMode, std::uint32_t disposition, std::uint32_t flags) {
  // Only the create-always disposition is reported as a failed creation; with any other one, a
  // failure counts as a failed open.
  const bool creating = disposition == WinFs::kCreateAlways;
  std::u16string path;
  if (!MakeNtPath(name, path, true)) {
    RecordFileError(*this, CORVANE_HERE, creating ? Msg::Id::FileCreateError : Msg::Id::FileOpenError);
    return WinFs::kInvalidHandle;
  }
  Produced attributes{security, nullptr};
  // The descriptor is made and checked before the system is asked for the file, so a refusal here
  // has not yet created or emptied anything.
  if (security && security->produce) {
    attributes.value = security->produce(security);
    if (!attributes.value) {
      RecordFileError(*this, CORVANE_HERE, Msg::Id::FileNoMemory);
      return WinFs::kInvalidHandle;
    }
    if (security->usable && !security->usable(attributes.value)) {
      RecordFileError(*this, CORVANE_HERE, Msg::Id::FileAccessDenied);
      return WinFs::kInvalidHandle;
    }
  }
  WinFs::Handle h = WinFs::kInvalidHandle;
  const int r = RunInFrame(*this, path, [&] {
    h = WinFs::CreateFileW(path.c_str(), access, shareMode, disposition, flags);
    return h != WinFs::kInvalidHandle;
  });
  if (r < 0) return WinFs::kInvalidHandle;
  if (r == 0) {
    // The function name in the record tells the cases apart for the reader of the error; the
    // system call behind them is CreateFileW each time.
    if (creating)
      SetError(FilePathErrorFromWindows(CORVANE_HERE,
                                        (flags & WinFs::kFlagNoBuffering) ? "CreateFileNoCacheW" : "CreateFileW", path,
                                        Msg::Id::FileCreateError));
    else
      SetError(FilePathErrorFromWindows(CORVANE_HERE, "OpenFileW", path, Msg::Id::FileOpenError));
    return WinFs::kInvalidHandle;
  }
  return h;
}

// Makes the object from the path alone, without checking here that the directory exists; a missing
// one shows up in later operations. The caller owns the result. The path goes in without the
// "\\?\" prefix but with its trailing separator, so entry names can be appended directly.
win32_dir* winnt_dir::OpenWin32Dir(const char16_t* name) {
  std::u16string path;
  if (!MakePath(name, path, false)) {
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileOpenError);
    return nullptr;
  }
  auto* d = new (std::nothrow) winnt_dir(path);
  if (!d) {
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileNoMemory);
    return nullptr;
  }
  ClearError();
  return d;
}

// Watches the directory itself but not its subdirectories (the `false` argument) for changes of
// names, sizes and write times. The caller owns the returned handle.
WinFs::Handle winnt_dir::OpenNotification() {
  std::u16string path;
  if (!GetNtDirPath(path)) {
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileOpenError);
    return WinFs::kInvalidHandle;
  }
  WinFs::Handle h = WinFs::kInvalidHandle;
  const int r = RunInFrame(*this, path, [&] {
    h = WinFs::FindFirstChangeNotificationW(
        path.c_str(), false,
        WinFs::kNotifyFileName | WinFs::kNotifyDirName | WinFs::kNotifySize | WinFs::kNotifyLastWrite);
    return h != WinFs::kInvalidHandle;
  });
  // Only 0 needs a record here. For -1 RunInFrame has already stored the scope's error, which a
  // second record would replace.
  if (r == 0)
    SetError(FilePathErrorFromWindows(CORVANE_HERE, "FindFirstChangeNotificationW", path, Msg::Id::FileOpenError));
  if (r != 1) return WinFs::kInvalidHandle;
  ClearError();
  return h;
}

i_dir* winnt_dir::OpenSpecialDir(int which) {
  // Just the temporary directory is handled here; other values go to the base class. The system's
  // path is normalized against an empty base and then opened like any other directory.
  if (which != 149) return win32_dir::OpenSpecialDir(which);
  std::u16string temp;
  if (!WinFs::GetTempPathW(&temp)) {
    SetError(FileErrorFromWindows(CORVANE_HERE, "GetTempPathW", Msg::Id::FileOpenError));
    return nullptr;
  }
  std::u16string path;
  if (!NormalizeWindowsPath(std::u16string(), temp.c_str(), path, false)) {
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileOpenError);
    return nullptr;
  }
  return OpenWin32Dir(path.c_str());
}

// ---------------------------------------------------------------- entries

void winnt_dir::Remove(const char16_t* name) {
  std::u16string path;
  if (!MakeNtPath(name, path)) {
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileDeleteError);
    return;
  }
  const int r = RunInFrame(*this, path, [&] { return WinFs::DeleteFileW(path.c_str()); });
  if (r < 0) return;
  if (r == 1) {
    ClearError();
    return;
  }
  SetError(FilePathErrorFromWindows(CORVANE_HERE, "DeleteFileW", path, Msg::Id::FileDeleteError));
  // Only access denied is worth a second look; other failures keep the record just made.
  if (LastError().GetCode() != Msg::Id::FileAccessDenied) return;
  // Access denied may also mean the entry is not there (a dangling link, a
  // name that only exists for the system): look once more.
  const WinFs::Handle h = WinFs::CreateFileW(path.c_str(), WinFs::kDelete, WinFs::kShareRead | WinFs::kShareWrite,
                                             WinFs::kOpenExisting, WinFs::kFlagOpenReparsePoint);
  if (h != WinFs::kInvalidHandle) {
    WinFs::CloseHandle(h);  // The probe handle is gone either way; the access-denied error stands.
    return;
  }
  // Only a clear "not found" from the probe replaces the access-denied error. If the probe fails
  // for another reason, the first error stays.
  if (Platform::GetLastError() != WinFs::Err::kFileNotFound) return;
  Common::Error cause;
  if (Common::ErrorRecord* head = LastError().Head(); head && head->cause) {
    // The Windows cause of the failed delete moves over to the new record. It needs a reference of
    // its own, because Adopt takes one over and SetError drops the old record that holds the
    // other.
    Common::AddRef(head->cause);
    cause = Common::Error::Adopt(head->cause);
  }
  Common::Error notFound = MakeFileError(CORVANE_HERE, Msg::Id::FileNotFound);
  if (!cause.IsEmpty()) notFound.AddError(cause);
  SetError(notFound);
}

void winnt_dir::RemoveDir(const char16_t* name) {
  std::u16string path;
  if (!MakeNtPath(name, path)) {
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileDeleteError);
    return;
  }
  const int r = RunInFrame(*this, path, [&] { return WinFs::RemoveDirectoryW(path.c_str()); });
  if (r == 1)
    ClearError();
  else if (r == 0)
    SetError(FilePathErrorFromWindows(CORVANE_HERE, "RemoveDirectoryW", path, Msg::Id::FileDeleteError));
}

// Does by hand what RunInFrame does, because the impersonation scope has to cover two paths,
// source and destination. As there, the last error is saved before the scope ends and put back
// before the record is built.
void winnt_dir::Rename(const char16_t* oldName, const char16_t* newName) {
  std::u16string from, to;
  if (!MakeNtPath(oldName, from) || !MakeNtPath(newName, to)) {
    Common::Error e = MakeFileError(CORVANE_HERE, Msg::Id::FileRenameError);
    // No system call has run at this point, so the cause is supplied explicitly instead of being
    // read from the last error.
    e.AddWindowsError(static_cast<std::int32_t>(WinFs::Err::kInvalidName));
    SetError(e);
    return;
  }
  bool ok = false;
  std::uint32_t code = 0;
  {
    TokenSubstitutionExecutor scope(from, to, error);
    if (Failed()) return;
    Windows::FsRedirectionGuard guard;
    ok = WinFs::MoveFileW(from.c_str(), to.c_str());
    if (!ok) code = Platform::GetLastError();
  }
  if (ok) {
    ClearError();
    return;
  }
  Platform::SetLastError(code);
  SetError(FilePathErrorFromWindows(CORVANE_HERE, "MoveFileW", from, Msg::Id::FileRenameError));
  // "Exists" may mean that the new name matches only the generated short name of another entry. In
  // that case the rename is tried again with that entry moved aside, and success wipes the error
  // recorded above.
  if (!LastError().FindCode(Msg::Id::FileExists).IsEmpty() && RenameOverShortName(from, to, newName)) ClearError();
}

// Example: the directory holds "Long file name.txt" with the short name "LONGFI~1.TXT", and
// another entry is to be renamed to "LONGFI~1.TXT". The holder is parked under another name, which
// frees the short name, the rename is repeated, and the holder then returns to its long name.
bool winnt_dir::RenameOverShortName(const std::u16string& oldPath, const std::u16string& newPath,
                                    const char16_t* newName) {
  WinFs::FindData found;
  const WinFs::Handle search = WinFs::FindFirstFileW(newPath.c_str(), &found);
  if (search == WinFs::kInvalidHandle) return false;
  WinFs::FindClose(search);  // The search is gone either way.
  // The search matches long and short names alike, so the match is checked. If the long name
  // equals the new name, the collision is real and nothing may be moved. Both comparisons are
  // exact, including upper and lower case.
  if (!newName || found.shortName != newName || found.name == newName) return false;
  const std::u16string entry = NtFormOf(path_ + found.name);
  const std::u16string parking = NtFormOf(path_ + u"_vtq_temp");
  // If parking fails, for instance because the parking name is taken, nothing has changed yet and
  // the original error stands.
  if (!WinFs::MoveFileW(entry.c_str(), parking.c_str())) return false;
  const bool renamed = WinFs::MoveFileW(oldPath.c_str(), newPath.c_str());
  // The parked entry comes back under its long name with a fresh short name;
  // when that fails it stays under the parking name.
  WinFs::MoveFileW(parking.c_str(), entry.c_str());
  return renamed;
}

// The new name comes first and the existing entry second, the reverse of Rename. A failure is
// recorded with the path of the new link.
void winnt_dir::CreateHardLink(const char16_t* newName, const char16_t* existing) {
  std::u16string link, target;
  if (!MakeNtPath(newName, link) || !MakeNtPath(existing, target)) {
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileCreateError);
    return;
  }
  if (WinFs::CreateHardLinkW(link.c_str(), target.c_str()))
    ClearError();
  else
    SetError(FilePathErrorFromWindows(CORVANE_HERE, "CreateHardLinkW", link, Msg::Id::FileCreateError));
}

// Builds the mount-point reparse buffer: 8 bytes of header, four 16-bit offsets and lengths, then
// both names, each with a terminating zero. For "\\?\C:\t" and "C:\t", s is 8 and p is 4, so the
// total is 20 + 2 * 12 = 44 bytes. The fields are 16 bits wide, so the caller must limit the size
// beforehand.
std::vector<std::uint8_t> BuildJunctionData(const std::u16string& ntTarget, const std::u16string& printName) {
  std::u16string substitute = ntTarget;
  if (substitute.size() >= 2) substitute[1] = u'?';  // \\?\C:\t becomes \??\C:\t
  const std::size_t s = substitute.size(), p = printName.size();
  const std::size_t total = 20 + 2 * (s + p);
  std::vector<std::uint8_t> b(total, 0);
  auto put16 = [&](std::size_t at, std::size_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
  };
  const std::uint32_t tag = WinFs::kTagMountPoint;
  std::memcpy(b.data(), &tag, 4);
  // The stored length leaves out the 8-byte header: 36 in the example of 44 bytes. Name offsets
  // count from byte 16 and name lengths exclude the terminators, so the example stores 0 and 16
  // for the substitute name, then 18 and 8 for the print name.
  put16(4, total - 8);
  put16(8, 0);
  put16(10, 2 * s);
  put16(12, 2 * s + 2);
  put16(14, 2 * p);
  for (std::size_t i = 0; i < s; ++i) put16(16 + 2 * i, substitute[i]);
  for (std::size_t i = 0; i < p; ++i) put16(18 + 2 * s + 2 * i, printName[i]);
  return b;
}

// The link made here is a junction: a directory carrying a mount-point reparse tag. The target
// needs two forms, the prefixed one for the system and the plain one for display. The last two
// parameters are ignored.
void winnt_dir::CreateSymLink(const char16_t* name, const char16_t* target, std::uint32_t, std::uint32_t) {
  std::u16string link, ntTarget, print;
  if (!MakeNtPath(name, link) || !MakeNtPath(target, ntTarget) || !MakePath(target, print, false)) {
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileCreateError);
    return;
  }
  // Three characters mean a root such as "C:\". MakeNtPath has cut its backslash, leaving
  // "\\?\C:", which would not name the root directory, so it is added again. For other targets the
  // print name loses its trailing separator to match.
  if (print.size() == 3)
    ntTarget.push_back(u'\\');  // a drive root keeps its separator
  else
    print.pop_back();
  // Same sum as in BuildJunctionData. Checking it before the directory is created means an
  // oversized target leaves no trace on disk.
  if (20 + 2 * (ntTarget.size() + print.size()) > WinFs::kMaxReparseBuffer) {
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileCreateError);
    return;
  }
  const std::vector<std::uint8_t> data = BuildJunctionData(ntTarget, print);
  // Doubles as the success flag: null after the steps means that none failed, otherwise it names
  // the step for the error record.
  const char* failed = nullptr;
  const int r = RunInFrame(*this, link, [&] {
    // A directory that already exists is accepted and gets the reparse data.
    if (!WinFs::CreateDirectoryW(link.c_str()) && Platform::GetLastError() != WinFs::Err::kAlreadyExists) {
      failed = "CreateDirectoryW";
      return false;
    }
    // Directories can be opened only with backup semantics. The reparse flag opens the link
    // itself, so an existing junction is changed rather than the directory it points to.
    const WinFs::Handle h = WinFs::CreateFileW(link.c_str(), WinFs::kGenericWrite, 0, WinFs::kOpenExisting,
                                               WinFs::kFlagBackupSemantics | WinFs::kFlagOpenReparsePoint);
    if (h == WinFs::kInvalidHandle) {
      failed = "OpenDirectoryW";
    } else {
      std::uint32_t returned = 0;
      if (!WinFs::DeviceIoControl(h, WinFs::kFsctlSetReparsePoint, data.data(), static_cast<std::uint32_t>(data.size()),
                                  nullptr, 0, &returned))
        failed = "FSCTL_SET_REPARSE_POINT";
      // CloseHandle may overwrite the last error, so the code of the control call is carried
      // across it. The cleanup below does the same around RemoveDirectoryW.
      const std::uint32_t code = Platform::GetLastError();
      WinFs::CloseHandle(h);  // The handle is gone either way.
      Platform::SetLastError(code);
    }
    if (!failed) return true;
    // Leave nothing behind: the directory goes when it is (still) empty.
    const std::uint32_t code = Platform::GetLastError();
    WinFs::RemoveDirectoryW(link.c_str());
    Platform::SetLastError(code);
    return false;
  });
  if (r == 1)
    ClearError();
  else if (r == 0)
    SetError(FilePathErrorFromWindows(CORVANE_HERE, failed, link, Msg::Id::FileCreateError));
}

namespace {

// The DACL of a security source's descriptor applied to `path`; false with the
// last error set.
bool ApplySourceSecurity(const std::u16string& path, void* value) {
  // The cast is unchecked: a source's `produce` must return a pointer to a byte vector holding the
  // self-relative descriptor. Only the DACL part is applied; owner and group stay as they are.
  const auto* descriptor = static_cast<const std::vector<std::uint8_t>*>(value);
  return WinFs::SetFileSecurityW(path.c_str(), WinFs::kDaclSecurity, descriptor ? descriptor->data() : nullptr,
                                 descriptor ? static_cast<std::uint32_t>(descriptor->size()) : 0);
}

// Makes the caller's security attributes for an entry that is created or
// changed: false, with the error recorded on `dir`, when they cannot be made
// or the caller may not use them.
bool ProduceSecurity(file_object& dir, const security_source* security, Produced& attributes) {
  // No source is not a failure: the value stays null, and the callers read that as "no descriptor
  // given".
  if (!security || !security->produce) return true;
  attributes.value = security->produce(security);
  if (!attributes.value) {
    RecordFileError(dir, CORVANE_HERE, Msg::Id::FileNoMemory);
    return false;
  }
  if (security->usable && !security->usable(attributes.value)) {
    // No system call has failed here, so the code is set by hand for FileErrorFromWindows to pick
    // up as the cause.
    Platform::SetLastError(WinFs::Err::kAccessDenied);
    dir.SetError(FileErrorFromWindows(CORVANE_HERE, "GetSecurityAttributes", Msg::Id::FileAccessDenied));
    return false;
  }
  return true;
}

}  // namespace

// Works in two steps within one frame: the directory is created, then the DACL is applied if a
// descriptor was made. `failed` starts with the first step's name and changes only when the second
// one fails, so the record names the right call.
void winnt_dir::CreateDir(const char16_t* name, const security_source* security) {
  std::u16string path;
  if (!MakeNtPath(name, path)) {
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileCreateError);
    return;
  }
  Produced attributes{security, nullptr};
  if (!ProduceSecurity(*this, security, attributes)) return;
  const char* failed = "CreateDirectoryW";
  const int r = RunInFrame(*this, path, [&] {
    if (!WinFs::CreateDirectoryW(path.c_str())) return false;
    if (attributes.value && !ApplySourceSecurity(path, attributes.value)) {
      failed = "SetFileSecurityW";
      return false;
    }
    return true;
  });
  if (r == 1)
    ClearError();
  else if (r == 0)
    SetError(FilePathErrorFromWindows(CORVANE_HERE, failed, path, Msg::Id::FileCreateError));
}

void winnt_dir::SetAccessRights(const char16_t* name, const void* securitySource) {
  // The untyped pointer must be null or point to a security_source; nothing here can check it.
  const auto* security = static_cast<const security_source*>(securitySource);
  std::u16string path;
  if (!MakeNtPath(name, path)) {
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileCreateError);
    return;
  }
  Produced attributes{security, nullptr};
  if (!ProduceSecurity(*this, security, attributes)) return;
  // Without a source the DACL goes: a descriptor without one grants everybody access.
  static const std::vector<std::uint8_t> kNoDacl = {1, 0, 0x00, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // The constant is not stored in `attributes`, so the destructor never passes it to a source's
  // release. Casting away const is harmless, since ApplySourceSecurity only reads the bytes.
  void* value = attributes.value ? attributes.value : const_cast<std::vector<std::uint8_t>*>(&kNoDacl);
  const int r = RunInFrame(*this, path, [&] { return ApplySourceSecurity(path, value); });
  if (r == 1)
    ClearError();
  else if (r == 0)
    SetError(FilePathErrorFromWindows(CORVANE_HERE, "SetFileSecurityW", path, Msg::Id::FileWriteError));
}

void winnt_dir::SetDOSAttributes(const char16_t* name, std::uint32_t attributes) {
  std::u16string path;
  if (!MakeNtPath(name, path)) {
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileCreateError);
    return;
  }
  // The value replaces the entry's settable attributes as a whole, so a caller changing one flag
  // must pass the others along.
  const int r = RunInFrame(*this, path, [&] { return WinFs::SetFileAttributesW(path.c_str(), attributes); });
  if (r == 1)
    ClearError();
  else if (r == 0)
    SetError(FilePathErrorFromWindows(CORVANE_HERE, "SetFileAttributesW", path, Msg::Id::FileWriteError));
}

// ---------------------------------------------------------------- volumes

int winnt_dir::GetDriveType() {
  std::u16string path;
  if (!GetNtDirPath(path)) return FileType::kUnknownDrive;
  std::uint32_t type = WinFs::kDriveUnknown;
  // The callback returns true whatever type it gets, so a negative result can only come from the
  // impersonation scope.
  if (FramedQuiet(path, [&] {
        type = WinFs::GetDriveTypeW(path.c_str());
        return true;
      }) < 0)
    return 132;  // a network path whose logon failed
  // The system expects a volume root and may give this answer for a directory below one. The
  // question is then repeated for the root of the volume that holds the directory; if that root is
  // not found, the first answer is used.
  if (type == WinFs::kDriveNoRootDir) {
    std::u16string volume;
    if (GetVolumePath(volume)) type = WinFs::GetDriveTypeW(volume.c_str());
  }
  return FileTypeOfDriveType(type);
}

void winnt_dir::GetDriveSize(std::uint64_t* total, std::uint64_t* free, std::uint64_t* available) {
  // The outputs are zeroed first, so after a failure callers see 0 and not old values. Each
  // pointer may be null.
  if (total) *total = 0;
  if (free) *free = 0;
  if (available) *available = 0;
  std::u16string path;
  if (!GetNtDirPath(path)) {
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileReadError);
    return;
  }
  std::uint64_t t = 0, f = 0, a = 0;
  // The system's order is available, total, free. Available is what the calling user may still use
  // and can be below free when quotas apply.
  const int r = RunInFrame(*this, path, [&] { return WinFs::GetDiskFreeSpaceExW(path.c_str(), &a, &t, &f); });
  if (r == 0) {
    SetError(FilePathErrorFromWindows(CORVANE_HERE, "GetDiskFreeSpaceExW", path, Msg::Id::FileReadError));
    return;
  }
  if (r < 0) return;
  if (total) *total = t;
  if (free) *free = f;
  if (available) *available = a;
  ClearError();
}

void winnt_dir::GetVolumeLabel(char16_t* buffer, std::uint32_t size) {
  // `size` counts characters including the terminator. The buffer is emptied first, so it holds a
  // valid string even after a failure.
  if (buffer && size) buffer[0] = 0;
  std::u16string path;
  if (!GetNtDirPath(path)) {
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileNotSupported);
    return;
  }
  std::u16string label;
  const int r = RunInFrame(
      *this, path, [&] { return WinFs::GetVolumeInformationW(path.c_str(), &label, nullptr, nullptr, nullptr); });
  if (r == 0) SetError(FilePathErrorFromWindows(CORVANE_HERE, "GetVolumeInformationW", path, Msg::Id::FileReadError));
  if (r != 1) return;
  if (buffer && size) {
    // One place is kept for the terminator: with size 4, the label "BACKUP" is cut to "BAC".
    const std::size_t n = std::min<std::size_t>(label.size(), size - 1);
    std::memcpy(buffer, label.data(), n * sizeof(char16_t));
    buffer[n] = 0;
  }
  ClearError();
}

std::uint32_t winnt_dir::GetSectorSize() {
  // 512 is the answer whenever the volume cannot be asked, so callers never get 0 and no error is
  // recorded.
  sectorSize_ = 512;
  std::u16string path;
  if (!GetNtDirPath(path)) return sectorSize_;
  std::uint32_t spc = 0, bps = 0, freeClusters = 0, clusters = 0;
  auto ask = [&](const std::u16string& p) {
    return FramedQuiet(p, [&] { return WinFs::GetDiskFreeSpaceW(p.c_str(), &spc, &bps, &freeClusters, &clusters); });
  };
  int r = ask(path);
  // The system answers this query only for a volume root. For a directory further down it reports
  // "not root", and the root found by GetVolumePath is asked instead.
  if (r == 0 && Platform::GetLastError() == WinFs::Err::kDirNotRoot) {
    std::u16string volume;
    if (GetVolumePath(volume)) r = ask(volume);
  }
  if (r == 1 && bps) sectorSize_ = bps;
  return sectorSize_;
}

// Compares `n` UTF-16 units without regard to case; both buffers must hold at least that many. The
// exact comparison comes first to spare equal names the case mapping. Mapping is one unit to one
// unit, so "ß" does not equal "SS", and characters stored as surrogate pairs must match exactly.
bool winnt_dir::NamesEqual(const char16_t* a, const char16_t* b, std::size_t n) {
  if (std::memcmp(a, b, n * sizeof(char16_t)) == 0) return true;
  for (std::size_t i = 0; i < n; ++i)
    if (u_toupper(a[i]) != u_toupper(b[i])) return false;
  return true;
}

// Orders by the upper-case form, so "a.txt" and "A.TXT" give 0. When one name is the start of the
// other, the shorter comes first: "ab" before "ABC". A null identifier, or one of another type,
// counts as an empty name and sorts before non-empty names.
int winnt_dir::CompareIdentifiers(const file_identifier* a, const file_identifier* b) {
  const auto* x = dynamic_cast<const the_identifier*>(a);
  const auto* y = dynamic_cast<const the_identifier*>(b);
  const std::u16string s = x ? x->Name() : u"", t = y ? y->Name() : u"";
  for (std::size_t i = 0; i < s.size() && i < t.size(); ++i) {
    const UChar32 c = u_toupper(s[i]), d = u_toupper(t[i]);
    if (c != d) return c < d ? -1 : 1;
  }
  return s.size() == t.size() ? 0 : s.size() < t.size() ? -1 : 1;
}

// ---------------------------------------------------------------- links

void winnt_dir::ResolveSymLinks(std::pair<i_dir*, file_identifier*>& result, const file_identifier* item,
                                std::uint32_t flags) {
  // The first pass asks whether the item is a link, the second whether this directory is one; the
  // first link found decides. The pair stays empty when the target cannot be opened. On success
  // both pointers pass to the caller.
  result = {nullptr, nullptr};
  for (int pass = 0; pass < 2; ++pass) {
    const bool entry = pass == 0;
    if (entry && !item) continue;
    std::unique_ptr<i_dir::iterator> it(entry ? GetIterator(item) : GetSelfIterator());
    if (!it) continue;
    const std::u16string target = it->SymbolicLinkTarget();
    it.reset();
    if (target.empty()) continue;
    if (entry) {
      // `rest` points into `target`, which must therefore stay alive and unchanged until the
      // identifier has been built from it.
      const char16_t* rest = target.c_str();
      i_dir* d = OpenPathDir(rest);
      if (!d) return;
      auto* id = new (std::nothrow) the_identifier(rest, nullptr, 0);
      if (!id) {
        delete d;
        RecordFileError(*this, CORVANE_HERE, Msg::Id::FileNoMemory);
        return;
      }
      result = {d, id};
      return;
    }
    i_dir* d = OpenDir(target.c_str());
    if (!d) return;
    // When the directory is the link, the item keeps its name and is looked for in the target
    // directory, hence the clone. Without an item the second pointer stays null, which is a valid
    // result and not a failure.
    file_identifier* clone = nullptr;
    if (item && !(clone = item->Clone())) {
      delete d;
      RecordFileError(*this, CORVANE_HERE, Msg::Id::FileNoMemory);
      return;
    }
    result = {d, clone};
    return;
  }
  // Reached only when neither the item nor the directory gave a link target; the base class then
  // decides the result.
  i_dir::ResolveSymLinks(result, item, flags);
}
