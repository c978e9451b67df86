/*
 * Wraps a driver's file and iterator objects so that callers of the common file interfaces get a
 * recorded last error where the driver would throw. A request enters an adapter method, takes the
 * driver's object lock, runs the driver call through ScopedNewHandler::Run, and stores a returned
 * error once the lock is left. Adapters on one file share its open, writer and exclusive counters,
 * which decide who may open it and when it is flushed and deleted. DirectoryAdapterCalls creates
 * the adapters under that same lock, and each adapter holds a driver reference until its
 * destructor ends.
 */
#include "core/file/filesys/filesys_adapters.h"

#include <algorithm>
#include <limits>

#include "core/file/filesys/filesys_errors.h"
#include "core/file/control_blocks.h"

using Driver = FileSystemDriver;

// ---------------------------------------------------------------------------
// File adapter

Driver::FileReference* Driver::FileReference::Create(FileSystemDriver* driver, FileObject* file, bool writable,
                                                     bool shared) {
  // The sharing check comes before anything is counted, so a refusal leaves
  // the file object as it was.
  const bool refused = writable ? (shared ? file->exclusiveCount : file->openCount) != 0
                                : file->writerCount != 0 && (!shared || file->exclusiveCount != 0);
  // Example: with one shared writer in, the counters are openCount 1, writerCount 1,
  // exclusiveCount 0. A shared reader or second shared writer passes, an unshared reader fails on
  // writerCount and an unshared writer on openCount.
  if (refused) {
    // An openCount of 0 means no adapter holds the object, so nobody else would delete it once the
    // open is refused.
    if (file->openCount == 0) delete file;
    filesys::Raise(CORVANE_HERE, Msg::Id::FileOpenError);
  }
  return new FileReference(driver, file, writable, shared);
}

// Expects the sharing check to have passed and the object lock to be held, because the counters
// are plain increments that the destructor undoes one for one.
Driver::FileReference::FileReference(FileSystemDriver* driver, FileObject* file, bool writable, bool shared)
    : driver_(driver), file_(file), writable_(writable), shared_(shared) {
  driver_->AddReference();
  ++file_->openCount;
  // The post-increment makes the first writer alone link the file into writers_; further shared
  // writers only raise the count, so the file is in the list once.
  if (writable_ && file_->writerCount++ == 0) driver_->writers_.PushFront(file_);
  if (!shared_) ++file_->exclusiveCount;
}

Driver::FileReference::~FileReference() {
  {
    // The inner block ends the lock's scope before Release below: the lock belongs to the driver,
    // and dropping the reference first could leave it unlocking an object that is gone.
    Common::ScopedLock lock(&driver_->ObjectLock());
    if (!shared_) --file_->exclusiveCount;
    if (writable_ && --file_->writerCount == 0) {
      driver_->writers_.Remove(file_);
      // Nobody is left to hear about a failed write-back at the last close:
      // the driver keeps it and its next Flush (or dismount) reports it.
      Common::Error e = ScopedNewHandler::Run([&] { file_->Flush(); });
      if (e.HasError()) driver_->NoteWriteFailure(e);
    }
    // Must come after the write-back above, which still uses the file object. The last adapter to
    // go, reader or writer, deletes it while the lock is held.
    if (--file_->openCount == 0) delete file_;
  }
  driver_->Release();
}

// Common path for calls that should stop at a held error: the driver is then not entered at all,
// so the first error stays until it is cleared. Write and GetSize take the lock themselves because
// they treat errors differently.
template <typename F>
bool Driver::FileReference::Call(F&& call) {
  if (Failed()) return false;
  Common::Error e;
  {
    Common::ScopedLock lock(&driver_->ObjectLock());
    e = ScopedNewHandler::Run(std::forward<F>(call));
  }
  if (!e.HasError()) return true;
  SetError(std::move(e));
  return false;
}

// Reads at position_ without looking at the read-ahead window. A count of 0 returns before the
// lock is taken, which lets Read pass an empty leading part.
void Driver::FileReference::ReadDirect(std::uint8_t* buffer, std::uint32_t count, std::uint32_t& done) {
  done = 0;
  if (count == 0) return;
  static_cast<void>(Call([&] { file_->Read(buffer, position_, count, done); }));
  position_ += done;  // also when an error stopped the read part-way
}

void Driver::FileReference::Read(void* buffer, std::uint32_t count, std::uint32_t& done) {
  done = 0;
  if (Failed()) return;
  auto* out = static_cast<std::uint8_t*>(buffer);
  // The window is the half-open range from readAheadOffset_ to windowEnd. A read that ends where
  // it starts, or starts where it ends, does not touch it and leaves it pending.
  const std::uint64_t windowEnd = readAheadOffset_ + readAheadLength_;
  if (readAheadLength_ == 0 || windowEnd <= position_ || position_ + count <= readAheadOffset_) {
    ReadDirect(out, count, done);
    return;
  }
  // Starting inside the window drops the part already passed: with a window at 4096 of length 8192
  // and position 6000, it becomes 6000 with length 6288, and nothing is left to read before it.
  if (readAheadOffset_ < position_) {
    readAheadLength_ -= position_ - readAheadOffset_;
    readAheadOffset_ = position_;
  }
  // The bytes before the window, then advice for the window, then the rest.
  const auto before = static_cast<std::uint32_t>(readAheadOffset_ - position_);
  std::uint32_t first = 0;
  ReadDirect(out, before, first);
  done = first;
  // Stopping short of the window leaves it pending for a later read. Otherwise, with position
  // 1000, count 5000 and a window at 4096, the first part is 3096 bytes and the second 1904.
  if (first < before || Failed()) return;
  static_cast<void>(Call([&] { ReadAhead(readAheadOffset_, readAheadLength_); }));
  std::uint32_t second = 0;
  ReadDirect(out + first, count - first, second);
  done += second;
}

// Advises the device about the first contiguous run of the range and keeps the remainder as the
// pending window, so a fragmented file is advised run by run as Read reaches it. Expects the
// object lock, and may throw, so both callers wrap it in Call.
void Driver::FileReference::ReadAhead(std::uint64_t offset, std::uint64_t length) {
  // Cleared first, so that an early return or an error leaves no stale window. The parameters are
  // copies, which is why Read can pass these very fields.
  readAheadOffset_ = readAheadLength_ = 0;
  // The casts reject values with the top bit set, and a length of 0; the next check keeps the
  // rounding sum from wrapping.
  if (static_cast<std::int64_t>(offset) < 0 || static_cast<std::int64_t>(length) <= 0) return;
  const std::uint64_t sectorSize = driver_->SectorSize();
  const std::uint64_t lead = offset % sectorSize;
  if (length > std::numeric_limits<std::uint64_t>::max() - lead - sectorSize) return;
  // Whole sectors touched by the range. With 512-byte sectors, offset 1000 and length 5000, lead
  // is 488 and needed is 11.
  const std::uint64_t needed = (lead + length + sectorSize - 1) / sectorSize;
  std::uint64_t start = 0;
  std::uint64_t run = 0;
  Common::Error e = ScopedNewHandler::Run([&] { file_->GetPhysLocation(offset - lead, start, run); });
  if (e.HasError()) {
    // A file with no place on the volume (resident, sparse, past its end) has
    // nothing to read ahead.
    if (e.GetCode() == Msg::Id::FileNotSupported || e.GetCode() == Msg::Id::FileEndOfFile) return;
    throw e;
  }
  if (run == 0) return;
  const std::uint64_t advised = driver_->AdviseReadAhead(start, std::min(run, needed));
  // No sectors accepted means there is no point in retrying, and full coverage leaves no
  // remainder. Past this line advised is at least 1 and below needed, so covered is above 0 and
  // below length.
  if (advised == 0 || advised >= needed) return;
  // The lead bytes precede the requested offset and do not count as progress. Continuing the
  // example with 4 sectors advised, covered is 1560, and the window starts at 2560, a sector
  // boundary, with length 3440.
  const std::uint64_t covered = advised * sectorSize - lead;
  readAheadOffset_ = offset + covered;
  readAheadLength_ = length - covered;
}

void Driver::FileReference::Write(const void* buffer, std::uint32_t count, std::uint32_t& done) {
  done = 0;
  if (Failed()) return;
  Common::Error e;
  {
    Common::ScopedLock lock(&driver_->ObjectLock());
    e = ScopedNewHandler::Run([&] { file_->Write(buffer, position_, count, done); });
  }
  // Advances by what was written even when an error cut the write short, so position_ stays in
  // step with the count the caller receives.
  position_ += done;
  // A full disk shows as the short count, which o_file::Write turns into its
  // own "disk full"; other failures are the file's error.
  if (e.HasError() && e.GetCode() != Msg::Id::FileDiskFull) SetError(std::move(e));
}

void Driver::FileReference::Flush() {
  static_cast<void>(Call([&] { driver_->Flush(); }));
}

void Driver::FileReference::Truncate(std::uint64_t size) {
  static_cast<void>(Call([&] { file_->Truncate(size); }));
}

// Asks the driver even while an error is held, and then keeps that earlier error. A result of 0
// can mean an empty file or a failure, so callers must look at Failed(), as SeekEnd does.
std::uint64_t Driver::FileReference::GetSize() {
  std::uint64_t size = 0;
  Common::Error e;
  {
    Common::ScopedLock lock(&driver_->ObjectLock());
    e = ScopedNewHandler::Run([&] { size = file_->Size(); });
  }
  if (!e.HasError()) return size;
  if (!Failed()) SetError(std::move(e));
  return 0;
}

std::uint64_t Driver::FileReference::SeekSet(std::int64_t offset) {
  position_ = static_cast<std::uint64_t>(offset);
  return position_;
}

std::uint64_t Driver::FileReference::SeekCurrent(std::int64_t offset) {
  // Unsigned wrap-around makes negative offsets work: position 100 with offset -30 gives 70.
  position_ += static_cast<std::uint64_t>(offset);
  return position_;
}

std::uint64_t Driver::FileReference::SeekEnd(std::int64_t offset) {
  if (Failed()) return position_;
  const std::uint64_t size = GetSize();
  // A failed size query leaves the position where it was. With size 500 and offset -10 the new
  // position is 490.
  if (!Failed()) position_ = size + static_cast<std::uint64_t>(offset);
  return position_;
}

void Driver::FileReference::IOCTL(ControlBlock* control) {
  if (Failed() || !control) return;
  const std::uint32_t code = control->code;
  if (code == ControlCode::kFileSectors) {
    auto* block = static_cast<FileSectorsBlock*>(control);
    static_cast<void>(Call([&] { file_->GetPhysLocation(position_, block->startSector, block->runLength); }));
    block->flag = 0;  // sectors count from the volume's first sector
    return;
  }
  if (code == ControlCode::kReadAheadAdvice) {
    auto* block = static_cast<ReadAheadBlock*>(control);
    // Advice is optional: another mode, or a volume without image access, ignores it and records
    // no error.
    if (block->mode == kReadAheadWillRead && driver_->ImageAccess())
      static_cast<void>(Call([&] { ReadAhead(block->offset, block->length); }));
    return;
  }
  // Changes through a file opened for reading are refused before the driver
  // sees them.
  if (!writable_ && (code == ControlCode::kDefragment || code == ControlCode::kSetFileTimes)) {
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileReadOnly);
    return;
  }
  static_cast<void>(Call([&] { file_->IOCTL(control); }));
}

// ---------------------------------------------------------------------------
// Iterator adapter

Driver::IteratorReference* Driver::IteratorReference::Create(FileSystemDriver* driver, IteratorObject* object) {
  // Ownership passes with the call itself, not with its success, since callers hand in the result
  // of GetIterator directly and keep no pointer to delete.
  try {
    return new IteratorReference(driver, object);
  } catch (...) {
    delete object;  // the adapter would have owned it
    throw;
  }
}

Driver::IteratorReference::IteratorReference(FileSystemDriver* driver, IteratorObject* object)
    : driver_(driver), object_(object) {
  driver_->AddReference();
  // A null object still yields an adapter, so the caller meets FileEndOfFile on the iterator and
  // not a null pointer.
  if (!object_) RecordFileError(*this, CORVANE_HERE, Msg::Id::FileEndOfFile);
}

Driver::IteratorReference::~IteratorReference() {
  if (object_) {
    Common::ScopedLock lock(&driver_->ObjectLock());
    delete object_;
  }
  driver_->Release();
}

// Deletes the object first, so a null object_ marks the ended state for the other methods, then
// records the end unless an error is already held. The location is that of the caller.
void Driver::IteratorReference::End(const Common::ErrorLocation& where) {
  if (object_) {
    Common::ScopedLock lock(&driver_->ObjectLock());
    delete object_;
    object_ = nullptr;
  }
  if (!Failed()) RecordFileError(*this, where, Msg::Id::FileEndOfFile);
}

void Driver::IteratorReference::Next() {
  // An error left behind by a getter also stops the walk here until it is cleared.
  if (Failed()) return;
  if (!object_) {
    End(CORVANE_HERE);
    return;
  }
  bool more = false;
  Common::Error e;
  {
    Common::ScopedLock lock(&driver_->ObjectLock());
    e = ScopedNewHandler::Run([&] { more = object_->Next(); });
  }
  if (e.HasError()) {
    // The object that raised is gone with its position; the iterator ends
    // with the error.
    End(CORVANE_HERE);
    // Set after End, which may have recorded FileEndOfFile, so that the driver's error is the one
    // the caller finds.
    SetError(std::move(e));
    return;
  }
  if (!more) End(CORVANE_HERE);
}

// Shared body of the getters. A failing call records its error and answers the neutral value but,
// unlike a failure in Next, keeps the object, so other getters still work on the entry.
template <typename T, typename F>
T Driver::IteratorReference::Get(T neutral, F&& call) {
  if (!object_) {
    if (!Failed()) RecordFileError(*this, CORVANE_HERE, Msg::Id::FileEndOfFile);
    return neutral;
  }
  T value = neutral;
  Common::Error e;
  {
    Common::ScopedLock lock(&driver_->ObjectLock());
    e = ScopedNewHandler::Run([&] { value = call(); });
  }
  if (!e.HasError()) return value;
  SetError(std::move(e));
  return neutral;
}

file_identifier* Driver::IteratorReference::GetIdentifier() {
  return Get<file_identifier*>(nullptr, [&] { return object_->GetIdentifier(); });
}
std::u16string Driver::IteratorReference::FileName() {
  return Get<std::u16string>({}, [&] { return object_->FileName(); });
}
std::u16string Driver::IteratorReference::ShortName() {
  return Get<std::u16string>({}, [&] { return object_->ShortName(); });
}
std::uint64_t Driver::IteratorReference::Size() {
  return Get<std::uint64_t>(0, [&] { return object_->Size(); });
}
std::uint64_t Driver::IteratorReference::SizeOnDisk() {
  return Get<std::uint64_t>(0, [&] { return object_->SizeOnDisk(); });
}
int Driver::IteratorReference::FileType() {
  return Get<int>(0, [&] { return object_->FileType(); });
}
std::int64_t Driver::IteratorReference::ModificationTime() {
  return Get<std::int64_t>(0, [&] { return object_->ModificationTime(); });
}
std::int64_t Driver::IteratorReference::StatusChangeTime() {
  return Get<std::int64_t>(0, [&] { return object_->StatusChangeTime(); });
}
std::int64_t Driver::IteratorReference::CreationTime() {
  return Get<std::int64_t>(0, [&] { return object_->CreationTime(); });
}
std::int64_t Driver::IteratorReference::AccessTime() {
  return Get<std::int64_t>(0, [&] { return object_->AccessTime(); });
}
int Driver::IteratorReference::DOSAttributes() {
  return Get<int>(-1, [&] { return object_->DOSAttributes(); });
}
int Driver::IteratorReference::UnixPermissions() {
  // Answers -1 on failure because 0 is a valid permission set.
  return Get<int>(-1, [&] { return object_->UnixPermissions(); });
}
bool Driver::IteratorReference::IsHidden() {
  // An entry whose state cannot be read counts as hidden.
  return Get<bool>(true, [&] { return object_->IsHidden(); });
}
int Driver::IteratorReference::HardLinkCount() {
  return Get<int>(1, [&] { return object_->HardLinkCount(); });
}
std::uint64_t Driver::IteratorReference::InodeId() {
  return Get<std::uint64_t>(0, [&] { return object_->InodeId(); });
}
int Driver::IteratorReference::OwnerID() {
  return Get<int>(-1, [&] { return object_->OwnerID(); });
}
int Driver::IteratorReference::GroupID() {
  return Get<int>(-1, [&] { return object_->GroupID(); });
}
int Driver::IteratorReference::DeviceMajor() {
  return Get<int>(0, [&] { return object_->DeviceMajor(); });
}
int Driver::IteratorReference::DeviceMinor() {
  return Get<int>(0, [&] { return object_->DeviceMinor(); });
}
std::u16string Driver::IteratorReference::SymbolicLinkTarget() {
  return Get<std::u16string>({}, [&] { return object_->SymbolicLinkTarget(); });
}

// Throws where the getters record, so call it inside a Run, as Open does. The iterator keeps
// ownership, and the pointer dies when the iterator ends or is destroyed.
Driver::IteratorObject* Driver::IteratorReference::GetObject() {
  if (!object_) filesys::Raise(CORVANE_HERE, Msg::Id::FileEndOfFile);
  return object_;
}

void Driver::IteratorReference::IOCTL(ControlBlock* control) {
  if (Failed() || !control) return;
  if (!object_) {
    End(CORVANE_HERE);
    return;
  }
  if (control->code == ControlCode::kEntrySector) {
    auto* block = static_cast<EntrySectorBlock*>(control);
    // Sector 0 is passed through untranslated, and a failure also gives 0. Without image access
    // the driver's own sector number is the answer.
    block->sector = Get<std::uint64_t>(0, [&] {
      const std::uint64_t sector = object_->StartSector();
      PartitionImageAccess* image = driver_->ImageAccess();
      return image && sector != 0 ? image->TranslateSector(sector) : sector;
    });
    return;
  }
  if (control->code == ControlCode::kRawSecurity) {
    auto* block = static_cast<RawSecurityBlock*>(control);
    const std::span<const std::uint8_t> security =
        Get<std::span<const std::uint8_t>>({}, [&] { return object_->GetRawSecurity(); });
    // Hands out a pointer, not a copy: the bytes can be used only as long as the memory behind the
    // object's span lives. On failure the span is empty and the length 0.
    block->data = security.data();
    block->length = static_cast<std::uint32_t>(security.size());
    return;
  }
  // Unlike the file adapter, other codes are refused here and not passed on to the driver.
  RecordFileError(*this, CORVANE_HERE, Msg::Id::FileNotSupported);
}

void Driver::RootSelfIterator::Next() {
  // The root has no next entry to move to; an error already held is kept.
  if (!Failed()) RecordFileError(*this, CORVANE_HERE, Msg::Id::FileNotSupported);
}

// ---------------------------------------------------------------------------
// Requests the directory adapters serve alike

rio_file* DirectoryAdapterCalls::Open(const Resolve& resolve, const file_identifier* id, bool writable, bool share) {
  if (!id) {
    RecordFileError(self_, CORVANE_HERE, Msg::Id::FileOpenError);
    return nullptr;
  }
  rio_file* out = nullptr;
  // Resolving the directory, opening and the sharing check all happen under one lock, so the
  // counters cannot change in between. A throw at any stage leaves out null with the error on the
  // directory adapter.
  static_cast<void>(Run([&] { out = Driver::FileReference::Create(driver_, resolve()->Open(id), writable, share); }));
  return out;
}

rio_file* DirectoryAdapterCalls::Open(const Resolve& resolve, i_dir::iterator* it, bool writable, bool share) {
  // The cast also gives null for a null iterator, so both that and an iterator of another kind end
  // in FileOpenError.
  auto* entry = dynamic_cast<Driver::IteratorBase*>(it);
  if (!entry) {
    RecordFileError(self_, CORVANE_HERE, Msg::Id::FileOpenError);
    return nullptr;
  }
  rio_file* out = nullptr;
  static_cast<void>(Run([&] {
    Driver::IteratorObject* object = entry->GetObject();
    // Reached by an iterator standing on the root, whose GetObject answers null; an ended one has
    // already raised FileEndOfFile in the line above.
    if (!object) filesys::Raise(CORVANE_HERE, Msg::Id::FileOpenError);
    out = Driver::FileReference::Create(driver_, resolve()->Open(object), writable, share);
  }));
  return out;
}

i_dir::iterator* DirectoryAdapterCalls::Iterate(const Resolve& resolve, const file_identifier* id) {
  if (!id) {
    RecordFileError(self_, CORVANE_HERE, Msg::Id::FileOpenError);
    return nullptr;
  }
  i_dir::iterator* out = nullptr;
  static_cast<void>(Run([&] { out = Driver::IteratorReference::Create(driver_, resolve()->GetIterator(id)); }));
  return out;
}

i_dir::iterator* DirectoryAdapterCalls::Iterate(const Resolve& resolve, const std::u16string& name) {
  i_dir::iterator* out = nullptr;
  // A null object from the lookup becomes an ended iterator, whereas the overload over the whole
  // directory answers null.
  static_cast<void>(Run([&] { out = Driver::IteratorReference::Create(driver_, resolve()->GetIterator(name)); }));
  return out;
}

i_dir::iterator* DirectoryAdapterCalls::Iterate(const Resolve& resolve) {
  i_dir::iterator* out = nullptr;
  static_cast<void>(Run([&] {
    // An empty directory has no iterator at all.
    if (Driver::IteratorObject* first = resolve()->GetIterator()) out = Driver::IteratorReference::Create(driver_, first);
  }));
  // Null has two meanings: an empty directory, where Run has cleared the last error, or a failure,
  // where Run has recorded one.
  return out;
}

int DirectoryAdapterCalls::CompareIdentifiers(const file_identifier* a, const file_identifier* b) {
  // A failed comparison also answers 0, the same as equal names, so only the adapter's error tells
  // them apart.
  int result = 0;
  static_cast<void>(Run([&] { result = driver_->CompareNames(a, b); }));
  return result;
}

void DirectoryAdapterCalls::DriveSize(std::uint64_t* total, std::uint64_t* free, std::uint64_t* available) {
  std::uint64_t t = 0, f = 0, a = 0;
  // Wipes values the driver may have filled in before failing. The locals also allow callers to
  // pass null for sizes they do not want.
  if (!Run([&] { driver_->GetSizes(&t, &f, &a); })) t = f = a = 0;
  if (total) *total = t;
  if (free) *free = f;
  if (available) *available = a;
}
