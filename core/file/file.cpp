#include "core/file/file.h"

#include "core/common/message_catalog.h"
#include "messages/core_file.h"

// FileMsg names the ids of the message table for the layer's headers, which
// cannot include the generated table; both must agree.
static_assert(FileMsg::kReadError == Msg::Id::FileReadError);
static_assert(FileMsg::kEndOfFile == Msg::Id::FileEndOfFile);
static_assert(FileMsg::kWriteError == Msg::Id::FileWriteError);
static_assert(FileMsg::kDiskFull == Msg::Id::FileDiskFull);
static_assert(FileMsg::kSeekError == Msg::Id::FileSeekError);
static_assert(FileMsg::kNoMemory == Msg::Id::FileNoMemory);
static_assert(FileMsg::kOpenError == Msg::Id::FileOpenError);
static_assert(FileMsg::kDeleteError == Msg::Id::FileDeleteError);
static_assert(FileMsg::kRenameError == Msg::Id::FileRenameError);
static_assert(FileMsg::kCreateError == Msg::Id::FileCreateError);
static_assert(FileMsg::kDriveNotReady == Msg::Id::FileDriveNotReady);
static_assert(FileMsg::kReadOnly == Msg::Id::FileReadOnly);
static_assert(FileMsg::kCorrupted == Msg::Id::FileCorrupted);
static_assert(FileMsg::kNotSupported == Msg::Id::FileNotSupported);
static_assert(FileMsg::kCanceled == Msg::Id::FileCanceled);
static_assert(FileMsg::kNotFound == Msg::Id::FileNotFound);
static_assert(FileMsg::kExists == Msg::Id::FileExists);
static_assert(FileMsg::kAccessDenied == Msg::Id::FileAccessDenied);
static_assert(FileMsg::kNetworkDisconnected == Msg::Id::FileNetworkDisconnected);
static_assert(FileMsg::kLockFailed == Msg::Id::FileLockFailed);
static_assert(FileMsg::kBackupError == Msg::Id::FileBackupError);
static_assert(FileMsg::kRestoreError == Msg::Id::FileRestoreError);
static_assert(FileMsg::kSecurityWriteError == Msg::Id::FileSecurityWriteError);
static_assert(FileMsg::kStreamNotSupported == Msg::Id::FileStreamNotSupported);
static_assert(FileMsg::kFileChanged == Msg::Id::FileChanged);
static_assert(FileMsg::kPipeClosed == Msg::Id::FilePipeClosed);
static_assert(FileMsg::kUsnEntryNotFound == Msg::Id::FileUsnEntryNotFound);
static_assert(FileMsg::kUsnNoData == Msg::Id::FileUsnNoData);
static_assert(FileMsg::kPathNotFound == Msg::Id::FilePathNotFound);
static_assert(FileMsg::kDeviceBusy == Msg::Id::FileDeviceBusy);
static_assert(FileMsg::kDecryptError == Msg::Id::FileDecryptError);
static_assert(FileMsg::kInvalidArgument == Msg::Id::FileInvalidArgument);
static_assert(FileMsg::kReparseNotSupported == Msg::Id::FileReparseNotSupported);

const char16_t* FileText(Common::MessageId id) {
  switch (id) {
    case FileMsg::kReadError: return Common::LocalizeText(Msg::FileReadError);
    case FileMsg::kEndOfFile: return Common::LocalizeText(Msg::FileEndOfFile);
    case FileMsg::kWriteError: return Common::LocalizeText(Msg::FileWriteError);
    case FileMsg::kDiskFull: return Common::LocalizeText(Msg::FileDiskFull);
    case FileMsg::kSeekError: return Common::LocalizeText(Msg::FileSeekError);
    case FileMsg::kNoMemory: return Common::LocalizeText(Msg::FileNoMemory);
    case FileMsg::kOpenError: return Common::LocalizeText(Msg::FileOpenError);
    case FileMsg::kDeleteError: return Common::LocalizeText(Msg::FileDeleteError);
    case FileMsg::kRenameError: return Common::LocalizeText(Msg::FileRenameError);
    case FileMsg::kCreateError: return Common::LocalizeText(Msg::FileCreateError);
    case FileMsg::kDriveNotReady: return Common::LocalizeText(Msg::FileDriveNotReady);
    case FileMsg::kReadOnly: return Common::LocalizeText(Msg::FileReadOnly);
    case FileMsg::kCorrupted: return Common::LocalizeText(Msg::FileCorrupted);
    case FileMsg::kNotSupported: return Common::LocalizeText(Msg::FileNotSupported);
    case FileMsg::kCanceled: return Common::LocalizeText(Msg::FileCanceled);
    case FileMsg::kNotFound: return Common::LocalizeText(Msg::FileNotFound);
    case FileMsg::kExists: return Common::LocalizeText(Msg::FileExists);
    case FileMsg::kAccessDenied: return Common::LocalizeText(Msg::FileAccessDenied);
    case FileMsg::kNetworkDisconnected: return Common::LocalizeText(Msg::FileNetworkDisconnected);
    case FileMsg::kLockFailed: return Common::LocalizeText(Msg::FileLockFailed);
    case FileMsg::kPathNotFound: return Common::LocalizeText(Msg::FilePathNotFound);
    case FileMsg::kVolumeUnclean: return Common::LocalizeText(Msg::FileVolumeUnclean);
    case FileMsg::kBackupError: return Common::LocalizeText(Msg::FileBackupError);
    case FileMsg::kRestoreError: return Common::LocalizeText(Msg::FileRestoreError);
    case FileMsg::kSecurityWriteError: return Common::LocalizeText(Msg::FileSecurityWriteError);
    case FileMsg::kStreamNotSupported: return Common::LocalizeText(Msg::FileStreamNotSupported);
    case FileMsg::kFileChanged: return Common::LocalizeText(Msg::FileChanged);
    case FileMsg::kUsnEntryNotFound: return Common::LocalizeText(Msg::FileUsnEntryNotFound);
    case FileMsg::kUsnNoData: return Common::LocalizeText(Msg::FileUsnNoData);
    case FileMsg::kDeviceBusy: return Common::LocalizeText(Msg::FileDeviceBusy);
    case FileMsg::kDecryptError: return Common::LocalizeText(Msg::FileDecryptError);
    case FileMsg::kInvalidArgument: return Common::LocalizeText(Msg::FileInvalidArgument);
    case FileMsg::kReparseNotSupported: return Common::LocalizeText(Msg::FileReparseNotSupported);
    default: return nullptr;  // kPipeClosed and unknown ids have no text
  }
}

Common::Error MakeFileError(const Common::ErrorLocation& where, Common::MessageId id) {
  const char16_t* text = FileText(id);
  if (!text) return Common::Error::ErrorNoText(where, id);
  return Common::Error(where, id, text);
}

void RecordFileError(file_object& object, const Common::ErrorLocation& where, Common::MessageId id) {
  object.SetError(MakeFileError(where, id));
}

file_object::~file_object() = default;

void file_object::IOCTL(ControlBlock*) {
  if (!Failed()) RecordFileError(*this, CORVANE_HERE, FileMsg::kNotSupported);
}

Common::Error file_object::TakeError() noexcept {
  Common::Error e = std::move(error);
  error = Common::Error();
  return e;
}

void i_file::Read(void* buffer, std::uint32_t count) {
  if (Failed()) return;
  std::uint32_t done = 0;
  Read(buffer, count, done);
  if (!Failed() && done < count) RecordFileError(*this, CORVANE_HERE, FileMsg::kEndOfFile);
}

void o_file::Write(const void* buffer, std::uint32_t count) {
  if (Failed()) return;
  std::uint32_t done = 0;
  Write(buffer, count, done);
  if (!Failed() && done < count) RecordFileError(*this, CORVANE_HERE, FileMsg::kDiskFull);
}

std::uint64_t raccess_file::GetSize() {
  const std::uint64_t position = SeekCurrent(0);
  const std::uint64_t size = SeekEnd(0);
  SeekSet(static_cast<std::int64_t>(position));
  return size;
}

void raccess_file::Unlock(std::uint64_t, std::uint64_t) {
  if (!Failed()) RecordFileError(*this, CORVANE_HERE, FileMsg::kNotSupported);
}

void ri_file::LockShared(std::uint64_t, std::uint64_t, bool) {
  if (!Failed()) RecordFileError(*this, CORVANE_HERE, FileMsg::kNotSupported);
}

void ro_file::LockExclusive(std::uint64_t, std::uint64_t, bool) {
  if (!Failed()) RecordFileError(*this, CORVANE_HERE, FileMsg::kNotSupported);
}
