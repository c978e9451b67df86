/*
 * Implements the directory and file interfaces with POSIX calls, taking UTF-16 names from callers
 * and using UTF-8 paths inside. A posix_dir works from its stored path; Resolve turns a caller's
 * name into a host path before the system is asked. Opening a file hands the descriptor to a
 * posix_file, which owns it, and GetIterator hands a list of names to a posix_iterator. Errors are
 * stored on the object that met them: a file or iterator then stops working, while a directory
 * goes on and clears its error at a later success.
 */
#include "core/file/posix_dir.h"

#include "core/file/control_blocks.h"
#include "core/file/windows_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>
#include <vector>

#include <unicode/ustring.h>

// Converts in two passes: the first has no buffer and only measures, the second fills the string.
// ICU answers the first with U_BUFFER_OVERFLOW_ERROR, which is expected and not a failure. False
// means invalid UTF-16, such as an unpaired surrogate.
bool PathToUtf8(const std::u16string& in, std::string& out) {
  out.clear();
  if (in.empty()) return true;
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  u_strToUTF8(nullptr, 0, &length, in.data(), static_cast<int32_t>(in.size()), &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return false;
  // ICU functions return at once when handed a failure code, so the overflow status must be
  // cleared before the second pass.
  status = U_ZERO_ERROR;
  out.resize(static_cast<std::size_t>(length));
  // The string has no spare room for ICU's terminating zero; that yields only a warning, which
  // U_SUCCESS accepts.
  u_strToUTF8(out.data(), length, &length, in.data(), static_cast<int32_t>(in.size()), &status);
  return U_SUCCESS(status);
}

// Mirror of PathToUtf8. Host names are plain bytes, so false is a normal outcome for a name that
// is not valid UTF-8.
bool PathFromUtf8(const std::string& in, std::u16string& out) {
  out.clear();
  if (in.empty()) return true;
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  u_strFromUTF8(nullptr, 0, &length, in.data(), static_cast<int32_t>(in.size()), &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return false;
  status = U_ZERO_ERROR;
  out.resize(static_cast<std::size_t>(length));
  u_strFromUTF8(out.data(), length, &length, in.data(), static_cast<int32_t>(in.size()), &status);
  return U_SUCCESS(status);
}

namespace {

// The same message a Windows directory gives for the same failure: the errno
// value goes through its Windows code.
Common::MessageId FromErrno(int err, Common::MessageId fallback) {
  return FileMessageFromWindows(WindowsCodeFromErrno(err), fallback);
}

// Milliseconds since 1970 as a timespec for utimensat/futimens; 0 leaves the
// time as it is.
struct timespec ToTimespec(std::int64_t ms) {
  struct timespec t {};
  if (ms == 0) {
    // With this value in tv_nsec the kernel ignores tv_sec and keeps the stored time.
    t.tv_nsec = UTIME_OMIT;
    return t;
  }
  std::int64_t seconds = ms / 1000;
  std::int64_t rest = ms % 1000;
  // Division rounds toward zero, but tv_nsec must not be negative. For -1500 ms it gives -1 s and
  // -500 ms, which becomes -2 s and +500 ms here.
  if (rest < 0) {
    rest += 1000;
    --seconds;
  }
  t.tv_sec = static_cast<time_t>(seconds);
  t.tv_nsec = static_cast<long>(rest * 1000000);
  return t;
}

// Stores two levels: the portable file message on top and the raw errno value added beneath it.
// The value comes in as an argument, so calls made in here cannot change it first.
void RecordErrnoIn(file_object& object, int err, Common::MessageId fallback, const Common::ErrorLocation& where) {
  Common::Error e = MakeFileError(where, FromErrno(err, fallback));
  e.AddError(Common::Error::ErrorErrno(where, Common::kOsCodeMessageId, err));
  object.SetError(std::move(e));
}

// A link shows up as one only when the data came from lstat, as in the iterator, because stat
// follows it. A mode that matches no test counts as a regular file.
int TypeOf(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return FileType::kDirectory;
  if (S_ISCHR(st.st_mode)) return FileType::kCharDevice;
  if (S_ISBLK(st.st_mode)) return FileType::kBlockDevice;
  if (S_ISFIFO(st.st_mode)) return FileType::kFifo;
  if (S_ISSOCK(st.st_mode)) return FileType::kSocket;
  if (S_ISLNK(st.st_mode)) return FileType::kSymLinkFile;
  return FileType::kRegular;
}

// Inverse of ToTimespec, also before 1970: -2 s and 500000000 ns give -1500. Fractions of a
// millisecond are dropped.
std::int64_t Ms(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Walks a snapshot of the names of one directory, taken when it is made.
class posix_iterator : public i_dir::iterator {
 public:
  // Loads at once, so a new iterator already stands on its first entry, or has already failed when
  // there is none.
  posix_iterator(std::string dir, std::vector<std::string> names)
      : dir_(std::move(dir)), names_(std::move(names)) {
    Load();
  }

  void Next() override {
    if (Failed()) return;
    ++index_;
    Load();
  }
  // Null means either the end or no memory; Failed tells the two apart.
  file_identifier* GetIdentifier() override {
    if (Failed()) return nullptr;
    return new (std::nothrow) the_identifier(name16_.c_str(), nullptr, 0);
  }
  std::u16string FileName() override { return Failed() ? std::u16string() : name16_; }
  std::uint64_t Size() override { return Failed() ? 0 : static_cast<std::uint64_t>(st_.st_size); }
  // Linux counts st_blocks in units of 512 bytes whatever the file system's block size. A sparse
  // file can therefore report less here than in Size.
  std::uint64_t SizeOnDisk() override { return Failed() ? 0 : static_cast<std::uint64_t>(st_.st_blocks) * 512; }
  int FileType() override { return Failed() ? 0 : TypeOf(st_); }
  std::int64_t ModificationTime() override { return Failed() ? 0 : Ms(st_.st_mtim); }
  std::int64_t StatusChangeTime() override { return Failed() ? 0 : Ms(st_.st_ctim); }
  std::int64_t AccessTime() override { return Failed() ? 0 : Ms(st_.st_atim); }
  // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type. -1
  // stands for no entry, since 0 is a valid mode.
  int UnixPermissions() override { return Failed() ? -1 : static_cast<int>(st_.st_mode & 07777); }
  bool IsHidden() override { return !Failed() && !name16_.empty() && name16_[0] == u'.'; }
  int OwnerID() override { return Failed() ? -1 : static_cast<int>(st_.st_uid); }
  int GroupID() override { return Failed() ? -1 : static_cast<int>(st_.st_gid); }
  int HardLinkCount() override { return Failed() ? 0 : static_cast<int>(st_.st_nlink); }
  // Judged from the type alone: 2 says only that the entry is a directory, as nothing is opened to
  // look for subdirectories.
  int HasSubdirs() override {
    if (Failed()) return 0;
    return S_ISDIR(st_.st_mode) ? 2 : 1;
  }
  std::uint64_t InodeId() override { return Failed() ? 0 : static_cast<std::uint64_t>(st_.st_ino); }
  std::u16string SymbolicLinkTarget() override {
    if (Failed() || !S_ISLNK(st_.st_mode)) return {};
    std::string target(4096, '\0');
    // readlink writes no terminating zero, so its return value is the only source of the length.
    const ssize_t n = ::readlink(Full().c_str(), target.data(), target.size());
    if (n < 0) return {};
    target.resize(static_cast<std::size_t>(n));
    // A target that is not valid UTF-8 comes out empty, just as for an entry that is no link.
    std::u16string out;
    PathFromUtf8(target, out);
    return out;
  }

 private:
  // The root already ends in a slash: "tmp" becomes "/tmp" there, but "/home/tmp" in "/home".
  std::string Full() const { return dir_ == "/" ? "/" + names_[index_] : dir_ + "/" + names_[index_]; }

  // Stands on entry `index_`, or records the end.
  void Load() {
    // On success st_ and name16_ describe the same entry, which the getters rely on. lstat reports
    // a link as itself, so a dangling link is still listed.
    while (index_ < names_.size()) {
      if (::lstat(Full().c_str(), &st_) == 0 && PathFromUtf8(names_[index_], name16_)) return;
      ++index_;  // vanished meanwhile or not representable: skip it
    }
    // The end is an ordinary stored error, so callers loop until Failed. A single requested name
    // that does not exist also ends here, with no error on the directory.
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileEndOfFile);
  }

  std::string dir_;
  std::vector<std::string> names_;
  std::size_t index_ = 0;
  struct stat st_ {};
  std::u16string name16_;
};

// dynamic_cast gives null both for a null pointer and for an identifier of another class, so
// callers need one test for both.
const the_identifier* AsIdentifier(const file_identifier* id) { return dynamic_cast<const the_identifier*>(id); }

}  // namespace

// ---------------------------------------------------------------- posix_file

posix_file::posix_file(int fd, bool writable) : fd_(fd), writable_(writable) {}

// Closing also releases the locks taken through this descriptor, unless a duplicate of it is still
// open.
posix_file::~posix_file() {
  if (fd_ >= 0) ::close(fd_);
}

// Loops because read may return less than asked, for example from a pipe. A short count at the end
// of the file is no error here. After a real error `done` still counts the bytes that arrived
// before it.
void posix_file::Read(void* buffer, std::uint32_t count, std::uint32_t& done) {
  done = 0;
  if (Failed() || count == 0) return;
  auto* p = static_cast<std::uint8_t*>(buffer);
  while (done < count) {
    const ssize_t n = ::read(fd_, p + done, count - done);
    if (n < 0) {
      // A signal came before any byte moved, so the call is just repeated.
      if (errno == EINTR) continue;
      RecordErrnoIn(*this, errno, Msg::Id::FileReadError, CORVANE_HERE);
      return;
    }
    if (n == 0) break;
    done += static_cast<std::uint32_t>(n);
  }
}

void posix_file::Write(const void* buffer, std::uint32_t count, std::uint32_t& done) {
  done = 0;
  if (Failed() || count == 0) return;
  // Tested here so that the caller gets the read-only message instead of the EBADF that write
  // would give.
  if (!writable_) {
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileReadOnly);
    return;
  }
  auto* p = static_cast<const std::uint8_t*>(buffer);
  while (done < count) {
    // write may take fewer bytes than offered: if 60 of 100 are taken, the next round offers 40
    // from p + 60.
    const ssize_t n = ::write(fd_, p + done, count - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      RecordErrnoIn(*this, errno, Msg::Id::FileWriteError, CORVANE_HERE);
      return;
    }
    if (n == 0) break;
    done += static_cast<std::uint32_t>(n);
  }
}

void posix_file::Flush() {
  if (Failed() || !writable_) return;
  // Descriptors that cannot be synced, such as pipes, answer EINVAL; that counts as success.
  if (::fsync(fd_) != 0 && errno != EINVAL) RecordErrnoIn(*this, errno, Msg::Id::FileWriteError, CORVANE_HERE);
}

void posix_file::Truncate(std::uint64_t size) {
  if (Failed()) return;
  if (!writable_) {
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileReadOnly);
    return;
  }
  if (size > static_cast<std::uint64_t>(INT64_MAX) || ::ftruncate(fd_, static_cast<off_t>(size)) != 0)
    RecordErrnoIn(*this, errno, Msg::Id::FileWriteError, CORVANE_HERE);
}

// The three public seeks end here. 0 is returned on failure but is also a valid position, so only
// Failed tells them apart. A position past the end is accepted by lseek.
std::uint64_t posix_file::Seek(std::int64_t offset, int whence) {
  if (Failed()) return 0;
  const off_t r = ::lseek(fd_, static_cast<off_t>(offset), whence);
  if (r < 0) {
    RecordErrnoIn(*this, errno, Msg::Id::FileSeekError, CORVANE_HERE);
    return 0;
  }
  return static_cast<std::uint64_t>(r);
}

void posix_file::Lock(short type, std::uint64_t offset, std::uint64_t length, bool wait) {
  if (Failed()) return;
  // off_t is signed: larger values would turn negative and name a different range.
  if (offset > static_cast<std::uint64_t>(INT64_MAX) || length > static_cast<std::uint64_t>(INT64_MAX)) {
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileLockFailed);
    return;
  }
  // The zeroed fields matter: l_pid must be 0 for the F_OFD commands, or fcntl answers EINVAL.
  struct flock range {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = static_cast<off_t>(offset);
  // Length 0 reaches from the offset to the end of the file, however far it grows.
  range.l_len = static_cast<off_t>(length);
  int result;
  do {
    // These locks belong to the open file, not to the process. Two opens of one file within a
    // process therefore conflict, and closing one does not drop the other's locks, as it would
    // with plain F_SETLK.
    result = ::fcntl(fd_, wait ? F_OFD_SETLKW : F_OFD_SETLK, &range);
  } while (result != 0 && errno == EINTR);
  // A lock held elsewhere may be reported as EACCES, which would read as missing rights; it is
  // turned into the "would block" code.
  if (result != 0) RecordErrnoIn(*this, errno == EACCES ? EWOULDBLOCK : errno, Msg::Id::FileLockFailed, CORVANE_HERE);
}

void posix_file::LockShared(std::uint64_t offset, std::uint64_t length, bool wait) {
  Lock(F_RDLCK, offset, length, wait);
}

void posix_file::LockExclusive(std::uint64_t offset, std::uint64_t length, bool wait) {
  // A write lock needs a descriptor open for writing; fcntl would answer EBADF otherwise.
  if (!Failed() && !writable_) {
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileReadOnly);
    return;
  }
  Lock(F_WRLCK, offset, length, wait);
}

// Goes through Lock, so it does nothing after a stored error; the locks then last until the
// descriptor is closed.
void posix_file::Unlock(std::uint64_t offset, std::uint64_t length) { Lock(F_UNLCK, offset, length, false); }

void posix_file::IOCTL(ControlBlock* control) {
  if (Failed()) return;
  if (!control || control->code != ControlCode::kSetFileTimes) {
    rio_file::IOCTL(control);
    return;
  }
  // The code checked above is what says that the block is of this derived type, so the cast must
  // stay behind that test.
  const auto* block = static_cast<FileTimesBlock*>(control);
  // Host files keep no creation time; it is left out.
  const struct timespec times[2] = {ToTimespec(block->times.access), ToTimespec(block->times.modification)};
  // futimens expects the access time first and the modification time second. A time given as 0
  // arrives as UTIME_OMIT.
  if (::futimens(fd_, times) != 0) RecordErrnoIn(*this, errno, Msg::Id::FileWriteError, CORVANE_HERE);
}

std::uint64_t posix_file::SeekSet(std::int64_t offset) { return Seek(offset, SEEK_SET); }
std::uint64_t posix_file::SeekCurrent(std::int64_t offset) { return Seek(offset, SEEK_CUR); }
std::uint64_t posix_file::SeekEnd(std::int64_t offset) { return Seek(offset, SEEK_END); }

// ---------------------------------------------------------------- posix_dir

posix_dir::posix_dir(std::string path) : path_(std::move(path)) {
  while (path_.size() > 1 && path_.back() == '/') path_.pop_back();
  // The loop above never removes the last character, so only a path that was empty from the start
  // gets here; it becomes the current directory.
  if (path_.empty()) path_ = ".";
}

// Null covers a missing path, a path that is no directory and lack of memory, since no object
// exists yet to hold an error. A link to a directory is accepted, because stat follows it.
posix_dir* posix_dir::Open(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return nullptr;
  return new (std::nothrow) posix_dir(path);
}

void posix_dir::RecordErrno(int err, Common::MessageId fallback, const Common::ErrorLocation& where) {
  RecordErrnoIn(*this, err, fallback, where);
}

// Absolute names ignore this directory, "." means the directory itself, and others are appended.
// With path_ "/data", "a/b" gives "/data/a/b" while "/etc" stays "/etc". On false the error is
// already stored, so callers just return.
bool posix_dir::Resolve(const char16_t* name, std::string& out) {
  std::string utf8;
  if (!name || !*name || !PathToUtf8(name, utf8) || utf8.find('\0') != std::string::npos) {
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileOpenError);
    return false;
  }
  if (utf8[0] == '/')
    out = utf8;
  else if (utf8 == ".")
    out = path_;
  else
    out = (path_ == "/" ? "" : path_) + "/" + utf8;
  return true;
}

// Shared end of the opens and of Create. `where` comes from the caller, so a stored error points
// to the public method and not to this helper.
rio_file* posix_dir::OpenFile(const std::string& path, int flags, Common::MessageId failure,
                              const Common::ErrorLocation& where) {
  // O_CLOEXEC keeps the descriptor out of programs started later. The mode counts only when
  // O_CREAT makes a file, and the process umask narrows it.
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
  if (fd < 0) {
    RecordErrno(errno, failure, where);
    return nullptr;
  }
  struct stat st {};
  // Opening a directory with O_RDONLY succeeds, so it has to be refused afterwards. fstat asks
  // about the object actually opened, even if the path has changed since.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    RecordFileError(*this, where, Msg::Id::FileAccessDenied);
    return nullptr;
  }
  // O_RDONLY is 0 on Linux and cannot be tested as a bit, hence the mask. On success the new
  // object owns fd.
  auto* f = new (std::nothrow) posix_file(fd, (flags & O_ACCMODE) != O_RDONLY);
  if (!f) {
    ::close(fd);
    RecordFileError(*this, where, Msg::Id::FileNoMemory);
    return nullptr;
  }
  // Removes the error of an earlier call, so that the directory does not still look failed after
  // this success.
  ClearError();
  return f;
}

// The unnamed argument asks for sharing; it has no effect, as POSIX open knows no share modes.
ri_file* posix_dir::OpenI(const char16_t* name, bool) {
  std::string p;
  if (!Resolve(name, p)) return nullptr;
  return OpenFile(p, O_RDONLY, Msg::Id::FileOpenError, CORVANE_HERE);
}

// Only the identifier's name is used, and it is looked up in this directory, wherever the
// identifier came from.
ri_file* posix_dir::OpenI(const file_identifier* id, bool share) {
  const auto* t = AsIdentifier(id);
  if (!t) {
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileOpenError);
    return nullptr;
  }
  return OpenI(t->Name(), share);
}

// Takes just the current name, so the iterator must belong to this directory to reach the same
// file.
ri_file* posix_dir::OpenI(iterator* it, bool share) {
  if (!it || it->Failed()) {
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileOpenError);
    return nullptr;
  }
  const std::u16string name = it->FileName();
  return OpenI(name.c_str(), share);
}

rio_file* posix_dir::OpenIO(const char16_t* name, bool) {
  std::string p;
  if (!Resolve(name, p)) return nullptr;
  // Without O_CREAT and O_TRUNC a missing file is an error and existing contents stay.
  return OpenFile(p, O_RDWR, Msg::Id::FileOpenError, CORVANE_HERE);
}

rio_file* posix_dir::OpenIO(const file_identifier* id, bool share) {
  const auto* t = AsIdentifier(id);
  if (!t) {
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileOpenError);
    return nullptr;
  }
  return OpenIO(t->Name(), share);
}

rio_file* posix_dir::OpenIO(iterator* it, bool share) {
  if (!it || it->Failed()) {
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileOpenError);
    return nullptr;
  }
  const std::u16string name = it->FileName();
  return OpenIO(name.c_str(), share);
}

// Output files are opened for reading too, so the caller needs both permissions.
ro_file* posix_dir::OpenO(const char16_t* name, bool share) { return OpenIO(name, share); }
ro_file* posix_dir::OpenO(const file_identifier* id, bool share) { return OpenIO(id, share); }
ro_file* posix_dir::OpenO(iterator* it, bool share) { return OpenIO(it, share); }

rio_file* posix_dir::Create(const char16_t* name, bool, const security_source*) {
  std::string p;
  if (!Resolve(name, p)) return nullptr;
  // An existing file is emptied, not refused. The share and security arguments are ignored.
  return OpenFile(p, O_RDWR | O_CREAT | O_TRUNC, Msg::Id::FileCreateError, CORVANE_HERE);
}

i_dir* posix_dir::OpenDir(const char16_t* name) {
  std::string p;
  if (!Resolve(name, p)) return nullptr;
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) {
    RecordErrno(errno, Msg::Id::FileOpenError, CORVANE_HERE);
    return nullptr;
  }
  if (!S_ISDIR(st.st_mode)) {
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FilePathNotFound);
    return nullptr;
  }
  // The new object gets a path, not a descriptor: if the directory is renamed later, its calls no
  // longer find it.
  auto* d = new (std::nothrow) posix_dir(p);
  if (!d) {
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileNoMemory);
    return nullptr;
  }
  ClearError();
  return d;
}

i_dir* posix_dir::OpenDir(const file_identifier* id) {
  const auto* t = AsIdentifier(id);
  if (!t) {
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileOpenError);
    return nullptr;
  }
  return OpenDir(t->Name());
}

i_dir* posix_dir::OpenDir(iterator* it) {
  if (!it || it->Failed()) {
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileOpenError);
    return nullptr;
  }
  const std::u16string name = it->FileName();
  return OpenDir(name.c_str());
}

// Opens everything before the last slash and moves the caller's pointer to the final name. "a/b/c"
// opens "a/b" and leaves "c", "/c" opens the root, and "c" opens this directory with the pointer
// unmoved. On failure the pointer also stays.
i_dir* posix_dir::OpenPathDir(const char16_t*& path) {
  if (!path) {
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileOpenError);
    return nullptr;
  }
  const std::u16string text(path);
  const std::size_t slash = text.find_last_of(u'/');
  if (slash == std::u16string::npos) return OpenDir(u".");
  const std::u16string head = slash == 0 ? u"/" : text.substr(0, slash);
  i_dir* d = OpenDir(head.c_str());
  if (d) path += slash + 1;
  return d;
}

i_dir* posix_dir::OpenSelf() { return OpenDir(u"."); }

// All names are read and the directory is closed before the walk begins, so entries may be removed
// or renamed during it. Sorting by bytes replaces the arbitrary order of readdir.
i_dir::iterator* posix_dir::GetIterator() {
  std::vector<std::string> names;
  DIR* d = ::opendir(path_.c_str());
  if (!d) {
    RecordErrno(errno, Msg::Id::FileOpenError, CORVANE_HERE);
    return nullptr;
  }
  while (dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    // Leaving these two out keeps a recursive walk from returning to the same directory or its
    // parent.
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  auto* it = new (std::nothrow) posix_iterator(path_, std::move(names));
  if (!it) RecordFileError(*this, CORVANE_HERE, Msg::Id::FileNoMemory);
  else ClearError();
  return it;
}

// Walks a single name. In "/data", "sub/x" is split into "/data/sub" and "x", which the iterator
// joins again. A missing entry still yields an iterator, but one that has already failed.
i_dir::iterator* posix_dir::GetIterator(const char16_t* name) {
  std::string p;
  if (!Resolve(name, p)) return nullptr;
  const std::size_t slash = p.find_last_of('/');
  // A slash at index 0 means the parent is the root, where substr would give an empty string.
  std::string dir = slash == 0 ? "/" : p.substr(0, slash);
  auto* it = new (std::nothrow) posix_iterator(std::move(dir), {p.substr(slash + 1)});
  if (!it) RecordFileError(*this, CORVANE_HERE, Msg::Id::FileNoMemory);
  else ClearError();
  return it;
}

i_dir::iterator* posix_dir::GetIterator(const file_identifier* id) {
  const auto* t = AsIdentifier(id);
  if (!t) {
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileOpenError);
    return nullptr;
  }
  return GetIterator(t->Name());
}

i_dir::iterator* posix_dir::GetSelfIterator() {
  // The root has no name within a parent; "/." splits into "/" and ".", which lstat takes as the
  // root itself.
  if (path_ == "/") return GetIterator(u"/.");
  std::u16string self;
  PathFromUtf8(path_, self);
  return GetIterator(self.c_str());
}

// Ends in a slash so that a name can be appended directly. A path that is not valid UTF-8 gives an
// empty string.
std::u16string posix_dir::GetPath() {
  std::u16string out;
  PathFromUtf8(path_ == "/" ? path_ : path_ + "/", out);
  return out;
}

// 0 means the same directory, 1 that `other` lies below this one, 2 anything else, including a
// path that cannot be resolved. realpath removes links and "..", so different spellings compare
// equal.
int posix_dir::GetRelation(i_dir* other) {
  auto* o = dynamic_cast<posix_dir*>(other);
  if (!o) return 2;
  char* a = ::realpath(path_.c_str(), nullptr);
  char* b = ::realpath(o->path_.c_str(), nullptr);
  int r = 2;
  if (a && b) {
    const std::string sa = a, sb = b;
    // A common prefix is not enough: "/a/b" lies below "/a", but "/ab" does not, hence the test
    // for a slash. The root already contains its slash.
    if (sa == sb) r = 0;
    else if (sb.size() > sa.size() && sb.compare(0, sa.size(), sa) == 0 && (sa == "/" || sb[sa.size()] == '/'))
      r = 1;
  }
  // With a null buffer realpath allocates the result, which must be freed; free accepts the null
  // of a failed call.
  std::free(a);
  std::free(b);
  return r;
}

// Compares UTF-16 units, so case counts. Null or foreign identifiers sort before usable ones and
// equal each other.
int posix_dir::CompareIdentifiers(const file_identifier* a, const file_identifier* b) {
  const auto* ta = AsIdentifier(a);
  const auto* tb = AsIdentifier(b);
  if (!ta || !tb) return ta ? 1 : (tb ? -1 : 0);
  const std::u16string na = ta->Name(), nb = tb->Name();
  return na < nb ? -1 : (na == nb ? 0 : 1);
}

void posix_dir::GetDriveSize(std::uint64_t* total, std::uint64_t* free, std::uint64_t* available) {
  struct statvfs vfs {};
  if (::statvfs(path_.c_str(), &vfs) != 0) {
    i_dir::GetDriveSize(total, free, available);
    return;
  }
  // Block counts are in units of f_frsize. f_bavail leaves out blocks reserved for privileged
  // users, so `available` can be below `free`.
  if (total) *total = static_cast<std::uint64_t>(vfs.f_blocks) * vfs.f_frsize;
  if (free) *free = static_cast<std::uint64_t>(vfs.f_bfree) * vfs.f_frsize;
  if (available) *available = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  ClearError();
}

void posix_dir::Remove(const char16_t* name) {
  std::string p;
  if (!Resolve(name, p)) return;
  // unlink removes a link and not its target, and it refuses directories, which need RemoveDir.
  if (::unlink(p.c_str()) != 0) RecordErrno(errno, Msg::Id::FileAccessDenied, CORVANE_HERE);
  else ClearError();
}

void posix_dir::Rename(const char16_t* oldName, const char16_t* newName) {
  std::string a, b;
  if (!Resolve(oldName, a) || !Resolve(newName, b)) return;
  // An existing target file is replaced in one step. Paths on different file systems fail with
  // EXDEV; nothing is copied instead.
  if (::rename(a.c_str(), b.c_str()) != 0) RecordErrno(errno, Msg::Id::FileRenameError, CORVANE_HERE);
  else ClearError();
}

void posix_dir::CreateHardLink(const char16_t* newName, const char16_t* existing) {
  std::string a, b;
  if (!Resolve(newName, a) || !Resolve(existing, b)) return;
  // link takes the existing path first, the reverse of this method's arguments.
  if (::link(b.c_str(), a.c_str()) != 0) RecordErrno(errno, Msg::Id::FileCreateError, CORVANE_HERE);
  else ClearError();
}

void posix_dir::CreateSymLink(const char16_t* name, const char16_t* target, std::uint32_t, std::uint32_t) {
  std::string a, t;
  if (!Resolve(name, a)) return;
  // The target is stored as text and not passed through Resolve: a relative one is later read from
  // the link's own folder, and it need not exist.
  if (!target || !PathToUtf8(target, t)) {
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileCreateError);
    return;
  }
  if (::symlink(t.c_str(), a.c_str()) != 0) RecordErrno(errno, Msg::Id::FileCreateError, CORVANE_HERE);
  else ClearError();
}

void posix_dir::CreateDir(const char16_t* name, const security_source*) {
  std::string p;
  if (!Resolve(name, p)) return;
  // Makes one level only, and an existing name is an error. The umask narrows the mode.
  if (::mkdir(p.c_str(), 0777) != 0) RecordErrno(errno, Msg::Id::FileCreateError, CORVANE_HERE);
  else ClearError();
}

void posix_dir::RemoveDir(const char16_t* name) {
  std::string p;
  if (!Resolve(name, p)) return;
  if (::rmdir(p.c_str()) != 0) RecordErrno(errno, Msg::Id::FileAccessDenied, CORVANE_HERE);
  else ClearError();
}

void posix_dir::SetUnixPermissions(const char16_t* name, std::uint32_t permissions) {
  std::string p;
  if (!Resolve(name, p)) return;
  struct stat st {};
  // stat would follow a link, and the test below could then never find one.
  if (::lstat(p.c_str(), &st) != 0) {
    RecordErrno(errno, Msg::Id::FileAccessDenied, CORVANE_HERE);
    return;
  }
  // A link's own permissions mean nothing, and changing them through the link
  // would change a file that may lie anywhere.
  if (S_ISLNK(st.st_mode)) {
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileNotSupported);
    return;
  }
  if (::chmod(p.c_str(), static_cast<mode_t>(permissions & 07777)) != 0)
    RecordErrno(errno, Msg::Id::FileAccessDenied, CORVANE_HERE);
  else ClearError();
}

void posix_dir::SetUnixOwner(const char16_t* name, std::uint32_t owner, std::uint32_t group) {
  std::string p;
  if (!Resolve(name, p)) return;
  // Acts on a link itself. An id of 0xFFFFFFFF becomes -1, which leaves that owner or group
  // unchanged.
  if (::lchown(p.c_str(), static_cast<uid_t>(owner), static_cast<gid_t>(group)) != 0)
    RecordErrno(errno, Msg::Id::FileAccessDenied, CORVANE_HERE);
  else ClearError();
}

void posix_dir::IOCTL(ControlBlock* control) {
  if (control && control->code == ControlCode::kDismount) {
    // A rename counts only once its folder is flushed as well.
    const int fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      RecordErrno(errno, Msg::Id::FileWriteError, CORVANE_HERE);
      return;
    }
    const bool flushed = ::fsync(fd) == 0 || errno == EINVAL;  // a folder that keeps nothing to flush
    // Saved because close may overwrite errno before the error is recorded.
    const int err = errno;
    ::close(fd);
    if (flushed)
      ClearError();
    else
      RecordErrno(err, Msg::Id::FileWriteError, CORVANE_HERE);
    return;
  }
  if (!control || control->code != ControlCode::kSetEntryTimes) {
    rio_dir::IOCTL(control);
    return;
  }
  const auto* block = static_cast<EntryTimesBlock*>(control);
  std::string p;
  if (!Resolve(block->name, p)) return;
  // Host files keep no creation time; a link gets its own times, never its
  // target's.
  const struct timespec times[2] = {ToTimespec(block->times.access), ToTimespec(block->times.modification)};
  // AT_FDCWD makes a relative path start at the process's current directory, as in the other calls
  // here.
  if (::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
    RecordErrno(errno, Msg::Id::FileWriteError, CORVANE_HERE);
  else ClearError();
}
