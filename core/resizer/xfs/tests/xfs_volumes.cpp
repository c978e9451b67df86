/*
 * Formats small XFS volumes and reports their used blocks by partclone.xfs. A volume with files
 * gets them at format time: sample files are written to the host first, then a prototype text
 * naming them goes to the formatter, so nothing is mounted. The shared sample volume is made the
 * same way.
 */
#include "core/resizer/xfs/tests/xfs_volumes.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "testing/fixture_cache.h"
#include "testing/images.h"
#include "testing/scoped_env.h"
#include "testing/testkit.h"
#include "testing/xfs_images.h"

namespace resizer::xfs_test {

namespace fs = std::filesystem;

void MakeSmallXfs(const fs::path& volume, std::uint64_t bytes, const std::vector<std::string>& options,
                  bool withFiles) {
  // These have to be named objects: they live until the function returns and so cover both MakeXfs
  // calls.
  testkit::ScopedEnv dir("TEST_DIR", "/nonexistent");
  testkit::ScopedEnv dev("TEST_DEV", "/nonexistent");
  testkit::ScopedEnv qa("QA_CHECK_FS", "1");
  if (!withFiles) {
    testkit::MakeXfs(volume, bytes, options);
    return;
  }
  // The name comes from the volume's, so v.xfs gets v.xfs.files and volumes in one folder keep
  // apart.
  const fs::path files = volume.parent_path() / (volume.filename().string() + ".files");
  fs::create_directories(files);
  testkit::XfsProtoEntry root;
  root.type = 'd';
  std::size_t i = 0;
  for (int d = 0; d < 3; ++d) {
    testkit::XfsProtoEntry folder;
    folder.name = "d" + std::to_string(d);
    folder.type = 'd';
    folder.mode = 0755;
    root.children.push_back(folder);
  }
  // The folders were copied into root, so files are added through root.children, in turn: files 0,
  // 3 and 6 go to d0. The 3 has to equal the number of folders made above.
  for (const auto& [name, contents] : testkit::SampleFiles(40, 120000)) {
    const fs::path host = files / name;
    testkit::WriteFile(host, contents);
    testkit::XfsProtoEntry file;
    file.name = name;
    file.source = host.string();
    root.children[i++ % 3].children.push_back(file);
  }
  const fs::path proto = volume.parent_path() / (volume.filename().string() + ".proto");
  testkit::WriteFile(proto, testkit::XfsProtoText(root));
  testkit::MakeXfs(volume, bytes, options, proto);
}

fs::path SampleVolume() {
  return testkit::SharedFixture("xfs-resizer", "2", [](const fs::path& dir) {
           MakeSmallXfs(dir / "volume.xfs", kVolumeBytes, {"-L", "SAMPLE"}, true);
         }) /
         "volume.xfs";
}

std::vector<bool> PartcloneUsedBlocks(const fs::path& volume, std::uint32_t blockSize, std::uint32_t blocks) {
  return testkit::PartcloneUsedBlocks("partclone.xfs", volume, blockSize, blocks);
}

}  // namespace resizer::xfs_test
