// The driver base: construction and destruction, the shared sector-buffer
// cache with its memory budget, the write test, write-back and flushing, and
// the uncached transfers that stay coherent with the cache.
#include "core/file/filesys/filesys.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "core/file/filesys/filesys_errors.h"
#include "core/file/control_blocks.h"

namespace {

using CacheRecord = FileSystemDriver::FileSystemCache;

// The process-wide map of caches by key, and its lock.
Common::CriticalSection& CacheMapLock() {
  static Common::CriticalSection lock;
  return lock;
}
std::map<std::uint32_t, CacheRecord*>& CacheMap() {
  static std::map<std::uint32_t, CacheRecord*> map;
  return map;
}

bool IsPowerOfTwo(std::uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

std::uint8_t* AllocateAligned(std::size_t bytes, std::uint32_t alignment) {
  return static_cast<std::uint8_t*>(::operator new(bytes, std::align_val_t{alignment}));
}
void FreeAligned(std::uint8_t* data, std::uint32_t alignment) {
  ::operator delete(data, std::align_val_t{alignment});
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction and destruction

FileSystemDriver::FileSystemDriver(Fdisk::SimpleDisk* device, std::uint64_t startSector, std::uint64_t sectorCount,
                                   std::uint32_t cacheKey)
    : sectorCount_(sectorCount),
      sectorSize_(device ? device->GetSectorSize() : 0),
      device_(device),
      baseDevice_(device),
      startSector_(startSector) {
  // Every buffer is aligned to the sector size, and every transfer address is
  // start + sector: both must be sound before anything is read.
  if (!device || !IsPowerOfTwo(sectorSize_) || startSector > std::numeric_limits<std::uint64_t>::max() - sectorCount)
    filesys::Raise(CORVANE_HERE, Msg::Id::FileReadError);
  Common::ScopedLock mapLock(&CacheMapLock());
  CacheRecord*& slot = CacheMap()[cacheKey];
  if (!slot) slot = new CacheRecord(cacheKey);
  slot->AddReference();
  cache_ = slot;
}

FileSystemDriver::~FileSystemDriver() {
  {
    Common::ScopedLock cacheLock(&cache_->lock);
    Common::ScopedLock lock(&bufferLock_);
    ClearObjectMap();
    // The driver's own destructor wrote back what it meant to keep; what is
    // still dirty here is dropped.
    for (auto& [sector, header] : buffers_) {
      cache_->totalBytes -= header->charge;
      cache_->lru.Remove(header);
      FreeAligned(header->data, sectorSize_);
      delete header;
    }
    buffers_.clear();
  }
  if (cache_->DropReference() == 0) {
    Common::ScopedLock mapLock(&CacheMapLock());
    auto it = CacheMap().find(cache_->key);
    if (it != CacheMap().end() && it->second == cache_ && cache_->ReferenceCountValue() == 0) {
      CacheMap().erase(it);
      delete cache_;
    }
  }
  cache_ = nullptr;
  if (replayView_) {
    replayView_.reset();
    device_ = baseDevice_;
  }
  if (volumeControl_) {
    if (written_ && (handlerFlags & HandlerFlags::kNotifyAfterWrite)) volumeControl_->Notify(startSector_, sectorCount_);
    if (handlerFlags & HandlerFlags::kUnlockOnClose) {
      // Nothing is left to report an unlock failure to: the volume stays
      // locked until the process ends, which loses no data.
      Common::Error unlocked = volumeControl_->Unlock();
      static_cast<void>(unlocked);
    }
  }
  if (handlerFlags & HandlerFlags::kDeleteDevice) delete baseDevice_;
}

std::size_t FileSystemDriver::CacheCount() {
  Common::ScopedLock mapLock(&CacheMapLock());
  return CacheMap().size();
}

std::uint64_t FileSystemDriver::CacheBytes() const {
  Common::ScopedLock lock(&cache_->lock);
  return cache_->totalBytes;
}

std::size_t FileSystemDriver::CachedBufferCount() {
  Common::ScopedLock lock(&bufferLock_);
  return buffers_.size();
}

bool FileSystemDriver::IsCached(std::uint64_t sector) {
  Common::ScopedLock lock(&bufferLock_);
  return buffers_.count(sector) != 0;
}

PartitionImageAccess* FileSystemDriver::ImageAccess() const {
  if (!(handlerFlags & HandlerFlags::kTranslatingDevice)) return nullptr;
  return dynamic_cast<PartitionImageAccess*>(baseDevice_);
}

void FileSystemDriver::UpcaseName(std::u16string&) {}

void FileSystemDriver::IOCTL(ControlBlock* control) {
  const std::uint32_t code = control ? control->code : 0;
  if (code == ControlCode::kPhysLocation) {
    // The volume this driver was mounted for, as the disk model finds it.
    static_cast<PhysLocationRecord*>(control)->holderId = static_cast<std::uint32_t>(key);
    return;
  }
  if (code == ControlCode::kDismount) {
    Flush();
    return;
  }
  if (code == ControlCode::kFileSystemType) {
    auto* block = static_cast<FileSystemTypeBlock*>(control);
    const char* name = FSType();
    std::size_t i = 0;
    for (; name && name[i] && i + 1 < std::size(block->text); ++i)
      block->text[i] = static_cast<char16_t>(static_cast<unsigned char>(name[i]));
    block->text[i] = 0;
    return;
  }
  filesys::Raise(CORVANE_HERE, Msg::Id::FileNotSupported);
}

void FileSystemDriver::CheckRange(std::uint64_t sector, std::uint64_t count, bool write,
                                  const Common::ErrorLocation& where) const {
  // A request past the volume comes from damaged metadata or a driver fault;
  // it must never reach the sectors of a neighbour.
  const bool fits = count <= sectorCount_ && sector <= sectorCount_ - count &&
                    count <= std::numeric_limits<std::size_t>::max() / sectorSize_;
  if (!fits) filesys::Raise(where, write ? Msg::Id::FileWriteError : Msg::Id::FileReadError);
}

// ---------------------------------------------------------------------------
// Buffers

FileSystemDriver::Buffer FileSystemDriver::GetBuffer(std::uint64_t sector, std::uint64_t count, bool noRead) {
  {
    Common::ScopedLock lock(&bufferLock_);
    auto it = buffers_.find(sector);
    if (it != buffers_.end()) {
      it->second->refCount.fetch_add(1);
      return Buffer(it->second);
    }
  }
  if (count == 0 || count > std::numeric_limits<std::uint32_t>::max())
    filesys::Raise(CORVANE_HERE, Msg::Id::FileReadError);
  CheckRange(sector, count, false, CORVANE_HERE);
  const std::uint32_t tail = BufferTailSize();
  const std::uint64_t bytes = count * sectorSize_;  // fits: CheckRange bounded count
  if (bytes > std::numeric_limits<std::size_t>::max() - tail) throw std::bad_alloc();

  auto header = std::make_unique<BufferHeader>();
  header->refCount = 1;
  header->driver = this;
  header->sector = sector;
  header->count = static_cast<std::uint32_t>(count);
  header->charge = (count + 1) * sectorSize_ + kBufferHeaderAllowance;
  header->dataBytes = static_cast<std::size_t>(bytes) + tail;
  header->data = AllocateAligned(header->dataBytes, sectorSize_);
  std::memset(header->data + bytes, 0, tail);
  if (noRead) {
    // The caller fills the data; until then it holds zeros, never stale memory.
    std::memset(header->data, 0, static_cast<std::size_t>(bytes));
  } else {
    Common::Error e = device_->IoOp(Fdisk::kIoRead, startSector_ + sector, header->data, count);
    if (e.HasError()) {
      FreeAligned(header->data, sectorSize_);
      filesys::Raise(CORVANE_HERE, Msg::Id::FileReadError, e);
    }
  }
  header->fromDevice = !noRead;

  BufferHeader* made = header.release();
  {
    Common::ScopedLock lock(&bufferLock_);
    auto [it, inserted] = buffers_.emplace(sector, made);
    if (!inserted) {
      // Another caller cached this start sector meanwhile: use that one.
      FreeAligned(made->data, sectorSize_);
      delete made;
      it->second->refCount.fetch_add(1);
      return Buffer(it->second);
    }
  }
  {
    Common::ScopedLock lock(&cache_->lock);
    const std::uint64_t before = cache_->totalBytes;
    cache_->totalBytes += made->charge;
    if (before <= kCacheBudget && cache_->totalBytes > kCacheBudget) Trim();
    cache_->lru.PushBack(made);
  }
  return Buffer(made);
}

void FileSystemDriver::FreeBufferLocked(BufferHeader* header) {
  auto it = buffers_.find(header->sector);
  if (it != buffers_.end() && it->second == header) buffers_.erase(it);
  cache_->totalBytes -= header->charge;
  cache_->lru.Remove(header);
  FreeAligned(header->data, sectorSize_);
  delete header;
}

void FileSystemDriver::Trim() {
  // Runs under the cache's lock. Buffers are freed least recently released
  // first; a dirty one only after its driver's dirty buffers were written.
  CacheRecord& cache = *cache_;
  FileSystemDriver* held = nullptr;
  bool heldFlushing = false;
  auto releaseHeld = [&] {
    if (!held) return;
    held->flushing_ = heldFlushing;
    held->bufferLock_.Leave();
    held = nullptr;
  };
  try {
    BufferHeader* b = cache.lru.Front();
    while (b && cache.totalBytes > kCacheBudget) {
      BufferHeader* next = LruList<BufferHeader>::Next(b);
      if (b->refCount.load() != 0) {
        b = next;
        continue;
      }
      FileSystemDriver* owner = b->driver;
      if (owner != held) {
        releaseHeld();
        owner->bufferLock_.Enter();
        held = owner;
        heldFlushing = owner->flushing_;
        owner->flushing_ = true;
      }
      // A driver whose write-back is running is left alone: its buffers are
      // in the middle of being written.
      if (b->refCount.load() != 0 || heldFlushing) {
        b = next;
        continue;
      }
      if (b->dirty) {
        owner->FlushBuffers();
        if (b->dirty) {  // the write failed: keep the data, never drop it unwritten
          b = LruList<BufferHeader>::Next(b);
          continue;
        }
      }
      next = LruList<BufferHeader>::Next(b);
      owner->FreeBufferLocked(b);
      b = next;
    }
  } catch (...) {
    releaseHeld();
    throw;
  }
  releaseHeld();
}

void FileSystemDriver::ReleaseBuffer(BufferHeader* header) {
  CacheRecord& cache = *cache_;
  cache.lock.Enter();
  while (cache.totalBytes > kCacheBudget) {
    bool done = false;
    {
      Common::ScopedLock lock(&bufferLock_);
      if (header->refCount.load() != 1) {  // referenced again meanwhile
        header->refCount.fetch_sub(1);
        done = true;
      } else if (!header->dirty) {
        FreeBufferLocked(header);
        done = true;
      }
    }
    if (done) {
      cache.lock.Leave();
      return;
    }
    // Write back outside the cache lock, then look again. A failed write
    // leaves the buffer dirty: it stays cached above the budget instead of
    // being retried without end.
    cache.lock.Leave();
    Common::Error e = ScopedNewHandler::Run([&] { RunFlushBuffers(); });
    if (e.HasError()) NoteWriteFailure(e);
    cache.lock.Enter();
    if (header->dirty) break;
  }
  {
    Common::ScopedLock lock(&bufferLock_);
    if (header->lruLinked) cache.lru.Touch(header);
    header->refCount.fetch_sub(1);
  }
  cache.lock.Leave();
}

void FileSystemDriver::RunFlushBuffers() {
  Common::ScopedLock lock(&bufferLock_);
  if (flushing_) return;
  flushing_ = true;
  try {
    FlushBuffers();
  } catch (...) {
    flushing_ = false;
    throw;
  }
  flushing_ = false;
}

void FileSystemDriver::NoteWriteFailure(const Common::Error& error) {
  Common::ScopedLock lock(&bufferLock_);
  if (!writeFailure_.HasError()) writeFailure_ = error;
}

Common::Error FileSystemDriver::WriteBuffer(BufferHeader* header) {
  header->dirty = false;
  Common::Error e = device_->IoOp(Fdisk::kIoWrite, startSector_ + header->sector, header->data, header->count);
  if (e.HasError()) {
    // The device still holds the old data: the buffer stays dirty, and Flush
    // reports the failure.
    header->dirty = true;
    NoteWriteFailure(e);
  }
  return e;
}

Common::Error FileSystemDriver::WriteBufferAt(const BufferHeader* header, std::uint64_t sector) {
  Common::Error e;
  if (header->count > sectorCount_ || sector > sectorCount_ - header->count) {
    e = filesys::MakeError(CORVANE_HERE, Msg::Id::FileWriteError);
  } else {
    e = device_->IoOp(Fdisk::kIoWrite, startSector_ + sector, header->data, header->count);
  }
  if (e.HasError()) NoteWriteFailure(e);
  return e;
}

void FileSystemDriver::FlushBuffers() {
  for (auto& [sector, header] : buffers_) {
    if (!header->dirty) continue;
    Common::Error e = WriteBuffer(header);
    // A failure is kept by WriteBuffer; the other buffers are still written.
    if (e.HasError()) continue;
  }
}

Common::Error FileSystemDriver::WriteBuffersBetween(std::uint64_t first, std::uint64_t last) {
  Common::ScopedLock lock(&bufferLock_);
  Common::Error failure;
  for (auto it = buffers_.lower_bound(first); it != buffers_.end(); ++it) {
    if (it->second->dirty) {
      Common::Error e = WriteBuffer(it->second);
      if (e.HasError() && !failure.HasError()) failure = e;
    }
    if (it->first >= last) break;
  }
  return failure;
}

void FileSystemDriver::Flush() {
  Common::Error first;
  for (FileObject* f = writers_.Front(); f; f = LruList<FileObject>::Next(f)) {
    Common::Error e = ScopedNewHandler::Run([&] { f->Flush(); });
    if (e.HasError() && !first.HasError()) first = e;
  }
  RunFlushBuffers();
  if (first.HasError()) throw first;
  Common::Error failure;
  {
    Common::ScopedLock lock(&bufferLock_);
    failure = std::move(writeFailure_);
    writeFailure_ = Common::Error();
  }
  if (failure.HasError()) filesys::Raise(CORVANE_HERE, Msg::Id::FileWriteError, failure);
}

void FileSystemDriver::ReleaseCachedRange(std::uint64_t sector) {
  BufferHeader* header = nullptr;
  {
    Common::ScopedLock lock(&bufferLock_);
    auto it = buffers_.find(sector);
    if (it == buffers_.end() || it->second->refCount.load() != 0) return;
    header = it->second;
    buffers_.erase(it);
    header->dirty = false;
  }
  Common::ScopedLock cacheLock(&cache_->lock);
  cache_->totalBytes -= header->charge;
  cache_->lru.Remove(header);
  FreeAligned(header->data, sectorSize_);
  delete header;
}

void FileSystemDriver::WriteTest(const BufferHeader& header, const Common::ErrorLocation& where) {
  // One sector written back unchanged proves the volume takes writes before
  // anything of it changes. A buffer the caller fills itself does not hold
  // the device's data, so the sector is read first.
  std::uint8_t* sectorData = header.data;
  std::uint8_t* own = nullptr;
  if (!header.fromDevice) {
    own = AllocateAligned(sectorSize_, sectorSize_);
    Common::Error e = device_->IoOp(Fdisk::kIoRead, startSector_ + header.sector, own, 1);
    if (e.HasError()) {
      FreeAligned(own, sectorSize_);
      filesys::Raise(where, Msg::Id::FileReadOnly, e);
    }
    sectorData = own;
  }
  Common::Error e = device_->IoOp(Fdisk::kIoWrite, startSector_ + header.sector, sectorData, 1);
  if (own) FreeAligned(own, sectorSize_);
  if (e.HasError()) filesys::Raise(where, Msg::Id::FileReadOnly, e);
  written_ = true;
}

void FileSystemDriver::PrepareToWrite() {
  if (device_ == baseDevice_ || !replayView_) return;
  // The replayed blocks reach the device before the first change, so the
  // change is made on the volume as the replay left it.
  Common::Error e = replayView_->Commit();
  if (e.HasError()) filesys::Raise(CORVANE_HERE, Msg::Id::FileWriteError, e);
  replayView_.reset();
  device_ = baseDevice_;
}

// Buffer handles ------------------------------------------------------------

FileSystemDriver::Buffer::Buffer(const Buffer& other) : header_(other.header_) {
  if (header_) header_->refCount.fetch_add(1);
}

FileSystemDriver::Buffer& FileSystemDriver::Buffer::operator=(const Buffer& other) {
  if (other.header_ == header_) return *this;
  if (other.header_) other.header_->refCount.fetch_add(1);
  Reset();
  header_ = other.header_;
  return *this;
}

FileSystemDriver::Buffer& FileSystemDriver::Buffer::operator=(Buffer&& other) noexcept {
  if (&other == this) return *this;
  Reset();
  header_ = other.header_;
  other.header_ = nullptr;
  return *this;
}

void FileSystemDriver::Buffer::Reset() {
  BufferHeader* header = header_;
  header_ = nullptr;
  if (!header) return;
  if (header->refCount.load() == 1)
    header->driver->ReleaseBuffer(header);
  else
    header->refCount.fetch_sub(1);
}

void FileSystemDriver::Buffer::PrepareToWrite() {
  FileSystemDriver* driver = header_->driver;
  if (driver->written_) return;
  driver->PrepareToWrite();
  driver->WriteTest(*header_, CORVANE_HERE);
}

void FileSystemDriver::Buffer::Move(std::uint64_t sector) {
  FileSystemDriver* driver = header_->driver;
  driver->CheckRange(sector, header_->count, true, CORVANE_HERE);
  Common::ScopedLock cacheLock(&driver->cache_->lock);
  Common::ScopedLock lock(&driver->bufferLock_);
  if (sector == header_->sector) {
    header_->dirty = true;
    return;
  }
  driver->ClearForMove(header_, sector);
  auto it = driver->buffers_.find(header_->sector);
  if (it != driver->buffers_.end() && it->second == header_) driver->buffers_.erase(it);
  header_->sector = sector;
  driver->buffers_[sector] = header_;
  header_->dirty = true;
}

void FileSystemDriver::ClearForMove(const BufferHeader* moving, std::uint64_t sector) {
  // Runs under the cache's lock and bufferLock. Two buffers over one sector
  // would let one of them be written back over the other's newer data, so
  // every other buffer that holds a sector of the destination goes. One that
  // someone still uses refuses the move before anything changed; a dirty one
  // that reaches outside the destination is written back first, so that its
  // other sectors keep their data; one wholly inside the destination is
  // dropped, its sectors taking the moved data.
  const std::uint64_t end = sector + moving->count;
  std::vector<BufferHeader*> overlapping;
  // Buffers may overlap one another, so one that starts far before the
  // destination can still reach into it: every buffer that starts before its
  // end is looked at.
  for (auto it = buffers_.begin(); it != buffers_.end() && it->first < end; ++it) {
    BufferHeader* b = it->second;
    if (b == moving || b->sector + b->count <= sector) continue;
    if (b->refCount.load() != 0) filesys::Raise(CORVANE_HERE, Msg::Id::FileWriteError);
    overlapping.push_back(b);
  }
  // All write-backs come before the first drop: a failed one refuses the move
  // with every buffer still in place.
  for (BufferHeader* b : overlapping) {
    const bool inside = b->sector >= sector && b->sector + b->count <= end;
    if (!b->dirty || inside) continue;
    Common::Error e = WriteBuffer(b);
    if (e.HasError()) filesys::Raise(CORVANE_HERE, Msg::Id::FileWriteError, e);
  }
  for (BufferHeader* b : overlapping) FreeBufferLocked(b);
}

// ---------------------------------------------------------------------------
// Uncached transfers

FileSystemDriver::BufferHeader* FileSystemDriver::FindCovering(std::uint64_t sector) {
  auto it = buffers_.upper_bound(sector);
  if (it == buffers_.begin()) return nullptr;
  --it;
  BufferHeader* b = it->second;
  return b->sector + b->count > sector ? b : nullptr;
}

std::uint64_t FileSystemDriver::DistanceToNextBuffer(std::uint64_t sector, std::uint64_t count) {
  auto it = buffers_.upper_bound(sector);
  if (it == buffers_.end()) return count;
  return std::min(count, it->first - sector);
}

void FileSystemDriver::ReadNoCacheAligned(void* destination, std::uint64_t sector, std::uint64_t count,
                                          ImageReadContext* context) {
  CheckRange(sector, count, false, CORVANE_HERE);
  auto* out = static_cast<std::uint8_t*>(destination);
  while (count) {
    std::uint64_t n = 0;
    bool copied = false;
    {
      Common::ScopedLock lock(&bufferLock_);
      if (BufferHeader* b = FindCovering(sector)) {
        n = std::min(b->sector + b->count - sector, count);
        std::memcpy(out, b->data + (sector - b->sector) * sectorSize_, n * sectorSize_);
        copied = true;
      } else {
        n = DistanceToNextBuffer(sector, count);
      }
    }
    if (!copied) {
      Common::Error e;
      PartitionImageAccess* image = context ? ImageAccess() : nullptr;
      if (image)
        e = image->ReadWithContext(startSector_ + sector, n, out, context);
      else
        e = device_->IoOp(Fdisk::kIoRead, startSector_ + sector, out, n);
      if (e.HasError()) filesys::Raise(CORVANE_HERE, Msg::Id::FileReadError, e);
    }
    out += n * sectorSize_;
    sector += n;
    count -= n;
  }
}

void FileSystemDriver::ReadNoCache(void* destination, std::uint64_t sector, std::uint64_t count,
                                   std::uint64_t blockSectors, std::uint64_t blockOrigin, ImageReadContext* context) {
  if (count == 0) return;
  CheckRange(sector, count, false, CORVANE_HERE);
  auto* out = static_cast<std::uint8_t*>(destination);
  // Reads what is left of the range through an aligned bounce buffer.
  auto readThroughBounce = [&] {
    std::uint8_t* bounce = AllocateAligned(static_cast<std::size_t>(count * sectorSize_), sectorSize_);
    try {
      ReadNoCacheAligned(bounce, sector, count, nullptr);
    } catch (...) {
      FreeAligned(bounce, sectorSize_);
      throw;
    }
    std::memcpy(out, bounce, static_cast<std::size_t>(count * sectorSize_));
    FreeAligned(bounce, sectorSize_);
  };
  if (reinterpret_cast<std::uintptr_t>(out) % sectorSize_ == 0) {
    ReadNoCacheAligned(out, sector, count, context);
    return;
  }
  if (!IsPowerOfTwo(blockSectors) || sector < blockOrigin) {
    // No block grid to lean on: read through an aligned bounce buffer.
    readThroughBounce();
    return;
  }
  // Everything before the block that holds the last sector is read straight
  // into the destination (at its first aligned address, then moved down); the
  // last block comes through a cached buffer.
  const std::uint64_t lastBlock = ((sector - blockOrigin + count - 1) & ~(blockSectors - 1)) + blockOrigin;
  if (sector < lastBlock) {
    const std::uint64_t n = lastBlock - sector;
    const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(out);
    auto* aligned = reinterpret_cast<std::uint8_t*>((address + sectorSize_ - 1) & ~std::uintptr_t{sectorSize_ - 1});
    ReadNoCacheAligned(aligned, sector, n, nullptr);
    std::memmove(out, aligned, static_cast<std::size_t>(n * sectorSize_));
    out += n * sectorSize_;
    sector = lastBlock;
    count -= n;
  }
  const std::uint64_t blockCount = std::min(blockSectors, sectorCount_ - lastBlock);
  Buffer block = GetBuffer(lastBlock, blockCount);
  if (block.Sector() + block.Count() < sector + count) {
    // A buffer cached at that sector with a shorter count: read the rest
    // around it rather than past its end.
    block.Reset();
    readThroughBounce();
    return;
  }
  std::memcpy(out, block.Data() + (sector - lastBlock) * sectorSize_, static_cast<std::size_t>(count * sectorSize_));
}

void FileSystemDriver::WriteNoCache(const void* source, std::uint64_t sector, std::uint64_t count) {
  CheckRange(sector, count, true, CORVANE_HERE);
  // With a journal-replay view installed, a direct write must come after the
  // replayed blocks reach the device: otherwise reads through the view would
  // still see the replayed block and the later commit would overwrite the
  // newer data.
  if (device_ != baseDevice_) PrepareToWrite();
  const auto* in = static_cast<const std::uint8_t*>(source);
  while (count) {
    std::uint64_t n = 0;
    bool cached = false;
    {
      Common::ScopedLock lock(&bufferLock_);
      if (BufferHeader* b = FindCovering(sector)) {
        if (!written_) WriteTest(*b, CORVANE_HERE);
        n = std::min(b->sector + b->count - sector, count);
        std::memcpy(b->data + (sector - b->sector) * sectorSize_, in, n * sectorSize_);
        b->dirty = true;
        cached = true;
      } else {
        n = DistanceToNextBuffer(sector, count);
      }
    }
    if (!cached) {
      Common::Error e =
          device_->IoOp(Fdisk::kIoWrite, startSector_ + sector, const_cast<std::uint8_t*>(in), n);
      if (e.HasError()) filesys::Raise(CORVANE_HERE, Msg::Id::FileWriteError, e);
      written_ = true;
    }
    in += n * sectorSize_;
    sector += n;
    count -= n;
  }
}

std::uint64_t FileSystemDriver::AdviseReadAhead(std::uint64_t sector, std::uint64_t count) {
  PartitionImageAccess* image = ImageAccess();
  if (!image) return 0;
  std::uint64_t covered = 0;
  {
    Common::ScopedLock lock(&bufferLock_);
    if (BufferHeader* b = FindCovering(sector)) covered = b->sector + b->count - sector;
  }
  if (covered >= count) return count;
  const std::uint64_t accepted = image->AdviseRead(startSector_ + sector + covered, count - covered);
  return accepted ? covered + accepted : 0;
}
