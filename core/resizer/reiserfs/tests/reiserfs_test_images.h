// The ReiserFS images of the ReiserFS tests: volumes from mkreiserfs, the
// guest-made ones of testing/fixtures/linux_guest and what Debian's tools
// say of an image.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/resizer/reiserfs/fs_reis.h"
#include "core/codec/reiserfs/reiserfs_codec.h"
#include "testing/fixture_cache.h"
#include "testing/image_disk.h"
#include "testing/images.h"
#include "testing/testkit.h"

namespace resizer::reiserfs_tests {

inline constexpr std::uint64_t kMiB = 1024 * 1024;
inline constexpr std::uint64_t kVolumeBytes = 40 * kMiB;

// mkreiserfs images shared by a test program: "v36" (format 3.6 with a label
// and a UUID), "v35" (format 3.5) and "small-journal" (a journal of 513
// blocks, which mkreiserfs marks as non-standard), 40 MiB each.
inline std::filesystem::path MkfsImage(const std::string& name) {
  const std::filesystem::path folder = testkit::SharedFixture("mkreiserfs", "1", [](const std::filesystem::path& dir) {
    const struct {
      const char* file;
      std::vector<std::string> options;
    } made[] = {{"v36", {"-l", "RLABEL", "-u", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"}},
                {"v35", {"--format", "3.5"}},
                {"small-journal", {"-s", "513"}}};
    for (const auto& [file, options] : made) {
      const std::filesystem::path image = dir / (std::string(file) + ".img");
      testkit::MakeSparseFile(image, kVolumeBytes);
      std::vector<std::string> argv = {testkit::FindTool("mkreiserfs"), "-q", "-f"};
      argv.insert(argv.end(), options.begin(), options.end());
      argv.push_back(image.string());
      testkit::RunOk(argv);
    }
  });
  return folder / (name + ".img");
}

// The guest-made images ("populated", "crash"), unpacked once.
inline std::filesystem::path GuestImage(const std::string& name) {
  const std::filesystem::path folder = testkit::SharedFixture("reiserfs-guest", "1", [](const std::filesystem::path& dir) {
    for (const char* image : {"populated", "crash"}) {
      const std::filesystem::path packed =
          testkit::SourceDir() / "testing/fixtures/linux_guest" / (std::string("reiserfs-") + image + ".img.xz");
      testkit::UnpackXzImage(packed, dir / (std::string(image) + ".img"));
    }
  });
  return folder / (name + ".img");
}

// reiserfsck --check on an image (it replays a journal first, into the
// image): its exit code and what it printed on both streams.
inline testkit::RunResult Check(const std::filesystem::path& image) {
  testkit::RunResult run = testkit::Run({testkit::FindTool("reiserfsck"), "--check", image.string()}, "Yes\n");
  run.out += run.err;
  return run;
}

// A number that debugreiserfs prints after `label` and a colon.
inline std::uint64_t DebugField(const std::filesystem::path& image, const std::string& label) {
  const std::string out = testkit::Run({testkit::FindTool("debugreiserfs"), image.string()}).out;
  const std::size_t at = out.find(label);
  if (at == std::string::npos) return ~std::uint64_t{0};
  const std::size_t colon = out.find(':', at + label.size());
  return std::stoull(out.substr(colon + 1));
}

inline std::string DebugText(const std::filesystem::path& image, const std::string& label) {
  const std::string out = testkit::Run({testkit::FindTool("debugreiserfs"), image.string()}).out;
  const std::size_t at = out.find(label);
  if (at == std::string::npos) return "?";
  const std::size_t end = out.find('\n', at);
  std::string value = out.substr(at + label.size(), end - at - label.size());
  while (!value.empty() && value.front() == ' ') value.erase(0, 1);
  return value;
}

inline const char* kFreeLabel = "Free blocks (count of blocks - used [journal, bitmaps, data, reserved] blocks)";

inline constexpr std::uint64_t kBlock = 4096;

// What debugreiserfs -d prints of a tree: its nodes (block, leaf or not,
// whether a leaf holds an indirect item) and a count per file type of its
// stat data ('-', 'd', 'l', 'b', 'c', 's', 'p'), the regular files' bytes
// and their extra links.
struct DebugTree {
  struct Node {
    std::uint32_t block;
    bool leaf;
    bool indirect;
  };
  std::vector<Node> nodes;
  std::map<char, std::uint64_t> types;
  std::uint64_t fileBytes = 0;
  std::uint64_t extraLinks = 0;
};

inline DebugTree ReadDebugTree(const std::filesystem::path& image) {
  DebugTree tree;
  std::istringstream lines(testkit::Run({testkit::FindTool("debugreiserfs"), "-d", image.string()}).out);
  std::string line;
  while (std::getline(lines, line)) {
    for (const char* kind : {"LEAF NODE (", "INTERNAL NODE ("}) {
      if (line.rfind(kind, 0) == 0)
        tree.nodes.push_back({static_cast<std::uint32_t>(std::stoul(line.substr(std::strlen(kind)))), kind[0] == 'L', false});
    }
    if (line.find(" IND (1), len") != std::string::npos && !tree.nodes.empty()) tree.nodes.back().indirect = true;
    const std::size_t mode = line.find("SD), mode ");
    if (mode == std::string::npos) continue;
    const char type = line[mode + 10];
    ++tree.types[type];
    if (type != '-') continue;
    tree.fileBytes += std::stoull(line.substr(line.find("size ") + 5));
    const std::uint64_t links = std::stoull(line.substr(line.find("nlink ") + 6));
    if (links > 1) tree.extraLinks += links - 1;
  }
  return tree;
}

// Reads the record of `View` (a codec view) at byte `at` of `image`, lets
// `change` set its fields and writes it back.
template <class View, class Change>
void PatchRecord(const std::filesystem::path& image, std::uint64_t at, Change change) {
  std::vector<std::uint8_t> bytes = testkit::ReadBytes(image, at, View::kSize);
  change(Codec::ViewOver<View>(bytes.data()));
  testkit::WriteBytes(image, at, bytes.data(), bytes.size());
}
// What `read` takes from the record of `View` at byte `at` of `image`.
template <class View, class Read>
auto PeekRecord(const std::filesystem::path& image, std::uint64_t at, Read read) {
  const std::vector<std::uint8_t> bytes = testkit::ReadBytes(image, at, View::kSize);
  return read(Codec::ViewOver<View>(bytes.data()));
}
// The block an indirect pointer at byte `at` names, and setting it.
inline std::uint32_t PointedBlock(const std::filesystem::path& image, std::uint64_t at) {
  return PeekRecord<Codec::Reiserfs::ConstIndirectPointerView>(image, at, [](auto p) { return p.Block(); });
}
inline void SetPointedBlock(const std::filesystem::path& image, std::uint64_t at, std::uint32_t block) {
  PatchRecord<Codec::Reiserfs::IndirectPointerView>(image, at, [block](auto p) { p.SetBlock(block); });
}

// The first pointer of the first indirect item of a leaf.
inline std::uint64_t IndirectPointerAt(const std::filesystem::path& image, std::uint32_t leaf) {
  const std::vector<std::uint8_t> node = testkit::ReadBytes(image, leaf * kBlock, kBlock);
  namespace R = Codec::Reiserfs;
  const std::uint32_t items = Codec::ViewOver<R::ConstBlockHeadView>(node.data()).ItemCount();
  for (std::uint32_t i = 0; i < items; ++i) {
    const std::uint8_t* at = node.data() + R::kBlockHeadSize + R::kItemHeadSize * i;
    const auto ih = Codec::ViewOver<R::ConstItemHeadView>(at);
    if (ih.Version() == 1 &&
        R::DecodeKey(std::span<const std::uint8_t, R::kKeySize>(at, R::kKeySize), true).type == R::ItemType::kIndirect)
      return leaf * kBlock + ih.Location();
  }
  return 0;
}
inline std::uint32_t LeafWithIndirect(const DebugTree& tree) {
  for (const auto& n : tree.nodes)
    if (n.leaf && n.indirect) return n.block;
  return 0;
}
// The highest block the bitmap (one block at 17) leaves free.
inline std::uint32_t FreeBlock(const std::filesystem::path& image) {
  const std::vector<std::uint8_t> bits = testkit::ReadBytes(image, 17 * kBlock, kBlock);
  for (std::uint32_t b = 10239; b > 0; --b)
    if ((bits[b / 8] & (1u << (b % 8))) == 0) return b;
  return 0;
}

// The guest's shell function `list IMAGE`: the md5 sums of every file of the
// volume mounted read-only, then its listing (numeric owners).
inline constexpr const char* kGuestList = R"(set -e
list() {
  mount -t reiserfs -o ro $1 /mnt
  cd /mnt && find . -type f | sort | xargs md5sum && ls -lnR . && cd /
  umount /mnt
}
)";

// A processor placed over the whole image, its superblock read.
struct Opened {
  explicit Opened(const std::filesystem::path& image) : disk(image) {
    processor.SetPlacement(&disk, 512, 0, std::filesystem::file_size(image) / 512, nullptr, 0);
    processor.ReadSuperblock();
  }
  testkit::ImageDisk disk;
  ReiserFSProcessor processor;
};

}  // namespace resizer::reiserfs_tests
