// A folder of a mounted HFS+ volume as the framework's directory object:
// lookups, iterators and file objects of its entries, and every change of
// them (files, folders, symbolic and hard links, removal, renames and moves,
// times, owners and permissions). It keeps the file objects open in its
// folder, so that a file is one object however often it is opened and open
// entries are protected against removal and moves.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/file/filesys/hfsplus/hfsplus.h"

namespace hfsplus {

class HFSPlusDirectoryObject : public FileSystemDriver::DirectoryObject {
 public:
  // Id 0 is the root folder (2). A record that is not a folder is 0x40007; a
  // folder that already has a directory object is 0x40013.
  HFSPlusDirectoryObject(HFSPlusDriver* driver, std::uint64_t id);
  ~HFSPlusDirectoryObject() override;

  std::uint32_t FolderID() const { return folderId_; }
  HFSPlusDriver* Hfs() const { return hfs_; }

  FileSystemDriver::IteratorObject* GetIterator(const file_identifier* entry) override;
  FileSystemDriver::IteratorObject* GetIterator(const std::u16string& name) override;
  FileSystemDriver::IteratorObject* GetIterator() override;
  std::uint64_t FindSubdir(const std::u16string& name) override;
  FileSystemDriver::FileObject* Open(const file_identifier* entry) override;
  FileSystemDriver::FileObject* Open(FileSystemDriver::IteratorObject* entry) override;
  FileSystemDriver::FileObject* Open(const std::u16string& name) override;
  FileSystemDriver::FileObject* Create(const std::u16string& name) override;
  void Remove(const std::u16string& name) override;
  void RemoveDir(const std::u16string& name) override;
  void CreateDir(const std::u16string& name) override;
  void Rename(const std::u16string& name, DirectoryObject* target, const std::u16string& newName) override;
  void CreateHardLink(const std::u16string& name, DirectoryObject* target, const std::u16string& newName) override;
  void CreateSymLink(const std::u16string& name, const std::u16string& target) override;
  void SetDOSAttributes(const std::u16string& name, std::uint32_t attributes) override;
  void SetRawSecurity(const std::u16string& name, std::span<const std::uint8_t> security) override;
  void SetUnixPermissions(const std::u16string& name, std::uint32_t permissions) override;
  void SetUnixOwner(const std::u16string& name, std::uint32_t owner, std::uint32_t group) override;
  void SetTime(const std::u16string& name, std::int64_t modification, std::int64_t creation,
               std::int64_t access) override;
  void CreateDeviceNode(const std::u16string& name, std::uint32_t type, std::uint32_t mode, std::uint32_t major,
                        std::uint32_t minor) override;
  // The backup of an entry (null: the folder itself); hfsplus_backup.
  FileSystemDriver::BackupObject* Backup(FileSystemDriver::IteratorObject* entry, std::uint32_t flags) override;

  // The open file object of a file id in this folder, or null.
  HFSPlusFileObject* FindOpen(std::uint32_t fileId) const;
  // The shared file object of a file record of this folder (a new one is
  // entered into the set; the caller counts its open).
  HFSPlusFileObject* OpenFileObject(std::span<const std::uint8_t> record);
  void ForgetFileObject(std::uint32_t fileId);
  // The file object of a hard link's indirect node file; only on the private
  // data folder's object (else 0x40007).
  HFSPlusFileObject* OpenIndirectNodeFile(std::uint32_t linkId);
  // Stamps the folder's access date (0x4000C on a read-only volume).
  void SetAccessDate();
  bool CanDelete(const std::u16string& storedName);

 private:
  // The stored name of an entry as the framework names it, and its record.
  std::vector<std::uint8_t> Lookup(const std::u16string& storedName);
  // Whether the indirect node file of id `nodeId` is open.
  bool IsIndirectNodeOpen(std::uint32_t nodeId);
  void CheckWritable();
  // Changes a field set of a named entry: `edit` gets the record's bytes.
  template <typename Edit, typename OnOpen>
  void ChangeEntry(const std::u16string& name, Edit&& edit, OnOpen&& onOpen);

  HFSPlusDriver* hfs_;
  std::uint32_t folderId_;
  OpenedFilesInDirectoriesMap::FileSet openFiles_;
};

// A file object held open by the driver itself for the span of one
// operation, counted like the framework's own opens.
class HeldFile {
 public:
  explicit HeldFile(HFSPlusFileObject* file);
  ~HeldFile();
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
  HFSPlusFileObject* operator->() const { return file_; }
  HFSPlusFileObject* get() const { return file_; }

 private:
  HFSPlusFileObject* file_;
};

}  // namespace hfsplus
