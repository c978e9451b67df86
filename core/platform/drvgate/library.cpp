// Library start-up, the drive list, handles, drives and sector transfers.
#include "core/platform/drvgate/library.h"

#include "core/platform/drvgate/kernel_partitions.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>
#include <tuple>

namespace drvgate::detail {
namespace {

namespace fs = std::filesystem;

// One line on standard error. Mistakes in the drive table are the user's to
// mend, and the program itself only says that the disks could not be loaded.
void Complain(const std::string& line) {
  std::fputs(line.c_str(), stderr);
  std::fputc('\n', stderr);
}

// What makes two table lines one disk: the file (device and inode) of an
// image, the device number of a block device.
using DiskIdentity = std::tuple<DriveSource::Kind, dev_t, ino_t>;

DiskIdentity IdentityOf(DriveSource::Kind kind, const struct stat& st) {
  return kind == DriveSource::kImage ? DiskIdentity{kind, st.st_dev, st.st_ino} : DiskIdentity{kind, st.st_rdev, 0};
}

// Checks the table's lines against what their paths are. A path of the wrong
// kind, a partition listed as a device (it would be opened read-write as a
// whole drive) or one disk listed twice makes the table wrong; a path that
// does not exist is only not a drive. Every finding is one line on standard
// error naming the table line.
Status CheckTableSources(const std::string& table, const std::vector<DriveSource>& sources) {
  std::map<DiskIdentity, const DriveSource*> seen;
  for (const DriveSource& s : sources) {
    const std::string where = "drive table " + table + ", line " + std::to_string(s.line) + ": " + s.path;
    struct stat st;
    if (::stat(s.path.c_str(), &st) != 0) {
      Complain(where + (errno == ENOENT ? std::string(" does not exist") : ": " + std::string(std::strerror(errno))) +
               "; it is not a drive");
      continue;
    }
    if (s.kind == DriveSource::kImage && !S_ISREG(st.st_mode)) {
      Complain(where + " is not a regular file");
      return kInvalidData;
    }
    if (s.kind == DriveSource::kDevice) {
      DeviceFacts facts;
      if (!S_ISBLK(st.st_mode)) {
        Complain(where + " is not a block device");
        return kInvalidData;
      }
      if (!ReadDeviceFacts(s.path, &facts)) {
        Complain(where + " is not described in /sys/dev/block");
        return kInvalidData;
      }
      if (facts.partition) {
        Complain(where + " is a partition, not a whole disk");
        return kInvalidData;
      }
    }
    auto [earlier, fresh] = seen.emplace(IdentityOf(s.kind, st), &s);
    if (!fresh) {
      Complain(where + " is the same disk as line " + std::to_string(earlier->second->line) + " (" +
               earlier->second->path + ")");
      return kInvalidData;
    }
  }
  return kSuccess;
}

std::string FirstLine(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

// Opens a drive of the table. Nothing but the source's own path is opened.
// Returns null when the file or device is absent.
std::shared_ptr<Drive> OpenDrive(const DriveSource& source, Status* error) {
  auto d = std::make_shared<Drive>();
  d->source = source;
  struct stat st;
  if (::stat(source.path.c_str(), &st) != 0) return nullptr;
  if (source.kind == DriveSource::kImage && !S_ISREG(st.st_mode)) {
    *error = kInvalidData;
    return nullptr;
  }
  if (source.kind == DriveSource::kDevice && !S_ISBLK(st.st_mode)) {
    *error = kInvalidData;
    return nullptr;
  }
  // A partition is never a drive (writes to it would land inside another
  // drive), nor is a device whose kind the system does not tell.
  DeviceFacts facts;
  if (source.kind == DriveSource::kDevice && (!ReadDeviceFacts(source.path, &facts) || facts.partition)) {
    *error = kInvalidData;
    return nullptr;
  }
  d->fd = ::open(source.path.c_str(), O_RDWR | O_CLOEXEC);
  if (d->fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM)) {
    d->fd = ::open(source.path.c_str(), O_RDONLY | O_CLOEXEC);
    d->readOnly = true;
  }
  if (d->fd < 0) return nullptr;
  if (source.kind == DriveSource::kImage) {
    d->sectorSize = source.sectorSize ? source.sectorSize : 512;
    d->physical = source.physical ? source.physical : d->sectorSize;
    d->sectorCount = static_cast<std::uint64_t>(st.st_size) / d->sectorSize;
    d->inode = st.st_ino;
    d->fileDev = st.st_dev;
    if (d->source.model.empty()) d->source.model = fs::path(source.path).filename().string().substr(0, 255);
  } else {
    d->rdev = st.st_rdev;
    d->sysfsDir = facts.sysfsDir;
    unsigned long long bytes = 0;
    int logical = 0;
    unsigned int phys = 0;
    if (::ioctl(d->fd, BLKSSZGET, &logical) != 0 || logical <= 0) logical = static_cast<int>(facts.logical);
    if (::ioctl(d->fd, BLKPBSZGET, &phys) != 0 || phys == 0) phys = facts.physical;
    if (::ioctl(d->fd, BLKGETSIZE64, &bytes) != 0) {
      std::uint64_t sectors512 = std::strtoull(FirstLine(fs::path(facts.sysfsDir) / "size").c_str(), nullptr, 10);
      bytes = sectors512 * 512;
    }
    d->sectorSize = source.sectorSize ? source.sectorSize : (logical > 0 ? static_cast<std::uint32_t>(logical) : 512);
    d->physical = source.physical ? source.physical : (phys ? phys : d->sectorSize);
    d->alignment = facts.alignment / d->sectorSize;
    d->sectorCount = bytes / d->sectorSize;
    if (d->source.bus == 0xFFFFFFFF) d->source.bus = facts.bus;
    if (d->source.model.empty()) d->source.model = facts.model.substr(0, 255);
  }
  return d;
}

// Two drives over one disk: the same image file, or the same block device.
bool SameDisk(const Drive& a, const Drive& b) {
  if (a.source.kind != b.source.kind) return false;
  if (a.source.kind == DriveSource::kImage) return a.inode == b.inode && a.fileDev == b.fileDev;
  return a.rdev == b.rdev;
}

bool SameSource(const Drive& d, const DriveSource& s) {
  if (d.source.kind != s.kind || d.source.path != s.path) return false;
  struct stat st;
  if (::stat(s.path.c_str(), &st) != 0) return false;
  // A file replaced under the same name is a new drive.
  if (s.kind == DriveSource::kImage) return st.st_ino == d.inode && st.st_dev == d.fileDev;
  return st.st_rdev == d.rdev;
}

void ReleaseDriveLocks(Drive& d) {
  for (auto& v : d.volumes) ReleaseVolumeLockLocked(d, *v);
  ReleaseDriveLockLocked(d);
}

void CloseDrive(Drive& d) {
  ReleaseDriveLocks(d);
  if (d.fd >= 0) ::close(d.fd);
  d.fd = -1;
}

// Adds a read to the drive's count of bytes read (a test figure).
void CountRead(const Drive& drive, std::uint64_t bytes) {
  Hooks& h = GetHooks();
  std::lock_guard<std::mutex> lock(h.mu);
  h.bytesRead[drive.source.path] += bytes;
}

// A test hook of the flush bookkeeping (drvgate_test.h), run outside the
// hooks' lock so that it may call the library.
void RunOrderHook(std::function<void(const std::string&)> Hooks::*slot, const Drive& drive) {
  Hooks& h = GetHooks();
  if (!h.orderHooks.load()) return;
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard<std::mutex> lock(h.mu);
    hook = h.*slot;
  }
  if (hook) hook(drive.source.path);
}

void CountFsync(const Drive& drive) {
  Hooks& h = GetHooks();
  std::lock_guard<std::mutex> lock(h.mu);
  ++h.fsyncs[drive.source.path];
}

// Whether the drive's hook says it has vanished, consuming one transfer.
bool ConsumeTransfer(Drive& drive) {
  Hooks& h = GetHooks();
  std::lock_guard<std::mutex> lock(h.mu);
  if (h.gonePaths.count(drive.source.path)) return false;
  auto it = h.disappearAfter.find(drive.source.path);
  if (it == h.disappearAfter.end()) return true;
  if (it->second > 0) {
    --it->second;
    return true;
  }
  h.disappearAfter.erase(it);
  h.gonePaths.insert(drive.source.path);
  return false;
}

bool HasBadSector(const Drive& drive, std::uint64_t first, std::uint64_t count) {
  Hooks& h = GetHooks();
  std::lock_guard<std::mutex> lock(h.mu);
  auto it = h.badSectors.find(drive.source.path);
  if (it == h.badSectors.end()) return false;
  auto bad = it->second.lower_bound(first);
  return bad != it->second.end() && *bad < first + count;
}

bool RefusesWrite(const Drive& drive, std::uint64_t first, std::uint64_t count) {
  Hooks& h = GetHooks();
  std::lock_guard<std::mutex> lock(h.mu);
  auto it = h.failingWrites.find(drive.source.path);
  if (it == h.failingWrites.end()) return false;
  const auto [from, length] = it->second;
  return first < from + length && from < first + count;
}

Status IoError(bool write) {
  if (errno == ENOSPC) return kDiskFull;
  if (errno == EROFS || errno == EPERM || errno == EACCES) return kWriteProtect;
  if (errno == ENODEV || errno == ENXIO || errno == ENOMEDIUM) return kDeviceNotConnected;
  return write ? kWriteFault : kReadFault;
}

// Writes from this size on start their writeback at once (DriveTransfer).
constexpr std::size_t kStartWritebackBytes = 64 * 1024;

Status Pio(int fd, std::uint64_t offset, std::size_t bytes, void* buffer, bool write) {
  auto* p = static_cast<std::uint8_t*>(buffer);
  while (bytes > 0) {
    std::size_t chunk = std::min<std::size_t>(bytes, 1u << 30);
    ssize_t n = write ? ::pwrite(fd, p, chunk, static_cast<off_t>(offset)) : ::pread(fd, p, chunk, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoError(write);
    }
    if (n == 0) {
      // A file that shrank under us: the rest reads as zeros, writes fail.
      if (write) return kWriteFault;
      std::memset(p, 0, bytes);
      return kSuccess;
    }
    p += n;
    offset += static_cast<std::uint64_t>(n);
    bytes -= static_cast<std::size_t>(n);
  }
  return kSuccess;
}

void MarkGone(Drive& drive) {
  if (!drive.gone.exchange(true)) QueueDrivesChanged();
}

// Whether a block device has left the system under its open descriptor (a
// pulled cable): the kernel drops its size to 0 and its sysfs folder goes.
bool DeviceVanished(const Drive& drive) {
  std::uint64_t bytes = 0;
  if (drive.fd < 0 || ::ioctl(drive.fd, BLKGETSIZE64, &bytes) != 0 || bytes == 0) return true;
  struct stat st {};
  return !drive.sysfsDir.empty() && ::stat(drive.sysfsDir.c_str(), &st) != 0 && errno == ENOENT;
}

// How long a block device whose transfer failed with an I/O error is watched
// for leaving the system: the kernel fails the transfers of a pulled disk
// before it takes the disk away.
constexpr auto kVanishWatch = std::chrono::milliseconds(1500);

// The status of a failed transfer or flush of `drive`: a block device that
// has gone meanwhile is the device gone, not a fault of its media, nor a
// full disk (a write to a gone disk lands past its new end, 0).
Status FailureOf(Drive& drive, Status failed) {
  if (drive.source.kind != DriveSource::kDevice) return failed;
  if (failed != kReadFault && failed != kWriteFault && failed != kDiskFull && failed != kDeviceNotConnected)
    return failed;
  const bool ioError = failed == kReadFault || failed == kWriteFault;
  const auto until = std::chrono::steady_clock::now() + (ioError ? kVanishWatch : std::chrono::milliseconds(0));
  for (;;) {
    if (drive.gone || DeviceVanished(drive)) {
      MarkGone(drive);
      return kDeviceNotConnected;
    }
    if (std::chrono::steady_clock::now() >= until) return failed;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Checks a sector range against a device of `total` sectors and gives its size in bytes.
Status CheckRange(std::uint64_t first, std::uint64_t count, std::uint64_t total, std::uint32_t sectorSize,
                  std::size_t* bytes) {
  if (first > total || count > total - first) return kSectorNotFound;
  if (count > SIZE_MAX / sectorSize) return kInvalidParameter;
  *bytes = static_cast<std::size_t>(count) * sectorSize;
  return kSuccess;
}

std::u16string Widen(const std::string& s) { return std::u16string(s.begin(), s.end()); }

void CopyText(char* dst, std::size_t room, const std::string& s) {
  std::size_t n = std::min(room - 1, s.size());
  std::memcpy(dst, s.data(), n);
  dst[n] = 0;
}
void CopyText(char16_t* dst, std::size_t room, const std::u16string& s) {
  std::size_t n = std::min(room - 1, s.size());
  std::copy(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n), dst);
  dst[n] = 0;
}

// Who holds the flock of an image, from /proc/locks: "NAME (pid N)".
std::u16string ExternalFlockOwner(const Drive& d) {
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream in(line);
    std::string id, kind, mode, access, pid, where;
    in >> id >> kind;
    if (kind == "->") in >> kind;
    in >> mode >> access >> pid >> where;
    if (kind != "FLOCK") continue;
    unsigned maj = 0, min = 0;
    unsigned long long ino = 0;
    if (std::sscanf(where.c_str(), "%x:%x:%llu", &maj, &min, &ino) != 3) continue;
    if (ino != d.inode || makedev(maj, min) != d.fileDev) continue;
    if (std::to_string(::getpid()) == pid) continue;
    std::string comm = FirstLine("/proc/" + pid + "/comm");
    return Widen((comm.empty() ? std::string("process") : comm) + " (pid " + pid + ")");
  }
  return {};
}

bool ValidRecord(const void* record, std::uint32_t size) {
  return record && *static_cast<const std::uint32_t*>(record) == size;
}

}  // namespace

// A drive or volume that left the list keeps its descriptors while handles
// still hold it, so that no other file takes their numbers under them.
Drive::~Drive() {
  if (exclFd >= 0) ::close(exclFd);
  if (fd >= 0) ::close(fd);
}

Volume::~Volume() {
  if (exclFd >= 0) ::close(exclFd);
}

Library& Lib() {
  static Library lib;
  return lib;
}

Hooks& GetHooks() {
  static Hooks hooks;
  return hooks;
}

Status Forced(const char* call) {
  Hooks& h = GetHooks();
  std::lock_guard<std::mutex> lock(h.mu);
  auto it = h.forced.find(call);
  if (it == h.forced.end()) return kSuccess;
  Status s = it->second.status;
  if (it->second.times > 0 && --it->second.times == 0) h.forced.erase(it);
  return s;
}

HandleEntry* FindHandle(Handle handle, HandleKind kind) {
  auto it = Lib().handles.find(handle);
  if (it == Lib().handles.end() || it->second.kind != kind) return nullptr;
  return &it->second;
}

Handle AddHandle(HandleEntry entry) {
  Library& lib = Lib();
  Handle h = lib.nextHandle;
  lib.nextHandle += 4;
  lib.handles.emplace(h, std::move(entry));
  return h;
}

std::uint32_t DriveNumberLocked(const Drive* drive) {
  auto& ds = Lib().drives;
  for (std::size_t i = 0; i < ds.size(); ++i)
    if (ds[i].get() == drive) return static_cast<std::uint32_t>(i + 1);
  return 0;
}

std::uint32_t VolumeIndexLocked(const Volume* volume) {
  std::uint32_t index = 0;
  for (auto& d : Lib().drives) {
    if (d->gone || (d->flags & kDriveSkip)) continue;
    for (auto& v : d->volumes) {
      ++index;
      if (v.get() == volume) return index;
    }
  }
  return 0;
}

bool RereadTableLocked(const std::shared_ptr<Drive>& drive) {
  Library& lib = Lib();
  Disk disk;
  disk.sectorSize = drive->sectorSize;
  disk.sectorCount = drive->sectorCount;
  Drive* raw = drive.get();
  disk.read = [raw](std::uint64_t s, std::uint32_t n, void* b) { return RawRead(*raw, s, n, b, false); };
  PartitionTable table = drive->gone ? PartitionTable{} : ReadPartitionTable(disk);

  std::vector<std::shared_ptr<Volume>> next;
  bool changed = table.partitions.size() != drive->volumes.size();
  for (const Partition& p : table.partitions) {
    // A volume keeps its identity (letter, counters, locks) while a partition
    // of the same style starts at the same sector.
    std::shared_ptr<Volume> v;
    for (auto& old : drive->volumes)
      if (!old->deleted && old->part.first == p.first && old->part.gpt == p.gpt) v = old;
    if (!v) {
      v = std::make_shared<Volume>();
      v->drive = drive;
      changed = true;
      auto pending = lib.pendingLetters.find({drive->source.path, p.first});
      if (pending != lib.pendingLetters.end()) {
        v->letter = pending->second;
        lib.pendingLetters.erase(pending);
      }
    } else if (v->part.count != p.count || v->part.mbrType != p.mbrType ||
               std::memcmp(v->part.typeGuid, p.typeGuid, 16) != 0 || v->part.number != p.number) {
      changed = true;
    }
    v->part = p;
    next.push_back(v);
  }
  for (auto& old : drive->volumes) {
    if (std::find(next.begin(), next.end(), old) != next.end()) continue;
    old->deleted = true;
    old->letter = 0;
    ReleaseVolumeLockLocked(*drive, *old);
  }
  // A table that the library or the engine changed on a block device: the
  // kernel learns of it too, so that its partition nodes match the disk.
  if (drive->source.kind == DriveSource::kDevice && drive->tableRead && !drive->gone &&
      LayoutDiffers(drive->table, table)) {
    const int fd = drive->exclFd >= 0 ? drive->exclFd : drive->fd;
    for (const std::string& note : TellKernel(fd, drive->source.path, drive->sysfsDir, drive->sectorSize, table))
      TraceNote(note);
  }
  drive->tableRead = true;
  drive->table = table;
  drive->volumes = next;
  // Letters for new volumes, as the system gives them: every volume of a
  // letter-taking type gets the first free letter from D on.
  for (auto& v : drive->volumes) {
    if (v->letter || !TakesLetter(v->part)) continue;
    std::uint32_t free = 0;
    for (char c = 'D'; c <= 'Z'; ++c) {
      bool used = false;
      for (auto& d : lib.drives)
        for (auto& w : d->volumes) used |= w->letter == c;
      for (auto& w : drive->volumes) used |= w->letter == c;
      for (auto& [key, l] : lib.pendingLetters) used |= l == c;
      if (!used) {
        free = static_cast<std::uint32_t>(c);
        break;
      }
    }
    v->letter = static_cast<char>(free);
  }
  return changed;
}

bool RescanDrivesLocked() {
  Library& lib = Lib();
  std::vector<DriveSource> sources = lib.sources;
  if (lib.usbScan) {
    Hooks& h = GetHooks();
    std::unique_lock<std::mutex> lock(h.mu);
    const std::string sysBlock = h.sysBlock, devRoot = h.devRoot;
    lock.unlock();
    sources = DiscoverUsbDevices(sysBlock, devRoot);
  }
  std::vector<std::shared_ptr<Drive>> next, fresh;
  bool changed = false;
  for (const DriveSource& s : sources) {
    {
      Hooks& h = GetHooks();
      std::lock_guard<std::mutex> lock(h.mu);
      if (h.gonePaths.count(s.path)) continue;
    }
    std::shared_ptr<Drive> d;
    for (auto& old : lib.drives)
      if (!old->gone && SameSource(*old, s)) d = old;
    if (!d) {
      Status ignored = kSuccess;
      d = OpenDrive(s, &ignored);
      if (!d) continue;
      // A table changed after start-up may name a listed disk again.
      if (std::any_of(next.begin(), next.end(), [&](const auto& o) { return SameDisk(*o, *d); })) continue;
      fresh.push_back(d);
      changed = true;
    }
    next.push_back(d);
  }
  for (auto& old : lib.drives) {
    if (std::find(next.begin(), next.end(), old) != next.end()) continue;
    old->gone = true;
    changed = true;
    for (auto& v : old->volumes) v->deleted = true;
    // Handles keep the object; its file stays open until the last one closes
    // so that nothing else reuses the descriptor under them.
  }
  changed |= next.size() != lib.drives.size();
  lib.drives = next;
  // New drives read their tables once they are in the list, so that their
  // volumes take letters in drive order.
  for (auto& d : fresh) RereadTableLocked(d);
  return changed;
}

int TakeDriveHoldLocked(Drive& d) {
  if (d.lockRefs == 0) {
    if (d.source.kind == DriveSource::kImage) {
      if (::flock(d.fd, LOCK_EX | LOCK_NB) != 0) return errno;
    } else {
      const int fd = ::open(d.source.path.c_str(), (d.readOnly ? O_RDONLY : O_RDWR) | O_EXCL | O_CLOEXEC);
      if (fd < 0) return errno;
      d.exclFd = fd;
    }
  }
  ++d.lockRefs;
  return 0;
}

void DropDriveHoldLocked(Drive& d) {
  if (d.lockRefs == 0 || --d.lockRefs > 0) return;
  if (d.source.kind == DriveSource::kImage) {
    if (d.fd >= 0) ::flock(d.fd, LOCK_UN);
  } else if (d.exclFd >= 0) {
    ::close(d.exclFd);
    d.exclFd = -1;
  }
}

void ReleaseDriveLockLocked(Drive& d) {
  if (!d.lockHandle) return;
  d.lockHandle = 0;
  d.lockOwner.clear();
  DropDriveHoldLocked(d);
}

void ReleaseVolumeLockLocked(Drive& d, Volume& v) {
  if (!v.lockHandle) return;
  v.lockHandle = 0;
  if (v.exclFd >= 0) {
    ::close(v.exclFd);
    v.exclFd = -1;
  } else {
    DropDriveHoldLocked(d);
  }
}

namespace {
std::atomic<TraceCallback> g_trace{nullptr};
}  // namespace

void TraceNote(const std::string& text) {
  if (TraceCallback callback = g_trace.load()) callback(text.c_str());
}

Status RawRead(Drive& drive, std::uint64_t first, std::uint64_t count, void* buffer, bool hooked) {
  std::size_t bytes = 0;
  if (Status s = CheckRange(first, count, drive.sectorCount, drive.sectorSize, &bytes)) return s;
  if (drive.gone) return kDeviceNotConnected;
  if (hooked && HasBadSector(drive, first, count)) return kCrcError;
  CountRead(drive, bytes);
  const Status s = Pio(drive.fd, first * drive.sectorSize, bytes, buffer, false);
  return s == kSuccess ? s : FailureOf(drive, s);
}

Status DriveTransfer(const std::shared_ptr<Drive>& drive, std::uint64_t first, std::uint64_t count, void* buffer,
                     bool write, bool hooked) {
  if (!buffer) return kInvalidParameter;
  std::size_t bytes = 0;
  if (Status s = CheckRange(first, count, drive->sectorCount, drive->sectorSize, &bytes)) return s;
  if (drive->gone) return kDeviceNotConnected;
  if (drive->flags & kDriveOffline) return kNotReady;
  if (count == 0) return kSuccess;
  if (hooked && !ConsumeTransfer(*drive)) {
    MarkGone(*drive);
    return kDeviceNotConnected;
  }
  if (!write) {
    if (hooked && HasBadSector(*drive, first, count)) return kCrcError;
    CountRead(*drive, bytes);
    const Status s = Pio(drive->fd, first * drive->sectorSize, bytes, buffer, false);
    return s == kSuccess ? s : FailureOf(*drive, s);
  }
  if (drive->readOnly) return kWriteProtect;
  if (hooked && RefusesWrite(*drive, first, count)) return kWriteFault;
  Status s;
  {
    // Old contents go to the snapshots before the new data lands, and no
    // snapshot read runs in between.
    std::lock_guard<std::mutex> cow(drive->cowMutex);
    if (Status saved = SaveBeforeWrite(*drive, first, count)) return saved;
    RunOrderHook(&Hooks::beforeWriteTransfer, *drive);
    s = Pio(drive->fd, first * drive->sectorSize, bytes, buffer, true);
  }
  // Marked once the data is in the kernel's cache, whatever the result (a
  // write that fails half-way may have changed sectors too): a flush that
  // takes the mark after this point runs its fsync after the data arrived,
  // and one that took it before leaves the mark for the next flush. Marked
  // before the transfer, a flush between the two would take the mark with
  // an fsync that misses the data.
  drive->unflushed = true;
  // Every write waits for the next flush anyway: a large one starts going to
  // the disk now, while the caller reads on, instead of all of them at the
  // flush. Only a start (nothing waits, no order changes, the flush still
  // answers for the data), so its result does not matter.
  if (s == kSuccess && bytes >= kStartWritebackBytes)
    (void)::sync_file_range(drive->fd, static_cast<off64_t>(first * drive->sectorSize), static_cast<off64_t>(bytes),
                            SYNC_FILE_RANGE_WRITE);
  // Counted whatever the result: a failed write may have changed sectors of
  // the volume, and whoever kept what it read there must read it again.
  {
    std::lock_guard<std::mutex> lock(Lib().mu);
    for (auto& v : drive->volumes)
      if (first < v->part.first + v->part.count && v->part.first < first + count) ++v->writes;
  }
  return s == kSuccess ? s : FailureOf(*drive, s);
}

Disk DiskOf(const std::shared_ptr<Drive>& d) {
  Disk disk;
  disk.sectorSize = d->sectorSize;
  disk.sectorCount = d->sectorCount;
  disk.read = [d](std::uint64_t s, std::uint32_t n, void* b) { return DriveTransfer(d, s, n, b, false, false); };
  disk.write = [d](std::uint64_t s, std::uint32_t n, const void* b) {
    return DriveTransfer(d, s, n, const_cast<void*>(b), true, false);
  };
  return disk;
}

}  // namespace drvgate::detail

// ------------------------------------------------------------------ calls

namespace drvgate {

using namespace detail;

void SetTraceCallback(TraceCallback callback) { g_trace.store(callback); }

Status sbFlushDrives() {
  if (Status s = Forced("sbFlushDrives")) return s;
  std::vector<std::shared_ptr<Drive>> drives;
  {
    std::lock_guard<std::mutex> lock(Lib().mu);
    drives = Lib().drives;
  }
  Status first = kSuccess;
  for (const std::shared_ptr<Drive>& drive : drives) {
    // One flush of a drive at a time: a flush that finds the mark taken by
    // another still running returns only after that one's fsync did.
    std::lock_guard<std::mutex> flushing(drive->flushMutex);
    if (!drive->unflushed.exchange(false)) continue;
    RunOrderHook(&Hooks::beforeFsync, *drive);
    // fsync of a block device also has the device write its own cache out.
    const bool synced = drive->fd >= 0 && ::fsync(drive->fd) == 0;
    CountFsync(*drive);
    if (synced) continue;
    drive->unflushed = true;
    if (first == kSuccess) first = FailureOf(*drive, drive->gone ? kDeviceNotConnected : IoError(true));
  }
  return first;
}

Status sbInitLibEx(const InitOptions* options, InitStatus* status) {
  if (Status s = Forced("sbInitLibEx")) return s;
  if (!ValidRecord(options, sizeof(InitOptions)) || !ValidRecord(status, sizeof(InitStatus)))
    return kInvalidParameter;
  Library& lib = Lib();
  std::unique_lock<std::mutex> lock(lib.mu);
  if (lib.initCount == 0) {
    const char* table = std::getenv("CORVANE_DRIVES");
    std::vector<DriveSource> sources;
    // Only an unset variable means the machine's USB disks; an empty one
    // lists no drive at all.
    lib.usbScan = table == nullptr;
    lib.tablePath.clear();
    if (table && *table) {
      std::string text, error;
      if (!ReadDriveTableFile(table, &text, &error)) {
        Complain("drive table " + std::string(table) + ": " + error);
        return kInvalidData;
      }
      if (!ParseDriveTable(text, &sources, &error)) {
        Complain("drive table " + std::string(table) + ", " + error);
        return kInvalidData;
      }
      if (Status s = CheckTableSources(table, sources)) return s;
      lib.tablePath = table;
    }
    lib.sources = sources;
    lib.autopart = false;
    lib.drives.clear();
    RescanDrivesLocked();
    StartNotifier();
  }
  ++lib.initCount;
  status->version = kLibraryVersion;
  Hooks& h = GetHooks();
  std::lock_guard<std::mutex> hl(h.mu);
  status->statusFlags = h.initFlags;
  status->secondFlags = h.initSecond;
  return kSuccess;
}

Status sbDoneLib() {
  if (Status s = Forced("sbDoneLib")) return s;
  Library& lib = Lib();
  {
    std::lock_guard<std::mutex> lock(lib.mu);
    if (lib.initCount == 0) return kNotReady;
    if (--lib.initCount > 0) return kSuccess;
  }
  StopNotifier();
  std::vector<std::shared_ptr<Snapshot>> snaps;
  {
    std::lock_guard<std::mutex> lock(lib.mu);
    for (auto& [h, e] : lib.handles) {
      if (e.drive) {
        for (auto& d : lib.drives) if (d == e.drive) ReleaseDriveLocks(*d);
      }
    }
    for (auto& d : lib.drives) {
      {
        std::lock_guard<std::mutex> cow(d->cowMutex);
        d->snapshots.clear();
      }
      CloseDrive(*d);
      d->gone = true;
    }
    lib.handles.clear();
    lib.drives.clear();
    lib.pendingLetters.clear();
  }
  return kSuccess;
}

Status sbSetGlobalFlags(std::uint32_t flags) {
  if (Status s = Forced("sbSetGlobalFlags")) return s;
  std::lock_guard<std::mutex> lock(Lib().mu);
  if (Lib().initCount == 0) return kNotReady;
  if (flags & ~1u) return kInvalidParameter;
  Lib().autopart = flags & 1;
  return kSuccess;
}

Status sbGetDrives(std::uint32_t* count) {
  if (Status s = Forced("sbGetDrives")) return s;
  if (!count) return kInvalidParameter;
  std::lock_guard<std::mutex> lock(Lib().mu);
  if (Lib().initCount == 0) return kNotReady;
  *count = static_cast<std::uint32_t>(Lib().drives.size());
  return kSuccess;
}

Status sbOpenDrive(std::uint32_t number, Handle* handle) {
  if (Status s = Forced("sbOpenDrive")) return s;
  if (!handle) return kInvalidParameter;
  *handle = 0;
  std::lock_guard<std::mutex> lock(Lib().mu);
  if (Lib().initCount == 0) return kNotReady;
  if (number == 0 || number > Lib().drives.size()) return kDeviceNotConnected;
  *handle = AddHandle({HandleKind::kDrive, Lib().drives[number - 1], nullptr, nullptr});
  return kSuccess;
}

Status sbClose(Handle handle) {
  if (Status s = Forced("sbClose")) return s;
  HandleEntry entry;
  {
    std::lock_guard<std::mutex> lock(Lib().mu);
    auto it = Lib().handles.find(handle);
    if (it == Lib().handles.end()) return kInvalidHandle;
    entry = it->second;
    Lib().handles.erase(it);
    // A handle's locks end with it.
    if (entry.kind == HandleKind::kDrive && entry.drive->lockHandle == handle) ReleaseDriveLockLocked(*entry.drive);
    if (entry.kind == HandleKind::kVolume && entry.volume->lockHandle == handle)
      if (auto d = entry.volume->drive.lock()) ReleaseVolumeLockLocked(*d, *entry.volume);
  }
  return kSuccess;
}

Status sbGetDriveInfo(Handle handle, DriveInfo* info) {
  if (Status s = Forced("sbGetDriveInfo")) return s;
  if (!ValidRecord(info, sizeof(DriveInfo))) return kInvalidParameter;
  std::lock_guard<std::mutex> lock(Lib().mu);
  HandleEntry* e = FindHandle(handle, HandleKind::kDrive);
  if (!e) return kInvalidHandle;
  Drive& d = *e->drive;
  if (d.gone) return kDeviceNotConnected;
  *info = DriveInfo{};
  info->sectorCount = d.sectorCount;
  info->heads = 255;
  info->sectorsPerTrack = 63;
  info->sectorSize = d.sectorSize;
  info->busType = d.source.bus;
  CopyText(info->identity, sizeof info->identity, d.source.model);
  CopyText(info->name, 256, Widen(d.source.path));
  info->flags = d.flags;
  if (d.source.bios != 0) {
    info->biosNumber = d.source.bios;
    info->flags |= kDriveBiosValid;
  }
  info->physicalSectorSize = d.physical;
  info->alignmentOffset = d.alignment;
  return kSuccess;
}

Status sbQueryDriveIdentify(Handle handle, std::uint32_t kind, void* buffer, std::uint32_t bytes) {
  if (Status s = Forced("sbQueryDriveIdentify")) return s;
  if (kind != 1 || !buffer || bytes < 512) return kInvalidParameter;
  std::lock_guard<std::mutex> lock(Lib().mu);
  HandleEntry* e = FindHandle(handle, HandleKind::kDrive);
  if (!e) return kInvalidHandle;
  Drive& d = *e->drive;
  if (d.gone) return kDeviceNotConnected;
  // Block devices would need an ATA pass-through; only images answer, with
  // the identify data an ATA disk of their size and model would give.
  if (d.source.kind != DriveSource::kImage) return kNotSupported;
  std::uint16_t w[256] = {};
  auto put = [&](int word, int words, const std::string& text) {
    std::string t = text.substr(0, static_cast<std::size_t>(words) * 2);
    t.resize(static_cast<std::size_t>(words) * 2, ' ');
    for (int i = 0; i < words; ++i)
      w[word + i] = static_cast<std::uint16_t>(static_cast<std::uint8_t>(t[2 * i]) << 8 | static_cast<std::uint8_t>(t[2 * i + 1]));
  };
  put(10, 10, "DG" + std::to_string(d.inode));
  put(23, 4, "1.0");
  put(27, 20, d.source.model);
  w[49] = 1 << 9;  // LBA
  std::uint64_t lba28 = std::min<std::uint64_t>(d.sectorCount, 0x0FFFFFFF);
  w[60] = static_cast<std::uint16_t>(lba28);
  w[61] = static_cast<std::uint16_t>(lba28 >> 16);
  w[83] = 1 << 10 | 1 << 14;  // 48-bit addressing
  w[86] = 1 << 10;
  for (int i = 0; i < 4; ++i) w[100 + i] = static_cast<std::uint16_t>(d.sectorCount >> (16 * i));
  std::uint16_t w106 = 1 << 14;
  std::uint32_t ratio = d.physical / d.sectorSize;
  if (ratio > 1) w106 |= static_cast<std::uint16_t>(1 << 13 | __builtin_ctz(ratio));
  if (d.sectorSize > 512) {
    w106 |= 1 << 12;
    w[117] = static_cast<std::uint16_t>(d.sectorSize / 2);
    w[118] = static_cast<std::uint16_t>((d.sectorSize / 2) >> 16);
  }
  w[106] = w106;
  auto* out = static_cast<std::uint8_t*>(buffer);
  for (int i = 0; i < 256; ++i) {
    out[2 * i] = static_cast<std::uint8_t>(w[i]);
    out[2 * i + 1] = static_cast<std::uint8_t>(w[i] >> 8);
  }
  return kSuccess;
}

namespace {
std::shared_ptr<Drive> DriveOf(Handle handle) {
  std::lock_guard<std::mutex> lock(Lib().mu);
  HandleEntry* e = FindHandle(handle, HandleKind::kDrive);
  return e ? e->drive : nullptr;
}
}  // namespace

Status sbReadDrive(Handle handle, std::uint64_t first, std::uint64_t count, void* buffer) {
  if (Status s = Forced("sbReadDrive")) return s;
  auto d = DriveOf(handle);
  if (!d) return kInvalidHandle;
  return DriveTransfer(d, first, count, buffer, false, true);
}

Status sbWriteDrive(Handle handle, std::uint64_t first, std::uint64_t count, const void* buffer) {
  if (Status s = Forced("sbWriteDrive")) return s;
  std::shared_ptr<Drive> d;
  {
    std::lock_guard<std::mutex> lock(Lib().mu);
    HandleEntry* e = FindHandle(handle, HandleKind::kDrive);
    if (!e) return kInvalidHandle;
    d = e->drive;
    // A drive locked through another handle takes no writes from this one.
    if (d->lockHandle && d->lockHandle != handle) return kAccessDenied;
  }
  return DriveTransfer(d, first, count, const_cast<void*>(buffer), true, true);
}

Status sbReadAheadDrive(std::uint32_t number, std::uint64_t offset, std::uint64_t bytes) {
  if (Status s = Forced("sbReadAheadDrive")) return s;
  std::shared_ptr<Drive> d;
  {
    std::lock_guard<std::mutex> lock(Lib().mu);
    if (Lib().initCount == 0) return kNotReady;
    if (number == 0 || number > Lib().drives.size()) return kDeviceNotConnected;
    d = Lib().drives[number - 1];
  }
  const std::uint64_t size = d->sectorCount * d->sectorSize;
  if (offset > size || bytes > size - offset) return kSectorNotFound;
  if (d->gone || d->fd < 0) return kDeviceNotConnected;
  if (bytes == 0) return kSuccess;
  // The kernel queues the reads and returns; the pages it fills serve the
  // reads that follow (writes meanwhile go through the same cache).
  const int error =
      ::posix_fadvise(d->fd, static_cast<off_t>(offset), static_cast<off_t>(bytes), POSIX_FADV_WILLNEED);
  if (error == 0) return kSuccess;
  errno = error;
  return IoError(false);
}

Status sbInvalidateDrive(Handle handle, std::uint32_t) {
  if (Status s = Forced("sbInvalidateDrive")) return s;
  std::lock_guard<std::mutex> lock(Lib().mu);
  HandleEntry* e = FindHandle(handle, HandleKind::kDrive);
  if (!e) return kInvalidHandle;
  if (e->drive->gone) return kDeviceNotConnected;
  if (RereadTableLocked(e->drive)) QueueDriveChanged(DriveNumberLocked(e->drive.get()));
  return kSuccess;
}

Status sbLockDrive(Handle handle, std::uint32_t mode, const char16_t* owner) {
  if (Status s = Forced("sbLockDrive")) return s;
  if (mode != 2) return kInvalidParameter;
  std::lock_guard<std::mutex> lock(Lib().mu);
  HandleEntry* e = FindHandle(handle, HandleKind::kDrive);
  if (!e) return kInvalidHandle;
  Drive& d = *e->drive;
  if (d.gone) return kDeviceNotConnected;
  if (d.lockHandle == handle) return kSuccess;
  if (d.lockHandle) return kLockViolation;
  // The volume locks already taken share the hold; a block device's is
  // refused while a partition is mounted or claimed by someone else.
  if (const int refused = TakeDriveHoldLocked(d))
    return d.source.kind == DriveSource::kImage || refused == EBUSY ? kLockViolation : kAccessDenied;
  d.lockHandle = handle;
  d.lockOwner = owner ? std::u16string(owner) : std::u16string(u"drive lock");
  return kSuccess;
}

Status sbGetLockDriveOwner(Handle handle, char16_t* buffer, std::uint32_t* bytes) {
  if (Status s = Forced("sbGetLockDriveOwner")) return s;
  if (!bytes) return kInvalidParameter;
  std::lock_guard<std::mutex> lock(Lib().mu);
  HandleEntry* e = FindHandle(handle, HandleKind::kDrive);
  if (!e) return kInvalidHandle;
  Drive& d = *e->drive;
  std::u16string owner = d.lockHandle ? d.lockOwner
                         : d.source.kind == DriveSource::kImage ? ExternalFlockOwner(d) : std::u16string();
  std::uint32_t need = owner.empty() ? 0 : static_cast<std::uint32_t>((owner.size() + 1) * 2);
  std::uint32_t room = *bytes;
  *bytes = need;
  if (!buffer || need == 0) return kSuccess;
  if (room < need) return kInsufficientBuffer;
  std::copy(owner.begin(), owner.end(), buffer);
  buffer[owner.size()] = 0;
  return kSuccess;
}

Status sbUnlockDrive(Handle handle) {
  if (Status s = Forced("sbUnlockDrive")) return s;
  std::lock_guard<std::mutex> lock(Lib().mu);
  HandleEntry* e = FindHandle(handle, HandleKind::kDrive);
  if (!e) return kInvalidHandle;
  Drive& d = *e->drive;
  if (d.lockHandle != handle) return kInvalidFunction;
  ReleaseDriveLockLocked(d);
  return kSuccess;
}

namespace {
Status SetDriveFlag(Handle handle, std::uint32_t set, std::uint32_t clear, std::uint32_t eventCode) {
  std::lock_guard<std::mutex> lock(Lib().mu);
  HandleEntry* e = FindHandle(handle, HandleKind::kDrive);
  if (!e) return kInvalidHandle;
  Drive& d = *e->drive;
  if (d.gone) return kDeviceNotConnected;
  std::uint32_t before = d.flags;
  d.flags = (d.flags & ~clear) | set;
  if (before != d.flags) {
    EventRecord ev;
    ev.code = eventCode;
    ev.number = eventCode == kEventDriveChanged ? DriveNumberLocked(&d) : 0;
    QueueEvent(ev);
  }
  return kSuccess;
}
}  // namespace

Status sbMakeDriveOnline(Handle handle) {
  if (Status s = Forced("sbMakeDriveOnline")) return s;
  return SetDriveFlag(handle, 0, kDriveOffline, kEventDriveChanged);
}

Status sbMakeDriveOffline(Handle handle) {
  if (Status s = Forced("sbMakeDriveOffline")) return s;
  return SetDriveFlag(handle, kDriveOffline, 0, kEventDriveChanged);
}

Status sbMakeDriveInvisible(Handle handle) {
  if (Status s = Forced("sbMakeDriveInvisible")) return s;
  // The drive stays open and numbered but is skipped: its volumes leave the list.
  return SetDriveFlag(handle, kDriveSkip, 0, kEventVolumesChanged);
}

Status sbInitializeDrive(Handle handle, const InitDrive* init) {
  if (Status s = Forced("sbInitializeDrive")) return s;
  if (!ValidRecord(init, sizeof(InitDrive)) || init->style > 1) return kInvalidParameter;
  std::shared_ptr<Drive> d = DriveOf(handle);
  if (!d) return kInvalidHandle;
  if (d->gone) return kDeviceNotConnected;
  {
    std::lock_guard<std::mutex> lock(Lib().mu);
    for (auto& v : d->volumes)
      if (!OpenFilesLocked(*d, *v).empty()) return kSharingViolation;
  }
  Disk disk = DiskOf(d);
  std::uint32_t signature = 0;
  std::memcpy(&signature, init->id, 4);
  Status s = init->style == 0 ? WriteEmptyMbr(disk, signature) : WriteEmptyGpt(disk, init->id, init->entryCount);
  if (s != kSuccess) return s;
  return sbInvalidateDrive(handle, 0);
}

Status sbSetVolumeLetterEx(Handle handle, std::uint64_t first, std::uint64_t count, char letter) {
  if (Status s = Forced("sbSetVolumeLetterEx")) return s;
  if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
  if (letter != 0 && (letter < 'A' || letter > 'Z')) return kInvalidParameter;
  std::lock_guard<std::mutex> lock(Lib().mu);
  HandleEntry* e = FindHandle(handle, HandleKind::kDrive);
  if (!e) return kInvalidHandle;
  Drive& d = *e->drive;
  if (d.gone) return kDeviceNotConnected;
  std::shared_ptr<Volume> target;
  for (auto& v : d.volumes)
    if (v->part.first == first && v->part.count == count) target = v;
  if (letter) {
    for (auto& od : Lib().drives)
      for (auto& v : od->volumes)
        if (v != target && v->letter == letter) return kAlreadyExists;
  }
  if (!target) {
    // The partition is not in the table yet: the letter is applied when it shows up.
    if (letter) Lib().pendingLetters[{d.source.path, first}] = letter;
    else Lib().pendingLetters.erase({d.source.path, first});
    return kLetterPending;
  }
  target->letter = letter;
  EventRecord ev;
  ev.code = kEventVolumeChanged;
  ev.number = VolumeIndexLocked(target.get());
  QueueEvent(ev);
  return kSuccess;
}

std::uint32_t sbGetFreeLetters(std::uint32_t) {
  std::lock_guard<std::mutex> lock(Lib().mu);
  // A, B and C are never free: C stands for the system's own drive.
  std::uint32_t mask = 0x03FFFFFFu & ~0x7u;
  for (auto& d : Lib().drives)
    for (auto& v : d->volumes)
      if (v->letter >= 'A' && v->letter <= 'Z') mask &= ~(1u << (v->letter - 'A'));
  for (auto& [key, l] : Lib().pendingLetters) mask &= ~(1u << (l - 'A'));
  return mask;
}

}  // namespace drvgate
