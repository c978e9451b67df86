/*
 * Opens, reads and closes host files named by Windows paths. CreateFileForReading turns the path
 * into a host path through HostPath, which looks the drive letter up in the drives map, and hands
 * back the plain file descriptor as the handle. ReadFile then reads from that descriptor unless a
 * planned failure is due. The map and the failure counter are shared by all threads and guarded by
 * filesLock; failures are told through SetLastError.
 */
#include "core/platform/system/win_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "core/platform/system/win_error.h"

namespace Platform {

namespace {

std::mutex filesLock;
std::map<char16_t, std::string> drives;
std::uint32_t readError = 0;
// Negative means that no failure is planned and 0 fails the read. A positive value drops by one
// per call, so 2 lets two reads through and fails the third and those after it.
int readsBeforeError = -1;

char16_t UpperLetter(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; }

// The host path of a Windows path on a mapped drive; empty when there is none.
// Components "." and ".." are refused so that a path never leaves the folder.
std::string HostPath(const std::u16string& windowsPath) {
  std::u16string p = windowsPath;
  if (p.rfind(u"\\\\?\\", 0) == 0) p = p.substr(4);
  if (p.size() < 3 || p[1] != u':' || p[2] != u'\\') return {};
  std::string folder;
  {
    std::lock_guard<std::mutex> hold(filesLock);
    auto it = drives.find(UpperLetter(p[0]));
    if (it == drives.end()) return {};
    folder = it->second;
  }
  std::string out = folder;
  std::size_t i = 3;
  // An empty part, from a doubled or trailing backslash, adds nothing: with C mapped to /m,
  // C:\a\\b gives /m/a/b.
  while (i <= p.size()) {
    std::size_t end = p.find(u'\\', i);
    if (end == std::u16string::npos) end = p.size();
    std::u16string part = p.substr(i, end - i);
    if (part == u"." || part == u"..") return {};
    if (!part.empty()) {
      out += '/';
      for (char16_t c : part) {
        if (c == 0 || c == u'/' || c > 0x7F) return {};  // the stand-in keeps to plain names
        out += static_cast<char>(c);
      }
    }
    i = end + 1;
  }
  return out;
}

}  // namespace

std::uint32_t GetWindowsDirectory(char16_t* buffer, std::uint32_t capacity) {
  static const std::u16string kDir = u"C:\\Windows";
  if (!buffer || capacity <= kDir.size()) return 0;
  std::memcpy(buffer, kDir.c_str(), (kDir.size() + 1) * sizeof(char16_t));
  return static_cast<std::uint32_t>(kDir.size());
}

FileHandle CreateFileForReading(const std::u16string& path) {
  std::string host = HostPath(path);
  if (host.empty()) {
    SetLastError(kErrorPathNotFound);
    return kInvalidFileHandle;
  }
  // O_NOFOLLOW refuses a symbolic link as the last component; that error falls through to access
  // denied below.
  int fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    // ENOENT does not tell which component is missing, so the parent folder is probed: if it
    // exists, just the file is missing.
    SetLastError(errno == ENOENT ? (::access(host.substr(0, host.rfind('/')).c_str(), F_OK) == 0 ? kErrorFileNotFound
                                                                                                : kErrorPathNotFound)
                 : errno == ENOTDIR ? kErrorPathNotFound
                                    : kErrorAccessDenied);
    return kInvalidFileHandle;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    SetLastError(kErrorAccessDenied);
    return kInvalidFileHandle;
  }
  return fd;
}

bool ReadFile(FileHandle file, void* buffer, std::uint32_t size, std::uint32_t* read) {
  if (read) *read = 0;
  {
    std::lock_guard<std::mutex> hold(filesLock);
    if (readsBeforeError == 0) {
      SetLastError(readError);
      return false;
    }
    if (readsBeforeError > 0) --readsBeforeError;
  }
  ssize_t n = ::read(static_cast<int>(file), buffer, size);
  if (n < 0) {
    SetLastError(kErrorReadFault);
    return false;
  }
  if (read) *read = static_cast<std::uint32_t>(n);
  return true;
}

bool CloseFile(FileHandle file) { return file >= 0 && ::close(static_cast<int>(file)) == 0; }

void MapDriveForTesting(char16_t letter, const std::string& folder) {
  std::lock_guard<std::mutex> hold(filesLock);
  if (folder.empty())
    drives.erase(UpperLetter(letter));
  else
    drives[UpperLetter(letter)] = folder;
}

void FailReadsForTesting(std::uint32_t error, int afterReads) {
  std::lock_guard<std::mutex> hold(filesLock);
  readError = error;
  readsBeforeError = afterReads;
}

}  // namespace Platform
