// Stand-in for the Windows directory and for reading files by Windows path.
// The Windows directory is "C:\Windows". A path "\\?\X:\rest" or "X:\rest"
// opens "rest" below the host folder that a test mapped to drive X; no drive
// is mapped by default, so such paths do not exist (ERROR_PATH_NOT_FOUND).
// Only reading is offered: nothing of the host is ever written through here.
#pragma once
#include <cstdint>
#include <string>

namespace Platform {

inline constexpr std::uint32_t kErrorFileNotFound = 2;
inline constexpr std::uint32_t kErrorPathNotFound = 3;
inline constexpr std::uint32_t kErrorReadFault = 30;

// Copies the Windows directory into `buffer` (at most `capacity` characters
// with the terminating zero); the length, or 0 when it does not fit.
std::uint32_t GetWindowsDirectory(char16_t* buffer, std::uint32_t capacity);

using FileHandle = std::intptr_t;
inline constexpr FileHandle kInvalidFileHandle = -1;
// Opens an existing file for reading; kInvalidFileHandle with the last error
// set (kErrorPathNotFound for an unmapped drive or a missing folder,
// kErrorFileNotFound for a missing file) otherwise.
FileHandle CreateFileForReading(const std::u16string& path);
// Reads up to `size` bytes; false with the last error on failure.
bool ReadFile(FileHandle file, void* buffer, std::uint32_t size, std::uint32_t* read);
bool CloseFile(FileHandle file);

// Test hook: maps drive letter `letter` to a host folder (empty unmaps it).
void MapDriveForTesting(char16_t letter, const std::string& folder);
// Test hook: the next ReadFile calls fail with `error` after `afterReads` successful ones.
void FailReadsForTesting(std::uint32_t error, int afterReads);

}  // namespace Platform
