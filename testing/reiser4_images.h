// Reiser4 volumes judged by reiser4progs: fsck.reiser4's verdict on a volume
// file. reiser4progs has no tool that writes files, and Debian's kernel does
// not read Reiser4, so volumes made by mkfs.reiser4 hold only their root.
#pragma once

#include <filesystem>

#include "testing/images.h"

namespace testkit {

// fsck.reiser4 --check --yes: sound only when it exits 0 and says "FS is
// consistent" (it exits 2 for fatal corruptions of the superblocks, 8 for an
// operational error, and 4 or 6 for corruptions it could fix).
Verdict CheckReiser4(const std::filesystem::path& volume);

}  // namespace testkit
