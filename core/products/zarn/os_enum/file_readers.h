// Readers the OS detectors, the boot-store editors and the boot repair share:
// which loader a partition's boot code names, the versions of NT loader and
// kernel files, whole small files and their lines, INI and configuration
// values, directory helpers and small name conversions.
//
// They report failure by their result (0, empty, false, null) and release
// every object they open except those they hand back.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/error.h"
#include "core/file/dir.h"
#include "core/include/zarn/disk_model.h"

namespace zarn {

// What a boot sector's code loads.
enum BootLoaderKind : std::uint32_t {
  kLoaderMsDos = 0,       // IO.SYS and MSDOS.SYS
  kLoaderPtsBio = 1,
  kLoaderPtsDos = 2,
  kLoaderKernelSys = 3,
  kLoaderLdr = 4,         // $LDR$
  kLoaderNtldr = 5,
  kLoaderBootmgr = 6,     // also every NTFS boot code without $LDR$ or NTLDR
  kLoaderIbmBio = 7,
  kLoaderOs2Boot = 8,
  kLoaderF11 = 9,
  kLoaderBrambleFat = 10,
  kLoaderBrambleOther = 11,
  kLoaderNone = 12,
};

// Sector 0 of the partition classified by its file system; kLoaderNone when
// it cannot be read.
std::uint32_t GetBootLoaderKind(partition_info& partition);
// Classifiers over the first 512 bytes of a boot sector by file-system kind.
std::uint32_t ClassifyBootSector(const std::uint8_t* sector512, std::uint32_t fsKind);
std::uint32_t ClassifyNtfsBootCode(const std::uint8_t* sector512);
std::uint32_t ClassifyFat16BootCode(const std::uint8_t* sector512);
std::uint32_t ClassifyFat32BootCode(const std::uint8_t* sector512);
std::uint32_t ClassifyOtherBootCode(const std::uint8_t* sector512);
// The first loader name, in a fixed order, found anywhere in the bytes.
std::uint32_t ClassifyFatBootCode(const std::uint8_t* bytes, std::size_t length);

// The byte after "OS Loader V" in the file "ntldr" of `dir`; 0 when missing.
char GetNtldrVersion(i_dir* dir);
// The file version of system32\ntoskrnl.exe below `systemRoot` in `dir`.
bool GetNtoskrnlVersion(i_dir* dir, const std::u16string& systemRoot, std::uint16_t& major, std::uint16_t& minor);

// The first position of `pattern` compared after toupper, among positions
// that leave at least one byte after the match; -1 when none.
std::int64_t FindIgnoreCase(const std::uint8_t* bytes, std::size_t length, const char* pattern,
                            std::size_t patternLength);
// True when the zero-terminated text occurs in the bytes.
bool FindStringInBuffer(const std::uint8_t* bytes, const char* text, std::size_t length);

// Files above this size are not read whole.
inline constexpr std::uint64_t kWholeFileLimit = 1000000;
// The file's bytes in `buffer` and their count; 0 when the file is missing,
// empty or above the limit (buffer untouched), or unreadable (buffer emptied).
std::uint32_t ReadWholeFile(i_dir* dir, const char16_t* name, std::vector<std::uint8_t>& buffer);
// 0 when the file cannot be found or opened, or reports an error.
std::uint64_t GetFileSize(i_dir* dir, const char16_t* name);

// The next line from `position` (LF-terminated, a CR before the LF dropped);
// false at the end.
bool ReadTextLine(std::string& line, const std::uint8_t* text, std::size_t& position, std::size_t end);
// "[name]" with blanks and tabs around the name removed (up to the end of
// the line when "]" is missing); false when the line (after blanks) does not
// start with "[".
bool ParseIniSectionHeader(std::string& name, std::string_view line);
// A "key = value" line of boot.ini and INI files: the key is the first word
// (after leading blanks, ended by a blank, tab or '='), then blanks, one
// optional '=', blanks; the value is the rest without trailing blanks and tabs.
void SplitIniLine(std::string_view line, std::string& key, std::string& value);
// The value of `key` in `section` of an INI file, names compared without
// regard to case; empty when missing.
std::string ReadIniValue(i_dir* dir, const char16_t* fileName, const std::string& section, const std::string& key);
// The rest of the first line that starts (after blanks) with the keyword and
// has something after it and the blanks that follow it.
std::string ReadConfigValue(i_dir* dir, const char16_t* fileName, const std::string& keyword);

// The child directory `name`; null when it is missing or not a directory.
std::unique_ptr<i_dir> OpenSubdirectory(i_dir* dir, const char16_t* name);
// Flushes a mounted root ("DMNT") and deletes it; an empty holder is left
// alone. Answers the flush's failure, which a caller that wrote through the
// root must report: what it wrote may not have reached the disk.
Common::Error ReleaseMountedRoot(std::unique_ptr<i_dir>& root);
// Keeps a mounted root and releases it with ReleaseMountedRoot on every exit;
// a caller that writes through it calls Release() and reports its answer.
class MountedRootHolder {
 public:
  explicit MountedRootHolder(std::unique_ptr<i_dir> root = nullptr) : root_(std::move(root)) {}
  MountedRootHolder(const MountedRootHolder&) = delete;
  MountedRootHolder& operator=(const MountedRootHolder&) = delete;
  ~MountedRootHolder() { static_cast<void>(ReleaseMountedRoot(root_)); }
  Common::Error Release() { return ReleaseMountedRoot(root_); }
  i_dir* get() const { return root_.get(); }
  explicit operator bool() const { return root_ != nullptr; }

 private:
  std::unique_ptr<i_dir> root_;
};

// The system root of a Windows below its partition's root; 0x39000e when the
// root cannot be opened or the system root is not a directory there.
Common::Error OpenSystemDirectory(partition_info& systemPartition, const std::u16string& systemRoot,
                                  std::unique_ptr<i_dir>& directory);
// Mode 0: "Boot" below the root; mode 1: "EFI\Microsoft\Boot". True when the
// directory is opened.
bool OpenMicrosoftBootDirectory(partition_info& partition, int mode, std::unique_ptr<i_dir>& directory);

// The text after the last '.' (cut at an embedded NUL); false without '.'.
bool GetFileExtension(const std::u16string& name, std::u16string& extension);
// The name up to its last '.' followed by the new extension; false without '.'.
bool ReplaceFileExtension(std::u16string& name, const std::u16string& extension);
// What lies between the first and second occurrence of `c`, when it occurs twice.
void ExtractBetween(std::string& text, char c);
// Equal texts, ASCII letters compared without regard to case.
bool WideEqualsNoCase(const std::u16string& a, const std::u16string& b);
// The low byte of each unit; each byte widened to one unit.
std::string WideToNarrow(const std::u16string& text);
std::u16string NarrowToWide(const std::string& text);

// An error whose text is `pattern` with {0} replaced by the argument.
Common::Error MakeErrorWithTextArg(const Common::ErrorLocation& where, Common::MessageId id,
                                   const std::u16string& pattern, const std::string& argument);
Common::Error MakeErrorWithWideArg(const Common::ErrorLocation& where, Common::MessageId id,
                                   const std::u16string& pattern, const std::u16string& argument);

// Trace lines of the OS enumeration, indented by the open scopes (os_enum_trace.h).
inline constexpr std::uint32_t kOsEnumTraceCategory = 57;
void OsEnumTrace(const char* text);

}  // namespace zarn
