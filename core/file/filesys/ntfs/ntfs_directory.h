// The NTFS driver's folders, files and listings as the framework's objects:
// NTFSDirectory over a folder's "$I30" index (lookups, creation, names,
// links, removal), NTFSFile over a file's unnamed data stream, NTFSIterator
// walking an index in key order, and NTFSFileObject, the part both share
// (standard information, names' duplicated information, security).
//
// Every change is written through at once. A file that loses its last name
// while still open is retired when its last holder lets go.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/file/filesys/filesys.h"
#include "core/file/filesys/ntfs/ntfs_index.h"

namespace ntfs {

class Attribute;
class BackupObject;
class BaseFileRecord;
class NTFSDirectory;
class NTFSDriver;
class NTFSFileData;
class NTFSIterator;
class RestoreObject;

using FileNameTree = ITreeT<NTFSFileName>;

// NTFS time (100 ns since 1601) and the framework's time (ms since 1970),
// both signed: times before 1970 stay before 1970.
std::int64_t NtfsTimeToMs(std::uint64_t ntfsTime);
std::uint64_t MsToNtfsTime(std::int64_t ms);
std::uint64_t NtfsNow();

// An entry is a system entry when its record is one of the first 16, or
// when its parent is one of them other than the root.
bool IsSystemEntry(std::span<const std::uint8_t> key, std::uint64_t reference);

// The FileType code of an "$I30" key.
int FileTypeOfKey(std::span<const std::uint8_t> key);

class NTFSFileObject {
 public:
  // What SetStdInfo and SetFileNameInfo change; each field left empty stays.
  struct StdInfoChanges {
    std::optional<std::uint64_t> creation;
    std::optional<std::uint64_t> modification;
    std::optional<std::uint64_t> access;
    std::optional<std::uint32_t> attributes;
    std::optional<std::uint64_t> dataSize;
    std::optional<std::uint64_t> allocatedSize;
    std::optional<std::uint32_t> reparseTag;
  };
  // The attribute bits a caller may change.
  static constexpr std::uint32_t kChangeableAttributes = 0x3127;
  static constexpr std::uint32_t kDirectoryAttribute = 0x10000000;
  // Where a $FILE_NAME value keeps its attributes.
  static constexpr std::size_t kFileNameAttributesAt = 56;

  // A new file or folder named `name` in `parent`.
  NTFSFileObject(NTFSDriver& driver, NTFSDirectory& parent, std::u16string_view name, bool isDirectory);
  // Opens the file of a reference (the sequence number must match).
  NTFSFileObject(NTFSDriver& driver, std::uint64_t reference);
  NTFSFileObject(const NTFSFileObject& other);
  NTFSFileObject& operator=(const NTFSFileObject&) = delete;
  virtual ~NTFSFileObject();

  std::uint64_t FileReference() const;
  std::uint32_t DOSAttributes();
  std::uint32_t SecurityDescriptorId();
  // The file's security descriptor: the one its id names in $Secure, else
  // the one stored in its record, else a default one.
  std::vector<std::uint8_t> SecurityDescriptor();
  // Rewrites a descriptor stored in the record; otherwise version 1.2 makes
  // one there and later versions share it through $Secure by id.
  void SetSecurityDescriptor(std::span<const std::uint8_t> descriptor);
  // Gives this new file the descriptor it inherits from its folder.
  void InheritSecurityDescriptor(NTFSFileObject& parent, bool isDirectory);
  void SetStdInfo(const StdInfoChanges& changes, bool mask);
  // Every name of the file, and its entry in each parent's index.
  void SetFileNameInfo(const StdInfoChanges& changes, bool mask);
  void SetDOSAttributes(std::uint32_t attributes);
  // NTFS times; 0 leaves one as it is. From then on this object no longer
  // stamps times itself.
  void SetTime(std::uint64_t modification, std::uint64_t creation, std::uint64_t access);
  bool IsEncrypted();
  BaseFileRecord& Record() const { return *record_; }
  // Times change only when the caller sets them.
  void StopStamping() { stampTimes_ = false; }
  NTFSDriver& Driver() const { return driver_; }
  // The head of the entry's backup (attributes, times, security, object id)
  // and its restore object (ntfs_backup.h, ntfs_restore.h).
  std::unique_ptr<BackupObject> Backup(std::uint32_t options) const;
  std::unique_ptr<RestoreObject> Restore(std::uint32_t options);

 protected:
  void SetOneFileName(Attribute& name, const StdInfoChanges& changes, bool mask);
  void SetSharedSecurityDescriptor(std::span<const std::uint8_t> descriptor);
  NTFSDriver& driver_;
  BaseFileRecord* record_ = nullptr;
  bool stampTimes_ = true;
};

class NTFSDirectory : public FileSystemDriver::DirectoryObject, public NTFSFileObject {
 public:
  using IteratorObject = FileSystemDriver::IteratorObject;
  using FileObject = FileSystemDriver::FileObject;

  // The folder of a reference; id 0 (or the root's reference) is the root.
  // 0x40011 for the other records below 16.
  NTFSDirectory(NTFSDriver& driver, std::uint64_t id);
  // Over a folder just created: makes its empty index.
  NTFSDirectory(NTFSDriver& driver, const NTFSFileObject& created);
  ~NTFSDirectory() override;

  IteratorObject* GetIterator(const file_identifier* entry) override;
  IteratorObject* GetIterator(const std::u16string& name) override;
  IteratorObject* GetIterator() override;
  std::uint64_t FindSubdir(const std::u16string& name) override;
  FileObject* Open(const file_identifier* entry) override;
  FileObject* Open(IteratorObject* entry) override;
  FileObject* Open(const std::u16string& name) override;
  FileObject* Create(const std::u16string& name) override;
  void Remove(const std::u16string& name) override;
  void RemoveDir(const std::u16string& name) override;
  void CreateDir(const std::u16string& name) override;
  void Rename(const std::u16string& name, DirectoryObject* target, const std::u16string& newName) override;
  void CreateHardLink(const std::u16string& name, DirectoryObject* target, const std::u16string& newName) override;
  // A new folder that is a junction to `target` (a Windows path such as
  // C:\Data). 0x4000A when the reparse data would pass 16 KiB or the volume
  // keeps no reparse index; the folder made first stays then.
  void CreateSymLink(const std::u16string& name, const std::u16string& target) override;
  void SetDOSAttributes(const std::u16string& name, std::uint32_t attributes) override;
  // The path a junction or symbolic link of this folder names (empty for
  // reparse data that names none).
  void GetReparsePoint(const std::u16string& name, std::u16string& target) override;
  // The reparse data of an entry, copied whole into `buffer`: the byte
  // count. 0x40001 when the entry has none or it does not fit.
  std::size_t GetReparsePoint(std::u16string_view name, std::span<std::uint8_t> buffer);
  std::size_t GetReparseData(const std::u16string& name, std::span<std::uint8_t> buffer) override {
    return GetReparsePoint(std::u16string_view(name), buffer);
  }
  void SetRawSecurity(const std::u16string& name, std::span<const std::uint8_t> security) override;
  // Gives the entry `name` the DOS name `shortName` in this folder: a Win32
  // name's DOS partner is replaced, a combined or POSIX name becomes a Win32
  // name with the new DOS partner, a DOS name alone is replaced by a
  // combined one. 0x40009 when the short name exists here, or when the
  // entry is a POSIX name beside a Win32 name of the same file.
  void SetShortName(const std::u16string& name, const std::u16string& shortName) override;
  FileSystemDriver::BackupObject* Backup(IteratorObject* entry, std::uint32_t flags) override;
  file_restore_object* Restore(std::uint32_t flags) override;

  // The folder's index, opened (or, with `create`, made) on first use.
  FileNameTree& EnsureIndex(bool create = false);
  // An iterator on the entry of that name; 0x40011 when there is none or
  // the record filter hides it.
  std::unique_ptr<FileNameTree::iterator> FindFile(std::u16string_view name);
  // The file of an entry, open: the object already open for it (owned
  // false) or a new one. 0x40011 for a folder, a hidden or a protected entry.
  FileObject* OpenAsFile(const std::uint8_t* entry, bool& owned);
  // A new iterator on the first entry, or null when there is none.
  NTFSIterator* FirstEntryIterator(bool hide);

  // Index changes; each first tells the open iterators to remember where
  // they stand.
  void InsertEntry(std::uint64_t reference, std::span<const std::uint8_t> value);
  void RemoveEntryByName(std::span<const std::uint8_t> value);
  // Removes the link an entry names (and its DOS or Win32 partner) from the
  // file and from this index; a file left without names is retired.
  void RemoveLink(std::vector<std::uint8_t> entry);
  // Puts the duplicated information of one of the file's names into its
  // entry here.
  void UpdateEntryKey(std::uint64_t reference, std::span<const std::uint8_t> value);

  // Queries for the iterator.
  std::uint16_t GetHardLinkCount(std::uint64_t reference);
  std::uint32_t SelfLinkCount();
  // The DOS name of an entry: its own name for a DOS entry, the DOS partner
  // in the same folder for a Win32 entry; false for the others.
  bool GetShortName(const std::uint8_t* entry, std::u16string& name);
  // The path a junction or symbolic link entry names; `path` stays as it is
  // when the entry names none. 0x40007 for an absolute target that does not
  // start with "\??\".
  void GetSymlinkTarget(const std::uint8_t* entry, std::u16string& path);
  std::uint64_t EntryStartSector(std::uint64_t reference);
  std::vector<std::uint8_t> EntrySecurityDescriptor(std::span<const std::uint8_t> key, std::uint64_t reference);

  void AddIterator(NTFSIterator* iterator) { iterators_.push_back(iterator); }
  void DropIterator(NTFSIterator* iterator);
  NTFSDriver& Ntfs() const { return driver_; }

 private:
  void InvalidateIterators();
  std::vector<std::uint8_t> MakeEntry(std::uint64_t reference, std::span<const std::uint8_t> value) const;
  void LinkInto(NTFSDirectory& source, const std::u16string& sourceName, const std::u16string& newName);

  std::unique_ptr<FileNameTree> tree_;
  std::vector<NTFSIterator*> iterators_;
};

class NTFSIterator : public FileSystemDriver::IteratorObject {
 public:
  // Before the first entry of the folder.
  NTFSIterator(NTFSDirectory& directory, bool hide);
  // On the entry of that name (0x40011 when it is gone or hidden).
  NTFSIterator(NTFSDirectory& directory, std::u16string name, bool hide);
  ~NTFSIterator() override;
  NTFSIterator(const NTFSIterator&) = delete;
  NTFSIterator& operator=(const NTFSIterator&) = delete;

  bool Next() override;
  file_identifier* GetIdentifier() override;
  std::u16string FileName() override;
  std::uint64_t Size() override;
  std::uint64_t SizeOnDisk() override;
  int FileType() override;
  std::int64_t ModificationTime() override;
  std::int64_t StatusChangeTime() override;
  std::int64_t CreationTime() override;
  std::int64_t AccessTime() override;
  bool IsHidden() override;
  std::uint64_t InodeId() override;
  std::uint64_t StartSector() override;
  std::u16string ShortName() override;
  std::u16string SymbolicLinkTarget() override;
  int DOSAttributes() override;
  std::span<const std::uint8_t> GetRawSecurity() override;
  int HardLinkCount() override;

  // The folder's index is about to change: keep the entry's name.
  void Invalidate();
  // The entry the iterator stands on (header and key).
  const std::uint8_t* CurrentEntry();

 private:
  void UpdateIfNeeded();
  bool Hidden(const std::uint8_t* entry) const;
  std::span<const std::uint8_t> Key();

  NTFSDirectory& directory_;
  std::unique_ptr<FileNameTree::iterator> position_;
  std::u16string name_;
  std::u16string shortName_;
  std::vector<std::uint8_t> security_;
  bool hide_;
  bool refind_ = false;
};

class NTFSFile : public FileSystemDriver::FileObject, public NTFSFileObject {
 public:
  // A new empty file named `name` in `parent`.
  NTFSFile(NTFSDriver& driver, NTFSDirectory& parent, std::u16string_view name);
  // The file of a reference.
  NTFSFile(NTFSDriver& driver, std::uint64_t reference);
  ~NTFSFile() override;

  std::uint64_t Size() override;
  void GetPhysLocation(std::uint64_t offset, std::uint64_t& startSector, std::uint64_t& runLength) override;
  void Read(void* buffer, std::uint64_t offset, std::uint32_t size, std::uint32_t& done) override;
  void Write(const void* buffer, std::uint64_t offset, std::uint32_t size, std::uint32_t& done) override;
  void Truncate(std::uint64_t size) override;
  void SetTime(std::int64_t modification, std::int64_t creation, std::int64_t access) override;
  void Flush() override;
  void IOCTL(ControlBlock* control) override;
  FileSystemDriver::BackupObject* Backup(std::uint32_t flags) override;
  file_restore_object* Restore(std::uint32_t flags) override;

 private:
  std::unique_ptr<NTFSFileData> data_;
  bool written_ = false;
};

// The name of a $FILE_NAME value.
std::u16string NameOfFileNameValue(std::span<const std::uint8_t> value);
// Calls `visit` with every $FILE_NAME attribute of a record and its value;
// 0x40001 when a value reads short.
void ForEachFileNameValue(BaseFileRecord& record,
                          const std::function<void(Attribute&, std::span<const std::uint8_t>)>& visit);

// A file's records go once it has no name left: its clusters and records
// are given back. Nothing happens while it still has a link.
void RetireIfUnlinked(NTFSDriver& driver, BaseFileRecord& record);

}  // namespace ntfs
