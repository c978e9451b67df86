#include "testing/fixture_cache.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "testing/testkit.h"

namespace testkit {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// A file descriptor closed at scope exit.
class OpenFd {
 public:
  explicit OpenFd(int fd) : fd_(fd) {}
  ~OpenFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  OpenFd(const OpenFd&) = delete;
  OpenFd& operator=(const OpenFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// FNV-1a: the same text gives the same folder name in every process.
std::uint64_t Fnv1a(const std::string& text) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

// A fixture name becomes a file name: letters, digits, '-', '_' and '.'.
void CheckName(const std::string& name) {
  bool ok = !name.empty() && name != "." && name != "..";
  for (char c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '_' || c == '.';
    ok = ok && plain;
  }
  if (!ok) throw std::invalid_argument("fixture name '" + name + "' is not a plain file name");
}

// The running test program: its file name, and what changes when it is
// rebuilt (size and modification time).
struct Program {
  std::string name;
  std::string build;
};

Program RunningProgram() {
  const fs::path exe = fs::read_symlink("/proc/self/exe");
  struct stat st {};
  if (::stat(exe.c_str(), &st) != 0) Fail("cannot stat " + exe.string());
  return {exe.filename().string(), std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
                                       std::to_string(st.st_mtim.tv_nsec)};
}

// The fixture's lock, held until destruction. flock's lock goes with the open
// file, so a test process that dies while making a fixture releases it.
class FixtureLock {
 public:
  explicit FixtureLock(const fs::path& file) : fd_(::open(file.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644)) {
    if (fd_.get() < 0) Fail("cannot open " + file.string());
    while (::flock(fd_.get(), LOCK_EX) != 0) {
      if (errno != EINTR) Fail("cannot lock " + file.string());
    }
  }

 private:
  OpenFd fd_;
};

// Earlier versions of the fixture (another build or key) and folders left
// half made by a process that died: both are made again, never used.
void RemoveOthers(const fs::path& root, const std::string& name, const fs::path& keep) {
  for (const fs::directory_entry& entry : fs::directory_iterator(root)) {
    const std::string file = entry.path().filename().string();
    if (file.rfind(name + "@", 0) == 0 && entry.path() != keep) fs::remove_all(entry.path());
  }
}

}  // namespace

fs::path SharedFixture(const std::string& name, const std::string& key, const std::function<void(const fs::path&)>& make) {
  CheckName(name);
  const Program program = RunningProgram();
  const fs::path root = BinaryDir() / "fixture_cache" / program.name;
  fs::create_directories(root);
  char hash[17];
  std::snprintf(hash, sizeof hash, "%016llx",
                static_cast<unsigned long long>(Fnv1a(program.build + "\n" + key)));
  const fs::path folder = root / (name + "@" + hash);

  FixtureLock lock(root / (name + ".lock"));
  // A folder of that name is published only once it is whole (see the rename
  // below), so finding it is enough.
  if (fs::is_directory(folder)) return folder;
  RemoveOthers(root, name, folder);
  const fs::path making = root / (name + "@" + hash + ".making");
  fs::create_directories(making);
  try {
    make(making);
  } catch (...) {
    fs::remove_all(making);
    throw;
  }
  // A recipe that failed through GoogleTest's assertions returns normally; a
  // fixture made while the test had already failed is not trusted either.
  if (::testing::Test::HasFailure()) {
    fs::remove_all(making);
    throw std::runtime_error("the shared fixture '" + name + "' was not made (the test has failed)");
  }
  fs::rename(making, folder);
  return folder;
}

void CopyImage(const fs::path& from, const fs::path& to) {
  OpenFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) Fail("cannot open " + from.string());
  OpenFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (out.get() < 0) Fail("cannot create " + to.string());
  if (::ioctl(out.get(), FICLONE, in.get()) == 0) return;

  struct stat st {};
  if (::fstat(in.get(), &st) != 0) Fail("cannot stat " + from.string());
  const off_t size = st.st_size;
  if (::ftruncate(out.get(), size) != 0) Fail("cannot size " + to.string());
  std::vector<char> buffer;
  for (off_t at = 0; at < size;) {
    // Each data region of the source; the holes between them stay holes of
    // the copy (it was made empty and sized above).
    const off_t data = ::lseek(in.get(), at, SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) break;  // nothing but a hole up to the end
      Fail("cannot seek in " + from.string());
    }
    const off_t hole = ::lseek(in.get(), data, SEEK_HOLE);
    if (hole < 0) Fail("cannot seek in " + from.string());
    off_t src = data, dst = data;
    while (src < hole) {
      const ssize_t n = ::copy_file_range(in.get(), &src, out.get(), &dst, static_cast<size_t>(hole - src), 0);
      if (n > 0) continue;
      if (n == 0) break;
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) Fail("cannot copy " + from.string());
      // No copy in the kernel between these two files: through a buffer.
      buffer.resize(1 << 20);
      while (src < hole) {
        const ssize_t got = ::pread(in.get(), buffer.data(), std::min<off_t>(buffer.size(), hole - src), src);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) Fail("cannot read " + from.string());
        for (ssize_t done = 0; done < got;) {
          const ssize_t put = ::pwrite(out.get(), buffer.data() + done, static_cast<size_t>(got - done), src + done);
          if (put < 0 && errno == EINTR) continue;
          if (put <= 0) Fail("cannot write " + to.string());
          done += put;
        }
        src += got;
      }
    }
    if (src < hole) throw std::runtime_error(from.string() + " shrank while it was copied");
    at = hole;
  }
}

}  // namespace testkit
