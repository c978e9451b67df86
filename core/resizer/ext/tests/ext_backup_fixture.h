// What the ext backup and restore tests share: one tree made into volumes of
// every layout the walk and the fix-up treat apart (block maps, extents,
// checksums with 4 KiB blocks, meta block groups), a visitor answering from a
// table of paths, and the backup and restore steps on image files.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/fdisk/ver2/snapshot_volume.h"
#include "core/fdisk/volume_w.h"
#include "core/resizer/ext/tests/ext_test_kinds.h"
#include "core/resizer/generic/fs_processor.h"
#include "core/resizer/generic/operation.h"
#include "core/resizer/library/file_filter.h"
#include "testing/ext_images.h"
#include "testing/image_disk.h"
#include "testing/images.h"
#include "testing/resizer_records.h"
#include "testing/scoped_env.h"
#include "testing/testkit.h"
#include "testing/windows_fixture.h"

namespace resizer::ext_tests {

// Answers from a table of paths; every other path gets `otherwise`.
class TableVisitor : public BackupFileFilter {
 public:
  TableVisitor(std::map<std::u16string, std::int32_t> answers, std::int32_t otherwise = kFilterKeepAndDescend)
      : answers_(std::move(answers)), otherwise_(otherwise) {}
  std::int32_t Filter(const char16_t* path) override {
    asked.emplace_back(path);
    const auto it = answers_.find(path);
    return it == answers_.end() ? otherwise_ : it->second;
  }
  std::vector<std::u16string> asked;

 private:
  std::map<std::u16string, std::int32_t> answers_;
  std::int32_t otherwise_;
};

// Files of keep/many, a folder of several blocks that e2fsck -D indexes.
inline constexpr int kManyFiles = 200;
inline std::string ManyName(int i) {
  std::string digits = std::to_string(i);
  return "keep/many/entry-with-a-longer-name-" + std::string(3 - digits.size(), '0') + digits;
}

// The tree every volume holds: big.bin needs indirect blocks (or an extent
// run), "hard" has a second name drop/hard2, keep/deep nests folders.
inline const std::map<std::string, std::string>& BackupTreeFiles() {
  static const std::map<std::string, std::string> files = [] {
    std::map<std::string, std::string> f = {
        {"keep/a.txt", "kept file\n"},      {"keep/big.bin", Pattern(300 * 1024, 1)},
        {"keep/hard", Pattern(5000, 2)},     {"keep/deep/d1/d2/f", Pattern(1500, 7)},
        {"drop/c.txt", Pattern(70000, 3)},   {"drop/sub/s.txt", Pattern(3000, 8)},
        {"maybe/x/y.txt", Pattern(2500, 4)}, {"maybe/x/n.txt", Pattern(2600, 5)},
        {"maybe2/z.txt", Pattern(2700, 6)},
    };
    for (int i = 0; i < kManyFiles; ++i) f[ManyName(i)] = std::to_string(i);
    return f;
  }();
  return files;
}

struct BackupVolume {
  const char* name;
  std::vector<std::string> options;
};

inline const std::vector<BackupVolume>& BackupVolumes() {
  static const std::vector<BackupVolume> volumes = {
      {"ext2", {"-t", "ext2", "-b", "1024"}},
      {"ext3", {"-t", "ext3", "-b", "1024", "-O", "^dir_index"}},
      {"ext4", {"-t", "ext4", "-b", "1024", "-O", "^metadata_csum"}},
      {"ext4-csum-4k", {"-t", "ext4", "-b", "4096", "-O", "metadata_csum"}},
      {"ext4-meta-bg", {"-t", "ext4", "-b", "1024", "-O", "meta_bg,^resize_inode", "-g", "1024"}},
  };
  return volumes;
}

class ExtBackupFixture : public ::testing::Test {
 protected:
  static constexpr std::uint64_t kVolumeBytes = 16ull << 20;

  static void SetUpTestSuite() {
    RegisterExtKinds();
    dir_ = new testkit::TempDir;
    const std::filesystem::path tree = dir_->path() / "tree";
    for (const auto& [name, data] : BackupTreeFiles()) WriteFile(tree / name, data);
    std::filesystem::create_hard_link(tree / "keep/hard", tree / "drop/hard2");
    for (const BackupVolume& v : BackupVolumes()) {
      testkit::MakeExt(Image(v), kVolumeBytes, v.options, tree);
      // Hashed indexes for the folders that take them (exit 1: optimised).
      const testkit::RunResult index = testkit::Run({"e2fsck", "-fyD", Image(v).string()});
      ASSERT_LE(index.exitCode, 1) << index.out << index.err;
      const testkit::Verdict check = testkit::CheckExt(Image(v));
      ASSERT_TRUE(check.ok) << v.name << check.output;
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::filesystem::path Image(const BackupVolume& v) { return dir_->path() / (std::string(v.name) + ".img"); }

  static std::unique_ptr<FSProcessor> Open(testkit::ImageDisk& disk) {
    PartitionParameters record = testkit::PlaceRecord(&disk, 0, kVolumeBytes / 512);
    record.candidateKinds = kExtKinds;
    return DetectSourceFSProcessor(record);
  }

  // The backup: the used-block bitmap, after a walk with `visitor` (start
  // text "7") when given, and the filter bitmap the walk leaves. Its restore
  // runs the fix-up, so the bitmap leaves out what the fix-up rebuilds.
  static void Backup(const std::filesystem::path& image, BackupFileFilter* visitor, Bitmap& blocks, Bitmap& filter) {
    testkit::ImageDisk disk(image);
    std::unique_ptr<FSProcessor> p = Open(disk);
    p->SetKeepRebuildableBlocks(false);
    if (visitor) {
      p->TraverseDirectoryTree(visitor, u"7", false);
      FileFilterArg arg{&filter};
      p->GetFilterBitmap(&arg);
    }
    p->GetBitmap(blocks);
  }

  // A zeroed image holding only the bitmap's blocks of `image`.
  static std::filesystem::path CopyBlocks(const std::filesystem::path& image, const Bitmap& blocks) {
    const std::uint32_t bs = testkit::ExtBlockSize(image);
    const std::filesystem::path restored = dir_->path() / "restored.img";
    std::filesystem::remove(restored);
    testkit::MakeSparseFile(restored, kVolumeBytes);
    for (std::uint32_t b = 0; b < blocks.BitCount(); ++b) {
      if (!blocks.IsSet(b)) continue;
      const std::vector<std::uint8_t> bytes = testkit::ReadBytes(image, std::uint64_t{b} * bs, bs);
      testkit::WriteBytes(restored, std::uint64_t{b} * bs, bytes.data(), bytes.size());
    }
    return restored;
  }

  // CopyBlocks, then the fix-up (with the filter when given).
  static std::filesystem::path Restore(const std::filesystem::path& image, const Bitmap& blocks, Bitmap* filter,
                                       const TargetParameters& target = {}) {
    const std::filesystem::path restored = CopyBlocks(image, blocks);
    testkit::ImageDisk disk(restored);
    std::unique_ptr<FSProcessor> p = Open(disk);
    FileFilterArg arg{filter};
    if (filter) p->SetFileFilterBitmap(&arg);
    p->FixAfterRestore(target);
    return restored;
  }

  testkit::ScopedEnv drives_{"CORVANE_DRIVES", "none"};
  static inline testkit::TempDir* dir_ = nullptr;
};

// An ext volume in the only partition of a USB disk image that the Windows
// disk model loads through the drive table, for tests through the disk
// access library's snapshots.
class ExtOnAUsbDisk : public WindowsModelTest {
 protected:
  static constexpr std::uint64_t kFirstSector = 2048;

  // Copies `volume` into the partition and loads the disk; the partition's
  // volume handler.
  win_vol_handler* Place(const std::filesystem::path& volume) {
    RegisterExtKinds();
    image_ = dir_.path() / "usb.img";
    const std::uint64_t sectors = std::filesystem::file_size(volume) / 512;
    testkit::MakeSparseFile(image_, (kFirstSector + sectors) * 512 + testkit::kMiB);
    testkit::WriteMbrTable(image_, {{kFirstSector, sectors, "83"}});
    const std::vector<std::uint8_t> bytes = testkit::ReadFile(volume);
    testkit::WriteBytes(image_, kFirstSector * 512, bytes.data(), bytes.size());
    Table("image " + image_.string() + " bus=usb\n");
    LocalComputerWithWindowsImpl* computer = Load();
    if (!computer) return nullptr;
    const std::vector<holder*> parts = Partitions(computer->FirstDisk());
    return parts.size() == 1 ? dynamic_cast<win_vol_handler*>(parts[0]->VolHandler()) : nullptr;
  }

  std::filesystem::path image_;
};

}  // namespace resizer::ext_tests
