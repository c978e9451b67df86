/*
 * Starts a qemu process, watches it and stops it, reporting what the guest left behind. BootInQemu
 * builds the argument list, StartQemuProcess spawns it in its own process group, and a polling
 * loop then looks for an exit, an awaited screen or serial text, or the deadline. Screen reads and
 * the polite shutdown go through one QemuMonitor, which has to connect before it can take
 * commands. A process that is still running after the loop goes to StopQemuProcess; one that the
 * loop has already reaped must not.
 */
#include "testing/qemu.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "testing/testkit.h"

extern char** environ;

namespace testkit {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// A missing file gives an empty string, because the polling loop may look for the serial file
// before qemu has created it.
std::string ReadText(const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(file, ec)) return {};
  auto bytes = ReadFile(file);
  return {bytes.begin(), bytes.end()};
}

}  // namespace

QemuMonitor::~QemuMonitor() {
  if (fd_ >= 0) ::close(fd_);
}

// False covers a qemu that is not listening yet, so BootInQemu can try again on its next round.
// Callers check Connected() first, since a success replaces fd_.
bool QemuMonitor::Connect(const fs::path& socketPath) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string p = socketPath.string();
  // The path and its closing NUL must both fit: with Linux's 108-byte sun_path, 107 characters is
  // the longest path taken.
  if (p.size() >= sizeof addr.sun_path) throw std::runtime_error("monitor socket path too long: " + p);
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return false;
  }
  // ReadPrompt reads from fd_, so it is set first. The greeting's prompt has to be consumed here,
  // or the first command would take it for the end of its own answer.
  fd_ = fd;
  if (ReadPrompt(std::chrono::seconds(10))) return true;
  ::close(fd_);
  fd_ = -1;
  return false;
}

bool QemuMonitor::Send(const std::string& line) {
  if (fd_ < 0) return false;
  std::string text = line + "\n";
  std::size_t sent = 0;
  while (sent < text.size()) {
    // MSG_NOSIGNAL turns a write to a qemu that has gone into an error return instead of a SIGPIPE
    // that would end the test process. A short send continues from `sent`.
    ssize_t n = ::send(fd_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// A command that prints nothing gives an empty string, which differs from the nullopt of a lost or
// silent monitor.
std::optional<std::string> QemuMonitor::Command(const std::string& line, std::chrono::milliseconds wait) {
  if (!Send(line)) return std::nullopt;
  std::optional<std::string> answer = ReadPrompt(wait);
  // The monitor echoes the line as a terminal would, key by key with its
  // control sequences, up to the end of its own line.
  if (answer) answer->erase(0, answer->find('\n') == std::string::npos ? answer->size() : answer->find('\n') + 1);
  return answer;
}

std::optional<std::string> QemuMonitor::ReadPrompt(std::chrono::milliseconds wait) {
  static constexpr std::string_view kPrompt = "(qemu) ";
  std::string got;
  // The deadline is fixed once, so output that trickles in cannot extend the wait.
  auto until = Clock::now() + wait;
  // The whole text is searched after each read because the prompt may arrive split, as "(qe" and
  // then "mu) ".
  while (got.find(kPrompt) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char buf[4096];
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    got.append(buf, static_cast<std::size_t>(n));
  }
  got.resize(got.find(kPrompt));
  return got;
}

std::optional<QemuDriveStats> ParseDriveStats(const std::string& answer, const std::string& id) {
  // One line per drive: "ID: rd_bytes=N wr_bytes=N rd_operations=N
  // wr_operations=N flush_operations=N ...".
  std::size_t at = 0;
  const std::string head = id + ":";
  for (;;) {
    at = answer.find(head, at);
    if (at == std::string::npos) return std::nullopt;
    // The id must begin a line or follow a blank: looking for "hd0" must not match inside
    // "ide0-hd0:", where the character before it is '-'.
    if (at == 0 || answer[at - 1] == '\n' || answer[at - 1] == ' ') break;
    at += head.size();
  }
  const std::size_t end = answer.find('\n', at);
  const std::string line = answer.substr(at, end == std::string::npos ? std::string::npos : end - at);
  // The leading blank keeps a longer name with the same ending from matching. In "ide0-hd0:
  // rd_bytes=512 wr_bytes=0" the match for rd_bytes is at 9, so the number is read from 9 + 8 + 2
  // = 19 and ends at the next blank. A field that is absent counts as 0.
  auto field = [&](const std::string& name) -> std::uint64_t {
    const std::size_t f = line.find(" " + name + "=");
    return f == std::string::npos ? 0 : std::strtoull(line.c_str() + f + name.size() + 2, nullptr, 10);
  };
  QemuDriveStats stats;
  stats.readBytes = field("rd_bytes");
  stats.writtenBytes = field("wr_bytes");
  stats.writeOperations = field("wr_operations");
  stats.flushOperations = field("flush_operations");
  return stats;
}

pid_t StartQemuProcess(const std::vector<std::string>& argv, const fs::path& logFile) {
  int logFd = ::open(logFile.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
  int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (logFd < 0 || nullFd < 0) {
    if (logFd >= 0) ::close(logFd);
    if (nullFd >= 0) ::close(nullFd);
    throw std::runtime_error("cannot open qemu log " + logFile.string());
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The descriptors made by dup2 do not inherit close-on-exec, so the child keeps 0, 1 and 2 while
  // the two originals close at exec.
  posix_spawn_file_actions_adddup2(&actions, nullFd, 0);
  posix_spawn_file_actions_adddup2(&actions, logFd, 1);
  posix_spawn_file_actions_adddup2(&actions, logFd, 2);
  // A process group of its own, so that whatever the program starts (a
  // script's qemu) ends with it.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // Group 0 means the child's own pid becomes its group id, which is what lets StopQemuProcess
  // signal -pid.
  posix_spawnattr_setpgroup(&attributes, 0);
  // The spawn call wants mutable char pointers. They point into `copy`, which must stay alive and
  // unchanged until the call returns.
  std::vector<std::string> copy = argv;
  std::vector<char*> args;
  args.reserve(copy.size() + 1);
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, copy.at(0).c_str(), &actions, &attributes, args.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(logFd);
  ::close(nullFd);
  // posix_spawnp returns the error number itself, so strerror takes rc and not errno.
  if (rc != 0) throw std::runtime_error("cannot start " + argv.at(0) + ": " + std::strerror(rc));
  return pid;
}

void StopQemuProcess(pid_t pid, QemuMonitor& monitor, std::chrono::milliseconds grace) {
  int status = 0;
  // A process that has already ended is reaped here, and no signal is sent to its old pid.
  if (::waitpid(pid, &status, WNOHANG) == pid) return;
  // Ask qemu to quit; kill the process group we started when it does not.
  if (!monitor.Connected() || !monitor.Send("quit")) ::kill(-pid, SIGKILL);
  auto until = Clock::now() + grace;
  // Polling without blocking is what enforces `grace`; it also reaps a process killed just above.
  while (::waitpid(pid, &status, WNOHANG) != pid) {
    if (Clock::now() >= until) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string TextScreen(const std::vector<std::uint8_t>& dump) {
  std::string text;
  for (std::size_t row = 0; row < 25; ++row) {
    std::string line;
    for (std::size_t col = 0; col < 80; ++col) {
      // Each cell is a character byte and an attribute byte: row 1, column 3 is at (80 + 3) * 2 =
      // 166. A short dump leaves the remaining cells out but still yields 25 lines.
      std::size_t at = (row * 80 + col) * 2;
      if (at >= dump.size()) break;
      char c = static_cast<char>(dump[at]);
      line += (dump[at] >= 0x20 && dump[at] < 0x7F) ? c : ' ';
    }
    // On a blank row find_last_not_of gives npos, and npos + 1 wraps to 0, so the whole line is
    // erased.
    line.erase(line.find_last_not_of(' ') + 1);
    text += line + "\n";
  }
  return text;
}

QemuRun BootInQemu(const QemuBoot& boot, const fs::path& scratch) {
  const char* program = boot.uefi ? "qemu-system-x86_64" : "qemu-system-i386";
  std::string qemu = FindTool(program);
  if (qemu.empty()) throw std::runtime_error(std::string(program) + " not found (scripts/setup.sh installs it)");
  // qemu splits -drive, -serial and -monitor values at commas; a path holding
  // one would change what the option means.
  auto noComma = [](const fs::path& p) {
    if (p.string().find(',') != std::string::npos) throw std::runtime_error("path holds a comma: " + p.string());
  };
  noComma(scratch);
  noComma(boot.floppy);
  for (const auto& d : boot.hardDisks) noComma(d);
  const fs::path serialFile = scratch / "qemu-serial.txt";
  const fs::path logFile = scratch / "qemu-log.txt";
  const fs::path socketPath = scratch / "qemu-monitor.sock";
  const fs::path screenFile = scratch / "qemu-screen.bin";
  // Scratch may be reused: an old serial file could satisfy serialText before this guest has
  // written anything.
  fs::remove(serialFile);
  fs::remove(socketPath);

  // -nodefaults: no default network card, CD-ROM, floppy or serial port;
  // the machine sees only the images named here.
  std::vector<std::string> argv = {
      qemu, "-nodefaults", "-machine", boot.uefi ? "q35" : "pc", "-m", boot.uefi ? "256" : "32", "-display", "none",
      "-vga", "std", "-no-reboot",
      "-serial", "file:" + serialFile.string(),
      "-monitor", "unix:" + socketPath.string() + ",server=on,wait=off",
      "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04"};
  if (boot.uefi) {
    if (!fs::exists(kOvmfCode) || !fs::exists(kOvmfVars))
      throw std::runtime_error("OVMF not found (scripts/setup.sh installs the ovmf package)");
    // The firmware writes its variables into the store: each run gets its own.
    const fs::path vars = scratch / "qemu-ovmf-vars.fd";
    fs::copy_file(kOvmfVars, vars, fs::copy_options::overwrite_existing);
    argv.insert(argv.end(), {"-drive", std::string("if=pflash,format=raw,readonly=on,file=") + kOvmfCode, "-drive",
                             "if=pflash,format=raw,file=" + vars.string()});
  }
  for (std::size_t i = 0; i < boot.hardDisks.size(); ++i) {
    argv.push_back("-drive");
    // The index follows the vector's order, so hardDisks[0] becomes the first disk.
    argv.push_back("file=" + boot.hardDisks[i].string() + ",format=raw,if=ide,media=disk,index=" +
                   std::to_string(i));
  }
  if (!boot.floppy.empty()) {
    argv.push_back("-drive");
    argv.push_back("file=" + boot.floppy.string() + ",format=raw,if=floppy,index=0");
  }
  if (!boot.uefi) {
    argv.push_back("-boot");
    argv.push_back(boot.floppy.empty() ? "order=c" : "order=a");
  }
  const pid_t pid = StartQemuProcess(argv, logFile);

  QemuRun run;
  QemuMonitor monitor;
  bool running = true;
  int status = 0;
  const auto deadline = Clock::now() + boot.timeLimit;
  while (running) {
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      running = false;
      run.guestExited = true;
      // Death by a signal is reported as a shell does: SIGKILL, 9, gives 137.
      run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (!boot.screenText.empty()) {
      if (!monitor.Connected()) monitor.Connect(socketPath);
      // 4000 bytes are 80 * 25 cells of two bytes. Waiting for the prompt lets qemu finish the
      // dump before the file is read.
      if (monitor.Connected() && monitor.Command("pmemsave 0xb8000 4000 \"" + screenFile.string() + "\"")) {
        std::error_code ec;
        if (fs::exists(screenFile, ec)) run.screen = TextScreen(ReadFile(screenFile));
        // Leaving here keeps `running` true, so the process is still stopped below.
        if (run.screen.find(boot.screenText) != std::string::npos) break;
      }
    }
    if (!boot.serialText.empty() && ReadText(serialFile).find(boot.serialText) != std::string::npos) break;
    // The deadline is tested after both texts, so a text found in the last round counts as a
    // success and not as a time-out.
    if (Clock::now() >= deadline) {
      run.timedOut = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  if (running) {
    // A run that waited for serial text alone has no connection yet. If this attempt fails too,
    // StopQemuProcess kills the group instead.
    if (!monitor.Connected()) monitor.Connect(socketPath);
    StopQemuProcess(pid, monitor);
  }
  // Both files are read after qemu has ended, so they include its last output.
  run.serial = ReadText(serialFile);
  run.log = ReadText(logFile);
  return run;
}

}  // namespace testkit
