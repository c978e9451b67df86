// Replacing a file's contents without a moment in which the file is cut short:
// the one way the boot repair rewrites a file it does not own (grub.cfg,
// fstab, BLS entries, boot.ini, ReAgent.xml and the like).
//
// The new bytes go into a temporary file in the same directory, which is
// flushed and given the old file's mode, owner, DOS attributes and extended
// attributes (where the directory keeps them), and only then renamed over
// the old name. A directory that does not rename onto a taken name (0x40013;
// FAT through our driver) gets the old file renamed aside first and put back
// if the new one cannot move in. Whatever fails, the old file keeps its bytes and no temporary file
// stays behind.
#pragma once

#include <string>
#include <string_view>

#include "core/common/error.h"

class o_dir;

// Writes `bytes` as the whole contents of `name` in `directory`; a file that
// does not exist yet is made. Answers the first failure, with the directory's
// or file's own error; success means the new contents and the name are on the
// disk (a mounted volume is flushed).
[[nodiscard]] Common::Error ReplaceFileContents(o_dir& directory, const char16_t* name, std::string_view bytes);

// Renames the finished entry `temp` over `name`, by the aside path where the
// directory does not rename onto a taken name. On failure the old entry is in
// place and `temp` is still there for the caller to remove, with two
// exceptions: when the old entry cannot be moved aside (it may be in use),
// `*asideRefused` is set and nothing changed; and when the directory dropped
// the old entry while it failed to move the new one in (a replacing rename
// that removes first), the new one is moved in once more and, should that
// fail too, `*keepTemporary` is set: `temp` now holds the only copy.
[[nodiscard]] Common::Error MoveOverExisting(o_dir& directory, const std::u16string& temp, const char16_t* name,
                                             bool* asideRefused, bool* keepTemporary);
