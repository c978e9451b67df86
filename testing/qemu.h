// Boots disk images in qemu-system-i386 with its SeaBIOS firmware, so that boot
// code is judged by a real BIOS rather than by our own expectations; or, for
// a UEFI machine, in qemu-system-x86_64 (q35) with OVMF: its code image read
// only and a fresh copy of its variable store for every run, so no run sees
// another's boot entries.
//
// The machine has no network and no disks but the image files given; its
// first serial port goes to a file, its text screen is read through the qemu
// monitor (pmemsave of 0xB8000), and a guest can end qemu by writing to the
// isa-debug-exit port. Every run has a hard time limit: a guest that hangs
// makes the run report a time-out, never blocks the test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testkit {

// A guest that writes the byte V to this port ends qemu with exit code 2V+1.
inline constexpr int kQemuDebugExitPort = 0xF4;

struct QemuBoot {
  // Hard disks in BIOS order (0x80, 0x81, ...).
  std::vector<std::filesystem::path> hardDisks;
  // A 1.44 MB floppy image; when given, the machine boots from it.
  std::filesystem::path floppy;
  // The run stops once the text screen shows this text (empty: it runs until
  // the guest ends qemu or the time limit).
  std::string screenText;
  // The run stops once the first serial port shows this text.
  std::string serialText;
  // A UEFI machine (OVMF) instead of a BIOS one; there is no text screen.
  bool uefi = false;
  std::chrono::seconds timeLimit{60};
};

// OVMF's code and the variable store each UEFI run starts from (scripts/setup.sh
// installs the ovmf package).
inline constexpr char kOvmfCode[] = "/usr/share/OVMF/OVMF_CODE_4M.fd";
inline constexpr char kOvmfVars[] = "/usr/share/OVMF/OVMF_VARS_4M.fd";

struct QemuRun {
  bool guestExited = false;  // qemu ended on its own (the guest's exit port)
  int exitCode = -1;         // qemu's exit code when guestExited
  bool timedOut = false;     // stopped at the time limit
  std::string serial;        // what the guest wrote to its first serial port
  std::string screen;        // the last text screen read, 25 lines of 80
  std::string log;           // qemu's own output, for failure messages
};

// Runs qemu in `scratch` (serial file, monitor socket and screen dumps go
// there). Throws when qemu cannot be started.
QemuRun BootInQemu(const QemuBoot& boot, const std::filesystem::path& scratch);

// The human monitor of a running qemu on its unix socket ("-monitor
// unix:PATH,server=on,wait=off"): one command at a time, each answered up to
// the next "(qemu) " prompt.
class QemuMonitor {
 public:
  QemuMonitor() = default;
  ~QemuMonitor();
  QemuMonitor(const QemuMonitor&) = delete;
  QemuMonitor& operator=(const QemuMonitor&) = delete;

  bool Connected() const { return fd_ >= 0; }
  // Connects and reads the greeting; false when no qemu answers there.
  bool Connect(const std::filesystem::path& socketPath);
  // Sends one command and gives what qemu answered before its next prompt
  // (without the echo of the command); nullopt when the monitor is gone or
  // gives no prompt within `wait`.
  std::optional<std::string> Command(const std::string& line,
                                     std::chrono::milliseconds wait = std::chrono::seconds(10));
  // Sends one command without waiting for an answer (one that ends qemu).
  bool Send(const std::string& line);

 private:
  std::optional<std::string> ReadPrompt(std::chrono::milliseconds wait);
  int fd_ = -1;
};

// What qemu counted for one drive since it was added ("info blockstats").
struct QemuDriveStats {
  std::uint64_t readBytes = 0;
  std::uint64_t writtenBytes = 0;
  std::uint64_t writeOperations = 0;
  std::uint64_t flushOperations = 0;
};
// The counts of the drive `id` in the monitor's answer to "info blockstats";
// nullopt when the answer names no such drive.
std::optional<QemuDriveStats> ParseDriveStats(const std::string& answer, const std::string& id);

// Starts a qemu (or a script that ends in one) with standard input from
// /dev/null and its output into `logFile`; throws when it cannot be started.
pid_t StartQemuProcess(const std::vector<std::string>& argv, const std::filesystem::path& logFile);
// Ends the qemu started as `pid`: "quit" through the monitor, the process
// killed when it has not ended within `grace`, and reaped.
void StopQemuProcess(pid_t pid, QemuMonitor& monitor, std::chrono::milliseconds grace = std::chrono::seconds(5));

// The characters of an 80x25 colour text screen dump (character and attribute
// bytes), one line per row with trailing blanks removed.
std::string TextScreen(const std::vector<std::uint8_t>& dump);

}  // namespace testkit
