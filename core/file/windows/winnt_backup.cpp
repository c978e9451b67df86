/*
 * Saves a file or directory as a row of typed chunks and rebuilds it from them. BackupWindowsFile
 * repeats PerformBackup while the callback asks for a retry; the RepeatingBackuper remembers what
 * earlier passes wrote, so a retry goes on where the last one stopped. A pass writes the
 * attributes, then the BackupRead stream or the data of an encrypted file, then the times.
 * RestoreFile looks for the attributes first, because they decide how the target is made, and
 * feeds the later chunks to BackupWrite, WriteFile or the raw-encryption import. The copy routines
 * share one BackupContext with the byte total, the callback and the path for errors.
 */
#include "core/file/windows/winnt_backup.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/common/message_catalog.h"
#include "core/file/windows/win32_dir.h"
#include "core/file/windows/win32_file.h"
#include "core/file/windows/winnt_dir.h"
#include "core/platform/system/security.h"
#include "core/platform/system/win_error.h"
#include "core/winex/named_fields.h"
#include "messages/core_file.h"

namespace {

// These sizes also mark the end of a copy: DoBackupRead stops at a block that is not full,
// DoBackupWrite and FillFileFrom stop at a piece shorter than 4096 bytes.
constexpr std::uint32_t kReadBlockSize = 0x10000;
constexpr std::uint32_t kWritePieceSize = 4096;
// Returned by the raw-encryption callbacks to make the system call stop. ReadFrom and WriteTo then
// look up the real reason in the stream or in `cancelled`.
constexpr std::uint32_t kEFail = 0x80004005;
constexpr std::uint32_t kRpcUnknownInterface = 1717;
// Flags for OpenEncryptedFileRawW, where 1 means import and 2 means directory; 3 is both together.
// Exporting a plain file passes 0.
constexpr std::uint32_t kEfsExportDirectory = 2;
constexpr std::uint32_t kEfsImportFile = 1;
constexpr std::uint32_t kEfsImportDirectory = 3;
// What BackupWrite needs to set owner, access list and audit list as well as the data. RestoreFile
// tries this first and falls back to plain read and write when it is refused.
constexpr std::uint32_t kFullRestoreAccess =
    WinFs::kGenericRead | WinFs::kGenericWrite | WinFs::kWriteDac | WinFs::kWriteOwner | WinFs::kAccessSystemSecurity;

Common::Error Canceled(const Common::ErrorLocation& where) { return MakeFileError(where, Msg::Id::FileCanceled); }

// ProcessError puts the original error inside an outer one, so GetCode would give the outer code;
// FindCode is used here to find a cancel that has been wrapped.
bool HoldsCanceled(const Common::Error& e) { return !e.FindCode(Msg::Id::FileCanceled).IsEmpty(); }

// Puts the value together byte by byte, so neither the alignment of `p` nor the byte order of the
// machine matters. The bytes 20 00 00 00 (hex) give 0x20.
std::uint32_t Le32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
std::int64_t Le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= std::uint64_t(p[i]) << (8 * i);
  return static_cast<std::int64_t>(v);
}
// Stores the low `bytes` bytes, lowest first, and drops the rest: 0x1234 with 4 bytes becomes 34
// 12 00 00. Le32 and Le64 read this layout back in RestoreFile.
void PutLe(std::uint8_t* p, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The error an object holds, or `fallback` when it failed without one.
Common::Error TakeOr(file_object& o, const Common::ErrorLocation& where, Common::MessageId fallback) {
  Common::Error e = o.TakeError();
  return e.HasError() ? e : MakeFileError(where, fallback);
}

// The first backup or restore of the process opens the raw-encryption
// interface once, so that its first real use does not wait for it.
void PrepareEncryptedRaw() {
  static std::once_flag once;
  // Other threads that arrive during the first call wait here until it has returned. The outcome
  // is dropped, since nothing depends on this open succeeding.
  std::call_once(once, [] {
    void* context = nullptr;
    (void)WinFs::OpenEncryptedFileRawW(u"", 0, &context);
  });
}

std::atomic<bool> g_backupPrivilege{false};
std::atomic<bool> g_restorePrivilege{false};

// The flag is set only after success, so a refused privilege is asked for again by the next backup
// or restore. Two threads may both find it unset; the second then just enables the privilege
// again.
Common::Error EnableOnce(std::atomic<bool>& done, const char* name) {
  if (done.load()) return {};
  Common::Error e = EnablePrivilege(name);
  if (!e.HasError()) done.store(true);
  return e;
}

}  // namespace

// ---------------------------------------------------------------- FileHandle

FileHandle::~FileHandle() { Close(); }

// Also called by the destructor and by init. With `deleteOnClose` set it removes the entry as
// well, which is how an early return from RestoreFile gets rid of a half-written target. Code that
// has finished writing must clear the flag before the handle is closed.
void FileHandle::Close() {
  if (IsOpen()) WinFs::CloseHandle(handle);  // the handle is gone either way
  handle = WinFs::kInvalidHandle;
  if (deleteOnClose && !path.empty()) {
    deleteOnClose = false;
    // The entry may be a file or a directory, so both deletions are tried, and only after the
    // handle is closed, because the restore opens its targets without sharing. The local `scope`
    // keeps a failed deletion out of this object's own error.
    file_object scope;
    (void)RunInFrame(scope, path, [&] { return WinFs::DeleteFileW(path.c_str()) || WinFs::RemoveDirectoryW(path.c_str()); });
  }
}

// Opens `p` and returns true with the handle set, or false with the error held in this object. A
// former handle is closed first, including its pending deletion, and an old error is cleared, so
// one FileHandle can be used for several attempts in a row.
bool FileHandle::init(const std::u16string& p, std::uint32_t access, std::uint32_t disposition, std::uint32_t flags,
                      std::uint32_t share) {
  Close();
  path = p;
  ClearError();
  WinFs::Handle h = WinFs::kInvalidHandle;
  // RunInFrame gives 1 when the call worked and 0 when it failed and the error is still to be made
  // from the Windows code. With -1 the error is already in the object passed to it, so it must not
  // be replaced. The other users of RunInFrame here follow the same rule.
  const int r = RunInFrame(*this, path, [&] {
    h = WinFs::CreateFileW(path.c_str(), access, share, disposition, flags);
    return h != WinFs::kInvalidHandle;
  });
  if (r == 0)
    SetError(FilePathErrorFromWindows(CORVANE_HERE, "CreateFileW", path,
                                      disposition == WinFs::kOpenExisting ? Msg::Id::FileOpenError
                                                                          : Msg::Id::FileCreateError));
  if (r != 1) return false;
  handle = h;
  return true;
}

// ---------------------------------------------------------------- BackupContext

bool BackupContext::OnData(std::uint64_t count) {
  // Without a callback there is nobody to cancel or to report to, so the total is not counted
  // either. A cancel is noticed before the bytes are added.
  if (!callback) return true;
  if (callback->IsCancelled()) return false;
  total += count;
  callback->Progress(total);
  return true;
}

// Reports a piece in two halves: for 5 bytes the callback sees the total grow by 2, and the other
// 3 are added after the report. The last report therefore lags behind, which is why WriteTo and
// SaveFileTo call Progress once more when they finish.
bool BackupContext::OnImportData(std::uint64_t count) {
  const std::uint64_t half = count / 2;
  bool cancelled = false;
  if (callback) {
    cancelled = callback->IsCancelled();
    if (!cancelled) {
      total += half;
      callback->Progress(total);
    }
  }
  total += count - half;
  return !cancelled;
}

// Wraps `error` in a backup or restore error that names the path. Cancels are returned by the copy
// routines without this wrapping, so that callers can recognise them with GetCode.
Common::Error BackupContext::ProcessError(const Common::ErrorLocation& where, const Common::Error& error) const {
  const Common::MessageId id = isBackup ? Msg::Id::FileBackupError : Msg::Id::FileRestoreError;
  Common::Error e = Windows::MakeNamedFieldsError(
      where, id, path.c_str(),
      {Windows::NamedField::Wide("Path", path.c_str()), Windows::NamedField::Number("Hints", 0)},
      "Path,Hints,$module");
  if (error.HasError()) e.AddError(error);
  return e;
}

// Without a callback nobody can decide, so the answer is to give up. The caller turns that into a
// cancel.
int BackupContext::Ask4SecurityWriting() {
  if (!callback) return BackupAnswer::kGiveUp;
  return callback->AskError(MakeFileError(CORVANE_HERE, Msg::Id::FileSecurityWriteError), path.c_str());
}

int BackupContext::ProcessAlternateStreamError() {
  if (!callback) return BackupAnswer::kGiveUp;
  return callback->AskError(MakeFileError(CORVANE_HERE, Msg::Id::FileStreamNotSupported), path.c_str());
}

// ---------------------------------------------------------------- NTBackupStream

NTBackupStream::~NTBackupStream() {
  // The context belongs to the open handle, so the stream must be destroyed before the file is
  // closed. PerformBackup keeps the stream in an inner block for this reason.
  if (readContext_)
    (void)WinFs::BackupRead(handle_, nullptr, 0, nullptr, true, false, &readContext_);  // releases the context
}

// Leaves `done` at 0 after a failure, and once failed the stream reads nothing more. `position_`
// counts the bytes delivered; PerformBackup uses it to resume after an error.
void NTBackupStream::Read(void* buffer, std::uint32_t count, std::uint32_t& done) {
  done = 0;
  if (Failed()) return;
  std::uint32_t read = 0;
  // Noted before the call, because BackupRead may create the context during it. Afterwards one
  // could not tell a stream that had already started from one whose first read failed.
  const bool hadContext = readContext_ != nullptr;
  if (!WinFs::BackupRead(handle_, static_cast<std::uint8_t*>(buffer), count, &read, false, processSecurity_,
                         &readContext_)) {
    const std::uint32_t code = Platform::GetLastError();
    // "Not supported" after the stream has started only means there is no
    // more to read of a kind the system cannot serve.
    const bool harmless = code == 0 || (code == WinFs::Err::kNotSupported && (hadContext || read > 0));
    if (!harmless) {
      SetError(context_->ProcessError(CORVANE_HERE,
                                      FileErrorFromWindows(CORVANE_HERE, "BackupRead", Msg::Id::FileReadError)));
      return;
    }
  }
  done = read;
  position_ += read;
}

// A backup stream can only move forward. The distance goes to BackupSeek in two halves, so
// 0x100000002 is passed as low 2 and high 1. The call reports how far it really moved, which can
// be less than asked when it meets the end of a part of the stream; that amount is added to the
// position even when the call fails.
std::uint64_t NTBackupStream::SeekCurrent(std::int64_t offset) {
  if (Failed()) return position_;
  if (offset < 0) {
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileNotSupported);
    return position_;
  }
  const auto count = static_cast<std::uint64_t>(offset);
  std::uint32_t low = 0, high = 0;
  const bool ok = WinFs::BackupSeek(handle_, static_cast<std::uint32_t>(count), static_cast<std::uint32_t>(count >> 32),
                                    &low, &high, &readContext_);
  if (!ok)
    SetError(
        context_->ProcessError(CORVANE_HERE, FileErrorFromWindows(CORVANE_HERE, "BackupSeek", Msg::Id::FileSeekError)));
  position_ += std::uint64_t(high) << 32 | low;
  return position_;
}

// An absolute position would mean going back, which BackupRead cannot do. This and the next three
// methods record "not supported" and leave the position as it is.
std::uint64_t NTBackupStream::SeekSet(std::int64_t) {
  RecordFileError(*this, CORVANE_HERE, Msg::Id::FileNotSupported);
  return position_;
}

std::uint64_t NTBackupStream::SeekEnd(std::int64_t) {
  RecordFileError(*this, CORVANE_HERE, Msg::Id::FileNotSupported);
  return position_;
}

std::uint64_t NTBackupStream::Rewind() {
  RecordFileError(*this, CORVANE_HERE, Msg::Id::FileNotSupported);
  return position_;
}

std::uint64_t NTBackupStream::GetSize() {
  RecordFileError(*this, CORVANE_HERE, Msg::Id::FileNotSupported);
  return 0;
}

// ---------------------------------------------------------------- encrypted raw data

NTFSEncryptedFile::NTFSEncryptedFile(const std::u16string& path, std::uint32_t flags) {
  const int r = RunInFrame(*this, path, [&] {
    // This function returns its error code instead of setting the last error. The code is stored
    // there by hand so that the error built below finds it. A null `rawContext` tells the reader
    // and the writer that the open failed.
    const std::uint32_t code = WinFs::OpenEncryptedFileRawW(path.c_str(), flags, &rawContext);
    if (code != 0) {
      rawContext = nullptr;
      Platform::SetLastError(code);
      return false;
    }
    return true;
  });
  if (r == 0) SetError(FilePathErrorFromWindows(CORVANE_HERE, "OpenEncryptedFileRawW", path, Msg::Id::FileOpenError));
}

NTFSEncryptedFile::~NTFSEncryptedFile() {
  if (rawContext) WinFs::CloseEncryptedFileRaw(rawContext);
}

namespace {

// Called by ReadEncryptedFileRaw for one block after another. The data are copied into a block of
// the sink's own, because Write takes ownership and the system's buffer is lent for the call
// alone. A non-zero result ends the export.
std::uint32_t ExportBlock(const std::uint8_t* data, void* callbackContext, std::uint32_t length) {
  auto* reader = static_cast<EncryptedFileReader*>(callbackContext);
  raw_data_ptr block = reader->sink->CreateRawData(length);
  if (!block) return kEFail;
  if (length) std::memcpy(block->Data().data(), data, length);
  reader->sink->Write(std::move(block));
  if (backup_callback* cb = reader->context->callback) {
    if (cb->IsCancelled()) {
      reader->cancelled = true;
      return kEFail;
    }
    reader->context->total += length;
    cb->Progress(reader->context->total);
  }
  return reader->sink->Failed() ? kEFail : 0;
}

// On entry `length` is the room in the buffer, on return the number of bytes put there. Zero bytes
// with a zero result tells WriteEncryptedFileRaw that the data have ended, so a source at its end
// must give 0 bytes without failing.
std::uint32_t ImportBlock(std::uint8_t* data, void* callbackContext, std::uint32_t* length) {
  auto* writer = static_cast<EncryptedFileWriter*>(callbackContext);
  std::uint32_t done = 0;
  writer->source->Read(data, *length, done);
  if (writer->source->Failed()) return kEFail;
  *length = done;
  if (!writer->context->OnImportData(done)) {
    writer->cancelled = true;
    return kEFail;
  }
  return 0;
}

}  // namespace

Common::Error EncryptedFileReader::ReadFrom(const std::u16string& path, bool isDirectory) {
  cancelled = false;
  NTFSEncryptedFile file(path, isDirectory ? kEfsExportDirectory : 0);
  if (!file.rawContext) return context->ProcessError(CORVANE_HERE, TakeOr(file, CORVANE_HERE, Msg::Id::FileOpenError));
  const std::uint32_t code = WinFs::ReadEncryptedFileRaw(&ExportBlock, this, file.rawContext);
  if (code == 0) return {};
  // When the callback stopped the export, `code` says no more than that. The sink's failure is
  // therefore looked at first, then the cancel, and what remains is an error of Windows itself.
  if (sink->Failed()) return context->ProcessError(CORVANE_HERE, sink->TakeError());
  if (cancelled) return Canceled(CORVANE_HERE);
  Platform::SetLastError(code);
  return context->ProcessError(CORVANE_HERE,
                               FileErrorFromWindows(CORVANE_HERE, "ReadEncryptedFileRaw", Msg::Id::FileReadError));
}

Common::Error EncryptedFileWriter::WriteTo(const std::u16string& path, bool isDirectory) {
  cancelled = false;
  NTFSEncryptedFile file(path, isDirectory ? kEfsImportDirectory : kEfsImportFile);
  if (!file.rawContext) return context->ProcessError(CORVANE_HERE, TakeOr(file, CORVANE_HERE, Msg::Id::FileOpenError));
  const std::uint32_t code = WinFs::WriteEncryptedFileRaw(&ImportBlock, this, file.rawContext);
  if (code != 0) {
    // Same order as in ReadFrom: the source's failure, then the cancel, then the Windows code.
    if (source->Failed()) return context->ProcessError(CORVANE_HERE, source->TakeError());
    if (cancelled) return Canceled(CORVANE_HERE);
    Platform::SetLastError(code);
    return context->ProcessError(CORVANE_HERE,
                                 FileErrorFromWindows(CORVANE_HERE, "WriteEncryptedFileRaw", Msg::Id::FileWriteError));
  }
  // OnImportData leaves half of the last piece unreported; this call brings the callback up to the
  // full total. A cancel seen here still makes the import fail, although the data are written.
  if (backup_callback* cb = context->callback) {
    if (cb->IsCancelled()) return Canceled(CORVANE_HERE);
    cb->Progress(context->total);
  }
  return {};
}

// ---------------------------------------------------------------- privileges and volume controls

Common::Error EnablePrivilege(const char* name) {
  const Platform::Handle token = Platform::OpenProcessToken(Platform::kTokenAdjustPrivileges | Platform::kTokenQuery);
  if (token == Platform::kInvalidHandle)
    return FileErrorFromWindows(CORVANE_HERE, "OpenProcessToken", Msg::Id::FileAccessDenied);
  // Each error is built right after the call that failed, because closing the token below may
  // change the last error. The token is closed on success and failure alike.
  Common::Error result;
  Platform::Luid luid;
  if (!Platform::LookupPrivilegeValue(name, &luid))
    result = FileErrorFromWindows(CORVANE_HERE, "LookupPrivilegeValue", Msg::Id::FileAccessDenied);
  else if (!Platform::AdjustTokenPrivilege(token, luid, Platform::kPrivilegeEnabled))
    result = FileErrorFromWindows(CORVANE_HERE, "AdjustTokenPrivileges", Msg::Id::FileAccessDenied);
  Platform::CloseHandle(token);
  return result;
}

// Enabled for the rest of the process: every later backup or restore needs it too.
Common::Error EnableBackupPrivilege() { return EnableOnce(g_backupPrivilege, "SeBackupPrivilege"); }
Common::Error EnableRestorePrivilege() { return EnableOnce(g_restorePrivilege, "SeRestorePrivilege"); }

// The first four bytes of the reparse data are the tag, lowest byte first. Windows reports an
// error for an entry without a reparse point, so this is no general test: PerformBackup asks only
// when the attributes show one.
Common::Error IsNtfsDeduplicatedFile(WinFs::Handle handle, bool* result) {
  std::vector<std::uint8_t> buffer(WinFs::kMaxReparseBuffer);
  std::uint32_t returned = 0;
  if (!WinFs::DeviceIoControl(handle, WinFs::kFsctlGetReparsePoint, nullptr, 0, buffer.data(),
                              static_cast<std::uint32_t>(buffer.size()), &returned))
    return FileErrorFromWindows(CORVANE_HERE, "FSCTL_GET_REPARSE_POINT", Msg::Id::FileReadError);
  if (result) *result = returned >= 4 && Le32(buffer.data()) == WinFs::kTagDedup;
  return {};
}

// Must run before the data are written. "Not compressed" is set explicitly too, because a new file
// takes over the compression of its folder. The request needs read and write access to the file,
// and SetFileAttributesW cannot change this attribute.
Common::Error StartCompression(FileHandle& file, bool compressed) {
  const std::uint16_t format = compressed ? 1 : 0;
  std::uint32_t returned = 0;
  if (WinFs::DeviceIoControl(file.handle, WinFs::kFsctlSetCompression, &format, sizeof format, nullptr, 0, &returned))
    return {};
  const std::uint32_t code = Platform::GetLastError();
  // Volumes that cannot compress keep the data as it is.
  if (code == WinFs::Err::kInvalidFunction || code == WinFs::Err::kNotSupported || code == kRpcUnknownInterface)
    return {};
  return FileErrorFromWindows(CORVANE_HERE, "FSCTL_SET_COMPRESSION", Msg::Id::FileRestoreError);
}

// ---------------------------------------------------------------- copy routines

Common::Error DoBackupRead(WinFs::Handle handle, file_backup_stream* sink, BackupContext* context,
                           bool processSecurity) {
  void* readContext = nullptr;
  Common::Error result;
  // "Not supported" with no bytes counts as the normal end only after a full block, when something
  // has been read and more was expected. On the very first read it is an error.
  bool previousFilled = false;
  for (;;) {
    raw_data_ptr block = sink->CreateRawData(kReadBlockSize);
    if (!block) {
      result = context->ProcessError(CORVANE_HERE, TakeOr(*sink, CORVANE_HERE, Msg::Id::FileNoMemory));
      break;
    }
    // Taken now because `length` is cut below to the bytes really read; comparing the two shows
    // whether the block was filled.
    const std::uint32_t capacity = block->length;
    std::uint32_t read = 0;
    if (!WinFs::BackupRead(handle, block->Data().data(), capacity, &read, false, processSecurity, &readContext)) {
      const std::uint32_t code = Platform::GetLastError();
      if (code == WinFs::Err::kNotSupported && read == 0) {
        if (previousFilled) break;
        result = context->ProcessError(CORVANE_HERE,
                                       FileErrorFromWindows(CORVANE_HERE, "BackupRead", Msg::Id::FileReadError));
        break;
      }
      if (code == 0 && read == 0) break;
      if (code != 0 && code != WinFs::Err::kNotSupported) {
        result = context->ProcessError(CORVANE_HERE,
                                       FileErrorFromWindows(CORVANE_HERE, "BackupRead", Msg::Id::FileReadError));
        break;
      }
    }
    if (context->callback) {
      if (context->callback->IsCancelled()) {
        result = Canceled(CORVANE_HERE);
        break;
      }
      context->total += read;
      context->callback->Progress(context->total);
    }
    // The sink takes the block over with its true length. If the stream is a multiple of the block
    // size, a last empty block is passed: 131072 bytes give two full blocks and one of length 0,
    // which BackupStreamsComparator ignores.
    block->length = read;
    sink->Write(std::move(block));
    if (sink->Failed()) {
      result = context->ProcessError(CORVANE_HERE, sink->TakeError());
      break;
    }
    previousFilled = read == capacity;
    if (!previousFilled) break;
  }
  // The call with the abort argument set releases what BackupRead keeps between calls, so every
  // way out of the loop leads here. Its failure is reported only when there is no earlier error to
  // hide.
  if (readContext && !WinFs::BackupRead(handle, nullptr, 0, nullptr, true, false, &readContext) && !result.HasError())
    result =
        context->ProcessError(CORVANE_HERE, FileErrorFromWindows(CORVANE_HERE, "BackupRead", Msg::Id::FileReadError));
  return result;
}

// Tells whether the target may refuse the security data alone. In "\\?\C:\x" the colon is at index
// 5, the last one searched, and "\\?\C:\" is asked for its drive type; in "C:\x" the colon is at
// index 1. A path without a drive counts as remote when it begins with two backslashes.
bool IsRemoteBackupPath(const std::u16string& path) {
  // A drive path, also in "\\?\" form, is as remote as its drive.
  for (std::size_t i = 0; i < std::min<std::size_t>(6, path.size()); ++i) {
    if (path[i] == u':' && i + 1 < path.size() && path[i + 1] == u'\\')
      return WinFs::GetDriveTypeW(path.substr(0, i + 2).c_str()) == WinFs::kDriveRemote;
  }
  return path.size() >= 2 && path[0] == u'\\' && path[1] == u'\\';
}

// Copies the source to BackupWrite in pieces and asks the user when security data or an alternate
// stream is refused. The source must fill each piece except the last, because a short one ends the
// copy: 10000 bytes arrive as 4096, 4096 and 1808.
Common::Error DoBackupWrite(const std::u16string& path, WinFs::Handle handle, i_file* source, BackupContext* context,
                            bool processSecurity) {
  std::uint8_t buffer[kWritePieceSize];
  bool dataWritten = false;
  bool skipRest = false;
  void* writeContext = nullptr;
  Common::Error result;
  auto windowsError = [&](const Common::ErrorLocation& where) {
    return context->ProcessError(where, FileErrorFromWindows(where, "BackupWrite", Msg::Id::FileWriteError));
  };
  for (;;) {
    std::uint32_t count = 0;
    source->Read(buffer, kWritePieceSize, count);
    if (source->Failed()) {
      Common::Error e = source->TakeError();
      // A source that reports its end as an error has simply finished; any other error is passed
      // on.
      if (e.GetCode() != Msg::Id::FileEndOfFile) result = context->ProcessError(CORVANE_HERE, e);
      break;
    }
    std::uint32_t written = 0;
    bool pieceGivenUp = false;
    // Repeats the same piece from the same buffer for as long as the user's answers allow it.
    // `continue` tries again, and a `break` without an error drops the piece and lets the outer
    // loop go on.
    while (!WinFs::BackupWrite(handle, buffer, count, &written, false, processSecurity, &writeContext)) {
      const std::uint32_t code = Platform::GetLastError();
      if (code == WinFs::Err::kAccessDenied) {
        // Only a network drive may refuse the security data alone; the user
        // can then go on without it.
        if (!processSecurity || !IsRemoteBackupPath(path)) {
          result = windowsError(CORVANE_HERE);
          break;
        }
        const int answer = context->Ask4SecurityWriting();
        if (answer == BackupAnswer::kGiveUp) {
          result = Canceled(CORVANE_HERE);
          break;
        }
        if (answer == BackupAnswer::kRetry) continue;
        if (answer == BackupAnswer::kIgnore) {
          // Stays off for the rest of the copy. If access is denied once more, the test above ends
          // the copy with the Windows error instead of asking the same question again.
          processSecurity = false;
          continue;
        }
        pieceGivenUp = true;
        break;
      }
      // Before the first bytes are written the same code means that the target itself is not
      // there, and is an ordinary error.
      if (code == WinFs::Err::kPathNotFound && dataWritten) {
        // An alternate stream the target volume cannot hold.
        const int answer = context->ProcessAlternateStreamError();
        if (answer == BackupAnswer::kGiveUp) {
          result = Canceled(CORVANE_HERE);
          break;
        }
        if (answer == BackupAnswer::kRetry) continue;
        if (answer == BackupAnswer::kIgnore) {
          skipRest = true;
          break;
        }
        pieceGivenUp = true;
        break;
      }
      result = windowsError(CORVANE_HERE);
      break;
    }
    if (result.HasError()) break;
    (void)pieceGivenUp;
    if (written > 0) dataWritten = true;
    if (context->callback) {
      if (context->callback->IsCancelled()) {
        result = Canceled(CORVANE_HERE);
        break;
      }
      context->total += count;
      context->callback->Progress(context->total);
    }
    if (skipRest || count != kWritePieceSize) break;
  }
  // Releases the context of BackupWrite on every way out of the loop. If that fails, the Windows
  // error takes the place of a success or a cancel, but not of another error that came first.
  if (writeContext && !WinFs::BackupWrite(handle, buffer, 0, nullptr, true, false, &writeContext) &&
      (!result.HasError() || result.GetCode() == Msg::Id::FileCanceled))
    result = windowsError(CORVANE_HERE);
  return result;
}

// Writes at the current position of the handle, so a fresh file is filled from its start. As in
// DoBackupWrite, a piece shorter than 4096 bytes ends the copy, also an empty one, for which
// WriteFile is not called.
Common::Error FillFileFrom(FileHandle& file, i_file* source, BackupContext* context) {
  std::uint8_t buffer[kWritePieceSize];
  for (;;) {
    std::uint32_t count = 0;
    source->Read(buffer, kWritePieceSize, count);
    if (source->Failed()) return context->ProcessError(CORVANE_HERE, source->TakeError());
    std::uint32_t done = 0;
    if (count > 0 && !WinFs::WriteFile(file.handle, buffer, count, &done))
      return context->ProcessError(CORVANE_HERE,
                                   FileErrorFromWindows(CORVANE_HERE, "WriteFile", Msg::Id::FileWriteError));
    if (context->callback) {
      if (context->callback->IsCancelled()) return Canceled(CORVANE_HERE);
      context->total += count;
      context->callback->Progress(context->total);
    }
    if (count != kWritePieceSize) return {};
  }
}

Common::Error SaveFileTo(FileHandle& file, file_backup_stream* sink, BackupContext* context) {
  if (context->callback) {
    if (context->callback->IsCancelled()) return Canceled(CORVANE_HERE);
    context->callback->Progress(context->total);
  }
  for (;;) {
    raw_data_ptr block = sink->CreateRawData(kWritePieceSize);
    if (!block) return context->ProcessError(CORVANE_HERE, TakeOr(*sink, CORVANE_HERE, Msg::Id::FileNoMemory));
    std::uint32_t read = 0;
    if (!WinFs::ReadFile(file.handle, block->Data().data(), kWritePieceSize, &read))
      return context->ProcessError(CORVANE_HERE,
                                   FileErrorFromWindows(CORVANE_HERE, "ReadFile", Msg::Id::FileReadError));
    // Unlike the other copy loops this one ends at an empty read and not at a short one. The last
    // Progress call makes up for the half piece OnImportData has not reported.
    if (read == 0) {
      block.reset();
      if (context->callback) {
        if (context->callback->IsCancelled()) return Canceled(CORVANE_HERE);
        context->callback->Progress(context->total);
      }
      return {};
    }
    block->length = read;
    if (!context->OnImportData(read)) return Canceled(CORVANE_HERE);
    sink->Write(std::move(block));
    if (sink->Failed()) return context->ProcessError(CORVANE_HERE, sink->TakeError());
  }
}

// ---------------------------------------------------------------- comparison

namespace {

// Reads up to `count` bytes, as many as the file has.
std::uint32_t ReadFully(i_file* file, std::uint8_t* buffer, std::uint32_t count) {
  // One Read may give fewer bytes than asked, so it is repeated until the buffer is full, the file
  // ends or it fails. A result below `count` means end or failure; the caller checks Failed to
  // tell them apart.
  std::uint32_t total = 0;
  while (total < count && !file->Failed()) {
    std::uint32_t done = 0;
    file->Read(buffer + total, count - total, done);
    if (done == 0) break;
    total += done;
  }
  return total;
}

}  // namespace

// Acts as the sink of a backup but compares instead of storing: for a block of n bytes it reads n
// bytes of the reference and compares them. A reference that ends early counts as different.
// `kept_` is reused and replaced only when a larger block comes.
void BackupStreamsComparator::Write(raw_data_ptr block) {
  if (!block || block->length == 0 || Failed()) return;
  const std::uint32_t n = block->length;
  if (!kept_ || kept_->capacity < n) kept_ = file_backup_raw_data_factory::CreateRawData(n);
  if (!kept_) {
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileNoMemory);
    return;
  }
  ++blockCount;
  std::uint8_t* expected = kept_->buffer.get();
  const std::uint32_t got = ReadFully(reference, expected, n);
  const bool same = !reference->Failed() && got == n && std::memcmp(expected, block->Data().data(), n) == 0;
  if (!same) {
    equal = false;
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileCanceled);  // stops the producer
  }
}

bool CompareWithBackupStream(i_file* reference, const std::u16string& path) {
  FileHandle file;
  if (!file.init(path, WinFs::kGenericRead, WinFs::kOpenExisting,
                 WinFs::kFlagBackupSemantics | WinFs::kFlagOpenReparsePoint, WinFs::kShareRead))
    return false;
  BackupStreamsComparator comparator(reference);
  // Without a callback no user can cancel, so a cancel found in the error below comes from the
  // comparator, which uses it to stop the reading at the first difference. Such a run has worked;
  // `equal` holds the answer.
  BackupContext context(nullptr, path, false);
  auto run = [&](bool processSecurity) {
    const Common::Error e = DoBackupRead(file.handle, &comparator, &context, processSecurity);
    return !e.HasError() || HoldsCanceled(e);
  };
  if (!run(true)) return false;
  if (!comparator.equal && comparator.blockCount == 1) {
    comparator.equal = true;
    comparator.blockCount = 0;
    comparator.ClearError();
    if (!run(false)) return false;
  }
  if (!comparator.equal) return false;
  // The entry must hold all of the reference, not only its beginning.
  std::uint8_t extra = 0;
  return ReadFully(reference, &extra, 1) == 0 && !reference->Failed();
}

// ---------------------------------------------------------------- backup

Common::Error RepeatingBackuper::CheckFileChanges(std::uint32_t attributes, std::uint64_t modified,
                                                  std::uint64_t created) {
  // The first pass notes the values, later passes compare with them, so that one backup does not
  // mix two states of a file. -1 and 0 stand for "not noted yet". PerformBackup treats a
  // difference as final, since another pass could not mend what is already written.
  if (seenAttributes == -1)
    seenAttributes = static_cast<std::int32_t>(attributes);
  else if (static_cast<std::uint32_t>(seenAttributes) != attributes)
    return MakeFileError(CORVANE_HERE, Msg::Id::FileChanged);
  if (seenModified == 0)
    seenModified = modified;
  else if (seenModified != modified)
    return MakeFileError(CORVANE_HERE, Msg::Id::FileChanged);
  if (seenCreated == 0)
    seenCreated = created;
  else if (seenCreated != created)
    return MakeFileError(CORVANE_HERE, Msg::Id::FileChanged);
  return {};
}

void RepeatingBackuper::Fail(Common::Error e, bool isFinal) {
  // An empty error would look like success to BackupWindowsFile, so a general one takes its place.
  // `isFinal` keeps the user from being offered a retry.
  if (!e.HasError()) e = MakeFileError(CORVANE_HERE, Msg::Id::FileBackupError);
  SetError(std::move(e));
  if (isFinal) final = true;
}

// Makes one pass and leaves its outcome as this object's error. `attributesDone`, `streamDone`,
// `efsDone` and `delivered` live on between passes, so a retry skips the chunks that are complete.
// Failures that a new pass cannot repair go through Fail with `true`; the others may be retried.
void RepeatingBackuper::PerformBackup() {
  if (Failed()) return;
  const std::uint32_t flags = request->flags;
  file_backup_writer* writer = request->writer;
  WinFs::FileAttributeData info;
  const int r = RunInFrame(*this, path, [&] { return WinFs::GetFileAttributesExW(path.c_str(), &info); });
  if (r == 0) SetError(FilePathErrorFromWindows(CORVANE_HERE, "GetFileAttributesExW", path, Msg::Id::FileReadError));
  if (r != 1) return;
  std::uint32_t attributes = info.attributes;
  if ((flags & BackupFlag::kDataOnly) && (attributes & WinFs::kAttrDirectory)) return;

  const bool encrypted = attributes & WinFs::kAttrEncrypted;
  FileHandle file;
  // An encrypted file that is to stay encrypted is not opened here. `file` stays closed, and
  // BackupEncryptedData later exports its raw data by path.
  if (!encrypted || (flags & BackupFlag::kDecrypt)) {
    std::uint32_t openFlags = WinFs::kFlagBackupSemantics;
    if (!(flags & BackupFlag::kFollowReparse)) openFlags |= WinFs::kFlagOpenReparsePoint;
    const std::uint32_t share = WinFs::kShareRead | WinFs::kShareWrite;
    bool open = file.init(path, WinFs::kGenericRead, WinFs::kOpenExisting, openFlags, share);
    if (open && (attributes & WinFs::kAttrReparsePoint)) {
      bool dedup = false;
      if (Common::Error e = IsNtfsDeduplicatedFile(file.handle, &dedup); e.HasError()) {
        SetError(std::move(e));
        return;
      }
      // A deduplicated file is read through its reparse point.
      if (dedup)
        open = file.init(path, WinFs::kGenericRead, WinFs::kOpenExisting, openFlags & ~WinFs::kFlagOpenReparsePoint,
                         share);
    }
    if (!open) {
      Common::Error failure = TakeOr(file, CORVANE_HERE, Msg::Id::FileOpenError);
      // An encrypted file that may not be read for backup can still give its
      // decrypted data.
      if (!(encrypted && (flags & BackupFlag::kDecrypt) && !failure.FindCode(Msg::Id::FileAccessDenied).IsEmpty())) {
        SetError(std::move(failure));
        return;
      }
    }
    if (open && (attributes & WinFs::kAttrReparsePoint) && (flags & BackupFlag::kFollowReparse)) {
      WinFs::FileInformation target;
      if (!WinFs::GetFileInformationByHandle(file.handle, &target)) {
        SetError(FilePathErrorFromWindows(CORVANE_HERE, "GetFileInformationByHandle", path, Msg::Id::FileReadError));
        return;
      }
      // The saved attributes are then those of the link's target, without hidden and system:
      // archive, hidden and system together (0x26) are stored as 0x20.
      attributes = target.attributes & ~(WinFs::kAttrHidden | WinFs::kAttrSystem);
    }
  }

  // This chunk must come before the data, because RestoreFile passes over whatever stands in front
  // of it. The flag is set only once the four bytes are written and counted, so a retry does not
  // write them twice.
  if (!attributesDone) {
    std::unique_ptr<file_backup_stream> chunk = writer->CreateChunk(ChunkKind::kAttributes);
    if (!chunk) return Fail(TakeOr(*writer, CORVANE_HERE, Msg::Id::FileWriteError), true);
    std::uint8_t word[4];
    PutLe(word, attributes, 4);
    if (!chunk->WriteBytes(word) || chunk->Failed())
      return Fail(TakeOr(*chunk, CORVANE_HERE, Msg::Id::FileWriteError), true);
    if (!context->OnData(4)) return Fail(Canceled(CORVANE_HERE), true);
    attributesDone = true;
  }

  if (Common::Error e = CheckFileChanges(attributes, info.writeTime, info.creationTime); e.HasError())
    return Fail(std::move(e), true);

  bool throughHandle = false;
  if (file.IsOpen()) {
    if (!chunkStream && !streamDone) {
      chunkStream = writer->CreateChunk(ChunkKind::kWindowsStream);
      // A null chunk is an error only if the writer has failed. Otherwise the stream is left out
      // and the pass goes on as if it had been copied.
      if (!chunkStream && writer->Failed()) return Fail(writer->TakeError(), true);
    }
    if (chunkStream && !streamDone) {
      NTBackupStream stream(file.handle, !(flags & BackupFlag::kNoSecurity), context);
      Common::Error e = ChunkNTBackupStreamFiltered(chunkStream.get(), &stream,
                                                    flags & (BackupFlag::kNoDataStreams | BackupFlag::kDataOnly),
                                                    context, delivered);
      if (e.HasError()) {
        // The next pass goes on where this one stopped, in the same chunk.
        delivered = std::max(delivered, stream.Position());
        SetError(std::move(e));
        return;
      }
    }
    delivered = 0;
    file.Close();
    throughHandle = true;
  }
  // Closes the chunk before the next one is created. `streamDone` matters when a later step fails,
  // such as writing the times: the retry opens the file again but does not copy its stream a
  // second time.
  chunkStream.reset();
  streamDone = true;

  if (flags & BackupFlag::kDataOnly) {
    if (throughHandle)
      SetError(Common::Error(CORVANE_HERE, 0, Common::LocalizeText(Msg::FileNoErrors)));
    else
      RecordFileError(*this, CORVANE_HERE, Msg::Id::FileReadError);
    return;
  }
  // Reached without a handle in two cases: the encrypted file is to be saved raw, or it is to be
  // decrypted but could not be opened for backup.
  if (!efsDone && !throughHandle) {
    if (Common::Error e = BackupEncryptedData(path, request, attributes, context); e.HasError())
      return Fail(std::move(e), true);
    efsDone = true;
  }
  SetError(WriteFileTimesChunk(writer, info.writeTime, info.creationTime, context));
}

// An entry that is not encrypted, or a directory to be decrypted, has nothing to add here. A file
// to be decrypted gives a plain chunk, and without the decrypt flag files and directories alike
// give their raw encrypted data.
Common::Error BackupEncryptedData(const std::u16string& path, const backup_request* request,
                                  std::uint32_t attributes, BackupContext* context) {
  const bool encrypted = attributes & WinFs::kAttrEncrypted;
  const bool directory = attributes & WinFs::kAttrDirectory;
  file_backup_writer* writer = request->writer;
  if ((request->flags & BackupFlag::kDecrypt) || !encrypted) {
    if (!encrypted || directory) return {};
    FileHandle file;
    // Opened without backup semantics, as an ordinary reader would, so NTFS hands out the
    // decrypted contents and the user's own rights decide.
    if (!file.init(path, WinFs::kGenericRead, WinFs::kOpenExisting, WinFs::kFlagOpenReparsePoint,
                   WinFs::kShareRead | WinFs::kShareWrite))
      return TakeOr(file, CORVANE_HERE, Msg::Id::FileOpenError);
    std::unique_ptr<file_backup_stream> chunk = writer->CreateChunk(ChunkKind::kPlainStream);
    if (!chunk) return TakeOr(*writer, CORVANE_HERE, Msg::Id::FileWriteError);
    return SaveFileTo(file, chunk.get(), context);
  }
  std::unique_ptr<file_backup_stream> chunk = writer->CreateChunk(ChunkKind::kEfsRaw);
  if (!chunk) return TakeOr(*writer, CORVANE_HERE, Msg::Id::FileWriteError);
  EncryptedFileReader reader(chunk.get(), context);
  return reader.ReadFrom(path, directory);
}

Common::Error WriteFileTimesChunk(file_backup_writer* writer, std::uint64_t modified, std::uint64_t created,
                                  BackupContext* context) {
  std::unique_ptr<file_backup_stream> chunk = writer->CreateChunk(ChunkKind::kFileTimes);
  if (!chunk) return TakeOr(*writer, CORVANE_HERE, Msg::Id::FileWriteError);
  // Two signed 64-bit millisecond values, lowest byte first: the modification time in bytes 0 to
  // 7, the creation time in bytes 8 to 15. RestoreFile reads them in this order.
  std::uint8_t payload[16];
  PutLe(payload, static_cast<std::uint64_t>(MsFromFiletime(modified)), 8);
  PutLe(payload + 8, static_cast<std::uint64_t>(MsFromFiletime(created)), 8);
  if (!chunk->WriteBytes(payload) || chunk->Failed()) return TakeOr(*chunk, CORVANE_HERE, Msg::Id::FileWriteError);
  if (context->callback) {
    if (context->callback->IsCancelled()) return Canceled(CORVANE_HERE);
    context->total += sizeof payload;
    context->callback->Progress(context->total);
  }
  return {};
}

namespace {

// Folds ASCII letters alone, so the result does not depend on the locale. A text shorter than the
// prefix does not match.
bool StartsWithNoCase(const std::u16string& text, std::u16string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char16_t a = text[i], b = prefix[i];
    if (a >= u'a' && a <= u'z') a = static_cast<char16_t>(a - 32);
    if (b >= u'a' && b <= u'z') b = static_cast<char16_t>(b - 32);
    if (a != b) return false;
  }
  return true;
}

}  // namespace

// A volume named without a closing backslash means the volume itself or the current folder of the
// drive, not the root directory. "C:" becomes "C:\", and "\\?\GLOBALROOT\Device\X" gets a
// backslash as no other follows the device name; "\\?\C:\dir" has one after the prefix and stays
// as it is.
std::u16string BackupOpenPath(std::u16string path) {
  constexpr std::u16string_view kGlobalRoot = u"\\\\?\\GLOBALROOT\\Device\\";
  constexpr std::u16string_view kLong = u"\\\\?\\";
  bool root = !path.empty() && path.back() == u':';
  if (!root && StartsWithNoCase(path, kGlobalRoot))
    root = path.find(u'\\', kGlobalRoot.size()) == std::u16string::npos;
  else if (!root && StartsWithNoCase(path, kLong))
    root = path.find(u'\\', kLong.size()) == std::u16string::npos;
  if (root) path.push_back(u'\\');
  return path;
}

Common::Error BackupWindowsFile(std::u16string path, const backup_request* request) {
  if (!request || !request->writer) return MakeFileError(CORVANE_HERE, Msg::Id::FileInvalidArgument);
  PrepareEncryptedRaw();
  (void)EnableBackupPrivilege();  // a backup without it still reads what the user may read
  path = BackupOpenPath(std::move(path));
  BackupContext context(request->callback, path, true);
  RepeatingBackuper backuper(&context, path, request);
  Common::Error result;
  for (;;) {
    backuper.PerformBackup();
    // Taking the error also clears it; PerformBackup returns at once while the object is still
    // failed, so a retry would otherwise do nothing.
    result = backuper.TakeError();
    const bool isFinal = backuper.final;
    backuper.final = false;
    if (!result.HasError() || isFinal) break;
    if (!request->callback || request->callback->AskError(result, path.c_str()) != BackupAnswer::kRetry) break;
  }
  backuper.chunkStream.reset();
  return result;
}

// ---------------------------------------------------------------- restore

Common::Error RestoreFile(const std::u16string& path, const restore_request* request) {
  if (!request || !request->reader) return MakeFileError(CORVANE_HERE, Msg::Id::FileInvalidArgument);
  PrepareEncryptedRaw();
  (void)EnableRestorePrivilege();  // without it the security data may be refused; the user is asked then
  file_object scope;
  // What stood at the path before the restore. The value for "nothing there" has every bit set, so
  // it must be ruled out before a single attribute is tested.
  std::uint32_t existing = WinFs::kInvalidFileAttributes;
  // A read-only file refuses to be opened for writing, so the bit is removed first. For a
  // directory a failure to do so is ignored.
  int r = RunInFrame(scope, path, [&] {
    existing = WinFs::GetFileAttributesW(path.c_str());
    if (existing == WinFs::kInvalidFileAttributes || !(existing & WinFs::kAttrReadOnly)) return true;
    return WinFs::SetFileAttributesW(path.c_str(), existing & ~WinFs::kAttrReadOnly);
  });
  if (r == -1) return scope.TakeError();
  if (r == 0 && !(existing & WinFs::kAttrDirectory))
    return FileErrorFromWindows(CORVANE_HERE, "SetFileAttributesW", Msg::Id::FileRestoreError);

  BackupContext context(request->callback, path, false);
  const std::uint32_t flags = request->flags;
  const std::uint32_t openFlags = (flags & RestoreFlag::kFollowReparse) ? 0 : WinFs::kFlagOpenReparsePoint;
  std::uint32_t disposition = WinFs::kCreateAlways;
  file_backup_reader* reader = request->reader;

  std::uint8_t kind = 0;
  std::unique_ptr<i_file> chunk;
  // Chunks in front of the attributes are skipped. A reader that ends without any gives its own
  // error as the result.
  do {
    chunk = reader->NextChunk(kind);
    if (!chunk) return reader->TakeError();
  } while (kind != ChunkKind::kAttributes);
  std::uint8_t word[4];
  chunk->i_file::Read(word, sizeof word);
  if (chunk->Failed()) return chunk->TakeError();
  if (!context.OnData(4)) return Canceled(CORVANE_HERE);
  const std::uint32_t attributes = Le32(word);
  const bool directory = attributes & WinFs::kAttrDirectory;

  if (directory) {
    r = RunInFrame(scope, path, [&] {
      return WinFs::CreateDirectoryW(path.c_str()) || Platform::GetLastError() == WinFs::Err::kAlreadyExists;
    });
    if (r == -1) return scope.TakeError();
    if (r == 0) return FileErrorFromWindows(CORVANE_HERE, "CreateDirectoryW", Msg::Id::FileRestoreError);
    // New entries of an encrypted folder would be encrypted too, so a folder saved as not
    // encrypted is decrypted first. This is an attempt only; its error is dropped.
    if (!(attributes & WinFs::kAttrEncrypted) && existing != WinFs::kInvalidFileAttributes &&
        (existing & WinFs::kAttrEncrypted))
      (void)RunInFrame(scope, path, [&] { return WinFs::DecryptFileW(path.c_str(), 0); });
    (void)scope.TakeError();
    disposition = WinFs::kOpenExisting;
  }

  // A file that is there already is not written over in place: its new
  // contents go into a temporary entry of the same folder, which replaces it
  // only once complete. A restore that fails part way then leaves the old
  // file as it was. An entry that cannot be opened for writing (in use) keeps
  // the old way, in which the data it already holds may count as restored.
  std::u16string target = path;
  if (!directory && existing != WinFs::kInvalidFileAttributes && !(existing & WinFs::kAttrDirectory)) {
    FileHandle probe;
    // Opening without sharing fails as long as anyone else has the file open, which is how an
    // entry in use is recognised.
    const bool writable = probe.init(path, WinFs::kGenericRead | WinFs::kGenericWrite, WinFs::kOpenExisting,
                                     WinFs::kFlagBackupSemantics | openFlags, 0);
    (void)probe.TakeError();  // not writable: the old way reports its own failure
    probe.Close();
    const std::u16string temp = MakeTempName();
    // "C:\a\b.txt" gives "C:\a\" and the new name; a path without a separator gives the name
    // alone. The temporary must be in the same folder because the final move is a rename and
    // cannot cross to another volume.
    if (writable && !temp.empty()) target = path.substr(0, path.find_last_of(u"\\/") + 1) + temp;
  }

  FileHandle file;
  // True from the start when the target is written directly, and then the cleanup has nothing to
  // do. Cleanup holds a reference, so it sees the value at the moment of leaving.
  bool replaced = target == path;
  // On the way out of a failed restore: the temporary goes, and the old file
  // takes back the read-only bit this restore took from it.
  struct Cleanup {
    FileHandle& file;
    const std::u16string& path;
    const std::u16string& target;
    const bool& replaced;
    std::uint32_t existing;
    ~Cleanup() {
      if (replaced) return;
      // Cleanup is declared after `file` and so runs before its destructor. It deletes the
      // temporary itself, and must close the handle first because that was opened without sharing.
      file.deleteOnClose = false;
      file.Close();
      file_object scope;
      (void)RunInFrame(scope, target, [&] { return WinFs::DeleteFileW(target.c_str()); });
      if (existing & WinFs::kAttrReadOnly)
        (void)RunInFrame(scope, path, [&] { return WinFs::SetFileAttributesW(path.c_str(), existing); });
      (void)scope.TakeError();  // the restore's own failure is what the caller hears of
    }
  } cleanup{file, path, target, replaced, existing};
  bool efsWritten = false;
  bool dataRestored = false;
  std::int64_t modifiedMs = 0, createdMs = 0;
  Common::Error readerError;
  for (;;) {
    chunk = reader->NextChunk(kind);
    if (!chunk) {
      readerError = reader->TakeError();
      break;
    }
    if (kind == ChunkKind::kWindowsStream) {
      bool processSecurity = false;
      bool open = false;
      if (flags & RestoreFlag::kNoSecurity) {
        open = file.init(target, WinFs::kGenericRead | WinFs::kGenericWrite, disposition,
                         WinFs::kFlagBackupSemantics | openFlags, 0);
      } else {
        processSecurity = true;
        open = file.init(target, kFullRestoreAccess, disposition, WinFs::kFlagBackupSemantics | openFlags, 0);
        if (!open) {
          (void)file.TakeError();
          open = file.init(target, WinFs::kGenericRead | WinFs::kGenericWrite, disposition,
                           WinFs::kFlagBackupSemantics | openFlags, 0);
          if (open) {
            // If the user gives up, the return closes the file and removes the entry just created.
            // The flag also covers a failed write below and is cleared once the stream is
            // complete.
            file.deleteOnClose = true;
            const int answer = context.Ask4SecurityWriting();
            if (answer == BackupAnswer::kGiveUp) return Canceled(CORVANE_HERE);
            processSecurity = answer != BackupAnswer::kIgnore;
          }
        }
      }
      if (!open) {
        Common::Error failure = TakeOr(file, CORVANE_HERE, Msg::Id::FileCreateError);
        // An entry in use that already holds exactly these data needs no write.
        if (CompareWithBackupStream(chunk.get(), path)) {
          dataRestored = true;
          continue;
        }
        return context.ProcessError(CORVANE_HERE, failure);
      }
      if (Common::Error e = StartCompression(file, attributes & WinFs::kAttrCompressed); e.HasError()) return e;
      if (Common::Error e = DoBackupWrite(target, file.handle, chunk.get(), &context, processSecurity); e.HasError())
        return e;
      file.deleteOnClose = false;
      dataRestored = true;
    } else if (kind == ChunkKind::kEfsRaw) {
      // The raw import opens the target by its path, which an unshared handle held here would
      // prevent.
      file.Close();
      EncryptedFileWriter writer(chunk.get(), &context);
      if (Common::Error e = writer.WriteTo(target, directory); e.HasError()) return e;
      efsWritten = true;
      dataRestored = true;
    } else if (kind == ChunkKind::kPlainStream) {
      if (!file.IsOpen() && !file.init(target, WinFs::kGenericRead | WinFs::kGenericWrite, disposition, openFlags, 0))
        return context.ProcessError(CORVANE_HERE, TakeOr(file, CORVANE_HERE, Msg::Id::FileCreateError));
      // Set while the contents are incomplete, so that a failure or a cancel during the filling
      // removes the file.
      file.deleteOnClose = true;
      if (Common::Error e = StartCompression(file, attributes & WinFs::kAttrCompressed); e.HasError()) return e;
      if (Common::Error e = FillFileFrom(file, chunk.get(), &context); e.HasError()) return e;
      file.deleteOnClose = false;
      dataRestored = true;
    } else if (kind == ChunkKind::kFileTimes) {
      // Both times then stay 0, and the step that sets them is skipped.
      if (flags & RestoreFlag::kKeepTimes) continue;
      std::uint8_t times[16];
      chunk->i_file::Read(times, sizeof times);
      if (chunk->Failed()) return chunk->TakeError();
      if (!context.OnData(sizeof times)) return Canceled(CORVANE_HERE);
      modifiedMs = Le64(times);
      createdMs = Le64(times + 8);
    }
  }
  // The reader reports the end of its chunks as an end-of-file error or as none; anything else
  // means that the chunks are incomplete.
  if (readerError.HasError() && readerError.GetCode() != Msg::Id::FileEndOfFile) return readerError;

  if (!(flags & RestoreFlag::kFollowReparse)) {
    // An entry without any data chunk is created empty. One whose data were
    // found in place already (an entry in use) is not opened again: that
    // open would either fail or empty it.
    if (!directory && !efsWritten && !file.IsOpen() && !dataRestored &&
        !file.init(target, WinFs::kGenericRead | WinFs::kGenericWrite, disposition, openFlags, 0))
      return context.ProcessError(CORVANE_HERE, TakeOr(file, CORVANE_HERE, Msg::Id::FileCreateError));
    // Comes after the data because the attributes may include read-only, which would block a new
    // open for writing. A handle that is still open keeps its access, and the open for the times
    // below asks only for the right to write attributes.
    r = RunInFrame(scope, target, [&] { return WinFs::SetFileAttributesW(target.c_str(), attributes); });
    if (r == -1) return scope.TakeError();
    if (r == 0 && !directory)
      return FileErrorFromWindows(CORVANE_HERE, "SetFileAttributesW", Msg::Id::FileAccessDenied);
  }

  if (modifiedMs != 0 || createdMs != 0) {
    // Backup semantics are needed to open a directory, and the other flag makes the times go to a
    // link itself instead of its target.
    const std::uint32_t timeFlags = WinFs::kFlagBackupSemantics | WinFs::kFlagOpenReparsePoint;
    if (!file.IsOpen() && !file.init(target, WinFs::kFileWriteAttributes, WinFs::kOpenExisting, timeFlags, 0)) {
      // A temporary copy of this restore's own must take its times.
      if (!replaced) return context.ProcessError(CORVANE_HERE, TakeOr(file, CORVANE_HERE, Msg::Id::FileOpenError));
      // The entry is in use: its times may already be the ones wanted.
      (void)file.TakeError();
      // Kept because the checks below make more system calls; it is put back before returning, so
      // the caller finds the code of the open that failed.
      const std::uint32_t firstCode = Platform::GetLastError();
      FileHandle reading;
      Common::Error result;
      if (!reading.init(target, WinFs::kGenericRead, WinFs::kOpenExisting, timeFlags, WinFs::kShareRead)) {
        result = context.ProcessError(CORVANE_HERE, TakeOr(reading, CORVANE_HERE, Msg::Id::FileOpenError));
      } else if (!directory) {
        std::uint64_t creation = 0, write = 0;
        const bool read = WinFs::GetFileTime(reading.handle, &creation, nullptr, &write);
        // Compared in milliseconds, since the backup stored no finer times. If both agree, the
        // restore counts as successful although nothing was written. A directory is not compared;
        // being able to open it is enough.
        if (!read || MsFromFiletime(creation) != createdMs || MsFromFiletime(write) != modifiedMs)
          result = context.ProcessError(CORVANE_HERE,
                                        FileErrorFromWindows(CORVANE_HERE, "GetFileTime", Msg::Id::FileRestoreError));
      }
      Platform::SetLastError(firstCode);
      return result;
    }
    const std::uint64_t creation = FiletimeFromMs(createdMs), write = FiletimeFromMs(modifiedMs);
    // A time of 0 is passed as null, which leaves that time of the file as it is.
    if (!WinFs::SetFileTime(file.handle, creation ? &creation : nullptr, nullptr, write ? &write : nullptr))
      return context.ProcessError(CORVANE_HERE,
                                  FileErrorFromWindows(CORVANE_HERE, "SetFileTime", Msg::Id::FileWriteError));
  }
  if (!replaced) {
    // The complete copy takes the old file's place.
    file.Close();
    if (flags & RestoreFlag::kNoSecurity) {
      // The temporary took its folder's inherited rights; a restore that
      // writes no security leaves the file the rights the old one had.
      const std::vector<std::uint8_t> dacl = ReadSecurityPart(path, WinFs::kDaclSecurity);
      // An empty access list counts as a failure, so the file is not replaced by one with other
      // rights; the cleanup then deletes the temporary.
      r = RunInFrame(scope, target, [&] {
        return !dacl.empty() && WinFs::SetFileSecurityW(target.c_str(), WinFs::kDaclSecurity, dacl.data(),
                                                        static_cast<std::uint32_t>(dacl.size()));
      });
      if (r == -1) return scope.TakeError();
      if (r == 0) return context.ProcessError(CORVANE_HERE, FileErrorFromWindows(CORVANE_HERE, "SetFileSecurityW",
                                                                                  Msg::Id::FileRestoreError));
    }
    r = RunInFrame(scope, target, [&] {
      return WinFs::MoveFileExW(target.c_str(), path.c_str(), WinFs::kMoveReplaceExisting);
    });
    if (r == -1) return scope.TakeError();
    if (r == 0) return context.ProcessError(CORVANE_HERE,
                                            FileErrorFromWindows(CORVANE_HERE, "MoveFileExW", Msg::Id::FileRestoreError));
    // Set only after the move has worked. Until then any return lets Cleanup delete the temporary
    // and give the old file its read-only bit back; after it the temporary name no longer exists.
    replaced = true;
  }
  return {};
}
