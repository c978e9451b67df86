// Names of files whose contents mean nothing after a copy or a move (page and
// swap files, hibernation images, fixed-position files of old partition and
// disk utilities). Most count only in the root directory; two count anywhere.
#pragma once

namespace resizer {

// A zero-terminated UTF-16 file name, compared without regard to the case of
// a to z.
bool IsSpecialSystemFileName(const char16_t* name, bool inRootDirectory);
// A zero-terminated upper-case ASCII 8.3 name of at most 12 characters.
bool FindSpecialSystemFileName(const char* asciiName, bool inRootDirectory);

}  // namespace resizer
