/*
 * Serves the directory interface for volumes with '/'-separated paths and exactly compared names.
 * A DirReference keeps a counted driver reference and the text of its path, not a directory
 * object: a name is joined to that text, split into parent and leaf, and the parent is resolved by
 * the driver during the call. Work on a parent directory runs inside Call, while removing
 * directories, renaming and linking go through RunPathOperation, because the driver locks for
 * itself there. Both leave a failure as the reference's last error, which callers must ask for.
 * Control codes are unpacked into the same kinds of call.
 */
#include "core/file/filesys/filesys_posix.h"

#include <algorithm>
#include <memory>
#include <span>

#include "core/file/control_blocks.h"
#include "core/file/filesys/filesys_adapters.h"
#include "core/file/filesys/filesys_errors.h"

using Dir = FileSystemDriver::DirectoryObject;
using Ref = FileSystemDriverPosix::DirReference;

namespace filesys_posix {
namespace {

using HeldDirectory = FileSystemDriver::DirectoryHold;

// The cast gives null for a null id and for an identifier of another kind, and both become the
// empty string, which callers treat as a missing name. The text is not copied, so it is usable
// only while the pointer from Name() is.
const char16_t* NameOf(const file_identifier* id) {
  const auto* named = dynamic_cast<const the_identifier*>(id);
  return named && named->Name() ? named->Name() : u"";
}

// Tested before a string is built from a name, since constructing one from null is undefined.
bool Empty(const char16_t* name) { return !name || !*name; }

}  // namespace
}  // namespace filesys_posix

using filesys_posix::Empty;
using filesys_posix::HeldDirectory;
using filesys_posix::NameOf;

// ---------------------------------------------------------------------------
// The driver side and the path rules

i_dir* FileSystemDriverPosix::OpenRootDirectory() { return new DirReference(this, u"/"); }

// Null means the root. Other text is stored without passing through JoinPath, so it should already
// be absolute and free of "." and "..".
i_dir* FileSystemDriverPosix::OpenDirectory(const char16_t* path) {
  return new DirReference(this, path ? std::u16string(path) : std::u16string(u"/"));
}

// Compares UTF-16 units without folding case, so "B" sorts before "a" and "a" differs from "A".
// Two identifiers without a usable name count as equal.
int FileSystemDriverPosix::CompareNames(const file_identifier* a, const file_identifier* b) {
  const std::u16string_view x = NameOf(a);
  const std::u16string_view y = NameOf(b);
  const int c = x.compare(y);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Applies path to base in place, one component at a time; a leading '/' throws the old base away.
// "/a/b" with "../c//./d" goes to "/a", then "/a/c", then "/a/c/d". The work is on text only, so
// ".." drops the last component without asking the volume what it is.
void FileSystemDriverPosix::JoinPath(std::u16string& base, std::u16string_view path) {
  if (!path.empty() && path.front() == u'/') {
    base = u"/";
    path.remove_prefix(1);
  }
  while (!path.empty()) {
    const std::size_t cut = path.find(u'/');
    const std::u16string_view part = path.substr(0, cut);
    // The last component has no '/' after it: cut is npos, and cut + 1 would wrap to 0 and keep
    // the loop from ending.
    path.remove_prefix(cut == std::u16string_view::npos ? path.size() : cut + 1);
    // Empty parts come from doubled or trailing slashes, so joining "b/" to "/a" gives "/a/b"
    // without a slash at the end.
    if (part.empty() || part == u".") continue;
    if (part == u"..") {
      const std::size_t last = base.rfind(u'/');
      if (last == std::u16string::npos) {
        base.clear();  // a relative base of one component has nothing left
      } else if (last == 0 && base.front() == u'/') {
        // Covers "/a", whose parent is the root, and "/" itself, so ".." at the root stays there.
        base = u"/";
      } else {
        base.resize(last);
      }
      continue;
    }
    // No separator after the root, or "/" and "a" would become "//a".
    if (!base.empty() && base != u"/") base += u'/';
    base.append(part);
  }
}

// True for a name that stays in the directory it is used in, with no way down, up or back to the
// root.
bool FileSystemDriverPosix::IsSimpleName(std::u16string_view name) {
  return !name.empty() && name != u"." && name != u".." && name.find(u'/') == std::u16string_view::npos;
}

// Answers 0 for equal paths, 1 when b lies below a, and 2 otherwise, also when b lies above a. So
// "/a" against "/a/b" gives 1, and the reverse gives 2.
int FileSystemDriverPosix::ComparePaths(std::u16string_view a, std::u16string_view b) {
  if (b.size() < a.size()) return 2;
  if (b.size() > a.size() && !a.empty()) {
    // b must continue a at a component boundary: "/a" is not above "/ab".
    if (a.back() != u'/' && b[a.size()] != u'/') return 2;
  }
  // b is at least as long as a by now, so its first a.size() units can be compared with the whole
  // of a.
  if (b.compare(0, a.size(), a) != 0) return 2;
  return b.size() == a.size() ? 0 : 1;
}

// ---------------------------------------------------------------------------
// The adapter

Ref::DirReference(FileSystemDriver* driver, std::u16string path) : driver_(driver), path_(std::move(path)) {
  // Keeps the driver alive as long as this reference; the destructor gives the count back.
  driver_->AddReference();
}

Ref::~DirReference() { driver_->Release(); }

template <typename F>
bool Ref::Call(F&& call) {
  // Results leave the callable through captured variables, which keep their initial null when it
  // fails; the returned bool tells success.
  return DirectoryAdapterCalls(*this, driver_).Run(std::forward<F>(call));
}

// Recodes FileNotFound alone and keeps the first error as the cause. When something is being
// created, a missing parent then reads as a failed creation.
void Ref::ReplaceNotFound(Common::MessageId id) {
  if (LastError().GetCode() == Msg::Id::FileNotFound) SetError(filesys::MakeError(CORVANE_HERE, id, TakeError()));
}

// With path_ "/a/b", the name "../c" joins to "/a/c" and gives parent "/a" and leaf "c". A name
// that ends at the root has an empty leaf and is refused, because the root is no entry of a
// parent.
bool Ref::SplitName(const char16_t* name, std::u16string& parent, std::u16string& leaf) const {
  if (Empty(name)) return false;
  std::u16string full = path_;
  JoinPath(full, name);
  const std::size_t cut = full.rfind(u'/');
  if (cut == std::u16string::npos) return false;
  parent = cut == 0 ? std::u16string(u"/") : full.substr(0, cut);
  leaf = full.substr(cut + 1);
  return !leaf.empty();
}

// Raises instead of recording, so it belongs inside Call. The object comes back unheld: a later
// OpenPath may delete unreferenced directories, so a caller uses it at once or wraps it in a
// HeldDirectory.
Dir* Ref::GetDirectoryObject(const char16_t* name, std::u16string& leaf) {
  std::u16string parent;
  if (!SplitName(name, parent, leaf)) filesys::Raise(CORVANE_HERE, Msg::Id::FileOpenError);
  return driver_->OpenPath(parent);
}

// Accepts a path of several components, absolute or relative to path_, unlike the overloads that
// take an identifier or iterator.
rio_file* Ref::OpenEntry(const char16_t* name, bool writable, bool share) {
  std::u16string parent, leaf;
  if (!SplitName(name, parent, leaf)) {
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileOpenError);
    return nullptr;
  }
  rio_file* out = nullptr;
  static_cast<void>(Call([&] {
    Dir* dir = driver_->OpenPath(parent);
    out = FileReference::Create(driver_, dir->Open(leaf), writable, share);
  }));
  return out;
}

rio_file* Ref::OpenByIdentifier(const file_identifier* id, bool writable, bool share) {
  return DirectoryAdapterCalls(*this, driver_).Open(OwnDirectory(), id, writable, share);
}

rio_file* Ref::OpenByIterator(iterator* it, bool writable, bool share) {
  return DirectoryAdapterCalls(*this, driver_).Open(OwnDirectory(), it, writable, share);
}

// The overloads differ only in how the entry is named and in the writable flag: false for OpenI,
// true for OpenO and OpenIO.
ri_file* Ref::OpenI(const file_identifier* id, bool share) { return OpenByIdentifier(id, false, share); }
ri_file* Ref::OpenI(iterator* it, bool share) { return OpenByIterator(it, false, share); }
ri_file* Ref::OpenI(const char16_t* name, bool share) { return OpenEntry(name, false, share); }
ro_file* Ref::OpenO(const char16_t* name, bool share) { return OpenEntry(name, true, share); }
ro_file* Ref::OpenO(const file_identifier* id, bool share) { return OpenByIdentifier(id, true, share); }
ro_file* Ref::OpenO(iterator* it, bool share) { return OpenByIterator(it, true, share); }
rio_file* Ref::OpenIO(const file_identifier* id, bool share) { return OpenByIdentifier(id, true, share); }
rio_file* Ref::OpenIO(iterator* it, bool share) { return OpenByIterator(it, true, share); }
rio_file* Ref::OpenIO(const char16_t* name, bool share) { return OpenEntry(name, true, share); }

i_dir* Ref::OpenDir(const file_identifier* id) {
  if (!id) {
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileOpenError);
    return nullptr;
  }
  // An identifier without a usable name arrives as "" and is refused by the name overload with the
  // same error.
  return OpenDir(NameOf(id));
}

i_dir* Ref::OpenDir(iterator* it) {
  if (!it || it->Failed()) {
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileOpenError);
    return nullptr;
  }
  // The copy keeps the characters alive while OpenDir reads them through c_str().
  const std::u16string name = it->FileName();
  return OpenDir(name.c_str());
}

i_dir* Ref::OpenDir(const char16_t* name) {
  if (Empty(name)) {
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileOpenError);
    return nullptr;
  }
  // The directory is not looked up here: a wrong name fails at the first use
  // of the new reference.
  std::u16string joined = path_;
  // The name may climb or be absolute: from "/a/b", "../x" opens "/a/x".
  JoinPath(joined, name);
  i_dir* out = nullptr;
  static_cast<void>(Call([&] { out = new DirReference(driver_, std::move(joined)); }));
  return out;
}

// Opens the directory part of path and moves the caller's pointer to the leaf: "x/y/f" opens "x/y"
// and leaves "f". Without a slash it returns a second reference to this directory and leaves the
// pointer alone.
i_dir* Ref::OpenPathDir(const char16_t*& path) {
  if (!path) {
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileOpenError);
    return nullptr;
  }
  const std::u16string text(path);
  const std::size_t last = text.rfind(u'/');
  if (last == std::u16string::npos) {
    i_dir* out = nullptr;
    static_cast<void>(Call([&] { out = new DirReference(driver_, path_); }));
    return out;
  }
  // The slash stays in the text so that "/f" asks for "/"; without it the name would be empty and
  // refused. JoinPath drops it elsewhere.
  i_dir* d = OpenDir(text.substr(0, last + 1).c_str());
  // Moved only on success, so after a failure the caller still has the whole path.
  if (d) path += last + 1;
  return d;
}

// ---------------------------------------------------------------------------
// Iterators

i_dir::iterator* Ref::GetIterator(const file_identifier* id) {
  return DirectoryAdapterCalls(*this, driver_).Iterate(OwnDirectory(), id);
}

i_dir::iterator* Ref::GetIterator(const char16_t* name) {
  if (Empty(name) || !IsSimpleName(name)) {
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileOpenError);
    return nullptr;
  }
  return DirectoryAdapterCalls(*this, driver_).Iterate(OwnDirectory(), std::u16string(name));
}

i_dir::iterator* Ref::GetIterator() { return DirectoryAdapterCalls(*this, driver_).Iterate(OwnDirectory()); }

i_dir::iterator* Ref::GetSelfIterator() {
  // The root has no parent to list it, so a fixed iterator made from its id stands in for the
  // entry.
  if (IsRoot()) {
    ClearError();
    return new RootSelfIterator(driver_->RootDirectoryId(), u"/");
  }
  iterator* out = nullptr;
  static_cast<void>(Call([&] {
    std::u16string leaf;
    // path_ is passed as a name: being absolute, it replaces the base in JoinPath, so "/a/b"
    // yields the directory "/a" and the leaf "b".
    Dir* dir = GetDirectoryObject(path_.c_str(), leaf);
    out = IteratorReference::Create(driver_, dir->GetIterator(leaf));
  }));
  return out;
}

// ---------------------------------------------------------------------------
// Facts

std::u16string Ref::GetPath() {
  if (IsRoot()) return path_;
  // Built on first use and kept. The root already ends in '/', so it never gets a second one.
  if (pathWithSlash_.empty()) pathWithSlash_ = path_ + u'/';
  return pathWithSlash_;
}

// Uses the codes of ComparePaths, with this directory as a. Null, another kind of directory and
// another driver give 2; two references on one driver are compared by text.
int Ref::GetRelation(i_dir* other) {
  if (!other) return 2;
  if (other == this) return 0;
  auto* theirs = dynamic_cast<DirReference*>(other);
  if (!theirs || theirs->driver_ != driver_) return 2;
  return ComparePaths(path_, theirs->path_);
}

int Ref::CompareIdentifiers(const file_identifier* a, const file_identifier* b) {
  return DirectoryAdapterCalls(*this, driver_).CompareIdentifiers(a, b);
}

void Ref::GetDriveSize(std::uint64_t* total, std::uint64_t* free, std::uint64_t* available) {
  DirectoryAdapterCalls(*this, driver_).DriveSize(total, free, available);
}

void Ref::GetVolumeLabel(char16_t* buffer, std::uint32_t size) {
  if (!IsRoot()) {
    if (buffer && size) buffer[0] = 0;
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileNotSupported);
    return;
  }
  // With no room to write there is nothing to fetch, and this counts as success. Past this point
  // buffer[0] may be written, which the failure branch below needs.
  if (size == 0 || !buffer) {
    ClearError();
    return;
  }
  if (!Call([&] { driver_->GetVolumeLabel(buffer, size); })) buffer[0] = 0;
}

// ---------------------------------------------------------------------------
// Changes

rio_file* Ref::Emptied(rio_file* made) {
  // The file handed out by Create is always empty, as creating it anew would
  // leave it.
  made->Truncate(0);
  // Owns made from here on. The error is taken out before the delete, since the file object
  // carries it.
  if (made->Failed()) {
    SetError(made->TakeError());
    delete made;
    return nullptr;
  }
  ClearError();
  return made;
}

rio_file* Ref::Create(const char16_t* name, bool share, const security_source* /*security*/) {
  std::u16string parent, leaf;
  if (!SplitName(name, parent, leaf)) {
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileCreateError);
    return nullptr;
  }
  rio_file* made = nullptr;
  if (!Call([&] { made = FileReference::Create(driver_, driver_->OpenPath(parent)->Create(leaf), true, share); })) {
    // Other codes, such as FileReadOnly, pass through unchanged.
    ReplaceNotFound(Msg::Id::FileCreateError);
    return nullptr;
  }
  return Emptied(made);
}

// Mode 1 opens an existing file, and other values create one. The name must be simple, and the
// file is writable in both cases.
rio_file* Ref::OpenNoCache(const char16_t* name, int creationMode, bool share) {
  constexpr int kOpenExisting = 1;
  const bool opening = creationMode == kOpenExisting;
  if (Empty(name) || !IsSimpleName(name)) {
    RecordFileError(*this, CORVANE_HERE, opening ? Msg::Id::FileOpenError : Msg::Id::FileCreateError);
    return nullptr;
  }
  const std::u16string leaf(name);
  rio_file* made = nullptr;
  if (!Call([&] {
        Dir* dir = driver_->OpenPath(path_);
        made = FileReference::Create(driver_, opening ? dir->Open(leaf) : dir->Create(leaf), true, share);
      })) {
    // A missing file keeps its FileNotFound when opening; only creation recodes it.
    if (!opening) ReplaceNotFound(Msg::Id::FileCreateError);
    return nullptr;
  }
  // An opened file keeps its content; only a created one is cut to length 0.
  return opening ? made : Emptied(made);
}

void Ref::CreateDir(const char16_t* name, const security_source* /*security*/) {
  std::u16string parent, leaf;
  if (!SplitName(name, parent, leaf)) {
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileCreateError);
    return;
  }
  if (!Call([&] { driver_->OpenPath(parent)->CreateDir(leaf); })) ReplaceNotFound(Msg::Id::FileCreateError);
}

void Ref::Remove(const char16_t* name) {
  std::u16string parent, leaf;
  if (!SplitName(name, parent, leaf)) {
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileDeleteError);
    return;
  }
  static_cast<void>(Call([&] { driver_->OpenPath(parent)->Remove(leaf); }));
}

void Ref::SetUnixPermissions(const char16_t* name, std::uint32_t permissions) {
  std::u16string parent, leaf;
  if (!SplitName(name, parent, leaf)) {
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileOpenError);
    return;
  }
  // Where the driver has no override, the default raises FileNotSupported, which ends up as this
  // reference's error.
  static_cast<void>(Call([&] { driver_->OpenPath(parent)->SetUnixPermissions(leaf, permissions); }));
}

void Ref::SetUnixOwner(const char16_t* name, std::uint32_t owner, std::uint32_t group) {
  std::u16string parent, leaf;
  if (!SplitName(name, parent, leaf)) {
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileOpenError);
    return;
  }
  static_cast<void>(Call([&] { driver_->OpenPath(parent)->SetUnixOwner(leaf, owner, group); }));
}

void Ref::CopyExtendedAttributes(const char16_t* from, const char16_t* to) {
  std::u16string fromParent, fromLeaf, toParent, toLeaf;
  if (!SplitName(from, fromParent, fromLeaf) || !SplitName(to, toParent, toLeaf)) {
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileOpenError);
    return;
  }
  // Both entries live in one directory.
  if (fromParent != toParent) {
    // The parents are compared as joined text: in "/a", "f" and "/a/g" share "/a", while "f" and
    // "x/g" do not.
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileNotSupported);
    return;
  }
  static_cast<void>(Call([&] { driver_->OpenPath(fromParent)->CopyExtendedAttributes(fromLeaf, toLeaf); }));
}

void Ref::CreateDeviceNode(const char16_t* name, std::uint32_t type, std::uint32_t mode, std::uint32_t major,
                           std::uint32_t minor) {
  std::u16string parent, leaf;
  if (!SplitName(name, parent, leaf)) {
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileOpenError);
    return;
  }
  static_cast<void>(
      Call([&] { driver_->OpenPath(parent)->CreateDeviceNode(leaf, type, mode, major, minor); }));
}

// The whole-path operations take the driver's locks themselves.
template <typename F>
static bool RunPathOperation(Ref& self, F&& call) {
  // Run hands back a raised error as a value, so it can be stored on the reference; success clears
  // an older one.
  Common::Error e = ScopedNewHandler::Run(std::forward<F>(call));
  if (e.HasError()) {
    self.SetError(std::move(e));
    return false;
  }
  self.ClearError();
  return true;
}

void Ref::RemoveDir(const char16_t* name) {
  std::u16string full = path_;
  // Joining first catches names that only lead to the root, such as ".." from "/a".
  if (!Empty(name)) JoinPath(full, name);
  // The root itself is never removed.
  if (Empty(name) || full == u"/" || full.empty()) {
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileDeleteError);
    return;
  }
  static_cast<void>(RunPathOperation(*this, [&] { driver_->RemoveDir(full); }));
}

void Ref::Rename(const char16_t* oldName, const char16_t* newName) {
  if (Empty(oldName) || Empty(newName)) {
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileRenameError);
    return;
  }
  // Both names start from path_, so the new one is not relative to the old one's directory: in
  // "/a", renaming "x/f" to "g" moves it to "/a/g".
  std::u16string from = path_, to = path_;
  JoinPath(from, oldName);
  JoinPath(to, newName);
  static_cast<void>(RunPathOperation(*this, [&] { driver_->Rename(from, to); }));
}

void Ref::CreateHardLink(const char16_t* newName, const char16_t* existing) {
  if (Empty(newName) || Empty(existing)) {
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileCreateError);
    return;
  }
  std::u16string made = path_, target = path_;
  JoinPath(made, newName);
  JoinPath(target, existing);
  // The driver takes the existing path first and the new one second, the reverse of this method's
  // parameters.
  static_cast<void>(RunPathOperation(*this, [&] { driver_->CreateHardLink(target, made); }));
}

void Ref::CreateSymLink(const char16_t* name, const char16_t* target, std::uint32_t, std::uint32_t) {
  if (Empty(name) || Empty(target)) {
    RecordFileError(*this, CORVANE_HERE, Msg::Id::FileCreateError);
    return;
  }
  std::u16string link = path_;
  JoinPath(link, name);
  // The target is passed on as written, not joined to path_, so a relative target stays relative.
  static_cast<void>(RunPathOperation(*this, [&] { driver_->CreateSymLink(link, target); }));
}

// ---------------------------------------------------------------------------
// Control codes

void Ref::IOCTL(ControlBlock* control) {
  // Null is read as code 0 and must reach the default branch, so no case below may have the value
  // 0: they dereference the block.
  const std::uint32_t code = control ? control->code : 0;
  switch (code) {
    case ControlCode::kSetEntryTimes: {
      auto* block = static_cast<EntryTimesBlock*>(control);
      static_cast<void>(Call([&] {
        std::u16string leaf;
        // A null or empty block->name raises FileOpenError here, inside Call, and needs no check
        // of its own.
        HeldDirectory dir(GetDirectoryObject(block->name, leaf));
        dir->SetTime(leaf, block->times.modification, block->times.creation, block->times.access);
      }));
      return;
    }

    case ControlCode::kBackup: {
      auto* block = static_cast<BackupControlBlock*>(control);
      const backup_request request{block->writer, block->callback, block->flags};
      static_cast<void>(Call([&] {
        std::unique_ptr<IteratorObject> entry;
        Dir* found = nullptr;
        // Three cases: a named entry of this directory, the root with entry left null, or this
        // directory seen from its parent.
        if (block->entry) {
          found = driver_->OpenPath(path_);
          entry.reset(found->GetIterator(block->entry));
        } else if (IsRoot()) {
          found = driver_->OpenPath(path_);  // the root backed up itself
        } else {
          // This directory backed up as an entry of its parent.
          std::u16string leaf;
          found = GetDirectoryObject(path_.c_str(), leaf);
          entry.reset(found->GetIterator(leaf));
        }
        // Held from here so that path lookups during the backup cannot evict the directory.
        HeldDirectory dir(found);
        driver_->Backup(dir.get(), entry.get(), request);
      }));
      return;
    }

    case ControlCode::kSetRawSecurity: {
      auto* block = static_cast<SetRawSecurityBlock*>(control);
      // Null data is accepted only with length 0, which gives an empty span.
      if (!block->data && block->length) {
        RecordFileError(*this, CORVANE_HERE, Msg::Id::FileOpenError);
        return;
      }
      static_cast<void>(Call([&] {
        std::u16string leaf;
        HeldDirectory dir(GetDirectoryObject(block->name, leaf));
        const std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(block->data), block->length);
        dir->SetRawSecurity(leaf, bytes);
      }));
      return;
    }

    case ControlCode::kNoCacheDirectory:
      // The answer is this same object, not a new reference, so it lasts no longer than this one.
      static_cast<NoCacheDirBlock*>(control)->result = this;
      ClearError();
      return;

    case ControlCode::kRestore: {
      auto* block = static_cast<RestoreControlBlock*>(control);
      // The name must be a direct entry of this directory, and here a bad one is reported as
      // FileNotFound.
      if (Empty(block->name) || !IsSimpleName(block->name)) {
        RecordFileError(*this, CORVANE_HERE, Msg::Id::FileNotFound);
        return;
      }
      const restore_request request{block->reader, block->callback, block->flags};
      const std::u16string leaf(block->name);
      static_cast<void>(Call([&] {
        HeldDirectory dir(driver_->OpenPath(path_));
        driver_->Restore(dir.get(), leaf, request);
      }));
      return;
    }

    default:
      // Codes not handled above, and a null control, go to the driver as they came.
      static_cast<void>(Call([&] { driver_->IOCTL(control); }));
      return;
  }
}
