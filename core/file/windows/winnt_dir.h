// The one concrete Windows directory. Every Windows call gets an NT-form path
// (\\?\C:\dir\name, \\?\UNC\server\share\name, device paths unchanged) and runs
// inside the impersonation scope and the redirection guard; failures become
// file-layer errors that name the failed function and the path.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "core/file/windows/win32_dir.h"

class winnt_dir : public win32_dir {
 public:
  class iterator;
  class share_iterator;
  class volume_self_iterator;

  explicit winnt_dir(std::u16string path) : win32_dir(std::move(path)) {}

  i_dir* OpenSpecialDir(int which) override;
  i_dir::iterator* GetIterator(const file_identifier* id) override;
  i_dir::iterator* GetIterator(const char16_t* name) override;
  i_dir::iterator* GetIterator() override;
  i_dir::iterator* GetSelfIterator() override;
  int CompareIdentifiers(const file_identifier* a, const file_identifier* b) override;
  int GetDriveType() override;
  void GetDriveSize(std::uint64_t* total, std::uint64_t* free, std::uint64_t* available) override;
  void GetVolumeLabel(char16_t* buffer, std::uint32_t size) override;
  void ResolveSymLinks(std::pair<i_dir*, file_identifier*>& result, const file_identifier* item,
                       std::uint32_t flags) override;

  void Remove(const char16_t* name) override;
  void RemoveDir(const char16_t* name) override;
  void Rename(const char16_t* oldName, const char16_t* newName) override;
  void CreateHardLink(const char16_t* newName, const char16_t* existing) override;
  void CreateSymLink(const char16_t* name, const char16_t* target, std::uint32_t a, std::uint32_t b) override;
  // A security source produces a std::vector<std::uint8_t> holding a
  // self-relative security descriptor; its DACL goes to the new directory
  // (or, for SetAccessRights, replaces the entry's; no source removes it).
  void CreateDir(const char16_t* name, const security_source* security) override;
  void SetAccessRights(const char16_t* name, const void* securitySource) override;
  void SetDOSAttributes(const char16_t* name, std::uint32_t attributes) override;
  std::uint32_t GetSectorSize() override;

  win32_dir* OpenWin32Dir(const char16_t* name) override;
  WinFs::Handle OpenFile(const char16_t* name, const security_source* security, std::uint32_t access,
                         std::uint32_t shareMode, std::uint32_t disposition, std::uint32_t flags) override;
  WinFs::Handle OpenNotification() override;
  void SetPassword(const char16_t* user, const char16_t* password, void* ownerWindow) override;
  bool NamesEqual(const char16_t* a, const char16_t* b, std::size_t length) override;
  void IOCTL(ControlBlock* control) override;

  // The NT form of a name of this directory, without a trailing '\'.
  bool MakeNtPath(const char16_t* name, std::u16string& out, bool allowStream = false) const;
  // The directory's own NT path, ending with '\'.
  bool GetNtDirPath(std::u16string& out) const;
  // The mount point of the directory's volume (NT form, ending with '\').
  bool GetVolumePath(std::u16string& path);

 private:
  bool RenameOverShortName(const std::u16string& oldPath, const std::u16string& newPath, const char16_t* newName);
  void SetPasswordWithoutProvider(const char16_t* user, const char16_t* password, void* ownerWindow);
  void IoctlSetTimes(ControlBlock* control);
  void IoctlPendingRename(ControlBlock* control);
  void IoctlCompression(ControlBlock* control);
  void IoctlEncryption(ControlBlock* control);
  void IoctlFileSystemType(ControlBlock* control);
  void IoctlSetSecurity(ControlBlock* control);
  void IoctlBackup(ControlBlock* control);
  void IoctlRestore(ControlBlock* control);
  void IoctlUsnJournal(ControlBlock* control);
  void IoctlFileRecordReader(ControlBlock* control);
  // Opens the entry for its times inside the frame (1 opened, 0 failed, -1 scope failed).
  int OpenForTimes(const std::u16string& path, WinFs::Handle& h);
};

// A file-layer error for the thread's last Windows error (its id by the
// Windows table, else `fallback`) with the named fields "function" and
// "path", and the Windows code chained as the cause.
Common::Error FilePathErrorFromWindows(const Common::ErrorLocation& where, const char* function,
                                       const std::u16string& path, Common::MessageId fallback);

// Runs `call` inside the impersonation scope for `path` (its outcome goes to
// the object's error) and the redirection guard: 1 when the call succeeded,
// 0 when it failed (its Windows code stays the thread's last error), -1 when
// the scope failed and the call did not run.
int RunInFrame(file_object& object, const std::u16string& path, const std::function<bool()>& call);

// The NT form of a normalised Win32 path without its trailing '\': drive paths
// get "\\?\", shares "\\?\UNC\", "\\?\" paths stay as they are.
std::u16string NtFormOf(const std::u16string& win32Path);

// Junction reparse data for a target given in NT form (\\?\C:\t) and in Win32
// form (C:\t): tag, lengths, the substitute name \??\... and the print name.
std::vector<std::uint8_t> BuildJunctionData(const std::u16string& ntTarget, const std::u16string& printName);
// The target of a mount-point or symbolic-link reparse buffer: relative link
// targets as stored; others must start with \??\ and come back as a drive
// path (a bare drive gets its '\') or in \\?\ form. False for other tags and
// for buffers whose lengths do not fit.
bool ParseReparseTarget(std::span<const std::uint8_t> data, std::u16string& target);

// One security part of an entry (self-relative form); empty when it cannot
// be read.
std::vector<std::uint8_t> ReadSecurityPart(const std::u16string& path, std::uint32_t part);

// Serialised security parts: four length-prefixed parts in the order DACL,
// group, owner, SACL; a zero length means the part is absent.
struct SecurityParts {
  static constexpr std::uint32_t kOrder[4] = {WinFs::kDaclSecurity, WinFs::kGroupSecurity, WinFs::kOwnerSecurity,
                                              WinFs::kSaclSecurity};
  std::vector<std::uint8_t> part[4];
  std::vector<std::uint8_t> Serialise() const;
  // False when a length runs past the block.
  bool Parse(std::span<const std::uint8_t> block);
};

bool IsShareLevelPath(const std::u16string& text);
bool IsVolumeRootPath(const std::u16string& text);
bool IsDeviceRootPath(const std::u16string& text);
std::size_t LastPathComponent(const std::u16string& text);

// Walks a find search (all entries of a directory, or exactly one entry).
class winnt_dir::iterator : public win32_dir::iterator {
 public:
  explicit iterator(const std::u16string& searchPath);
  void Next() override;
  file_identifier* GetIdentifier() override;
  std::uint64_t SizeOnDisk() override;
  int FileType() override;
  std::u16string OwnerSID() override;
  int HardLinkCount() override;
  std::uint64_t InodeId() override;
  std::u16string SymbolicLinkTarget() override;
  void IOCTL(ControlBlock* control) override;

 private:
  std::u16string EntryPath() const { return prefix_ + data_.name; }
  void GetInodeInfo();
  void ClearEntryCache();

  std::u16string searchPath_;
  std::u16string prefix_;
  std::u16string ownerSid_;
  std::u16string linkTarget_;
  int linkCount_ = 1;
  std::uint64_t fileIndex_ = 0;
  bool inodeInfo_ = false;
  std::vector<std::uint8_t> security_;  // the last "GRSQ" answer
};

// Stands on one network share (\\server\share).
class winnt_dir::share_iterator : public i_dir::iterator {
 public:
  explicit share_iterator(const std::u16string& ntSharePath);
  void Next() override;
  file_identifier* GetIdentifier() override;
  std::u16string FileName() override { return Failed() ? std::u16string() : name_; }
  std::uint64_t Size() override { return 0; }
  int FileType() override { return Failed() ? 0 : 142; }

 private:
  std::u16string name_;
};

// Stands on a volume root or device root itself.
class winnt_dir::volume_self_iterator : public i_dir::iterator {
 public:
  volume_self_iterator(std::u16string name, int type) : name_(std::move(name)), type_(type) {}
  void Next() override;
  file_identifier* GetIdentifier() override;
  std::u16string FileName() override { return Failed() ? std::u16string() : name_; }
  std::uint64_t Size() override { return 0; }
  int FileType() override { return Failed() ? 0 : type_; }

 private:
  std::u16string name_;
  int type_;
};
