/*
 * Makes XFS images and inspects them by running the xfsprogs tools as child processes.
 * XfsProtoText turns a tree in memory into text, which the caller stores in a file and hands to
 * MakeXfs by path. The finished image can then go to XfsDb, XfsDbField or CheckXfs in any order,
 * since the image file holds all the state.
 */
#include "testing/xfs_images.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace testkit {

namespace {

// Writes an entry before its children, indented two spaces per level. A regular file of mode 04755
// gets "-u-755": the high bits become letters, and the mask leaves three octal digits.
void AppendProtoEntry(std::ostringstream& out, const XfsProtoEntry& e, int depth) {
  const std::string indent(static_cast<std::size_t>(depth) * 2, ' ');
  char mode[8];
  std::snprintf(mode, sizeof mode, "%03o", e.mode & 0777);
  // The type letter, then the setuid and setgid marks, then the octal mode.
  out << indent << e.name << ' ' << e.type << ((e.mode & 04000) ? 'u' : '-') << ((e.mode & 02000) ? 'g' : '-')
      << mode << ' ' << e.uid << ' ' << e.gid;
  switch (e.type) {
    case '-':
    case 'l':
      out << ' ' << e.source;
      break;
    case 'c':
    case 'b':
      out << ' ' << e.major << ' ' << e.minor;
      break;
    default:
      break;
  }
  out << '\n';
  if (e.type == 'd') {
    for (const XfsProtoEntry& child : e.children) AppendProtoEntry(out, child, depth + 1);
    // Written for an empty directory too; without it the next siblings would be read as its
    // children.
    out << indent << "$\n";
  }
}

}  // namespace

std::string XfsProtoText(const XfsProtoEntry& root) {
  std::ostringstream out;
  char mode[8];
  std::snprintf(mode, sizeof mode, "%03o", root.mode & 0777);
  // Only the root's permission bits, owner and children are used; its name, type and setuid or
  // setgid bits are not.
  out << "/dev/null\n0 0\nd--" << mode << ' ' << root.uid << ' ' << root.gid << '\n';
  for (const XfsProtoEntry& child : root.children) AppendProtoEntry(out, child, 1);
  out << "$\n";
  return out.str();
}

void MakeXfs(const std::filesystem::path& volume, std::uint64_t bytes, const std::vector<std::string>& options,
             const std::filesystem::path& proto) {
  MakeSparseFile(volume, bytes);
  std::vector<std::string> argv = {"mkfs.xfs", "-q", "-f"};
  argv.insert(argv.end(), options.begin(), options.end());
  if (!proto.empty()) {
    argv.push_back("-p");
    argv.push_back(proto.string());
  }
  argv.push_back(volume.string());
  RunOk(argv);
}

std::string XfsDb(const std::filesystem::path& volume, const std::vector<std::string>& requests, bool expert) {
  std::vector<std::string> argv = {"xfs_db", expert ? "-x" : "-r"};
  for (const std::string& r : requests) {
    argv.push_back("-c");
    argv.push_back(r);
  }
  argv.push_back(volume.string());
  return RunOk(argv);
}

std::string XfsDbField(const std::filesystem::path& volume, const std::vector<std::string>& requests,
                       const std::string& field) {
  std::vector<std::string> all = requests;
  // Requests run in order, so the print comes last, at the position they selected.
  all.push_back("p " + field);
  const std::string out = XfsDb(volume, all);
  const std::string prefix = field + " = ";
  std::istringstream in(out);
  // The " = " in the prefix keeps "core.size" from matching a longer field name; the first match
  // wins.
  for (std::string line; std::getline(in, line);)
    if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
  ADD_FAILURE() << "xfs_db printed no " << field << ":\n" << out;
  return {};
}

Verdict CheckXfs(const std::filesystem::path& volume) {
  // Run rather than RunOk, because a nonzero exit is a verdict here.
  RunResult r = Run({"xfs_repair", "-n", "-f", volume.string()});
  return {r.exitCode == 0, r.out + r.err};
}

}  // namespace testkit
