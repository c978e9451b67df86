// A Linux guest that judges file-system images as the Linux kernel sees them:
// Debian's kernel in qemu TCG with a busybox initramfs (see
// testing/fixtures/linux_guest/linux_guest.sh; scripts/setup.sh fetches the
// kernel). A test hands it a shell script and images; the guest runs the
// script with the images as /dev/vdb, /dev/vdc, ... and the test gets what
// the script printed. Each run has a hard time limit; the host mounts
// nothing.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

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

}  // namespace testkit
