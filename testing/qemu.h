// Boots disk images in qemu-system-i386 with its SeaBIOS firmware, so that boot
// code is judged by a real BIOS rather than by our own expectations.
//
// The machine has no network and no disks but the image files given; its
// first serial port goes to a file, its text screen is read through the qemu
// monitor (pmemsave of 0xB8000), and a guest can end qemu by writing to the
// isa-debug-exit port. Every run has a hard time limit: a guest that hangs
// makes the run report a time-out, never blocks the test.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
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
  std::chrono::seconds timeLimit{60};
};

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

// The characters of an 80x25 colour text screen dump (character and attribute
// bytes), one line per row with trailing blanks removed.
std::string TextScreen(const std::vector<std::uint8_t>& dump);

}  // namespace testkit
