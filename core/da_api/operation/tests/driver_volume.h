// A volume file mounted with one of the engine's drivers and served to the
// movers as a Mounter, and a drive table with no drives: the movers run
// on image files of a temporary folder only.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/da_api/commit.h"
#include "core/da_api/context.h"
#include "core/da_api/da_api.h"
#include "core/da_api/merge_split.h"
#include "core/da_api/operation/mounter.h"
#include "core/da_api/operation/split_operation.h"
#include "core/fdisk/volumelock.h"
#include "core/file/filesys/extfs/extfs.h"
#include "core/file/filesys/fat.h"
#include "core/file/filesys/mount/mount.h"
#include "core/file/filesys/ntfs/ntfs_driver.h"
#include "properties/property_ids.h"
#include "testing/image_disk.h"
#include "testing/images.h"
#include "testing/scoped_env.h"
#include "testing/testkit.h"

namespace optest {

inline constexpr std::uint64_t kMiB = 1024 * 1024;

enum class DriverKind { kFat, kExt, kNtfs };

class DriverVolume : public parter_operation::Mounter {
 public:
  DriverVolume(const std::filesystem::path& volume, DriverKind kind, std::uint32_t cacheKey) {
    disk_ = std::make_unique<testkit::ImageDisk>(volume);
    switch (kind) {
      case DriverKind::kFat:
        driver_ = new FATDriver(disk_.get(), 0, disk_->SectorCount(), cacheKey);
        break;
      case DriverKind::kExt:
        driver_ = new extfs::ExtfsDriver(disk_.get(), 0, disk_->SectorCount(), cacheKey);
        break;
      case DriverKind::kNtfs:
        driver_ = new ntfs::NTFSDriver(disk_.get(), 0, disk_->SectorCount(), cacheKey, {}, nullptr, 0);
        break;
    }
    // The driver lives while one of its adapters does; this one keeps it
    // across the mover's Close calls.
    keep_.reset(driver_->OpenRootDirectory());
  }
  ~DriverVolume() override { Unmount(); }

  testkit::ImageDisk& Disk() { return *disk_; }

  // Free space reported to the movers in place of the volume's own figure.
  void ReportFree(std::optional<std::uint64_t> bytes) { reportedFree_ = bytes; }
  std::uint64_t GetFreeSpace() override {
    return reportedFree_ ? *reportedFree_ : Mounter::GetFreeSpace();
  }
  // Writes everything back and lets the driver go: the image is then whole
  // for the outside tools.
  // A flush the disk refuses is thrown, the driver let go all the same.
  void Unmount() {
    Close();
    if (!keep_) return;
    try {
      driver_->Flush();
    } catch (...) {
      keep_.reset();
      throw;
    }
    keep_.reset();
  }

 protected:
  i_dir* OpenRoot() override { return keep_ ? driver_->OpenRootDirectory() : nullptr; }

 private:
  std::unique_ptr<testkit::ImageDisk> disk_;
  FileSystemDriver* driver_ = nullptr;
  std::unique_ptr<i_dir> keep_;
  std::optional<std::uint64_t> reportedFree_;
};

// Errors the façade's error hook reported while `RecordFacadeError` was installed.
inline std::vector<Common::Error>& FacadeErrors() {
  static std::vector<Common::Error> errors;
  return errors;
}
inline std::uint32_t RecordFacadeError(std::uint32_t, std::uint32_t, std::uint32_t, const Common::Error& error) {
  FacadeErrors().push_back(error);
  return 0;
}

// Runs `body` as the façade's commit does: set calls act on the disks at once
// and errors go to `FacadeErrors`. The commit replays the journal entry by
// entry and stops at the first that leaves an error, so a good run leaves
// `lastError` empty. Volumes are unlocked and mounts released afterwards.
template <typename Body>
std::uint64_t CommitImmediately(Body body, Common::Error& lastError) {
  DaSetErrorHook(&RecordFacadeError);
  DaSetModes(DaCtx(), true, 0, true);
  DaCtx().tmp = false;
  const std::uint64_t result = body();
  lastError = DaGetLastError();
  DaSetModes(DaCtx(), false, 0, true);
  DaCtx().tmp = true;
  UnlockAllVolumes(7);
  FlushMountMap();
  return result;
}

// The journal's commit as the program runs it, with the operations of this
// folder behind the façade's merge and split commands; the commit's error.
inline Common::Error CommitJournal() {
  DaCommitOperations(nullptr);
  Common::Error committed = DaGetLastError();
  DaSetFileOperationFactory(nullptr);
  FlushMountMap();
  return committed;
}

// A split of partition `id` that moves `folder` and gives the partition
// `fraction` of the spare room.
inline std::unique_ptr<parter_operation::Split> NewSplit(std::uint64_t id, const char16_t* folder, float fraction) {
  DaSetProperty(DaProp::kId, id);
  auto split = std::make_unique<parter_operation::Split>(nullptr);
  split->AddPath(folder);
  split->SetFraction(fraction);
  return split;
}

// Both checks of such a split, then its commit with the blocks they gave, as
// the façade hands them on; the new partition's id. `commit` keeps the
// committed split.
inline std::uint64_t CheckAndCommitSplit(std::uint64_t id, const char16_t* folder, float fraction,
                                         std::unique_ptr<parter_operation::Split>& commit, Common::Error& lastError) {
  auto check = NewSplit(id, folder, fraction);
  const Common::Error first = check->Check(true);
  EXPECT_TRUE(first.IsOk()) << std::hex << first.GetCode();
  std::unique_ptr<std::uint8_t[]> params(check->GetParams());
  const Common::Error second = check->Check(false);
  EXPECT_TRUE(second.IsOk()) << std::hex << second.GetCode();
  std::unique_ptr<std::uint8_t[]> checked(check->GetCheckParams());
  check.reset();
  commit = NewSplit(id, folder, fraction);
  commit->SetResult(params.get());
  commit->SetCheckParams(checked.get());
  return CommitImmediately([&] { return commit->Commit(); }, lastError);
}

// Files chosen by a split or a move (those under GO/) are among `moved` and
// not among `left`; every other file is among `left` only; each byte for byte.
inline void ExpectChosenFilesMoved(const std::map<std::string, std::string>& left,
                                   const std::map<std::string, std::string>& moved,
                                   const std::map<std::string, std::string>& files) {
  for (const auto& [path, data] : files) {
    const bool chosen = path.rfind("GO/", 0) == 0;
    const auto& where = chosen ? moved : left;
    ASSERT_TRUE(where.count(path)) << path;
    EXPECT_TRUE(where.at(path) == data) << path;
    EXPECT_EQ((chosen ? left : moved).count(path), 0u) << path;
  }
}

// The table after a split: the kept partition at `first` and the new one
// right behind it, the two filling `area`, the MBR sound (sfdisk --verify).
inline void ExpectSplitTable(const std::filesystem::path& image, std::uint64_t first, std::uint64_t area,
                             testkit::TableDump& table) {
  table = testkit::ReadTable(image);
  ASSERT_EQ(table.partitions.size(), 2u);
  const auto& part = table.partitions[0];
  const auto& added = table.partitions[1];
  EXPECT_EQ(part.start, first);
  EXPECT_EQ(added.start, part.start + part.size);
  EXPECT_EQ(part.size + added.size, area);
  EXPECT_TRUE(testkit::VerifyMbr(image).ok);
}

// The same for a split on one disk image: the kept partition at `keptStart`,
// the added one at `addedStart`.
inline void ExpectSplitFiles(const std::filesystem::path& image, std::uint64_t keptStart, std::uint64_t addedStart,
                             const std::map<std::string, std::string>& files) {
  ExpectChosenFilesMoved(testkit::ReadAllFiles(image, keptStart), testkit::ReadAllFiles(image, addedStart), files);
}

// ntfsfix -n and ntfsresize --check both find the NTFS volume sound.
inline void ExpectNtfsSound(const std::filesystem::path& volume) {
  const testkit::RunResult fix = testkit::Run({testkit::FindTool("ntfsfix"), "-n", volume.string()});
  EXPECT_EQ(fix.exitCode, 0) << fix.out << fix.err;
  const testkit::Verdict check = testkit::CheckNtfs(volume);
  EXPECT_TRUE(check.ok) << check.output;
}

// The same for the NTFS partition at `start` of a disk image.
inline void ExpectNtfsSoundAt(const std::filesystem::path& image, std::uint64_t start, std::uint64_t sectors,
                              const std::filesystem::path& scratch) {
  const auto volume = scratch / "ntfs-part.vol";
  testkit::CopyOut(image, start * 512, sectors * 512, volume);
  ExpectNtfsSound(volume);
  std::filesystem::remove(volume);
}

// A FAT or NTFS partition of a disk image is sound by the checkers of its kind.
inline void ExpectPartitionSound(bool ntfs, const std::filesystem::path& image, std::uint64_t start,
                                 std::uint64_t sectors, const std::filesystem::path& scratch) {
  if (ntfs) {
    ExpectNtfsSoundAt(image, start, sectors, scratch);
    return;
  }
  const testkit::Verdict check = testkit::CheckFatAt(image, start, sectors, scratch);
  EXPECT_TRUE(check.ok) << check.output;
}

// CORVANE_DRIVES names an empty drive table for the lifetime of the object.
class NoDrives {
 public:
  NoDrives() : table_(dir_ / "drives.txt") {
    testkit::WriteFile(table_, std::string());
    env_ = std::make_unique<testkit::ScopedEnv>("CORVANE_DRIVES", table_.string());
  }

 private:
  testkit::TempDir dir_;
  std::filesystem::path table_;
  std::unique_ptr<testkit::ScopedEnv> env_;
};

}  // namespace optest
