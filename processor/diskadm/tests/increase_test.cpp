// The increase operation over the façade of image USB disks: what its plan
// leaves in the journal, what it refuses to plan, and what UndoPlan and a
// failed commit leave behind.
#include "processor/diskadm/increase.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "core/da_api/context.h"
#include "core/da_api/journal.h"
#include "core/da_api/layout.h"
#include "core/da_api/tests/facade_fixture.h"
#include "processor/diskadm/holder.h"
#include "testing/facade_walk.h"
#include "testing/images.h"

namespace {

using namespace DaProp;
using DaProcessor::Holder;
using DaProcessor::SizeOperation;
using Processor::Ref;

std::uint64_t Get(std::uint32_t n) { return DaGetProperty(n); }
std::uint64_t Set(std::uint32_t n, std::uint64_t v) { return DaSetProperty(n, v); }
std::string Sha(const std::filesystem::path& p) { return testkit::Sha256File(p); }

// The journal's entries in effect (before the cursor), as (number, value).
std::vector<std::pair<std::uint32_t, std::uint64_t>> Journal() {
  std::vector<std::pair<std::uint32_t, std::uint64_t>> out;
  DaChangeJournal& journal = DaJournal();
  for (auto it = journal.Begin(); it != journal.Cursor(); ++it) out.emplace_back(it->number, it->value);
  return out;
}

class IncreaseTest : public FacadeTest {
 protected:
  void TearDown() override {
    op_.reset();
    Processor::ShutdownSingletons();
    Processor::ReopenSingletonsForTest();
    FacadeTest::TearDown();
  }

  // A USB disk of `diskMiB`: the rescue (16 MiB) at 1 MiB, then a gap of
  // `gapMiB`, then an NTFS donor to the end. The plan does not look at the
  // rescue's file system beyond its size limits; NTFS serves for both.
  void MakeDisk(std::uint64_t diskMiB, std::uint64_t gapMiB) {
    image_ = dir_ / "usb.img";
    testkit::MakeSparseFile(image_, diskMiB * testkit::kMiB);
    const std::uint64_t rescue = 16 * testkit::kMiB / 512;
    const std::uint64_t donorStart = 2048 + rescue + gapMiB * testkit::kMiB / 512;
    testkit::WriteMbrTable(image_, {{2048, rescue, "7", "", true}, {donorStart, 0, "7"}});
    testkit::TempDir scratch;
    testkit::MakeNtfs(scratch / "rescue", rescue * 512, "CORVANE PX", 2048);
    testkit::CopyInto(image_, 2048 * 512, scratch / "rescue");
    const auto table = testkit::ReadTable(image_);
    testkit::MakeNtfs(scratch / "donor", table.partitions[1].size * 512, "DATA", donorStart);
    testkit::CopyInto(image_, donorStart * 512, scratch / "donor");
    Drives("image " + image_.string() + " bus=usb\n");
    Start();
    walked_ = testkit::WalkUsbDisksByNumbers(Get, Set);
    ASSERT_EQ(walked_.size(), 1u);
  }

  // The operation with the rescue as target and the donor as source.
  void MakeOperation(std::uint64_t wantedBytes) {
    op_ = DaProcessor::CreateIncreaseOperation();
    ASSERT_TRUE(op_);
    ASSERT_TRUE(op_->LoadDisks());
    Set(kId, testkit::FirstPartitionId(walked_[0]));
    Ref<Holder> rescue = DaProcessor::CreateHolderForSelection();
    ASSERT_TRUE(op_->SetTarget(rescue.get()));
    Set(kId, testkit::LastPartitionId(walked_[0]));
    Ref<Holder> donor = DaProcessor::CreateHolderForSelection();
    ASSERT_TRUE(op_->AddSource(donor.get()));
    op_->SetSize(wantedBytes);
  }

  std::filesystem::path image_;
  std::vector<testkit::WalkedDisk> walked_;
  Ref<SizeOperation> op_;
};

// Plans that cannot be made leave no edit behind: a size the donor cannot
// give, a disk another program holds, no wanted size.
TEST_F(IncreaseTest, APlanThatCannotBeMadeLeavesTheJournalAsItWas) {
  MakeDisk(128, 0);
  struct Case {
    const char* name;
    std::uint64_t wanted;
    bool lockImage;
  } cases[] = {{"unreachable", 25ull << 30, false}, {"locked", 48 * testkit::kMiB, true}, {"no size", 0, false}};
  const std::string before = Sha(image_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeOperation(c.wanted);
    const auto journal = Journal();
    int fd = -1;
    if (c.lockImage) {
      fd = ::open(image_.c_str(), O_RDONLY);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    }
    EXPECT_FALSE(op_->Prepare(nullptr));
    if (fd >= 0) {
      ::flock(fd, LOCK_UN);
      ::close(fd);
    }
    // At most the flush of pending parameters that precedes the plan's mark.
    auto now = Journal();
    ASSERT_GE(now.size(), journal.size());
    EXPECT_TRUE(std::equal(journal.begin(), journal.end(), now.begin()));
    for (auto it = now.begin() + static_cast<std::ptrdiff_t>(journal.size()); it != now.end(); ++it)
      EXPECT_EQ(it->first, kFlush) << it->second;
    (void)op_->Finish();
    op_.reset();
  }
  EXPECT_EQ(Sha(image_), before);
}

// With free space behind the rescue, the plan grows the rescue into it and
// leaves the donor where it is; behind the plan's mark the journal holds only
// selections, parameter initialisations, the final edits and locks. UndoPlan
// puts the layout back and leaves nothing to redo.
TEST_F(IncreaseTest, APlanIntoFreeSpaceTouchesOnlyTheTarget) {
  MakeDisk(128, 32);
  const auto layoutBefore = testkit::WalkUsbDisksByNumbers(Get, Set);
  const std::uint64_t wanted = 40 * testkit::kMiB;
  MakeOperation(wanted);
  const std::size_t journalBefore = Journal().size();
  ASSERT_TRUE(op_->Prepare(nullptr));
  const auto journal = Journal();
  ASSERT_GT(journal.size(), journalBefore);
  // The plan's own entries start at its mark.
  auto mark = std::find(journal.begin() + static_cast<std::ptrdiff_t>(journalBefore), journal.end(),
                        std::make_pair(kOpMark, DaProcessor::kPlanMarkTag));
  ASSERT_NE(mark, journal.end());
  const std::set<std::uint32_t> allowed = {kCurDisk, kId, kContext, kContextNone, kBegin, kSize, kFs, kDiskLock};
  for (auto it = mark + 1; it != journal.end(); ++it) EXPECT_TRUE(allowed.count(it->first)) << it->first;

  const auto planned = testkit::WalkUsbDisksByNumbers(Get, Set);
  const auto& rescueAfter = planned[0].entries[1];
  EXPECT_EQ(rescueAfter.first, 2048u);
  EXPECT_EQ(rescueAfter.count, wanted / 512);
  const auto& donorBefore = layoutBefore[0].entries.back();
  const auto& donorAfter = planned[0].entries.back();
  EXPECT_EQ(donorAfter.first, donorBefore.first);
  EXPECT_EQ(donorAfter.count, donorBefore.count);

  op_->UndoPlan();
  const auto undone = testkit::WalkUsbDisksByNumbers(Get, Set);
  ASSERT_EQ(undone[0].entries.size(), layoutBefore[0].entries.size());
  for (std::size_t i = 0; i < undone[0].entries.size(); ++i) {
    EXPECT_EQ(undone[0].entries[i].first, layoutBefore[0].entries[i].first);
    EXPECT_EQ(undone[0].entries[i].count, layoutBefore[0].entries[i].count);
  }
  EXPECT_EQ(Journal().size(), journalBefore);
  // Once the operation is gone, redo finds nothing of the plan.
  op_.reset();
  DaMoveJournalCursor(true, true, 0);
  EXPECT_EQ(Journal().size(), journalBefore);
}

// The size check reaches at least the free space behind the rescue and
// leaves no edit behind.
TEST_F(IncreaseTest, TheSizeCheckReportsTheReachableLength) {
  MakeDisk(128, 32);
  MakeOperation(48 * testkit::kMiB);
  EXPECT_EQ(op_->GetCurrentLength(), 0u);
  EXPECT_EQ(op_->GetSectorSize(), 512u);
  const std::size_t journalBefore = Journal().size();
  EXPECT_TRUE(op_->CanIncrease());
  EXPECT_EQ(op_->GetCurrentLength(), 16 * testkit::kMiB / 512);
  EXPECT_GE(op_->GetMaximumLength(), op_->GetCurrentLength() + 32 * testkit::kMiB / 512);
  EXPECT_EQ(Journal().size(), journalBefore);
}

}  // namespace
