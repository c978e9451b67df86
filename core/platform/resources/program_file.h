// The path of the running program's own file, as the resource library needs it
// to find the appended archive.
#pragma once
#include <string>

namespace Platform {

// The program's file (UTF-16), read from /proc/self/exe; empty when unknown.
std::u16string ProgramFilePath();
// Tests point the program file at an archive of their own; an empty path
// restores the real one.
void SetProgramFilePathForTesting(const std::u16string& path);

}  // namespace Platform
