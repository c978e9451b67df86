// The boot-restore step over the façade of an image USB disk: the restorer is
// called while the journal cursor stands at the journal's start, and the
// step leaves the journal, the selection and the disk as it found them.
#include <gtest/gtest.h>

#include "core/da_api/context.h"
#include "core/da_api/journal.h"
#include "core/da_api/tests/facade_fixture.h"
#include "processor/boot_restore.h"
#include "testing/facade_walk.h"
#include "testing/images.h"

namespace {

using namespace DaProp;

std::uint64_t Get(std::uint32_t n) { return DaGetProperty(n); }
std::uint64_t Set(std::uint32_t n, std::uint64_t v) { return DaSetProperty(n, v); }


struct Seen {
  int prepares = 0;
  bool atJournalStart = false;
  std::size_t journalLength = 0;
  Processor::BootRestoreLists lists;
  int restores = 0;
  Processor::BootRestoreLists restored;
} gSeen;

class Recorder : public Processor::BootRestorer {
 public:
  void PrepareRestore(const Processor::BootRestoreLists& lists) override {
    ++gSeen.prepares;
    gSeen.atJournalStart = DaJournal().CursorSet() && DaJournal().Cursor() == DaJournal().Begin();
    gSeen.journalLength = Get(kHistoryLen);
    gSeen.lists = lists;
  }
  void RestoreBootability(const Processor::BootRestoreLists& lists) override {
    ++gSeen.restores;
    gSeen.restored = lists;
  }
  void Finish(const Processor::BootRestoreLists&) override {}
};

class BootRestoreFacadeTest : public FacadeTest {
 protected:
  void SetUp() override {
    FacadeTest::SetUp();
    gSeen = Seen();
    Processor::InstallBootRestorerFactory([] { return std::unique_ptr<Processor::BootRestorer>(new Recorder); });
  }
  void TearDown() override {
    Processor::InstallBootRestorerFactory(nullptr);
    FacadeTest::TearDown();
  }
};

TEST_F(BootRestoreFacadeTest, PrepareShowsTheJournalsStartAndLeavesEverythingAsItWas) {
  const auto usb = dir_ / "usb.img";
  testkit::MakeSampleUsbDisk(usb, 64, 16, {{"A.TXT", "a"}});
  Drives("image " + usb.string() + " bus=usb\n");
  Start();
  const std::string before = testkit::Sha256File(usb);
  const auto walk = testkit::WalkUsbDisksByNumbers(Get, Set);
  ASSERT_EQ(walk.size(), 1u);
  const std::uint64_t rescue = testkit::FirstPartitionId(walk[0]);
  const std::uint64_t data = testkit::LastPartitionId(walk[0]);
  ASSERT_NE(rescue, 0u);
  ASSERT_NE(rescue, data);

  // A plan of three journal entries; then the rescue partition is selected
  // outside the journal, with sort settings of the caller's own.
  Set(kTmp, 0);
  Set(kOpMark, 1);
  Set(kId, data);
  Set(kOpMark, 2);
  Set(kTmp, 1);
  Set(kId, rescue);
  Set(kSortNumbers, 2);
  Set(kSortLetters, 3);
  const std::uint64_t computer = Get(kComputer), disk = Get(kCurDisk);
  ASSERT_EQ(Get(kHistoryLen), 3u);

  da_api_boot_restore_impl step;
  step.PrepareRestore();

  EXPECT_EQ(gSeen.prepares, 1);
  EXPECT_TRUE(gSeen.atJournalStart);
  EXPECT_EQ(gSeen.journalLength, 3u);
  // Nothing is queued yet on this façade: empty lists.
  EXPECT_TRUE(gSeen.lists.sourceComputers.empty());
  EXPECT_TRUE(gSeen.lists.targetComputers.empty());
  EXPECT_TRUE(gSeen.lists.replacedPartitions.empty());

  EXPECT_FALSE(DaJournal().CursorSet());  // back at the end
  EXPECT_EQ(Get(kHistoryLen), 3u);
  EXPECT_EQ(Get(kComputer), computer);
  EXPECT_EQ(Get(kCurDisk), disk);
  EXPECT_EQ(Get(kId), rescue);
  EXPECT_EQ(Get(kSortNumbers), 2u);
  EXPECT_EQ(Get(kSortLetters), 3u);
  EXPECT_EQ(Get(kTmp), 1u);
  EXPECT_EQ(Get(kStackLen), 0u);
  EXPECT_TRUE(DaGetLastError().IsOk());
  EXPECT_EQ(testkit::Sha256File(usb), before);
}

}  // namespace

namespace {

// Without a selected holder there is no first sector to save: the step saves
// and gives back only what it could save, and leaves the stack as it was.
TEST_F(BootRestoreFacadeTest, WithoutASelectedPartitionTheStackStaysBalanced) {
  const auto usb = dir_ / "usb.img";
  testkit::MakeSampleUsbDisk(usb, 64, 16, {{"A.TXT", "a"}});
  Drives("image " + usb.string() + " bus=usb\n");
  Start();
  Set(kTmp, 0);
  const std::uint64_t disk = Get(kCurDisk);
  ASSERT_EQ(Get(kHolder), 0u);
  da_api_boot_restore_impl step;
  step.PrepareRestore();
  EXPECT_EQ(gSeen.prepares, 1);
  EXPECT_TRUE(DaGetLastError().IsOk()) << std::hex << DaGetLastError().GetCode();
  EXPECT_EQ(Get(kStackLen), 0u);
  EXPECT_EQ(Get(kTmp), 0u);
  EXPECT_EQ(Get(kCurDisk), disk);
  EXPECT_EQ(Get(kHolder), 0u);
}

}  // namespace

namespace {

// A commit that only deletes a partition still writes its disk: the
// partitions behind it may be renumbered, so the restorer is given the
// disk's computer to repair after the commit (sfdisk shows the partition
// gone).
TEST_F(BootRestoreFacadeTest, ACommitThatOnlyDeletesListsItsComputer) {
  const auto usb = dir_ / "usb.img";
  testkit::MakeSampleUsbDisk(usb, 64, 16, {{"A.TXT", "a"}});
  Drives("image " + usb.string() + " bus=usb\n");
  Start();
  const auto walk = testkit::WalkUsbDisksByNumbers(Get, Set);
  ASSERT_EQ(walk.size(), 1u);
  const std::uint64_t data = testkit::LastPartitionId(walk[0]);
  Set(kTmp, 0);
  Set(kId, data);
  const std::uint64_t computer = Get(kComputer);
  Set(kDelete, 0);
  ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << DaGetLastError().GetCode();
  ASSERT_TRUE(DaCommitWithBootRestore().IsOk());

  EXPECT_EQ(testkit::ReadTable(usb).partitions.size(), 1u);
  ASSERT_EQ(gSeen.restores, 1);
  EXPECT_EQ(gSeen.restored.targetComputers, (std::vector<std::uint64_t>{computer}));
  EXPECT_EQ(gSeen.restored.sourceComputers, (std::vector<std::uint64_t>{computer}));
}

}  // namespace
