// The file version of a Windows executable (PE32 or PE32+), read from the
// VS_FIXEDFILEINFO of its version resource through any readable file of a
// mounted volume, without loading the file.
#pragma once

#include <cstdint>

#include "core/file/dir.h"

namespace zarn {

// The major and minor numbers (dwFileVersionMS) of the file `name` in `dir`.
// False when the directory is missing, the file cannot be opened, or it is
// not a PE file with a version resource. Every read stays inside the file.
bool ReadPeFileVersion(i_dir* dir, const char16_t* name, std::uint16_t& major, std::uint16_t& minor);
// The same over an open file; its position moves.
bool ReadPeFileVersion(ri_file& file, std::uint16_t& major, std::uint16_t& minor);

// 1 when the first file's version is higher, -1 lower, 0 equal (major, then
// minor; build and revision are not compared). False, `result` untouched,
// when either version cannot be read.
bool CompareFileVersions(i_dir* dir1, const char16_t* name1, i_dir* dir2, const char16_t* name2, int& result);

}  // namespace zarn
