// The control codes of the NT directories: entry times, pending renames,
// compression, encryption, the volume's file-system name and the security
// parts of an entry, and the entry backup and restore with the system's
// backup functions.
#include <cstring>

#include "core/file/control_blocks.h"
#include "core/file/windows/subst_token.h"
#include "core/file/windows/win32_file.h"
#include "core/file/windows/winnt_backup.h"
#include "core/file/windows/winnt_dir.h"
#include "core/file/windows/winnt_usn.h"
#include "core/platform/system/win_error.h"
#include "core/winex/winex.h"

namespace {

// Callers build their error before they call this, because the error is taken from the thread's
// last Windows error and closing a handle may change it.
void CloseQuietly(WinFs::Handle h) {
  WinFs::CloseHandle(h);  // The handle is gone either way.
}

}  // namespace

// The code alone decides which block type a handler casts to, and the casts are static. A caller
// must therefore pair each code with its own block type, and a new code needs a case here before a
// handler can see its block. A null block and unlisted codes go to win32_dir.
void winnt_dir::IOCTL(ControlBlock* control) {
  if (!control) {
    win32_dir::IOCTL(control);
    return;
  }
  switch (control->code) {
    case ControlCode::kSetEntryTimes: IoctlSetTimes(control); return;
    case ControlCode::kPendingRename: IoctlPendingRename(control); return;
    case ControlCode::kCompression: IoctlCompression(control); return;
    case ControlCode::kEncryption: IoctlEncryption(control); return;
    case ControlCode::kFileSystemType: IoctlFileSystemType(control); return;
    case ControlCode::kSetRawSecurity: IoctlSetSecurity(control); return;
    case ControlCode::kBackup: IoctlBackup(control); return;
    case ControlCode::kRestore: IoctlRestore(control); return;
    case ControlCode::kUsnJournal: IoctlUsnJournal(control); return;
    case ControlCode::kFileRecordReader: IoctlFileRecordReader(control); return;
    case ControlCode::kSetShortName:
      // Setting a short name needs a system function that does not exist here.
      RecordFileError(*this, CORVANE_HERE, Msg::Id::FileNotSupported);
      return;
    default: win32_dir::IOCTL(control);
  }
}

void winnt_dir::IoctlSetTimes(ControlBlock* control) {
  auto* b = static_cast<EntryTimesBlock*>(control);
  std::u16string path;
  if (!MakeNtPath(b->name, path)) {
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileOpenError);
    return;
  }
  WinFs::Handle h = WinFs::kInvalidHandle;
  const int r = OpenForTimes(path, h);
  // Only r == 0 is turned into an error here. With -1 RunInFrame has already stored the scope's
  // error, which must not be overwritten, so the next line just leaves.
  if (r == 0) SetError(FilePathErrorFromWindows(CORVANE_HERE, "OpenFileW", path, Msg::Id::FileOpenError));
  if (r != 1) return;
  // The block holds milliseconds and SetFileTime wants FILETIME values. Its argument order is
  // creation, access, write, which differs from the order of these variables.
  const std::uint64_t write = FiletimeFromMs(b->times.modification), creation = FiletimeFromMs(b->times.creation),
                      access = FiletimeFromMs(b->times.access);
  if (WinFs::SetFileTime(h, &creation, &access, &write))
    ClearError();
  else
    SetError(FileErrorFromWindows(CORVANE_HERE, "SetFileTime", Msg::Id::FileWriteError));
  CloseQuietly(h);
}

int winnt_dir::OpenForTimes(const std::u16string& path, WinFs::Handle& h) {
  return RunInFrame(*this, path, [&] {
    // Backup semantics let CreateFileW open a directory as well as a file. The reparse flag opens
    // a link itself, so the times land on the link and not on its target.
    h = WinFs::CreateFileW(path.c_str(), WinFs::kFileWriteAttributes, 0, WinFs::kOpenExisting,
                           WinFs::kFlagBackupSemantics | WinFs::kFlagOpenReparsePoint);
    return h != WinFs::kInvalidHandle;
  });
}

void winnt_dir::IoctlPendingRename(ControlBlock* control) {
  auto* b = static_cast<PendingRenameBlock*>(control);
  std::u16string from, to;
  if (!MakePath(b->source, from, false) || from.empty() || from[0] == u'\\' ||
      (b->target && (!MakePath(b->target, to, false) || to.empty() || to[0] == u'\\'))) {
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileRenameError);
    return;
  }
  from.pop_back();
  if (!to.empty()) to.pop_back();
  bool ok = false;
  {
    Windows::FsRedirectionGuard guard;
    // A null target is passed on as null, which in the Windows contract asks for the source to be
    // deleted at the restart. An empty `to` therefore means "no target" and is not trimmed above.
    ok = WinFs::MoveFileExW(from.c_str(), b->target ? to.c_str() : nullptr, WinFs::kMoveDelayUntilReboot);
  }
  // The stand-in refuses renames at the next restart: this system never
  // restarts the machine, so the promise would never be kept.
  if (ok)
    ClearError();
  else
    SetError(FilePathErrorFromWindows(CORVANE_HERE, "MoveFileExW", from, Msg::Id::FileRenameError));
}

// Works on the directory itself, as the block carries no entry name. The handle is opened for
// reading and writing because Windows demands both rights for changing the compression state.
void winnt_dir::IoctlCompression(ControlBlock* control) {
  auto* b = static_cast<CompressionBlock*>(control);
  std::u16string path;
  if (!GetNtDirPath(path)) {
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileOpenError);
    return;
  }
  WinFs::Handle h = WinFs::kInvalidHandle;
  const int r = RunInFrame(*this, path, [&] {
    h = WinFs::CreateFileW(path.c_str(), WinFs::kGenericRead | WinFs::kGenericWrite,
                           WinFs::kShareRead | WinFs::kShareWrite, WinFs::kOpenExisting,
                           WinFs::kFlagBackupSemantics | WinFs::kFlagOpenReparsePoint);
    return h != WinFs::kInvalidHandle;
  });
  if (r == 0) SetError(FilePathErrorFromWindows(CORVANE_HERE, "OpenFileW", path, Msg::Id::FileOpenError));
  if (r != 1) return;
  win32_file directory(h);  // closes the handle
  directory.SetCompressAttributes(b->compress != 0);
  // The outcome moves from the file object to the directory whether the call worked or not, so no
  // separate ClearError is needed.
  SetError(directory.TakeError());
}

void winnt_dir::IoctlEncryption(ControlBlock* control) {
  auto* b = static_cast<EncryptionBlock*>(control);
  std::u16string path;
  if (!MakeNtPath(b->name, path)) {
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileOpenError);
    return;
  }
  // The callback returns false each time, so r is 0 or -1 and this code ends in an error. The path
  // is still built and the scope still entered first, so a bad name or a scope failure is reported
  // ahead of "not supported".
  const int r = RunInFrame(*this, path, [&] {
    // The host has no file encryption of the system's kind.
    Platform::SetLastError(WinFs::Err::kNotSupported);
    return false;
  });
  if (r == 0)
    SetError(FilePathErrorFromWindows(CORVANE_HERE, b->encrypt ? "EncryptFileW" : "DecryptFileW", path,
                                      Msg::Id::FileAccessDenied));
}

void winnt_dir::IoctlFileSystemType(ControlBlock* control) {
  auto* b = static_cast<FileSystemTypeBlock*>(control);
  // The text is emptied first so that each early return leaves the caller an empty string and not
  // old contents.
  b->text[0] = 0;
  std::u16string path;
  if (!GetNtDirPath(path)) {
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileOpenError);
    return;
  }
  std::u16string name;
  // The lambda holds `path` by reference. When GetVolumePath replaces the path below, the second
  // run asks about the volume without a new lambda.
  auto ask = [&] { return WinFs::GetVolumeInformationW(path.c_str(), nullptr, nullptr, nullptr, &name); };
  int r = RunInFrame(*this, path, ask);
  // GetVolumeInformationW accepts just the root of a volume. For a deeper directory it fails with
  // kDirNotRoot, and the question is repeated once for the mount point. Other failures are
  // reported for the original path.
  if (r == 0 && Platform::GetLastError() == WinFs::Err::kDirNotRoot) {
    if (!GetVolumePath(path)) {
      RecordFileError(*this, CORVANE_HERE, Msg::Id::FileOpenError);
      return;
    }
    r = RunInFrame(*this, path, ask);
  }
  if (r == 0) SetError(FilePathErrorFromWindows(CORVANE_HERE, "GetVolumeInformationW", path, Msg::Id::FileOpenError));
  if (r != 1) return;
  // At most 63 characters are copied, which leaves a place for the closing zero: a name of 70
  // characters is cut to 63 and the zero goes to text[63].
  const std::size_t n = std::min<std::size_t>(name.size(), 63);
  std::memcpy(b->text, name.data(), n * sizeof(char16_t));
  b->text[n] = 0;
  ClearError();
}

void winnt_dir::IoctlSetSecurity(ControlBlock* control) {
  auto* b = static_cast<SetRawSecurityBlock*>(control);
  std::u16string path;
  if (!MakeNtPath(b->name, path)) {
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileCreateError);
    return;
  }
  SecurityParts parts;
  // Every length must lie inside the block the caller gave.
  if ((!b->data && b->length) ||
      !parts.Parse(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(b->data), b->data ? b->length : 0))) {
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileInvalidArgument);
    return;
  }
  std::uint32_t firstFailure = 0;
  const int r = RunInFrame(*this, path, [&] {
    // Every part is applied; the first failure is reported afterwards.
    for (int i = 0; i < 4; ++i) {
      // An absent part leaves that part of the entry's security as it is.
      if (parts.part[i].empty()) continue;
      if (!WinFs::SetFileSecurityW(path.c_str(), SecurityParts::kOrder[i], parts.part[i].data(),
                                   static_cast<std::uint32_t>(parts.part[i].size())) &&
          firstFailure == 0)
        firstFailure = Platform::GetLastError();
    }
    // Later calls may have changed the thread's last error, so the first failure is put back for
    // the error built below. If the DACL fails with 5 and the owner with 1307, the report carries
    // 5.
    if (firstFailure) Platform::SetLastError(firstFailure);
    return firstFailure == 0;
  });
  if (r == 1)
    ClearError();
  else if (r == 0)
    SetError(FilePathErrorFromWindows(CORVANE_HERE, "SetFileSecurityW", path, Msg::Id::FileWriteError));
}

void winnt_dir::IoctlBackup(ControlBlock* control) {
  auto* b = static_cast<BackupControlBlock*>(control);
  const char16_t* name = u".";
  if (b->entry) {
    // Identifiers of other directory kinds fail the cast and are refused. The name is borrowed
    // from the identifier, so the entry must outlive this call. Without an entry the backup takes
    // the directory itself, through ".".
    const auto* id = dynamic_cast<const the_identifier*>(b->entry);
    if (!id) {
      RecordFileError(*this, CORVANE_HERE, Msg::Id::FileOpenError);
      return;
    }
    name = id->Name();
  }
  std::u16string path;
  if (!MakeNtPath(name, path)) {
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileOpenError);
    return;
  }
  backup_request request;
  request.writer = b->writer;
  request.callback = b->callback;
  request.flags = b->flags;
  // The returned error becomes the directory's state as it stands, for success as well as failure.
  SetError(BackupWindowsFile(path, &request));
}

void winnt_dir::IoctlRestore(ControlBlock* control) {
  auto* b = static_cast<RestoreControlBlock*>(control);
  std::u16string path;
  // A missing name restores onto the directory itself, the counterpart of a backup without an
  // entry.
  if (!MakeNtPath(b->name ? b->name : u".", path)) {
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileCreateError);
    return;
  }
  restore_request request;
  request.reader = b->reader;
  request.callback = b->callback;
  request.flags = b->flags;
  SetError(RestoreFile(path, &request));
}

namespace {

// Puts a new object made on the volume path into the holder; a constructor's
// failure becomes the directory's error and the holder keeps its object.
template <typename Made, typename Held>
void FillHolder(winnt_dir& directory, std::unique_ptr<Held>* holder) {
  std::u16string volume;
  // The holder is tested first, so GetVolumePath does not run without a place for the result.
  if (!holder || !directory.GetVolumePath(volume)) {
    RecordFileError(directory, CORVANE_HERE, Msg::Id::FileOpenError);
    return;
  }
  try {
    auto made = std::make_unique<Made>(volume);
    *holder = std::move(made);
    directory.ClearError();
  } catch (const Common::Error& e) {
    directory.SetError(e);
  }
}

}  // namespace

void winnt_dir::IoctlUsnJournal(ControlBlock* control) {
  // Made is named here while Held is deduced from the block's holder, so the holder can be
  // declared with a base type of the class that is created.
  FillHolder<UsnJournalImpl>(*this, static_cast<UsnJournalBlock*>(control)->holder);
}

void winnt_dir::IoctlFileRecordReader(ControlBlock* control) {
  FillHolder<FileRecordInfoReaderImpl>(*this, static_cast<FileRecordReaderBlock*>(control)->holder);
}
