/*
 * Reads volumes as they stood when a snapshot was taken, by driving the drvgate library. Volumes
 * that belong together share one set, which creates and locks the snapshot; each volume then hands
 * in its block bitmap, and the last one to do so starts the set. From then on a background thread
 * saves blocks the library reports as pending into a process-wide cache file, and reads take saved
 * sectors from there and the rest from the library. The set's mutex serialises those reads with
 * the thread, since both use the same copy buffer and cache index.
 */
#include "core/fdisk/win_snapshot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "core/common/message_catalog.h"
#include "core/common/text_convert.h"
#include "core/fdisk/computer.h"
#include "core/fdisk/disk_w.h"
#include "core/fdisk/engine.h"
#include "core/fdisk/ver2/arch/windows/win_errors.h"
#include "core/fdisk/volume_w.h"
#include "messages/core_fdisk_windows.h"

namespace {

constexpr drvgate::Status kCrcStatus = 23;
constexpr drvgate::Status kInvalidParameterStatus = 87;
// The one status for which VssReason asks the library for a detailed VSS record.
constexpr drvgate::Status kVssFailed = 0xE000006C;

// Partition types whose volumes take the library's add options.
constexpr std::uint8_t kBasicData[16] = {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44,
                                         0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};
constexpr std::uint8_t kLdmData[16] = {0xA0, 0x60, 0x9B, 0xAF, 0x31, 0x14, 0x62, 0x4F,
                                       0xBC, 0x68, 0x33, 0x11, 0x71, 0x4A, 0x69, 0xAD};

// Guards g_cache and the step from last reference to deletion. Where both are needed it is taken
// before the cache's own mutex_, and that order must stay the same to avoid a deadlock.
std::mutex g_cacheMutex;
win_snapshot_cache* g_cache = nullptr;

// The one owner object of every Windows snapshot volume.
const char g_owner = 0;

// Fills the first {0} with a and the first {1} with b. A placeholder that a translation leaves out
// is skipped.
std::u16string Format1(Common::WideMessage message, const std::u16string& a, const std::u16string& b = {}) {
  std::u16string text = Common::LocalizeText(message);
  for (auto [key, value] : {std::pair<std::u16string, const std::u16string*>{u"{0}", &a}, {u"{1}", &b}}) {
    if (auto at = text.find(key); at != std::u16string::npos) text.replace(at, key.size(), *value);
  }
  return text;
}

Common::Error CacheErrno(const Common::ErrorLocation& where, Common::MessageId id, Common::WideMessage text, int err) {
  Common::Error error(where, id, text);
  error.AddWindowsError(err);
  return error;
}

std::u16string GuidText16(const std::uint8_t* g) {
  const std::string text = GuidText(GuidBytes{g[0], g[1], g[2], g[3], g[4], g[5], g[6], g[7], g[8], g[9], g[10],
                                              g[11], g[12], g[13], g[14], g[15]});
  return std::u16string(text.begin(), text.end());
}

// Name and class id go into the text only when both the VSS status and the writer's failure are
// negative, that is, failed HRESULTs; otherwise both stay empty. The name scan stops at 100 units,
// so the array need not be terminated.
Common::Error WriterError(const drvgate::VssStatus& status) {
  std::u16string name, classId;
  if (status.vssStatus < 0 && status.writerFailure < 0) {
    std::size_t n = 0;
    while (n < 100 && status.writerName[n]) ++n;
    name.assign(status.writerName, n);
    classId = GuidText16(status.writerClassId);
  }
  Common::Error error(CORVANE_HERE, Msg::Id::SnapVssWriter, Format1(Msg::SnapVssWriter, name, classId).c_str());
  error.AddHResult(static_cast<std::uint32_t>(status.writerFailure));
  return error;
}

// Decides whether Lock may offer another attempt. The VSS status is enough for the listed codes;
// the two writer codes count only when the VSS status is itself negative. VssReason stores
// ordinary library statuses in the same field, so they pass through this test too.
bool Retryable(const drvgate::VssStatus& status) {
  switch (static_cast<std::uint32_t>(status.vssStatus)) {
    case 0x80042302: case 0x80042306: case 0x80042313: case 0x80042314: case 0x80042316: case 0x80042317:
      return true;
    default:
      break;
  }
  const auto writer = static_cast<std::uint32_t>(status.writerFailure);
  return status.vssStatus < 0 && (writer == 0x800423F2 || writer == 0x800423F3);
}

}  // namespace

// ---------------------------------------------------------------- write cache

win_snapshot_cache* win_snapshot_cache::Obtain() {
  // Held over the whole lookup, so that a Release running at the same time cannot delete the cache
  // between the test of g_cache and the increment.
  std::lock_guard<std::mutex> lock(g_cacheMutex);
  if (g_cache) {
    std::lock_guard<std::mutex> inner(g_cache->mutex_);
    ++g_cache->refCount_;
    return g_cache;
  }
  g_cache = new win_snapshot_cache();
  return g_cache;
}

// Hands out the pointer without adding a reference, so it stays valid only while some other owner
// holds one.
win_snapshot_cache* win_snapshot_cache::Current() {
  std::lock_guard<std::mutex> lock(g_cacheMutex);
  return g_cache;
}

// Drops one reference and deletes the object with the last one. Obtain needs g_cacheMutex as well,
// so nobody can pick up a cache whose count has just reached zero.
void win_snapshot_cache::Release() {
  std::lock_guard<std::mutex> lock(g_cacheMutex);
  bool last = false;
  {
    // This scope ends before the delete below, because the lock belongs to a mutex inside the
    // object being destroyed.
    std::lock_guard<std::mutex> inner(mutex_);
    last = --refCount_ == 0;
  }
  if (!last) return;
  if (g_cache == this) g_cache = nullptr;
  delete this;
}

win_snapshot_cache::~win_snapshot_cache() {
  // The file has no name: closing it frees its space.
  if (fd_ >= 0) ::close(fd_);
}

Common::Error win_snapshot_cache::Prepare() {
  std::lock_guard<std::mutex> lock(mutex_);
  // A folder already chosen marks the cache as prepared, so later sets that share it keep the
  // first folder, reservation and volume number.
  if (!folder_.empty()) return {};
  if (local_computer* computer = dynamic_cast<local_computer*>(da_computer::GetFirst())) {
    if (const char16_t* path = computer->GetSnapshotCachePath()) folder_ = Common::WideToUtf8(path);
    reserved_ = computer->GetSnapshotCacheReservedSize();
  }
  if (folder_.empty()) {
    std::error_code ec;
    const std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
    if (ec || temp.empty()) return CacheErrno(CORVANE_HERE, Msg::Id::CacheTempDir, Msg::CacheTempDir, ec.value());
    folder_ = temp.string();
  }
  std::u16string wide;
  Common::Utf8ToUtf16(wide, folder_.data(), folder_.size());
  std::uint32_t number = 0;
  // Zero stands for an unknown volume. SnapStart tests for it, so an unknown number is not taken
  // for a match with a snapshot volume.
  volumeNumber_ = drvgate::sbGetVolumeNumber(wide.c_str(), &number) == drvgate::kSuccess ? number : 0;
  return {};
}

// The configured path names a folder (a file name in it is never used as
// given: the file is always made anonymous in that folder).
Common::Error win_snapshot_cache::CreateFileLocked() {
  if (fd_ >= 0) return {};
  std::error_code ec;
  std::filesystem::create_directories(folder_, ec);  // an existing folder is fine
  // O_TMPFILE creates a file without a name, and O_EXCL with it prevents giving it one later, so
  // the space is returned even if the process dies.
  int fd = ::open(folder_.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    // File systems without anonymous files: a unique name, unlinked at once.
    std::string name = (std::filesystem::path(folder_) / "cvnXXXXXX").string();
    // mkostemp replaces the six X characters in place, which is why name is a writable string and
    // why the unlink below uses the same variable.
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return CacheErrno(CORVANE_HERE, Msg::Id::CacheTempName, Msg::CacheTempName, errno);
    ::unlink(name.c_str());
  }
  fd_ = fd;
  // Rounds down to whole 512-byte units: 1000 becomes 512, and 300 becomes 0, which then reserves
  // nothing.
  reserved_ -= reserved_ % 512;
  return {};
}

Common::Error win_snapshot_cache::Reserve() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Without a reservation the file is not created here but by the first Append, so a cache that is
  // never written needs no file.
  if (fd_ < 0) {
    if (reserved_ == 0) return {};
    if (Common::Error error = CreateFileLocked(); error.HasError()) return error;
  }
  // Growing only past written_ matters, as a smaller size would cut saved data off the end of the
  // log.
  if (reserved_ > written_) {
    // The reservation only makes room; a failure to make it changes nothing.
    (void)::ftruncate(fd_, static_cast<off_t>(reserved_));
  }
  return {};
}

// Adds data at the end of the log and returns its start in offset. The offset is what WriteToCache
// records and Read later needs. One mutex covers the whole write, so appends from different sets
// cannot interleave.
Common::Error win_snapshot_cache::Append(const void* data, std::uint64_t bytes, std::uint64_t& offset) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (Common::Error error = CreateFileLocked(); error.HasError()) return error;
  offset = written_;
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::uint64_t done = 0;
  while (done < bytes) {
    // pwrite may store less than asked, so the loop continues behind what was written. An
    // interrupted call is repeated, while a zero result is an error, or the loop would not end.
    const ssize_t n = ::pwrite(fd_, p + done, static_cast<std::size_t>(bytes - done),
                               static_cast<off_t>(written_ + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return CacheErrno(CORVANE_HERE, Msg::Id::CacheWrite, Msg::CacheWrite, errno);
    }
    if (n == 0) return Common::Error(CORVANE_HERE, Msg::Id::CacheWriteShort, Msg::CacheWriteShort);
    done += static_cast<std::uint64_t>(n);
  }
  // Only a complete append extends the log: a failed one leaves it as it was.
  written_ += bytes;
  return {};
}

Common::Error win_snapshot_cache::Read(void* destination, std::uint64_t bytes, std::uint64_t offset) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fd_ < 0) return Common::Error(CORVANE_HERE, Msg::Id::SnapCacheUnused, Msg::SnapCacheUnused);
  // Compares with the remainder instead of adding offset and bytes, which could overflow. With
  // 8192 bytes written and offset 4096, up to 4096 bytes may be read. Space that is only reserved
  // lies past written_ and is refused.
  if (offset > written_ || bytes > written_ - offset) {
    return Common::Error(CORVANE_HERE, Msg::Id::CacheReadShort, Msg::CacheReadShort);
  }
  auto* p = static_cast<std::uint8_t*>(destination);
  std::uint64_t done = 0;
  while (done < bytes) {
    const ssize_t n = ::pread(fd_, p + done, static_cast<std::size_t>(bytes - done), static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return CacheErrno(CORVANE_HERE, Msg::Id::CacheRead, Msg::CacheRead, errno);
    }
    if (n == 0) return Common::Error(CORVANE_HERE, Msg::Id::CacheReadShort, Msg::CacheReadShort);
    done += static_cast<std::uint64_t>(n);
  }
  return {};
}

// ---------------------------------------------------------------- snapshot set

win_snapshot_core::~win_snapshot_core() {
  Close();
  ReportEnd();
}

// The flag pairs this event with ReportEnd: repeated calls report once, and the end is reported
// only after a begin. A holder id is passed only for a set of one volume; otherwise it is 0.
void win_snapshot_core::ReportBegin() {
  if (flags_ & kSetBeginReported) return;
  win_snapshot_volume* first = volumes_.empty() ? nullptr : volumes_.begin()->second;
  const std::uint32_t holderId = volumes_.size() == 1 && first ? first->HolderId() : 0;
  FdiskHooks::SnapshotEvent(holderId, first, 1);
  flags_ |= kSetBeginReported;
}

void win_snapshot_core::ReportEnd() {
  if (!(flags_ & kSetBeginReported)) return;
  win_snapshot_volume* first = volumes_.empty() ? nullptr : volumes_.begin()->second;
  const std::uint32_t holderId = volumes_.size() == 1 && first ? first->HolderId() : 0;
  FdiskHooks::SnapshotEvent(holderId, first, 0);
  flags_ &= ~std::uint32_t{kSetBeginReported};
}

Common::Error win_snapshot_core::CopyError() {
  std::lock_guard<std::mutex> lock(copyErrorMutex_);
  return copyError_;
}

// Needs at least one volume, which Lock checks. The VSS parameters come from the first volume in
// handle order, so those given to another volume of the set do not take part.
Common::Error win_snapshot_core::CallSbCreateSnapshot() {
  win_snapshot_volume* first = volumes_.begin()->second;
  drvgate::Status status;
  if (first->HasVss()) {
    std::vector<drvgate::VssEntry> entries(first->VssRecords().size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      std::memcpy(entries[i].data, first->VssRecords()[i].data, 32);
      // Points into the volume's own record instead of copying the text, so the records must stay
      // unchanged until the create call returns.
      entries[i].text = first->VssRecords()[i].text.c_str();
    }
    drvgate::VssCreateParams params;
    params.count = static_cast<std::uint32_t>(entries.size());
    params.entries = entries.empty() ? nullptr : entries.data();
    params.value = first->VssValue();
    status = drvgate::sbCreateVssSnapshotEx(0, &handle_, 0, &params);
  } else {
    status = drvgate::sbCreateSnapshotEx(0, &handle_, 0);
  }
  if (status != drvgate::kSuccess) {
    // Handle 0 means "no snapshot" to Lock, SetSnapshotHandle and GetNextSector, so nothing the
    // failed call left there may remain.
    handle_ = 0;
    return Fdisk::AddKstatusError(
        Common::Error(CORVANE_HERE, Msg::Id::SnapCreate, Format1(Msg::SnapCreate, first->DisplayName()).c_str()), status);
  }
  // Marks the handle as created by this set, and only such a handle is closed by Close.
  flags_ |= kSetCreated;
  return {};
}

Common::Error win_snapshot_core::AppendVolumesToSnapshot() {
  for (auto& [volumeHandle, volume] : volumes_) {
    const std::uint32_t word = volume->FlagWord();
    std::uint32_t options = 0;
    // Translates the volume's flag bits into the library's add options, bit by bit. A word of
    // 0x0C, for example, gives 0x10 | 0x80 = 0x90.
    if (word & 0x04) options |= 0x10;
    if (word & 0x08) options |= 0x80;
    if (word & 0x80) options |= 0x100;
    if (word & 0x100) options |= 0x200;
    if (word & 0x200) options |= 0x40;
    // Only plain data partitions that lie on one unflagged drive take options.
    drvgate::VolumeInfo info;
    bool qualifies = drvgate::sbGetVolumeInfo(volumeHandle, &info) == drvgate::kSuccess && info.path[0] != 0;
    // The type check applies only to this partition style; volumes of another style go on to the
    // drive check with their options intact.
    if (qualifies && info.partitionStyle == 1) {
      qualifies = std::equal(info.partitionType, info.partitionType + 16, kBasicData) ||
                  std::equal(info.partitionType, info.partitionType + 16, kLdmData);
    }
    if (qualifies && IsVolumeOnFlaggedDrive(volume->Device())) qualifies = false;
    if (!qualifies) options = 0;
    drvgate::Status status = drvgate::sbAddSnapshotVolumeEx(handle_, volumeHandle, options, 0);
    // A refusal may be due to the options, so the volume is added once more without them, unless
    // its flags demand the options.
    if (status != drvgate::kSuccess && options != 0 && !(word & kSnapMustAddWithOptions)) {
      status = drvgate::sbAddSnapshotVolumeEx(handle_, volumeHandle, 0, 0);
    }
    if (status != drvgate::kSuccess) {
      return Fdisk::AddKstatusError(Common::Error(CORVANE_HERE, Msg::Id::SnapAddVolume, Msg::SnapAddVolume), status);
    }
  }
  return {};
}

// Asks the library for each volume whether it supports a bitmap. One supporting volume is enough
// to put the whole set into bitmap mode, which decides how CallSbLock and SnapStart proceed, so
// this must run after the volumes are added and before the lock.
Common::Error win_snapshot_core::CheckSupportBitmap() {
  for (auto& [volumeHandle, volume] : volumes_) {
    drvgate::VolumeVssInfo info;
    const drvgate::Status status = drvgate::sbGetVolumeVssInfo(handle_, volumeHandle, &info);
    if (status != drvgate::kSuccess) {
      Common::Error error(CORVANE_HERE, Msg::Id::SnapCheckBitmap, Msg::SnapCheckBitmap);
      error.AddError(Fdisk::AddKstatusError(
          Common::Error(CORVANE_HERE, Msg::Id::SnapCreate, Format1(Msg::SnapCreate, volume->DisplayName()).c_str()), status));
      return error;
    }
    if (info.bitmapSupport & 0xFF) {
      volume->FlagWord() |= kSnapBitmapSupported;
      if (info.ext2Bitmap) volume->FlagWord() |= kSnapExt2Bitmap;
      flags_ |= kSetBitmapMode;
    }
  }
  return {};
}

// Only bitmap mode needs the cache. The pointer is stored before Prepare runs, so that after a
// failure Close still finds the reference and releases it.
Common::Error win_snapshot_core::PrepareCache() {
  if (!(flags_ & kSetBitmapMode) || cache_) return {};
  cache_ = win_snapshot_cache::Obtain();
  if (Common::Error cause = cache_->Prepare(); cause.HasError()) {
    Common::Error error(CORVANE_HERE, Msg::Id::SnapPrepareCache, Msg::SnapPrepareCache);
    error.AddError(cause);
    return error;
  }
  return {};
}

// Adds the library status to the error and fills vss for Retryable. For kVssFailed it asks the
// snapshot for the VSS record and appends the writer's reason; if that answer fails or is empty,
// vss stays cleared. Other statuses go into vssStatus as they are. It must run while handle_ is
// still open.
Common::Error win_snapshot_core::VssReason(Common::Error error, drvgate::Status status, drvgate::VssStatus& vss) {
  vss = drvgate::VssStatus{};
  error = Fdisk::AddKstatusError(error, status);
  if (status == kVssFailed) {
    drvgate::VssStatus answer;
    if (drvgate::sbGetVssApiStatus(handle_, &answer) == drvgate::kSuccess && answer.vssStatus != 0) {
      vss = answer;
      // The writer's reason follows the status record.
      error = Common::Error(error).AddError(Fdisk::AddKstatusError(WriterError(answer), status));
    }
  } else {
    vss.vssStatus = static_cast<std::int32_t>(status);
  }
  return error;
}

// Takes the snapshot. In bitmap mode it only locks here, and SnapStart starts it once the bitmaps
// are set; without a bitmap there is nothing to wait for, so it starts at once. A snapshot that is
// already locked counts as success. The closing progress call is made on failure too.
Common::Error win_snapshot_core::CallSbLock(drvgate::VssStatus& vss) {
  win_snapshot_volume* only = volumes_.size() == 1 ? volumes_.begin()->second : nullptr;
  const bool bitmap = (flags_ & kSetBitmapMode) != 0;
  FdiskHooks::LockProgress(only ? only->HolderId() : 0, 0, 1, bitmap ? 1 : 3);
  Common::Error result;
  if (bitmap) {
    const drvgate::Status status = drvgate::sbLock(handle_);
    if (status != drvgate::kSuccess && status != drvgate::kSnapshotAlreadyLocked) {
      result = VssReason(Common::Error(CORVANE_HERE, Msg::Id::SnapLock, Msg::SnapLock), status, vss);
    } else {
      flags_ |= kSetLocked | kSetTaken;
    }
  } else {
    const drvgate::Status status = drvgate::sbStart(handle_);
    if (status != drvgate::kSuccess) {
      result = VssReason(Common::Error(CORVANE_HERE, Msg::Id::SnapStart, Msg::SnapStart), status, vss);
    } else {
      flags_ |= kSetTaken;
    }
  }
  FdiskHooks::LockProgress(0, 1, 1, 0);
  return result;
}

// One attempt from creation to lock. The steps depend on each other: volumes need the handle, the
// bitmap check needs the volumes, and the cache needs the mode found by that check. A failure
// after creation closes everything, so the next attempt starts from nothing.
Common::Error win_snapshot_core::LockOnce(drvgate::VssStatus& vss) {
  if (Common::Error error = CallSbCreateSnapshot(); error.HasError()) return error;
  Common::Error error = AppendVolumesToSnapshot();
  if (error.IsOk()) error = CheckSupportBitmap();
  if (error.IsOk()) error = PrepareCache();
  if (error.IsOk()) error = CallSbLock(vss);
  if (error.HasError()) Close();
  return error;
}

Common::Error win_snapshot_core::Lock(std::uint32_t) {
  // A set is locked once, and needs volumes to lock. Close resets the state and allows another
  // Lock.
  if ((flags_ & kSetTaken) || handle_ != 0 || volumes_.empty()) {
    return Common::Error(CORVANE_HERE, Msg::Id::SnapLockSequence, Msg::SnapLockSequence);
  }
  for (;;) {
    drvgate::VssStatus vss;
    Common::Error error = LockOnce(vss);
    if (error.IsOk()) return {};
    // An error that cannot be retried goes back unchanged. Only one that could have been retried,
    // but was declined by the hook below, is wrapped as a failure of all attempts.
    if (!Retryable(vss)) return error;
    SnapshotRetryRecord record;
    record.error = error;
    if (vss.writerFailure < 0) {
      std::vector<drvgate::VssStatus> writers(30);
      std::uint32_t count = 30;
      if (handle_ && drvgate::sbGetVssWriterStatuses(handle_, &count, writers.data()) == drvgate::kSuccess) {
        for (std::uint32_t i = 0; i < std::min<std::uint32_t>(count, 30); ++i) {
          SnapshotRetryRecord::Writer w;
          w.error = Common::Error(error).AddError(WriterError(writers[i]));
          std::size_t n = 0;
          while (n < 100 && writers[i].writerName[n]) ++n;
          w.name.assign(writers[i].writerName, n);
          w.classId = GuidText16(writers[i].writerClassId);
          record.writers.push_back(std::move(w));
        }
      }
    }
    // The hook decides on each further attempt, and there is no limit on their number here; true
    // runs LockOnce again.
    if (FdiskHooks::SnapshotLock(&record)) continue;
    Common::Error all(CORVANE_HERE, Msg::Id::SnapAllAttemptsFailed, Msg::SnapAllAttemptsFailed);
    all.AddError(error);
    return all;
  }
}

// Adopts a snapshot made elsewhere, for a set of exactly one volume. The handle is stored only
// after the lock succeeds, so a failure leaves the set untouched.
Common::Error win_snapshot_core::SetSnapshotHandle(drvgate::Handle handle) {
  if (handle_ != 0 || volumes_.size() != 1 || (flags_ & kSetTaken)) {
    return Common::Error(CORVANE_HERE, Msg::Id::SnapHandleSequence, Msg::SnapHandleSequence);
  }
  const drvgate::Status status = drvgate::sbLock(handle);
  if (status != drvgate::kSuccess && status != drvgate::kSnapshotAlreadyLocked) {
    drvgate::VssStatus vss;
    return VssReason(Common::Error(CORVANE_HERE, Msg::Id::SnapLock, Msg::SnapLock), status, vss);
  }
  handle_ = handle;
  // kSetCreated stays clear, so Close unlocks this handle but does not close it. Bitmap mode is
  // assumed without asking the library, and no cache is obtained on this path.
  flags_ |= kSetLocked | kSetTaken | kSetBitmapMode;
  volumes_.begin()->second->FlagWord() |= kSnapBitmapSupported;
  return {};
}

// Called once per volume from SetBitmap. With three volumes the first two calls only count, and
// the third starts the set, because the library must have all bitmaps before the start.
Common::Error win_snapshot_core::SnapStart() {
  if (++startCount_ < volumes_.size()) return {};
  if (handle_ == 0) {
    flags_ |= kSetStarted;
    return {};
  }
  drvgate::VssStatus vss;
  // Outside bitmap mode CallSbLock has already started the snapshot.
  if (flags_ & kSetBitmapMode) {
    const drvgate::Status status = drvgate::sbStart(handle_);
    if (status != drvgate::kSuccess) return VssReason(Common::Error(CORVANE_HERE, Msg::Id::SnapStart, Msg::SnapStart), status, vss);
  }
  if (flags_ & kSetLocked) {
    // Cleared before the call, so that Close does not unlock a second time even when this unlock
    // fails.
    flags_ &= ~std::uint32_t{kSetLocked};
    const drvgate::Status status = drvgate::sbUnlock(handle_);
    if (status != drvgate::kSuccess && status != drvgate::kSnapshotAlreadyLocked) {
      return VssReason(Common::Error(CORVANE_HERE, Msg::Id::SnapUnlock, Msg::SnapUnlock), status, vss);
    }
  }
  std::uint32_t largestSector = 1;
  for (auto& [h, volume] : volumes_) {
    if (!(volume->FlagWord() & kSnapBitmapSupported)) continue;
    const std::uint64_t block = std::uint64_t{volume->GetSectorSize()} * volume->GetBlockSectors();
    // The copy buffer must hold the largest block of the set, as ReadChunk reads whole blocks
    // through it. With 4096-byte sectors and 16 sectors a block that is 65536 bytes. Blocks above
    // 64 MiB do not enlarge the buffer, and ReadChunk refuses those that do not fit.
    if (block > copyCapacity_ && block <= (64u << 20)) copyCapacity_ = static_cast<std::uint32_t>(block);
    largestSector = std::max(largestSector, volume->GetSectorSize());
  }
  if (cache_) {
    for (auto& [h, volume] : volumes_) {
      // Room is reserved only when the cache folder lies on a volume of this set. One match is
      // enough, since there is a single cache file.
      if (cache_->VolumeNumber() != 0 && cache_->VolumeNumber() == volume->VolumeNumber()) {
        if (Common::Error error = cache_->Reserve(); error.HasError()) return error;
        break;
      }
    }
  }
  ReportEnd();
  if (flags_ & kSetBitmapMode) {
    // The extra largestSector - 1 bytes leave room to move the start up to a sector boundary. With
    // 4096-byte sectors, address 10000 becomes 14095 / 4096 = 3, times 4096 = 12288, which skips
    // 2288 bytes.
    copyRaw_.assign(std::size_t{copyCapacity_} + largestSector - 1, 0);
    auto address = reinterpret_cast<std::uintptr_t>(copyRaw_.data());
    address = (address + largestSector - 1) / largestSector * largestSector;
    copyBuffer_ = reinterpret_cast<std::uint8_t*>(address);
    drvgate::SnapshotParams params;
    const drvgate::Status status = drvgate::sbGetParams(handle_, &params);
    if (status != drvgate::kSuccess) {
      return Fdisk::AddKstatusError(Common::Error(CORVANE_HERE, Msg::Id::SnapParams, Msg::SnapParams), status);
    }
    if (!params.event) return Common::Error(CORVANE_HERE, Msg::Id::SnapIncompatible, Msg::SnapIncompatible);
    event_ = params.event;
    // Started only now because the thread uses the copy buffer and event_ from its first pass.
    copyThread_ = std::thread([this] { CopyThread(); });
  }
  flags_ |= kSetStarted;
  return {};
}

// Saves the data the library reports as pending. The outer loop sleeps on the event; the inner one
// works until nothing is pending. Any failure ends the thread, and Close can still join it.
void win_snapshot_core::CopyThread() {
  for (;;) {
    if (!event_->Wait(-1)) return;
    // IoOp holds the same mutex while it reads, so copyBuffer_ and the volumes' cache indexes have
    // one user at a time. It is released again before the next wait.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    for (;;) {
      // Reset comes before the query: a request that arrives after the query sets the event again,
      // so the next wait returns at once and the request is not lost.
      event_->Reset();
      if (flags_ & kSetStopCopy) return;
      drvgate::ReadInfo info;
      if (drvgate::sbGetReadInfo(handle_, &info) != drvgate::kSuccess) return;
      if (!(info.flags & drvgate::kReadInfoPending)) break;
      auto it = volumes_.find(info.volume);
      if (it == volumes_.end()) return;
      win_snapshot_volume* volume = it->second;
      const std::uint32_t sectorSize = std::max<std::uint32_t>(volume->GetSectorSize(), 1);
      std::uint64_t count = std::min<std::uint64_t>(copyCapacity_ / sectorSize, info.sectorCount);
      const std::uint64_t first = volume->FirstDataSector();
      if (info.startSector < first) {
        // The area before the first data sector is not divided into blocks, so a copy there stops
        // at that border. Beyond it the count is cut to whole blocks: 100 sectors with 8 a block
        // become 96.
        count = std::min(count, first - info.startSector);
      } else {
        const std::uint32_t block = std::max<std::uint32_t>(volume->GetBlockSectors(), 1);
        count -= count % block;
      }
      if (count == 0) return;
      drvgate::ReadRequest request;
      request.buffer = copyBuffer_;
      request.bufferLength = copyCapacity_;
      request.startSector = info.startSector;
      request.sectorCount = static_cast<std::uint32_t>(count);
      request.requestFlags = drvgate::kReadKeep;
      request.volume = info.volume;
      if (drvgate::sbRead(handle_, &request) != drvgate::kSuccess || request.sectorsRead == 0) return;
      Common::Error error = volume->WriteToCache(info.startSector, copyBuffer_, request.sectorsRead, 0);
      if (error.HasError()) {
        // Kept for ReadChunk, which reports this error instead of the library error that follows
        // from it.
        std::lock_guard<std::mutex> errorLock(copyErrorMutex_);
        copyError_ = error;
        return;
      }
    }
  }
}

// Tells the caller which volume and sector the library is waiting for. A null volume with all bits
// set in sector and no error means that nothing is pending or the set is not running in bitmap
// mode.
Common::Error win_snapshot_core::GetNextSector(Fdisk::SnapshotVolume*& volume, std::uint64_t& sector) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  volume = nullptr;
  sector = ~std::uint64_t{0};
  if (handle_ == 0 || (flags_ & (kSetStarted | kSetBitmapMode)) != (kSetStarted | kSetBitmapMode)) return {};
  drvgate::ReadInfo info;
  const drvgate::Status status = drvgate::sbGetReadInfo(handle_, &info);
  if (status != drvgate::kSuccess) {
    return Fdisk::AddKstatusError(Common::Error(CORVANE_HERE, Msg::Id::SnapState, Msg::SnapState), status);
  }
  if (!(info.flags & drvgate::kReadInfoPending)) return {};
  auto it = volumes_.find(info.volume);
  if (it == volumes_.end()) return Common::Error(CORVANE_HERE, Msg::Id::SnapStateInconsistent, Msg::SnapStateInconsistent);
  volume = it->second;
  sector = info.startSector;
  return {};
}

// Returns the set to its unlocked state and may be called repeatedly. The caller must not hold
// mutex_, because the thread needs it to notice the stop flag and join would wait forever.
void win_snapshot_core::Close() {
  if (copyThread_.joinable()) {
    // The flag goes first and the event second, so that the woken thread finds the flag set.
    flags_ |= kSetStopCopy;
    if (event_) event_->Set();
    copyThread_.join();
  }
  event_ = nullptr;
  // Released only after the join, as the thread writes through the cache.
  if (cache_) {
    cache_->Release();
    cache_ = nullptr;
  }
  copyRaw_.clear();
  copyBuffer_ = nullptr;
  if (flags_ & kSetLocked) drvgate::sbUnlock(handle_);
  if (flags_ & kSetCreated) drvgate::sbClose(handle_);
  // Everything but the begin report is forgotten, so ReportEnd still sends its event after a
  // Close.
  flags_ &= kSetBeginReported;
  handle_ = 0;
  startCount_ = 0;
}

// ---------------------------------------------------------------- snapshot volume

win_snapshot_volume::win_snapshot_volume(win_vol_handler* volume) : real_snapshot_volume(volume) {
  volume->RefreshIndex();
  volumeNumber_ = volume->GetId();
  volumeHandle_ = volume->Handle();
  std::uint8_t letter = 0;
  // A volume without a letter from A to Z keeps an empty display name, which then appears as such
  // in the error texts.
  if (volume->VolGetLetter(letter).IsOk() && letter >= 'A' && letter <= 'Z') {
    displayName_.push_back(letter);
    displayName_.push_back(u':');
  }
}

win_snapshot_volume::~win_snapshot_volume() {
  if (set_) {
    // The set holds raw pointers to its volumes, so this one must leave the map before it is gone.
    // The lock keeps the copy thread from looking it up meanwhile.
    std::lock_guard<std::recursive_mutex> lock(set_->Mutex());
    auto it = set_->Volumes().find(volumeHandle_);
    // The entry is removed only if it is this object, since another volume object with the same
    // handle may have replaced it.
    if (it != set_->Volumes().end() && it->second == this) set_->Volumes().erase(it);
  }
  cacheIndex_.clear();
  // Done outside the lock: dropping the last reference destroys the set together with its mutex,
  // and its Close joins the thread that takes that mutex.
  set_.reset();
}

// A volume starts in a set of its own on first need; JoinSnapshot lets several share one.
std::shared_ptr<win_snapshot_core>& win_snapshot_volume::EnsureSet() {
  if (!set_) {
    set_ = std::make_shared<win_snapshot_core>();
    set_->Volumes()[volumeHandle_] = this;
  }
  return set_;
}

// Only the address matters: it is the same for every volume of this class.
const void* win_snapshot_volume::GetOwner() { return &g_owner; }

// Carries out begin, leave, close and lock in this order when several are requested. After a leave
// there is no set, so a close in the same call has nothing to do, and a lock creates a new set for
// this volume alone.
Common::Error win_snapshot_volume::Control(std::uint32_t flags) {
  // The bits in 0x7CC stay on the volume for later steps; 0x04, 0x08, 0x80, 0x100 and 0x200, which
  // AppendVolumesToSnapshot turns into options, are among them.
  flags_ |= flags & 0x7CC;
  if (flags & kSnapControlBegin) EnsureSet()->ReportBegin();
  if ((flags & kSnapControlLeave) && set_) {
    set_->Volumes().erase(volumeHandle_);
    // The library is told only when other volumes remain. After the last one leaves, dropping the
    // set closes the snapshot as a whole.
    if (!set_->Volumes().empty() && set_->Handle()) drvgate::sbRemoveSnapshotVolume(set_->Handle(), volumeHandle_);
    set_.reset();
    flags_ &= ~(kSnapBitmapSet | kSnapBitmapSupported | kSnapExt2Bitmap);
  }
  if ((flags & kSnapControlClose) && set_) {
    set_->Close();
    for (auto& [h, volume] : set_->Volumes())
      volume->flags_ &= ~(kSnapBitmapSet | kSnapBitmapSupported | kSnapExt2Bitmap);
  }
  if (flags & kSnapControlLock) return EnsureSet()->Lock(flags);
  return {};
}

Common::Error win_snapshot_volume::SetBitmap(std::uint64_t firstDataSector, std::uint32_t sectorsPerBlock,
                                             std::uint64_t bitCount, const std::uint8_t* bitmap) {
  // Allowed once per volume and only after the lock. A second call would also be counted by
  // SnapStart, which could then start before another volume has its bitmap.
  if ((flags_ & kSnapBitmapSet) || !set_ || !(set_->Flags() & kSetTaken)) {
    return Common::Error(CORVANE_HERE, Msg::Id::SnapBitmapSequence, Msg::SnapBitmapSequence);
  }
  // Without bitmap support nothing is passed to the library, but the volume is still counted
  // below, or the set would never start.
  if (flags_ & kSnapBitmapSupported) {
    if (bitCount >> 32) {
      return Fdisk::MakeBlockCountError(CORVANE_HERE, Msg::Id::WinBlockBitmapTooLarge,
                                        Common::LocalizeText(Msg::SnapBlockLimit), bitCount);
    }
    drvgate::BitmapRecord record;
    record.bitmap = bitmap;
    record.firstDataSector = firstDataSector;
    record.sectorsPerBlock = sectorsPerBlock;
    record.bitCount = bitCount;
    // One bit per block, rounded up to whole bytes: 10 blocks need 2 bytes. A null bitmap is
    // passed with a length of 0.
    record.bitmapBytes = bitmap ? static_cast<std::uint32_t>((bitCount + 7) / 8) : 0;
    record.volume = volumeHandle_;
    const drvgate::Status status = drvgate::sbSetBitmap(set_->Handle(), &record);
    if (status != drvgate::kSuccess) {
      return Fdisk::AddKstatusError(Fdisk::MakeBlockCountError(CORVANE_HERE, Msg::Id::WinBlockBitmapRefused,
                                                               Common::LocalizeText(Msg::SnapSetBitmap), bitCount),
                                    status);
    }
  }
  flags_ |= kSnapBitmapSet;
  firstDataSector_ = firstDataSector;
  // At least 1, as later code divides positions by it.
  sectorsPerBlock_ = std::max<std::uint32_t>(sectorsPerBlock, 1);
  return set_->SnapStart();
}

Common::Error win_snapshot_volume::GetNextSector(Fdisk::SnapshotVolume*& volume, std::uint64_t& sector) {
  return EnsureSet()->GetNextSector(volume, sector);
}

// The number of open files can change between calls, so the buffer grows and the query is
// repeated, up to eight times. An invalid-parameter answer is taken as an empty list without an
// error.
Common::Error win_snapshot_volume::GetOpenFiles(std::vector<std::uint64_t>& ids) {
  ids.assign(1024, 0);
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::uint32_t count = static_cast<std::uint32_t>(ids.size());
    const drvgate::Status status = drvgate::sbGetVolumeOpenedFileIDs(volumeHandle_, 2, &count, ids.data());
    if (status == kInvalidParameterStatus) {
      ids.clear();
      return {};
    }
    if (status != drvgate::kSuccess && status != drvgate::kInsufficientBuffer) {
      ids.clear();
      return Fdisk::AddKstatusError(Common::Error(CORVANE_HERE, Msg::Id::SnapOpenFileIds, Msg::SnapOpenFileIds), status);
    }
    if (count <= ids.size() && status == drvgate::kSuccess) {
      ids.resize(count);
      return {};
    }
    // Half as much again leaves room for files opened meanwhile: a reported count of 2000 gives
    // 3000 entries.
    ids.assign(std::size_t{count} + count / 2, 0);
  }
  ids.clear();
  return Common::Error(CORVANE_HERE, Msg::Id::SnapOpenFileIdsMemory, Msg::SnapOpenFileIdsMemory);
}

// The library counts in bytes and the buffer in 16-bit units, hence the factors of 2. The result
// ends at the first zero unit.
Common::Error win_snapshot_volume::GetOpenFileNames(std::u16string& names) {
  names.clear();
  std::vector<char16_t> buffer(1024, u'\0');
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::uint32_t bytes = static_cast<std::uint32_t>(buffer.size() * 2);
    const drvgate::Status status = drvgate::sbGetVolumeOpenedFiles(volumeHandle_, &bytes, buffer.data());
    if (status == drvgate::kSuccess && bytes <= buffer.size() * 2) {
      buffer.push_back(u'\0');
      names.assign(buffer.data());
      return {};
    }
    if (status != drvgate::kSuccess && status != drvgate::kInsufficientBuffer) {
      return Fdisk::AddKstatusError(Common::Error(CORVANE_HERE, Msg::Id::SnapOpenFileNames, Msg::SnapOpenFileIds), status);
    }
    // Rounds an odd byte count up, so 2049 bytes give 1025 units.
    buffer.assign((std::size_t{bytes} + 1) / 2, u'\0');
  }
  return Common::Error(CORVANE_HERE, Msg::Id::SnapOpenFileNamesMemory, Msg::SnapOpenFileIdsMemory);
}

// Puts both volumes into one set, before its snapshot is taken. If the other volume has a set,
// this one may join only when it has none itself; otherwise the other is brought into this
// volume's set. False means nothing was joined.
bool win_snapshot_volume::JoinSnapshot(Fdisk::SnapshotVolume* other) {
  auto* peer = dynamic_cast<win_snapshot_volume*>(other);
  if (!peer || peer == this) return false;
  if (peer->set_) {
    if (set_ || (peer->set_->Flags() & kSetTaken)) return false;
    set_ = peer->set_;
    set_->Volumes()[volumeHandle_] = this;
    return true;
  }
  if (EnsureSet()->Flags() & kSetTaken) return false;
  peer->set_ = set_;
  set_->Volumes()[peer->volumeHandle_] = peer;
  return true;
}

Common::Error win_snapshot_volume::SetSnapshotHandle(std::uint32_t handle) {
  return EnsureSet()->SetSnapshotHandle(handle);
}

Common::Error win_snapshot_volume::SetVssParams(const std::vector<Fdisk::VssParamRecord>& records,
                                                std::uint32_t value, const std::u16string& text) {
  vss_ = records;
  vssValue_ = value;
  vssText_ = text;
  hasVss_ = true;
  return {};
}

Common::Error win_snapshot_volume::GetInternalPath(std::u16string& path) {
  path.clear();
  if (!set_) return Common::Error(CORVANE_HERE, Msg::Id::SnapInternalPath, Msg::SnapInternalPath);
  char16_t buffer[257] = {};
  const drvgate::Status status = drvgate::sbGetSnapshotDeviceName(set_->Handle(), volumeHandle_, buffer, 256);
  if (status != drvgate::kSuccess) {
    return Fdisk::AddKstatusError(Common::Error(CORVANE_HERE, Msg::Id::SnapInternalPath, Msg::SnapInternalPath), status);
  }
  path.assign(buffer);
  return {};
}

Common::Error win_snapshot_volume::GetVolumeList(std::map<std::uint32_t, Fdisk::SnapshotVolume*>& volumes) {
  if (!set_) return SnapshotVolume::GetVolumeList(volumes);
  volumes.clear();
  // Keyed by holder id here, while the set's own map uses volume handles.
  for (auto& [h, volume] : set_->Volumes()) volumes[volume->HolderId()] = volume;
  return {};
}

Common::Error win_snapshot_volume::GetWriteCounter(std::uint64_t& counter) {
  counter = 0;
  drvgate::VolumeStat stat;
  const drvgate::Status status = drvgate::sbGetVolumeStat(volumeHandle_, &stat);
  if (status != drvgate::kSuccess) {
    return Fdisk::AddKstatusError(Common::Error(CORVANE_HERE, Msg::Id::SnapVolumeStat, Msg::SnapVolumeStat), status);
  }
  counter = stat.writeCounter;
  return {};
}

// Saves sectors of this volume and notes where they are. Both callers hold the set's mutex, which
// protects the index.
Common::Error win_snapshot_volume::WriteToCache(std::uint64_t startSector, const void* buffer, std::uint32_t count,
                                                std::uint32_t flag) {
  win_snapshot_cache* cache = set_ ? set_->Cache() : nullptr;
  if (!cache) return Common::Error(CORVANE_HERE, Msg::Id::SnapCacheUnused, Msg::SnapCacheUnused);
  std::uint64_t offset = 0;
  // The data goes first, so an index entry always points to a complete copy.
  if (Common::Error error = cache->Append(buffer, std::uint64_t{count} * GetSectorSize(), offset); error.HasError()) {
    return error;
  }
  // emplace keeps an existing entry for the same start sector, so the copy saved first stays the
  // valid one.
  cacheIndex_.emplace(startSector, Extent{count, flag, offset});
  return {};
}

// Reads one piece of at most limit sectors and returns the number covered in done, which may be
// smaller. A null buffer only counts sectors. With returnNow set, IoOp passes the error on at
// once; without it, IoOp tries a smaller piece or asks what to do.
Common::Error win_snapshot_volume::ReadChunk(std::uint64_t sector, std::uint8_t* buffer, std::uint64_t limit,
                                             bool zeroFill, std::uint64_t& done, bool& returnNow) {
  const std::uint32_t ss = GetSectorSize();
  done = 0;
  returnNow = false;
  const bool started = (flags_ & kSnapBitmapSet) && (flags_ & kSnapBitmapSupported) && set_;
  if (started) {
    // Blocks saved before they were overwritten come from the cache.
    auto next = cacheIndex_.upper_bound(sector);
    // The extent that could hold the sector is the one before next. With an extent of 8 sectors at
    // 96, sector 100 and limit 16, min(104 - 100, 16) = 4 sectors are read, from 4 sectors into
    // the saved data.
    if (next != cacheIndex_.begin()) {
      auto saved = std::prev(next);
      if (sector < saved->first + saved->second.count) {
        const std::uint64_t n = std::min<std::uint64_t>(saved->first + saved->second.count - sector, limit);
        if (buffer) {
          Common::Error error =
              set_->Cache()->Read(buffer, n * ss, saved->second.offset + (sector - saved->first) * ss);
          if (error.HasError()) {
            returnNow = true;
            return error;
          }
        }
        done = n;
        return {};
      }
    }
    std::uint64_t chunk = limit;
    // Stops short of the next saved extent, whose sectors must come from the cache: from sector
    // 104 with the next extent at 120, at most 16.
    if (next != cacheIndex_.end()) chunk = std::min(chunk, next->first - sector);
    const bool plain = (flags_ & kSnapPlainReads) != 0;
    const std::uint64_t first = firstDataSector_;
    const std::uint64_t block = sectorsPerBlock_;
    // The library hands out whole blocks: a piece of a block is read through
    // the copy buffer.
    bool throughCopy = false;
    std::uint64_t readStart = sector;
    std::uint64_t readCount = chunk;
    if (!plain && block >= 2) {
      // The start lies inside a block. With first 0, 8 sectors a block and sector 13, the block
      // starts at 8, so sectors 8 to 15 are read and at most 3 are returned.
      if (sector > first && (sector - first) % block != 0) {
        const std::uint64_t blockStart = sector - (sector - first) % block;
        chunk = std::min(chunk, blockStart + block - sector);
        if (!buffer) {
          done = chunk;
          return {};
        }
        throughCopy = true;
        readStart = blockStart;
        readCount = block;
      } else {
        const std::uint64_t end = sector + chunk;
        // The start is aligned, or before the data area, but the end is not. From sector 8 with
        // chunk 10 the end 18 is cut to 16, leaving 8 sectors for a direct read. From sector 16
        // with chunk 2 no whole block remains, so block 16 to 23 goes through the copy buffer.
        if (end > first && (end - first) % block != 0) {
          const std::uint64_t cut = end - (end - first) % block;
          if (cut > sector) {
            chunk = cut - sector;
            readCount = chunk;
          } else {
            if (!buffer) {
              done = chunk;
              return {};
            }
            throughCopy = true;
            readStart = sector;
            readCount = block;
          }
        }
      }
    }
    if (throughCopy) {
      // The copy buffer holds at least one block; a block running past the
      // volume's end is read only up to it.
      readCount = std::min<std::uint64_t>(readCount, SectorCount() - std::min(readStart, SectorCount()));
      // A block larger than the copy buffer cannot be read in smaller pieces, so this ends the
      // request at once.
      if (readCount * ss > set_->CopyCapacity() || !set_->CopyBuffer()) {
        returnNow = true;
        return Common::Error(CORVANE_HERE, Msg::Id::SnapReadSnapshot, Msg::SnapReadSnapshot);
      }
    } else if (!buffer) {
      done = chunk;
      return {};
    }
    std::uint8_t* target = throughCopy ? set_->CopyBuffer() : buffer;
    drvgate::ReadRequest request;
    request.buffer = target;
    request.bufferLength = static_cast<std::uint32_t>(readCount * ss);
    request.startSector = readStart;
    request.sectorCount = static_cast<std::uint32_t>(readCount);
    request.requestFlags = (!plain ? drvgate::kReadKeep : 0) | (zeroFill ? drvgate::kReadZeroFill : 0);
    request.volume = volumeHandle_;
    const drvgate::Status status = drvgate::sbRead(set_->Handle(), &request);
    // A CRC status without zero filling is not counted here; it is returned further down with
    // returnNow false, so that IoOp can narrow the piece. With zero filling requested, even a CRC
    // status is final.
    const bool failed = (status != drvgate::kSuccess && status != kCrcStatus) || (status == kCrcStatus && zeroFill) ||
                        (status == drvgate::kSuccess && request.sectorsRead == 0);
    if (failed) {
      returnNow = true;
      // If the copy thread has failed, its error is the one to report.
      if (Common::Error copyError = set_->CopyError(); copyError.HasError()) return copyError;
      return Fdisk::AddKstatusError(Common::Error(CORVANE_HERE, Msg::Id::SnapReadSnapshot, Msg::SnapReadSnapshot), status);
    }
    // The library marks data that has to be kept. It goes into the cache with the start of the
    // whole read, not of the requested part, so later reads find the full block there.
    if ((request.requestFlags & drvgate::kReadKeep) && (request.resultFlags & drvgate::kReadResultOld)) {
      if (Common::Error error = WriteToCache(readStart, target, request.sectorsRead, 0); error.HasError()) {
        returnNow = true;
        return error;
      }
    }
    if (status == kCrcStatus) {
      return Fdisk::AddKstatusError(Common::Error(CORVANE_HERE, Msg::Id::SnapReadSnapshot, Msg::SnapReadSnapshot), status);
    }
    // Takes the requested part out of the block: for sector 13 in a block read from 8, copying
    // begins 5 sectors in.
    if (throughCopy) std::memcpy(buffer, target + (sector - readStart) * ss, chunk * ss);
    done = chunk;
    return {};
  }

  if (!buffer) {
    done = limit;
    return {};
  }
  // A snapshot taken without a bitmap is read through its handle below even before SetBitmap. If
  // neither is the case, the live volume is read directly.
  const bool takenPlain = set_ && (set_->Flags() & kSetTaken) && !(set_->Flags() & kSetBitmapMode);
  if (!(flags_ & kSnapBitmapSet) && !takenPlain) {
    const drvgate::Status status = drvgate::sbReadVolume(volumeHandle_, sector, limit, buffer);
    if (status != drvgate::kSuccess) {
      if (!zeroFill) {
        return Fdisk::AddKstatusError(Common::Error(CORVANE_HERE, Msg::Id::SnapReadVolume, Msg::SnapReadVolume), status);
      }
      std::memset(buffer, 0, limit * ss);
    }
    done = limit;
    return {};
  }
  drvgate::ReadRequest request;
  request.buffer = buffer;
  request.bufferLength = static_cast<std::uint32_t>(limit * ss);
  request.startSector = sector;
  request.sectorCount = static_cast<std::uint32_t>(limit);
  request.volume = volumeHandle_;
  const drvgate::Status status = drvgate::sbRead(set_ ? set_->Handle() : 0, &request);
  if (status != drvgate::kSuccess) {
    if (zeroFill) {
      std::memset(buffer, 0, limit * ss);
      done = limit;
      return {};
    }
    if (flags_ & kSnapBitmapSupported) {
      return Fdisk::AddKstatusError(Common::Error(CORVANE_HERE, Msg::Id::SnapReadSnapshot, Msg::SnapReadSnapshot), status);
    }
    std::u16string path;
    // If the snapshot no longer has a device name it is reported as canceled, and smaller pieces
    // or further attempts would not help.
    if (GetInternalPath(path).HasError()) {
      returnNow = true;
      return Fdisk::AddKstatusError(Common::Error(CORVANE_HERE, Msg::Id::SnapCanceled, Msg::SnapCanceled), status);
    }
    return Fdisk::AddKstatusError(Common::Error(CORVANE_HERE, Msg::Id::SnapReadVssLogs, Msg::SnapReadVssLogs), status);
  }
  done = limit;
  return {};
}

// Splits a read into pieces for ReadChunk and handles their errors. A failing large piece is first
// repeated at block size, and only a failure at that size leads to a question. The piece size then
// stays small for the rest of the request, unless all errors are to be ignored.
Common::Error win_snapshot_volume::IoOp(std::uint32_t op, std::uint64_t firstSector, void* buffer,
                                        std::uint64_t count) {
  if (op != Fdisk::kIoRead) return Common::Error(CORVANE_HERE, Msg::Id::SnapReadOnly, Msg::SnapReadOnly);
  if (count == 0) return {};
  // A request must lie inside the volume; the library transfers are 32-bit.
  if (firstSector > SectorCount() || count > SectorCount() - firstSector) {
    return Common::Error(CORVANE_HERE, Msg::Id::SnapReadVolume, Msg::SnapReadVolume);
  }
  // Keeps the set alive during the read. It is declared before lock, so the lock is released
  // before the set can be destroyed with its mutex.
  std::shared_ptr<win_snapshot_core> set = set_;
  std::unique_lock<std::recursive_mutex> lock;
  if (set) lock = std::unique_lock<std::recursive_mutex>(set->Mutex());
  const std::uint32_t ss = GetSectorSize();
  const std::uint64_t block = std::max<std::uint32_t>(sectorsPerBlock_, 1);
  constexpr std::uint64_t kMaxChunk = 0x10000;  // sectors per library transfer
  auto* out = static_cast<std::uint8_t*>(buffer);
  std::uint64_t sector = firstSector;
  std::uint64_t remaining = count;
  std::uint64_t limit = std::min(remaining, kMaxChunk);
  // At the start, zero filling is on only if the piece fits in one block; a larger piece first has
  // to fail and shrink, so that one bad spot does not blank up to 65536 sectors.
  bool zeroFill = (flags_ & kSnapZeroFill) && limit <= block;
  while (remaining > 0) {
    std::uint64_t done = 0;
    bool returnNow = false;
    Common::Error error = ReadChunk(sector, out, limit, zeroFill, done, returnNow);
    if (error.HasError()) {
      if (returnNow) return error;
      if (limit > block) {
        limit = block;
        zeroFill = (flags_ & kSnapZeroFill) != 0;
        continue;
      }
      switch (AskIoError(sector, error)) {
        // Stored on the volume, so later requests fill with zeros as well and do not ask again.
        case kIoErrorIgnoreAll:
          flags_ |= kSnapZeroFill;
          limit = std::min(remaining, kMaxChunk);
          zeroFill = true;
          continue;
        // Fills only the current piece: after it succeeds, zeroFill is worked out again from the
        // volume's flag.
        case 2:
          zeroFill = true;
          continue;
        case kIoErrorRetry:
          continue;
        default:
          return error;
      }
    }
    // A success that covers no sectors would repeat the same piece forever.
    if (done == 0) return Common::Error(CORVANE_HERE, Msg::Id::SnapReadSnapshot, Msg::SnapReadSnapshot);
    sector += done;
    if (out) out += done * ss;
    remaining -= done;
    limit = std::min({limit, remaining, kMaxChunk});
    if (limit == 0) limit = std::min(remaining, kMaxChunk);
    zeroFill = (flags_ & kSnapZeroFill) && limit <= block;
  }
  return {};
}
