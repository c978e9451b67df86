// Directories over folders of the shell namespace: the desktop, the computer,
// the network, the documents and the other special folders. Entries are named
// by item-id lists; folders that have a file-system path lead back to Windows
// directories. Changes the shell reports reach the listeners through one
// notification thread. Without a shell namespace there is no desktop.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "core/file/dir.h"
#include "core/platform/winfs/winfs_shell.h"

class ChangeListener;

namespace ShellNotification {
struct Entry;
// The first window message number of the listeners.
inline constexpr std::uint32_t kFirstMessage = 1024;
}  // namespace ShellNotification

class win32_shell_dir : public i_dir {
 public:
  class iterator;
  class normal_iterator;

  // The desktop, or null when the system has no shell namespace.
  static win32_shell_dir* OpenDesktopRoot();

  explicit win32_shell_dir(WinFs::Shell::IdList list) : list_(std::move(list)) {}
  ~win32_shell_dir() override;

  ri_file* OpenI(const file_identifier* id, bool share) override;
  ri_file* OpenI(i_dir::iterator* it, bool share) override;
  ri_file* OpenI(const char16_t* name, bool share) override;
  i_dir* OpenDir(const file_identifier* id) override;
  i_dir* OpenDir(i_dir::iterator* it) override;
  i_dir* OpenDir(const char16_t* name) override;
  i_dir* OpenPathDir(const char16_t*& path) override;
  i_dir* OpenSelf() override;
  i_dir* OpenSpecialDir(int which) override;
  i_dir::iterator* GetIterator(const file_identifier* id) override;
  i_dir::iterator* GetIterator(const char16_t* name) override;
  i_dir::iterator* GetIterator() override;
  i_dir::iterator* GetSelfIterator() override;
  std::u16string GetPath() override;
  int GetRelation(i_dir* other) override;
  int CompareIdentifiers(const file_identifier* a, const file_identifier* b) override;
  int GetDriveType() override;
  void GetDriveSize(std::uint64_t* total, std::uint64_t* free, std::uint64_t* available) override;
  bool IsNative() override { return true; }
  void EnableNotification(void* listener) override;
  void ResumeNotification() override;
  void ResolveSymLinks(std::pair<i_dir*, file_identifier*>& result, const file_identifier* item,
                       std::uint32_t flags) override;
  std::pair<i_dir*, file_identifier*> SplitIdentifier(const file_identifier* id) override;
  void* GetNativeObject() override { return this; }
  void IOCTL(ControlBlock* control) override;

  // An identity whose key is `list` alone (`alone`) or this folder's list
  // followed by it.
  file_identifier* MakeIdentifier(const WinFs::Shell::IdList& list, bool alone);
  const WinFs::Shell::IdList& List() const { return list_; }
  bool IsDesktop() const { return WinFs::Shell::ItemCount(list_) == 0; }
  // The window message number of the folder's listener entry; 0 without one.
  std::uint32_t NotificationMessage() const;

 private:
  friend void ShellNotificationDispatch(const WinFs::Shell::Message& message);
  // A folder for an absolute list that names one, else null with the error.
  win32_shell_dir* BindFolder(const WinFs::Shell::IdList& list, const Common::ErrorLocation& where);
  bool SharedFolderFromProfile(std::u16string& path);
  // The folder `name` parsed by this folder.
  i_dir* ParseAndBind(const std::u16string& name);
  void Detach();

  WinFs::Shell::IdList list_;
  std::u16string path_;
  bool pathKnown_ = false;
  std::uint32_t registration_ = 0;
  ShellNotification::Entry* entry_ = nullptr;
};

// Stands on one item of a folder.
class win32_shell_dir::iterator : public i_dir::iterator {
 public:
  // On `item` (a list relative to the folder); an empty item stands for the
  // folder itself. `validate` asks the attributes once more with validation.
  iterator(WinFs::Shell::IdList folder, WinFs::Shell::IdList item, bool validate = false);

  void Next() override;
  file_identifier* GetIdentifier() override;
  std::u16string FileName() override;
  std::u16string DisplayName() override;
  std::uint64_t Size() override;
  std::int64_t ModificationTime() override;
  std::int64_t CreationTime() override;
  std::int64_t AccessTime() override;
  int DOSAttributes() override;
  int FileType() override;
  bool IsHidden() override;
  int HasSubdirs() override;

  const WinFs::Shell::IdList& Item() const { return item_; }
  const WinFs::Shell::IdList& Folder() const { return folder_; }
  std::uint32_t Attributes() const { return attributes_; }

 protected:
  iterator() = default;
  bool Valid() const { return !Failed() && hasItem_; }
  void SetItem(WinFs::Shell::IdList item);
  const WinFs::FindData& Find();

  WinFs::Shell::IdList folder_;
  WinFs::Shell::IdList item_;
  bool hasItem_ = false;
  std::u16string parsingName_;
  std::u16string displayName_;
  std::uint32_t attributes_ = 0;
  int type_ = -1;
  bool findLoaded_ = false;
  WinFs::FindData find_;
};

// Walks the children of a folder that belong to the file system or lead to it.
class win32_shell_dir::normal_iterator : public win32_shell_dir::iterator {
 public:
  explicit normal_iterator(WinFs::Shell::IdList folder);
  void Next() override;

 private:
  std::vector<WinFs::Shell::IdList> children_;
  std::size_t next_ = 0;
};
