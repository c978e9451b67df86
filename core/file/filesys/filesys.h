// The base of the engine's own file-system drivers: a driver bound to a range
// of sectors of one sector device, with a shared cache of sector buffers,
// uncached transfers that stay coherent with that cache, the one-time write
// test before the first change, an optional journal-replay view of the
// device, and the cache of directory objects and resolved paths. Drivers
// raise Common::Error; the adapters that hand their objects out as files,
// directories and iterators (filesys_objects.h) catch and record them.
//
// Sector numbers inside a driver count from the volume's first sector; only
// this base adds `startSector`.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/error.h"
#include "core/common/sync.h"
#include "core/file/backup.h"
#include "core/file/dir.h"
#include "core/file/filesys/lru_list.h"
#include "core/include/fdisk/ver2/simpdisk.h"

// What restoring a file or a directory writes into: the chunks of its
// backup, in order.
class file_restore_object {
 public:
  virtual ~file_restore_object() = default;
  // Bytes taken.
  virtual std::uint32_t Write(std::uint32_t kind, const void* data, std::uint32_t length) = 0;
};

// An intrusive count, changed atomically. Its owner decides what a count of
// zero means: drivers are released by their mount handler, directory objects
// stay cached.
class ReferenceCount {
 public:
  ReferenceCount() = default;
  ReferenceCount(const ReferenceCount&) = delete;
  ReferenceCount& operator=(const ReferenceCount&) = delete;
  virtual ~ReferenceCount() = default;

  void AddReference() noexcept { count_.fetch_add(1, std::memory_order_relaxed); }
  // The count after the decrement.
  std::int32_t DropReference() noexcept { return count_.fetch_sub(1, std::memory_order_acq_rel) - 1; }
  std::int32_t ReferenceCountValue() const noexcept { return count_.load(std::memory_order_acquire); }

 private:
  std::atomic<std::int32_t> count_{0};
};

// What the destructor of a driver does with its device; the mounter sets them.
namespace HandlerFlags {
inline constexpr std::uint32_t kUnlockOnClose = 1;
inline constexpr std::uint32_t kDeleteDevice = 2;
inline constexpr std::uint32_t kNotifyAfterWrite = 4;
// The device is a partition image that translates volume sectors to its
// medium and takes read-ahead advice and reads bound to a read context.
inline constexpr std::uint32_t kTranslatingDevice = 8;
}  // namespace HandlerFlags

// The volume behind a mounted driver, as the mounter knows it: the driver
// itself does not see the disk model. Called once from the destructor.
class VolumeControl {
 public:
  virtual ~VolumeControl() = default;
  // The range [start, start + count) of the device has changed.
  virtual void Notify(std::uint64_t startSector, std::uint64_t sectorCount) = 0;
  // Gives up the exclusive lock the mounter took.
  [[nodiscard]] virtual Common::Error Unlock() = 0;
};

// A read bound to a context of a partition image; Wait gives its outcome.
class ImageReadContext {
 public:
  virtual ~ImageReadContext() = default;
  [[nodiscard]] virtual Common::Error Wait() = 0;
};

// What a driver asks of a device that translates sectors (an archive's or a
// snapshot's partition image). Such a device also is an Fdisk::SimpleDisk; the
// driver finds this interface on it when kTranslatingDevice is set.
class PartitionImageAccess {
 public:
  virtual ~PartitionImageAccess() = default;
  // The sector of the underlying medium that holds a volume sector.
  virtual std::uint64_t TranslateSector(std::uint64_t sector) = 0;
  // How many sectors from `sector` on the image will read ahead (0 = none).
  virtual std::uint64_t AdviseRead(std::uint64_t sector, std::uint64_t count) = 0;
  // A new context for one read, or null when the image reads synchronously.
  virtual std::unique_ptr<ImageReadContext> CreateReadContext() = 0;
  // Reads whole sectors; with a context the read may complete later, at Wait.
  [[nodiscard]] virtual Common::Error ReadWithContext(std::uint64_t sector, std::uint64_t count, void* buffer,
                                                      ImageReadContext* context) = 0;
};

// A device in which the journal of the volume's file system is replayed.
// Commit writes the replayed blocks to the device below it.
class JournalReplayView : public Fdisk::SimpleDisk {
 public:
  [[nodiscard]] virtual Common::Error Commit() = 0;
};

// What VirtualJournalReplay asks the resizer layer for: the volume, and the
// file-system kinds (bit n = kind n) whose journal may be replayed.
struct JournalReplayRequest {
  Fdisk::SimpleDisk* disk = nullptr;
  std::uint64_t startSector = 0;
  std::uint64_t sectorCount = 0;
  std::uint32_t kindMask = 0;
};
// The resizer layer installs the opener of journal-replay views (it sits above
// the drivers). Without one, replay is not available.
using JournalReplayOpener = Common::Error (*)(const JournalReplayRequest& request,
                                              std::unique_ptr<JournalReplayView>& view);
void SetJournalReplayOpener(JournalReplayOpener opener);

// Runs one call into a driver the way every adapter entry does: an engine
// error raised inside is returned, and an allocation that fails becomes
// 0x40006 "Not enough memory to complete the operation.". It is a scope of
// its own on the calling thread; nothing process-wide is swapped, so the
// second thread of a copy is not disturbed.
class ScopedNewHandler {
 public:
  template <typename F>
  [[nodiscard]] static Common::Error Run(F&& call) noexcept {
    try {
      call();
      return {};
    } catch (const Common::Error& e) {
      return e;
    } catch (const std::bad_alloc&) {
      return OutOfMemory();
    }
  }
  static Common::Error OutOfMemory() noexcept;
};

// What the mount map keeps per mounted volume.
class FileSystemMountHandler : public ReferenceCount {
 public:
  // Identity of the volume in the mount map (its partition holder's id); 0
  // for a handler outside the map.
  std::uintptr_t key = 0;
  std::uint32_t handlerFlags = 0;

  virtual void Flush() {}
  // New objects owned by the caller (null with the error recorded elsewhere).
  virtual i_dir* OpenRootDirectory() = 0;
  virtual i_dir* OpenDirectory(const char16_t* path) = 0;

  // Drops one reference; at zero a handler outside the map deletes itself and
  // one in the map goes to the map's release (installed by the mounter).
  void Release() noexcept;
  using MapRelease = void (*)(FileSystemMountHandler* handler);
  static void SetMapRelease(MapRelease release);
};

class FileSystemDriver : public FileSystemMountHandler {
 public:
  class FileSystemCache;
  class Buffer;
  class DirectoryObject;
  class FileObject;
  class ReadOnlyDirectory;
  class ReadOnlyFile;
  class IteratorObject;
  class BackupObject;
  class FileReference;
  class IteratorBase;
  class IteratorReference;
  class RootSelfIterator;
  class DirectoryHold;
  struct BufferHeader;

  // Per cache key, the bytes of cached buffers above which the least recently
  // released ones are freed.
  static constexpr std::uint64_t kCacheBudget = 0x400000;
  // Bytes charged per buffer beyond its sectors' room: the header allowance.
  static constexpr std::uint64_t kBufferHeaderAllowance = 39;
  // The path cache is emptied once it holds more entries than this.
  static constexpr std::size_t kPathCacheLimit = 256;
  // Unreferenced directory objects are dropped while more than this live.
  static constexpr std::uint32_t kDirectoryLimit = 8;

  // Binds the driver to [startSector, startSector + sectorCount) of `device`
  // and joins the cache of `cacheKey`. A driver's own constructor throws when
  // the volume is not its file system.
  FileSystemDriver(Fdisk::SimpleDisk* device, std::uint64_t startSector, std::uint64_t sectorCount,
                   std::uint32_t cacheKey);
  ~FileSystemDriver() override;

  // --- what every driver supplies or may change ---
  // Writes back everything pending: the files open for writing, then the dirty
  // buffers. A write-back that failed (now or earlier) raises 0x40003.
  void Flush() override;
  virtual void GetSizes(std::uint64_t* total, std::uint64_t* free, std::uint64_t* available) = 0;
  virtual void GetVolumeLabel(char16_t* buffer, std::uint32_t size) = 0;
  virtual int CompareNames(const file_identifier* a, const file_identifier* b) = 0;
  // Upper-cases a name in place for drivers whose names ignore case.
  virtual void UpcaseName(std::u16string& name);
  // Driver control codes: "DMNT" (Flush); others raise 0x4000E.
  virtual void IOCTL(ControlBlock* control);
  virtual bool SupportsBackup() { return false; }
  virtual bool SupportsRestore() { return false; }
  // Called once before the first change of the volume; commits and drops an
  // installed journal-replay view.
  virtual void PrepareToWrite();
  virtual DirectoryObject* OpenDirById(std::uint64_t id) = 0;
  virtual const char* FSType() = 0;
  // Zero bytes kept after the data of every buffer.
  virtual std::uint32_t BufferTailSize() { return 0; }
  // Writes back the dirty buffers in ascending sector order; the caller holds
  // bufferLock. A failing buffer stays dirty and its error is kept.
  virtual void FlushBuffers();
  virtual std::uint64_t RootDirectoryId() = 0;

  // --- buffers ---
  // The cached buffer at `sector`, or a new one of `count` sectors read from
  // the device (not read with noRead; its data is then the caller's to fill).
  Buffer GetBuffer(std::uint64_t sector, std::uint64_t count, bool noRead = false);
  // Writes one buffer back; a failure leaves it dirty and is returned.
  [[nodiscard]] Common::Error WriteBuffer(BufferHeader* header);
  // Drops the unreferenced buffer at `sector` without writing it.
  void ReleaseCachedRange(std::uint64_t sector);
  // Writes back the dirty buffers that start at `first` or later, up to and
  // including the first buffer that starts at or after `last`. Every one is
  // tried; the first failure is returned (each stays dirty and is kept for
  // Flush).
  [[nodiscard]] Common::Error WriteBuffersBetween(std::uint64_t first, std::uint64_t last);

  // --- uncached transfers ---
  // Reads into any destination; blockSectors is the driver's block size (a
  // power of two) and blockOrigin the sector its blocks count from.
  void ReadNoCache(void* destination, std::uint64_t sector, std::uint64_t count, std::uint64_t blockSectors,
                   std::uint64_t blockOrigin, ImageReadContext* context = nullptr);
  // Reads into a destination aligned to the sector size; cached data wins.
  void ReadNoCacheAligned(void* destination, std::uint64_t sector, std::uint64_t count,
                          ImageReadContext* context = nullptr);
  // Writes; where a cached buffer covers a sector, the buffer takes the data.
  void WriteNoCache(const void* source, std::uint64_t sector, std::uint64_t count);
  // Sectors from `sector` on that are cached or that the image reads ahead.
  std::uint64_t AdviseReadAhead(std::uint64_t sector, std::uint64_t count);
  // Installs a journal-replay view of the volume for the given kinds.
  void VirtualJournalReplay(std::uint32_t kindMask);

  // --- directory and path cache (callers hold objectLock) ---
  DirectoryObject* GetDirectory(std::uint64_t id);
  DirectoryObject* OpenPath(std::u16string_view path);
  void ClearPathCache() { pathCache_.clear(); }
  void ClearObjectMap();

  // --- backup and restore of one entry (the caller holds objectLock) ---
  // Turns the entry's backup producer (the directory itself when entry is
  // null) into a sequence of chunks of the request's writer.
  void Backup(DirectoryObject* dir, IteratorObject* entry, const backup_request& request);
  // Creates the named entry from the request's chunk sequence: a directory
  // when the first chunk carries the directory attribute, else a file.
  void Restore(DirectoryObject* dir, const std::u16string& name, const restore_request& request);
  // What the first chunk of a restore writes into, for callers that feed
  // chunks themselves; it holds a restored file open until it goes.
  std::unique_ptr<file_restore_object> CreateRestoreTarget(DirectoryObject* dir, const std::u16string& name,
                                                           bool isDirectory, std::uint32_t flags);
  // Bytes a backup keeps queued while its producer stays in one chunk kind.
  static constexpr std::uint64_t kBackupQueueBytes = 0x800000;
  static constexpr std::uint32_t kRestoreBufferBytes = 0x40000;

  // --- path operations (each takes objectLock itself) ---
  // Renames or moves an entry; an existing file of the new name is replaced.
  void Rename(std::u16string_view oldPath, std::u16string_view newPath);
  // Removes an empty directory that nobody uses.
  void RemoveDir(std::u16string_view path);
  void CreateHardLink(std::u16string_view path, std::u16string_view newPath);
  void CreateSymLink(std::u16string_view path, std::u16string_view target);
  // The text before the last '/' ("/" for an entry of the root; empty when
  // there is no '/'), and the text after it.
  static std::u16string ParentOf(std::u16string_view path);
  static std::u16string LeafOf(std::u16string_view path);

  // --- facts ---
  std::uint32_t SectorSize() const { return sectorSize_; }
  std::uint64_t SectorCount() const { return sectorCount_; }
  std::uint64_t StartSector() const { return startSector_; }
  bool Written() const { return written_.load(); }
  Fdisk::SimpleDisk* Device() const { return device_; }
  Fdisk::SimpleDisk* BaseDevice() const { return baseDevice_; }
  // The partition image behind a translating device, else null.
  PartitionImageAccess* ImageAccess() const;
  void SetVolumeControl(std::unique_ptr<VolumeControl> control) { volumeControl_ = std::move(control); }
  Common::CriticalSection& ObjectLock() { return objectLock_; }

  // --- inspection for tests and diagnostics ---
  std::size_t CachedBufferCount();
  bool IsCached(std::uint64_t sector);
  // Bytes charged to this driver's cache (all drivers that share its key).
  std::uint64_t CacheBytes() const;
  const FileSystemCache* SharedCache() const { return cache_; }
  // Number of caches alive in the process.
  static std::size_t CacheCount();
  std::size_t PathCacheSize() const { return pathCache_.size(); }
  bool PathCached(const std::u16string& key) const { return pathCache_.count(key) != 0; }
  std::uint32_t DirectoryCount() const { return directoryCount_; }
  bool DirectoryCached(std::uint64_t id) const { return directories_.count(id) != 0; }

  // The file objects open for writing, most recently listed first (the file
  // adapter keeps the list).
  const LruList<FileObject>& Writers() const { return writers_; }

 protected:
  // The cached buffers by start sector, for a driver's own FlushBuffers (the
  // caller holds bufferLock, as FlushBuffers' callers do).
  const std::map<std::uint64_t, BufferHeader*>& CachedBuffers() const { return buffers_; }
  // Writes a buffer's data at another sector of the volume (a mirror copy);
  // the buffer keeps its dirty flag. A failure is kept for Flush and returned.
  [[nodiscard]] Common::Error WriteBufferAt(const BufferHeader* header, std::uint64_t sector);

 private:
  friend class Buffer;
  friend class DirectoryObject;
  friend class FileReference;

  void ReleaseBuffer(BufferHeader* header);
  void FreeBufferLocked(BufferHeader* header);
  // Drops the other buffers over [sector, sector + moving's count) before
  // `moving` is re-keyed there; the caller holds the cache's lock and
  // bufferLock.
  void ClearForMove(const BufferHeader* moving, std::uint64_t sector);
  void Trim();
  void WriteTest(const BufferHeader& header, const Common::ErrorLocation& where);
  void NoteWriteFailure(const Common::Error& error);
  void CheckRange(std::uint64_t sector, std::uint64_t count, bool write, const Common::ErrorLocation& where) const;
  BufferHeader* FindCovering(std::uint64_t sector);
  std::uint64_t DistanceToNextBuffer(std::uint64_t sector, std::uint64_t count);
  void RunFlushBuffers();
  void RenameFile(DirectoryObject* from, const std::u16string& oldLeaf, DirectoryObject* to,
                  const std::u16string& newLeaf);
  // Takes a directory object out of `directories` (it stays alive).
  void ForgetDirectory(DirectoryObject* object);

  std::uint64_t sectorCount_;
  std::uint32_t sectorSize_;
  std::map<std::uint64_t, BufferHeader*> buffers_;
  Fdisk::SimpleDisk* device_;
  Fdisk::SimpleDisk* baseDevice_;
  std::unique_ptr<JournalReplayView> replayView_;
  std::uint64_t startSector_;
  std::atomic<bool> written_{false};
  std::map<std::uint64_t, DirectoryObject*> directories_;
  std::map<std::u16string, std::uint64_t> pathCache_;
  Common::CriticalSection objectLock_;
  Common::CriticalSection bufferLock_;
  std::uint32_t directoryCount_ = 0;
  bool flushing_ = false;
  LruList<DirectoryObject> directoryList_;
  LruList<FileObject> writers_;
  FileSystemCache* cache_ = nullptr;
  // The first write-back that failed and was not reported yet.
  Common::Error writeFailure_;
  std::unique_ptr<VolumeControl> volumeControl_;
};

// Header of a cached buffer; the data lies in a block of its own, aligned to
// the sector size and followed by the zeroed tail.
struct FileSystemDriver::BufferHeader : LruLink<BufferHeader> {
  std::atomic<std::uint32_t> refCount{0};
  bool dirty = false;
  bool fromDevice = false;  // the data was read from the device, not left to the caller
  FileSystemDriver* driver = nullptr;
  std::uint64_t sector = 0;
  std::uint32_t count = 0;
  std::uint64_t charge = 0;
  std::uint8_t* data = nullptr;
  std::size_t dataBytes = 0;  // count × sectorSize + tail
};

// A handle on a cached buffer: copying adds a reference, destroying or
// reassigning drops one.
class FileSystemDriver::Buffer {
 public:
  Buffer() = default;
  explicit Buffer(BufferHeader* header) : header_(header) {}
  Buffer(const Buffer& other);
  Buffer(Buffer&& other) noexcept : header_(other.header_) { other.header_ = nullptr; }
  Buffer& operator=(const Buffer& other);
  Buffer& operator=(Buffer&& other) noexcept;
  ~Buffer() { Reset(); }

  explicit operator bool() const { return header_ != nullptr; }
  std::uint8_t* Data() const { return header_->data; }
  // The buffer's sectors (without the tail).
  std::span<std::uint8_t> Bytes() const {
    return {header_->data, std::size_t{header_->count} * header_->driver->SectorSize()};
  }
  std::uint64_t Sector() const { return header_->sector; }
  std::uint32_t Count() const { return header_->count; }
  bool Dirty() const { return header_->dirty; }
  void SetDirty() { header_->dirty = true; }
  BufferHeader* Header() const { return header_; }

  // Before the driver changes the data: the one-time write test of the volume.
  void PrepareToWrite();
  // The buffer now stands for `sector` and is dirty. Other buffers over the
  // destination's sectors are dropped (a dirty one that reaches outside it is
  // written back first); one still in use refuses the move with 0x40003.
  void Move(std::uint64_t sector);
  void Reset();

 private:
  BufferHeader* header_ = nullptr;
};

// One memory budget shared by every driver built with the same key.
class FileSystemDriver::FileSystemCache : public ReferenceCount {
 public:
  explicit FileSystemCache(std::uint32_t cacheKey) : key(cacheKey) {}
  const std::uint32_t key;
  std::uint64_t totalBytes = 0;
  LruList<BufferHeader> lru;  // least recently used first
  Common::CriticalSection lock;
};


// A directory of the volume, cached by id (id 0 is the root). Its count says
// who uses it (adapters, iterators, pending operations); an unused one stays
// cached until the directory cache drops it. Operations the driver does not
// support raise 0x4000E.
class FileSystemDriver::DirectoryObject : public ReferenceCount, public LruLink<DirectoryObject> {
 public:
  explicit DirectoryObject(FileSystemDriver* owner);
  ~DirectoryObject() override;

  FileSystemDriver* driver;
  std::uint64_t id = 0;

  // Iterators stand on their entry; the one over all entries is null for an
  // empty directory. New objects belong to the caller.
  virtual IteratorObject* GetIterator(const file_identifier* entry) = 0;
  virtual IteratorObject* GetIterator(const std::u16string& name) = 0;
  virtual IteratorObject* GetIterator() = 0;
  // The id of a subdirectory; 0x40007 when there is none of that name.
  virtual std::uint64_t FindSubdir(const std::u16string& name) = 0;
  virtual FileObject* Open(const file_identifier* entry) = 0;
  virtual FileObject* Open(IteratorObject* entry) = 0;
  virtual FileObject* Open(const std::u16string& name) = 0;
  virtual FileObject* Create(const std::u16string& name) = 0;
  virtual void Remove(const std::u16string& name) = 0;
  virtual void RemoveDir(const std::u16string& name) = 0;
  // 0x40013 when the name exists.
  virtual void CreateDir(const std::u16string& name) = 0;
  // 0x40013 when the new name exists in the target.
  virtual void Rename(const std::u16string& name, DirectoryObject* target, const std::u16string& newName) = 0;
  virtual void CreateHardLink(const std::u16string& name, DirectoryObject* target,
                              const std::u16string& newName) = 0;
  virtual void CreateSymLink(const std::u16string& name, const std::u16string& target) = 0;
  virtual void SetDOSAttributes(const std::u16string& name, std::uint32_t attributes) = 0;
  virtual void GetReparsePoint(const std::u16string& name, std::u16string& target);
  // The entry's reparse data as stored, copied into `buffer`: its byte count.
  // 0x4000E where the file system keeps none.
  virtual std::size_t GetReparseData(const std::u16string& name, std::span<std::uint8_t> buffer);
  virtual void SetRawSecurity(const std::u16string& name, std::span<const std::uint8_t> security);
  virtual void SetUnixPermissions(const std::u16string& name, std::uint32_t permissions);
  virtual void SetUnixOwner(const std::u16string& name, std::uint32_t owner, std::uint32_t group);
  // The extended attributes of `from` given to `to` (which has none), both
  // entries of this directory.
  virtual void CopyExtendedAttributes(const std::u16string& from, const std::u16string& to);
  // Times in milliseconds since 1970 (0 leaves one unchanged).
  virtual void SetTime(const std::u16string& name, std::int64_t modification, std::int64_t creation,
                       std::int64_t access);
  virtual void CreateDeviceNode(const std::u16string& name, std::uint32_t type, std::uint32_t mode,
                                std::uint32_t major, std::uint32_t minor);
  virtual void SetShortName(const std::u16string& name, const std::u16string& shortName);
  // The producer of an entry's backup (null entry: the directory itself).
  virtual BackupObject* Backup(IteratorObject* entry, std::uint32_t flags);
  virtual file_restore_object* Restore(std::uint32_t flags);
};

// Holds a directory object for a scope so that the cache cannot drop it; it
// can be switched to another one.
class FileSystemDriver::DirectoryHold {
 public:
  explicit DirectoryHold(DirectoryObject* dir) { Hold(dir); }
  ~DirectoryHold() { Hold(nullptr); }
  DirectoryHold(const DirectoryHold&) = delete;
  DirectoryHold& operator=(const DirectoryHold&) = delete;
  void Hold(DirectoryObject* dir) {
    if (dir) dir->AddReference();
    if (dir_) dir_->DropReference();
    dir_ = dir;
  }
  DirectoryObject* operator->() const { return dir_; }
  DirectoryObject* get() const { return dir_; }

 private:
  DirectoryObject* dir_ = nullptr;
};

// An open file of the volume. The counters belong to the file adapter.
class FileSystemDriver::FileObject : public LruLink<FileObject> {
 public:
  virtual ~FileObject() = default;

  std::uint32_t openCount = 0;
  std::uint32_t writerCount = 0;
  std::uint32_t exclusiveCount = 0;

  virtual std::uint64_t Size() = 0;
  // The run of volume sectors that holds `offset`.
  virtual void GetPhysLocation(std::uint64_t offset, std::uint64_t& startSector, std::uint64_t& runLength) = 0;
  virtual void Read(void* buffer, std::uint64_t offset, std::uint32_t size, std::uint32_t& done) = 0;
  virtual void Write(const void* buffer, std::uint64_t offset, std::uint32_t size, std::uint32_t& done) = 0;
  virtual void Truncate(std::uint64_t size) = 0;
  // Times in milliseconds since 1970 (0 leaves one unchanged).
  virtual void SetTime(std::int64_t modification, std::int64_t creation, std::int64_t access) = 0;
  virtual void Flush() = 0;
  // File control codes ("ALCM", "SFTM"); others raise 0x4000E.
  virtual void IOCTL(ControlBlock* control);
  virtual void* GetAllocationMap(std::uint64_t offset, std::uint64_t length);
  virtual BackupObject* Backup(std::uint32_t flags);
  virtual file_restore_object* Restore(std::uint32_t flags);
};

// The directories and files of a driver that never changes its volume: every
// change is refused with 0x4000C "The file is read-only." before anything is
// looked at.
class FileSystemDriver::ReadOnlyDirectory : public DirectoryObject {
 public:
  using DirectoryObject::DirectoryObject;
  FileObject* Create(const std::u16string& name) override;
  void Remove(const std::u16string& name) override;
  void RemoveDir(const std::u16string& name) override;
  void CreateDir(const std::u16string& name) override;
  void Rename(const std::u16string& name, DirectoryObject* target, const std::u16string& newName) override;
  void CreateHardLink(const std::u16string& name, DirectoryObject* target, const std::u16string& newName) override;
  void CreateSymLink(const std::u16string& name, const std::u16string& target) override;
  void SetDOSAttributes(const std::u16string& name, std::uint32_t attributes) override;
};

class FileSystemDriver::ReadOnlyFile : public FileObject {
 public:
  void Write(const void* buffer, std::uint64_t offset, std::uint32_t size, std::uint32_t& done) override;
  void Truncate(std::uint64_t size) override;
  void SetTime(std::int64_t modification, std::int64_t creation, std::int64_t access) override;
  void Flush() override {}
};

// A position in a directory, owned by one iterator adapter.
class FileSystemDriver::IteratorObject {
 public:
  virtual ~IteratorObject() = default;
  // False at the end.
  virtual bool Next() = 0;
  virtual file_identifier* GetIdentifier() = 0;
  virtual std::u16string FileName() = 0;
  virtual std::uint64_t Size() = 0;
  virtual std::uint64_t SizeOnDisk() = 0;
  virtual int FileType() = 0;
  virtual std::int64_t ModificationTime() = 0;
  virtual std::int64_t StatusChangeTime() { return 0; }
  virtual std::int64_t CreationTime() = 0;
  virtual std::int64_t AccessTime() = 0;
  virtual bool IsHidden() = 0;
  virtual std::uint64_t InodeId() = 0;
  // The first sector of the entry's data (0 when it has none).
  virtual std::uint64_t StartSector() = 0;
  virtual std::u16string ShortName() { return {}; }
  virtual int DOSAttributes() { return -1; }
  virtual int UnixPermissions() { return -1; }
  // The entry's raw security descriptor (empty when none); it stays valid
  // while the iterator stands on the entry.
  virtual std::span<const std::uint8_t> GetRawSecurity() { return {}; }
  virtual int HardLinkCount() { return 1; }
  virtual int OwnerID() { return -1; }
  virtual int GroupID() { return -1; }
  virtual int DeviceMajor() { return 0; }
  virtual int DeviceMinor() { return 0; }
  virtual std::u16string SymbolicLinkTarget() { return {}; }
};

// The producer of one entry's backup stream, piece by piece.
class FileSystemDriver::BackupObject {
 public:
  virtual ~BackupObject() = default;
  // The chunk kind of the piece being produced; 0 once everything is given.
  std::uint32_t streamKind = 0;
  // Room the next Read wants, and the alignment of that room.
  std::uint32_t chunkSize = 0;
  std::uint32_t chunkAlignment = 1;
  // Bytes produced into `buffer`; 0 when the current piece is exhausted
  // (streamKind then tells what comes next).
  virtual std::uint32_t Read(void* buffer, ImageReadContext* context) = 0;
};

namespace filesys {

// The allocation map of a file object's GetAllocationMap: the count, then
// each run's byte offset in the file and byte length
// (core/codec/allocation_map.h), zeroed up to at least `minimumBytes`. The
// caller frees it with std::free.
void* NewAllocationMap(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& runs,
                       std::size_t minimumBytes = 0);

}  // namespace filesys
