// The base of the drivers whose volumes have POSIX semantics (ext2/3/4, XFS,
// HFS+): their directories are served with case-sensitive '/'-separated paths
// from the volume's root, without drive letters, short names or DOS
// attributes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/file/dir.h"
#include "core/file/filesys/filesys.h"

class FileSystemDriverPosix : public FileSystemDriver {
 public:
  class DirReference;

  using FileSystemDriver::FileSystemDriver;

  // A new adapter on "/".
  i_dir* OpenRootDirectory() override;
  // A new adapter on `path`, taken as it stands.
  i_dir* OpenDirectory(const char16_t* path) override;
  // The names of the two identifiers compared as UTF-16 code units (-1, 0, 1).
  int CompareNames(const file_identifier* a, const file_identifier* b) override;

  // Joins `path` to `base` in place: a path starting with '/' starts again
  // at the root, empty components and "." are skipped, ".." drops the last
  // component (the root stays the root). A relative (or empty) base joins
  // its components with '/' between them and ".." drops its last one.
  static void JoinPath(std::u16string& base, std::u16string_view path);
  // One non-empty component that is neither "." nor ".." and holds no '/'.
  static bool IsSimpleName(std::u16string_view name);
  // 0 when the paths are equal, 1 when `b` lies below `a`, else 2.
  static int ComparePaths(std::u16string_view a, std::u16string_view b);
};

// A directory of the volume, known only by its absolute path: every request
// joins its argument to the path and resolves the parent directory again
// under the driver's lock. It keeps the driver mounted while it lives.
class FileSystemDriverPosix::DirReference : public rio_dir, public nocache_dir {
 public:
  DirReference(FileSystemDriver* driver, std::u16string path);
  ~DirReference() override;

  using rio_dir::OpenDir;
  using rio_dir::OpenI;
  using rio_dir::OpenO;

  ri_file* OpenI(const file_identifier* id, bool share) override;
  ri_file* OpenI(iterator* it, bool share) override;
  ri_file* OpenI(const char16_t* name, bool share) override;
  ro_file* OpenO(const char16_t* name, bool share) override;
  ro_file* OpenO(const file_identifier* id, bool share) override;
  ro_file* OpenO(iterator* it, bool share) override;
  rio_file* OpenIO(const file_identifier* id, bool share) override;
  rio_file* OpenIO(iterator* it, bool share) override;
  rio_file* OpenIO(const char16_t* name, bool share) override;
  i_dir* OpenDir(const file_identifier* id) override;
  i_dir* OpenDir(iterator* it) override;
  i_dir* OpenDir(const char16_t* name) override;
  i_dir* OpenPathDir(const char16_t*& path) override;
  i_dir* OpenSelf() override { return OpenDir(u"."); }

  iterator* GetIterator(const file_identifier* id) override;
  iterator* GetIterator(const char16_t* name) override;
  iterator* GetIterator() override;
  iterator* GetSelfIterator() override;

  // "/" for the root, else the path followed by '/'.
  std::u16string GetPath() override;
  int GetRelation(i_dir* other) override;
  int CompareIdentifiers(const file_identifier* a, const file_identifier* b) override;
  void GetDriveSize(std::uint64_t* total, std::uint64_t* free, std::uint64_t* available) override;
  void GetVolumeLabel(char16_t* buffer, std::uint32_t size) override;
  bool IsSeparator(char16_t c) override { return c == u'/'; }
  char16_t GetSeparator() override { return u'/'; }

  rio_file* Create(const char16_t* name, bool share, const security_source* security) override;
  void Remove(const char16_t* name) override;
  void Rename(const char16_t* oldName, const char16_t* newName) override;
  void CreateHardLink(const char16_t* newName, const char16_t* existing) override;
  void CreateSymLink(const char16_t* name, const char16_t* target, std::uint32_t a, std::uint32_t b) override;
  void CreateDir(const char16_t* name, const security_source* security) override;
  void RemoveDir(const char16_t* name) override;
  void SetUnixPermissions(const char16_t* name, std::uint32_t permissions) override;
  void SetUnixOwner(const char16_t* name, std::uint32_t owner, std::uint32_t group) override;
  void CopyExtendedAttributes(const char16_t* from, const char16_t* to) override;
  // The type, the permissions and the device's major and minor numbers.
  void CreateDeviceNode(const char16_t* name, std::uint32_t type, std::uint32_t mode, std::uint32_t major,
                        std::uint32_t minor) override;

  // Mode 1 opens an existing file; any other mode creates or empties it.
  rio_file* OpenNoCache(const char16_t* name, int creationMode, bool share) override;
  std::uint32_t GetSectorSize() override { return driver_->SectorSize(); }

  void IOCTL(ControlBlock* control) override;

  const std::u16string& Path() const { return path_; }
  FileSystemDriver* Driver() const { return driver_; }

  // The directory object that holds `name` (joined to this path), and the
  // entry's own name; the caller holds objectLock. Raises 0x40007 for an
  // empty name.
  DirectoryObject* GetDirectoryObject(const char16_t* name, std::u16string& leaf);

 private:
  // An entry named relative to this directory: its parent's path and its
  // own name. False for an empty name or one that joins to the root.
  bool SplitName(const char16_t* name, std::u16string& parent, std::u16string& leaf) const;
  // Runs `call` under objectLock and a ScopedNewHandler; records its error
  // (or clears the last one) and answers whether it succeeded.
  template <typename F>
  bool Call(F&& call);
  // Records the error of a failed Call with "not found" turned into `id`.
  void ReplaceNotFound(Common::MessageId id);
  rio_file* OpenEntry(const char16_t* name, bool writable, bool share);
  rio_file* OpenByIdentifier(const file_identifier* id, bool writable, bool share);
  rio_file* OpenByIterator(iterator* it, bool writable, bool share);
  // Empties a freshly created reference; null (error recorded) on failure.
  rio_file* Emptied(rio_file* made);
  bool IsRoot() const { return path_ == u"/"; }
  // This adapter's own directory object, resolved when called.
  std::function<DirectoryObject*()> OwnDirectory() {
    return [this] { return driver_->OpenPath(path_); };
  }

  FileSystemDriver* driver_;
  std::u16string path_;
  std::u16string pathWithSlash_;
};
