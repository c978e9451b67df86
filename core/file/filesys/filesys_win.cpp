/*
 * Serves the directories of a volume as adapters on a fixed drive "C:\" and turns their backslash
 * paths into the '/' paths the driver works with. An adapter holds a path and no directory object.
 * A request joins its name to that path, checks that the result lies on the drive, and then
 * resolves the directory under the driver's object lock and acts on it. A refused name is recorded
 * as the adapter's error before the lock is taken; an error raised by the driver is caught and
 * recorded there too. Callers therefore see null or nothing and must ask the adapter what went
 * wrong.
 */
#include "core/file/filesys/filesys_win.h"

#include <algorithm>
#include <memory>
#include <new>
#include <span>

#include "core/file/control_blocks.h"
#include "core/file/filesys/filesys_adapters.h"
#include "core/file/filesys/filesys_errors.h"

using Dir = FileSystemDriver::DirectoryObject;
using Ref = FileSystemDriverWindows::DirReference;

namespace {

// Its three characters are built into the code below: ToDriverPath cuts at fixed offsets,
// GetDirectoryByPath tests for 'C', and a joined path of size 3 counts as the root. A change here
// has to be carried to those places.
constexpr char16_t kRootPath[] = u"C:\\";

using HeldDirectory = FileSystemDriver::DirectoryHold;

// An adapter path lies on the adapter drive.
bool OnAdapterDrive(const std::u16string& path) { return path.size() >= 3 && path.compare(0, 3, kRootPath) == 0; }

// `error` with a "not found" head replaced by `id` (the original kept as cause).
Common::Error ReplaceNotFound(Common::Error error, const Common::ErrorLocation& where, Common::MessageId id) {
  // Other failures, such as a refused write, already describe the request and pass through
  // unchanged.
  if (error.GetCode() != Msg::Id::FileNotFound) return error;
  return filesys::MakeError(where, id, error);
}

}  // namespace

// ---------------------------------------------------------------------------
// The driver side

i_dir* FileSystemDriverWindows::OpenRootDirectory() { return new DirReference(this, kRootPath); }

// No adapter exists yet that could record an error, so a refused path is answered with a bare
// null. A path that normalizes to nothing is taken as the root.
i_dir* FileSystemDriverWindows::OpenDirectory(const char16_t* path) {
  std::u16string joined;
  if (!NormalizeWindowsPath(kRootPath, path, joined, false)) return nullptr;
  if (joined.empty()) joined = kRootPath;
  if (!OnAdapterDrive(joined)) return nullptr;
  return new DirReference(this, std::move(joined));
}

// Reports failure by raising, so it belongs inside a Call or a ScopedNewHandler::Run, which also
// fits the need for the lock. The pointer it returns is used within that same locked call and not
// kept.
Dir* FileSystemDriverWindows::GetDirectoryByPath(const std::u16string& path) {
  if (path.empty() || path[0] != u'C') filesys::Raise(CORVANE_HERE, Msg::Id::FileOpenError);
  return OpenPath(ToDriverPath(path));
}

// Drops the two characters of the drive and the trailing '\'. "C:\boot\efi\" has 12 characters, so
// 9 are taken from offset 2, giving "\boot\efi" and then "/boot/efi". The input must end with '\',
// or the last letter of the name would be lost. The root is answered first, as the cut would leave
// it empty.
std::u16string FileSystemDriverWindows::ToDriverPath(const std::u16string& path) {
  if (path.size() <= 3) return u"/";
  std::u16string out = path.substr(2, path.size() - 3);
  std::replace(out.begin(), out.end(), u'\\', u'/');
  return out;
}

// ---------------------------------------------------------------------------
// The adapter

Ref::DirReference(FileSystemDriverWindows* driver, std::u16string path)
    : windows_dir(std::move(path)), driver_(driver) {
  // Paired with the Release in the destructor: one reference per adapter, whatever its path.
  driver_->AddReference();
}

// The driver may go away with this reference, so nothing here may touch driver_ after it.
Ref::~DirReference() { driver_->Release(); }

// The callback hands its result back through captured variables. Callers set theirs to null first,
// so a callback that raises leaves null for them to return. Many callers drop the answer because
// the error is already recorded on the adapter.
template <typename F>
bool Ref::Call(F&& call) {
  return DirectoryAdapterCalls(*this, driver_).Run(std::forward<F>(call));
}

// Asked for "efi" in "C:\boot\", it joins to "C:\boot\efi\" and yields the parent "C:\boot\" and
// the leaf "efi". The name may hold several components, so the parent need not be this directory.
// A name that joins to the root is refused, since the root is no entry of a directory.
bool Ref::SplitName(const char16_t* name, Entry& out) const {
  std::u16string joined;
  if (!MakePath(name, joined, false) || !OnAdapterDrive(joined) || joined.size() <= 3) return false;
  joined.pop_back();  // the trailing '\'
  const std::size_t cut = joined.rfind(u'\\');
  // The cut keeps the '\' on the parent, which ToDriverPath relies on when it drops the last
  // character.
  out.parent = joined.substr(0, cut + 1);
  out.leaf = joined.substr(cut + 1);
  return !out.leaf.empty();
}

// `refused` covers just a name that cannot be split. Failures of the lookup or of the open itself
// are recorded by Call with the error that was raised.
rio_file* Ref::OpenEntry(const char16_t* name, bool writable, bool share, Common::MessageId refused) {
  Entry entry;
  if (!SplitName(name, entry)) {
    RecordFileError(*this, CORVANE_HERE, refused);
    return nullptr;
  }
  rio_file* out = nullptr;
  static_cast<void>(Call([&] {
    Dir* dir = driver_->GetDirectoryByPath(entry.parent);
    out = FileReference::Create(driver_, dir->Open(entry.leaf), writable, share);
  }));
  return out;
}

// The directory is passed as a function rather than a pointer, so that it is resolved when the
// helper asks for it and not while the arguments are built.
rio_file* Ref::OpenByIdentifier(const file_identifier* id, bool writable, bool share) {
  return DirectoryAdapterCalls(*this, driver_).Open(OwnDirectory(), id, writable, share);
}

rio_file* Ref::OpenByIterator(iterator* it, bool writable, bool share) {
  return DirectoryAdapterCalls(*this, driver_).Open(OwnDirectory(), it, writable, share);
}

ri_file* Ref::OpenI(const file_identifier* id, bool share) { return OpenByIdentifier(id, false, share); }
ri_file* Ref::OpenI(iterator* it, bool share) { return OpenByIterator(it, false, share); }
ri_file* Ref::OpenI(const char16_t* name, bool share) { return OpenEntry(name, false, share, Msg::Id::FileOpenError); }
// Write access is served by the same readable and writable file that OpenIO hands out; the caller
// merely sees it through the narrower type.
ro_file* Ref::OpenO(const char16_t* name, bool share) { return OpenEntry(name, true, share, Msg::Id::FileOpenError); }
ro_file* Ref::OpenO(const file_identifier* id, bool share) { return OpenByIdentifier(id, true, share); }
ro_file* Ref::OpenO(iterator* it, bool share) { return OpenByIterator(it, true, share); }
rio_file* Ref::OpenIO(const file_identifier* id, bool share) { return OpenByIdentifier(id, true, share); }
rio_file* Ref::OpenIO(iterator* it, bool share) { return OpenByIterator(it, true, share); }
rio_file* Ref::OpenIO(const char16_t* name, bool share) { return OpenEntry(name, true, share, Msg::Id::FileOpenError); }

// Goes by the entry's name and not its identifier, because an adapter is defined by its path.
i_dir* Ref::OpenDir(iterator* it) {
  if (!it || it->Failed()) {
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileOpenError);
    return nullptr;
  }
  const std::u16string name = it->FileName();
  return OpenDir(name.c_str());
}

// Nothing is looked up on the volume here: the new adapter just carries the joined path. Whether
// that directory exists shows when a later request resolves it.
i_dir* Ref::OpenDir(const char16_t* name) {
  std::u16string joined;
  if (!MakePath(name, joined, false)) {
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileOpenError);
    return nullptr;
  }
  // ".." of the root leaves the drive; the volume has nothing above its root.
  if (joined.empty()) joined = kRootPath;
  // After the step above, this refuses a path that names another drive.
  if (!OnAdapterDrive(joined)) {
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileOpenError);
    return nullptr;
  }
  i_dir* out = nullptr;
  // The adapter is built inside Call so that a failed allocation is recorded as an error, and so
  // that a success clears the last one.
  static_cast<void>(Call([&] { out = new DirReference(driver_, std::move(joined)); }));
  return out;
}

// ---------------------------------------------------------------------------
// Iterators

i_dir::iterator* Ref::GetIterator(const file_identifier* id) {
  return DirectoryAdapterCalls(*this, driver_).Iterate(OwnDirectory(), id);
}

// The name must pass as a file name in this directory; unlike OpenEntry, it is not joined to the
// path first.
i_dir::iterator* Ref::GetIterator(const char16_t* name) {
  if (!IsValidFileName(name, false)) {
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileOpenError);
    return nullptr;
  }
  return DirectoryAdapterCalls(*this, driver_).Iterate(OwnDirectory(), std::u16string(name));
}

i_dir::iterator* Ref::GetIterator() { return DirectoryAdapterCalls(*this, driver_).Iterate(OwnDirectory()); }

// A directory's own entry is stored in its parent, so the last component is split off and looked
// up there: "C:\boot\" becomes the parent "C:\" and the leaf "boot".
i_dir::iterator* Ref::GetSelfIterator() {
  // The root has no parent to hold an entry for it, so one is made up from its identifier and the
  // drive's name.
  if (IsRoot()) {
    ClearError();
    return new RootSelfIterator(driver_->RootDirectoryId(), u"C:");
  }
  Entry self;
  const std::u16string withoutSlash = path_.substr(0, path_.size() - 1);
  const std::size_t cut = withoutSlash.rfind(u'\\');
  self.parent = withoutSlash.substr(0, cut + 1);
  self.leaf = withoutSlash.substr(cut + 1);
  iterator* out = nullptr;
  static_cast<void>(Call([&] {
    Dir* dir = driver_->GetDirectoryByPath(self.parent);
    out = IteratorReference::Create(driver_, dir->GetIterator(self.leaf));
  }));
  return out;
}

// ---------------------------------------------------------------------------
// Facts

int Ref::GetRelation(i_dir* other) {
  if (!other) return 2;
  if (other == this) return 0;
  std::u16string mine = path_;
  std::u16string theirs = other->GetPath();
  // Both paths go through the driver's own upcasing, so that case is ignored by the volume's
  // rules.
  driver_->UpcaseName(mine);
  driver_->UpcaseName(theirs);
  // The trailing '\' of this path makes the prefix test stop at whole components: "C:\BOOT\" is a
  // prefix of "C:\BOOT\EFI\" but not of "C:\BOOT2\".
  if (theirs.size() < mine.size() || theirs.compare(0, mine.size(), mine) != 0) return 2;
  return theirs.size() == mine.size() ? 0 : 1;
}

int Ref::CompareIdentifiers(const file_identifier* a, const file_identifier* b) {
  return DirectoryAdapterCalls(*this, driver_).CompareIdentifiers(a, b);
}

void Ref::GetDriveSize(std::uint64_t* total, std::uint64_t* free, std::uint64_t* available) {
  DirectoryAdapterCalls(*this, driver_).DriveSize(total, free, available);
}

// A buffer with room is left as an empty string on every failure: it is cleared before the checks
// and again if the driver fails halfway. A missing or zero-sized buffer at the root counts as
// success.
void Ref::GetVolumeLabel(char16_t* buffer, std::uint32_t size) {
  if (buffer && size) buffer[0] = 0;
  // The label belongs to the volume, so it is served at the root alone.
  if (!IsRoot()) {
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileNotSupported);
    return;
  }
  if (size == 0 || !buffer) {
    ClearError();
    return;
  }
  if (!Call([&] { driver_->GetVolumeLabel(buffer, size); })) buffer[0] = 0;
}

// ---------------------------------------------------------------------------
// Changes

rio_file* Ref::CreateIn(const std::u16string& dirPath, const std::u16string& leaf, bool share) {
  // Does by hand what Call would do, because the error has to be replaced before it is recorded
  // and the new file still has to be emptied before the request counts as a success.
  FileReference* made = nullptr;
  Common::Error e;
  {
    // The block ends the lock's scope before the error handling and the Truncate below.
    Common::ScopedLock lock(&driver_->ObjectLock());
    e = ScopedNewHandler::Run([&] {
      Dir* dir = driver_->GetDirectoryByPath(dirPath);
      made = FileReference::Create(driver_, dir->Create(leaf), true, share);
    });
  }
  if (e.HasError()) {
    // "Not found" here would speak of the missing parent, yet the caller asked to create
    // something; the creation error says so and keeps the first one as its cause.
    SetError(ReplaceNotFound(std::move(e), CORVANE_HERE, Msg::Id::FileCreateError));
    return nullptr;
  }
  // An existing file is handed out empty, as creating it anew would leave it.
  made->Truncate(0);
  if (made->Failed()) {
    // The error lives in the file object, so it is moved to the adapter before the object is
    // deleted.
    SetError(made->TakeError());
    delete made;
    return nullptr;
  }
  ClearError();
  return made;
}

rio_file* Ref::Create(const char16_t* name, bool share, const security_source* /*security*/) {
  Entry entry;
  if (!SplitName(name, entry)) {
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileCreateError);
    return nullptr;
  }
  return CreateIn(entry.parent, entry.leaf, share);
}

// Takes a plain name in this directory, hence path_ and not entry.parent below; SplitName is used
// for the leaf in its joined form.
rio_file* Ref::OpenNoCache(const char16_t* name, int creationMode, bool share) {
  constexpr int kOpenExisting = 1;
  const Common::MessageId refused = creationMode == kOpenExisting ? Msg::Id::FileOpenError : Msg::Id::FileCreateError;
  Entry entry;
  if (!IsValidFileName(name, false) || !SplitName(name, entry)) {
    RecordFileError(*this, CORVANE_HERE, refused);
    return nullptr;
  }
  if (creationMode != kOpenExisting) return CreateIn(path_, entry.leaf, share);
  rio_file* out = nullptr;
  static_cast<void>(Call([&] {
    Dir* dir = driver_->GetDirectoryByPath(path_);
    out = FileReference::Create(driver_, dir->Open(entry.leaf), true, share);
  }));
  return out;
}

void Ref::CreateDir(const char16_t* name, const security_source* /*security*/) {
  Entry entry;
  if (!SplitName(name, entry)) {
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileCreateError);
    return;
  }
  // Call has already recorded the error on the adapter, so it is taken back, replaced if needed,
  // and set again. Creating "a\b" where "a" is missing thus reports a failed creation.
  if (!Call([&] { driver_->GetDirectoryByPath(entry.parent)->CreateDir(entry.leaf); }))
    SetError(ReplaceNotFound(TakeError(), CORVANE_HERE, Msg::Id::FileCreateError));
}

void Ref::Remove(const char16_t* name) {
  Entry entry;
  if (!SplitName(name, entry)) {
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileDeleteError);
    return;
  }
  static_cast<void>(Call([&] { driver_->GetDirectoryByPath(entry.parent)->Remove(entry.leaf); }));
}

void Ref::RemoveDir(const char16_t* name) {
  std::u16string joined;
  // The root itself ("C:\") is never removed.
  if (!MakePath(name, joined, false) || !OnAdapterDrive(joined) || joined.size() <= 4) {
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileDeleteError);
    return;
  }
  // The qualified name calls the base driver's path version directly, without virtual dispatch to
  // a derived driver. Rename and the two link calls below do the same.
  static_cast<void>(Call([&] { driver_->FileSystemDriver::RemoveDir(ToDriverPath(joined)); }));
}

// Both names are joined to this directory separately, so an entry can move to another directory of
// the volume. Neither may be the root.
void Ref::Rename(const char16_t* oldName, const char16_t* newName) {
  std::u16string from, to;
  if (!MakePath(oldName, from, false) || !MakePath(newName, to, false) || !OnAdapterDrive(from) ||
      !OnAdapterDrive(to) || from.size() <= 3 || to.size() <= 3) {
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileRenameError);
    return;
  }
  static_cast<void>(Call([&] { driver_->FileSystemDriver::Rename(ToDriverPath(from), ToDriverPath(to)); }));
}

// The argument order flips on the way down: callers give the new name first, while the driver
// takes the existing path first.
void Ref::CreateHardLink(const char16_t* newName, const char16_t* existing) {
  std::u16string made, target;
  if (!MakePath(newName, made, false) || !MakePath(existing, target, false) || !OnAdapterDrive(made) ||
      !OnAdapterDrive(target) || made.size() <= 3 || target.size() <= 3) {
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileCreateError);
    return;
  }
  static_cast<void>(
      Call([&] { driver_->FileSystemDriver::CreateHardLink(ToDriverPath(target), ToDriverPath(made)); }));
}

// Just the link's own path is joined and converted. The target is the text to store in the link,
// so it goes down exactly as given, whether or not it lies on this drive.
void Ref::CreateSymLink(const char16_t* name, const char16_t* target, std::uint32_t, std::uint32_t) {
  std::u16string link;
  if (!target || !MakePath(name, link, false) || !OnAdapterDrive(link) || link.size() <= 3) {
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileCreateError);
    return;
  }
  static_cast<void>(Call([&] { driver_->FileSystemDriver::CreateSymLink(ToDriverPath(link), target); }));
}

void Ref::SetDOSAttributes(const char16_t* name, std::uint32_t attributes) {
  Entry entry;
  if (!SplitName(name, entry)) {
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileOpenError);
    return;
  }
  static_cast<void>(
      Call([&] { driver_->GetDirectoryByPath(entry.parent)->SetDOSAttributes(entry.leaf, attributes); }));
}

// ---------------------------------------------------------------------------
// Control codes

void Ref::IOCTL(ControlBlock* control) {
  const std::uint32_t code = control ? control->code : 0;
  // Names of the blocks that carry one, checked before the driver is asked.
  auto refuse = [&](Common::MessageId id) { RecordFileError(*this, CORVANE_HERE, id); };

  switch (code) {
    case ControlCode::kMakeFilesFirst:
      // Concerns the whole volume, so an adapter on a subdirectory refuses it.
      if (!IsRoot()) return refuse(Msg::Id::FileNotSupported);
      static_cast<void>(Call([&] { driver_->IOCTL(control); }));
      return;

    case ControlCode::kSetShortName: {
      auto* block = static_cast<SetShortNameBlock*>(control);
      Entry entry;
      // Both names are checked as file names first, so the entry is looked up in path_ itself
      // rather than in entry.parent.
      if (!CheckFileName(block->name) || !CheckFileName(block->shortName) || !SplitName(block->name, entry))
        return refuse(Msg::Id::FileRenameError);
      static_cast<void>(Call([&] {
        driver_->GetDirectoryByPath(path_)->SetShortName(entry.leaf, block->shortName);
        // Paths resolved earlier may have gone through the old short name, so the cache is dropped
        // under the same lock as the change.
        driver_->ClearPathCache();
      }));
      return;
    }

    case ControlCode::kOpenRestoreObject: {
      auto* block = static_cast<OpenRestoreObjectBlock*>(control);
      // Cleared before the checks, so that the caller finds null after a refusal or a failure and
      // not a leftover pointer.
      block->result = nullptr;
      Entry entry;
      if (!CheckFileName(block->name) || !SplitName(block->name, entry)) return refuse(Msg::Id::FileNotFound);
      static_cast<void>(Call([&] {
        // Holds the directory object while the restore target is being made from it.
        HeldDirectory dir(driver_->GetDirectoryByPath(path_));
        // The unique owner gives the object up here, and the caller of the control code owns it
        // from then on.
        block->result = driver_->CreateRestoreTarget(dir.get(), entry.leaf, block->isDirectory, block->flags).release();
      }));
      return;
    }

    case ControlCode::kGetReparsePoint: {
      auto* block = static_cast<ReparsePointBlock*>(control);
      // Length and text are reset first, so a failed request reads as empty.
      block->length = 0;
      if (block->buffer && block->size) block->buffer[0] = 0;
      Entry entry;
      if (!SplitName(block->name, entry)) return refuse(Msg::Id::FileOpenError);
      // With `data` set, the caller wants the raw reparse data and its length in bytes; otherwise
      // it gets the target as text.
      if (block->data) {
        static_cast<void>(Call([&] {
          block->length = static_cast<std::uint32_t>(driver_->GetDirectoryByPath(entry.parent)->GetReparseData(
              entry.leaf, std::span<std::uint8_t>(block->data, block->dataSize)));
        }));
        return;
      }
      static_cast<void>(Call([&] {
        std::u16string target;
        driver_->GetDirectoryByPath(entry.parent)->GetReparsePoint(entry.leaf, target);
        // Holds the full length of the target even when the text is cut. For a target of 10
        // characters and a size of 8, 7 characters and a terminator are copied and the length is
        // 10, which tells the caller how much room it needs.
        block->length = static_cast<std::uint32_t>(target.size());
        if (block->buffer && block->size) {
          const std::size_t n = std::min<std::size_t>(target.size(), block->size - 1);
          std::copy_n(target.data(), n, block->buffer);
          block->buffer[n] = 0;
        }
      }));
      return;
    }

    case ControlCode::kBackup: {
      auto* block = static_cast<BackupControlBlock*>(control);
      const backup_request request{block->writer, block->callback, block->flags};
      static_cast<void>(Call([&] {
        std::unique_ptr<IteratorObject> entry;
        Dir* found = nullptr;
        // Three cases: a named entry is looked up in this directory; the root is backed up with no
        // entry, as it has none; another directory is looked up in its parent, so "C:\boot\"
        // becomes the entry "boot" of "C:\".
        if (block->entry) {
          found = driver_->GetDirectoryByPath(path_);
          entry.reset(found->GetIterator(block->entry));
        } else if (IsRoot()) {
          found = driver_->GetDirectoryByPath(path_);
        } else {
          const std::u16string withoutSlash = path_.substr(0, path_.size() - 1);
          const std::size_t cut = withoutSlash.rfind(u'\\');
          found = driver_->GetDirectoryByPath(withoutSlash.substr(0, cut + 1));
          entry.reset(found->GetIterator(withoutSlash.substr(cut + 1)));
        }
        HeldDirectory dir(found);
        driver_->Backup(dir.get(), entry.get(), request);
      }));
      return;
    }

    case ControlCode::kSetRawSecurity: {
      auto* block = static_cast<SetRawSecurityBlock*>(control);
      Entry entry;
      // Null data is accepted with length 0, which passes an empty descriptor on; null with a
      // length is refused before a span is made of it.
      if (!SplitName(block->name, entry) || (!block->data && block->length)) return refuse(Msg::Id::FileOpenError);
      static_cast<void>(Call([&] {
        const std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(block->data), block->length);
        driver_->GetDirectoryByPath(entry.parent)->SetRawSecurity(entry.leaf, bytes);
      }));
      return;
    }

    case ControlCode::kNoCacheDirectory:
      // Hands out this adapter itself without taking a reference, so the result is good for as
      // long as the adapter lives.
      static_cast<NoCacheDirBlock*>(control)->result = this;
      ClearError();
      return;

    case ControlCode::kRestore: {
      auto* block = static_cast<RestoreControlBlock*>(control);
      Entry entry;
      // The name need not exist yet: it is checked for form alone, and the leaf goes to the driver
      // as text.
      if (!CheckFileName(block->name) || !SplitName(block->name, entry)) return refuse(Msg::Id::FileNotFound);
      const restore_request request{block->reader, block->callback, block->flags};
      static_cast<void>(Call([&] {
        HeldDirectory dir(driver_->GetDirectoryByPath(path_));
        driver_->Restore(dir.get(), entry.leaf, request);
      }));
      return;
    }

    default:
      // Codes not handled above are left to the driver, under the lock and with its errors
      // recorded like the others.
      static_cast<void>(Call([&] { driver_->IOCTL(control); }));
      return;
  }
}
