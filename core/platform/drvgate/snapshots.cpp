// Snapshots kept by the library itself. Once a snapshot is taken, every write
// that goes through the library first copies the old contents of the sectors
// it overwrites into the snapshot's store (an unnamed temporary file), and
// sbRead serves the volume as it was: saved sectors from the store, the rest
// from the drive. Writes made by other programs are not seen.
//
// Bitmap mode (with a snapshot provider that says a volume takes a bitmap)
// works the same way, but only sectors of blocks in use are kept, and each
// saved range is also reported through sbGetReadInfo and the event until the
// caller reads it with kReadKeep.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "core/platform/drvgate/library.h"

namespace drvgate::detail {

// The parts of a snapshot. Not file-local: Snapshot, declared in library.h,
// holds them.
class SnapshotEventImpl : public SnapshotEvent {
 public:
  // The event stays set until Reset is called, so a Set that comes before any Wait is not lost and
  // one Set releases all the threads waiting.
  void Set() override {
    std::lock_guard<std::mutex> lock(mu_);
    set_ = true;
    cv_.notify_all();
  }
  void Reset() override {
    std::lock_guard<std::mutex> lock(mu_);
    set_ = false;
  }
  // A negative time waits without limit, zero only polls, and the result is false when the time
  // runs out first. The predicate is checked under the mutex, so spurious wake-ups do not end the
  // wait.
  bool Wait(int ms) override {
    std::unique_lock<std::mutex> lock(mu_);
    if (ms < 0) {
      cv_.wait(lock, [&] { return set_; });
      return true;
    }
    return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return set_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

// One volume's part in a snapshot. The sector numbers in saved and pending count from the start of
// the volume; adding first turns them into drive sectors.
struct SnapshotVolumeState {
  std::shared_ptr<Volume> volume;
  std::shared_ptr<Drive> drive;
  std::uint64_t first = 0;       // on the drive, fixed when the volume joined
  std::uint64_t count = 0;
  std::uint32_t flags = 0;
  std::map<std::uint64_t, std::uint64_t> saved;  // volume sector -> store offset
  // Filled in by sbGetVolumeVssInfo from the provider's answer; sbLock refuses a snapshot in which
  // no volume has it set.
  bool bitmapCapable = false;
  bool bitmapSet = false;
  // Volume sector at which block 0 of the bitmap begins. Sectors before it are not covered by the
  // bitmap and so are always saved.
  std::uint64_t firstData = 0;
  std::uint32_t sectorsPerBlock = 1;
  std::uint64_t bitCount = 0;
  std::vector<std::uint8_t> bitmap;  // empty with bitmapSet: every block in use
  std::set<std::uint64_t> pending;   // saved but not yet taken by the caller
};

// State shared by the handle's calls and by the writes to its drives, guarded by mu. A normal
// snapshot is taken by sbStart; a bitmap one is taken by sbLock, and sbStart then only turns on
// the reporting.
struct Snapshot {
  ~Snapshot() {
    if (storeFd >= 0) ::close(storeFd);
  }
  std::mutex mu;  // taken inside the drives' cowMutex
  bool vss = false;
  // Turns on copying before writes. It is never cleared, so a snapshot can be taken only once.
  bool taken = false;
  bool locked = false;
  bool bitmapMode = false;
  bool started = false;
  std::map<Handle, SnapshotVolumeState> volumes;
  int storeFd = -1;
  // Offset at which the next saved sector goes. The store only grows, so offsets already held in
  // the saved maps stay valid.
  std::uint64_t storeEnd = 0;
  SnapshotEventImpl event;
};

namespace {

// The store is never visible under a name: O_TMPFILE, or mkstemp unlinked at once.
int CreateStore() {
  const char* env = std::getenv("TMPDIR");
  std::string dir = env && *env ? env : "/tmp";
  // With O_TMPFILE, O_EXCL means the file can never be given a name later. Not every file system
  // supports O_TMPFILE, hence the second way below.
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC | O_EXCL, 0600);
  if (fd >= 0) return fd;
  std::string templ = dir + "/drvgate-XXXXXX";
  // mkostemp writes the chosen name into templ, which the unlink then uses. The open descriptor
  // keeps the file's data alive until ~Snapshot closes it.
  fd = ::mkostemp(templ.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(templ.c_str());
  return fd;
}

// Moves exactly `bytes` bytes or fails, going on after short transfers and interrupted calls. The
// buffer is only read when write is true, which is why SaveBeforeWrite may cast away const.
Status StoreIo(int fd, std::uint64_t offset, std::size_t bytes, void* buffer, bool write) {
  auto* p = static_cast<std::uint8_t*>(buffer);
  while (bytes > 0) {
    ssize_t n = write ? ::pwrite(fd, p, bytes, static_cast<off_t>(offset)) : ::pread(fd, p, bytes, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == ENOSPC ? kDiskFull : (write ? kWriteFault : kReadFault);
    // Zero bytes moved means the end of the store on a read and no progress on a write; carrying
    // on would loop for ever.
    if (n == 0) return write ? kWriteFault : kReadFault;
    p += n;
    offset += static_cast<std::uint64_t>(n);
    bytes -= static_cast<std::size_t>(n);
  }
  return kSuccess;
}

// When in doubt the answer is yes: without a bitmap, or for a sector outside the range it covers,
// the sector is saved. Only a clear bit lets a write go ahead without a copy.
bool NeedsSaving(const SnapshotVolumeState& v, std::uint64_t sector) {
  if (!v.bitmapSet || v.bitmap.empty()) return true;
  if (sector < v.firstData) return true;
  // Example: with firstData 100 and 8 sectors per block, sector 185 is in block 85 / 8 = 10, which
  // is bit 2 of byte 1, as bits count from the lowest.
  std::uint64_t block = (sector - v.firstData) / v.sectorsPerBlock;
  if (block >= v.bitCount) return true;
  return v.bitmap[block / 8] & (1u << (block % 8));
}

// Holds the library mutex only for the lookup. The returned pointer keeps the snapshot alive after
// that, even if its handle goes away during the call.
std::shared_ptr<Snapshot> SnapshotOf(Handle handle) {
  std::lock_guard<std::mutex> lock(Lib().mu);
  HandleEntry* e = FindHandle(handle, HandleKind::kSnapshot);
  return e ? e->snapshot : nullptr;
}

}  // namespace

// Must run before the sectors are overwritten, with the drive's cowMutex held, since it walks and
// prunes drive.snapshots and takes each snapshot's mu inside. Any error must stop the write, or
// the old contents would be lost. Sectors are numbered on the drive here.
Status SaveBeforeWrite(Drive& drive, std::uint64_t first, std::uint64_t count) {
  std::vector<std::uint8_t> old;
  for (auto it = drive.snapshots.begin(); it != drive.snapshots.end();) {
    std::shared_ptr<Snapshot> snap = it->lock();
    if (!snap) {
      // The drive holds only weak references, so entries of snapshots that no longer exist are
      // dropped as they are met.
      it = drive.snapshots.erase(it);
      continue;
    }
    // Advanced before the checks so that the continue below cannot stay on the same entry. A
    // snapshot with two volumes on this drive is listed twice; the second pass finds its sectors
    // already saved and copies nothing.
    ++it;
    std::lock_guard<std::mutex> lock(snap->mu);
    if (!snap->taken) continue;
    for (auto& [handle, v] : snap->volumes) {
      if (v.drive.get() != &drive) continue;
      // Clips the write to the volume. For a volume at 2048, a write of 10 sectors from 2040
      // overlaps in 2048 and 2049, which are volume sectors 0 and 1.
      std::uint64_t lo = std::max(first, v.first);
      std::uint64_t hi = std::min(first + count, v.first + v.count);
      if (lo >= hi) continue;
      old.resize(static_cast<std::size_t>(hi - lo) * drive.sectorSize);
      bool haveOld = false;
      for (std::uint64_t s = lo; s < hi; ++s) {
        std::uint64_t vs = s - v.first;
        // Only the first overwrite of a sector is kept. A later one would store data newer than
        // the snapshot.
        if (v.saved.count(vs) || !NeedsSaving(v, vs)) continue;
        if (!haveOld) {
          // The old contents are read whole once; a sector that cannot be
          // read cannot be kept, and the write must not destroy it.
          if (Status st = RawRead(drive, lo, hi - lo, old.data(), false)) return st;
          haveOld = true;
        }
        if (snap->storeFd < 0 && (snap->storeFd = CreateStore()) < 0) return kDiskFull;
        const std::uint8_t* data = old.data() + static_cast<std::size_t>(s - lo) * drive.sectorSize;
        if (Status st = StoreIo(snap->storeFd, snap->storeEnd, drive.sectorSize, const_cast<std::uint8_t*>(data), true))
          return st;
        // Recorded only after the store write succeeded, so a failed copy leaves no entry pointing
        // at bad data and its slot is used again by the next attempt.
        v.saved[vs] = snap->storeEnd;
        snap->storeEnd += drive.sectorSize;
        if (snap->bitmapMode) v.pending.insert(vs);
      }
    }
    // Before sbStart the sectors only collect in pending; sbStart raises the event for them
    // itself.
    if (snap->bitmapMode && snap->started) {
      bool any = false;
      for (auto& [h, v] : snap->volumes) any |= !v.pending.empty();
      if (any) snap->event.Set();
    }
  }
  return kSuccess;
}

}  // namespace drvgate::detail

namespace drvgate {

using namespace detail;

namespace {

Status NewSnapshot(Handle* handle, bool vss) {
  if (!handle) return kInvalidParameter;
  *handle = 0;
  std::lock_guard<std::mutex> lock(Lib().mu);
  if (Lib().initCount == 0) return kNotReady;
  auto snap = std::make_shared<Snapshot>();
  snap->vss = vss;
  *handle = AddHandle({HandleKind::kSnapshot, nullptr, nullptr, snap});
  return kSuccess;
}

// Hands out a copy of the pointer so that the provider is called without the hooks' mutex and
// stays alive for the call.
std::shared_ptr<SnapshotProvider> Provider() {
  std::lock_guard<std::mutex> lock(GetHooks().mu);
  return GetHooks().provider;
}

// Takes the snapshot at one moment for all its drives: no write through the
// library is half-way while the flag changes.
void Take(Snapshot& snap) {
  std::vector<Drive*> drives;
  {
    std::lock_guard<std::mutex> lock(snap.mu);
    for (auto& [h, v] : snap.volumes) drives.push_back(v.drive.get());
  }
  // Locking in address order keeps two snapshots that share drives from waiting on each other.
  // Duplicates must go, because locking the same std::mutex twice in one thread is undefined.
  std::sort(drives.begin(), drives.end());
  drives.erase(std::unique(drives.begin(), drives.end()), drives.end());
  std::vector<std::unique_lock<std::mutex>> locks;
  for (Drive* d : drives) locks.emplace_back(d->cowMutex);
  std::lock_guard<std::mutex> lock(snap.mu);
  snap.taken = true;
}

}  // namespace

Status sbCreateSnapshotEx(std::uint32_t, Handle* snapshot, std::uint32_t) {
  if (Status s = Forced("sbCreateSnapshotEx")) return s;
  return NewSnapshot(snapshot, false);
}

Status sbCreateVssSnapshotEx(std::uint32_t, Handle* snapshot, std::uint32_t, const VssCreateParams* params) {
  if (Status s = Forced("sbCreateVssSnapshotEx")) return s;
  if (!params || params->size != sizeof(VssCreateParams) || (params->count && !params->entries))
    return kInvalidParameter;
  auto provider = Provider();
  if (!provider) return kNotSupported;
  if (Status s = provider->CreateVss(*params)) return s;
  return NewSnapshot(snapshot, true);
}

// Locks in the order library, drive, snapshot. The volume's position is copied here, so saving and
// reading keep using that range for as long as the volume is in the snapshot.
Status sbAddSnapshotVolumeEx(Handle snapshot, Handle volume, std::uint32_t flags, std::uint32_t) {
  if (Status s = Forced("sbAddSnapshotVolumeEx")) return s;
  std::lock_guard<std::mutex> lock(Lib().mu);
  HandleEntry* se = FindHandle(snapshot, HandleKind::kSnapshot);
  HandleEntry* ve = FindHandle(volume, HandleKind::kVolume);
  if (!se || !ve) return kInvalidHandle;
  std::shared_ptr<Drive> drive = ve->volume->drive.lock();
  if (!drive || drive->gone) return kDeviceNotConnected;
  if (ve->volume->deleted) return kNoSuchVolume;
  Snapshot& snap = *se->snapshot;
  {
    std::lock_guard<std::mutex> cow(drive->cowMutex);
    std::lock_guard<std::mutex> sl(snap.mu);
    // A volume joining later would lack the old contents of sectors written since the snapshot was
    // taken.
    if (snap.taken) return kInvalidFunction;
    if (snap.volumes.count(volume)) return kAlreadyExists;
    SnapshotVolumeState v;
    v.volume = ve->volume;
    v.drive = drive;
    v.first = ve->volume->part.first;
    v.count = ve->volume->part.count;
    v.flags = flags;
    snap.volumes.emplace(volume, std::move(v));
    // From here on SaveBeforeWrite finds the snapshot through the drive, but it copies nothing
    // until taken is set.
    drive->snapshots.push_back(se->snapshot);
  }
  return kSuccess;
}

Status sbRemoveSnapshotVolume(Handle snapshot, Handle volume) {
  if (Status s = Forced("sbRemoveSnapshotVolume")) return s;
  auto snap = SnapshotOf(snapshot);
  if (!snap) return kInvalidHandle;
  std::lock_guard<std::mutex> lock(snap->mu);
  return snap->volumes.erase(volume) ? kSuccess : kInvalidParameter;
}

// Takes a normal snapshot. For one already taken by sbLock it only starts the reporting. A second
// call, or a snapshot without volumes, gives kInvalidFunction.
Status sbStart(Handle snapshot) {
  if (Status s = Forced("sbStart")) return s;
  auto snap = SnapshotOf(snapshot);
  if (!snap) return kInvalidHandle;
  {
    std::lock_guard<std::mutex> lock(snap->mu);
    if (snap->volumes.empty() || snap->started) return kInvalidFunction;
    snap->started = true;
    if (snap->taken) {
      // Bitmap mode: the snapshot was taken by sbLock; saved data is now reported.
      bool any = false;
      for (auto& [h, v] : snap->volumes) any |= !v.pending.empty();
      if (any) snap->event.Set();
      return kSuccess;
    }
  }
  // Called with the snapshot's mutex released, because Take must lock the drives first and then
  // the snapshot.
  Take(*snap);
  return kSuccess;
}

// Switches to bitmap mode and takes the snapshot. sbGetVolumeVssInfo must have found at least one
// volume capable before this, otherwise the result is kNotSupported.
Status sbLock(Handle snapshot) {
  if (Status s = Forced("sbLock")) return s;
  auto snap = SnapshotOf(snapshot);
  if (!snap) return kInvalidHandle;
  auto provider = Provider();
  {
    std::lock_guard<std::mutex> lock(snap->mu);
    if (snap->locked) return kSnapshotAlreadyLocked;
    if (snap->taken || snap->volumes.empty()) return kInvalidFunction;
    bool capable = false;
    for (auto& [h, v] : snap->volumes) capable |= v.bitmapCapable;
    if (!provider || !capable) return kNotSupported;
  }
  if (Status s = provider->Lock()) return s;
  {
    std::lock_guard<std::mutex> lock(snap->mu);
    snap->locked = true;
    // Set before Take, so that the very first sector saved also goes into pending.
    snap->bitmapMode = true;
  }
  Take(*snap);
  return kSuccess;
}

Status sbUnlock(Handle snapshot) {
  if (Status s = Forced("sbUnlock")) return s;
  auto snap = SnapshotOf(snapshot);
  if (!snap) return kInvalidHandle;
  std::lock_guard<std::mutex> lock(snap->mu);
  if (!snap->locked) return kSnapshotAlreadyLocked;
  // Copying goes on: taken and bitmapMode stay set, so a new sbLock on this snapshot fails with
  // kInvalidFunction.
  snap->locked = false;
  return kSuccess;
}

Status sbGetParams(Handle snapshot, SnapshotParams* params) {
  if (Status s = Forced("sbGetParams")) return s;
  if (!params || params->size != sizeof(SnapshotParams)) return kInvalidParameter;
  auto snap = SnapshotOf(snapshot);
  if (!snap) return kInvalidHandle;
  std::lock_guard<std::mutex> lock(snap->mu);
  *params = SnapshotParams{};
  // The event is a member of the snapshot, so the pointer is valid only while the snapshot exists.
  // Outside bitmap mode the caller gets null.
  params->event = snap->bitmapMode ? &snap->event : nullptr;
  return kSuccess;
}

// Needs bitmap mode, so it comes after sbLock. Until it is called every overwritten sector of the
// volume is saved; sectors already saved stay in the store whatever the bitmap says.
Status sbSetBitmap(Handle snapshot, const BitmapRecord* rec) {
  if (Status s = Forced("sbSetBitmap")) return s;
  if (!rec || rec->size != sizeof(BitmapRecord) || rec->sectorsPerBlock == 0) return kInvalidParameter;
  if (rec->bitCount > 0xFFFFFFFFull) return kInvalidParameter;
  // Rounds up to whole bytes: 9 bits need 2 bytes. The limit on bitCount above keeps the sum from
  // overflowing.
  std::uint64_t bytes = (rec->bitCount + 7) / 8;
  if (rec->bitmap && rec->bitmapBytes != bytes) return kInvalidParameter;
  auto snap = SnapshotOf(snapshot);
  if (!snap) return kInvalidHandle;
  std::lock_guard<std::mutex> lock(snap->mu);
  if (!snap->bitmapMode) return kNotSupported;
  auto it = snap->volumes.find(rec->volume);
  if (it == snap->volumes.end()) return kInvalidParameter;
  SnapshotVolumeState& v = it->second;
  v.bitmapSet = true;
  v.firstData = rec->firstDataSector;
  v.sectorsPerBlock = rec->sectorsPerBlock;
  v.bitCount = rec->bitCount;
  // The bits are copied, so the caller's buffer is not needed afterwards. A null bitmap leaves the
  // vector empty, which NeedsSaving takes as every block in use.
  v.bitmap.assign(rec->bitmap ? rec->bitmap : nullptr, rec->bitmap ? rec->bitmap + bytes : nullptr);
  return kSuccess;
}

// Walks the range in pieces, each either one saved sector from the store or a run from the drive.
// On an error sectorsRead tells how many sectors at the front of the buffer are good.
Status sbRead(Handle snapshot, ReadRequest* req) {
  if (Status s = Forced("sbRead")) return s;
  if (!req || req->size != sizeof(ReadRequest)) return kInvalidParameter;
  req->sectorsRead = 0;
  req->resultFlags = 0;
  auto snap = SnapshotOf(snapshot);
  if (!snap) return kInvalidHandle;
  std::shared_ptr<Drive> drive;
  {
    std::lock_guard<std::mutex> lock(snap->mu);
    auto it = snap->volumes.find(req->volume);
    if (it == snap->volumes.end()) return kInvalidParameter;
    drive = it->second.drive;
  }
  if (drive->gone) return kDeviceNotConnected;
  // The drive had to be looked up first because its mutex comes before the snapshot's. The volume
  // may have been removed in between, so it is looked up again. Holding cowMutex to the end keeps
  // a sector from being overwritten between the check of saved and the read from the drive.
  std::lock_guard<std::mutex> cow(drive->cowMutex);
  std::lock_guard<std::mutex> lock(snap->mu);
  if (!snap->taken) return kNotReady;
  auto it = snap->volumes.find(req->volume);
  if (it == snap->volumes.end()) return kInvalidParameter;
  SnapshotVolumeState& v = it->second;
  std::uint32_t ss = drive->sectorSize;
  // Subtracting instead of adding avoids overflow. In a volume of 100 sectors, start 90 allows a
  // count of 10 but not 11.
  if (req->startSector > v.count || req->sectorCount > v.count - req->startSector) return kSectorNotFound;
  if (!req->buffer || static_cast<std::uint64_t>(req->sectorCount) * ss > req->bufferLength) return kInvalidParameter;
  auto* out = static_cast<std::uint8_t*>(req->buffer);
  bool keep = req->requestFlags & kReadKeep;
  bool zeroFill = req->requestFlags & kReadZeroFill;

  std::uint64_t s = req->startSector;
  const std::uint64_t end = req->startSector + req->sectorCount;
  while (s < end) {
    std::uint8_t* dst = out + static_cast<std::size_t>(s - req->startSector) * ss;
    auto saved = v.saved.find(s);
    if (saved != v.saved.end()) {
      if (Status st = StoreIo(snap->storeFd, saved->second, ss, dst, false)) return st;
      // Only the pending mark goes; the data stays in the store and can be read again. The flag is
      // set if at least one sector in the request was still pending.
      if (keep && v.pending.erase(s)) req->resultFlags |= kReadResultOld;
      ++s;
      ++req->sectorsRead;
      continue;
    }
    // A run of sectors that still hold their old contents on the drive.
    std::uint64_t runEnd = s + 1;
    auto next = v.saved.lower_bound(s);
    // The run stops at the next saved sector. With 5 and 9 saved, a read of sectors 3 to 11 goes
    // 3-4 from the drive, 5 from the store, 6-8, 9, then 10-11.
    std::uint64_t limit = next == v.saved.end() ? end : std::min(end, next->first);
    runEnd = std::max(runEnd, limit);
    Status st = RawRead(*drive, v.first + s, runEnd - s, dst, true);
    // A drive that has gone is still reported as an error, not filled with zeros. Sectors that
    // were zeroed count in sectorsRead like the others.
    if (st != kSuccess && zeroFill && st != kDeviceNotConnected) {
      // Sector by sector, so that only the unreadable ones read as zeros.
      for (std::uint64_t x = s; x < runEnd; ++x) {
        std::uint8_t* d = out + static_cast<std::size_t>(x - req->startSector) * ss;
        if (RawRead(*drive, v.first + x, 1, d, true) != kSuccess) std::memset(d, 0, ss);
      }
      st = kSuccess;
    }
    if (st != kSuccess) return st;
    req->sectorsRead += static_cast<std::uint32_t>(runEnd - s);
    s = runEnd;
  }
  return kSuccess;
}

// Reports one run of pending sectors, from the first volume in handle order that has some. It
// removes nothing, so the caller must read the run with kReadKeep before the next one shows up;
// success without kReadInfoPending means nothing is waiting.
Status sbGetReadInfo(Handle snapshot, ReadInfo* info) {
  if (Status s = Forced("sbGetReadInfo")) return s;
  if (!info || info->size != sizeof(ReadInfo)) return kInvalidParameter;
  auto snap = SnapshotOf(snapshot);
  if (!snap) return kInvalidHandle;
  std::lock_guard<std::mutex> lock(snap->mu);
  *info = ReadInfo{};
  if (!snap->bitmapMode || !snap->started) return kSuccess;
  for (auto& [handle, v] : snap->volumes) {
    if (v.pending.empty()) continue;
    std::uint64_t start = *v.pending.begin();
    std::uint32_t count = 0;
    // Counts consecutive sectors from the lowest, at most 1024. Pending 10, 11, 12 and 20 gives
    // start 10 and count 3.
    for (auto p = v.pending.begin(); p != v.pending.end() && *p == start + count && count < 1024; ++p) ++count;
    info->startSector = start;
    info->sectorCount = count;
    info->flags = kReadInfoPending;
    info->volume = handle;
    return kSuccess;
  }
  return kSuccess;
}

Status sbGetSnapshotDeviceName(Handle snapshot, Handle volume, char16_t* buffer, std::uint32_t chars) {
  if (Status s = Forced("sbGetSnapshotDeviceName")) return s;
  if (!buffer || chars == 0) return kInvalidParameter;
  auto snap = SnapshotOf(snapshot);
  if (!snap) return kInvalidHandle;
  std::lock_guard<std::mutex> lock(snap->mu);
  if (!snap->taken) return kNotReady;
  if (!snap->volumes.count(volume)) return kInvalidParameter;
  std::string name = "drvgate:snapshot" + std::to_string(snapshot) + "/volume" + std::to_string(volume);
  // The extra one is for the closing zero. Snapshot 3 with volume 7 gives 25 characters, so chars
  // must be at least 26.
  if (name.size() + 1 > chars) return kInsufficientBuffer;
  std::copy(name.begin(), name.end(), buffer);
  buffer[name.size()] = 0;
  return kSuccess;
}

Status sbGetVssApiStatus(Handle snapshot, VssStatus* status) {
  if (Status s = Forced("sbGetVssApiStatus")) return s;
  if (!status || status->size != sizeof(VssStatus)) return kInvalidParameter;
  if (!SnapshotOf(snapshot)) return kInvalidHandle;
  auto provider = Provider();
  if (!provider) return kNotSupported;
  return provider->VssApiStatus(status);
}

// On entry *count is the room in statuses, on return the number of statuses there are. With room
// for 2 and 3 present, nothing is copied, *count becomes 3 and the result is kInsufficientBuffer,
// so the caller can retry with a larger array.
Status sbGetVssWriterStatuses(Handle snapshot, std::uint32_t* count, VssStatus* statuses) {
  if (Status s = Forced("sbGetVssWriterStatuses")) return s;
  if (!count) return kInvalidParameter;
  if (!SnapshotOf(snapshot)) return kInvalidHandle;
  auto provider = Provider();
  if (!provider) return kNotSupported;
  std::vector<VssStatus> list = provider->WriterStatuses();
  std::uint32_t room = *count;
  *count = static_cast<std::uint32_t>(list.size());
  if (list.empty()) return kSuccess;
  if (!statuses || room < list.size()) return kInsufficientBuffer;
  std::copy(list.begin(), list.end(), statuses);
  return kSuccess;
}

// Besides filling info it stores the answer in bitmapCapable, so sbLock depends on this call
// having been made.
Status sbGetVolumeVssInfo(Handle snapshot, Handle volume, VolumeVssInfo* info) {
  if (Status s = Forced("sbGetVolumeVssInfo")) return s;
  if (!info || info->size != sizeof(VolumeVssInfo)) return kInvalidParameter;
  auto snap = SnapshotOf(snapshot);
  if (!snap) return kInvalidHandle;
  std::string path;
  std::uint64_t first = 0;
  {
    std::lock_guard<std::mutex> lock(snap->mu);
    auto it = snap->volumes.find(volume);
    if (it == snap->volumes.end()) return kInvalidParameter;
    path = it->second.drive->source.path;
    first = it->second.first;
  }
  // The provider is asked without the snapshot's mutex, so writes to the drive are not held up by
  // it; path and first were copied for this, and the volume is looked up again afterwards in case
  // it was removed.
  auto provider = Provider();
  bool capable = provider && provider->SupportsBitmap(path, first);
  const bool collectsExt2 = capable && provider->CollectsExt2Bitmap(path, first);
  std::lock_guard<std::mutex> lock(snap->mu);
  auto it = snap->volumes.find(volume);
  if (it == snap->volumes.end()) return kInvalidParameter;
  it->second.bitmapCapable = capable;
  *info = VolumeVssInfo{};
  info->bitmapSupport = capable ? 1 : 0;
  info->ext2Bitmap = collectsExt2 ? 1 : 0;
  return kSuccess;
}

}  // namespace drvgate
