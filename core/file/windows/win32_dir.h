// The Windows directory over the Win32 file functions. win32_dir holds what
// does not depend on how a handle is finally opened (the open variants with
// their access and share modes, unbuffered files, special directories, change
// notification, the relation of two directories, the control codes, the
// iterator base over find data and the drive-letter iterator); winnt_dir is
// its one concrete form. OpenDefault and OpenCurrentDir give the rest of the
// engine its first Windows directory.
#pragma once

#include <cstdint>
#include <string>

#include "core/file/windows_dir.h"
#include "core/platform/winfs/winfs.h"

class win32_file;

class win32_dir : public windows_dir, public nocache_dir {
 public:
  class iterator;
  class letter_iterator;

  explicit win32_dir(std::u16string path) : windows_dir(std::move(path)) {}
  // Removes the directory's notification first.
  ~win32_dir() override;

  // The root of the drive list, or null when out of memory.
  static win32_dir* OpenDefault();
  // The process's current directory (read once and kept), else the Windows
  // directory; a text that cannot be normalised gives the drive list.
  static win32_dir* OpenCurrentDir();

  using windows_dir::OpenDir;
  ri_file* OpenI(const file_identifier* id, bool share) override;
  ri_file* OpenI(i_dir::iterator* it, bool share) override;
  ri_file* OpenI(const char16_t* name, bool share) override;
  ro_file* OpenO(const file_identifier* id, bool share) override;
  ro_file* OpenO(i_dir::iterator* it, bool share) override;
  ro_file* OpenO(const char16_t* name, bool share) override;
  rio_file* OpenIO(const file_identifier* id, bool share) override;
  rio_file* OpenIO(i_dir::iterator* it, bool share) override;
  rio_file* OpenIO(const char16_t* name, bool share) override;
  rio_file* Create(const char16_t* name, bool share, const security_source* security) override;
  i_dir* OpenDir(i_dir::iterator* it) override;
  i_dir* OpenDir(const char16_t* name) override;
  i_dir* OpenSpecialDir(int which) override;
  int GetRelation(i_dir* other) override;
  bool IsNative() override { return true; }
  void EnableNotification(void* listener) override;
  void ResumeNotification() override;
  void IOCTL(ControlBlock* control) override;

  // Modes of OpenNoCache.
  static constexpr int kNoCacheCreate = 0;
  static constexpr int kNoCacheOpenExisting = 1;
  static constexpr int kNoCacheOpenAlways = 2;
  rio_file* OpenNoCache(const char16_t* name, int creationMode, bool share) override;

  // The operations a concrete Windows directory supplies.
  virtual win32_dir* OpenWin32Dir(const char16_t* name) = 0;
  // The one place that opens file handles; kInvalidHandle with the error recorded.
  virtual WinFs::Handle OpenFile(const char16_t* name, const security_source* security, std::uint32_t access,
                                 std::uint32_t shareMode, std::uint32_t disposition, std::uint32_t flags) = 0;
  virtual WinFs::Handle OpenNotification() = 0;
  virtual void SetPassword(const char16_t* user, const char16_t* password, void* ownerWindow) = 0;
  virtual bool NamesEqual(const char16_t* a, const char16_t* b, std::size_t length) = 0;
  virtual i_dir::iterator* GetDriveIterator();

  std::uint32_t NotificationId() const { return notificationId_; }
  // The service hands a reopened directory the id of the one it stands for.
  void SetNotificationId(std::uint32_t id) { notificationId_ = id; }

 protected:
  // The routine every open variant ends in.
  rio_file* OpenVia(const char16_t* name, const security_source* security, std::uint32_t access, bool share,
                    std::uint32_t disposition);
  // The open variants by identifier (its name) and by iterator (its entry's name).
  rio_file* OpenNamed(const file_identifier* id, std::uint32_t access, bool share);
  rio_file* OpenNamed(i_dir::iterator* it, std::uint32_t access, bool share);

  std::uint32_t notificationId_ = 0;
  std::uint32_t sectorSize_ = 0;
};

// The current owner window for credential prompts: nothing in this system sets
// one, so it is always null and no prompt is ever shown.
void* CurrentOwnerWindow();

// Milliseconds since 1970 of a FILETIME; 0 for 0 and for the marker of
// 1980-01-01 00:00 local time (a time the file system did not know).
std::int64_t MsFromFiletime(std::uint64_t filetime);
// The file-type code of a drive type (130 removable ... 137 unknown).
int FileTypeOfDriveType(std::uint32_t driveType);

// Iterator base over one find-data record.
class win32_dir::iterator : public i_dir::iterator {
 public:
  ~iterator() override;
  std::u16string FileName() override;
  std::u16string ShortName() override;
  std::uint64_t Size() override;
  std::int64_t ModificationTime() override;
  std::int64_t CreationTime() override;
  std::int64_t AccessTime() override;
  int DOSAttributes() override;
  bool IsHidden() override;
  int HasSubdirs() override;

 protected:
  bool Valid() { return !Failed() && find_ != WinFs::kInvalidHandle; }
  bool IsDotEntry() const { return data_.name == u"." || data_.name == u".."; }

  WinFs::FindData data_;
  WinFs::Handle find_ = WinFs::kInvalidHandle;
  bool network_ = false;
};

// The drive letters of the machine, from A to Z.
class win32_dir::letter_iterator : public i_dir::iterator {
 public:
  letter_iterator();
  void Next() override;
  void Find(char16_t letter);
  file_identifier* GetIdentifier() override;
  std::u16string FileName() override;
  std::uint64_t Size() override { return 0; }
  int FileType() override;
  int HasSubdirs() override { return 2; }

 private:
  std::uint32_t mask_;
  int type_ = 0;
  char16_t letter_ = u'@';
};
