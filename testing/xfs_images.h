// XFS volumes made and judged by xfsprogs: mkfs.xfs from a protofile (a tree
// described in memory, with device nodes and links that an unprivileged
// test cannot make on the host), xfs_db requests on the image (read only,
// or expert mode for deliberate edits), and xfs_repair -n as the checker.
// Every helper fails the current test (with the tool's output) when a tool
// fails. mkfs.xfs refuses volumes below 300 MiB: images are sparse.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/images.h"

namespace testkit {

// One entry of a protofile tree. Types: '-' regular file (contents from
// `source`, a host file), 'd' directory, 'l' symbolic link (`source` is the
// target), 'c'/'b' devices (`major`, `minor`), 'p' FIFO, 's' socket.
struct XfsProtoEntry {
  std::string name;  // no white space
  char type = '-';
  std::uint32_t mode = 0644;
  std::uint32_t uid = 0, gid = 0;
  std::string source;
  std::uint32_t major = 0, minor = 0;
  std::vector<XfsProtoEntry> children;
};

// The protofile text of a root directory's entries.
std::string XfsProtoText(const XfsProtoEntry& root);

// A volume file of `bytes` bytes made by `mkfs.xfs -q -f` with the options
// ("-m", "crc=0", "-n", "size=8192", ...) and, when `proto` is not empty,
// the protofile at that path.
void MakeXfs(const std::filesystem::path& volume, std::uint64_t bytes, const std::vector<std::string>& options,
             const std::filesystem::path& proto = {});
// Runs xfs_db with the requests (each one "-c"), read only unless `expert`
// (-x); returns its standard output.
std::string XfsDb(const std::filesystem::path& volume, const std::vector<std::string>& requests,
                  bool expert = false);
// One field printed by xfs_db ("name = value"): the value of `field` after
// the requests (e.g. {"inode 131"}, "core.size").
std::string XfsDbField(const std::filesystem::path& volume, const std::vector<std::string>& requests,
                       const std::string& field);
// xfs_repair -n.
Verdict CheckXfs(const std::filesystem::path& volume);

}  // namespace testkit
