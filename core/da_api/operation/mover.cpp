#include "core/da_api/operation/mover.h"

#include <algorithm>
#include <cstring>

#include "core/file/control_blocks.h"

namespace parter_operation {

namespace {

std::unique_ptr<std::uint8_t[]> g_copyBufferA;
std::unique_ptr<std::uint8_t[]> g_copyBufferB;

// Reads exactly `count` bytes at `offset`; false on a short read or an error.
bool ReadAt(rio_file& file, std::uint64_t offset, std::uint8_t* buffer, std::uint32_t count) {
  file.SeekSet(static_cast<std::int64_t>(offset));
  std::uint32_t total = 0;
  while (total < count && !file.Failed()) {
    std::uint32_t done = 0;
    file.Read(buffer + total, count - total, done);
    if (done == 0) break;
    total += done;
  }
  return !file.Failed() && total == count;
}

// Writes `count` bytes at `offset`; the bytes written.
std::uint32_t WriteAt(rio_file& file, std::uint64_t offset, const std::uint8_t* buffer, std::uint32_t count) {
  file.SeekSet(static_cast<std::int64_t>(offset));
  std::uint32_t total = 0;
  while (total < count && !file.Failed()) {
    std::uint32_t done = 0;
    file.Write(buffer + total, count - total, done);
    if (done == 0) break;
    total += done;
  }
  return total;
}

}  // namespace

std::u16string WithSeparator(Mounter& volume, std::u16string path) {
  volume.EnsureSeparator(path);
  return path;
}

std::unique_ptr<rio_dir> Writable(std::unique_ptr<i_dir> dir) {
  auto* writable = dynamic_cast<rio_dir*>(dir.get());
  if (!writable) return nullptr;
  dir.release();
  return std::unique_ptr<rio_dir>(writable);
}

namespace {

bool WriteAllAt(rio_file& file, std::uint64_t offset, const std::uint8_t* buffer, std::uint32_t count) {
  return WriteAt(file, offset, buffer, count) == count && !file.Failed();
}

}  // namespace

std::uint8_t* CopyBufferA() {
  if (!g_copyBufferA) g_copyBufferA.reset(new std::uint8_t[kMoveBlock]);
  return g_copyBufferA.get();
}

std::uint8_t* CopyBufferB() {
  if (!g_copyBufferB) g_copyBufferB.reset(new std::uint8_t[kMoveBlock]);
  return g_copyBufferB.get();
}

void ReleaseCopyBuffers() {
  g_copyBufferA.reset();
  g_copyBufferB.reset();
}

bool CopyBuffersAllocated() { return g_copyBufferA || g_copyBufferB; }

Mover::~Mover() = default;

// ---------------------------------------------------------------------------
// Attributes

void ObjectMetadata::Capture(rio_dir& sourceDirectory, i_dir::iterator& entry) {
  modificationTime = entry.ModificationTime();
  creationTime = entry.CreationTime();
  accessTime = entry.AccessTime();
  dosAttributes = static_cast<std::uint32_t>(entry.DOSAttributes());
  unixPermissions = static_cast<std::uint32_t>(entry.UnixPermissions());
  security.clear();
  if (withSecurity) {
    RawSecurityBlock request;
    entry.IOCTL(&request);
    if (!entry.Failed() && request.data && request.length) {
      const auto* bytes = static_cast<const std::uint8_t*>(request.data);
      security.assign(bytes, bytes + request.length);
    }
    entry.ClearError();
  }
  // Unknown attributes are left alone: writing the unknown word would set
  // every attribute bit.
  if (dosAttributes != kUnknownWord && (dosAttributes & kAttrReadOnly)) {
    const std::u16string name = entry.FileName();
    sourceDirectory.SetDOSAttributes(name.c_str(), dosAttributes & ~kAttrReadOnly);
    sourceDirectory.ClearError();
  }
}

void ObjectMetadata::ApplyCreated(rio_dir& destinationDirectory, i_dir::iterator& entry) {
  if (dosAttributes == kUnknownWord || (dosAttributes & (kAttrEncrypted | kAttrCompressed)) == 0) return;
  const std::u16string name = entry.FileName();
  if (dosAttributes & kAttrEncrypted) {
    EncryptionBlock request;
    request.name = name.c_str();
    request.encrypt = 1;
    destinationDirectory.IOCTL(&request);
    destinationDirectory.ClearError();
  }
  if (dosAttributes & kAttrCompressed) {
    CompressionBlock request;
    request.compress = 1;
    if (entry.FileType() & FileType::kDirectoryBit) {
      std::unique_ptr<i_dir> dir(destinationDirectory.OpenDir(name.c_str()));
      if (dir) dir->IOCTL(&request);
    } else {
      std::unique_ptr<rio_file> file(destinationDirectory.OpenIO(name.c_str(), false));
      if (file) file->IOCTL(&request);
    }
    destinationDirectory.ClearError();
  }
  destinationDirectory.SetDOSAttributes(name.c_str(), dosAttributes);
  destinationDirectory.ClearError();
}

void ObjectMetadata::ApplyFinal(rio_dir& destinationDirectory, i_dir::iterator& entry) {
  const std::u16string name = entry.FileName();
  const int type = entry.FileType();
  if (type < FileType::kDirectory) {
    std::unique_ptr<rio_file> file(destinationDirectory.OpenIO(name.c_str(), false));
    if (file) {
      FileTimesBlock request;
      request.times.modification = modificationTime;
      request.times.creation = creationTime;
      request.times.access = accessTime;
      file->IOCTL(&request);
    }
    destinationDirectory.ClearError();
  }
  if (dosAttributes != kUnknownWord) {
    destinationDirectory.SetDOSAttributes(name.c_str(), dosAttributes);
    destinationDirectory.ClearError();
  }
  if (unixPermissions != kUnknownWord) {
    destinationDirectory.SetUnixPermissions(name.c_str(), unixPermissions);
    destinationDirectory.ClearError();
  }
  if (withSecurity && !security.empty()) {
    SetRawSecurityBlock request;
    request.name = name.c_str();
    request.data = security.data();
    request.length = static_cast<std::uint32_t>(security.size());
    destinationDirectory.IOCTL(&request);
    destinationDirectory.ClearError();
  }
}

// ---------------------------------------------------------------------------
// The common part

MoverObjectBase::MoverObjectBase(Mounter* source, Mounter* destination, std::u16string sourceDirectory,
                                 std::u16string sourceName, std::u16string destinationDirectory,
                                 std::u16string destinationName)
    : source_(source),
      destination_(destination),
      sourceDirectory_(std::move(sourceDirectory)),
      sourceName_(std::move(sourceName)),
      destinationDirectory_(std::move(destinationDirectory)),
      destinationName_(std::move(destinationName)) {}

bool MoverObjectBase::Start() {
  state_ = MoverState::kReady;
  return true;
}

std::u16string MoverObjectBase::SourceDirectory() {
  std::u16string path = sourceDirectory_;
  if (!path.empty()) source_->EnsureSeparator(path);
  return path;
}

std::u16string MoverObjectBase::DestinationDirectory() {
  std::u16string path = destinationDirectory_;
  if (!path.empty()) destination_->EnsureSeparator(path);
  return path;
}

bool MoverObjectBase::Require(const void* object, std::uint32_t state) {
  if (object) return true;
  SetState(state);
  return false;
}

bool MoverObjectBase::Prepare() {
  std::unique_ptr<rio_dir> sourceDir = Writable(source_->OpenDirectory(SourceDirectory()));
  if (!Require(sourceDir.get(), MoverState::kSourceDirFailed)) return false;
  std::unique_ptr<i_dir::iterator> entry(sourceDir->GetIterator(sourceName_.c_str()));
  if (!entry || entry->Failed()) return Require(nullptr, MoverState::kSourceFailed);
  metadata_.Capture(*sourceDir, *entry);
  std::unique_ptr<rio_dir> destinationDir = Writable(destination_->CreateDirectoryPath(DestinationDirectory()));
  if (!Require(destinationDir.get(), MoverState::kDestinationDirFailed)) return false;
  SetState(MoverState::kReady);
  return true;
}

bool MoverObjectBase::ApplyMetadata(bool created) {
  std::unique_ptr<rio_dir> dir = Writable(destination_->OpenDirectory(DestinationDirectory()));
  std::unique_ptr<i_dir::iterator> entry(dir ? dir->GetIterator(WorkingName().c_str()) : nullptr);
  if (!dir || !entry || entry->Failed()) {
    SetState(MoverState::kMetadataFailed);
    return false;
  }
  if (created)
    metadata_.ApplyCreated(*dir, *entry);
  else
    metadata_.ApplyFinal(*dir, *entry);
  return true;
}

bool MoverObjectBase::Finish() {
  if (ApplyMetadata(false)) SetState(MoverState::kFinished);
  return false;
}

bool MoverObjectBase::Preamble() {
  changed_ = false;
  if (state_ == MoverState::kNew) {
    if (!Prepare()) return false;
  } else if (state_ == MoverState::kMoved) {
    Finish();
    return false;
  }
  if (changed_) {
    changed_ = false;
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Directories

bool MoverDirectory::Prepare() {
  if (!MoverObjectBase::Prepare()) return false;
  std::unique_ptr<rio_dir> made = Writable(destination_->CreateDirectoryPath(DestinationDirectory() + destinationName_));
  if (!Require(made.get(), MoverState::kDestinationDirFailed)) return false;
  made.reset();
  ApplyMetadata(true);
  return true;
}

bool MoverDirectory::Step() {
  if (!Preamble()) return false;
  std::unique_ptr<rio_dir> sourceDir = Writable(source_->OpenDirectory(SourceDirectory()));
  if (!Require(sourceDir.get(), MoverState::kSourceDirFailed)) return false;
  // Contents that could not be moved keep the directory at the source.
  sourceDir->RemoveDir(sourceName_.c_str());
  sourceDir->ClearError();
  SetState(MoverState::kMoved);
  return true;
}

// ---------------------------------------------------------------------------
// Files

bool MoverFile::Prepare() {
  if (!MoverObjectBase::Prepare()) return false;
  std::unique_ptr<rio_dir> sourceDir = Writable(source_->OpenDirectory(SourceDirectory()));
  if (!Require(sourceDir.get(), MoverState::kSourceDirFailed)) return false;
  std::unique_ptr<rio_dir> destinationDir = Writable(destination_->CreateDirectoryPath(DestinationDirectory()));
  if (!Require(destinationDir.get(), MoverState::kDestinationDirFailed)) return false;
  std::unique_ptr<rio_file> sourceFile(sourceDir->OpenIO(sourceName_.c_str(), false));
  if (!sourceFile || sourceFile->Failed()) return Require(nullptr, MoverState::kSourceFailed);

  const std::uint64_t sourceFree = source_->GetFreeSpace();
  const std::uint64_t destinationFree = destination_->GetFreeSpace();
  const std::uint64_t usableSource = sourceFree > kSourceReserve ? sourceFree - kSourceReserve : 0;
  fileSize_ = sourceFile->GetSize();
  if (sourceFile->Failed()) return Require(nullptr, MoverState::kSourceFailed);
  sourceFile.reset();
  bytesDone_ = 0;
  chunked_ = false;
  const double need = static_cast<double>(fileSize_) * (GetWeight() + 100.0) / 100.0;
  const double bothFree = static_cast<double>(destinationFree) + static_cast<double>(usableSource);
  if (need <= static_cast<double>(destinationFree)) {
    SetState(MoverState::kReady);
  } else if (bothFree < static_cast<double>(kSmallestUsableFree)) {
    SetState(MoverState::kNoSpace);
    return false;
  } else if (need > bothFree) {
    chunked_ = true;
    SetState(MoverState::kReady);
  } else {
    SetState(MoverState::kNeedsRoom);
  }

  // A temporary name that no entry of the destination folder has. It adds
  // up to 9 units to the file's name; a name that would then pass the
  // 255-unit limit of file names takes a short stem instead.
  published_ = false;
  publishPending_ = false;
  constexpr std::size_t kLongestName = 255, kAddedUnits = 9;  // "~", ".NN", ".part"
  const std::u16string stem =
      destinationName_.size() + kAddedUnits > kLongestName ? std::u16string(u"~moving") : u"~" + destinationName_;
  for (int n = 0;; ++n) {
    std::u16string number;
    for (int k = n; k > 0; k /= 10) number.insert(number.begin(), static_cast<char16_t>(u'0' + k % 10));
    temporaryName_ = stem + (n == 0 ? u"" : u"." + number) + u".part";
    std::unique_ptr<i_dir::iterator> taken(destinationDir->GetIterator(temporaryName_.c_str()));
    const bool free = !taken || taken->Failed();
    taken.reset();
    destinationDir->ClearError();
    if (free) break;
    if (n == 99) {
      SetState(MoverState::kDestinationFailed);
      return false;
    }
  }
  std::unique_ptr<rio_file> made(destinationDir->Create(temporaryName_.c_str(), false, nullptr));
  if (!made || made->Failed()) {
    SetState(MoverState::kDestinationFailed);
    return false;
  }
  made.reset();
  made_ = true;
  ApplyMetadata(true);
  reorder_ = false;
  return true;
}

bool MoverFile::Step() {
  if (!Preamble()) return false;
  std::unique_ptr<rio_dir> sourceDir = Writable(source_->OpenDirectory(SourceDirectory()));
  if (!Require(sourceDir.get(), MoverState::kSourceDirFailed)) return false;
  std::unique_ptr<rio_dir> destinationDir = Writable(destination_->OpenDirectory(DestinationDirectory()));
  if (!Require(destinationDir.get(), MoverState::kDestinationDirFailed)) return false;
  std::unique_ptr<rio_file> source(sourceDir->OpenIO(sourceName_.c_str(), false));
  sourceDir->ClearError();
  if (!source || source->Failed()) {
    // Once the blocks are being put in order the source is gone.
    if (!(chunked_ && reorder_)) return Require(nullptr, MoverState::kSourceFailed);
    source.reset();
  }
  std::unique_ptr<rio_file> destination = destination_->OpenFile(DestinationDirectory(), WorkingName());
  if (!destination || destination->Failed()) return Require(nullptr, MoverState::kDestinationFailed);

  bool more = false;
  if (!chunked_) {
    more = StepNormal(*sourceDir, source, *destination);
  } else if (!reorder_) {
    return StepChunked(*sourceDir, source, *destination);
  } else {
    source.reset();
    more = StepReorder(*destination);
  }
  if (!publishPending_) return more;
  // Every byte is on the destination, in order: the copy takes the file's
  // name, and only then does the source go (a chunked move's is gone already).
  destination.reset();
  if (!Publish(*destinationDir)) return false;
  if (source) {
    source.reset();
    sourceDir->Remove(sourceName_.c_str());
    sourceDir->ClearError();
  }
  return more;
}

bool MoverFile::Publish(rio_dir& destinationDir) {
  destinationDir.Rename(temporaryName_.c_str(), destinationName_.c_str());
  if (destinationDir.Failed()) {
    destinationDir.ClearError();
    SetState(MoverState::kDestinationFailed);
    return false;
  }
  published_ = true;
  publishPending_ = false;
  return true;
}

bool MoverFile::StepNormal(rio_dir&, std::unique_ptr<rio_file>& sourceFile, rio_file& destination) {
  rio_file& source = *sourceFile;
  const std::uint64_t n = destination.GetSize();
  const std::uint64_t sourceSize = source.GetSize();
  if (source.Failed() || destination.Failed() || n > sourceSize) {
    SetState(source.Failed() ? MoverState::kSourceFailed : MoverState::kDestinationFailed);
    return false;
  }
  const auto block = static_cast<std::uint32_t>(std::min<std::uint64_t>(kMoveBlock, sourceSize - n));
  std::uint8_t* buffer = CopyBufferA();
  if (!ReadAt(source, n, buffer, block)) {
    SetState(MoverState::kSourceFailed);
    return false;
  }
  const std::uint32_t written = WriteAt(destination, n, buffer, block);
  if (written == block && !destination.Failed()) {
    bytesDone_ += block;
    if (n + block == sourceSize) {
      destination.Flush();
      if (destination.Failed()) {
        SetState(MoverState::kDestinationFailed);
        return false;
      }
      // The destination holds every byte: the copy is renamed and only then
      // does the source go (Step does both).
      publishPending_ = true;
      SetState(MoverState::kMoved);
    } else {
      SetState(MoverState::kReady);
    }
    return true;
  }
  destination.ClearError();
  if (state_ == MoverState::kNeedsRoom) {
    // Room was made once already and still does not suffice: start again in
    // chunked mode on an empty destination file (the source is untouched).
    destination.Truncate(0);
    if (destination.Failed()) {
      SetState(MoverState::kDestinationFailed);
      return false;
    }
    bytesDone_ = 0;
    chunked_ = true;
    SetState(MoverState::kReady);
    return true;
  }
  destination.Truncate(n);
  if (destination.Failed()) {
    SetState(MoverState::kDestinationFailed);
    return false;
  }
  SetState(MoverState::kNeedsRoom);
  return true;
}

bool MoverFile::StepChunked(rio_dir& sourceDir, std::unique_ptr<rio_file>& sourceFile, rio_file& destination) {
  rio_file& source = *sourceFile;
  const std::uint64_t sourceSize = source.GetSize();
  const std::uint64_t former = destination.GetSize();
  if (source.Failed() || destination.Failed()) {
    SetState(source.Failed() ? MoverState::kSourceFailed : MoverState::kDestinationFailed);
    return false;
  }
  const auto block = static_cast<std::uint32_t>(std::min<std::uint64_t>(kMoveBlock, sourceSize));
  const bool roomTried = state_ == MoverState::kNeedsRoom;
  auto outOfRoom = [&]() {
    if (roomTried) {
      SetState(MoverState::kNoSpace);
      return false;
    }
    SetState(MoverState::kNeedsRoom);
    return true;
  };
  if (destination_->GetFreeSpace() < block) return outOfRoom();

  std::uint8_t* buffer = CopyBufferA();
  if (!ReadAt(source, sourceSize - block, buffer, block)) {
    SetState(MoverState::kSourceFailed);
    return false;
  }
  if (WriteAt(destination, former, buffer, block) != block || destination.Failed()) {
    destination.ClearError();
    destination.Truncate(former);
    if (destination.Failed()) {
      SetState(MoverState::kDestinationFailed);
      return false;
    }
    return outOfRoom();
  }
  destination.Flush();
  if (destination.Failed()) {
    SetState(MoverState::kDestinationFailed);
    return false;
  }
  bytesDone_ += block / 2;
  // The block is safe on the destination: only now is the source shortened.
  source.Truncate(sourceSize - block);
  if (source.Failed()) {
    SetState(MoverState::kSourceFailed);
    return false;
  }
  if (sourceSize - block == 0) {
    reorderOffset_ = 0;
    reorder_ = true;
    sourceFile.reset();
    sourceDir.Remove(sourceName_.c_str());
    sourceDir.ClearError();
  }
  SetState(MoverState::kReady);
  return true;
}

bool MoverFile::Abandon() {
  // Nothing of ours on the destination, or the move is complete.
  if (!made_ || published_) return true;
  // Once the blocks are being put in order the source is gone and the
  // destination holds every block, out of order: the move can only end
  // forwards. Putting them in order needs no room, so it is finished here;
  // a file left half reordered would read as garbage.
  if (chunked_ && reorder_) return FinishReorder();
  std::unique_ptr<rio_dir> sourceDir = Writable(source_->OpenDirectory(SourceDirectory()));
  std::unique_ptr<rio_dir> destinationDir = Writable(destination_->OpenDirectory(DestinationDirectory()));
  if (!sourceDir || !destinationDir) return false;
  std::unique_ptr<rio_file> source(sourceDir->OpenIO(sourceName_.c_str(), false));
  if (!source || source->Failed()) return false;
  std::unique_ptr<rio_file> destination(destinationDir->OpenIO(temporaryName_.c_str(), false));
  if (!destination || destination->Failed()) return false;
  if (chunked_) {
    // The destination holds whole blocks taken from the source's end, the
    // latest last: as many bytes as the source lost (a block written past
    // them, whose source was not shortened, is left out). Each goes back onto
    // the source's end, and the destination is shortened after it; once the
    // destination refuses to shrink, the put-back goes on from what it still
    // reads, so the source ends whole and the copy is dropped as a whole.
    std::uint8_t* buffer = CopyBufferA();
    const auto block = static_cast<std::uint32_t>(kMoveBlock);
    const std::uint64_t shortened = source->GetSize();
    const std::uint64_t size = destination->GetSize();
    if (source->Failed() || destination->Failed() || shortened > fileSize_) return false;
    std::uint64_t held = fileSize_ - shortened;
    if (held % kMoveBlock != 0 || size < held) return false;
    bool shrinking = true;
    while (held > 0) {
      const std::uint64_t sourceSize = source->GetSize();
      if (source->Failed()) return false;
      if (!ReadAt(*destination, held - kMoveBlock, buffer, block)) return false;
      if (WriteAt(*source, sourceSize, buffer, block) != block || source->Failed()) {
        source->ClearError();
        source->Truncate(sourceSize);
        return false;
      }
      source->Flush();
      if (source->Failed()) return false;
      held -= kMoveBlock;
      if (!shrinking) continue;
      destination->Truncate(held);
      destination->Flush();
      if (destination->Failed()) {
        destination->ClearError();
        shrinking = false;
      }
    }
  }
  // The source is whole again (or was never shortened): the copy goes.
  const std::uint64_t sourceSize = source->GetSize();
  if (source->Failed() || sourceSize != fileSize_) return false;
  source.reset();
  destination.reset();
  destinationDir->Remove(temporaryName_.c_str());
  if (destinationDir->Failed()) {
    destinationDir->ClearError();
    return false;
  }
  made_ = false;
  return true;
}

bool MoverFile::FinishReorder() {
  // After a failed write the blocks' places are unknown: another pass would
  // scramble them further.
  if (state_ == MoverState::kReorderFailed) return false;
  // In order and named already; only its attributes may have failed.
  if (reordered_ && published_) return true;
  while (!reordered_) {
    std::unique_ptr<rio_file> destination = destination_->OpenFile(DestinationDirectory(), WorkingName());
    if (!destination || destination->Failed()) return false;
    if (!StepReorder(*destination)) return false;
  }
  if (!published_) {
    std::unique_ptr<rio_dir> destinationDir = Writable(destination_->OpenDirectory(DestinationDirectory()));
    if (!destinationDir || !Publish(*destinationDir)) return false;
  }
  if (state_ == MoverState::kFinished) return true;
  // The file is whole on the destination: its attributes follow.
  Finish();
  return state_ == MoverState::kFinished;
}

// The destination holds the source's blocks in reverse order, the head piece
// (size mod 7 MiB) last: Bm ... B1 H. Each step swaps a front block with its
// mirror from the back, keeping the back block in the second buffer for the
// next step, until the file reads H B1 ... Bm.
bool MoverFile::StepReorder(rio_file& destination) {
  const std::uint64_t size = destination.GetSize();
  if (destination.Failed()) {
    SetState(MoverState::kReorderFailed);
    return false;
  }
  if (size < kMoveBlock) {
    // A single piece is already in order.
    bytesDone_ = fileSize_;
    reordered_ = true;
  publishPending_ = true;
    SetState(MoverState::kMoved);
    return true;
  }
  const std::uint64_t m = size / kMoveBlock;
  const std::uint64_t r = size % kMoveBlock;
  const std::uint64_t t = reorderOffset_;
  const std::uint64_t k = t / kMoveBlock;
  const std::uint64_t q = (size - kMoveBlock) / kMoveDoubleBlock;
  const bool even = m % 2 == 0;
  const auto blockBytes = static_cast<std::uint32_t>(kMoveBlock);
  std::uint8_t* front = CopyBufferA();
  std::uint8_t* back = CopyBufferB();
  std::uint64_t read = 0;
  auto fail = [&]() {
    SetState(MoverState::kReorderFailed);
    return false;
  };

  if (!ReadAt(destination, t, front, blockBytes)) return fail();
  read += kMoveBlock;
  if (t == 0 && r != 0) {
    if (!ReadAt(destination, size - r, back, static_cast<std::uint32_t>(r))) return fail();
    read += r;
    if (!WriteAllAt(destination, 0, back, static_cast<std::uint32_t>(r))) return fail();
  } else if (t != 0) {
    if (!WriteAllAt(destination, r + t - kMoveBlock, back, blockBytes)) return fail();
  }
  if (k < q || even) {
    // Read before the next write overlaps it.
    if (!ReadAt(destination, size - r - t - kMoveBlock, back, blockBytes)) return fail();
    read += kMoveBlock;
  }
  if (!WriteAllAt(destination, size - t - kMoveBlock, front, blockBytes)) return fail();
  reorderOffset_ = t + kMoveBlock;
  bytesDone_ += read / 2;
  if (k < q) {
    destination.Flush();
    if (destination.Failed()) return fail();
    SetState(MoverState::kReady);
    return true;
  }
  if (even && !WriteAllAt(destination, r + reorderOffset_ - kMoveBlock, back, blockBytes)) return fail();
  destination.Flush();
  if (destination.Failed()) return fail();
  bytesDone_ = fileSize_;
  reordered_ = true;
  publishPending_ = true;
  SetState(MoverState::kMoved);
  return true;
}

// ---------------------------------------------------------------------------
// Links

MoverHardLink::MoverHardLink(Mounter* source, Mounter* destination, std::u16string sourceDirectory,
                             std::u16string sourceName, std::u16string destinationDirectory,
                             std::u16string destinationName, std::u16string firstLinkPath)
    : MoverObjectBase(source, destination, std::move(sourceDirectory), std::move(sourceName),
                      std::move(destinationDirectory), std::move(destinationName)),
      firstLinkPath_(std::move(firstLinkPath)) {}

bool MoverHardLink::Step() {
  if (!Preamble()) return false;
  std::unique_ptr<rio_dir> sourceDir = Writable(source_->OpenDirectory(SourceDirectory()));
  if (!Require(sourceDir.get(), MoverState::kSourceDirFailed)) return false;
  std::unique_ptr<rio_dir> destinationDir = Writable(destination_->OpenDirectory(DestinationDirectory()));
  if (!Require(destinationDir.get(), MoverState::kDestinationDirFailed)) return false;
  const std::u16string existing = destination_->GetFullPath(firstLinkPath_);
  // The link is made first: when it cannot be, the source name stays.
  destinationDir->CreateHardLink(destinationName_.c_str(), existing.c_str());
  if (existing.empty() || destinationDir->Failed()) {
    const bool unsupported = destinationDir->LastError().GetCode() == Msg::Id::FileNotSupported;
    destinationDir->ClearError();
    SetState(unsupported ? MoverState::kLinksNotSupported : MoverState::kDestinationFailed);
    return false;
  }
  sourceDir->Remove(sourceName_.c_str());
  sourceDir->ClearError();
  SetState(MoverState::kMoved);
  return true;
}

bool MoverSymbolicLink::Step() {
  if (!Preamble()) return false;
  std::unique_ptr<rio_dir> sourceDir = Writable(source_->OpenDirectory(SourceDirectory()));
  if (!Require(sourceDir.get(), MoverState::kSourceDirFailed)) return false;
  std::unique_ptr<rio_dir> destinationDir = Writable(destination_->OpenDirectory(DestinationDirectory()));
  if (!Require(destinationDir.get(), MoverState::kDestinationDirFailed)) return false;
  std::unique_ptr<i_dir::iterator> entry(sourceDir->GetIterator(sourceName_.c_str()));
  std::u16string target;
  if (entry && !entry->Failed()) target = entry->SymbolicLinkTarget();
  if (!entry || entry->Failed() || target.empty()) return Require(nullptr, MoverState::kSourceFailed);
  const int type = entry->FileType();
  entry.reset();
  destinationDir->CreateSymLink(destinationName_.c_str(), target.c_str(), FileType::kSymLinkFile, 0);
  if (destinationDir->Failed()) {
    const bool unsupported = destinationDir->LastError().GetCode() == Msg::Id::FileNotSupported;
    destinationDir->ClearError();
    SetState(unsupported ? MoverState::kLinksNotSupported : MoverState::kDestinationFailed);
    return false;
  }
  if (type >= FileType::kDirectory)
    sourceDir->RemoveDir(sourceName_.c_str());
  else
    sourceDir->Remove(sourceName_.c_str());
  sourceDir->ClearError();
  SetState(MoverState::kMoved);
  return true;
}

// ---------------------------------------------------------------------------
// Factories

std::unique_ptr<MoverObjectBase> CreateObjectMover(Mounter* source, Mounter* destination,
                                                   const std::u16string& sourceDirectory,
                                                   const std::u16string& sourceName,
                                                   const std::u16string& destinationDirectory,
                                                   const std::u16string& destinationName) {
  std::unique_ptr<i_dir::iterator> entry = source->OpenEntry(sourceDirectory, sourceName);
  if (!entry || entry->Failed()) return nullptr;
  const int type = entry->FileType();
  const auto attributes = static_cast<std::uint32_t>(entry->DOSAttributes());
  const bool reparse = attributes != kUnknownWord && (attributes & kAttrReparse);
  entry.reset();
  if (type == FileType::kSymLinkFile || (type >= FileType::kDirectory && reparse))
    return std::make_unique<MoverSymbolicLink>(source, destination, sourceDirectory, sourceName,
                                               destinationDirectory, destinationName);
  if (type >= FileType::kDirectory)
    return std::make_unique<MoverDirectory>(source, destination, sourceDirectory, sourceName, destinationDirectory,
                                            destinationName);
  return std::make_unique<MoverFile>(source, destination, sourceDirectory, sourceName, destinationDirectory,
                                     destinationName);
}

std::unique_ptr<MoverObjectBase> CreateHardLinkMover(Mounter* source, Mounter* destination,
                                                     const std::u16string& sourceDirectory,
                                                     const std::u16string& sourceName,
                                                     const std::u16string& destinationDirectory,
                                                     const std::u16string& destinationName,
                                                     const std::u16string& firstLinkPath) {
  return std::make_unique<MoverHardLink>(source, destination, sourceDirectory, sourceName, destinationDirectory,
                                         destinationName, firstLinkPath);
}

}  // namespace parter_operation
