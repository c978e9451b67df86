// The ReiserFS images of the ReiserFS tests: volumes from mkreiserfs, the
// guest-made ones of testing/fixtures/linux_guest and what Debian's tools
// say of an image.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/resizer/reiserfs/fs_reis.h"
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
      const std::string out = testkit::RunOk({testkit::FindTool("xz"), "-dc", packed.string()});
      testkit::WriteFile(dir / (std::string(image) + ".img"), out.data(), out.size());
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
