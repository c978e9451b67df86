// The base of the drivers whose volumes have Windows semantics (FAT, NTFS,
// ReFS): their directories are served as windows_dir objects on the fixed
// drive "C:\", with names that ignore case and the volume-level control codes
// MKFF, SSFN, OREO, REPP, BKUP, SRSQ, NCDR and RSTR.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/file/dir.h"
#include "core/file/filesys/filesys.h"
#include "core/file/windows_dir.h"

class FileSystemDriverWindows : public FileSystemDriver {
 public:
  class DirReference;

  using FileSystemDriver::FileSystemDriver;

  // A new adapter on "C:\".
  i_dir* OpenRootDirectory() override;
  // A new adapter on `path` taken from "C:\", or null when the path is refused.
  i_dir* OpenDirectory(const char16_t* path) override;

  // The directory object of an adapter path ("C:\boot\efi\"); raises 0x40007
  // for a path that is not on the adapter drive. The caller holds objectLock.
  DirectoryObject* GetDirectoryByPath(const std::u16string& path);
  // "C:\boot\efi\" -> "/boot/efi"; "C:\" -> "/".
  static std::u16string ToDriverPath(const std::u16string& path);
};

// A directory of the volume, known only by its path: every request resolves
// the path again under the driver's lock, so an adapter never holds a stale
// directory object. It keeps the driver mounted while it lives.
class FileSystemDriverWindows::DirReference : public windows_dir, public nocache_dir {
 public:
  DirReference(FileSystemDriverWindows* driver, std::u16string path);
  ~DirReference() override;

  using windows_dir::OpenDir;

  ri_file* OpenI(const file_identifier* id, bool share) override;
  ri_file* OpenI(iterator* it, bool share) override;
  ri_file* OpenI(const char16_t* name, bool share) override;
  ro_file* OpenO(const char16_t* name, bool share) override;
  ro_file* OpenO(const file_identifier* id, bool share) override;
  ro_file* OpenO(iterator* it, bool share) override;
  rio_file* OpenIO(const file_identifier* id, bool share) override;
  rio_file* OpenIO(iterator* it, bool share) override;
  rio_file* OpenIO(const char16_t* name, bool share) override;
  i_dir* OpenDir(iterator* it) override;
  i_dir* OpenDir(const char16_t* name) override;

  iterator* GetIterator(const file_identifier* id) override;
  iterator* GetIterator(const char16_t* name) override;
  iterator* GetIterator() override;
  iterator* GetSelfIterator() override;

  int GetRelation(i_dir* other) override;
  int CompareIdentifiers(const file_identifier* a, const file_identifier* b) override;
  void GetDriveSize(std::uint64_t* total, std::uint64_t* free, std::uint64_t* available) override;
  void GetVolumeLabel(char16_t* buffer, std::uint32_t size) override;

  rio_file* Create(const char16_t* name, bool share, const security_source* security) override;
  void Remove(const char16_t* name) override;
  void Rename(const char16_t* oldName, const char16_t* newName) override;
  void CreateHardLink(const char16_t* newName, const char16_t* existing) override;
  void CreateSymLink(const char16_t* name, const char16_t* target, std::uint32_t a, std::uint32_t b) override;
  void CreateDir(const char16_t* name, const security_source* security) override;
  void RemoveDir(const char16_t* name) override;
  void SetDOSAttributes(const char16_t* name, std::uint32_t attributes) override;

  // Mode 1 opens an existing file; any other mode creates or empties it.
  rio_file* OpenNoCache(const char16_t* name, int creationMode, bool share) override;
  std::uint32_t GetSectorSize() override { return driver_->SectorSize(); }

  void IOCTL(ControlBlock* control) override;

  FileSystemDriverWindows* Driver() const { return driver_; }

 private:
  // An entry named relative to this directory: the path of the directory
  // that holds it (ending with '\') and its own name.
  struct Entry {
    std::u16string parent;
    std::u16string leaf;
  };
  bool SplitName(const char16_t* name, Entry& out) const;
  // Runs `call` under objectLock and a ScopedNewHandler; records its error
  // (or clears the last one) and answers whether it succeeded.
  template <typename F>
  bool Call(F&& call);
  rio_file* OpenEntry(const char16_t* name, bool writable, bool share, Common::MessageId refused);
  rio_file* OpenByIdentifier(const file_identifier* id, bool writable, bool share);
  rio_file* OpenByIterator(iterator* it, bool writable, bool share);
  // Creates (or opens) the leaf in `dir`, cut to length 0.
  rio_file* CreateIn(const std::u16string& dirPath, const std::u16string& leaf, bool share);
  bool IsRoot() const { return path_.size() <= 4; }
  // This adapter's own directory object, resolved when called.
  std::function<DirectoryObject*()> OwnDirectory() {
    return [this] { return driver_->GetDirectoryByPath(path_); };
  }

  FileSystemDriverWindows* driver_;
};
