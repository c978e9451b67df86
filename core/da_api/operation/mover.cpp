#include "core/da_api/operation/mover.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>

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

// Whether `count` bytes of `a` at `aOffset` equal those of `b` at `bOffset`;
// false when either cannot be read.
bool SameBytes(rio_file& a, std::uint64_t aOffset, rio_file& b, std::uint64_t bOffset, std::uint64_t count) {
  std::uint8_t* left = CopyBufferA();
  std::uint8_t* right = CopyBufferB();
  for (std::uint64_t done = 0; done < count;) {
    const auto piece = static_cast<std::uint32_t>(std::min(kMoveBlock, count - done));
    if (!ReadAt(a, aOffset + done, left, piece) || !ReadAt(b, bOffset + done, right, piece)) return false;
    if (std::memcmp(left, right, piece) != 0) return false;
    done += piece;
  }
  return true;
}

// Whether the copy's bytes in [from, to) are where a chunked move of a file
// of `size` bytes puts the source's: the copy's k-th 7 MiB is the file's k-th
// block counted from its end (the first piece of the file, shorter, last).
bool MatchesSourceBlocks(rio_file& copy, rio_file& source, std::uint64_t size, std::uint64_t from, std::uint64_t to) {
  for (std::uint64_t at = from; at < to;) {
    const std::uint64_t k = at / kMoveBlock;
    if (k * kMoveBlock >= size) return false;
    const std::uint64_t end = size - k * kMoveBlock;
    const std::uint64_t begin = end > kMoveBlock ? end - kMoveBlock : 0;
    const std::uint64_t pieceEnd = k * kMoveBlock + (end - begin);  // in the copy
    if (at >= pieceEnd) return false;
    const std::uint64_t count = std::min(to, pieceEnd) - at;
    if (!SameBytes(copy, at, source, begin + (at - k * kMoveBlock), count)) return false;
    at += count;
  }
  return true;
}

enum class PutBack {
  kWhole,   // the source holds the whole file again
  kDoubt,   // the copy is not what a move of this file leaves: nothing changed
  kFailed,  // a read or write failed; what was done can be taken up again
};

// Puts the copy that a move of a file of `size` bytes made back onto the
// source. A chunked move takes whole blocks from the source's end (the last
// piece, when it empties the source, is what is left), the latest last in the
// copy, and shortens the source only once a block is safe in the copy; a
// plain move copies from the start and leaves the source as it is. So the
// copy holds the blocks the source lost, then (the start of) the block in
// flight, which the source still has, or blocks that an earlier put-back
// already gave back. Each block goes back onto the
// source's end and the copy is shortened after it, so that a stop at any point
// leaves a pair of the same kind; once the copy refuses to shrink, the
// put-back goes on from what it still reads.
// `found`: the copy was found on the destination, not made by this mover: the
// bytes past the blocks must match the source (else kDoubt), and with
// `blocksAllowed` false only a copy the source holds whole is accepted.
PutBack ReturnBlocks(rio_file& source, rio_file& copy, std::uint64_t size, bool found, bool blocksAllowed) {
  const std::uint64_t shortened = source.GetSize();
  const std::uint64_t copied = copy.GetSize();
  if (source.Failed() || copy.Failed()) return PutBack::kFailed;
  if (shortened > size) return PutBack::kDoubt;
  std::uint64_t held = size - shortened;
  const std::uint64_t lastPiece = held % kMoveBlock;
  if ((lastPiece != 0 && shortened != 0) || copied < held) return PutBack::kDoubt;
  if (found) {
    if ((held != 0 && !blocksAllowed) || copied > size) return PutBack::kDoubt;
    // Past the blocks the source lost, the copy holds what the source still
    // has: at the places a chunked move takes it from, or, for a plain
    // move's copy, the source's start.
    bool known = copied == held || MatchesSourceBlocks(copy, source, size, held, copied);
    if (!known && held == 0 && copied <= shortened) known = SameBytes(copy, 0, source, 0, copied);
    if (!known) return PutBack::kDoubt;
  }
  bool shrinking = true;
  auto shrink = [&](std::uint64_t to) {
    if (!shrinking) return;
    copy.Truncate(to);
    copy.Flush();
    if (copy.Failed()) {
      copy.ClearError();
      shrinking = false;
    }
  };
  if (copied > held) shrink(held);
  std::uint8_t* buffer = CopyBufferA();
  bool first = true;
  while (held > 0) {
    const std::uint64_t piece = first && lastPiece != 0 ? lastPiece : kMoveBlock;
    first = false;
    const auto count = static_cast<std::uint32_t>(piece);
    const std::uint64_t sourceSize = source.GetSize();
    if (source.Failed()) return PutBack::kFailed;
    if (!ReadAt(copy, held - piece, buffer, count)) return PutBack::kFailed;
    if (WriteAt(source, sourceSize, buffer, count) != count || source.Failed()) {
      source.ClearError();
      source.Truncate(sourceSize);
      return PutBack::kFailed;
    }
    source.Flush();
    if (source.Failed()) return PutBack::kFailed;
    held -= piece;
    shrink(held);
  }
  const std::uint64_t whole = source.GetSize();
  return !source.Failed() && whole == size ? PutBack::kWhole : PutBack::kFailed;
}

// Decimal digits of `value`.
std::u16string Decimal(std::uint64_t value) {
  std::u16string digits;
  do {
    digits.insert(digits.begin(), static_cast<char16_t>(u'0' + value % 10));
    value /= 10;
  } while (value != 0);
  return digits;
}

// The number that `text` spells in decimal; false for an empty text, a
// leading zero or anything but digits.
bool ParseDecimal(std::u16string_view text, std::uint64_t& value) {
  if (text.empty() || text.size() > 20 || (text.size() > 1 && text[0] == u'0')) return false;
  value = 0;
  for (char16_t c : text) {
    if (c < u'0' || c > u'9') return false;
    const std::uint64_t digit = c - u'0';
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
    value = value * 10 + digit;
  }
  return true;
}

constexpr std::u16string_view kPartSuffix = u".part";

}  // namespace

std::u16string TemporaryStem(const std::u16string& name, bool& cut) {
  // "~", ".NN", "." and up to 20 digits, ".part".
  constexpr std::size_t kLongestName = 255, kAddedUnits = 1 + 3 + 21 + 5;
  cut = name.size() + kAddedUnits > kLongestName;
  if (!cut) return u"~" + name;
  std::size_t keep = kLongestName - kAddedUnits;
  // A pair of surrogates stays whole.
  if (name[keep - 1] >= 0xD800 && name[keep - 1] < 0xDC00) --keep;
  return u"~" + name.substr(0, keep);
}

std::u16string TemporaryNameFor(const std::u16string& stem, int n, std::uint64_t size) {
  std::u16string name = stem;
  if (n > 0) name += u"." + Decimal(static_cast<std::uint64_t>(n));
  name += u"." + Decimal(size);
  name += kPartSuffix;
  return name;
}

bool ParseTemporaryName(const std::u16string& stem, const std::u16string& name, std::uint64_t& size) {
  if (name.size() < stem.size() + 2 + kPartSuffix.size() || name.compare(0, stem.size(), stem) != 0 ||
      name[stem.size()] != u'.' || name.compare(name.size() - kPartSuffix.size(), kPartSuffix.size(), kPartSuffix) != 0)
    return false;
  std::u16string_view middle(name);
  middle = middle.substr(stem.size() + 1, name.size() - stem.size() - 1 - kPartSuffix.size());
  const std::size_t dot = middle.find(u'.');
  if (dot != std::u16string_view::npos) {
    std::uint64_t n = 0;
    if (!ParseDecimal(middle.substr(0, dot), n) || n == 0 || n > 99) return false;
    middle = middle.substr(dot + 1);
  }
  return ParseDecimal(middle, size);
}

const std::vector<std::u16string>& TemporaryIndex::In(const std::u16string& directory, rio_dir& opened) {
  auto found = names_.find(directory);
  if (found != names_.end()) return found->second;
  std::vector<std::u16string>& names = names_[directory];
  std::unique_ptr<i_dir::iterator> it(opened.GetIterator());
  for (; it && !it->Failed(); it->Next()) {
    std::u16string name = it->FileName();
    if (it->Failed()) break;
    if (name.size() > 1 + kPartSuffix.size() && name[0] == u'~' && it->FileType() < FileType::kDirectory &&
        std::u16string_view(name).substr(name.size() - kPartSuffix.size()) == kPartSuffix)
      names.push_back(std::move(name));
  }
  it.reset();
  opened.ClearError();
  return names;
}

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
  if (!ResolveLeftovers(*sourceDir, *destinationDir)) {
    SetState(MoverState::kDestinationFailed);
    return false;
  }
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

  // A temporary name that no entry of the destination folder has; it tells
  // the file's size, so that a later run knows what a copy left behind holds.
  published_ = false;
  publishPending_ = false;
  bool cut = false;
  const std::u16string stem = TemporaryStem(destinationName_, cut);
  for (int n = 0;; ++n) {
    temporaryName_ = TemporaryNameFor(stem, n, fileSize_);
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

void MoverFile::KeepTemporary() {
  const std::u16string path = DestinationDirectory() + temporaryName_;
  if (std::find(kept_.begin(), kept_.end(), path) != kept_.end()) return;
  // The kept file carries the source's times, attributes and permissions.
  std::unique_ptr<rio_dir> dir = Writable(destination_->OpenDirectory(DestinationDirectory()));
  std::unique_ptr<i_dir::iterator> entry(dir ? dir->GetIterator(temporaryName_.c_str()) : nullptr);
  if (dir && entry && !entry->Failed()) metadata_.ApplyFinal(*dir, *entry);
  if (dir) dir->ClearError();
  kept_.push_back(path);
  // It is no longer this mover's to remove.
  made_ = false;
}

bool MoverFile::ResolveLeftovers(rio_dir& sourceDir, rio_dir& destinationDir) {
  bool cut = false;
  const std::u16string stem = TemporaryStem(destinationName_, cut);
  // This file's own name ending in ".1" to ".99" makes each of its
  // temporaries' names also one of another file's numbered copies: "~A.5.7.part"
  // is the first copy of "A.5" and the fifth of "A".
  const bool ownNameNumbered = [&] {
    const std::size_t dot = destinationName_.rfind(u'.');
    std::uint64_t n = 0;
    return dot != std::u16string::npos && ParseDecimal(std::u16string_view(destinationName_).substr(dot + 1), n) &&
           n > 0 && n <= 99;
  }();
  struct Leftover {
    std::u16string name;
    std::uint64_t size;
    bool blocksAllowed;
  };
  std::vector<Leftover> leftovers;
  auto collect = [&](const std::vector<std::u16string>& names) {
    for (const std::u16string& name : names) {
      std::uint64_t size = 0;
      if (!ParseTemporaryName(stem, name, size)) continue;
      // "~A.12.5.part" is also the first copy of a file "A.12" of 5 bytes:
      // while the source has that file, the copy is taken for its.
      const std::size_t numbered = name.find(u'.', stem.size() + 1);
      const bool hasNumber = numbered != name.size() - kPartSuffix.size();
      if (!cut && hasNumber) {
        const std::u16string other = sourceName_ + name.substr(stem.size(), numbered - stem.size());
        std::unique_ptr<i_dir::iterator> entry(sourceDir.GetIterator(other.c_str()));
        const bool exists = entry && !entry->Failed();
        entry.reset();
        sourceDir.ClearError();
        if (exists) continue;
      }
      // A name that another file's copy can also have may hold that file's
      // only bytes (its source already gone): such a copy is taken for this
      // file's only when the source still holds every byte of it.
      leftovers.push_back({name, size, !cut && !hasNumber && !ownNameNumbered});
    }
  };
  if (index_) {
    collect(index_->In(DestinationDirectory(), destinationDir));
  } else {
    TemporaryIndex own;
    collect(own.In(DestinationDirectory(), destinationDir));
  }
  bool resolved = true;
  for (const auto& [name, size, blocksAllowed] : leftovers) {
    std::unique_ptr<rio_file> copy(destinationDir.OpenIO(name.c_str(), false));
    destinationDir.ClearError();
    if (!copy || copy->Failed()) continue;  // gone since the directory was read
    std::unique_ptr<rio_file> source(sourceDir.OpenIO(sourceName_.c_str(), false));
    sourceDir.ClearError();
    const PutBack outcome =
        source && !source->Failed() ? ReturnBlocks(*source, *copy, size, true, blocksAllowed) : PutBack::kFailed;
    source.reset();
    copy.reset();
    if (outcome == PutBack::kWhole) {
      // The source holds every byte: the copy goes. One that stays is a
      // spare copy and keeps the file from nothing.
      destinationDir.Remove(name.c_str());
      destinationDir.ClearError();
      continue;
    }
    // Both stay as they are, and the user is told.
    kept_.push_back(DestinationDirectory() + name);
    resolved = false;
  }
  return resolved;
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
  // Nothing of ours on the destination, or the move is complete, or the
  // whole file was kept under its temporary name.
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
  // A chunked move's blocks go back onto the source's end first.
  if (chunked_ && ReturnBlocks(*source, *destination, fileSize_, false, true) != PutBack::kWhole) return false;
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
    if (!destinationDir) return false;
    if (!Publish(*destinationDir)) {
      // The source is gone and the copy is whole and in order: it stays under
      // its temporary name, which the user is told, rather than being cut up
      // or put where another entry is.
      KeepTemporary();
      return true;
    }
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
