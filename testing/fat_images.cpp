/*
 * Builds FAT volumes in image files and reads them back through external command-line tools
 * (mkfs.fat, the mtools commands and fsck.fat), which gives tests a view of the volume that does
 * not depend on the engine. A volume is made first, then filled, and can then be read, listed or
 * checked in any order. The listing functions parse the text the tools print, so they depend on
 * its layout.
 */
#include "testing/fat_images.h"

#include <map>
#include <regex>
#include <sstream>

#include "testing/images.h"
#include "testing/testkit.h"

namespace testkit {

namespace fs = std::filesystem;

void MakeFatVolume(const fs::path& volume, const FatVolumeShape& shape) {
  // The file must have its final size first, since mkfs.fat takes the size of the file system from
  // it.
  MakeSparseFile(volume, shape.bytes);
  std::vector<std::string> argv = {FindTool("mkfs.fat"), "-i", "1A2B3C4D", "-n", shape.label,
                                   "-h", std::to_string(shape.hiddenSectors), "-f", std::to_string(shape.fatCount)};
  // Zero in this and the next two fields leaves the choice to mkfs.fat.
  if (shape.fatBits) argv.insert(argv.end(), {"-F", std::to_string(shape.fatBits)});
  if (shape.sectorSize) argv.insert(argv.end(), {"-S", std::to_string(shape.sectorSize)});
  if (shape.clusterSectors) argv.insert(argv.end(), {"-s", std::to_string(shape.clusterSectors)});
  argv.push_back(volume.string());
  RunOk(argv);
}

// The contents follow from the arguments alone, so the same seed gives the same files. The volume
// must have room for them all.
void FillFatVolume(const fs::path& volume, std::size_t files, std::size_t maxBytes, unsigned seed) {
  const std::string image = volume.string();
  std::map<std::string, std::string> tree;
  std::size_t n = 0;
  // Alternates between the root and a folder: the first file goes to the root, the second to "Some
  // Folder/".
  for (auto& [name, contents] : SampleFiles(files, maxBytes, seed))
    tree[(n++ % 2 ? "Some Folder/" : "") + name] = std::move(contents);
  tree["Long Folder Name/level two/Level Three/four/A file with a rather long name.txt"] =
      std::string(3000, 'x') + "deep";
  AddFatFiles(volume, tree);

  // Fragmentation: small files, every other one deleted, then larger ones that
  // fill the holes and run on past them.
  TempDir scratch;
  std::map<std::string, std::string> holes;
  // Sizes run from 700 to 711 bytes. With 512-byte clusters each file takes two, so the six
  // deletions below free 12 clusters in separate pairs.
  for (int i = 0; i < 12; ++i) holes["HOLE" + std::to_string(i) + ".BIN"] = std::string(700 + i, static_cast<char>('a' + i));
  AddFatFiles(volume, holes);
  for (int i = 0; i < 12; i += 2) RunOk({FindTool("mdel"), "-i", image, "::HOLE" + std::to_string(i) + ".BIN"});
  std::map<std::string, std::string> fragmented;
  for (int i = 0; i < 2; ++i) {
    // 9000 and 12000 bytes; at 512 bytes a cluster the first alone needs 18, more than the holes
    // offer. The bytes follow a pattern, so misplaced data shows up in a comparison.
    std::string contents(9000 + 3000 * i, '\0');
    for (std::size_t k = 0; k < contents.size(); ++k) contents[k] = static_cast<char>((k * 31 + i * 7 + seed) & 0xFF);
    fragmented["Fragmented " + std::to_string(i) + ".dat"] = std::move(contents);
  }
  AddFatFiles(volume, fragmented);
}

// Extracts the whole tree into a temporary folder and reads it from there. Keys are relative paths
// with forward slashes; folders get no entry, so an empty one goes unnoticed.
std::map<std::string, std::string> ReadFatFiles(const fs::path& volume) {
  TempDir scratch;
  const fs::path out = scratch / "files";
  fs::create_directory(out);
  RunOk({FindTool("mcopy"), "-s", "-n", "-i", volume.string(), "::*", out.string()});
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(out)) {
    if (!entry.is_regular_file()) continue;
    files[fs::relative(entry.path(), out).generic_string()] = ReadFileText(entry.path());
  }
  return files;
}

std::vector<FatListing> ListFat(const fs::path& volume) {
  const std::string out = RunOk({FindTool("mdir"), "-a", "-/", "-i", volume.string(), "::"});
  // "LONGFI~1 TEX         6 2026-12-14  14:57  Long File Name.text"
  static const std::regex kEntry(R"(^(.{8}) (.{3}) +(<DIR>|\d+) +(\d{4}-\d{2}-\d{2}) +(\d{1,2}:\d{2})(.*)$)");
  static const std::regex kFolder(R"(^Directory for ::(.*)$)");
  auto trim = [](std::string t) {
    while (!t.empty() && t.back() == ' ') t.pop_back();
    std::size_t i = 0;
    while (i < t.size() && t[i] == ' ') ++i;
    return t.substr(i);
  };
  std::vector<FatListing> entries;
  std::string folder = "/";
  std::istringstream lines(out);
  std::string line;
  std::smatch m;
  while (std::getline(lines, line)) {
    // A heading sets the folder for the entries after it: "::/SUB" gives "/SUB/", while the root's
    // "::/" stays "/".
    if (std::regex_match(line, m, kFolder)) {
      folder = m[1].str();
      if (folder.empty() || folder.back() != '/') folder += '/';
      continue;
    }
    if (!std::regex_match(line, m, kEntry)) continue;
    const std::string base = trim(m[1].str());
    const std::string extension = trim(m[2].str());
    if (base == "." || base == "..") continue;
    FatListing e;
    // "LONGFI~1" and "TEX" become "LONGFI~1.TEX"; without an extension there is no dot.
    e.shortName = extension.empty() ? base : base + "." + extension;
    e.directory = m[3].str() == "<DIR>";
    e.size = e.directory ? 0 : std::stoull(m[3].str());
    std::string time = m[5].str();
    // Pads "9:05" to "09:05", so that stamps have one width and sort as text.
    if (time.size() == 4) time = "0" + time;
    e.stamp = m[4].str() + " " + time;
    const std::string longName = trim(m[6].str());
    e.path = folder + (longName.empty() ? e.shortName : longName);
    entries.push_back(std::move(e));
  }
  return entries;
}

std::map<std::string, std::string> FatAttributes(const fs::path& volume) {
  const std::string out = RunOk({FindTool("mattrib"), "-/", "-i", volume.string(), "::"});
  std::map<std::string, std::string> attributes;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    // The letters stand before "::" and the path after it, so a line without that mark is skipped.
    // Keys keep their leading slash.
    const std::size_t at = line.find("::");
    if (at == std::string::npos) continue;
    std::string letters;
    for (char c : line.substr(0, at))
      if (c != ' ') letters += c;
    std::string path = line.substr(at + 2);
    if (path == "/") continue;
    attributes[path] = letters;
  }
  return attributes;
}

std::string ReadFatFile(const fs::path& volume, const std::string& path) {
  return RunOk({FindTool("mtype"), "-i", volume.string(), "::" + path});
}

FatCheck CheckFatCounting(const fs::path& volume) {
  // Uses Run because a failing exit code is a finding to report here; -n keeps fsck.fat from
  // changing the volume.
  RunResult r = Run({FindTool("fsck.fat"), "-n", "-v", volume.string()});
  FatCheck check;
  check.ok = r.exitCode == 0;
  check.output = r.out + r.err;
  // "...: 5 files, 10/2000 clusters"
  static const std::regex kCount(R"((\d+)/(\d+) clusters)");
  std::smatch m;
  // The tool prints used/total, so "10/2000 clusters" gives 1990 free. Without such a line the
  // field keeps its default.
  if (std::regex_search(check.output, m, kCount))
    check.freeClusters = std::stoll(m[2].str()) - std::stoll(m[1].str());
  return check;
}

}  // namespace testkit
