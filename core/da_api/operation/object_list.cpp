/*
 * Walks the chosen part of a source volume, records what it finds in an ObjectsStore and then
 * moves the recorded objects one at a time in small steps. Start brings the paths into one
 * spelling and Gather recurses through the tree, adding entries with their sizes, kind and flags.
 * Step picks the next waiting entry, drives a mover for it and writes the outcome back as that
 * entry's state. The step cursor, the mover at work and the report list all refer to entries by
 * store position, so gathering has to be over before the first Step.
 */
#include "core/da_api/operation/object_list.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/file/control_blocks.h"

namespace parter_operation {

ObjectsList::~ObjectsList() = default;

// ---------------------------------------------------------------------------
// Report list

std::uint32_t MoverContainerObjectsList::SetFilter(std::uint32_t mask) {
  if (built_ && mask == mask_) return store_.EntryCount();
  mask_ = mask;
  built_ = true;
  index_.clear();
  for (std::uint32_t i = 0; i < store_.EntryCount(); ++i) {
    const StoreEntry& entry = store_.Entry(i);
    // The mask is compared with a word that carries the kind in its upper 16 bits and the flags in
    // the lower 16. An entry is listed when the mask meets it in both halves: kind 1 with flags 4
    // under mask 0x10004 leaves 0x10004. The kind bits 0x1E0000 are enough alone, so kind 2 under
    // mask 0x20000 is listed whatever its flags are.
    const std::uint32_t hit = mask & (entry.info.kind << 16 | entry.info.flags);
    if (((hit & 0xFFFF) && (hit >> 16)) || (hit & 0x1E0000)) index_.push_back(i);
  }
  return store_.EntryCount();
}

const StoreEntry* MoverContainerObjectsList::At(std::uint32_t index) {
  if (index >= index_.size()) return nullptr;
  return &store_.Entry(index_[index]);
}

std::u16string MoverContainerObjectsList::GetDirectory(std::uint32_t index) {
  const StoreEntry* entry = At(index);
  return entry ? store_.DirectoryPath(entry->sourceDirectory) : std::u16string();
}

std::u16string MoverContainerObjectsList::GetName(std::uint32_t index) {
  const StoreEntry* entry = At(index);
  return entry ? entry->name : std::u16string();
}

std::u16string MoverContainerObjectsList::GetPath(std::uint32_t index) {
  const StoreEntry* entry = At(index);
  return entry ? store_.DirectoryPath(entry->sourceDirectory) + entry->name : std::u16string();
}

// Returns the same packed word that SetFilter tests: kind 2 with flags 5 gives 0x20005. An index
// outside the filtered list gives 0.
std::uint32_t MoverContainerObjectsList::GetFlags(std::uint32_t index) {
  const StoreEntry* entry = At(index);
  return entry ? (entry->info.kind << 16 | entry->info.flags) : 0;
}

// ---------------------------------------------------------------------------
// Store

ObjectsStore::ObjectsStore() = default;
ObjectsStore::~ObjectsStore() = default;

// Gives each distinct directory string one number, in order of first use, so that entries hold a
// number instead of a copy of the path. The match is on the exact string: two spellings of one
// folder get two numbers.
std::uint32_t ObjectsStore::DirectoryIndex(const std::u16string& path) {
  auto found = directoryIndex_.find(path);
  if (found != directoryIndex_.end()) return found->second;
  const auto index = static_cast<std::uint32_t>(directories_.size());
  directories_.push_back(path);
  directoryIndex_.emplace(path, index);
  return index;
}

void ObjectsStore::Add(const std::u16string& sourceDirectory, const std::u16string& name,
                       const std::u16string& destinationDirectory, const ObjectInfo& info, std::uint32_t state) {
  StoreEntry entry;
  entry.sourceDirectory = DirectoryIndex(sourceDirectory);
  entry.destinationDirectory = DirectoryIndex(destinationDirectory);
  entry.name = name;
  entry.info = info;
  entry.state = state;
  // Decided once here, because the sums, the name count and the choice of the vector below must
  // all treat the entry the same way.
  const bool linkEntry = IsLinkEntry(info);

  if (info.kind == ObjectKind::kLink) ++links_;
  if (info.flags & ObjectFlag::kSparse) ++sparse_;
  if (info.flags & ObjectFlag::kCompressed) ++compressed_;
  if (info.flags & ObjectFlag::kEncrypted) ++encrypted_;
  if (info.flags & ObjectFlag::kNotOpened) ++notOpened_;
  if (IsProblem(state)) ++problems_;
  if (IsFinished(state)) ++finished_;
  ++entryCount_;
  // A new entry can complete a link group or change the order of the linked ones, so the next
  // access by position has to run Settle again.
  dirty_ = true;

  all_.Add(info);
  if (!linkEntry) unlinked_.Add(info);
  if (info.linkCount != 1 && info.fileId == 0) linkedWithoutId_.Add(info);
  if (linkEntry) {
    // Counts how many names of one file have been gathered, against the link count reported with
    // the first of them. Settle calls a file complete once seen reaches linkCount: with a link
    // count of 3 and two names gathered it is incomplete, because the third name lies outside the
    // selection.
    NameCount& names = linkNames_[info.fileId];
    if (names.seen == 0) names.linkCount = info.linkCount;
    ++names.seen;
  }

  // The four vectors fix the order of the moves, since At reads them one after the other.
  // Directories are tested first and come last in that order, so a directory is reached after the
  // files and links.
  if (info.kind == ObjectKind::kDirectory)
    directoryEntries_.push_back(std::move(entry));
  else if (linkEntry)
    linked_.push_back(std::move(entry));
  else if (info.flags & ObjectFlag::kCompressed)
    compressedFiles_.push_back(std::move(entry));
  else
    plain_.push_back(std::move(entry));
}

// Sorts the linked entries and recomputes the sums per link group, but only if something was added
// since the last run. Both sums start from zero each time, so running it again does not count a
// group twice.
void ObjectsStore::Settle() {
  if (!dirty_) return;
  dirty_ = false;
  auto complete = [this](const StoreEntry& e) {
    const NameCount& names = linkNames_[e.info.fileId];
    return names.seen >= names.linkCount;
  };
  // Complete groups come first, then the order is by file id. Completeness depends on the id
  // alone, so the names of one file end up side by side, which the loop below needs to recognise a
  // group by comparing neighbours. The stable sort keeps names of one file in the order they were
  // gathered.
  std::stable_sort(linked_.begin(), linked_.end(), [&](const StoreEntry& a, const StoreEntry& b) {
    const bool ca = complete(a), cb = complete(b);
    if (ca != cb) return ca;
    return a.info.fileId < b.info.fileId;
  });
  groups_ = ByteSums();
  incomplete_ = ByteSums();
  for (std::size_t i = 0; i < linked_.size(); ++i) {
    // Only the first name of a group adds its size, since the names share one set of blocks: three
    // names of a 10 MB file add 10 MB, not 30.
    if (i > 0 && linked_[i].info.fileId == linked_[i - 1].info.fileId) continue;
    groups_.Add(linked_[i].info);
    if (!complete(linked_[i])) incomplete_.Add(linked_[i].info);
  }
}

// Maps a position onto the four vectors as if they were joined end to end. With 2 compressed and 3
// plain files, position 4 becomes 4 - 2 = 2, the third plain file. Adding one more compressed file
// would shift every plain, linked and directory position by one, so positions and references must
// not be kept across an Add.
StoreEntry& ObjectsStore::At(std::uint32_t position) {
  Settle();
  std::size_t p = position;
  for (std::vector<StoreEntry>* part : {&compressedFiles_, &plain_, &linked_, &directoryEntries_}) {
    if (p < part->size()) return (*part)[p];
    p -= part->size();
  }
  return directoryEntries_.back();  // callers stay below EntryCount
}

const StoreEntry& ObjectsStore::Entry(std::uint32_t position) { return At(position); }

// Returns the first position at or after cursor_ whose state is one of the five listed, or -1 at
// the end. The cursor stays on the entry it returns, so the same position comes back until
// SetState gives that entry another state. It does not go backwards: an entry behind it is not
// offered again.
std::int64_t ObjectsStore::NextWaiting() {
  for (; cursor_ < entryCount_; ++cursor_) {
    const std::uint32_t state = At(cursor_).state;
    if (state == 0 || state == 2 || state == 10 || state == 11 || state == 12) return cursor_;
  }
  return -1;
}

// The old state is taken out of the counters before the new one goes in, so setting the same state
// twice leaves them unchanged. NextMover compares these counters with the entry count to tell a
// full success, so states must be changed through here.
void ObjectsStore::SetState(std::uint32_t position, std::uint32_t state) {
  StoreEntry& entry = At(position);
  if (IsProblem(entry.state)) --problems_;
  if (IsFinished(entry.state)) --finished_;
  entry.state = state;
  if (IsProblem(state)) ++problems_;
  if (IsFinished(state)) ++finished_;
}

// The report list is made on the first request and stays owned by the store; later calls return
// the same object with the filter it has.
ObjectsList* ObjectsStore::GetObjectsList() {
  if (!report_) report_ = std::make_unique<MoverContainerObjectsList>(*this);
  return report_.get();
}

// ---------------------------------------------------------------------------
// Simple lists

SimpleMoverList::SimpleMoverList(Mounter* source, Mounter* destination, const ListOptions* options)
    : source_(source), destination_(destination), options_(options) {
  directAccess_ = source_ && source_->IsDirectAccess();
}

SimpleMoverList::~SimpleMoverList() = default;

namespace {

std::uint32_t KindOfType(int type, bool reparse) {
  // A link or reparse point is decided before the directory test, so a reparse point on a
  // directory counts as a link and is not treated as a tree. The next test relies on the numeric
  // order of the file types: values from kDirectory upwards are directories.
  if (type == FileType::kSymLinkFile || reparse) return ObjectKind::kLink;
  if (type >= FileType::kDirectory) return ObjectKind::kDirectory;
  switch (type) {
    case FileType::kRegular:
    case FileType::kShellLink:
      return ObjectKind::kFile;
    case FileType::kCharDevice:
      return ObjectKind::kCharDevice;
    case FileType::kBlockDevice:
      return ObjectKind::kBlockDevice;
    default:
      return ObjectKind::kOther;
  }
}

// True when the driver's allocation map of the whole file is one run from
// offset 0 over its length; the map is a 32-bit run count at byte 0 and runs
// of {offset, length} (64-bit each) from byte 8.
bool AllocatedInOneRun(rio_file& file, std::uint64_t length, bool& answered) {
  // The return value alone does not tell a known answer from an assumed one. For an empty file or
  // a driver that gives no map the result is true with answered false, and the caller then leaves
  // the sparse flag alone.
  answered = false;
  if (length == 0) return true;
  AllocationMapBlock request;
  request.offset = 0;
  request.length = length;
  file.IOCTL(&request);
  if (file.Failed() || !request.result) {
    file.ClearError();
    return true;
  }
  answered = true;
  const auto* bytes = static_cast<const std::uint8_t*>(request.result);
  std::uint32_t runs = 0;
  std::memcpy(&runs, bytes, 4);
  bool one = runs == 1;
  if (one) {
    std::uint64_t offset = 0, runLength = 0;
    std::memcpy(&offset, bytes + 8, 8);
    std::memcpy(&runLength, bytes + 16, 8);
    // A last run may reach past the end of the file, as blocks are whole units: length 10000 with
    // one run {0, 12288} passes. A run starting at 4096 leaves a hole at the front and fails.
    one = offset == 0 && runLength >= length;
  }
  // The map belongs to this function once the request has succeeded and has to be released on the
  // way out.
  std::free(request.result);
  return one;
}

}  // namespace

// Looks one object up on the source, works out its kind, flags and sizes, and stores it as
// waiting. If the directory or the name cannot be opened, it is still stored, as a failed file
// without sizes, so that it appears among the problems instead of being dropped.
void SimpleMoverList::AddObject(const std::u16string& sourceDirectory, const std::u16string& name,
                                const std::u16string& destinationDirectory) {
  ObjectInfo info;
  std::unique_ptr<rio_dir> dir = Writable(source_->OpenDirectory(sourceDirectory));
  std::unique_ptr<i_dir::iterator> it(dir ? dir->GetIterator(name.c_str()) : nullptr);
  if (!dir || !it || it->Failed()) {
    info.kind = ObjectKind::kFile;
    store_.Add(sourceDirectory, name, destinationDirectory, info, EntryState::kSourceFailed);
    return;
  }
  info.linkCount = static_cast<std::uint32_t>(std::max(it->HardLinkCount(), 0));
  info.fileId = it->InodeId();
  const std::uint64_t onDisk = it->SizeOnDisk();
  const std::uint64_t length = it->Size();
  const auto attributes = static_cast<std::uint32_t>(it->DOSAttributes());
  const int type = it->FileType();
  const bool known = attributes != kUnknownWord;
  if (known) info.flags = attributes & (ObjectFlag::kEncrypted | ObjectFlag::kCompressed | ObjectFlag::kSparse);
  // Where the file system reports no attribute word, a regular file is opened and its allocation
  // map decides whether it counts as sparse. A file that cannot be opened for this is marked
  // kNotOpened but still stored as waiting.
  if (!known && type == FileType::kRegular) {
    std::unique_ptr<rio_file> file(dir->OpenIO(it.get(), true));
    dir->ClearError();
    if (!file || file->Failed()) {
      info.flags |= ObjectFlag::kNotOpened;
    } else {
      bool answered = false;
      if (!AllocatedInOneRun(*file, length, answered) && answered) info.flags |= ObjectFlag::kSparse;
    }
  }
  const bool reparse = known && (attributes & kAttrReparse);
  info.kind = KindOfType(type, reparse);
  if (!directAccess_) {
    // Through the system's own file system an object in use cannot be moved.
    if (info.kind == ObjectKind::kDirectory) {
      std::unique_ptr<i_dir> sub(dir->OpenDir(name.c_str()));
      std::unique_ptr<i_dir::iterator> entries(sub ? sub->GetIterator() : nullptr);
      // Only a refusal of access marks the directory; another error while opening it leaves the
      // flag unset.
      if (!sub || (sub->Failed() && sub->LastError().GetCode() == Msg::Id::FileAccessDenied))
        info.flags |= ObjectFlag::kNotOpened;
    } else if (info.kind == ObjectKind::kFile) {
      const bool readOnly = known && (attributes & kAttrReadOnly);
      // The read-only bit is taken off for the trial open below. The file is closed before the
      // full attribute word is put back.
      if (readOnly) dir->SetDOSAttributes(name.c_str(), attributes & ~kAttrReadOnly);
      std::unique_ptr<rio_file> file(dir->OpenIO(name.c_str(), false));
      if (!file || file->Failed()) info.flags |= ObjectFlag::kNotOpened;
      file.reset();
      if (readOnly) dir->SetDOSAttributes(name.c_str(), attributes);
    }
    dir->ClearError();
  }
  info.allocated = onDisk;
  info.needed = onDisk;
  // A sparse file, or any object when FullSize is set, may need its whole length on the
  // destination. A sparse file of 1,000,000 bytes with 4096 on disk has allocated 4096 and needed
  // 1,000,000. The maximum covers small files whose blocks take more than their length.
  if (FullSize() || (info.flags & ObjectFlag::kSparse)) info.needed = std::max(length, onDisk);
  gatheredAllocated_ += onDisk;
  info.flags |= ObjectFlag::kExamined;
  store_.Add(sourceDirectory, name, destinationDirectory, info, EntryState::kWaiting);
}

void SimpleMoverList::AddUnreadable(const std::u16string& sourceDirectory, const std::u16string& name,
                                    const std::u16string& destinationDirectory, std::uint32_t kind) {
  ObjectInfo info;
  info.kind = kind;
  store_.Add(sourceDirectory, name, destinationDirectory, info, EntryState::kSourceFailed);
}

std::unique_ptr<MoverObjectBase> SimpleMoverList::CreateByType(const StoreEntry& entry) {
  return CreateObjectMover(source_, destination_, store_.DirectoryPath(entry.sourceDirectory), entry.name,
                           store_.DirectoryPath(entry.destinationDirectory), entry.name);
}

// Sizes the additional copies that arise when each name of a linked file becomes a file of its
// own. With a 10 MB file under three names and a 5 MB unlinked file, all is 35, unlinked 5 and
// groups 10, which leaves 20 MB for two more copies.
std::uint64_t SimpleMoverListWithoutHardLink::GetExtraAllocated() {
  return store_.All().allocated - store_.Unlinked().allocated - store_.LinkGroups().allocated;
}

std::uint64_t SimpleMoverListWithoutHardLink::GetExtraNeeded() {
  return store_.All().needed - store_.Unlinked().needed - store_.LinkGroups().needed;
}

// The first name of a linked file gets a normal mover and its destination path is remembered under
// the file id. Later names with that id get a hard link mover that points to the remembered path
// instead of copying the data again.
std::unique_ptr<MoverObjectBase> SimpleMoverListWithHardLink::CreateMover(const StoreEntry& entry) {
  const std::u16string destinationDirectory = store_.DirectoryPath(entry.destinationDirectory);
  if (ObjectsStore::IsLinkEntry(entry.info)) {
    auto first = firstNames_.find(entry.info.fileId);
    if (first != firstNames_.end())
      return CreateHardLinkMover(source_, destination_, store_.DirectoryPath(entry.sourceDirectory), entry.name,
                                 destinationDirectory, entry.name, first->second);
  }
  auto mover = CreateByType(entry);
  if (mover && ObjectsStore::IsLinkEntry(entry.info))
    firstNames_[entry.info.fileId] =
        (destinationDirectory.empty() ? destinationDirectory : WithSeparator(*destination_, destinationDirectory)) +
        entry.name;
  return mover;
}

void SimpleMoverList::AddGatheredFolder(const std::u16string& sourceDirectory,
                                        const std::u16string& destinationDirectory) {
  gatheredFolders_.emplace_back(sourceDirectory, destinationDirectory);
}

// Leaves either a mover in mover_ or, when nothing waits any more, the final list status with
// more_ false. A mover still at work makes the loop a no-op, so one object keeps its mover over
// many steps.
void SimpleMoverList::NextMover() {
  // What earlier runs left in the folders the gathering named is taken up
  // before anything moves, also where no object of the folder is left to
  // move (a file whose source had gone is then in no entry).
  if (!gatheredFolders_.empty()) {
    const auto folders = std::move(gatheredFolders_);
    gatheredFolders_.clear();
    for (const auto& [from, to] : folders) ResolveFolder(from, to);
  }
  while (!mover_) {
    position_ = store_.NextWaiting();
    if (position_ < 0) {
      // A copy kept under a temporary name is not where its file belongs.
      const bool clean = store_.ProblemCount() == 0 && store_.FinishedCount() == store_.EntryCount() &&
                         keptTemporaries_.empty();
      listStatus_ = clean ? ListStatus::kAllMoved : ListStatus::kSomeLeft;
      more_ = false;
      return;
    }
    const auto position = static_cast<std::uint32_t>(position_);
    const StoreEntry entry = store_.Entry(position);
    // Has to come before the mover is made: it can add to temporaries_, which a file mover is
    // given, and to heldFolders_, which decides below whether a directory keeps its source.
    ResolveOrphansFor(entry);
    mover_ = CreateMover(entry);
    if (mover_) {
      mover_->Metadata().withSecurity = CopySecurity();
      if (auto* file = dynamic_cast<MoverFile*>(mover_.get())) file->SetTemporaryIndex(&temporaries_);
      if (auto* directory = dynamic_cast<MoverDirectory*>(mover_.get())) {
        const std::u16string sourceDirectory = store_.DirectoryPath(entry.sourceDirectory);
        // The trailing separator is needed for the lookup, because HoldSourceFolder stores its
        // paths with one. Directories come last in the store, so the files moved before them have
        // already entered their holds.
        const std::u16string path = WithSeparator(
            *source_, sourceDirectory.empty() ? entry.name : WithSeparator(*source_, sourceDirectory) + entry.name);
        if (heldFolders_.count(path)) directory->KeepSource();
      }
      store_.SetState(position, EntryState::kMoving);
    } else {
      // Without a new state NextWaiting would return this same position again and the loop would
      // not end.
      store_.SetState(position, EntryState::kVanished);
    }
  }
}

// Returns true while another call is needed. RecordOutcome sets more_ even when the last object
// has just finished, so a list with one object that takes one step returns true first and false on
// the second call, which also sets the final status.
bool SimpleMoverList::Step() {
  NextMover();
  if (!mover_) return more_;
  if (mover_->GetState() < MoverState::kFinished) mover_->Step();
  RecordOutcome();
  return more_;
}

void SimpleMoverList::Stop() {
  if (!mover_) return;
  // A file whose blocks were being put in order is finished on the
  // destination rather than put back.
  const bool abandoned = mover_->Abandon();
  // Abandon can end in a finished move, so the byte count is read again in that case; otherwise
  // the count from the last step stands.
  const bool finished = abandoned && mover_->GetState() == MoverState::kFinished;
  if (finished) currentDone_ = mover_->GetDoneBytes();
  movedTotal_ += currentDone_;
  currentDone_ = 0;
  // A file that could neither go back whole nor be finished is in pieces:
  // its entry says the move failed while it was being put back, not that it
  // stayed for lack of room. One kept whole under a temporary name did not
  // reach its place either.
  const bool kept = !mover_->KeptTemporaries().empty();
  std::uint32_t state = EntryState::kNoSpace;
  if (finished)
    state = EntryState::kMoved;
  else if (!abandoned)
    state = EntryState::kReorderFailed;
  else if (kept)
    state = EntryState::kDestinationFailed;
  // Needs both the mover and position_, so it runs before the mover is released.
  CollectKept();
  store_.SetState(static_cast<std::uint32_t>(position_), state);
  mover_.reset();
  more_ = false;
}

void SimpleMoverList::RecordOutcome() {
  currentDone_ = mover_->GetDoneBytes();
  more_ = true;
  listStatus_ = ListStatus::kReady;
  const std::uint32_t state = mover_->GetState();
  const auto position = static_cast<std::uint32_t>(position_);
  std::uint32_t entryState = EntryState::kMoving;
  switch (state) {
    case MoverState::kNeedsRoom:
      listStatus_ = ListStatus::kNeedsRoom;
      // The mover stays in place and the entry stays as it is, so the next Step goes on with the
      // same object once there is room.
      return;
    case MoverState::kFinished:
      entryState = EntryState::kMoved;
      break;
    case MoverState::kNoSpace:
      listStatus_ = ListStatus::kNoRoom;
      entryState = EntryState::kNoSpace;
      break;
    case MoverState::kMetadataFailed:
    case MoverState::kDestinationFailed:
    case MoverState::kDestinationDirFailed:
      entryState = EntryState::kDestinationFailed;
      break;
    case MoverState::kSourceFailed:
    case MoverState::kSourceDirFailed:
      entryState = EntryState::kSourceFailed;
      break;
    case MoverState::kLinksNotSupported:
      // Refused symbolic links are counted apart from other objects that the destination does not
      // accept.
      if (dynamic_cast<MoverSymbolicLink*>(mover_.get())) ++refusedSymbolicLinks_;
      entryState = EntryState::kDestinationRefused;
      break;
    case 26:
    case 27:
    case 28:
      entryState = EntryState::kDestinationRefused;
      break;
    case MoverState::kReorderFailed:
      entryState = EntryState::kReorderFailed;
      break;
    default:
      return;  // still moving
  }
  // A move that failed half-way leaves the object whole on one side.
  if (entryState != EntryState::kMoved) static_cast<void>(mover_->Abandon());
  // Read after Abandon, so that temporary names the mover still keeps at that point are included.
  CollectKept();
  movedTotal_ += currentDone_;
  currentDone_ = 0;
  store_.SetState(position, entryState);
  mover_.reset();
}

// Looks for leftovers in the folder of the entry and, for a directory, in the directory itself, so
// both are dealt with before its mover exists. ResolveFolder ignores folders already looked at,
// which makes the call for each entry cheap.
void SimpleMoverList::ResolveOrphansFor(const StoreEntry& entry) {
  const std::u16string sourceDirectory = store_.DirectoryPath(entry.sourceDirectory);
  const std::u16string destinationDirectory = store_.DirectoryPath(entry.destinationDirectory);
  ResolveFolder(sourceDirectory, destinationDirectory);
  if (entry.info.kind != ObjectKind::kDirectory) return;
  auto join = [](Mounter& volume, const std::u16string& directory, const std::u16string& name) {
    return directory.empty() ? name : WithSeparator(volume, directory) + name;
  };
  ResolveFolder(join(*source_, sourceDirectory, entry.name), join(*destination_, destinationDirectory, entry.name));
}

void SimpleMoverList::ResolveFolder(const std::u16string& sourceDirectory,
                                    const std::u16string& destinationDirectory) {
  // One spelling per folder: a folder is looked at once.
  const std::u16string key =
      destinationDirectory.empty() ? destinationDirectory : WithSeparator(*destination_, destinationDirectory);
  if (!orphansResolved_.insert(key).second) return;
  std::vector<std::u16string> kept;
  ResolveOrphans(*source_, *destination_, sourceDirectory, destinationDirectory, temporaries_, kept);
  if (!kept.empty()) HoldSourceFolder(sourceDirectory);
  keptTemporaries_.insert(keptTemporaries_.end(), kept.begin(), kept.end());
}

// Marks a source folder and all folders above it as ones that must stay, since a parent cannot go
// while its child remains. For "a/b" the path becomes "a/b/" and the loop enters "a/" and "a/b/".
void SimpleMoverList::HoldSourceFolder(const std::u16string& sourceDirectory) {
  if (sourceDirectory.empty()) return;  // the root stays anyway
  const std::u16string path = WithSeparator(*source_, sourceDirectory);
  const char16_t separator = path.back();
  for (std::size_t end = path.find(separator); end != std::u16string::npos; end = path.find(separator, end + 1))
    heldFolders_.insert(path.substr(0, end + 1));
}

void SimpleMoverList::CollectKept() {
  const std::vector<std::u16string>& kept = mover_->KeptTemporaries();
  if (kept.empty()) return;
  keptTemporaries_.insert(keptTemporaries_.end(), kept.begin(), kept.end());
  // A file whose source is gone may be kept on the destination: its folder
  // must not leave the source, or no later run would look there.
  HoldSourceFolder(store_.DirectoryPath(store_.Entry(static_cast<std::uint32_t>(position_)).sourceDirectory));
}

// ---------------------------------------------------------------------------
// Gathering and stepping

MoverListImpl::MoverListImpl(Mounter* source, Mounter* destination)
    : source_(source), destination_(destination) {}

MoverListImpl::~MoverListImpl() = default;

void MoverListImpl::CreateList() {
  list_.reset();
  if (options_.trackLinks)
    list_ = std::make_unique<SimpleMoverListWithHardLink>(source_, destination_, &options_);
  else
    list_ = std::make_unique<SimpleMoverListWithoutHardLink>(source_, destination_, &options_);
}

std::u16string MoverListImpl::JoinDestination(const std::u16string& directory, const std::u16string& tail) {
  if (directory.empty()) return tail;
  return WithSeparator(*destination_, directory) + tail;
}

// The binary search needs exclusions_ sorted and a path spelled the way Start spells them, with
// the trailing separator. The list is emptied when Start ends, so the answer counts only during
// gathering.
bool MoverListImpl::Excluded(const std::u16string& path) const {
  return std::binary_search(exclusions_.begin(), exclusions_.end(), path);
}

namespace {

// The names of a directory's entries but "." and ".."; false when the walk
// ended on an error rather than past the last entry.
bool ListNames(rio_dir& dir, std::vector<std::u16string>& names) {
  std::unique_ptr<i_dir::iterator> it(dir.GetIterator());
  if (!it) {
    // An empty directory has no iterator; one that failed records why.
    const bool failed = dir.Failed();
    dir.ClearError();
    return !failed;
  }
  for (; !it->Failed(); it->Next()) {
    std::u16string name = it->FileName();
    if (it->Failed()) break;
    if (name != u"." && name != u"..") names.push_back(std::move(name));
  }
  // Reaching the end is itself reported as an error code, so only that code means a full listing.
  // On false, names may hold the part read so far, which the callers do not use.
  return it->LastError().GetCode() == Msg::Id::FileEndOfFile;
}

// A path of the caller as the volume spells it: relative to the root, its
// components separated by the volume's separator.
std::u16string VolumePath(std::u16string path, char16_t separator) {
  for (char16_t& c : path)
    if (c == u'\\' || c == u'/') c = separator;
  std::size_t lead = 0;
  while (lead < path.size() && path[lead] == separator) ++lead;
  return path.substr(lead);
}

}  // namespace

bool MoverListImpl::Start() {
  switch (status_) {
    case 1:
    case 2:
    case 10:
    case 11:
    case 12:
    case 13:
      break;
    default:
      status_ = ListStatus::kGatherFailed;
      return false;
  }
  CreateList();
  const char16_t separator = source_->Separator();
  for (std::u16string& path : paths_) path = VolumePath(path, separator);
  destinationFolder_ = VolumePath(destinationFolder_, destination_->Separator());
  exclusions_.push_back(u"_RESTORE");
  exclusions_.push_back(u"System Volume Information");
  // Exclusions get the same spelling and trailing separator as the paths handed to Gather; the
  // sort has to follow, because this can change their order.
  for (std::u16string& exclusion : exclusions_) exclusion = WithSeparator(*source_, VolumePath(exclusion, separator));
  std::sort(exclusions_.begin(), exclusions_.end());

  // A source root that cannot be read gathers nothing: the moves do not
  // start (a merge would delete what they did not see).
  bool gathered = true;
  if (IsWholeVolume()) {
    gathered = GatherRoot();
  } else {
    for (const std::u16string& path : paths_) {
      if (path.empty()) {
        // GatherRoot stands on the left so that it runs even if an earlier root failed, while one
        // failure still keeps the result false.
        gathered = GatherRoot() && gathered;
        continue;
      }
      const std::u16string withSeparator = WithSeparator(*source_, path);
      std::u16string parent, name;
      source_->SplitPath(withSeparator, parent, name);
      if (!source_->Exists(path)) {
        // A chosen file whose move ended after its source was gone may be
        // in its destination folder still under a temporary name.
        list_->AddGatheredFolder(parent, JoinDestination(destinationFolder_, parent));
        continue;
      }
      // The parent is carried over to the destination: "docs/a" with destination folder "new" goes
      // into "docs" below "new", not directly into "new".
      Gather(withSeparator, JoinDestination(destinationFolder_, parent));
    }
  }
  paths_.clear();
  exclusions_.clear();
  if (!gathered) status_ = ListStatus::kGatherFailed;
  return gathered;
}

bool MoverListImpl::GatherRoot() {
  list_->AddGatheredFolder(std::u16string(), destinationFolder_);
  std::unique_ptr<rio_dir> root = Writable(source_->OpenDirectory(std::u16string()));
  std::vector<std::u16string> names;
  if (!root || !ListNames(*root, names)) return false;
  root.reset();
  for (const std::u16string& name : names) Gather(WithSeparator(*source_, name), destinationFolder_);
  return true;
}

// Expects a path with a trailing separator, as the exclusion test and the joining of child names
// rely on it. Links and reparse points are stored as single objects and not entered, which also
// keeps the walk out of loops.
void MoverListImpl::Gather(const std::u16string& path, const std::u16string& destinationDirectory) {
  if (Excluded(path)) return;
  std::u16string parent, name;
  source_->SplitPath(path, parent, name);
  // An entry that cannot be looked at, a directory that cannot be opened or
  // whose listing breaks off stays with everything in it, and is stored as
  // one that could not be read: a problem of the gathering, on which the
  // operations do not start (a merge would delete what it did not see).
  std::unique_ptr<i_dir::iterator> entry = source_->OpenEntry(path);
  if (!entry || entry->Failed()) {
    list_->AddUnreadable(parent, name, destinationDirectory, ObjectKind::kFile);
    return;
  }
  const int type = entry->FileType();
  const auto attributes = static_cast<std::uint32_t>(entry->DOSAttributes());
  entry.reset();
  const bool reparse = attributes != kUnknownWord && (attributes & kAttrReparse);
  if (type < FileType::kDirectory || reparse) {
    list_->AddObject(parent, name, destinationDirectory);
    return;
  }
  const std::u16string childDestination = WithSeparator(*destination_, JoinDestination(destinationDirectory, name));
  std::unique_ptr<rio_dir> dir = Writable(source_->OpenDirectory(path));
  std::vector<std::u16string> children;
  if (!dir || !ListNames(*dir, children)) {
    list_->AddUnreadable(parent, name, destinationDirectory, ObjectKind::kDirectory);
    return;
  }
  // The directory is closed before the recursion, so open handles do not pile up with the depth of
  // the tree and it is not in use when AddObject examines it.
  dir.reset();
  for (const std::u16string& child : children) Gather(WithSeparator(*source_, path + child), childDestination);
  // Added after its children, so inner directories stand before outer ones in the store and a
  // folder's turn comes once its contents have had theirs.
  list_->AddObject(parent, name, destinationDirectory);
}

// Goes on only from the four status values listed and otherwise returns false without touching the
// list. The status is copied from the list after each step, so the next call is judged by the
// latest outcome.
bool MoverListImpl::Step() {
  switch (status_) {
    case 0:
    case 3:
    case 10:
    case 11:
      break;
    default:
      return false;
  }
  if (!list_) return false;
  const bool more = list_->Step();
  status_ = list_->ListStatusValue();
  return more;
}

// The result is in units of 512 bytes, rounded down: 4096 gives 8 and 1000 gives 1. Each gathered
// name of a linked file adds its size to the sum. Before a list exists it is 0.
std::uint64_t MoverListImpl::GetTotalBytes() { return list_ ? list_->GatheredAllocated() / 512 : 0; }

std::uint64_t MoverListImpl::GetDoneBytes() { return list_ ? list_->GetMovedTotal() / 512 : 0; }

}  // namespace parter_operation
