// Locking the volumes of a disk: disk shares first, unlock on failure, progress.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "core/fdisk/engine.h"
#include "core/fdisk/volume.h"
#include "core/fdisk/volumelock.h"
#include "core/fdisk/walker.h"
#include "testing/image_disk.h"
#include "testing/images.h"
#include "testing/testkit.h"

namespace {

// The handle is not 0, so SmartLock really tries the platform lock. Whether that works is fixed at
// construction, and unlocks counts what is given back.
class PlatformVolume : public vol_handler {
 public:
  explicit PlatformVolume(bool fails) : fails_(fails) {}
  std::uint64_t GetLibraryHandle() override { return 1; }
  Common::Error VolLockFull() override {
    return fails_ ? Common::Error(CORVANE_HERE, 0x100555, u"in use") : Common::Error();
  }
  Common::Error VolUnlock() override {
    ++unlocks;
    return {};
  }
  int unlocks = 0;

 private:
  bool fails_;
};

// A disk that counts its platform locks.
class CountingDisk : public testkit::ImagePlainDisk {
 public:
  using testkit::ImagePlainDisk::ImagePlainDisk;
  // Does no real locking. The test compares the two counters to see whether each lock on the drive
  // was matched by an unlock.
  Common::Error LockDrive(const char16_t*, bool) override {
    ++locks;
    return {};
  }
  Common::Error UnlockDrive() override {
    ++unlocks;
    return {};
  }
  int locks = 0;
  int unlocks = 0;
};

std::vector<std::array<std::uint32_t, 4>> g_progress;
// The hook is a plain function without a context argument, so the calls are gathered in a global
// that the test clears first.
void Record(std::uint32_t id, std::uint32_t done, std::uint32_t total, int start) {
  g_progress.push_back({id, done, total, static_cast<std::uint32_t>(start)});
}

TEST(VolumeLocks, FailureOfTheThirdPartitionUnlocksTheFirstTwo) {
  testkit::TempDir dir;
  const auto image = dir / "disk.img";
  testkit::MakeSparseFile(image, 64 * testkit::kMiB);
  std::vector<std::string> argv = {testkit::FindTool("sgdisk"), "-o"};
  for (int i = 1; i <= 5; ++i) argv.push_back("-n" + std::to_string(i) + ":0:+4M");
  argv.push_back(image.string());
  testkit::RunOk(argv);
  CountingDisk disk(image);
  WalkDisk(&disk, kWalkBuildList | kWalkUpdateRecord);
  std::vector<PlatformVolume*> volumes;
  for (holder* h = disk.CurrentHolders().first; h; h = h->Next()) {
    if (!h->OccupiesSpace()) continue;
    // The size is read before the push below, so 2 means the third volume: two can be locked and
    // must be undone, and two more come after the failure.
    auto* v = new PlatformVolume(volumes.size() == 2);
    volumes.push_back(v);
    // The holder takes over the only reference. The pointers in volumes are borrowed and must not
    // be released by the test.
    h->SetVolHandler(v);
  }
  ASSERT_EQ(volumes.size(), 5u);
  // The GPT area holder carries a plain volume as well: six volumes, none locked.
  const std::uint32_t total = CountUnlockedVolumes(&disk);
  EXPECT_EQ(total, 6u);
  g_progress.clear();
  SetLockProgressHook(Record);
  const bool ok = LockVolumesOfDisk(&disk, 1, nullptr, false, nullptr, nullptr);
  // Removed before the checks, so that no later locking adds to the record.
  SetLockProgressHook(nullptr);
  EXPECT_FALSE(ok);
  for (PlatformVolume* v : volumes) EXPECT_EQ(v->LockState(), 0u);
  EXPECT_EQ(volumes[0]->unlocks, 1);
  EXPECT_EQ(volumes[1]->unlocks, 1);
  ASSERT_GE(g_progress.size(), 2u);
  const std::array<std::uint32_t, 4> third = g_progress[2];
  // The third entry reports two volumes done, so progress is told before the lock is tried and
  // counts the finished ones.
  EXPECT_EQ(third[1], 2u);
  EXPECT_EQ(third[2], total);
  // The closing entry shows all volumes done even though locking failed, so whoever displays the
  // progress gets an end in either case.
  EXPECT_EQ(g_progress.back(), (std::array<std::uint32_t, 4>{0, total, total, 0}));
  // The disk's share went back once no volume was locked any more.
  EXPECT_EQ(disk.locks, disk.unlocks);
  EXPECT_FALSE(disk.IsLocked());
}

// Without a volume handler the request succeeds and leaves the state at 2, with no lock on the
// drive. Once a handler is set, the same request locks the volume and keeps a share of the disk
// until the volume is unlocked.
TEST(VolumeLocks, HolderWithoutVolumeTouchesNoDiskLock) {
  testkit::TempDir dir;
  const auto image = dir / "disk.img";
  testkit::MakeSparseFile(image, 16 * testkit::kMiB);
  // The table has one partition of 4 MiB, so there is a partition for the loop below to find.
  testkit::RunOk({testkit::FindTool("sfdisk"), "-q", image.string()}, "label: dos\n,4M,7\n");
  CountingDisk disk(image);
  WalkDisk(&disk, kWalkBuildList | kWalkUpdateRecord);
  holder* partition = nullptr;
  for (holder* h = disk.CurrentHolders().first; h; h = h->Next()) {
    if (h->OccupiesSpace()) partition = h;
  }
  ASSERT_NE(partition, nullptr);
  EXPECT_TRUE(partition->LockVolume(1, true));
  EXPECT_EQ(disk.locks, 0);
  EXPECT_EQ(partition->GetVolumeLockState(), 2u);
  auto* v = new PlatformVolume(false);
  partition->SetVolHandler(v);
  EXPECT_TRUE(partition->LockVolume(1, true));
  EXPECT_TRUE(partition->IsVolumeLocked());
  EXPECT_TRUE(disk.IsLocked());  // kept while the volume is locked
  partition->UnlockVolume(1);
  EXPECT_FALSE(disk.IsLocked());
  EXPECT_EQ(v->unlocks, 1);
}

}  // namespace
