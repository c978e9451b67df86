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
void ResetJournal();

}  // namespace WinFs::detail
