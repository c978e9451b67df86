/*
 * Opens files and directories on Windows by name, identifier or iterator position, and lists
 * directory entries and drive letters. The buffered open calls all end in OpenVia, which picks the
 * share mode, calls OpenFile and wraps the handle in a file object. Failures come back as null,
 * with the reason kept in the directory's own error state, so work done through a temporary
 * directory has its error moved back here. A change registration is kept as an id, where 0 means
 * none, and must be removed before the directory goes away.
 */
#include "core/file/windows/win32_dir.h"

#include <ctime>
#include <memory>
#include <mutex>
#include <new>

#include "core/file/control_blocks.h"
#include "core/file/windows/change_notify.h"
#include "core/file/windows/win32_file.h"
#include "core/file/windows/win32_shell.h"
#include "core/file/windows/winnt_dir.h"
#include "core/platform/system/win_files.h"

namespace {

constexpr std::uint32_t kShareAll = WinFs::kShareRead | WinFs::kShareWrite | WinFs::kShareDelete;

}  // namespace

void* CurrentOwnerWindow() { return nullptr; }

int FileTypeOfDriveType(std::uint32_t driveType) {
  switch (driveType) {
    case WinFs::kDriveRemovable: return 130;
    case WinFs::kDriveFixed: return FileType::kFixedDrive;
    case WinFs::kDriveRemote: return 132;
    case WinFs::kDriveCdrom: return 133;
    case WinFs::kDriveRamdisk: return 136;
    default: return FileType::kUnknownDrive;
  }
}

// Turns 100 ns ticks since 1601 into milliseconds since 1970, with 0 for an unknown time. One
// second after the Unix epoch is 116444736010000000 ticks; divided by 10000 that is
// 11644473601000, and less 11644473600000 it gives 1000. The subtraction is signed, so times
// before 1970 come out negative.
std::int64_t MsFromFiletime(std::uint64_t filetime) {
  // 1980-01-01 00:00 local time is what file systems without a time store;
  // it means "not known". Computed once with the zone in force.
  static const std::uint64_t marker = [] {
    std::tm t{};
    t.tm_year = 80;
    t.tm_mday = 1;
    // A negative value lets mktime decide whether daylight saving applies on that date. The year
    // counts from 1900 and the month stays 0, which is January.
    t.tm_isdst = -1;
    const std::time_t local = std::mktime(&t);
    return static_cast<std::uint64_t>(local) * 10000000ull + WinFs::kFiletimeUnixEpoch;
  }();
  if (filetime == 0 || filetime == marker) return 0;
  return static_cast<std::int64_t>(filetime / 10000) - 11644473600000LL;
}

// ---------------------------------------------------------------- factories

win32_dir* win32_dir::OpenDefault() { return new (std::nothrow) winnt_dir(std::u16string()); }

win32_dir* win32_dir::OpenCurrentDir() {
  // Worked out on the first call and kept, so later changes of the process's current directory
  // have no effect here. A failed query or a path over 260 characters falls back to the Windows
  // directory.
  static const std::u16string current = [] {
    std::u16string text;
    if (WinFs::GetCurrentDirectoryW(&text) && text.size() <= 260) return text;
    char16_t buffer[261];
    const std::uint32_t n = Platform::GetWindowsDirectory(buffer, 261);
    return n ? std::u16string(buffer, n) : std::u16string();
  }();
  std::u16string path;
  // Without a usable path the result is the drive list, which the empty path stands for; null is
  // left for a failed allocation.
  if (current.empty() || !NormalizeWindowsPath(std::u16string(), current.c_str(), path, false)) path.clear();
  return new (std::nothrow) winnt_dir(path);
}

win32_dir::~win32_dir() {
  // The notification service was given this object's address, so the registration has to go before
  // the object does.
  if (notificationId_ != 0) EnableNotification(nullptr);
}

// ---------------------------------------------------------------- opening

rio_file* win32_dir::OpenVia(const char16_t* name, const security_source* security, std::uint32_t access, bool share,
                             std::uint32_t disposition) {
  // With share, others may read, write and delete the file while it is open. Without it, a reader
  // still admits other readers, but any write access locks everyone out: OpenI(name, false) gives
  // kShareRead, OpenIO(name, false) gives 0.
  const std::uint32_t shareMode = share ? kShareAll : (access & WinFs::kGenericWrite) ? 0 : WinFs::kShareRead;
  const WinFs::Handle h = OpenFile(name, security, access, shareMode, disposition, WinFs::kAttrNormal);
  if (h == WinFs::kInvalidHandle) return nullptr;
  auto* file = new (std::nothrow) win32_file(h);
  if (!file) {
    WinFs::CloseHandle(h);  // The handle is gone either way; the allocation failure is what counts.
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileNoMemory);
    return nullptr;
  }
  ClearError();
  return file;
}

constexpr std::uint32_t kReadWrite = WinFs::kGenericRead | WinFs::kGenericWrite;

rio_file* win32_dir::OpenNamed(const file_identifier* id, std::uint32_t access, bool share) {
  const auto* t = dynamic_cast<const the_identifier*>(id);
  // The cast also yields null for a null id, so a missing identifier and one of a foreign type
  // fail alike.
  if (!t) {
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileOpenError);
    return nullptr;
  }
  return OpenVia(t->Name(), nullptr, access, share, WinFs::kOpenExisting);
}

rio_file* win32_dir::OpenNamed(i_dir::iterator* it, std::uint32_t access, bool share) {
  if (!it || it->Failed()) {
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileOpenError);
    return nullptr;
  }
  const std::u16string name = it->FileName();
  return OpenVia(name.c_str(), nullptr, access, share, WinFs::kOpenExisting);
}

ri_file* win32_dir::OpenI(const file_identifier* id, bool share) { return OpenNamed(id, WinFs::kGenericRead, share); }
ri_file* win32_dir::OpenI(i_dir::iterator* it, bool share) { return OpenNamed(it, WinFs::kGenericRead, share); }
ri_file* win32_dir::OpenI(const char16_t* name, bool share) {
  return OpenVia(name, nullptr, WinFs::kGenericRead, share, WinFs::kOpenExisting);
}
ro_file* win32_dir::OpenO(const file_identifier* id, bool share) { return OpenNamed(id, WinFs::kGenericWrite, share); }
ro_file* win32_dir::OpenO(i_dir::iterator* it, bool share) { return OpenNamed(it, WinFs::kGenericWrite, share); }
// Opening an existing file for writing neither creates nor truncates it, so old content remains
// until overwritten. Create is the call that starts from an empty file.
ro_file* win32_dir::OpenO(const char16_t* name, bool share) {
  return OpenVia(name, nullptr, WinFs::kGenericWrite, share, WinFs::kOpenExisting);
}
rio_file* win32_dir::OpenIO(const file_identifier* id, bool share) { return OpenNamed(id, kReadWrite, share); }
rio_file* win32_dir::OpenIO(i_dir::iterator* it, bool share) { return OpenNamed(it, kReadWrite, share); }
rio_file* win32_dir::OpenIO(const char16_t* name, bool share) {
  return OpenVia(name, nullptr, kReadWrite, share, WinFs::kOpenExisting);
}
rio_file* win32_dir::Create(const char16_t* name, bool share, const security_source* security) {
  return OpenVia(name, security, kReadWrite, share, WinFs::kCreateAlways);
}

i_dir* win32_dir::OpenDir(i_dir::iterator* it) {
  if (!it || it->Failed()) {
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileOpenError);
    return nullptr;
  }
  const std::u16string n = it->FileName();
  return OpenDir(n.c_str());
}

i_dir* win32_dir::OpenDir(const char16_t* name) { return OpenWin32Dir(name); }

rio_file* win32_dir::OpenNoCache(const char16_t* name, int creationMode, bool share) {
  // Unbuffered access works in whole sectors, so the file object needs the sector size; while that
  // is 0 the request is refused before anything is opened.
  if (sectorSize_ == 0 || !CheckFileName(name)) {
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileNotSupported);
    return nullptr;
  }
  // An unknown creationMode keeps this default, which discards the content of an existing file.
  std::uint32_t disposition = WinFs::kCreateAlways;
  if (creationMode == kNoCacheOpenExisting)
    disposition = WinFs::kOpenExisting;
  else if (creationMode == kNoCacheOpenAlways)
    disposition = WinFs::kOpenAlways;
  const WinFs::Handle h = OpenFile(name, nullptr, kReadWrite, share ? kShareAll : 0, disposition,
                                   WinFs::kFlagNoBuffering | WinFs::kAttrNormal);
  if (h == WinFs::kInvalidHandle) return nullptr;
  auto* file = new (std::nothrow) win32_nocache_file(h, sectorSize_);
  if (!file) {
    WinFs::CloseHandle(h);  // The handle is gone either way; the allocation failure is what counts.
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileNoMemory);
    return nullptr;
  }
  ClearError();
  return file;
}

i_dir* win32_dir::OpenSpecialDir(int which) {
  switch (which) {
    case FileType::kDriveListRoot: return OpenDir(u"C:\\..");
    case 143:
    case 144:
    case 145:
    case 156: {
      // The shell knows where these folders are; they are opened as
      // Windows directories from the drive list.
      std::unique_ptr<win32_shell_dir> desktop(win32_shell_dir::OpenDesktopRoot());
      if (!desktop) {
        RecordFileError(*this, CORVANE_HERE, Msg::Id::FileOpenError);
        return nullptr;
      }
      std::unique_ptr<i_dir> special(desktop->OpenSpecialDir(which));
      if (!special) {
        // The shell directory is destroyed on return, so its error is moved here, where the caller
        // will look for it.
        SetError(desktop->TakeError());
        return nullptr;
      }
      // Only the path is taken from the shell's object. A folder that has none cannot be reopened
      // as a Windows directory and counts as an open error.
      const std::u16string path = special->GetPath();
      if (path.empty()) {
        RecordFileError(*this, CORVANE_HERE, Msg::Id::FileOpenError);
        return nullptr;
      }
      std::unique_ptr<win32_dir> drives(OpenDefault());
      if (!drives) {
        RecordFileError(*this, CORVANE_HERE, Msg::Id::FileNoMemory);
        return nullptr;
      }
      i_dir* d = drives->OpenDir(path.c_str());
      SetError(drives->TakeError());
      return d;
    }
    default: RecordFileError(*this, CORVANE_HERE, Msg::Id::FileNotSupported); return nullptr;
  }
}

// Answers 0 for the same directory, 1 when other lies below this one and 2 otherwise. From "C:\",
// "C:\Data" gives 1; the other way round the path is too short to match and gives 2, so a parent
// is not told apart from a stranger. The drive list has every non-empty path below it.
int win32_dir::GetRelation(i_dir* other) {
  if (!other) return 2;
  if (other == this) return 0;
  const std::u16string theirs = other->GetPath();
  if (path_.empty()) return theirs.empty() ? 0 : 1;
  if (theirs.size() < path_.size() || !NamesEqual(theirs.c_str(), path_.c_str(), path_.size())) return 2;
  return theirs.size() > path_.size() ? 1 : 0;
}

// ---------------------------------------------------------------- notification

void win32_dir::EnableNotification(void* listener) {
  auto* l = static_cast<ChangeListener*>(listener);
  if (!l) {
    if (notificationId_ != 0) {
      const std::uint32_t unused =
          ChangeNotificationService::Register(notificationId_, WinFs::kInvalidHandle, nullptr, nullptr);
      (void)unused;  // a removal always answers 0
    }
    notificationId_ = 0;
    ClearError();
    return;
  }
  std::uint32_t id = 0;
  // The first registration needs a watch handle, which the drive list cannot supply. Later calls
  // pass the existing id with an invalid handle, so the listener is replaced without opening a
  // second watch.
  if (notificationId_ == 0) {
    if (path_.empty()) {
      RecordFileError(*this, CORVANE_HERE, Msg::Id::FileOpenError);
      return;
    }
    const WinFs::Handle h = OpenNotification();
    if (h == WinFs::kInvalidHandle) return;
    id = ChangeNotificationService::Register(0, h, this, l);
  } else {
    id = ChangeNotificationService::Register(notificationId_, WinFs::kInvalidHandle, this, l);
  }
  // For a registration 0 means failure, unlike for a removal. notificationId_ is left alone, so an
  // earlier id is not lost.
  if (id == 0) {
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileReadError);
    return;
  }
  notificationId_ = id;
  ClearError();
}

void win32_dir::ResumeNotification() {
  if (notificationId_ != 0) ChangeNotificationService::Rearm(notificationId_);
}

// ---------------------------------------------------------------- control codes

void win32_dir::IOCTL(ControlBlock* control) {
  if (!control) {
    i_dir::IOCTL(control);
    return;
  }
  // The code alone decides which block type the pointer is cast to, so a caller must set a code
  // that matches the block it passes. Null and unknown codes go to the base class.
  switch (control->code) {
    case ControlCode::kSetPassword: {
      auto* b = static_cast<SetPasswordBlock*>(control);
      if (!b->target) {
        SetPassword(b->user, b->password, CurrentOwnerWindow());
        return;
      }
      std::unique_ptr<win32_dir> target(OpenWin32Dir(b->target));
      if (!target) return;
      target->SetPassword(b->user, b->password, CurrentOwnerWindow());
      SetError(target->TakeError());
      return;
    }
    case ControlCode::kPhysLocation:
      // The path stays owned by the directory; it lives as long as the directory.
      static_cast<PhysLocationRecord*>(control)->path = path_.c_str();
      ClearError();
      return;
    case ControlCode::kNoCacheDirectory:
      static_cast<NoCacheDirBlock*>(control)->result = this;
      ClearError();
      return;
    default: i_dir::IOCTL(control);
  }
}

i_dir::iterator* win32_dir::GetDriveIterator() { return new (std::nothrow) letter_iterator(); }

// ---------------------------------------------------------------- find-data iterator

win32_dir::iterator::~iterator() {
  if (find_ != WinFs::kInvalidHandle) WinFs::FindClose(find_);
}

// Without a valid entry the accessors give neutral values instead of stale data: empty text, 0, or
// -1 for the attributes, where 0 could be a real value. Such an entry also counts as hidden.
std::u16string win32_dir::iterator::FileName() { return Valid() ? data_.name : std::u16string(); }
std::u16string win32_dir::iterator::ShortName() { return Valid() ? data_.shortName : std::u16string(); }
std::uint64_t win32_dir::iterator::Size() { return Valid() ? data_.size : 0; }
std::int64_t win32_dir::iterator::ModificationTime() { return Valid() ? MsFromFiletime(data_.writeTime) : 0; }
std::int64_t win32_dir::iterator::CreationTime() { return Valid() ? MsFromFiletime(data_.creationTime) : 0; }
std::int64_t win32_dir::iterator::AccessTime() { return Valid() ? MsFromFiletime(data_.accessTime) : 0; }
int win32_dir::iterator::DOSAttributes() { return Valid() ? static_cast<int>(data_.attributes) : -1; }
bool win32_dir::iterator::IsHidden() { return !Valid() || (data_.attributes & WinFs::kAttrHidden); }
int win32_dir::iterator::HasSubdirs() { return network_ ? 2 : 1; }

// ---------------------------------------------------------------- drive letters

win32_dir::letter_iterator::letter_iterator() : mask_(WinFs::GetLogicalDrives()) {}

// Bit 0 of the mask is A. With a mask of 0xC and letter C, the step to D tests bit 3 and stops
// there; the next call runs through Z and records the end as an error. Further calls then do
// nothing until Find clears it.
void win32_dir::letter_iterator::Next() {
  if (Failed()) return;
  type_ = 0;
  while (letter_ < u'Z') {
    ++letter_;
    if (mask_ & (1u << (letter_ - u'A'))) return;
  }
  RecordFileError(*this, CORVANE_HERE, Msg::Id::FileEndOfFile);
}

void win32_dir::letter_iterator::Find(char16_t letter) {
  if (letter >= u'a' && letter <= u'z') letter = static_cast<char16_t>(letter - u'a' + u'A');
  letter_ = letter;
  type_ = 0;
  // The range is tested first, so the shift stays between 0 and 25. A hit also revives an iterator
  // that had run past the end.
  if (letter < u'A' || letter > u'Z' || !(mask_ & (1u << (letter - u'A')))) {
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileEndOfFile);
    return;
  }
  ClearError();
}

std::u16string win32_dir::letter_iterator::FileName() {
  if (Failed()) return {};
  return {letter_, u':'};
}

file_identifier* win32_dir::letter_iterator::GetIdentifier() {
  if (Failed()) return nullptr;
  const char16_t name[3] = {letter_, u':', 0};
  const std::uint8_t key[3] = {static_cast<std::uint8_t>(letter_), ':', 0};
  return new (std::nothrow) the_identifier(name, key, sizeof key);
}

int win32_dir::letter_iterator::FileType() {
  if (Failed()) return FileType::kUnknownDrive;
  if (type_ == 0) {
    // GetDriveTypeW wants the root with its trailing backslash. The answer is kept in type_ until
    // Next or Find moves to another letter, which sets it back to 0.
    const char16_t root[4] = {letter_, u':', u'\\', 0};
    type_ = FileTypeOfDriveType(WinFs::GetDriveTypeW(root));
  }
  return type_;
}
