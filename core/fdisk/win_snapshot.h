// Snapshots of the running system's volumes through the disk access library:
// the snapshot set shared by the volumes of one snapshot, the snapshot volume
// that serves reads of the frozen image, and the process-wide temporary-file
// cache that keeps old block contents in bitmap mode.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/common/error.h"
#include "core/fdisk/ver2/snapshot_volume.h"
#include "core/platform/drvgate/drvgate.h"

class win_vol_handler;
class win_snapshot_volume;

// The temporary file that keeps old contents of snapshot blocks: a log that
// grows by appends; where each block lies is kept by the volume that saved it.
// The file has no name on disk (O_TMPFILE, or mkstemp and unlink), so nothing
// can open it from outside and it vanishes with its descriptor.
class win_snapshot_cache {
 public:
  // The process-wide cache, made on first use; one reference for the caller.
  static win_snapshot_cache* Obtain();
  void Release();
  // Takes the folder (the local computer's setting or the temporary folder)
  // and the volume that holds it.
  Common::Error Prepare();
  // Creates the file now when a reserved size is configured; grows a shorter
  // file to it.
  Common::Error Reserve();
  Common::Error Append(const void* data, std::uint64_t bytes, std::uint64_t& offset);
  Common::Error Read(void* destination, std::uint64_t bytes, std::uint64_t offset);

  std::uint32_t VolumeNumber() const { return volumeNumber_; }
  bool HasFile() const { return fd_ >= 0; }
  const std::string& Folder() const { return folder_; }
  std::uint64_t BytesWritten() const { return written_; }
  // The process-wide cache when it exists (tests).
  static win_snapshot_cache* Current();

 private:
  win_snapshot_cache() = default;
  ~win_snapshot_cache();
  Common::Error CreateFileLocked();

  std::mutex mutex_;
  std::uint32_t refCount_ = 1;
  std::string folder_;
  std::uint64_t reserved_ = 0;
  std::uint32_t volumeNumber_ = 0;
  int fd_ = -1;
  std::uint64_t written_ = 0;
};

// Flags of a snapshot set.
enum SnapshotSetFlags : std::uint32_t {
  kSetCreated = 0x01,
  kSetLocked = 0x02,
  kSetStopCopy = 0x04,
  kSetBeginReported = 0x08,
  kSetTaken = 0x10,
  kSetStarted = 0x20,
  kSetBitmapMode = 0x40,
};

// Flags of a snapshot volume (and the control flags that set them).
enum SnapshotVolumeFlags : std::uint32_t {
  kSnapControlLock = 0x02,
  kSnapControlBegin = 0x10,
  kSnapPlainReads = 0x40,
  kSnapMustAddWithOptions = 0x400,
  kSnapControlLeave = 0x800,
  kSnapControlClose = 0x8000,
  kSnapExt2Bitmap = 0x10000000,  // the snapshot collects ext used-block bitmaps
  kSnapZeroFill = 0x20000000,
  kSnapBitmapSupported = 0x40000000,
  kSnapBitmapSet = 0x80000000,
};

class win_snapshot_core {
 public:
  win_snapshot_core() = default;
  ~win_snapshot_core();
  win_snapshot_core(const win_snapshot_core&) = delete;
  win_snapshot_core& operator=(const win_snapshot_core&) = delete;

  Common::Error Lock(std::uint32_t controlFlags);
  Common::Error SetSnapshotHandle(drvgate::Handle handle);
  Common::Error SnapStart();
  Common::Error GetNextSector(Fdisk::SnapshotVolume*& volume, std::uint64_t& sector);
  void Close();
  void ReportBegin();
  void ReportEnd();

  std::uint32_t Flags() const { return flags_; }
  drvgate::Handle Handle() const { return handle_; }
  std::map<drvgate::Handle, win_snapshot_volume*>& Volumes() { return volumes_; }
  std::recursive_mutex& Mutex() { return mutex_; }
  win_snapshot_cache* Cache() const { return cache_; }
  // The error that stopped the copy thread (empty while it has not failed).
  Common::Error CopyError();
  std::uint8_t* CopyBuffer() { return copyBuffer_; }
  std::uint32_t CopyCapacity() const { return copyCapacity_; }

 private:
  Common::Error CallSbCreateSnapshot();
  Common::Error AppendVolumesToSnapshot();
  Common::Error CheckSupportBitmap();
  Common::Error PrepareCache();
  Common::Error CallSbLock(drvgate::VssStatus& vss);
  Common::Error LockOnce(drvgate::VssStatus& vss);
  void CopyThread();
  Common::Error VssReason(Common::Error error, drvgate::Status status, drvgate::VssStatus& vss);

  std::atomic<std::uint32_t> flags_{0};
  drvgate::Handle handle_ = 0;
  std::recursive_mutex mutex_;
  std::uint32_t startCount_ = 0;
  std::map<drvgate::Handle, win_snapshot_volume*> volumes_;
  std::vector<std::uint8_t> copyRaw_;
  std::uint8_t* copyBuffer_ = nullptr;
  std::uint32_t copyCapacity_ = 65536;
  drvgate::SnapshotEvent* event_ = nullptr;
  win_snapshot_cache* cache_ = nullptr;
  std::mutex copyErrorMutex_;
  Common::Error copyError_;
  std::thread copyThread_;
};

// The record the snapshot lock hook receives when a VSS snapshot failed in a
// way that may pass when tried again.
struct SnapshotRetryRecord {
  Common::Error error;
  std::uint32_t waitMilliseconds = 600000;
  struct Writer {
    Common::Error error;
    std::u16string name;
    std::u16string classId;
  };
  std::vector<Writer> writers;
};

class win_snapshot_volume : public Fdisk::real_snapshot_volume {
 public:
  explicit win_snapshot_volume(win_vol_handler* volume);
  ~win_snapshot_volume() override;

  Common::Error IoOp(std::uint32_t op, std::uint64_t firstSector, void* buffer, std::uint64_t count) override;
  Common::Error Control(std::uint32_t flags) override;
  Common::Error SetBitmap(std::uint64_t firstDataSector, std::uint32_t sectorsPerBlock, std::uint64_t bitCount,
                          const std::uint8_t* bitmap) override;
  Common::Error GetNextSector(Fdisk::SnapshotVolume*& volume, std::uint64_t& sector) override;
  bool IsBitmapSupported() override { return (flags_ & kSnapBitmapSupported) != 0; }
  bool CanCollectExt2Bitmap() override { return (flags_ & kSnapExt2Bitmap) != 0; }
  // Reads the block bitmaps through the snapshot, as they were when it was taken.
  Common::Error CollectExt2Bitmap(const Fdisk::Ext2BitmapRequest& request) override {
    return Fdisk::CollectExt2BitmapFrom(*this, request);
  }
  std::uint32_t GetBlockSectors() override { return sectorsPerBlock_; }
  Common::Error GetOpenFiles(std::vector<std::uint64_t>& ids) override;
  Common::Error GetOpenFileNames(std::u16string& names) override;
  const void* GetOwner() override;
  bool JoinSnapshot(Fdisk::SnapshotVolume* other) override;
  Common::Error SetSnapshotHandle(std::uint32_t handle) override;
  std::uint32_t GetSnapshotHandle() override { return set_ ? set_->Handle() : 0; }
  Common::Error SetVssParams(const std::vector<Fdisk::VssParamRecord>& records, std::uint32_t value,
                             const std::u16string& text) override;
  Common::Error GetInternalPath(std::u16string& path) override;
  Common::Error GetVolumeList(std::map<std::uint32_t, Fdisk::SnapshotVolume*>& volumes) override;
  Common::Error GetWriteCounter(std::uint64_t& counter) override;
  Common::Error WriteToCache(std::uint64_t startSector, const void* buffer, std::uint32_t count, std::uint32_t flag);

  drvgate::Handle VolumeHandle() const { return volumeHandle_; }
  std::uint32_t VolumeNumber() const { return volumeNumber_; }
  std::uint32_t& FlagWord() { return flags_; }
  std::uint64_t FirstDataSector() const { return firstDataSector_; }
  const std::u16string& DisplayName() const { return displayName_; }
  bool HasVss() const { return hasVss_; }
  const std::vector<Fdisk::VssParamRecord>& VssRecords() const { return vss_; }
  std::uint32_t VssValue() const { return vssValue_; }
  std::shared_ptr<win_snapshot_core>& Set() { return set_; }
  std::size_t CachedExtents() const { return cacheIndex_.size(); }

 private:
  struct Extent {
    std::uint32_t count = 0;
    std::uint32_t flag = 0;
    std::uint64_t offset = 0;
  };
  std::shared_ptr<win_snapshot_core>& EnsureSet();
  Common::Error ReadChunk(std::uint64_t sector, std::uint8_t* buffer, std::uint64_t limit, bool zeroFill,
                          std::uint64_t& done, bool& returnNow);

  std::uint32_t volumeNumber_ = 0;
  drvgate::Handle volumeHandle_ = 0;
  std::uint32_t flags_ = 0;
  std::uint64_t firstDataSector_ = 0;
  std::uint32_t sectorsPerBlock_ = 1;
  std::shared_ptr<win_snapshot_core> set_;
  std::vector<Fdisk::VssParamRecord> vss_;
  std::uint32_t vssValue_ = 0;
  bool hasVss_ = false;
  std::u16string vssText_;
  std::u16string displayName_;
  std::map<std::uint64_t, Extent> cacheIndex_;
};
