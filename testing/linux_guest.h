// A Linux guest that judges file-system images as the Linux kernel sees them:
// Debian's kernel in qemu TCG with a busybox initramfs (see
// testing/fixtures/linux_guest/linux_guest.sh; scripts/setup.sh fetches the
// kernel). A test hands it a shell script and images; the guest runs the
// script with the images as /dev/vdb, /dev/vdc, ... and the test gets what
// the script printed. Each run has a hard time limit; the host mounts
// nothing.
//
// LinuxGuestSession is the same guest as a machine a test drives: USB
// mass-storage disks on an xHCI controller and internal disks on an AHCI
// controller, made from image files; the host's root shared read-only, so
// that the guest runs the host's programs (the build's own among them) with
// their libraries; scripts run one at a time through an agent on a serial
// port, each answering its standard output, standard error and exit code;
// and the qemu monitor, through which the test pulls a USB disk out and
// plugs one in while a script runs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "testing/qemu.h"

namespace testkit {

struct LinuxGuestRun {
  bool finished = false;  // the script ran to its end (not killed, no crash)
  int exitCode = -1;      // the script's exit code
  std::string output;     // what the script printed, lines ending in "\n"
  std::string console;    // the whole serial console, for failure messages
};

class LinuxGuest {
 public:
  // `seconds`: the run's hard limit. A run takes about 10 s on an idle
  // machine; qemu's TCG slows down to a multiple of that while the rest of a
  // parallel test run keeps every core busy (a boot alone took over 150 s on
  // a loaded machine), so the limit only catches a guest that hangs.
  explicit LinuxGuest(int seconds = 600) : seconds_(seconds) {}
  // Runs `script` (sh, busybox) with the images; files in `extra` travel with
  // it into /job.
  LinuxGuestRun Run(const std::string& script, const std::vector<std::filesystem::path>& images,
                    const std::vector<std::filesystem::path>& extra = {}) const;

 private:
  int seconds_;
};

// What the guest reads in each volume, mounted read only as `type`: one
// listing per volume in the form of
// testing/fixtures/linux_guest/guest_listing.sh (a line per directory,
// file with its md5 sum and link count, link with its target, other entry,
// and the md5 sum of every extended attribute). Fails the current test when
// the guest does not finish or a mount fails.
std::vector<std::string> GuestListings(const std::string& type, const std::vector<std::filesystem::path>& volumes);

// The first line where two texts differ, as "LINE" against "OTHER": ""
// when they are the same.
std::string FirstDifferingLine(const std::string& text, const std::string& other);
// A USB mass-storage disk of the session: an image file, written in place.
// `logicalBlockSize` 0 is qemu's usb-storage with 512-byte sectors; another
// size (4096) is a bulk-only device (usb-bot) whose SCSI disk has sectors of
// that size, logical and physical: qemu's usb-storage passes no sector size
// to its disk.
struct GuestUsbDisk {
  std::filesystem::path image;
  std::uint32_t logicalBlockSize = 0;
};

struct LinuxGuestSessionSetup {
  // USB disks plugged in at boot, by the names the test uses for them.
  std::map<std::string, GuestUsbDisk> usbDisks;
  // Internal disks on the AHCI controller (the guest's sda, sdb, ... in this
  // order, before the USB disks, which the kernel finds later).
  std::vector<std::filesystem::path> sataDisks;
  int memoryMiB = 1024;
  // The whole session's hard limit: qemu is killed after it.
  std::chrono::seconds timeLimit{1800};
};

struct GuestCommandResult {
  bool finished = false;  // the script ended within its time (its results below)
  int exitCode = -1;
  std::string out;
  std::string err;
};

class LinuxGuestSession {
 public:
  // Boots the guest and waits for its agent; throws std::runtime_error when
  // the guest does not come up (with its console).
  LinuxGuestSession(const LinuxGuestSessionSetup& setup, const std::filesystem::path& scratch);
  // Powers the guest off (or kills qemu when it does not answer).
  ~LinuxGuestSession();
  LinuxGuestSession(const LinuxGuestSession&) = delete;
  LinuxGuestSession& operator=(const LinuxGuestSession&) = delete;

  // Runs a script (busybox sh; the host's /usr/bin and /usr/sbin on PATH, the
  // host's sanitizer options exported) and waits for it at most `limit`. A
  // script that has not ended by then leaves the session unusable: every
  // later call throws.
  GuestCommandResult Run(const std::string& script, std::chrono::seconds limit = std::chrono::seconds(600));
  // The same in two halves, so that the test can act while the script runs:
  // Start sends it, Finished waits at most `wait` for it to end.
  void Start(const std::string& script);
  bool Finished(std::chrono::milliseconds wait);
  // The results of the script Start sent, once Finished said so.
  GuestCommandResult Result() const;

  // A file of the guest (its own root, never the host's), made with its
  // folders.
  void WriteFile(const std::string& guestPath, const std::string& bytes);
  // Where the guest sees a host file: the read-only share of the host's root.
  static std::string GuestPath(const std::filesystem::path& hostPath);

  // The USB disk `name` pulled out, as a cable would be: the guest's kernel
  // sees the device vanish.
  void UnplugUsbDisk(const std::string& name);
  // A USB disk plugged in (again) under `name`.
  void PlugUsbDisk(const std::string& name, const GuestUsbDisk& disk);
  // Waits until the guest's kernel shows a USB disk with `partitions`
  // partition nodes and gives its name ("sdb"); nullopt after `limit`.
  std::optional<std::string> WaitForUsbDisk(std::size_t partitions,
                                            std::chrono::seconds limit = std::chrono::seconds(120));
  // What qemu counted for the USB disk `name` since it was plugged in.
  std::optional<QemuDriveStats> UsbDiskStats(const std::string& name);
  // A monitor command (for what the calls above do not cover).
  std::optional<std::string> Monitor(const std::string& line);

  // The guest's serial console so far, for failure messages.
  std::string Console() const;

 private:
  void WaitForAgent(std::chrono::seconds limit);
  void Send(const std::string& line);
  bool Receive(std::chrono::milliseconds wait);

  std::filesystem::path scratch_;
  std::filesystem::path sockets_;
  pid_t pid_ = -1;
  int agent_ = -1;
  QemuMonitor monitor_;
  std::string received_;
  GuestCommandResult last_;
  std::uint64_t command_ = 0;
  bool running_ = false;
  bool broken_ = false;
  // The qemu ids of each USB disk's current plug: a plug takes new ones.
  std::map<std::string, std::string> usbIds_;
  std::uint64_t plugs_ = 0;
};

}  // namespace testkit
