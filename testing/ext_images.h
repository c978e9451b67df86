// ext2/3/4 volumes made and judged by e2fsprogs: mke2fs with a source tree
// (-d), debugfs commands on the image, and e2fsck -fn as the checker. Every
// helper fails the current test (with the tool's output) when a tool fails.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/images.h"

namespace testkit {

// A volume file of `bytes` made by `mke2fs -F -q` with the given options
// ("-t", "ext4", "-O", "^metadata_csum", ...) and, when `source` is not
// empty, the tree under `source` copied in with -d.
void MakeExt(const std::filesystem::path& volume, std::uint64_t bytes, const std::vector<std::string>& options,
             const std::filesystem::path& source = {});
// Runs one debugfs request on the volume (read-only unless `writable`) and
// returns its standard output.
std::string Debugfs(const std::filesystem::path& volume, const std::string& request, bool writable = false);
// Runs several read-only debugfs requests in one process (debugfs -f) and
// returns its standard output (each request's output after an echo of it).
std::string DebugfsBatch(const std::filesystem::path& volume, const std::vector<std::string>& requests);
// e2fsck -fn.
Verdict CheckExt(const std::filesystem::path& volume);

}  // namespace testkit
