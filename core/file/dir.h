// The directory interface family: directories, their iterators and the
// identities of directory entries. Opening operations return a new object owned
// by the caller, or null with the reason stored in the directory. Directory
// operations do not stop on a pending error: each replaces it with its own
// outcome. Iterators, like files, stop while an error is pending.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "core/file/file.h"

// File-type codes of entries and drives.
namespace FileType {
inline constexpr int kRegular = 0;
inline constexpr int kCharDevice = 1;
inline constexpr int kBlockDevice = 2;
inline constexpr int kFifo = 3;
inline constexpr int kSocket = 4;
inline constexpr int kSymLinkFile = 5;
inline constexpr int kShellLink = 6;
inline constexpr int kDirectory = 128;
inline constexpr int kFixedDrive = 131;
inline constexpr int kUnknownDrive = 137;
inline constexpr int kDriveListRoot = 138;
inline constexpr int kJunction = 150;
inline constexpr int kSymLinkDir = 151;
// A directory that is a reparse point of the tag 0x80000009.
inline constexpr int kReparseDir = 154;
// Codes with this bit can be opened and listed as directories.
inline constexpr int kDirectoryBit = 0x80;
}  // namespace FileType

namespace Common {
// Now, as signed milliseconds since 1970-01-01 00:00 UTC (0 = not known).
std::int64_t GetCurrentTimeMs();
}  // namespace Common

// The identity of a directory entry, used to reopen it and to recognise hard
// links to the same file.
class file_identifier {
 public:
  virtual ~file_identifier() = default;
  virtual file_identifier* Clone() const = 0;
};

// The general identity: a name and optional key bytes in one shared,
// reference-counted buffer. Identities with an empty name and no key share one
// static buffer that is never freed.
class the_identifier : public file_identifier {
 public:
  the_identifier(const char16_t* name, const void* key, std::size_t keyLength);
  the_identifier(const the_identifier& other);
  the_identifier& operator=(const the_identifier&) = delete;
  ~the_identifier() override;
  file_identifier* Clone() const override;

  const char16_t* Name() const;
  const std::uint8_t* Key() const;
  std::size_t KeyLength() const;
  // True when this identity shares the static empty buffer.
  bool IsStaticEmpty() const;

  struct Buffer;

 private:
  Buffer* buffer_;
};

// Producer of the security attributes handed to file creation (null means
// default security).
struct security_source {
  void (*release)(void* value) = nullptr;
  void* (*produce)(const security_source* source) = nullptr;
  bool (*usable)(void* value) = nullptr;
};

class ri_file;
class ro_file;
class rio_file;
class o_dir;

class i_dir : public virtual file_object {
 public:
  class iterator;

  // 1-3: open an entry for reading.
  virtual ri_file* OpenI(const file_identifier* id, bool share) = 0;
  virtual ri_file* OpenI(iterator* it, bool share) = 0;
  virtual ri_file* OpenI(const char16_t* name, bool share) = 0;
  // 4-9: open directories.
  virtual i_dir* OpenDir(const file_identifier* id) = 0;
  virtual i_dir* OpenDir(iterator* it) = 0;
  virtual i_dir* OpenDir(const char16_t* name) = 0;
  // Opens the directory holding the last component of a relative path and
  // advances `path` to that component.
  virtual i_dir* OpenPathDir(const char16_t*& path) = 0;
  virtual i_dir* OpenSelf() { return nullptr; }
  virtual i_dir* OpenSpecialDir(int which);
  // 10-13: iterators (already on their first entry, or carrying 0x40002).
  virtual iterator* GetIterator(const file_identifier* id) = 0;
  virtual iterator* GetIterator(const char16_t* name) = 0;
  virtual iterator* GetIterator() = 0;
  virtual iterator* GetSelfIterator() = 0;
  // 14-16.
  virtual std::u16string GetPath() { return {}; }
  // 0 the same directory, 1 `other` lies below this one, 2 unrelated.
  virtual int GetRelation(i_dir* other) = 0;
  virtual int CompareIdentifiers(const file_identifier* a, const file_identifier* b) = 0;
  // 17-22.
  virtual int GetDriveType() { return FileType::kUnknownDrive; }
  virtual void GetDriveSize(std::uint64_t* total, std::uint64_t* free, std::uint64_t* available);
  virtual void GetVolumeLabel(char16_t* buffer, std::uint32_t size);
  virtual bool IsSeparator(char16_t c) { return c == u'/' || c == u'\\'; }
  virtual char16_t GetSeparator() { return u'\\'; }
  virtual bool IsNative() { return false; }
  // 23-24: change notification.
  virtual void EnableNotification(void* listener);
  virtual void ResumeNotification() {}
  // 25-28.
  virtual void ResolveSymLinks(std::pair<i_dir*, file_identifier*>& result, const file_identifier* item,
                               std::uint32_t flags);
  virtual std::u16string GetIdentifierPath(const file_identifier* /*id*/, bool /*flag*/) { return {}; }
  virtual std::pair<i_dir*, file_identifier*> SplitIdentifier(const file_identifier* /*id*/) {
    return {nullptr, nullptr};
  }
  virtual void* GetNativeObject() { return nullptr; }

  void IOCTL(ControlBlock* control) override;
};

// Entry walker. Defaults give the neutral value of each attribute.
class i_dir::iterator : public virtual file_object {
 public:
  // Past the last entry records 0x40002.
  virtual void Next() = 0;
  virtual file_identifier* GetIdentifier() = 0;
  virtual std::u16string FileName() = 0;
  virtual std::u16string ShortName() { return {}; }
  virtual std::u16string DisplayName() { return FileName(); }
  virtual std::u16string ReservedText() { return {}; }
  virtual std::uint64_t Size() = 0;
  virtual std::uint64_t SizeOnDisk() { return Size(); }
  virtual int FileType() = 0;
  virtual std::int64_t ModificationTime() { return 0; }
  virtual std::int64_t StatusChangeTime() { return 0; }
  virtual std::int64_t CreationTime() { return 0; }
  virtual std::int64_t AccessTime() { return 0; }
  virtual int DOSAttributes() { return -1; }
  virtual int UnixPermissions() { return -1; }
  virtual bool IsHidden() { return false; }
  virtual int OwnerID() { return -1; }
  virtual int GroupID() { return -1; }
  virtual std::u16string OwnerSID() { return {}; }
  virtual int HardLinkCount() { return 1; }
  virtual int DeviceMajor() { return 0; }
  virtual int DeviceMinor() { return 0; }
  // 0 error, 1 none known, 2 has or may have subdirectories.
  virtual int HasSubdirs() { return 1; }
  virtual std::uint64_t InodeId() { return 0; }
  virtual std::u16string SymbolicLinkTarget() { return {}; }
};

class si_dir : public i_dir {
 public:
  i_dir* OpenSpecialDir(int which) override;
};

class ri_dir : public si_dir {
 public:
  i_dir* OpenSpecialDir(int which) override;
};

class o_dir : public virtual file_object {
 public:
  virtual ro_file* OpenO(const char16_t* name, bool share) = 0;
  virtual void Remove(const char16_t* name) = 0;
  virtual void Rename(const char16_t* oldName, const char16_t* newName) = 0;
  virtual void CreateHardLink(const char16_t* newName, const char16_t* existing);
  virtual void CreateSymLink(const char16_t* name, const char16_t* target, std::uint32_t a, std::uint32_t b);
  virtual void CreateDir(const char16_t* name, const security_source* security) = 0;
  virtual void RemoveDir(const char16_t* name) = 0;
  virtual void SetAccessRights(const char16_t* name, const void* securitySource);
  virtual void SetDOSAttributes(const char16_t* name, std::uint32_t attributes);
  virtual void SetUnixPermissions(const char16_t* name, std::uint32_t permissions);
  virtual void SetUnixOwner(const char16_t* name, std::uint32_t owner, std::uint32_t group);
  // Gives the entry `to`, which has none yet, the extended attributes of the
  // entry `from` of the same directory (SELinux labels and the like).
  // "Not supported" where the directory keeps none.
  virtual void CopyExtendedAttributes(const char16_t* from, const char16_t* to);
  virtual void CreateDeviceNode(const char16_t* name, std::uint32_t a, std::uint32_t b, std::uint32_t c,
                                std::uint32_t d);
  virtual ro_file* CreateO(const char16_t* name, bool share, const security_source* security) = 0;
  virtual o_dir* OpenODir(const char16_t* name) = 0;
  virtual o_dir* OpenOPathDir(const char16_t*& path) = 0;

  void IOCTL(ControlBlock* control) override;
};

class ro_dir : public o_dir {};

// A directory that reads and writes. Its o_dir creation and opening operations
// are served by its own Create, OpenDir and OpenPathDir.
class rio_dir : public ri_dir, public ro_dir {
 public:
  using i_dir::OpenDir;
  using i_dir::OpenI;
  using i_dir::OpenPathDir;
  using o_dir::OpenO;

  virtual ro_file* OpenO(const file_identifier* id, bool share) = 0;
  virtual ro_file* OpenO(iterator* it, bool share) = 0;
  virtual rio_file* OpenIO(const file_identifier* id, bool share) = 0;
  virtual rio_file* OpenIO(iterator* it, bool share) = 0;
  virtual rio_file* OpenIO(const char16_t* name, bool share) = 0;
  virtual rio_file* Create(const char16_t* name, bool share, const security_source* security) = 0;

  i_dir* OpenSpecialDir(int which) override;
  ro_file* CreateO(const char16_t* name, bool share, const security_source* security) override;
  o_dir* OpenODir(const char16_t* name) override;
  o_dir* OpenOPathDir(const char16_t*& path) override;
  void IOCTL(ControlBlock* control) override { i_dir::IOCTL(control); }
};

// Directories that can open files bypassing the system cache.
class nocache_dir : public virtual file_object {
 public:
  virtual rio_file* OpenNoCache(const char16_t* name, int creationMode, bool share) = 0;
  virtual std::uint32_t GetSectorSize() = 0;
};
