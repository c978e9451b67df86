#include "testing/fat_images.h"

#include <map>

#include "testing/images.h"
#include "testing/testkit.h"

namespace testkit {

namespace fs = std::filesystem;

void MakeFatVolume(const fs::path& volume, const FatVolumeShape& shape) {
  MakeSparseFile(volume, shape.bytes);
  std::vector<std::string> argv = {FindTool("mkfs.fat"), "-i", "1A2B3C4D", "-n", shape.label,
                                   "-h", std::to_string(shape.hiddenSectors), "-f", std::to_string(shape.fatCount)};
  if (shape.fatBits) argv.insert(argv.end(), {"-F", std::to_string(shape.fatBits)});
  if (shape.clusterSectors) argv.insert(argv.end(), {"-s", std::to_string(shape.clusterSectors)});
  argv.push_back(volume.string());
  RunOk(argv);
}

void FillFatVolume(const fs::path& volume, std::size_t files, std::size_t maxBytes, unsigned seed) {
  const std::string image = volume.string();
  std::map<std::string, std::string> tree;
  std::size_t n = 0;
  for (auto& [name, contents] : SampleFiles(files, maxBytes, seed))
    tree[(n++ % 2 ? "Some Folder/" : "") + name] = std::move(contents);
  tree["Long Folder Name/level two/Level Three/four/A file with a rather long name.txt"] =
      std::string(3000, 'x') + "deep";
  AddFatFiles(volume, tree);

  // Fragmentation: small files, every other one deleted, then larger ones that
  // fill the holes and run on past them.
  TempDir scratch;
  std::map<std::string, std::string> holes;
  for (int i = 0; i < 12; ++i) holes["HOLE" + std::to_string(i) + ".BIN"] = std::string(700 + i, static_cast<char>('a' + i));
  AddFatFiles(volume, holes);
  for (int i = 0; i < 12; i += 2) RunOk({FindTool("mdel"), "-i", image, "::HOLE" + std::to_string(i) + ".BIN"});
  std::map<std::string, std::string> fragmented;
  for (int i = 0; i < 2; ++i) {
    std::string contents(9000 + 3000 * i, '\0');
    for (std::size_t k = 0; k < contents.size(); ++k) contents[k] = static_cast<char>((k * 31 + i * 7 + seed) & 0xFF);
    fragmented["Fragmented " + std::to_string(i) + ".dat"] = std::move(contents);
  }
  AddFatFiles(volume, fragmented);
}

std::map<std::string, std::string> ReadFatFiles(const fs::path& volume) {
  TempDir scratch;
  const fs::path out = scratch / "files";
  fs::create_directory(out);
  RunOk({FindTool("mcopy"), "-s", "-n", "-i", volume.string(), "::*", out.string()});
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(out)) {
    if (!entry.is_regular_file()) continue;
    const auto data = ReadFile(entry.path());
    files[fs::relative(entry.path(), out).generic_string()] = std::string(data.begin(), data.end());
  }
  return files;
}

}  // namespace testkit
