// Directory objects of the HFS+ driver.
#include "core/file/filesys/hfsplus/hfsplus_dir.h"

#include <memory>
#include <string>

#include "core/common/text_convert.h"
#include "core/file/filesys/filesys_errors.h"
#include "core/file/filesys/hfsplus/hfsplus_file.h"
#include "core/file/filesys/hfsplus/hfsplus_iter.h"
#include "core/file/filesys/hfsplus/hfsplus_names.h"
#include "core/file/filesys/hfsplus/hfsplus_records.h"

namespace hfsplus {

namespace H = Codec::HfsPlus;

namespace {

// Wraps the test for dot names, which the methods that create, remove, rename or link entries run
// before they touch the catalog.
bool IsDot(const std::u16string& name) { return HFSPlusString::IsDotName(name); }

// The spelling a new entry is stored with: '/' for ':', decomposed.
std::u16string NewStoredName(const std::u16string& name) {
  // The length limit applies after decomposition, since one composed character can become several
  // units and push a name over kMaxUnits that fitted before.
  const std::u16string stored = DecomposeName(ToCatalogName(name));
  if (stored.size() > HFSPlusString::kMaxUnits) filesys::Unsupported(CORVANE_HERE);
  return stored;
}

}  // namespace

// ---------------------------------------------------------------------------
// Held files

HeldFile::HeldFile(HFSPlusFileObject* file) : file_(file) {
  // The count rises only once the pointer is known to be set, and the destructor takes it back.
  // Because it is a destructor, this also happens when an exception leaves the scope.
  if (!file_) filesys::Raise(CORVANE_HERE, Msg::Id::FileNoMemory);
  ++file_->openCount;
}

// The last holder deletes the object, so a HeldFile on an object nobody else counts also ends its
// life.
HeldFile::~HeldFile() {
  if (--file_->openCount == 0) delete file_;
}

// ---------------------------------------------------------------------------
// Construction and lookups

HFSPlusDirectoryObject::HFSPlusDirectoryObject(HFSPlusDriver* driver, std::uint64_t id)
    : DirectoryObject(driver), hfs_(driver) {
  // The parameter hides the member of the same name, hence this->. It keeps the id as given, so 0
  // stays 0 there, while folderId_ gets the real root folder id.
  this->id = id;
  // Catalog ids have 32 bits; without this test the cast below would open a different folder.
  if (id > 0xFFFFFFFF) filesys::Raise(CORVANE_HERE, Msg::Id::FileOpenError);
  folderId_ = id == 0 ? H::FileId::kRootFolder : static_cast<std::uint32_t>(id);
  if (!CatalogFile::IsFolder(hfs_->Catalog().FindByFileID(folderId_)))
    filesys::Raise(CORVANE_HERE, Msg::Id::FileOpenError);
  // Registers the address of openFiles_, not a copy, so other directory objects see the files
  // opened here. It comes last, so a constructor that throws leaves no pointer behind.
  hfs_->OpenedFiles().Add(folderId_, &openFiles_);
}

HFSPlusDirectoryObject::~HFSPlusDirectoryObject() {
  // Unregistered before the map goes away, because the driver's table holds a pointer to it.
  // Clearing the map drops the pointers and does not delete the file objects.
  hfs_->OpenedFiles().UnregisterFolder(folderId_);
  openFiles_.clear();
}

// Expects a name already passed through ToCatalogName. A missing entry shows up as an exception
// that IsNotFound recognises, not as an empty record.
std::vector<std::uint8_t> HFSPlusDirectoryObject::Lookup(const std::u16string& storedName) {
  return hfs_->Catalog().FindByName(storedName, folderId_);
}

FileSystemDriver::IteratorObject* HFSPlusDirectoryObject::GetIterator(const file_identifier* entry) {
  // The cast also gives null for a null entry, so a missing identifier, one of another kind and
  // one without a name all end as FileNotFound.
  const auto* named = dynamic_cast<const the_identifier*>(entry);
  if (!named || !named->Name()) filesys::Raise(CORVANE_HERE, Msg::Id::FileNotFound);
  return GetIterator(std::u16string(named->Name()));
}

FileSystemDriver::IteratorObject* HFSPlusDirectoryObject::GetIterator(const std::u16string& name) {
  return new HFSPlusIteratorObject(this, name);
}

// An empty folder gives nullptr instead of an iterator that is already at its end, so callers must
// test the result. The unique_ptr frees the iterator in that case.
FileSystemDriver::IteratorObject* HFSPlusDirectoryObject::GetIterator() {
  auto it = std::make_unique<HFSPlusIteratorObject>(this);
  if (it->AtEnd()) return nullptr;
  return it.release();
}

std::uint64_t HFSPlusDirectoryObject::FindSubdir(const std::u16string& name) {
  std::vector<std::uint8_t> record = Lookup(ToCatalogName(name));
  if (!CatalogFile::IsFolder(record)) filesys::Raise(CORVANE_HERE, Msg::Id::FileOpenError);
  return FolderView(record).CatalogId();
}

HFSPlusFileObject* HFSPlusDirectoryObject::FindOpen(std::uint32_t fileId) const {
  auto it = openFiles_.find(fileId);
  return it == openFiles_.end() ? nullptr : it->second;
}

// Keeps one object per file id in this directory: opening the same file twice returns the same
// pointer, so both users share its state. The map does not own the object; its lifetime follows
// openCount, as HeldFile shows.
HFSPlusFileObject* HFSPlusDirectoryObject::OpenFileObject(std::span<const std::uint8_t> record) {
  const std::uint32_t id = CatalogFile::IdOf(record);
  if (HFSPlusFileObject* open = FindOpen(id)) return open;
  auto made = std::make_unique<HFSPlusFileObject>(hfs_, this, id);
  // Entered into the map while the unique_ptr still owns the object, so it is freed if the
  // insertion throws.
  openFiles_.emplace(id, made.get());
  return made.release();
}

// Takes the entry out without deleting the object. An entry left behind for a deleted file would
// make FindOpen return a dangling pointer.
void HFSPlusDirectoryObject::ForgetFileObject(std::uint32_t fileId) { openFiles_.erase(fileId); }

FileSystemDriver::FileObject* HFSPlusDirectoryObject::Open(const file_identifier* entry) {
  const auto* named = dynamic_cast<const the_identifier*>(entry);
  if (!named || !named->Name()) filesys::Raise(CORVANE_HERE, Msg::Id::FileNotFound);
  return Open(std::u16string(named->Name()));
}

FileSystemDriver::FileObject* HFSPlusDirectoryObject::Open(FileSystemDriver::IteratorObject* entry) {
  if (!entry) filesys::Raise(CORVANE_HERE, Msg::Id::FileOpenError);
  return Open(entry->FileName());
}

// The other overloads end here. The record is checked to be a file, so opening a folder by name
// raises FileOpenError.
FileSystemDriver::FileObject* HFSPlusDirectoryObject::Open(const std::u16string& name) {
  const std::vector<std::uint8_t> record = Lookup(ToCatalogName(name));
  if (!CatalogFile::IsFile(record)) filesys::Raise(CORVANE_HERE, Msg::Id::FileOpenError);
  return OpenFileObject(record);
}

HFSPlusFileObject* HFSPlusDirectoryObject::OpenIndirectNodeFile(std::uint32_t linkId) {
  CatalogFile& catalog = hfs_->Catalog();
  // Indirect node files live in the private data directory, so this works only on the directory
  // object of that folder. Elsewhere the file would be entered in the wrong openFiles_ map.
  if (catalog.PrivateDataDirectoryID() != folderId_) filesys::Raise(CORVANE_HERE, Msg::Id::FileOpenError);
  return OpenFileObject(catalog.FindIndirectNodeFileFor(linkId));
}

// Finds the node's parent folder and looks into the map of open files registered for it. No
// registered directory object for that parent means the node is not open.
bool HFSPlusDirectoryObject::IsIndirectNodeOpen(std::uint32_t nodeId) {
  const std::uint32_t parent = hfs_->Catalog().GetParentIdFor(nodeId);
  // Asked before the index below, which needs a registered folder.
  if (!hfs_->OpenedFiles().Has(parent)) return false;
  return hfs_->OpenedFiles()[parent].count(nodeId) != 0;
}

// ---------------------------------------------------------------------------
// Changes

void HFSPlusDirectoryObject::CheckWritable() {
  if (hfs_->ReadOnly()) filesys::Raise(CORVANE_HERE, Msg::Id::FileReadOnly);
}

// Reads the folder record afresh from the catalog, changes the date and writes it back, so no copy
// is kept that later changes could make stale.
void HFSPlusDirectoryObject::SetAccessDate() {
  CheckWritable();
  CatalogFile& catalog = hfs_->Catalog();
  std::vector<std::uint8_t> record = catalog.FindByFileID(folderId_);
  if (!CatalogFile::IsFolder(record)) filesys::Raise(CORVANE_HERE, Msg::Id::FileOpenError);
  FolderView(record).SetAccessDate(HfsTimeNow());
  catalog.UpdateRecordFor(folderId_, record);
}

// Opens an existing file of that name as it is, without emptying it, and makes a new one only when
// the lookup reports "not found". A folder of that name raises an error.
FileSystemDriver::FileObject* HFSPlusDirectoryObject::Create(const std::u16string& name) {
  CheckWritable();
  if (IsDot(name)) filesys::Raise(CORVANE_HERE, Msg::Id::FileCreateError);
  const std::u16string stored = ToCatalogName(name);
  SetAccessDate();
  CatalogFile& catalog = hfs_->Catalog();
  try {
    std::vector<std::uint8_t> record = Lookup(stored);
    if (!CatalogFile::IsFile(record)) filesys::Raise(CORVANE_HERE, Msg::Id::FileDeleteError);
    // For a hard link, Special holds the id of the indirect node file. The link is refused while
    // that node is open under its own id.
    if (CatalogFile::IsHardLinkFile(record) && IsIndirectNodeOpen(FileView(record).Special()))
      filesys::Raise(CORVANE_HERE, Msg::Id::FileDeleteError);
    return OpenFileObject(record);
  } catch (const Common::Error& e) {
    // The errors raised inside the try block also arrive here and are passed on; only "not found"
    // leads to the creation below.
    if (!IsNotFound(e)) throw;
  }
  // The lookup used the plain catalog name, but the new entry is stored decomposed, through
  // NewStoredName.
  return OpenFileObject(catalog.CreateFile(NewStoredName(name), folderId_));
}

// Answers for an entry that exists; a missing name still throws from Lookup. The root, the private
// data directory and folders with contents are refused, as are files open in this directory.
bool HFSPlusDirectoryObject::CanDelete(const std::u16string& storedName) {
  CatalogFile& catalog = hfs_->Catalog();
  std::vector<std::uint8_t> record = Lookup(storedName);
  if (CatalogFile::IsFolder(record)) {
    const std::uint32_t id = FolderView(record).CatalogId();
    if (id == H::FileId::kRootFolder || FolderView(record).Valence() != 0) return false;
    // Looked up, not made: removing a folder creates nothing.
    try {
      return id != catalog.PrivateDataDirectoryID();
    } catch (const Common::Error& e) {
      // Without a private data directory the folder cannot be that one, so it may go.
      if (!IsNotFound(e)) throw;
      return true;
    }
  }
  if (!CatalogFile::IsFile(record)) filesys::Corrupted(CORVANE_HERE);
  if (FindOpen(FileView(record).CatalogId())) return false;
  if (!CatalogFile::IsHardLinkFile(record)) return true;
  // Special has two meanings: in the link it is the node's id, in the node file it is the number
  // of links. A node with 0 links while a link points to it is a damaged catalog.
  const std::uint32_t nodeId = FileView(record).Special();
  std::vector<std::uint8_t> node = catalog.FindByFileID(nodeId);
  if (!CatalogFile::IsFile(node) || FileView(node).Special() == 0) filesys::Corrupted(CORVANE_HERE);
  // Removing the last link would take the node file with it, so an open node blocks just that
  // case: with 2 links the answer is true, with 1 it is false.
  return !IsIndirectNodeOpen(nodeId) || FileView(node).Special() != 1;
}

void HFSPlusDirectoryObject::Remove(const std::u16string& name) {
  CheckWritable();
  if (IsDot(name)) filesys::Raise(CORVANE_HERE, Msg::Id::FileDeleteError);
  const std::u16string stored = ToCatalogName(name);
  // The journal's files are part of the volume's own upkeep and must not be removed like ordinary
  // entries.
  if (HFSPlusString::IsJournalFileName(stored, folderId_)) filesys::Raise(CORVANE_HERE, Msg::Id::FileDeleteError);
  SetAccessDate();
  CatalogFile& catalog = hfs_->Catalog();
  std::vector<std::uint8_t> record = Lookup(stored);
  if (!CatalogFile::IsFile(record)) filesys::Raise(CORVANE_HERE, Msg::Id::FileDeleteError);
  const std::uint32_t id = FileView(record).CatalogId();
  std::uint32_t nodeId = 0, links = 0;
  if (CatalogFile::IsHardLinkFile(record)) {
    nodeId = FileView(record).Special();
    std::vector<std::uint8_t> node = catalog.FindByFileID(nodeId);
    if (!CatalogFile::IsFile(node) || FileView(node).Special() == 0) filesys::Corrupted(CORVANE_HERE);
    // The link count is read before RemoveFile, because afterwards the node may have changed or be
    // gone, and the cleanup below needs the old number.
    links = FileView(node).Special();
  }
  if (!CanDelete(stored)) filesys::Raise(CORVANE_HERE, Msg::Id::FileDeleteError);
  // The name as stored (a composed request finds a decomposed name).
  const std::u16string exact = CatalogFile::KeyName(catalog.KeyAt(catalog.FindRecordPositionByName(stored, folderId_)));
  catalog.RemoveFile(exact, folderId_);
  if (AttributesFile* attributes = hfs_->Metadata().attributes.get()) {
    attributes->DeleteAllNamedForksForFileId(id);
    // The node's attributes go only with its last link. With links at 3, two other names still
    // lead to the node and need them. A nodeId of 0 means the entry was no hard link.
    if (nodeId != 0 && links == 1) attributes->DeleteAllNamedForksForFileId(nodeId);
  }
}

void HFSPlusDirectoryObject::RemoveDir(const std::u16string& name) {
  CheckWritable();
  if (IsDot(name)) filesys::Raise(CORVANE_HERE, Msg::Id::FileDeleteError);
  const std::u16string stored = ToCatalogName(name);
  SetAccessDate();
  CatalogFile& catalog = hfs_->Catalog();
  std::vector<std::uint8_t> record = Lookup(stored);
  if (!CatalogFile::IsFolder(record)) filesys::Raise(CORVANE_HERE, Msg::Id::FileDeleteError);
  const std::uint32_t id = FolderView(record).CatalogId();
  if (id == H::FileId::kRootFolder || !CanDelete(stored)) filesys::Raise(CORVANE_HERE, Msg::Id::FileDeleteError);
  // A folder with a directory object of its own stays while that object
  // holds files open.
  if (hfs_->OpenedFiles().Has(id) && !hfs_->OpenedFiles()[id].empty())
    filesys::Raise(CORVANE_HERE, Msg::Id::FileDeleteError);
  const std::u16string exact = CatalogFile::KeyName(catalog.KeyAt(catalog.FindRecordPositionByName(stored, folderId_)));
  catalog.RemoveFolder(exact, folderId_);
  // Attributes are stored by id in a file of their own, so they have to be deleted separately; a
  // volume without an attributes file has nothing to delete.
  if (AttributesFile* attributes = hfs_->Metadata().attributes.get()) attributes->DeleteAllNamedForksForFileId(id);
}

void HFSPlusDirectoryObject::CreateDir(const std::u16string& name) {
  CheckWritable();
  if (IsDot(name)) filesys::Raise(CORVANE_HERE, Msg::Id::FileCreateError);
  const std::u16string stored = ToCatalogName(name);
  SetAccessDate();
  try {
    const std::vector<std::uint8_t> record = Lookup(stored);
    // Finding the name is the failure here. The error raised passes through the catch below, which
    // lets only "not found" continue to the creation.
    filesys::Raise(CORVANE_HERE, CatalogFile::IsFolder(record) ? Msg::Id::FileCreateError : Msg::Id::FileExists);
  } catch (const Common::Error& e) {
    if (!IsNotFound(e)) throw;
  }
  hfs_->Catalog().CreateFolder(NewStoredName(name), folderId_);
}

void HFSPlusDirectoryObject::Rename(const std::u16string& name, DirectoryObject* target,
                                    const std::u16string& newName) {
  CheckWritable();
  if (IsDot(name) || IsDot(newName)) filesys::Raise(CORVANE_HERE, Msg::Id::FileRenameError);
  // The target must be a directory of the same driver, because a move only changes catalog entries
  // and cannot carry data to another volume.
  auto* destination = dynamic_cast<HFSPlusDirectoryObject*>(target);
  if (!destination || destination->hfs_ != hfs_) filesys::Raise(CORVANE_HERE, Msg::Id::FileRenameError);
  SetAccessDate();
  CatalogFile& catalog = hfs_->Catalog();
  const std::uint32_t destParent = destination->FolderID();
  const std::u16string stored = ToCatalogName(name);
  std::vector<std::uint8_t> record = Lookup(stored);
  const bool sameDirectory = destination == this;
  if (CatalogFile::IsFolder(record)) {
    // A folder with contents can be renamed in place but not moved to another directory; an empty
    // one can do both.
    if (!sameDirectory && FolderView(record).Valence() != 0) filesys::Raise(CORVANE_HERE, Msg::Id::FileRenameError);
  } else if (!CatalogFile::IsFile(record)) {
    filesys::Raise(CORVANE_HERE, Msg::Id::FileRenameError);
  }
  const std::uint32_t id = CatalogFile::IdOf(record);
  const std::u16string newStored = ToCatalogName(newName);
  if (CatalogFile::IsHardLinkFile(record)) {
    try {
      std::vector<std::uint8_t> existing = catalog.FindByName(newStored, destParent);
      // One link of a file renamed onto another link of the same file.
      if (CatalogFile::IsHardLinkFile(existing) && FileView(existing).Special() == FileView(record).Special())
        return;
    } catch (const Common::Error& e) {
      if (!IsNotFound(e)) throw;
    }
  }
  // An open file is entered in this directory's openFiles_ and was made with a pointer to this
  // object, so it cannot move to another directory while open. A rename in place keeps the id and
  // so the entry.
  if (!sameDirectory && FindOpen(id)) filesys::Raise(CORVANE_HERE, Msg::Id::FileRenameError);
  try {
    std::vector<std::uint8_t> existing = catalog.FindByName(newStored, destParent);
    // Only the entry itself, in other letter case or normalisation.
    if (!sameDirectory || CatalogFile::IdOf(existing) != id) filesys::Raise(CORVANE_HERE, Msg::Id::FileExists);
  } catch (const Common::Error& e) {
    if (!IsNotFound(e)) throw;
  }
  // Move gets the name exactly as the key spells it, since the request may differ from it in
  // letter case or normalisation.
  const std::u16string exact = CatalogFile::KeyName(catalog.KeyAt(catalog.FindRecordPositionByName(stored, folderId_)));
  try {
    catalog.Move(exact, folderId_, NewStoredName(newName), destParent);
  } catch (const Common::Error& e) {
    // The source was found above, so "not found" from the move itself is reported as a failed
    // rename.
    if (IsNotFound(e)) filesys::Raise(CORVANE_HERE, Msg::Id::FileRenameError);
    throw;
  }
}

void HFSPlusDirectoryObject::CreateHardLink(const std::u16string& name, DirectoryObject* target,
                                            const std::u16string& newName) {
  // This folder holds the existing entry `name`; the new link goes into
  // `target` as `newName`.
  CheckWritable();
  if (IsDot(name) || IsDot(newName)) filesys::Raise(CORVANE_HERE, Msg::Id::FileCreateError);
  auto* linkDir = dynamic_cast<HFSPlusDirectoryObject*>(target);
  if (!linkDir || linkDir->hfs_ != hfs_) filesys::Raise(CORVANE_HERE, Msg::Id::FileCreateError);
  CatalogFile& catalog = hfs_->Catalog();
  // The new entry goes into the target folder, so that folder's date is set and not this one's.
  // The call also checks that the volume is writable.
  linkDir->SetAccessDate();
  const std::u16string newStored = ToCatalogName(newName);
  if (catalog.Exists(newStored, linkDir->FolderID())) filesys::Raise(CORVANE_HERE, Msg::Id::FileExists);
  const std::u16string stored = ToCatalogName(name);
  std::vector<std::uint8_t> record;
  try {
    record = Lookup(stored);
  } catch (const Common::Error& e) {
    if (IsNotFound(e)) filesys::Raise(CORVANE_HERE, Msg::Id::FileCreateError);
    throw;
  }
  if (!CatalogFile::IsFile(record)) filesys::Raise(CORVANE_HERE, Msg::Id::FileCreateError);
  const std::uint16_t type = FileView(record).FileMode() & H::kModeTypeMask;
  // Regular files (also those whose BSD record was never set) and links.
  if (type != H::kModeRegular && type != H::kModeSymLink && type != 0)
    filesys::Raise(CORVANE_HERE, Msg::Id::FileCreateError);
  const std::uint32_t targetId = FileView(record).CatalogId();
  const bool wasLink = CatalogFile::IsHardLinkFile(record);
  HFSPlusFileObject* open = FindOpen(targetId);
  // Brings the open file's pending changes to the volume before the catalog rearranges its record.
  if (open) open->Flush();
  // The first link to a file needs the private data directory, where indirect node files are kept.
  // A file that is already a link has its node there.
  if (!wasLink) hfs_->PrivateDataDirectoryRef();
  const std::u16string exact = CatalogFile::KeyName(catalog.KeyAt(catalog.FindRecordPositionByName(stored, folderId_)));
  catalog.CreateHardLink(NewStoredName(newName), linkDir->FolderID(), exact, targetId, folderId_);
  // A file that was already a link keeps its id, and without an open object there is nothing to
  // enter under a new one.
  if (wasLink || !open) return;
  // The open file now is the indirect node file; its holders keep the same
  // object, which becomes the link that took the target's place.
  std::vector<std::uint8_t> link = catalog.FindByName(exact, folderId_);
  if (!CatalogFile::IsFile(link)) filesys::Raise(CORVANE_HERE, Msg::Id::FileCreateError);
  // The map is searched by file id, so the entry has to move from the old id to the new link's id
  // together with the object. Otherwise FindOpen would miss the object, and a second one could be
  // made for the same file.
  openFiles_.erase(targetId);
  open->RebindAsHardLink(FileView(link).CatalogId());
  openFiles_.emplace(FileView(link).CatalogId(), open);
}

void HFSPlusDirectoryObject::CreateSymLink(const std::u16string& name, const std::u16string& target) {
  CheckWritable();
  if (IsDot(name)) filesys::Raise(CORVANE_HERE, Msg::Id::FileCreateError);
  const std::u16string text(target.c_str());  // up to the first NUL
  if (text.empty()) filesys::Unsupported(CORVANE_HERE);
  const std::u16string stored = ToCatalogName(name);
  SetAccessDate();
  // An existing name is not replaced by a link, nor taken for one.
  if (hfs_->Catalog().Exists(stored, folderId_)) filesys::Raise(CORVANE_HERE, Msg::Id::FileExists);
  std::string utf8;
  // The target path is stored as UTF-8 in the link's data, so text that cannot be converted fails
  // here, before an entry has been created.
  if (!Common::Utf16ToUtf8(utf8, text.data(), text.size())) filesys::Raise(CORVANE_HERE, Msg::Id::FileCreateError);
  // Held on the stack so that the file object is released on each way out, including the errors
  // raised below.
  HeldFile link(OpenFileObject(hfs_->Catalog().CreateSymbolicLink(NewStoredName(name), folderId_)));
  std::uint32_t done = 0;
  link->Write(utf8.data(), 0, static_cast<std::uint32_t>(utf8.size()), done);
  // A shortened target would point somewhere else, so a partial write counts as a failure.
  if (done != utf8.size()) filesys::Raise(CORVANE_HERE, Msg::Id::FileCreateError);
  link->Flush();
}

void HFSPlusDirectoryObject::SetDOSAttributes(const std::u16string&, std::uint32_t) {
  filesys::Unsupported(CORVANE_HERE);
}

void HFSPlusDirectoryObject::CreateDeviceNode(const std::u16string&, std::uint32_t, std::uint32_t, std::uint32_t,
                                              std::uint32_t) {
  filesys::Unsupported(CORVANE_HERE);
}

// The shared path of the setters below. Each passes two forms of its change: edit works on the raw
// record of an entry that is not open here, onOpen on the object of an open file.
template <typename Edit, typename OnOpen>
void HFSPlusDirectoryObject::ChangeEntry(const std::u16string& name, Edit&& edit, OnOpen&& onOpen) {
  SetAccessDate();
  CatalogFile& catalog = hfs_->Catalog();
  std::vector<std::uint8_t> record = Lookup(ToCatalogName(name));
  if (CatalogFile::IsFile(record)) {
    if (HFSPlusFileObject* open = FindOpen(FileView(record).CatalogId())) {
      // The open object takes the change alone and the record read above is dropped, so the two do
      // not write the same record with different contents.
      onOpen(*open);
      return;
    }
  } else if (!CatalogFile::IsFolder(record)) {
    filesys::Raise(CORVANE_HERE, Msg::Id::FileNotFound);
  }
  // The setters use FolderView for files as well. Folder and file records have their dates and BSD
  // data at the same offsets, so one edit serves both.
  edit(record);
  FolderView(record).SetAttributeModDate(HfsTimeNow());
  // The record is a copy in memory; nothing reaches the catalog until this call.
  catalog.UpdateRecordFor(CatalogFile::IdOf(record), record);
}

void HFSPlusDirectoryObject::SetTime(const std::u16string& name, std::int64_t modification, std::int64_t creation,
                                     std::int64_t access) {
  CheckWritable();
  ChangeEntry(
      name,
      [&](std::vector<std::uint8_t>& r) {
        // 0 leaves a date as it is.
        if (modification) FolderView(r).SetContentModDate(UnixMsToHfsTime(modification));
        if (creation) FolderView(r).SetCreateDate(UnixMsToHfsTime(creation));
        if (access) FolderView(r).SetAccessDate(UnixMsToHfsTime(access));
      },
      [&](HFSPlusFileObject& f) { f.SetTime(modification, creation, access); });
}

// Owner and group are both written on each call; unlike SetTime, no value here means "leave as it
// is".
void HFSPlusDirectoryObject::SetUnixOwner(const std::u16string& name, std::uint32_t owner, std::uint32_t group) {
  CheckWritable();
  ChangeEntry(
      name,
      [&](std::vector<std::uint8_t>& r) {
        FolderView(r).SetOwnerId(owner);
        FolderView(r).SetGroupId(group);
      },
      [&](HFSPlusFileObject& f) { f.SetUnixOwner(owner, group); });
}

void HFSPlusDirectoryObject::SetUnixPermissions(const std::u16string& name, std::uint32_t permissions) {
  CheckWritable();
  ChangeEntry(
      name,
      [&](std::vector<std::uint8_t>& r) {
        // The present mode goes into the merge along with the new permissions, so the bits that
        // MergeMode keeps come from the record.
        FolderView(r).SetFileMode(MergeMode(FolderView(r).FileMode(), permissions));
      },
      [&](HFSPlusFileObject& f) { f.SetUnixPermissions(permissions); });
}

void HFSPlusDirectoryObject::SetRawSecurity(const std::u16string& name, std::span<const std::uint8_t> security) {
  CheckWritable();
  // The copy below trusts the length of its source, so a block of another size would overrun the
  // BSD data or leave part of it old.
  if (security.size() != H::kBsdInfoBytes) filesys::Corrupted(CORVANE_HERE);
  ChangeEntry(
      name,
      [&](std::vector<std::uint8_t>& r) {
        std::copy(security.begin(), security.end(), FolderView(r).BsdInfo().begin());
      },
      [&](HFSPlusFileObject& f) { f.SetRawSecurity(security); });
}

}  // namespace hfsplus
