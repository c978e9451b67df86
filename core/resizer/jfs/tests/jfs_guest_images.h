// The guest-made JFS images of testing/fixtures/linux_guest, a processor
// placed over an image, a resize through the resizer's operation, and what a
// call throws, for the JFS tests.
#pragma once

#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/resizer/generic/kinds.h"
#include "core/resizer/generic/operation.h"
#include "core/resizer/jfs/jfs_processor.h"
#include "testing/fixture_cache.h"
#include "testing/image_disk.h"
#include "testing/images.h"
#include "testing/resizer_records.h"
#include "testing/testkit.h"

namespace resizer::jfs_tests {

// What a call throws, as "0xCODE in Function:line", or "" when it throws
// nothing.
inline std::string Failure(const std::function<void()>& call) {
  try {
    call();
  } catch (const Common::Error& e) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%X in ", e.GetCode());
    return text + e.Head()->FunctionName() + ":" + std::to_string(e.Head()->line);
  }
  return "";
}

inline std::string CodeOf(const std::string& failure) { return failure.substr(0, failure.find(' ')); }
inline std::string Hex(Common::MessageId code) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", code);
  return text;
}

// fsck.jfs -n's exit code, a line break, and what it printed.
inline std::string FsckJfs(const std::filesystem::path& image) {
  const testkit::RunResult r = testkit::Run({testkit::FindTool("fsck.jfs"), "-n", image.string()});
  return std::to_string(r.exitCode) + "\n" + r.out + r.err;
}

// The guest-made images, unpacked once for the test program.
inline std::filesystem::path GuestImage(const std::string& name) {
  const std::filesystem::path folder = testkit::SharedFixture("guest", "7", [](const std::filesystem::path& dir) {
    for (const char* image : {"populated", "crash", "wide", "xattr", "bigdir"}) {
      const std::filesystem::path packed = testkit::SourceDir() / "testing/fixtures/linux_guest" / (std::string("jfs-") + image + ".img.xz");
      testkit::UnpackXzImage(packed, dir / (std::string(image) + ".img"));
    }
  });
  return folder / (name + ".img");
}

// A copy of guest image `name` in `dir` with random bytes (from `seed`) in
// its first 32 KiB, where a boot loader may live.
inline std::filesystem::path PreparedGuestImage(const std::filesystem::path& dir, const std::string& name,
                                                unsigned seed) {
  const std::filesystem::path image = dir / (name + "-source.img");
  testkit::CopyImage(GuestImage(name), image);
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> loader(0x8000);
  for (auto& b : loader) b = static_cast<std::uint8_t>(rng());
  testkit::WriteBytes(image, 0, loader.data(), loader.size());
  return image;
}

// A processor placed over the whole image, its superblock read.
struct Opened {
  explicit Opened(const std::filesystem::path& image) : disk(image) {
    processor.SetPlacement(&disk, 512, 0, std::filesystem::file_size(image) / 512, nullptr, 0);
    processor.ReadSuperblock();
  }
  testkit::ImageDisk disk;
  JFSProcessor processor;
};

// A copy, move or resize of a JFS through the resizer's operation: the
// source of `sectors` at sector `from` of `fromDisk`, the destination of
// `length` at `to` of `toDisk`. Read() reads the source's control
// structures; Resize() runs the operation; Run() does both and gives the
// first error.
struct JfsResizeCall {
  JfsResizeCall(Fdisk::SimpleDisk* fromDisk, std::uint64_t from, std::uint64_t sectors, Fdisk::SimpleDisk* toDisk,
                std::uint64_t to, std::uint64_t length)
      : source(testkit::PlaceRecord(fromDisk, from, sectors)), destination(testkit::PlaceRecord(toDisk, to, length)) {
    source.candidateKinds = 1u << kFSJFS;
    wanted.kind = kFSJFS;
  }
  [[nodiscard]] Common::Error Read() { return ReadControlStructures(source); }
  [[nodiscard]] Common::Error Resize(bool* dataChanged = nullptr) {
    return ResizePartition(destination, source, wanted, dataChanged);
  }
  [[nodiscard]] Common::Error Run(bool* dataChanged = nullptr) {
    Common::Error read = Read();
    if (read.HasError()) return read;
    return Resize(dataChanged);
  }

  PartitionParameters source, destination;
  TargetParameters wanted;
};

}  // namespace resizer::jfs_tests
