// What the sources of the Win32 file stand-in share among themselves: the
// forced-failure hook, the host side of an open file handle and the resets of
// the test hooks each source keeps. Not for use outside this folder.
#pragma once

#include <cstdint>
#include <string>

#include "core/platform/winfs/winfs.h"

namespace WinFs::detail {

// True (with the last error set) when a forced failure is due for `function`.
bool ForcedFailure(const char* function);

struct HostFile {
  int fd = -1;
  std::string host;
  std::uint32_t access = 0;
  bool directory = false;
  bool linkItself = false;
};
// The host side of an open file handle; false for any other handle.
bool HostFileOf(Handle handle, HostFile& out);
bool CanRead(std::uint32_t access);
bool CanWrite(std::uint32_t access);

void ResetBackupHooks();
void ResetJournals();

// Volume names: "\\?\Volume{00000000-0000-0000-0000-0000000000NN}" with
// the drive's index; DriveOfVolumeName answers -1 for any other text (a
// trailing '\' too: the volume itself is opened without it).
std::u16string VolumeNameOfDrive(int drive);
int DriveOfVolumeName(const char16_t* path);
// The change-journal control codes on the volume of drive index `drive`.
bool JournalControl(int drive, std::uint32_t code, const std::uint8_t* in, std::uint32_t inSize, std::uint8_t* out,
                    std::uint32_t outSize, std::uint32_t* returned);

}  // namespace WinFs::detail
