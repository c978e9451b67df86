/*
 * Runs shell scripts in a Linux guest under qemu, in two ways. The one-shot run hands a folder and
 * images to a launcher script and cuts the answer out of the console text between two markers. A
 * session keeps qemu alive: its constructor waits for an agent on a Unix socket and for the qemu
 * monitor, Start sends a numbered script, Finished picks the reply out of received_, and Run joins
 * the two. USB plugging goes through the monitor instead, so it works while a script runs.
 * running_ and broken_ keep the agent to one script at a time, and to none after Run has timed
 * out.
 */
#include "testing/linux_guest.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "testing/testkit.h"

namespace testkit {

LinuxGuestRun LinuxGuest::Run(const std::string& script, const std::vector<std::filesystem::path>& images,
                              const std::vector<std::filesystem::path>& extra) const {
  TempDir job;
  WriteFile(job / "run.sh", script);
  // The extras land side by side under their bare file names. copy_file does not overwrite, so two
  // extras of the same name, or one called run.sh, make it throw.
  for (const auto& file : extra) std::filesystem::copy_file(file, job / file.filename());
  std::vector<std::string> argv = {(SourceDir() / "testing/fixtures/linux_guest/linux_guest.sh").string(), "run",
                                   std::to_string(seconds_), job.path().string()};
  for (const auto& image : images) argv.push_back(image.string());
  const RunResult r = testkit::Run(argv);
  LinuxGuestRun out;
  // Filled before any parsing, so that a run without markers still carries its console for the
  // failure message.
  out.console = r.out + r.err;
  // The console turns "\n" into "\r\n"; the markers may follow terminal
  // control bytes on their line.
  std::string text;
  for (char c : r.out)
    if (c != '\r') text += c;
  // The end marker stops at its space because the exit code follows on the same line, as in
  // "@@GUEST-END 0".
  const std::string begin = "@@GUEST-BEGIN\n", end = "@@GUEST-END ";
  const std::size_t from = text.find(begin);
  const std::size_t to = from == std::string::npos ? std::string::npos : text.find(end, from);
  // A guest that hung, crashed or never booted lacks a marker: the result keeps finished false and
  // exitCode -1.
  if (from == std::string::npos || to == std::string::npos) return out;
  // With "x@@GUEST-BEGIN\nhi\n@@GUEST-END 0", from is 1, the marker has 14 characters and to is
  // 18, so the output is the 3 characters "hi\n".
  out.output = text.substr(from + begin.size(), to - from - begin.size());
  out.finished = true;
  // stoi stops at the first character that is no digit, so console text after the code does no
  // harm.
  out.exitCode = std::stoi(text.substr(to + end.size()));
  return out;
}

std::vector<std::string> GuestListings(const std::string& type, const std::vector<std::filesystem::path>& volumes) {
  const std::filesystem::path script = SourceDir() / "testing/fixtures/linux_guest/guest_listing.sh";
  // The "@@ " heading is printed after the mount, so a volume that does not mount gets no listing,
  // and the exit ends the loop before the later volumes.
  const LinuxGuestRun run = LinuxGuest().Run(". /job/guest_listing.sh\nfor d in \"$@\"; do\n  mount -t " + type +
                                                 " -o ro $d /mnt || exit 1\n  echo \"@@ $d\"\n  guest_listing /mnt\n"
                                                 "  umount /mnt\ndone\n",
                                             volumes, {script});
  // These checks do not stop the function. After a failure the caller may get fewer listings than
  // volumes, so it must look at the size before it indexes.
  EXPECT_TRUE(run.finished) << run.console;
  EXPECT_EQ(run.exitCode, 0) << run.console;
  std::vector<std::string> listings;
  std::istringstream lines(run.output);
  for (std::string line; std::getline(lines, line);) {
    // A heading opens a new listing and the lines after it are added to that one; lines before the
    // first heading are dropped.
    if (line.starts_with("@@ "))
      listings.emplace_back();
    else if (!listings.empty())
      listings.back() += line + "\n";
  }
  return listings;
}

std::string FirstDifferingLine(const std::string& text, const std::string& other) {
  std::istringstream x(text), y(other);
  for (std::string l, m;;) {
    const bool more = static_cast<bool>(std::getline(x, l)), moreOther = static_cast<bool>(std::getline(y, m));
    if (!more && !moreOther) return "";
    // Comparing the two flags catches an extra line that is empty: "a\n" against "a\n\n" gives
    // equal strings in the second round, but only one stream still had a line.
    if (l != m || more != moreOther) return "\"" + l + "\" against \"" + m + "\"";
  }
}

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string Base64(const std::string& bytes) {
  // Four characters for each three bytes begun, and one for the NUL that EVP_EncodeBlock appends:
  // 5 bytes need 4 * 2 + 1 = 9. The resize below cuts that NUL off. The text has no line breaks,
  // which Start relies on to send a script as one line.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Base64 text as the guest's base64 writes it (lines of 76 characters).
std::string FromBase64(std::string text) {
  std::erase_if(text, [](char c) { return c == '\n' || c == '\r'; });
  if (text.empty()) return {};
  std::string out(3 * (text.size() / 4), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) throw std::runtime_error("guest agent: malformed base64");
  // EVP_DecodeBlock counts padding as decoded zero bytes. "QQ==" gives n = 3 with two '=' signs,
  // so one byte, "A", is kept.
  std::size_t padding = 0;
  for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) ++padding;
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

// A single-quoted word for the guest's shell.
std::string Quoted(const std::string& text) {
  // Nothing is special between single quotes except the quote itself, which is written by closing
  // the word, adding an escaped quote and opening it again: it's becomes 'it'\''s'.
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// qemu splits option values at commas: a path holding one would change what
// the option means.
const std::string& NoComma(const std::string& text) {
  // The argument comes back by reference, so a temporary may be passed only within the expression
  // that uses the result.
  if (text.find(',') != std::string::npos) throw std::runtime_error("path holds a comma: " + text);
  return text;
}

// The qemu devices of a USB disk: usb-storage, or, for other sectors than
// 512 bytes, usb-bot with a SCSI disk of its own (qemu's usb-storage takes
// no logical_block_size of its own: its disk keeps 512-byte sectors). Both
// are the same USB mass-storage class (bulk-only transport) to the guest.
std::vector<std::string> UsbDevices(const std::string& drive, const std::string& device, const GuestUsbDisk& disk,
                                    bool hotplug) {
  if (disk.logicalBlockSize == 0) return {"usb-storage,bus=xhci.0,drive=" + drive + ",id=" + device};
  const std::string size = std::to_string(disk.logicalBlockSize);
  // The controller comes first because the disk names its bus. When hot-plugged it starts
  // detached, so that the guest does not probe it before the disk exists; PlugUsbDisk attaches it
  // at the end. It carries the plain device id, the one UnplugUsbDisk deletes.
  return {"usb-bot,bus=xhci.0,id=" + device + (hotplug ? ",attached=off" : ""),
          "scsi-hd,bus=" + device + ".0,drive=" + drive + ",id=" + device + "-disk,logical_block_size=" + size +
              ",physical_block_size=" + size};
}

std::string DriveOptions(const std::string& id, const fs::path& image) {
  // With if=none the drive belongs to no device until one names its id. The same text serves the
  // command line and the monitor's drive_add.
  return "if=none,id=" + id + ",file=" + NoComma(image.string()) + ",format=raw,cache=writeback";
}

// Gives -1 while nobody listens yet, so that WaitForAgent can try again; a path that is too long
// throws, since no retry would help.
int ConnectUnix(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string p = path.string();
  // The test is >= to leave room for the closing NUL.
  if (p.size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long: " + p);
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A missing file reads as empty text: failure messages may be built before qemu has written its
// log or console.
std::string TextOf(const fs::path& file) {
  std::error_code ec;
  return fs::exists(file, ec) ? ReadFileText(file) : std::string();
}

// The sanitizer settings of the test process, so that the host's programs
// run in the guest as they would on the host.
std::string ScriptPrelude() {
  // Variables that are unset on the host are left out rather than exported empty.
  std::string prelude = "export PATH=/bin:/usr/bin:/usr/sbin\n";
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* value = std::getenv(name)) prelude += "export " + std::string(name) + "=" + Quoted(value) + "\n";
  return prelude;
}

}  // namespace

LinuxGuestSession::LinuxGuestSession(const LinuxGuestSessionSetup& setup, const fs::path& scratch) : scratch_(scratch) {
  // Socket paths must stay within 108 bytes: the sockets get a short folder
  // of their own.
  std::string sockets = (fs::temp_directory_path() / "guest-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in the string itself, so the name is taken over into sockets_ only
  // afterwards.
  if (!::mkdtemp(sockets.data())) throw std::runtime_error("Linux guest session: cannot make " + sockets);
  sockets_ = sockets;
  // A console left by an earlier session in the same folder would otherwise show up in this one's
  // failure messages.
  fs::remove(scratch / "guest-console.txt");
  // The order of the two -serial options matters: the first port is the console file, the second
  // the agent's socket. With wait=off qemu boots without waiting for a client on its sockets.
  std::vector<std::string> argv = {
      "bash", (SourceDir() / "testing/fixtures/linux_guest/linux_guest.sh").string(), "session",
      std::to_string(setup.timeLimit.count()), "-m", std::to_string(setup.memoryMiB), "-serial",
      "file:" + NoComma((scratch / "guest-console.txt").string()), "-serial",
      "unix:" + NoComma((sockets_ / "agent").string()) + ",server=on,wait=off", "-monitor",
      "unix:" + NoComma((sockets_ / "monitor").string()) + ",server=on,wait=off",
      // The host's root, read-only for the guest whatever it asks.
      "-fsdev", "local,id=hostroot,path=/,security_model=none,readonly=on,multidevs=remap", "-device",
      "virtio-9p-pci,fsdev=hostroot,mount_tag=hostroot", "-device", "qemu-xhci,id=xhci"};
  if (!setup.sataDisks.empty()) argv.insert(argv.end(), {"-device", "ahci,id=ahci"});
  // Disk i sits on port i of the controller, which keeps the disks in the order of the setup.
  for (std::size_t i = 0; i < setup.sataDisks.size(); ++i) {
    const std::string id = "sata" + std::to_string(i);
    argv.insert(argv.end(), {"-drive", DriveOptions(id, setup.sataDisks[i]), "-device",
                             "ide-hd,drive=" + id + ",bus=ahci." + std::to_string(i)});
  }
  for (const auto& [name, disk] : setup.usbDisks) {
    // Each plug gets a fresh number, so "stick" is "stick-1" at first and might be "stick-2" when
    // plugged in again; a new plug cannot clash with an id qemu has yet to let go. The "drv-"
    // prefix keeps drive ids apart from device ids.
    const std::string device = name + "-" + std::to_string(++plugs_);
    usbIds_[name] = device;
    argv.insert(argv.end(), {"-drive", DriveOptions("drv-" + device, disk.image)});
    for (const std::string& options : UsbDevices("drv-" + device, device, disk, false))
      argv.insert(argv.end(), {"-device", options});
  }
  pid_ = StartQemuProcess(argv, scratch / "qemu-log.txt");
  // The destructor does not run for an object whose constructor throws, so the process and the
  // socket folder are cleared here. pid_ is already -1 when WaitForAgent saw qemu end.
  try {
    WaitForAgent(std::min<std::chrono::seconds>(setup.timeLimit, std::chrono::seconds(900)));
  } catch (const std::exception&) {
    // Nothing of the guest outlives a session that did not come up.
    if (pid_ > 0) StopQemuProcess(pid_, monitor_);
    pid_ = -1;
    std::error_code ec;
    fs::remove_all(sockets_, ec);
    throw;
  }
}

// The script may first fetch the kernel and build the initramfs; qemu makes
// its sockets as it starts, and the agent says when the guest is up.
void LinuxGuestSession::WaitForAgent(std::chrono::seconds limit) {
  // One deadline covers all three stages: agent socket, monitor, ready message.
  const auto until = Clock::now() + limit;
  auto fail = [&](const std::string& why) {
    throw std::runtime_error("Linux guest session: " + why + "\nqemu: " + TextOf(scratch_ / "qemu-log.txt") +
                             "\nconsole: " + Console());
  };
  while (agent_ < 0) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // waitpid has reaped the process, so its number may pass to another one and must not be
      // signalled later.
      pid_ = -1;
      fail("qemu ended at start");
    }
    if (Clock::now() >= until) fail("qemu made no agent socket");
    agent_ = ConnectUnix(sockets_ / "agent");
    if (agent_ < 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  while (!monitor_.Connect(sockets_ / "monitor")) {
    if (Clock::now() >= until) fail("the qemu monitor does not answer");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The marker may arrive in pieces or after other text, so the whole buffer is searched each
  // time.
  while (received_.find("@@AGENT-READY\n") == std::string::npos) {
    if (Clock::now() >= until) fail("the guest's agent did not start");
    Receive(std::chrono::milliseconds(200));
  }
  received_.clear();
}

LinuxGuestSession::~LinuxGuestSession() {
  if (pid_ > 0) {
    // QUIT goes out only when no script is outstanding; after a timeout in Run the guest is
    // stopped without asking.
    if (agent_ >= 0 && !running_ && !broken_) {
      try {
        Send("QUIT");
      } catch (const std::exception&) {
        // qemu is ended below all the same.
      }
      const auto until = Clock::now() + std::chrono::seconds(60);
      int status = 0;
      while (::waitpid(pid_, &status, WNOHANG) != pid_ && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    StopQemuProcess(pid_, monitor_);
  }
  if (agent_ >= 0) ::close(agent_);
  std::error_code ec;
  fs::remove_all(sockets_, ec);
}

void LinuxGuestSession::Send(const std::string& line) {
  const std::string text = line + "\n";
  std::size_t sent = 0;
  while (sent < text.size()) {
    // send may take only part of a long script, hence the loop. MSG_NOSIGNAL turns a closed port
    // into an error instead of a SIGPIPE that would end the test process.
    const ssize_t n = ::send(agent_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("Linux guest session: the agent's port is closed");
    sent += static_cast<std::size_t>(n);
  }
}

// Adds at most one read's worth to received_, so callers loop and search the buffer again. False
// means that nothing was added.
bool LinuxGuestSession::Receive(std::chrono::milliseconds wait) {
  pollfd p{agent_, POLLIN, 0};
  const int r = ::poll(&p, 1, static_cast<int>(wait.count()));
  if (r <= 0) return false;
  char buffer[65536];
  const ssize_t n = ::read(agent_, buffer, sizeof buffer);
  // poll reports a closed port as ready at once; without the sleep the callers' loops would spin
  // until their deadline.
  if (n <= 0) {
    // The port closed: the guest or qemu has gone; nothing more will come.
    std::this_thread::sleep_for(wait);
    return false;
  }
  received_.append(buffer, static_cast<std::size_t>(n));
  return true;
}

void LinuxGuestSession::Start(const std::string& script) {
  if (broken_) throw std::runtime_error("Linux guest session: an earlier script never ended");
  if (running_) throw std::runtime_error("Linux guest session: a script is still running");
  // The number comes back in the answer's markers and ties the answer to this script.
  ++command_;
  received_.clear();
  last_ = {};
  Send("RUN " + std::to_string(command_) + " " + Base64(ScriptPrelude() + script));
  // Set after Send, so that a failed send does not count as a running script.
  running_ = true;
}

bool LinuxGuestSession::Finished(std::chrono::milliseconds wait) {
  // Also true before the first script, when Result still holds its defaults.
  if (!running_) return true;
  const std::string id = std::to_string(command_);
  // Script 7 answers "@@OUT 7", base64 lines, "@@ERR 7", base64 lines, "@@END 7 0". Base64 has no
  // '@', so the script's own output cannot fake a marker.
  const std::string out = "@@OUT " + id + "\n", err = "@@ERR " + id + "\n", end = "@@END " + id + " ";
  const auto until = Clock::now() + wait;
  for (;;) {
    const std::size_t e = received_.find(end);
    // Waits for the line's end too: "@@END 7 12" cut off after the 1 would give the wrong exit
    // code.
    const std::size_t eol = e == std::string::npos ? e : received_.find('\n', e);
    if (eol != std::string::npos) {
      const std::size_t o = received_.find(out), r = received_.find(err);
      if (o == std::string::npos || r == std::string::npos || !(o < r && r < e))
        throw std::runtime_error("Linux guest session: a garbled answer: " + received_);
      last_.finished = true;
      last_.out = FromBase64(received_.substr(o + out.size(), r - o - out.size()));
      last_.err = FromBase64(received_.substr(r + err.size(), e - r - err.size()));
      last_.exitCode = std::stoi(received_.substr(e + end.size(), eol - e - end.size()));
      received_.erase(0, eol + 1);
      running_ = false;
      return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    // The buffer is searched before the time is checked, so a wait of 0 judges just the bytes
    // received earlier and does not read the port.
    if (left.count() <= 0) return false;
    Receive(left);
  }
}

GuestCommandResult LinuxGuestSession::Result() const { return last_; }

GuestCommandResult LinuxGuestSession::Run(const std::string& script, std::chrono::seconds limit) {
  Start(script);
  if (Finished(limit)) return last_;
  // The script may still be running and could answer later, so Start refuses further ones.
  // running_ stays true as well.
  broken_ = true;
  return {};
}

void LinuxGuestSession::WriteFile(const std::string& guestPath, const std::string& bytes) {
  // Base64 carries any bytes, NULs and quotes included, through the shell. As this goes through
  // Run, it throws while another script is running.
  const GuestCommandResult r = Run("mkdir -p \"$(dirname " + Quoted(guestPath) + ")\" && echo " + Base64(bytes) +
                                   " | base64 -d > " + Quoted(guestPath));
  if (!r.finished || r.exitCode != 0)
    throw std::runtime_error("Linux guest session: cannot write " + guestPath + ": " + r.err);
}

std::string LinuxGuestSession::GuestPath(const fs::path& hostPath) {
  // Links are resolved on the host, because an absolute link target would lead into the guest's
  // own root instead of /host. "/tmp/a/../b.img" becomes "/host/tmp/b.img" when no links are
  // involved.
  return "/host" + fs::weakly_canonical(fs::absolute(hostPath)).string();
}

std::optional<std::string> LinuxGuestSession::Monitor(const std::string& line) { return monitor_.Command(line); }

void LinuxGuestSession::UnplugUsbDisk(const std::string& name) {
  const auto it = usbIds_.find(name);
  if (it == usbIds_.end()) throw std::runtime_error("Linux guest session: no USB disk " + name + " is plugged in");
  const std::optional<std::string> answer = Monitor("device_del " + it->second);
  // The monitor reports failures as plain text; "rror" matches both "Error" and "error".
  if (!answer || answer->find("rror") != std::string::npos)
    throw std::runtime_error("Linux guest session: device_del " + it->second + ": " + answer.value_or("no answer"));
  // Forgotten only after qemu accepted the command, so a failed unplug leaves the name in use.
  usbIds_.erase(it);
}

void LinuxGuestSession::PlugUsbDisk(const std::string& name, const GuestUsbDisk& disk) {
  if (usbIds_.contains(name)) throw std::runtime_error("Linux guest session: USB disk " + name + " is plugged in");
  const std::string device = name + "-" + std::to_string(++plugs_);
  // The drive must exist before the device that names it.
  std::vector<std::string> commands = {"drive_add 0 " + DriveOptions("drv-" + device, disk.image)};
  for (const std::string& options : UsbDevices("drv-" + device, device, disk, true))
    commands.push_back("device_add " + options);
  // A usb-bot device is plugged in once its disk is there.
  if (disk.logicalBlockSize != 0) commands.push_back("qom-set /machine/peripheral/" + device + " attached true");
  for (const std::string& command : commands) {
    const std::optional<std::string> answer = Monitor(command);
    if (!answer || answer->find("rror") != std::string::npos)
      throw std::runtime_error("Linux guest session: " + command + ": " + answer.value_or("no answer"));
  }
  // Recorded once every command has succeeded; UnplugUsbDisk and UsbDiskStats find the current
  // plug through it.
  usbIds_[name] = device;
}

std::optional<std::string> LinuxGuestSession::WaitForUsbDisk(std::size_t partitions, std::chrono::seconds limit) {
  // The guest polls its own sysfs for a disk whose path runs through USB, whose size is not 0 and
  // whose partition count matches exactly: sdb with sdb1 and sdb2 answers to 2. With 0 the pattern
  // matches nothing and the count is 0. The device node must exist too, so the caller can open it
  // at once.
  const std::string script = "end=$(($(date +%s) + " + std::to_string(limit.count()) +
                             "))\n"
                             "while [ $(date +%s) -le $end ]; do\n"
                             "  for b in /sys/block/sd*; do\n"
                             "    n=${b##*/}\n"
                             "    case \"$(readlink -f $b)\" in */usb*) ;; *) continue ;; esac\n"
                             "    [ \"$(cat $b/size 2>/dev/null)\" != 0 ] || continue\n"
                             "    [ \"$(ls -d $b/$n[0-9]* 2>/dev/null | wc -l)\" = " +
                             std::to_string(partitions) +
                             " ] || continue\n"
                             "    [ -b /dev/$n ] && { echo $n; exit 0; }\n"
                             "  done\n"
                             "  sleep 0.1\n"
                             "done\n"
                             "exit 1\n";
  // The extra 60 seconds let the script reach its own deadline and exit 1; were Run to time out
  // first, the session would be unusable.
  const GuestCommandResult r = Run(script, limit + std::chrono::seconds(60));
  if (!r.finished || r.exitCode != 0) return std::nullopt;
  std::string disk = r.out;
  while (!disk.empty() && disk.back() == '\n') disk.pop_back();
  return disk;
}

std::optional<QemuDriveStats> LinuxGuestSession::UsbDiskStats(const std::string& name) {
  const auto it = usbIds_.find(name);
  if (it == usbIds_.end()) return std::nullopt;
  const std::optional<std::string> answer = Monitor("info blockstats");
  if (!answer) return std::nullopt;
  // Looked up by the id of the current plug, so counts from an earlier plug of the same name do
  // not mix in.
  return ParseDriveStats(*answer, "drv-" + it->second);
}

std::string LinuxGuestSession::Console() const { return TextOf(scratch_ / "guest-console.txt"); }

}  // namespace testkit
