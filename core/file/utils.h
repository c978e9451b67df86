// Small file helpers: a plain copy of one open file into another, and the
// names of directories made for drives in a tree copy.
#pragma once

#include <cstdint>
#include <string>

#include "core/common/error.h"
#include "core/file/file.h"

inline constexpr std::uint32_t kSimpleCopyBufferSize = 0x10000;

// Copies the input to its end into the output, through a buffer of
// `bufferSize` bytes (0 takes the default); `copied` (may be null) receives
// the bytes written.
[[nodiscard]] Common::Error SimpleCopyFile(i_file* input, o_file* output, std::uint64_t* copied,
                                           std::uint32_t bufferSize);
[[nodiscard]] Common::Error SimpleCopyFile(i_file* input, o_file* output, std::uint32_t bufferSize);
[[nodiscard]] Common::Error SimpleCopyFile(i_file* input, o_file* output);

// Drops the characters no file name may hold (control characters and
// " * / : < > ? \ |). With `collapse`, leading ones are dropped and each later
// run becomes one space. Trailing spaces are cut in both forms.
void CleanFileName(std::u16string& name, bool collapse);

// The name of the directory a drive entry is copied into: its display name
// when that says more than its file name, else the target's label with the
// drive in brackets ("DATA(E)"), else the drive's name or "Drive(E)".
std::u16string MakeMountDirName(const char16_t* fileName, const char16_t* displayName, const char16_t* label);
