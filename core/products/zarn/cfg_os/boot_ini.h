// boot.ini of the NT loader behind the boot-store interface: the whole file
// as text, edited in place and written back after every edit through the
// safe file writer (a temporary file renamed over the old one, its DOS
// attributes kept), so a failed write leaves the old file whole. An edit
// whose write fails answers false (or its error) and is undone in memory.
//
// Text model: lines end at LF (a CR before it is not part of the line);
// ';' starts a comment line, '[' a section header; a key line is
// KEY [=] VALUE with the key ending at the first blank, tab or '='. Section
// names and keys compare without regard to case.
//
// Sections and keys: [boot loader] default, timeout and their saved copies
// corvanedefault, corvanetimeout (SetOwnDefault/SetOwnTimeout keep an
// existing saved copy); [operating systems] one entry per line, an ARC path
// (multi(0)disk(0)rdisk(0)partition(1)\WINDOWS) or a drive-letter path,
// "=", the quoted description and load options.
#pragma once

#include <memory>

#include "core/products/zarn/cfg_os/nt_boot.h"

namespace zarn {

// The store of "boot.ini" in `directory`; empty when there is no directory or
// the file does not open for reading.
std::shared_ptr<nt_boot_parser> OpenBootIni(i_dir* directory);

}  // namespace zarn
