// Mounter: the file system of one partition, as the file-moving operations
// (merge, split, their movers and lists) see it. It knows the partition only
// by the façade's holder id, opens the volume's root directory through the
// mount probe on first use and offers path-based operations below it. The
// operations close it before they change partitions; the next use opens the
// root again.
//
// Paths are relative to the volume's root and use the root's separator; an
// empty directory path stands for the root. Failures come back as null
// objects, false or FileType::kUnknownDrive: the callers turn them into their
// own states.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/file/dir.h"

class rio_file;

namespace parter_operation {

class Mounter {
 public:
  Mounter();
  Mounter(const Mounter&) = delete;
  Mounter& operator=(const Mounter&) = delete;
  virtual ~Mounter();

  // Names the partition. An open root stays open: close it first when the
  // id changes.
  virtual void SetVolume(std::uint64_t holderId);
  // True when the root is served by the program's own file-system driver
  // rather than by the operating system.
  virtual bool IsDirectAccess();

  virtual bool Exists(const std::u16string& directory, const std::u16string& name);
  virtual bool Exists(const std::u16string& path);
  // An iterator on the entry `name` of `directory`, or over all its entries
  // when the name is empty.
  virtual std::unique_ptr<i_dir::iterator> OpenEntry(const std::u16string& directory, const std::u16string& name);
  virtual std::unique_ptr<i_dir::iterator> OpenEntry(const std::u16string& path);
  // The entry's full path as the file layer spells it; empty when its
  // directory cannot be opened.
  virtual std::u16string GetFullPath(const std::u16string& path);
  // The file layer's entry type; FileType::kUnknownDrive when it does not exist.
  virtual int GetEntryType(const std::u16string& directory, const std::u16string& name);
  virtual int GetEntryType(const std::u16string& path);
  // The directory at `path`, made with every missing parent.
  virtual std::unique_ptr<i_dir> CreateDirectoryPath(const std::u16string& path);
  virtual std::unique_ptr<i_dir> OpenDirectory(const std::u16string& directory, const std::u16string& name);
  virtual std::unique_ptr<i_dir> OpenDirectory(const std::u16string& path);
  // An existing file opened for reading and writing.
  virtual std::unique_ptr<rio_file> OpenFile(const std::u16string& directory, const std::u16string& name);
  virtual std::unique_ptr<rio_file> OpenFile(const std::u16string& path);
  // Free bytes of the volume; 0 when it cannot be opened.
  virtual std::uint64_t GetFreeSpace();
  // Releases the root; the next use opens it again.
  virtual void Close();

  std::uint64_t HolderId() const { return holderId_; }
  // The root's path separator ('\' when the volume cannot be opened).
  char16_t Separator();
  // Appends the separator unless the path already ends with it; an empty
  // path gets one too.
  void EnsureSeparator(std::u16string& path);
  // "a\b\" gives "a\" and "b"; "b" gives "" and "b"; "" gives "" and "".
  void SplitPath(const std::u16string& path, std::u16string& directory, std::u16string& name);

 protected:
  // The open root, opened now when there is none; null when the volume
  // cannot be opened.
  i_dir* Root();
  // A new root directory of the volume, or null: through the mount probe
  // here; tests serve a volume file of their own.
  virtual i_dir* OpenRoot();

 private:
  std::uint64_t holderId_ = 0;
  std::unique_ptr<i_dir> root_;
};

}  // namespace parter_operation
