#include "testing/testkit.h"

#include <cctype>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <stdexcept>

extern char** environ;

#if defined(__SANITIZE_ADDRESS__)
#define CORVANE_TESTKIT_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CORVANE_TESTKIT_ASAN 1
#endif
#endif
#ifdef CORVANE_TESTKIT_ASAN
#include <sanitizer/allocator_interface.h>
#endif

namespace testkit {

namespace fs = std::filesystem;

#ifdef CORVANE_TESTKIT_ASAN
namespace {

// Large blocks of a sanitized test process (whole images and files read into
// memory, volumes built in memory) come from AddressSanitizer's allocator, a
// fresh mapping each, and a fresh page costs a page fault at its first touch:
// on a virtual machine some tens of microseconds each, more than copying the
// page. The 2 MiB-aligned inside of every block of 2 MiB or more is offered
// to the kernel's transparent huge pages before the caller first writes it,
// which turns 512 faults into one. What is allocated, and every check of the
// sanitizer, stays as it was.
void AdviseHugePages(const volatile void* block, std::size_t size) {
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  if (size < kHuge) return;
  const auto at = reinterpret_cast<std::uintptr_t>(block);
  const std::uintptr_t first = (at + kHuge - 1) & ~(kHuge - 1), end = (at + size) & ~(kHuge - 1);
  if (end > first) ::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

void NoFreeHook(const volatile void*) {}

// (The sanitizer takes a pair of hooks only with both set.)
[[maybe_unused]] const int kHugePageHook = __sanitizer_install_malloc_and_free_hooks(AdviseHugePages, NoFreeHook);

}  // namespace
#endif

// Temporary folders are named corvane-test-<owner>-XXXXXX, where the owner is
// the first test process of a process tree: a process started by a test
// (a death test's child, a test program a test runs) inherits its owner
// through the environment. A process's folders are removed by their
// TempDir, and else when it exits (a TempDir that is never destroyed, a
// child that died before its destructors ran). Folders whose owner is gone
// (a run killed by a timeout or by hand) are removed by the next test
// process that makes a folder in the same place.
namespace {

constexpr const char* kOwnerVariable = "CORVANE_TEST_OWNER";
constexpr const char* kPrefix = "corvane-test-";

// A folder older than this whose owner has ended is left over.
constexpr auto kLeftoverAge = std::chrono::hours(1);

// The owner is named before anything can start a child: a static of this
// file, made while the program starts.
const std::string& Owner() {
  static const std::string owner = [] {
    const char* inherited = std::getenv(kOwnerVariable);
    const std::string named = inherited ? inherited : "";
    if (!named.empty() && named.size() <= 9 &&
        std::all_of(named.begin(), named.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return named;
    const std::string own = std::to_string(::getpid());
    ::setenv(kOwnerVariable, own.c_str(), 1);
    return own;
  }();
  return owner;
}
[[maybe_unused]] const std::string& kOwnerAtStart = Owner();

struct LiveFolder {
  fs::path path;
  pid_t maker;
};

// The folders this process (and, for the owner, its children) made and has
// not removed yet. Never destroyed: it is read at exit.
struct Folders {
  std::mutex lock;
  std::vector<LiveFolder> live;
  std::vector<fs::path> roots;  // where this process made folders, each swept once
  bool removeAtExit = false;
};

Folders& TheFolders() {
  static Folders* folders = new Folders;
  return *folders;
}

// The owner number of a folder name made here, or -1.
long OwnerOf(const std::string& name) {
  if (name.rfind(kPrefix, 0) != 0) return -1;
  const std::string rest = name.substr(std::strlen(kPrefix));
  const std::size_t dash = rest.find('-');
  if (dash == 0 || dash == std::string::npos || dash > 9) return -1;
  for (std::size_t i = 0; i < dash; ++i)
    if (!std::isdigit(static_cast<unsigned char>(rest[i]))) return -1;
  return std::stol(rest.substr(0, dash));
}

bool Running(long pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM; }

// Removes what earlier test processes left in `root`: folders of an owner
// that has ended, untouched for an hour.
void SweepLeftovers(const fs::path& root) {
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const long owner = OwnerOf(it->path().filename().string());
    if (owner <= 0 || Running(owner)) continue;
    std::error_code timeError;
    const auto changed = fs::last_write_time(it->path(), timeError);
    if (timeError || now - changed < kLeftoverAge) continue;
    std::error_code removeError;
    fs::remove_all(it->path(), removeError);
  }
}

// At exit: this process's folders, and for the owner every folder of its
// tree where it made folders or in $TMPDIR (a child may have made the first).
void RemoveAtExit() {
  Folders& folders = TheFolders();
  const std::lock_guard<std::mutex> hold(folders.lock);
  const pid_t self = ::getpid();
  for (const LiveFolder& folder : folders.live) {
    std::error_code ec;
    if (folder.maker == self) fs::remove_all(folder.path, ec);
  }
  if (Owner() != std::to_string(self)) return;
  std::vector<fs::path> roots = folders.roots;
  std::error_code tempError;
  const fs::path temp = fs::temp_directory_path(tempError);
  if (!tempError && std::find(roots.begin(), roots.end(), temp) == roots.end()) roots.push_back(temp);
  for (const fs::path& root : roots) {
    std::error_code ec;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
      if (OwnerOf(it->path().filename().string()) != self) continue;
      std::error_code removeError;
      fs::remove_all(it->path(), removeError);
    }
  }
}

}  // namespace

TempDir::TempDir() {
  const fs::path root = fs::temp_directory_path();
  std::string templ = (root / (kPrefix + Owner() + "-XXXXXX")).string();
  Folders& folders = TheFolders();
  const std::lock_guard<std::mutex> hold(folders.lock);
  if (std::find(folders.roots.begin(), folders.roots.end(), root) == folders.roots.end()) {
    SweepLeftovers(root);
    folders.roots.push_back(root);
  }
  if (!folders.removeAtExit) {
    folders.removeAtExit = true;
    std::atexit(RemoveAtExit);
  }
  if (!mkdtemp(templ.data())) throw std::runtime_error("cannot make a folder " + templ + ": " + std::strerror(errno));
  path_ = templ;
  folders.live.push_back({path_, ::getpid()});
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
  Folders& folders = TheFolders();
  const std::lock_guard<std::mutex> hold(folders.lock);
  std::erase_if(folders.live, [&](const LiveFolder& folder) { return folder.path == path_; });
}

void MakeSparseFile(const fs::path& file, std::uint64_t bytes) {
  int fd = ::open(file.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + file.string());
  int rc = ::ftruncate(fd, static_cast<off_t>(bytes));
  ::close(fd);
  if (rc != 0) throw std::runtime_error("cannot size " + file.string());
}

namespace {

// Reads a whole file into `data` (a byte vector or a string) with one read of
// its size: images are tens of MiB, and a byte-wise stream copy of them takes
// seconds under the sanitizers. The end is confirmed by a read into a small
// buffer, so a file read whole is never copied into a larger allocation; only
// a file that grew, or one without a size (/proc), grows the container.
template <class Container>
Container ReadWhole(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot read " + file.string());
  }
  Container data(static_cast<std::size_t>(st.st_size), 0);
  std::size_t got = 0;
  char probe[4096];
  for (;;) {
    ssize_t n;
    if (got < data.size()) {
      n = ::read(fd, data.data() + got, data.size() - got);
    } else {
      n = ::read(fd, probe, sizeof probe);
      if (n > 0) data.insert(data.end(), probe, probe + n);
    }
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      if (n < 0) throw std::runtime_error("cannot read " + file.string());
      data.resize(got);
      return data;
    }
    got += static_cast<std::size_t>(n);
  }
}

}  // namespace

std::vector<std::uint8_t> ReadFile(const fs::path& file) { return ReadWhole<std::vector<std::uint8_t>>(file); }

std::string ReadFileText(const fs::path& file) { return ReadWhole<std::string>(file); }

void WriteFile(const fs::path& file, const void* data, std::size_t size) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

void WriteFile(const fs::path& file, const std::string& text) { WriteFile(file, text.data(), text.size()); }

std::vector<std::uint8_t> NoiseBytes(std::size_t bytes, std::uint32_t seed) {
  std::vector<std::uint8_t> out(bytes);
  for (auto& b : out) {
    seed = seed * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(seed >> 16);
  }
  return out;
}

std::vector<std::uint8_t> ReadBytes(const fs::path& file, std::uint64_t offset, std::size_t count) {
  int fd = ::open(file.c_str(), O_RDONLY);
  if (fd < 0) throw std::runtime_error("cannot open " + file.string());
  std::vector<std::uint8_t> data(count);
  ssize_t got = ::pread(fd, data.data(), count, static_cast<off_t>(offset));
  ::close(fd);
  if (got < 0) throw std::runtime_error("cannot read " + file.string());
  data.resize(static_cast<std::size_t>(got));
  return data;
}

void WriteBytes(const fs::path& file, std::uint64_t offset, const void* data, std::size_t count) {
  int fd = ::open(file.c_str(), O_WRONLY);
  if (fd < 0) throw std::runtime_error("cannot open " + file.string());
  ssize_t put = ::pwrite(fd, data, count, static_cast<off_t>(offset));
  ::close(fd);
  if (put != static_cast<ssize_t>(count)) throw std::runtime_error("cannot write " + file.string());
}

void WriteNumberedSectors(const fs::path& file, std::uint64_t sectors) {
  std::vector<std::uint8_t> bytes(sectors * 512);
  for (std::uint64_t s = 0; s < sectors; ++s) std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(s * 512), 512, s & 0xFF);
  WriteFile(file, bytes.data(), bytes.size());
}

std::string FindTool(const std::string& name) {
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : std::string();
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  path += ":/usr/local/sbin:/usr/sbin:/sbin";
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (!dir.empty()) {
      std::string candidate = dir + "/" + name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    start = end + 1;
  }
  return {};
}

RunResult Run(const std::vector<std::string>& argv, const std::string& input, const std::vector<std::string>& extraEnv) {
  RunResult result;
  if (argv.empty()) throw std::invalid_argument("empty argument vector");
  std::string program = FindTool(argv[0]);
  if (program.empty()) {
    result.exitCode = 127;
    result.err = argv[0] + ": not found (scripts/setup.sh installs the test tools)";
    return result;
  }
  int inPipe[2], outPipe[2], errPipe[2];
  if (pipe2(inPipe, O_CLOEXEC) || pipe2(outPipe, O_CLOEXEC) || pipe2(errPipe, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> envStore;
  for (char** e = environ; *e; ++e) envStore.emplace_back(*e);
  for (const auto& e : extraEnv) {
    std::string name = e.substr(0, e.find('='));
    std::erase_if(envStore, [&](const std::string& s) { return s.compare(0, name.size() + 1, name + "=") == 0; });
    envStore.push_back(e);
  }
  std::vector<char*> env;
  for (auto& e : envStore) env.push_back(e.data());
  env.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (rc != 0) {
    ::close(inPipe[1]);
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    result.exitCode = 127;
    result.err = std::string("spawn failed: ") + std::strerror(rc);
    return result;
  }

  std::size_t written = 0;
  if (input.empty()) {
    ::close(inPipe[1]);
    inPipe[1] = -1;
  } else {
    fcntl(inPipe[1], F_SETFL, O_NONBLOCK);
  }
  bool outOpen = true, errOpen = true;
  char buf[65536];
  while (outOpen || errOpen) {
    pollfd fds[3];
    int n = 0;
    int outIdx = -1, errIdx = -1, inIdx = -1;
    if (outOpen) { fds[n] = {outPipe[0], POLLIN, 0}; outIdx = n++; }
    if (errOpen) { fds[n] = {errPipe[0], POLLIN, 0}; errIdx = n++; }
    if (inPipe[1] >= 0) { fds[n] = {inPipe[1], POLLOUT, 0}; inIdx = n++; }
    if (poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    auto drain = [&](int idx, int fd, std::string& into, bool& open) {
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t got = ::read(fd, buf, sizeof buf);
      if (got > 0) into.append(buf, static_cast<std::size_t>(got));
      else if (got == 0 || errno != EINTR) open = false;
    };
    drain(outIdx, outPipe[0], result.out, outOpen);
    drain(errIdx, errPipe[0], result.err, errOpen);
    if (inIdx >= 0 && (fds[inIdx].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t put = ::write(inPipe[1], input.data() + written, input.size() - written);
      if (put > 0) written += static_cast<std::size_t>(put);
      if (put < 0 && errno != EAGAIN && errno != EINTR) written = input.size();
      if (written >= input.size()) {
        ::close(inPipe[1]);
        inPipe[1] = -1;
      }
    }
  }
  if (inPipe[1] >= 0) ::close(inPipe[1]);
  ::close(outPipe[0]);
  ::close(errPipe[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

std::string RunOk(const std::vector<std::string>& argv, const std::string& input) {
  RunResult r = Run(argv, input);
  std::string cmd;
  for (const auto& a : argv) cmd += a + " ";
  EXPECT_EQ(r.exitCode, 0) << cmd << "\nstdout:\n" << r.out << "\nstderr:\n" << r.err;
  return r.out;
}

std::string TestName(const std::string& text) {
  std::string name = text;
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

fs::path SourceDir() {
  // Never the working folder: a test program runs from any folder of any
  // build, and its fixtures are in the tree it was built from.
  const char* s = std::getenv("CORVANE_SOURCE_DIR");
  return s && *s ? fs::path(s) : fs::path(CORVANE_BUILD_SOURCE_DIR);
}

fs::path BinaryDir() {
  // CTest passes only the first entry of a test's environment list through
  // gtest_discover_tests, so the build folder is also compiled in.
  const char* s = std::getenv("CORVANE_BINARY_DIR");
  return s && *s ? fs::path(s) : fs::path(CORVANE_BUILD_BINARY_DIR);
}

}  // namespace testkit
