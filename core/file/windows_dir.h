// Directories with Windows semantics: paths with drive letters, UNC shares and
// the "\\?\" prefix, '\' as separator, names checked against the Windows
// rules, and an empty path that stands for the list of drives. windows_dir is
// the common base of the Windows directories and of the Windows-semantics
// adapter of the file-system drivers; it gives them the path normaliser and
// the translation of Windows error codes into file-layer errors.
#pragma once

#include <cstdint>
#include <string>

#include "core/common/error.h"
#include "core/file/dir.h"

class windows_dir : public rio_dir {
 public:
  // `path` is already normalised and ends with '\' (empty: the drive list).
  explicit windows_dir(std::u16string path) : path_(std::move(path)) {}

  using rio_dir::OpenDir;
  // Opens the directory named by the identity's name.
  i_dir* OpenDir(const file_identifier* id) override;
  i_dir* OpenPathDir(const char16_t*& path) override;
  i_dir* OpenSelf() override { return OpenDir(u"."); }
  std::u16string GetPath() override { return path_; }

  // Joins `name` to this directory's path with the normaliser; false when the
  // name is not acceptable. The result ends with '\' (callers that want a
  // file path drop it). With `allowStream` one "file:stream" part is taken.
  bool MakePath(const char16_t* name, std::u16string& out, bool allowStream) const;
  // IsValidFileName, taking drive names in the drive list.
  bool CheckFileName(const char16_t* name) const { return IsValidFileName(name, path_.empty()); }
  // With `driveName`, a letter and ':' only. Otherwise a name of 1 to 255
  // characters, not "." or "..", without control characters or
  // " * / : < > ? \ |.
  static bool IsValidFileName(const char16_t* text, bool driveName);

  // The self iterator of the drive list: one entry with an empty name and type
  // 138 (the root of the drive list); advancing it records the end.
  class root_iterator;

 protected:
  std::u16string path_;
};

class windows_dir::root_iterator : public i_dir::iterator {
 public:
  void Next() override;
  file_identifier* GetIdentifier() override;
  std::u16string FileName() override { return {}; }
  std::uint64_t Size() override { return 0; }
  int FileType() override { return Failed() ? 0 : FileType::kDriveListRoot; }
};

// The normaliser behind windows_dir::MakePath: `name` taken relative to the
// normalised directory path `base`.
bool NormalizeWindowsPath(const std::u16string& base, const char16_t* name, std::u16string& out, bool allowStream);

// Opens the directory that holds the last component of `path` (after the last
// '\', '/' or ':') and advances `path` to that component; a path without a
// separator opens "." and stays. Shared by every Windows directory.
i_dir* OpenPathDirOf(i_dir& directory, const char16_t*& path);

// Root length of a normalised path: 0 for 2 characters or fewer, 3 for "C:\",
// else just past the fourth '\' ("\\server\share\"), 0 when there is none.
std::size_t WindowsRootLength(const std::u16string& path);

// The file-layer message for a Windows error code; `fallback` when the code
// has no entry.
Common::MessageId FileMessageFromWindows(std::uint32_t code, Common::MessageId fallback);
// The Windows error code that stands for an errno value (0 for none).
std::uint32_t WindowsCodeFromErrno(int err);

// The file-layer error for the calling thread's last Windows error: its
// message by the table above (else `fallback`), the API's name as the record's
// "function" field, and the Windows code chained as the cause.
Common::Error FileErrorFromWindows(const Common::ErrorLocation& where, const char* apiName,
                                  Common::MessageId fallback);
// The same for an errno value of a host call, through its Windows code.
Common::Error FileErrorFromErrno(const Common::ErrorLocation& where, int err, const char* apiName,
                                 Common::MessageId fallback);
