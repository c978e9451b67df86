// The XFS volumes the driver's tests read: one source tree (files of every
// size class, links, device nodes, and directories sized to land in each
// directory form) written as a protofile, and the volumes mkfs.xfs makes
// from it once per build; a driver mounted on a volume file.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/common/text_convert.h"
#include "core/file/dir.h"
#include "core/file/filesys/xfs/xfs.h"
#include "testing/driver_reads.h"
#include "testing/fixture_cache.h"
#include "testing/image_disk.h"
#include "testing/scoped_env.h"
#include "testing/testkit.h"
#include "testing/xfs_images.h"

namespace xfs_fixture {

namespace fs = std::filesystem;
using testkit::Pattern;
using testkit::ReadAll;
using testkit::Wide;



// Entry counts that put a directory into each form on 4 KiB directory
// blocks: short form, one block, leaf, node, and a B+tree data fork.
inline constexpr int kShortEntries = 4, kBlockEntries = 40, kLeafEntries = 300, kNodeEntries = 2500;
inline constexpr int kBTreeEntries = 30000;
inline const std::string kRemoteLink = std::string(500, 'r') + "/target";
inline const std::string kLongestLink = std::string(1024, 'm');

// Writes the source files under `folder` and returns the tree.
inline testkit::XfsProtoEntry MakeSourceTree(const fs::path& folder) {
  using E = testkit::XfsProtoEntry;
  fs::create_directories(folder);
  auto file = [&](const std::string& name, const std::string& data, std::uint32_t mode = 0644) {
    const fs::path p = folder / ("src-" + name);
    testkit::WriteFile(p, data);
    E e{name, '-', mode};
    e.source = p.string();
    return e;
  };
  E root{"", 'd', 0755};
  root.children.push_back(file("small.txt", "hello\n"));
  root.children.push_back(file("full.bin", Pattern(10000, 1), 0600));
  root.children.push_back(file("big.bin", Pattern(3 * 1024 * 1024 + 7, 2)));
  root.children.push_back(file("empty", ""));
  root.children.push_back(file("caf\xC3\xA9.txt", "non-ascii name"));
  root.children.back().uid = 1000;
  root.children.back().gid = 100;
  root.children.push_back(E{"local-link", 'l', 0777, 0, 0, "small.txt"});
  root.children.push_back(E{"remote-link", 'l', 0777, 0, 0, kRemoteLink});
  root.children.push_back(E{"longest-link", 'l', 0777, 0, 0, kLongestLink});
  root.children.push_back(E{"chr", 'c', 0620, 0, 5, "", 4, 5});
  root.children.push_back(E{"blk", 'b', 0660, 0, 6, "", 259, 70000});
  root.children.push_back(E{"fifo", 'p', 0600});
  E deep{"deep", 'd', 0750, 7, 8};
  E leaf{"leaf.txt", '-', 0644};
  leaf.source = (folder / "src-small.txt").string();
  deep.children.push_back(E{"a", 'd', 0755, 0, 0, "", 0, 0, {E{"b", 'd', 0755, 0, 0, "", 0, 0, {leaf}}}});
  root.children.push_back(deep);
  const std::string empty = (folder / "src-empty").string();
  auto sized = [&](const std::string& name, int count) {
    E dir{name, 'd', 0755};
    for (int i = 0; i < count; ++i) {
      E e{"entry-" + std::to_string(i), '-', 0644};
      e.source = i == 7 ? (folder / "src-full.bin").string() : empty;
      dir.children.push_back(e);
    }
    return dir;
  };
  root.children.push_back(sized("shortform", kShortEntries));
  root.children.push_back(sized("block", kBlockEntries));
  root.children.push_back(sized("leaf", kLeafEntries));
  root.children.push_back(sized("node", kNodeEntries));
  root.children.push_back(sized("btree", kBTreeEntries));
  return root;
}

struct Volume {
  std::string name;
  std::vector<std::string> options;
};

inline void PrintTo(const Volume& v, std::ostream* os) { *os << v.name; }

inline const std::vector<Volume>& Volumes() {
  static const std::vector<Volume> volumes = {
      {"v5", {"-m", "crc=1,bigtime=0", "-L", "corvane-v5"}},
      {"v4", {"-m", "crc=0", "-L", "corvane-v4"}},
      {"v5_1k_blocks", {"-m", "crc=1,bigtime=0", "-b", "size=1024", "-n", "size=4096"}},
      {"v4_8k_dirblocks", {"-m", "crc=0", "-n", "size=8192", "-i", "size=512"}},
  };
  return volumes;
}

inline constexpr std::uint64_t kVolumeBytes = 320ull << 20;

// The folder that holds "src-*" sources and one image per entry of Volumes().
inline fs::path Images() {
  return testkit::SharedFixture("xfs-tree", "1", [](const fs::path& folder) {
    const testkit::XfsProtoEntry root = MakeSourceTree(folder);
    const fs::path proto = folder / "tree.proto";
    testkit::WriteFile(proto, testkit::XfsProtoText(root));
    for (const Volume& v : Volumes()) testkit::MakeXfs(folder / (v.name + ".img"), kVolumeBytes, v.options, proto);
  });
}

// The driver on a volume file; it lives while the root adapter does. The
// drive table names the image, so nothing else is ever opened.
struct XfsMount {
  explicit XfsMount(const fs::path& volume, std::uint32_t sectorSize = 512, std::uint32_t cacheKey = 480)
      : drives(DriveTable(scratch.path(), volume)), env("CORVANE_DRIVES", drives.string()) {
    disk = std::make_unique<testkit::ImageDisk>(volume, sectorSize);
    driver = new xfs::XFSDriver(disk.get(), 0, disk->SectorCount(), cacheKey);
    root.reset(driver->OpenRootDirectory());
  }
  ~XfsMount() { root.reset(); }
  i_dir& Root() { return *root; }
  static fs::path DriveTable(const fs::path& folder, const fs::path& volume) {
    const fs::path table = folder / "drives.txt";
    testkit::WriteFile(table, "image " + volume.string() + "\n");
    return table;
  }

  testkit::TempDir scratch;
  fs::path drives;
  testkit::ScopedEnv env;
  std::unique_ptr<testkit::ImageDisk> disk;
  xfs::XFSDriver* driver = nullptr;  // owned by its references
  std::unique_ptr<i_dir> root;
};

}  // namespace xfs_fixture
