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

// The characters of an 80x25 colour text screen dump (character and attribute
// bytes), one line per row with trailing blanks removed.
std::string TextScreen(const std::vector<std::uint8_t>& dump);

}  // namespace testkit
