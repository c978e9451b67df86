// Files and directories of the host's own file system, through POSIX calls.
// Names are UTF-16 and converted to UTF-8; '/' separates path components.
#pragma once

#include <string>

#include "core/file/dir.h"

// A regular file opened on a descriptor (owned).
class posix_file : public rio_file {
 public:
  // Takes ownership of `fd`; `writable` tells whether writes are allowed.
  posix_file(int fd, bool writable);
  ~posix_file() override;

  using i_file::Read;
  using o_file::Write;
  void Read(void* buffer, std::uint32_t count, std::uint32_t& done) override;
  void Write(const void* buffer, std::uint32_t count, std::uint32_t& done) override;
  void Flush() override;
  void Truncate(std::uint64_t size) override;
  std::uint64_t SeekSet(std::int64_t offset) override;
  std::uint64_t SeekCurrent(std::int64_t offset) override;
  std::uint64_t SeekEnd(std::int64_t offset) override;
  // Byte-range locks owned by this open file (not by the process), so two
  // opens of one file in the same process exclude each other. A length of 0
  // reaches to the end of any size the file may take.
  void LockShared(std::uint64_t offset, std::uint64_t length, bool wait) override;
  void LockExclusive(std::uint64_t offset, std::uint64_t length, bool wait) override;
  void Unlock(std::uint64_t offset, std::uint64_t length) override;
  // Answers "SFTM" (set the times of the open file).
  void IOCTL(ControlBlock* control) override;

 private:
  void Lock(short type, std::uint64_t offset, std::uint64_t length, bool wait);
  std::uint64_t Seek(std::int64_t offset, int whence);
  int fd_;
  bool writable_;
};

class posix_dir : public rio_dir {
 public:
  // The directory at `path` (UTF-8). Use Open to check that it exists.
  explicit posix_dir(std::string path);
  // Opens an existing directory; null when it is not one.
  static posix_dir* Open(const std::string& path);

  const std::string& NativePath() const { return path_; }

  ri_file* OpenI(const file_identifier* id, bool share) override;
  ri_file* OpenI(iterator* it, bool share) override;
  ri_file* OpenI(const char16_t* name, bool share) override;
  i_dir* OpenDir(const file_identifier* id) override;
  i_dir* OpenDir(iterator* it) override;
  i_dir* OpenDir(const char16_t* name) override;
  i_dir* OpenPathDir(const char16_t*& path) override;
  i_dir* OpenSelf() override;
  iterator* GetIterator(const file_identifier* id) override;
  iterator* GetIterator(const char16_t* name) override;
  iterator* GetIterator() override;
  iterator* GetSelfIterator() override;
  std::u16string GetPath() override;
  int GetRelation(i_dir* other) override;
  int CompareIdentifiers(const file_identifier* a, const file_identifier* b) override;
  int GetDriveType() override { return FileType::kFixedDrive; }
  void GetDriveSize(std::uint64_t* total, std::uint64_t* free, std::uint64_t* available) override;
  bool IsSeparator(char16_t c) override { return c == u'/'; }
  char16_t GetSeparator() override { return u'/'; }

  ro_file* OpenO(const char16_t* name, bool share) override;
  ro_file* OpenO(const file_identifier* id, bool share) override;
  ro_file* OpenO(iterator* it, bool share) override;
  rio_file* OpenIO(const file_identifier* id, bool share) override;
  rio_file* OpenIO(iterator* it, bool share) override;
  rio_file* OpenIO(const char16_t* name, bool share) override;
  rio_file* Create(const char16_t* name, bool share, const security_source* security) override;
  void Remove(const char16_t* name) override;
  void Rename(const char16_t* oldName, const char16_t* newName) override;
  void CreateHardLink(const char16_t* newName, const char16_t* existing) override;
  void CreateSymLink(const char16_t* name, const char16_t* target, std::uint32_t, std::uint32_t) override;
  void CreateDir(const char16_t* name, const security_source* security) override;
  void RemoveDir(const char16_t* name) override;
  // Never follows a final symbolic link: a link answers "not supported".
  void SetUnixPermissions(const char16_t* name, std::uint32_t permissions) override;
  // Changes the entry itself, a link too, never what a link points to.
  void SetUnixOwner(const char16_t* name, std::uint32_t owner, std::uint32_t group) override;
  // Answers "STME" (set the times of a named entry, not following a link)
  // and "DMNT", the flush that the engine's own file systems answer for
  // their volume: here the folder's own entries are flushed (fsync of the
  // folder), so that a rename, creation or removal in it is on the disk.
  void IOCTL(ControlBlock* control) override;

 private:
  // The UTF-8 path of `name` below this directory; false (error recorded)
  // when the name is empty or not valid UTF-16.
  bool Resolve(const char16_t* name, std::string& out);
  rio_file* OpenFile(const std::string& path, int flags, Common::MessageId failure, const Common::ErrorLocation& where);
  void RecordErrno(int err, Common::MessageId fallback, const Common::ErrorLocation& where);

  std::string path_;  // without a trailing '/', except for "/" itself
};

// UTF-16 <-> UTF-8 for host paths; false on unpaired surrogates or bad bytes.
bool PathToUtf8(const std::u16string& in, std::string& out);
bool PathFromUtf8(const std::string& in, std::u16string& out);
