// Volumes: the partitions the library found in its drives' tables.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "core/platform/drvgate/kernel_partitions.h"
#include "core/platform/drvgate/library.h"

namespace drvgate::detail {
namespace {

namespace fs = std::filesystem;

// "maj:min" of every mounted file system with its mount point.
std::vector<std::pair<std::string, std::string>> Mounts() {
  // The five fields read here open each mountinfo line: mount id, parent id, "maj:min", root
  // inside the file system, mount point. A space inside a mount point is written there as \040, so
  // splitting at blanks keeps the point in one piece, still in its escaped form. A file that
  // cannot be opened gives an empty list.
  std::vector<std::pair<std::string, std::string>> out;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream s(line);
    std::string id, parent, devno, root, point;
    s >> id >> parent >> devno >> root >> point;
    out.emplace_back(devno, point);
  }
  return out;
}

// Same spelling as the third field of mountinfo, so callers compare the two as plain strings:
// major 8, minor 1 gives "8:1".
std::string DevNo(dev_t d) { return std::to_string(major(d)) + ":" + std::to_string(minor(d)); }

std::u16string WidenAscii(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// The text form of a GUID kept in on-disk (mixed-endian) byte order.
std::string GuidText(const std::uint8_t* g) {
  // The text takes 36 characters and a NUL. The first three groups are stored little-endian, hence
  // the reversed indexes: bytes 28 73 2A C1 print as C12A7328. The last eight bytes print in
  // stored order.
  char text[40];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", g[3], g[2],
                g[1], g[0], g[5], g[4], g[7], g[6], g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
  return text;
}

// The 16 bytes behind a volume's "\\?\Volume{...}\" path: the partition GUID
// on GPT; on MBR a value made from the disk signature and the byte offset, so
// that it stays the same for the same partition.
void VolumeGuid(const Drive& d, const Volume& v, std::uint8_t out[16]) {
  if (v.part.gpt) {
    std::memcpy(out, v.part.uniqueGuid, 16);
    return;
  }
  // Four bytes of signature, eight of byte offset and four of tag fill the 16. A partition at
  // sector 2048 with 512-byte sectors contributes 1048576. Moving the partition or changing the
  // disk signature therefore changes its volume path.
  std::uint64_t offset = v.part.first * d.sectorSize;
  std::memcpy(out, &d.table.mbrSignature, 4);
  std::memcpy(out + 4, &offset, 8);
  std::memcpy(out + 12, "DGMB", 4);
}

std::string VolumePath(const Drive& d, const Volume& v) {
  std::uint8_t g[16];
  VolumeGuid(d, v, g);
  return "\\\\?\\Volume{" + GuidText(g) + "}\\";
}

// The shared pointers keep drive and volume alive after the library mutex is released, which
// VolumeTransfer and EditTable rely on.
struct VolumeRef {
  std::shared_ptr<Drive> drive;
  std::shared_ptr<Volume> volume;
  Handle handle = 0;
};

// Resolves a volume handle; the status says why it cannot be used.
Status ResolveLocked(Handle handle, VolumeRef* ref) {
  HandleEntry* e = FindHandle(handle, HandleKind::kVolume);
  if (!e) return kInvalidHandle;
  ref->volume = e->volume;
  // The volume does not own its drive, so lock() can come back empty. The drive is tested before
  // the deleted mark: a volume that was deleted on a drive that is now gone answers
  // kDeviceNotConnected. The caller must hold the library mutex.
  ref->drive = e->volume->drive.lock();
  ref->handle = handle;
  if (!ref->drive || ref->drive->gone) return kDeviceNotConnected;
  if (ref->volume->deleted) return kNoSuchVolume;
  return kSuccess;
}

// Indexes start at 1 and run on across the drives in list order. With drives of 2 and 3 volumes,
// index 4 is the second volume of the second drive; index 0 matches nothing. An index shifts when
// an earlier drive goes away, so it is only good for finding a volume, while a handle keeps it.
std::shared_ptr<Volume> VolumeAtLocked(std::uint32_t index) {
  std::uint32_t i = 0;
  for (auto& d : Lib().drives) {
    if (d->gone || (d->flags & kDriveSkip)) continue;
    for (auto& v : d->volumes)
      if (++i == index) return v;
  }
  return nullptr;
}

}  // namespace

// An empty name means there is no node, as for an image; callers test for that before they use
// rdev, and pass null when they need only the name.
std::string PartitionNodeLocked(const Drive& d, const Volume& v, dev_t* rdev) {
  if (d.source.kind != DriveSource::kDevice) return {};
  return PartitionNode(d.sysfsDir, d.sectorSize, v.part, rdev);
}

// Joins the files planted through test::SetOpenFiles with those found under /proc. The hooks mutex
// is taken while the caller already holds the library mutex, so code that needs both must take
// them in this order. Without a node or a mount, the planted list is returned in the order it was
// given.
std::vector<std::u16string> OpenFilesLocked(const Drive& d, const Volume& v) {
  std::vector<std::u16string> files;
  {
    Hooks& h = GetHooks();
    std::lock_guard<std::mutex> lock(h.mu);
    auto it = h.openFiles.find({d.source.path, v.part.first});
    if (it != h.openFiles.end()) files = it->second;
  }
  dev_t rdev = 0;
  if (PartitionNodeLocked(d, v, &rdev).empty()) return files;
  // A mounted partition: every file a process holds open on it.
  std::string devno = DevNo(rdev);
  bool mounted = false;
  // The scan below is costly, so it runs only for a mounted partition. It matches the file system
  // a file lives on; a process that holds the partition's own node open is not counted.
  for (auto& [no, point] : Mounts()) mounted |= no == devno;
  if (!mounted) return files;
  std::error_code ec;
  for (const auto& proc : fs::directory_iterator("/proc", ec)) {
    std::string pid = proc.path().filename().string();
    // Only the all-digit names under /proc are processes.
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), ::isdigit)) continue;
    std::error_code fdEc;
    // A process that has ended, or whose descriptors may not be listed, sets fdEc and yields an
    // empty loop, so the scan goes on with the next one.
    for (const auto& fd : fs::directory_iterator(proc.path() / "fd", fdEc)) {
      struct stat st;
      // stat follows the descriptor's link to the open file itself, so st_dev is the device of its
      // file system. The link's text, read next, supplies the path.
      if (::stat(fd.path().c_str(), &st) != 0 || st.st_dev != rdev) continue;
      std::error_code linkEc;
      std::string target = fs::read_symlink(fd.path(), linkEc).string();
      if (!linkEc) files.push_back(WidenAscii(target));
    }
  }
  // Several descriptors or processes may hold the same file. unique drops only neighbouring
  // duplicates, so the sort has to come first; it also gives a steady order.
  std::sort(files.begin(), files.end());
  files.erase(std::unique(files.begin(), files.end()), files.end());
  return files;
}

}  // namespace drvgate::detail

namespace drvgate {

using namespace detail;

Status sbGetVolumes(std::uint32_t* count) {
  // Each sb call asks Forced first, before it looks at its arguments or the library's state, so a
  // forced answer comes back even for arguments that would be refused. Zero means that nothing is
  // forced.
  if (Status s = Forced("sbGetVolumes")) return s;
  if (!count) return kInvalidParameter;
  std::lock_guard<std::mutex> lock(Lib().mu);
  if (Lib().initCount == 0) return kNotReady;
  std::uint32_t n = 0;
  // The same drives are skipped as in VolumeAtLocked, so the valid indexes are 1 up to this count.
  for (auto& d : Lib().drives)
    if (!d->gone && !(d->flags & kDriveSkip)) n += static_cast<std::uint32_t>(d->volumes.size());
  *count = n;
  return kSuccess;
}

Status sbOpenVolume(std::uint32_t index, Handle* handle) {
  if (Status s = Forced("sbOpenVolume")) return s;
  if (!handle) return kInvalidParameter;
  *handle = 0;
  std::lock_guard<std::mutex> lock(Lib().mu);
  if (Lib().initCount == 0) return kNotReady;
  std::shared_ptr<Volume> v = VolumeAtLocked(index);
  if (!v) return kNoSuchVolume;
  *handle = AddHandle({HandleKind::kVolume, nullptr, v, nullptr});
  return kSuccess;
}

// Finds a volume's index in one of three ways: by drive letter, by the GUID inside a volume path,
// or, for a path starting with '/', by the device its file system lives on. The first volume that
// matches wins.
Status sbGetVolumeNumber(const char16_t* path, std::uint32_t* index) {
  if (Status s = Forced("sbGetVolumeNumber")) return s;
  if (!path || !index) return kInvalidParameter;
  *index = 0;
  std::u16string p(path);
  std::lock_guard<std::mutex> lock(Lib().mu);
  if (Lib().initCount == 0) return kNotReady;
  std::uint32_t i = 0;
  // Letter paths and volume GUID paths name a volume directly.
  bool letterPath = p.size() >= 2 && p[1] == u':' && std::isalpha(static_cast<unsigned char>(p[0] & 0x7F)) && p[0] < 0x80;
  std::string narrow;
  // One character comes out for each unit. A unit outside ASCII becomes '?', which occurs in no
  // volume key, so it cannot cause a match.
  for (char16_t c : p) narrow += c < 0x80 ? static_cast<char>(c) : '?';
  std::string upper = narrow;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  dev_t pathDev = 0;
  bool onLinux = false;
  if (!letterPath && !narrow.empty() && narrow[0] == '/') {
    struct stat st;
    if (::stat(narrow.c_str(), &st) == 0) {
      // This is the device of the file system that holds the path, so any existing file or folder
      // on a mounted partition leads to that partition. A path that cannot be examined leaves
      // onLinux false.
      pathDev = st.st_dev;
      onLinux = true;
    }
  }
  for (auto& d : Lib().drives) {
    if (d->gone || (d->flags & kDriveSkip)) continue;
    for (auto& v : d->volumes) {
      // Counted before any test, so that i is the index VolumeAtLocked gives the same volume.
      ++i;
      if (letterPath) {
        // The comma stores the index first and then returns kSuccess. A letter path is compared
        // with letters alone; the continue below keeps it away from the GUID test.
        if (v->letter == static_cast<char>(std::toupper(narrow[0]))) return *index = i, kSuccess;
        continue;
      }
      std::string vp = VolumePath(*d, *v);
      // The path has 49 characters. Dropping the 4 of the prefix and the closing backslash leaves
      // the 44 of "Volume{...}".
      std::string key = vp.substr(4, vp.size() - 5);  // "Volume{...}"
      std::transform(key.begin(), key.end(), key.begin(), ::toupper);
      // The key may stand anywhere in the path, so another prefix, a missing final backslash or a
      // file name after it makes no difference. Both sides are in upper case.
      if (upper.find(key) != std::string::npos) return *index = i, kSuccess;
      dev_t rdev = 0;
      if (onLinux && !PartitionNodeLocked(*d, *v, &rdev).empty() && rdev == pathDev) return *index = i, kSuccess;
    }
  }
  return kNoSuchVolume;
}

// Fills the fixed fields first and judges the two optional buffers last, so on kInsufficientBuffer
// the rest of the record is still complete and both size fields tell what is needed.
Status sbGetVolumeInfo(Handle handle, VolumeInfo* info) {
  if (Status s = Forced("sbGetVolumeInfo")) return s;
  if (!info || info->size != sizeof(VolumeInfo)) return kInvalidParameter;
  std::lock_guard<std::mutex> lock(Lib().mu);
  VolumeRef r;
  if (Status s = ResolveLocked(handle, &r)) return s;
  const Drive& d = *r.drive;
  const Volume& v = *r.volume;
  // The two size fields carry the caller's room on entry and the needed size on return, so the
  // room must be saved before they are overwritten.
  std::uint32_t locRoom = info->locationsSize;
  VolumeLocation* locations = info->locations;
  std::uint16_t idRoom = info->uniqueIdSize;
  std::uint8_t* uniqueId = info->uniqueId;

  info->sectorSize = d.sectorSize;
  info->sectorCount = v.part.count;
  std::string node = PartitionNodeLocked(d, v, nullptr);
  // Without a node the name is made from the file name and the partition number: partition 2 of
  // /tmp/disk.img becomes "disk.img#2".
  std::string dev = !node.empty() ? node
                                  : fs::path(d.source.path).filename().string() + "#" + std::to_string(v.part.number);
  std::memset(info->deviceName, 0, sizeof info->deviceName);
  // At most one byte less than the field is copied. With the memset before it, a long name is cut
  // but still ends in a NUL.
  std::memcpy(info->deviceName, dev.data(), std::min(dev.size(), sizeof info->deviceName - 1));
  std::u16string path = WidenAscii(VolumePath(d, v));
  // The text is 49 units long: 11 up to the brace, 36 of GUID and 2 to close. The copy has no
  // bound of its own, so the field must not be made shorter than that.
  std::fill(std::begin(info->path), std::end(info->path), 0);
  std::copy(path.begin(), path.end(), info->path);
  info->letter = v.letter;
  info->flags = 0;
  if (!node.empty()) {
    dev_t rdev = 0;
    PartitionNodeLocked(d, v, &rdev);
    // The volume mounted at "/" is the system volume. An image has no node and so does not get the
    // flag.
    for (auto& [no, point] : Mounts())
      if (no == DevNo(rdev) && point == "/") info->flags |= kVolumeSystem;
  }
  info->partitionStyle = v.part.gpt ? 1 : 0;
  std::memcpy(info->partitionType, v.part.typeGuid, 16);
  info->mbrType = v.part.mbrType;
  info->partitionNumber = v.part.number;
  info->driveNumber = DriveNumberLocked(&d);
  info->firstSector = v.part.first;

  // The unique id as the system's mount manager keeps it.
  std::uint8_t id[24];
  // GPT gives an 8-byte tag, copied without its NUL, and the 16-byte GUID, 24 in all. MBR gives
  // signature and byte offset, 12 bytes, the same ones that open the value from VolumeGuid.
  std::uint16_t idSize;
  if (v.part.gpt) {
    std::memcpy(id, "DMIO:ID:", 8);
    std::memcpy(id + 8, v.part.uniqueGuid, 16);
    idSize = 24;
  } else {
    std::uint64_t offset = v.part.first * d.sectorSize;
    std::memcpy(id, &d.table.mbrSignature, 4);
    std::memcpy(id + 4, &offset, 8);
    idSize = 12;
  }
  VolumeLocation loc;
  loc.drive = info->driveNumber;
  loc.firstSector = v.part.first;
  loc.sectorCount = v.part.count;

  // The needed sizes are stored with or without buffers, so a caller can pass null pointers to
  // learn them and still get kSuccess.
  info->locationsSize = sizeof(VolumeLocation);
  info->uniqueIdSize = idSize;
  Status result = kSuccess;
  // Each buffer is judged on its own: a short one sets kInsufficientBuffer and is left untouched,
  // while the other is still filled. A partition is one run of sectors, so there is a single
  // location.
  if (locations) {
    if (locRoom < sizeof(VolumeLocation)) result = kInsufficientBuffer;
    else locations[0] = loc;
  }
  if (uniqueId) {
    if (idRoom < idSize) result = kInsufficientBuffer;
    else std::memcpy(uniqueId, id, idSize);
  }
  return result;
}

Status sbGetVolumeStat(Handle handle, VolumeStat* stat) {
  if (Status s = Forced("sbGetVolumeStat")) return s;
  if (!stat || stat->size != sizeof(VolumeStat)) return kInvalidParameter;
  std::lock_guard<std::mutex> lock(Lib().mu);
  VolumeRef r;
  if (Status s = ResolveLocked(handle, &r)) return s;
  stat->writeCounter = r.volume->writes.load();
  return kSuccess;
}

namespace {
// Shared body of sbReadVolume and sbWriteVolume. Handle, lock owner and bounds are settled under
// the library mutex, which is released before the transfer; r keeps the drive alive meanwhile.
Status VolumeTransfer(const char* call, Handle handle, std::uint64_t first, std::uint64_t count, void* buffer,
                      bool write) {
  if (Status s = Forced(call)) return s;
  VolumeRef r;
  std::uint64_t start = 0, size = 0;
  {
    std::lock_guard<std::mutex> lock(Lib().mu);
    if (Status s = ResolveLocked(handle, &r)) return s;
    // A volume locked through another handle is closed to this one.
    if (r.volume->lockHandle && r.volume->lockHandle != handle) return kAccessDenied;
    start = r.volume->part.first;
    size = r.volume->part.count;
  }
  // Subtracting avoids a sum that could wrap. With size 100, first 90 and count 20, 20 exceeds the
  // 10 sectors left and is refused; first 100 with count 0 passes.
  if (first > size || count > size - first) return kSectorNotFound;
  // Callers count sectors from the start of the volume: sector 10 of a volume that starts at 2048
  // is sector 2058 of the drive.
  return DriveTransfer(r.drive, start + first, count, buffer, write, true);
}
}  // namespace

Status sbReadVolume(Handle handle, std::uint64_t first, std::uint64_t count, void* buffer) {
  return VolumeTransfer("sbReadVolume", handle, first, count, buffer, false);
}

Status sbWriteVolume(Handle handle, std::uint64_t first, std::uint64_t count, const void* buffer) {
  // VolumeTransfer has one buffer parameter for both directions, hence the cast.
  return VolumeTransfer("sbWriteVolume", handle, first, count, const_cast<void*>(buffer), true);
}

// The order of the tests decides the answer: own lock, another handle's lock, open files, and last
// the drive's hold. The volume is marked as locked only when all have passed, so a refused call
// leaves lockHandle as it was.
Status sbLockVolume(Handle handle, std::uint32_t mode) {
  if (Status s = Forced("sbLockVolume")) return s;
  // Both modes are accepted and from here on treated alike.
  if (mode != 1 && mode != 2) return kInvalidParameter;
  std::lock_guard<std::mutex> lock(Lib().mu);
  VolumeRef r;
  if (Status s = ResolveLocked(handle, &r)) return s;
  Drive& d = *r.drive;
  Volume& v = *r.volume;
  // Locks are not counted: a second lock through the same handle changes nothing, and a single
  // unlock ends it.
  if (v.lockHandle == handle) return kSuccess;
  if (v.lockHandle) return kLockViolation;
  if (!OpenFilesLocked(d, v).empty()) return kSharingViolation;
  // Volume locks of one drive share the drive's hold, as the drive lock
  // does, so that the main job's sequence (every volume, then the drive)
  // answers on a block device as on an image.
  const int refused = TakeDriveHoldLocked(d);
  if (refused != 0 && d.source.kind == DriveSource::kImage) return kLockViolation;
  if (refused == EBUSY) {
    // Another partition of the disk is mounted or claimed: this one can
    // still be locked alone through its own node, which O_EXCL refuses while
    // it is mounted or claimed itself. Without a node it cannot be told apart.
    const std::string node = PartitionNodeLocked(d, v, nullptr);
    if (node.empty()) return kAccessDenied;
    // On an existing block device, O_EXCL without O_CREAT claims it for as long as the descriptor
    // stays open. That is why fd is kept in the volume instead of being closed here.
    const int fd = ::open(node.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
    if (fd < 0) return errno == EBUSY ? kAccessDenied : kLockViolation;
    v.exclFd = fd;
  } else if (refused != 0) {
    return kLockViolation;
  }
  v.lockHandle = handle;
  return kSuccess;
}

Status sbUnlockVolume(Handle handle) {
  if (Status s = Forced("sbUnlockVolume")) return s;
  std::lock_guard<std::mutex> lock(Lib().mu);
  VolumeRef r;
  if (Status s = ResolveLocked(handle, &r)) return s;
  // Only the handle that took the lock may release it. A volume that is not locked gets the same
  // answer.
  if (r.volume->lockHandle != handle) return kInvalidFunction;
  ReleaseVolumeLockLocked(*r.drive, *r.volume);
  return kSuccess;
}

// Changes nothing: it reports kAccessDenied while the partition is mounted and kSuccess otherwise,
// images included.
Status sbDismountVolume(Handle handle) {
  if (Status s = Forced("sbDismountVolume")) return s;
  std::lock_guard<std::mutex> lock(Lib().mu);
  VolumeRef r;
  if (Status s = ResolveLocked(handle, &r)) return s;
  // The library never unmounts what the system mounted.
  dev_t rdev = 0;
  if (!PartitionNodeLocked(*r.drive, *r.volume, &rdev).empty())
    for (auto& [no, point] : Mounts())
      if (no == DevNo(rdev)) return kAccessDenied;
  return kSuccess;
}

Status sbUnhideVolume(Handle handle) {
  if (Status s = Forced("sbUnhideVolume")) return s;
  std::lock_guard<std::mutex> lock(Lib().mu);
  VolumeRef r;
  // The call only checks that the handle can still be used; nothing is changed.
  return ResolveLocked(handle, &r);
}

Status sbSetVolumeLetter(Handle handle, char letter) {
  if (Status s = Forced("sbSetVolumeLetter")) return s;
  // Lower case is folded first, so 'd' and 'D' are the same letter everywhere after this. Zero is
  // let through and takes the letter away.
  if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
  if (letter != 0 && (letter < 'A' || letter > 'Z')) return kInvalidParameter;
  std::lock_guard<std::mutex> lock(Lib().mu);
  VolumeRef r;
  if (Status s = ResolveLocked(handle, &r)) return s;
  // Drives that are gone or skipped are searched too, so their letters stay taken. The volume
  // itself is left out, so giving it the letter it already has succeeds and, by the test below,
  // queues no event.
  if (letter)
    for (auto& d : Lib().drives)
      for (auto& v : d->volumes)
        if (v != r.volume && v->letter == letter) return kAlreadyExists;
  if (r.volume->letter != letter) {
    r.volume->letter = letter;
    EventRecord ev;
    ev.code = kEventVolumeChanged;
    ev.number = VolumeIndexLocked(r.volume.get());
    QueueEvent(ev);
  }
  return kSuccess;
}

namespace {
// Runs a table edit on the volume's drive and re-reads the table.
template <typename Edit>
Status EditTable(Handle handle, const char* call, Edit edit) {
  // The table is copied under the library mutex, the edit runs on that copy with the mutex
  // released, and the mutex is taken again for the re-read. A volume locked through this same
  // handle may be edited; one with open files may not.
  if (Status s = Forced(call)) return s;
  VolumeRef r;
  PartitionTable table;
  std::uint32_t number = 0;
  {
    std::lock_guard<std::mutex> lock(Lib().mu);
    if (Status s = ResolveLocked(handle, &r)) return s;
    if (r.volume->lockHandle && r.volume->lockHandle != handle) return kAccessDenied;
    if (!OpenFilesLocked(*r.drive, *r.volume).empty()) return kSharingViolation;
    table = r.drive->table;
    number = r.volume->part.number;
  }
  Status s = edit(DiskOf(r.drive), table, number, *r.volume);
  std::lock_guard<std::mutex> lock(Lib().mu);
  // The re-read also follows an edit that failed, so the library shows what the disk holds now.
  // The caller gets the edit's status, whatever the re-read finds.
  if (RereadTableLocked(r.drive)) QueueDriveChanged(DriveNumberLocked(r.drive.get()));
  return s;
}
}  // namespace

Status sbDeleteVolume(Handle handle) {
  return EditTable(handle, "sbDeleteVolume", [](const Disk& disk, const PartitionTable& t, std::uint32_t n, Volume&) {
    return DeletePartition(disk, t, n);
  });
}

Status sbExtendVolume(Handle handle, std::uint64_t newCount) {
  return EditTable(handle, "sbExtendVolume",
                   [newCount](const Disk& disk, const PartitionTable& t, std::uint32_t n, Volume& v) {
                     // Only growth writes anything. For a volume of 1000 sectors, 900 is refused,
                     // 1000 succeeds with no edit, and 1200 goes to ResizePartition.
                     if (newCount < v.part.count) return kInvalidParameter;
                     if (newCount == v.part.count) return kSuccess;
                     return ResizePartition(disk, t, n, newCount);
                   });
}

// Adds the partition to the drive's table, re-reads the table, then looks up the volume that came
// out of it to hand back its index and an open handle. Both results are zeroed before the drive is
// touched, so a later failure leaves them 0.
Status sbCreateVolumeEx(Handle driveHandle, const CreateVolume* create, char letter, std::uint32_t* index,
                        Handle* volume) {
  if (Status s = Forced("sbCreateVolumeEx")) return s;
  if (!create || create->size != sizeof(CreateVolume) || !index || !volume) return kInvalidParameter;
  if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
  if (letter != 0 && (letter < 'A' || letter > 'Z')) return kInvalidParameter;
  *index = 0;
  *volume = 0;
  std::shared_ptr<Drive> d;
  PartitionTable table;
  {
    std::lock_guard<std::mutex> lock(Lib().mu);
    HandleEntry* e = FindHandle(driveHandle, HandleKind::kDrive);
    if (!e) return kInvalidHandle;
    d = e->drive;
    if (d->gone) return kDeviceNotConnected;
    // Checked before anything is written, so a letter already in use costs no change to the disk.
    if (letter)
      for (auto& od : Lib().drives)
        for (auto& v : od->volumes)
          if (v->letter == letter) return kAlreadyExists;
    table = d->table;
  }
  if (Status s = AddPartition(DiskOf(d), table, *create)) return s;
  std::lock_guard<std::mutex> lock(Lib().mu);
  // The new volume is unknown to the library until the table is re-read, so its letter waits under
  // drive path and first sector. It has to be stored before the re-read.
  if (letter) Lib().pendingLetters[{d->source.path, create->firstSector}] = letter;
  RereadTableLocked(d);
  QueueDriveChanged(DriveNumberLocked(d.get()));
  for (auto& v : d->volumes) {
    // The first sector alone identifies the new volume, so AddPartition has to place it exactly
    // where the caller asked.
    if (v->part.first != create->firstSector) continue;
    *index = VolumeIndexLocked(v.get());
    *volume = AddHandle({HandleKind::kVolume, nullptr, v, nullptr});
    return kSuccess;
  }
  // Written, but the re-read table does not show it (another writer raced us).
  return kInvalidData;
}

Status sbGetVolumeOpenedFiles(Handle handle, std::uint32_t* bytes, char16_t* buffer) {
  if (Status s = Forced("sbGetVolumeOpenedFiles")) return s;
  if (!bytes) return kInvalidParameter;
  std::lock_guard<std::mutex> lock(Lib().mu);
  VolumeRef r;
  if (Status s = ResolveLocked(handle, &r)) return s;
  std::u16string text;
  for (const auto& f : OpenFilesLocked(*r.drive, *r.volume)) {
    if (!text.empty()) text += u'\n';
    text += f;
  }
  // Sizes are in bytes and include the terminator: "/a" and "/b" join to 5 units, so 12 bytes are
  // needed. With no open files the need is 0 and the buffer is not touched, not even with a
  // terminator.
  std::uint32_t need = text.empty() ? 0 : static_cast<std::uint32_t>((text.size() + 1) * 2);
  std::uint32_t room = *bytes;
  *bytes = need;
  // Asking with a null buffer is a plain size query and succeeds, unlike in
  // sbGetVolumeOpenedFileIDs, where null ids with files open give kInsufficientBuffer.
  if (!buffer || need == 0) return kSuccess;
  if (room < need) return kInsufficientBuffer;
  std::copy(text.begin(), text.end(), buffer);
  buffer[text.size()] = 0;
  return kSuccess;
}

Status sbGetVolumeOpenedFileIDs(Handle handle, std::uint32_t kind, std::uint32_t* count, std::uint64_t* ids) {
  if (Status s = Forced("sbGetVolumeOpenedFileIDs")) return s;
  if (kind != 2 || !count) return kInvalidParameter;
  std::lock_guard<std::mutex> lock(Lib().mu);
  VolumeRef r;
  if (Status s = ResolveLocked(handle, &r)) return s;
  std::vector<std::uint64_t> given;
  {
    Hooks& h = GetHooks();
    std::lock_guard<std::mutex> hooks(h.mu);
    auto it = h.openFileIds.find({r.drive->source.path, r.volume->part.first});
    if (it != h.openFileIds.end()) given = it->second;
  }
  // Planted ids replace the computed ones entirely; an empty list counts as none. The count is set
  // before the room is tested, so a refused caller knows how much to bring.
  if (!given.empty()) {
    const std::uint32_t room = *count;
    *count = static_cast<std::uint32_t>(given.size());
    if (!ids || room < given.size()) return kInsufficientBuffer;
    std::copy(given.begin(), given.end(), ids);
    return kSuccess;
  }
  std::vector<std::u16string> files = OpenFilesLocked(*r.drive, *r.volume);
  std::uint32_t room = *count;
  *count = static_cast<std::uint32_t>(files.size());
  if (files.empty()) return kSuccess;
  if (!ids || room < files.size()) return kInsufficientBuffer;
  // A file's id: a hash of its path, the same for the same path on every call.
  for (std::size_t i = 0; i < files.size(); ++i) {
    // Each unit is mixed in by XOR and a multiplication that wraps at 64 bits, so the order of
    // characters matters. ids[i] belongs to the i-th path that sbGetVolumeOpenedFiles lists, as
    // long as the open files have not changed in between.
    std::uint64_t h = 1469598103934665603ull;
    for (char16_t c : files[i]) h = (h ^ c) * 1099511628211ull;
    ids[i] = h;
  }
  return kSuccess;
}

// ------------------------------------------------------------------ test hooks

namespace test {

void SetBadSectors(const std::string& drivePath, std::vector<std::uint64_t> sectors) {
  std::lock_guard<std::mutex> lock(GetHooks().mu);
  // Replaces the drive's earlier set instead of adding to it, so an empty list clears it.
  GetHooks().badSectors[drivePath] = std::set<std::uint64_t>(sectors.begin(), sectors.end());
}

void SetFailingWrites(const std::string& drivePath, std::uint64_t first, std::uint64_t count) {
  std::lock_guard<std::mutex> lock(GetHooks().mu);
  // A count of 0 removes the range.
  if (count == 0) {
    GetHooks().failingWrites.erase(drivePath);
  } else {
    GetHooks().failingWrites[drivePath] = {first, count};
  }
}

void SetDisappearAfter(const std::string& drivePath, std::uint64_t transfers) {
  std::lock_guard<std::mutex> lock(GetHooks().mu);
  GetHooks().disappearAfter[drivePath] = transfers;
}

void ForceStatus(const std::string& call, Status status, std::uint32_t times) {
  std::lock_guard<std::mutex> lock(GetHooks().mu);
  GetHooks().forced[call] = {status, times};
}

void ClearForcedStatus(const std::string& call) {
  std::lock_guard<std::mutex> lock(GetHooks().mu);
  GetHooks().forced.erase(call);
}

void SetOpenFiles(const std::string& drivePath, std::uint64_t firstSector, std::vector<std::u16string> files) {
  std::lock_guard<std::mutex> lock(GetHooks().mu);
  // Path and first sector must equal the drive's source path and the partition's start, since
  // OpenFilesLocked looks up exactly this pair.
  if (files.empty()) GetHooks().openFiles.erase({drivePath, firstSector});
  else GetHooks().openFiles[{drivePath, firstSector}] = std::move(files);
}

void SetOpenFileIds(const std::string& drivePath, std::uint64_t firstSector, std::vector<std::uint64_t> ids) {
  std::lock_guard<std::mutex> lock(GetHooks().mu);
  if (ids.empty()) GetHooks().openFileIds.erase({drivePath, firstSector});
  else GetHooks().openFileIds[{drivePath, firstSector}] = std::move(ids);
}

void SetInitStatus(std::uint32_t statusFlags, std::uint32_t secondFlags) {
  std::lock_guard<std::mutex> lock(GetHooks().mu);
  GetHooks().initFlags = statusFlags;
  GetHooks().initSecond = secondFlags;
}

void SetSnapshotProvider(std::shared_ptr<SnapshotProvider> provider) {
  std::lock_guard<std::mutex> lock(GetHooks().mu);
  GetHooks().provider = std::move(provider);
}

void SetUsbScanFolders(const std::string& sysBlock, const std::string& devRoot) {
  std::lock_guard<std::mutex> lock(GetHooks().mu);
  GetHooks().sysBlock = sysBlock;
  GetHooks().devRoot = devRoot;
}

std::uint64_t BytesRead(const std::string& drivePath) {
  Hooks& h = GetHooks();
  std::lock_guard<std::mutex> lock(h.mu);
  const auto it = h.bytesRead.find(drivePath);
  // A path with no entry reads as 0, and the lookup adds none.
  return it == h.bytesRead.end() ? 0 : it->second;
}

namespace {
// The member pointer picks which of the two hooks to set. orderHooks is worked out from both each
// time, so clearing one hook does not switch the flag off while the other is still set.
void SetOrderHook(std::function<void(const std::string&)> Hooks::*slot, std::function<void(const std::string&)> hook) {
  Hooks& h = GetHooks();
  std::lock_guard<std::mutex> lock(h.mu);
  h.*slot = std::move(hook);
  h.orderHooks = static_cast<bool>(h.beforeWriteTransfer) || static_cast<bool>(h.beforeFsync);
}
}  // namespace

void SetWriteTransferHook(std::function<void(const std::string& drivePath)> hook) {
  SetOrderHook(&Hooks::beforeWriteTransfer, std::move(hook));
}

void SetFsyncHook(std::function<void(const std::string& drivePath)> hook) {
  SetOrderHook(&Hooks::beforeFsync, std::move(hook));
}

std::uint64_t FsyncCount(const std::string& drivePath) {
  Hooks& h = GetHooks();
  std::lock_guard<std::mutex> lock(h.mu);
  const auto it = h.fsyncs.find(drivePath);
  return it == h.fsyncs.end() ? 0 : it->second;
}

void Reset() {
  // Only the hooks are put back. The library's own drives, volumes and handles are not touched,
  // and the two scan folders return to their defaults instead of becoming empty.
  Hooks& h = GetHooks();
  std::lock_guard<std::mutex> lock(h.mu);
  h.beforeWriteTransfer = nullptr;
  h.beforeFsync = nullptr;
  h.orderHooks = false;
  h.fsyncs.clear();
  h.badSectors.clear();
  h.failingWrites.clear();
  h.disappearAfter.clear();
  h.gonePaths.clear();
  h.forced.clear();
  h.bytesRead.clear();
  h.openFiles.clear();
  h.openFileIds.clear();
  h.initFlags = 0;
  h.initSecond = 0;
  h.provider.reset();
  h.sysBlock = "/sys/block";
  h.devRoot = "/dev";
}

}  // namespace test
}  // namespace drvgate
