// The working parameters of a partition: initialisation, proposals of start
// and length, the limits the refresh computes, the flush's planned operation
// and the check sections of a replay. The partitions are moved without
// file-system processing (13), so the limits are the raw copy's: the file
// system keeps its size.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/da_api/context.h"
#include "core/da_api/da_api.h"
#include "core/da_api/errors.h"
#include "core/da_api/journal.h"
#include "core/da_api/layout.h"
#include "core/da_api/tests/facade_fixture.h"
#include "testing/facade_walk.h"
#include "testing/fdisk_images.h"
#include "testing/images.h"

namespace {

using namespace DaProp;

std::uint64_t Get(std::uint32_t n) { return DaGetProperty(n); }
std::uint64_t Set(std::uint32_t n, std::uint64_t v) { return DaSetProperty(n, v); }
Common::MessageId LastError() { return DaGetLastError().GetCode(); }

// 64 KiB alignment units: the megabyte rule's unit on disks below 4 GiB.
constexpr std::uint64_t kUnit = 128;

class ParamsTest : public FacadeTest {
 protected:
  // A SATA disk of 64 MiB with two partitions and free space around them:
  // [2048, 10239], gap, [20480, 28671], gap to the end.
  void SetUp() override {
    FacadeTest::SetUp();
    image_ = dir_ / "sata.img";
    testkit::MakeSparseFile(image_, 64 * testkit::kMiB);
    testkit::WriteMbrTable(image_, {{2048, 8192, "7"}, {20480, 8192, "83"}});
    Drives("image " + image_.string() + " bus=sata\n");
    Start();
    Set(kTmp, 0);
    SelectStart(20480);
  }

  // Selects the partition that starts at `first`; its id.
  std::filesystem::path image_;
};

TEST_F(ParamsTest, TheRegionReachesFromTheNeighbourToTheAlignedDiskEnd) {
  Set(kContextNone, 0);
  ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << DaGetLastError().GetCode();
  EXPECT_EQ(Get(kIsContext), 1u);
  EXPECT_EQ(Get(kUnallocatedBegin), 10240u);  // first sector after the first partition
  const std::uint64_t diskLast = 64 * testkit::kMiB / 512 - 1;
  EXPECT_EQ(Get(kUnallocatedBegin) + Get(kUnallocatedSize) - 1, (diskLast + 1) / kUnit * kUnit - 1);
  // Moved as it is: its limits are its own length.
  EXPECT_EQ(Get(kMinimum), 8192u);
  EXPECT_EQ(Get(kMaximum), 8192u);
  EXPECT_EQ(Get(kFullBegin), 20480u);
  EXPECT_EQ(Get(kFullSize), 8192u);
  EXPECT_EQ(Get(kIsContextFilled), 1u);
}

TEST_F(ParamsTest, ProposalsArePlacedByTheRulesAndNeverFail) {
  struct Case {
    const char* what;
    std::uint32_t number;
    std::uint64_t value;
    std::uint64_t begin, size;
  };
  const std::uint64_t regionEnd = 64 * testkit::kMiB / 512;
  const std::vector<Case> cases = {
      {"an unaligned start goes down to the unit", kBegin, 12345, 12288, 8192},
      {"a start before the region takes the lowest start", kBegin, 100, 10240, 8192},
      {"a start too near the end is pulled back", kBegin, regionEnd - 100, regionEnd - 8192, 8192},
      {"a length below the minimum is raised", kSize, 1, 20480, 8192},
      {"an over-long length is cut to what fits", kSize, 1ull << 40, 20480, 8192},
  };
  for (const Case& c : cases) {
    DaResetEngineState();
    Set(kTmp, 0);
    SelectStart(20480);
    Set(kContextNone, 0);
    Set(c.number, c.value);
    EXPECT_TRUE(DaGetLastError().IsOk()) << c.what;
    EXPECT_EQ(Get(kFullBegin), c.begin) << c.what;
    EXPECT_EQ(Get(kFullSize), c.size) << c.what;
    EXPECT_EQ(Get(kIsContextFilled), 1u) << c.what;
  }
}

TEST_F(ParamsTest, SettingTheStartTwiceInitialisesOnce) {
  Set(kContextNone, 0);
  EXPECT_EQ(Get(kDesiredFs), 0u);
  Set(kBegin, 12288);
  Set(kBegin, 14336);
  // A second initialisation would have taken the partition's own kind again.
  EXPECT_EQ(Get(kDesiredFs), 0u);
  EXPECT_EQ(Get(kFullBegin), 14336u);
}

TEST_F(ParamsTest, PlanningNeverWritesAndARollbackRestoresTheLayout) {
  const std::string before = testkit::Sha256File(image_);
  Set(kOpMark, 1);
  const std::uint64_t id = Get(kId);
  Set(kId, id);
  Set(kContextNone, 0);
  Set(kBegin, 12288);
  Set(kFlush, 0);
  // The layout shows the move.
  SelectStart(12288);
  EXPECT_EQ(Get(kId), id);
  DaMoveJournalCursor(false, false, 0);
  EXPECT_TRUE(DaGetLastError().IsOk()) << std::hex << DaGetLastError().GetCode() << std::hex << LastError();
  EXPECT_EQ(SelectStart(20480), id);
  EXPECT_EQ(SelectStart(12288), 0u);
  EXPECT_EQ(testkit::Sha256File(image_), before);
}

TEST_F(ParamsTest, AReplayQueuesThePlannedOperationWithItsEstimate) {
  const std::uint64_t id = Get(kId);
  Set(kId, id);
  Set(kContextNone, 0);
  Set(kSize, 8192);
  Set(kFlush, 0);
  DaMoveJournalCursor(true, true, 0);  // a rebuild replays the journal
  Set(kOpMode, 1);
  EXPECT_EQ(Get(kOpLen), 1u);
  Set(kOpNext, 0);
  EXPECT_EQ(Get(kOpNext), 1u);
  EXPECT_EQ(Get(kOpCode), 11u);
  // Moved without a file system the figures count as unusable: the estimate is
  // the old length plus the new length's metadata share (2 x 1 table each side).
  const std::uint64_t tables = 2;
  const std::uint64_t sum = 8192 + 2 * tables + std::max<std::uint64_t>(8192, tables + 137) + 2 * tables;
  EXPECT_EQ(Get(kOpDuration), sum * 512);
  Set(kOpNext, 1);
  EXPECT_EQ(Get(kOpNext), 0u);
  EXPECT_EQ(Get(kOpCode), 0u);
  Set(kOpNext, 1);
  EXPECT_EQ(Get(kOpNext), 0u);
  Set(kOpMode, 0);
}

TEST_F(ParamsTest, ReplayingOneJournalTwiceGivesTheSamePlacementAndChecksPass) {
  const std::uint64_t first = SelectStart(2048);
  const std::uint64_t second = SelectStart(20480);
  Set(kId, second);
  Set(kContextNone, 0);
  Set(kBegin, 40960);
  Set(kId, first);
  Set(kContextNone, 0);
  Set(kBegin, 4096);
  Set(kFlush, 0);
  const auto placedAt = [&](std::uint64_t id) {
    Set(kPush, kTmp);
    Set(kTmp, 1);
    Set(kId, id);
    auto placed = std::make_pair(Get(kBegin), Get(kSize));
    Set(kPop, kTmp);
    return placed;
  };
  DaRebuildLayout(2);  // writes check sections
  ASSERT_TRUE(DaGetLastError().IsOk());
  const auto a = placedAt(first), b = placedAt(second);
  EXPECT_EQ(a.first, 4096u);
  EXPECT_EQ(b.first, 40960u);
  EXPECT_GT(Get(kHistoryLen), 7u);  // the check sections were inserted
  DaClearLayoutCurrent();
  DaRebuildLayout(1);
  EXPECT_NE(LastError(), Msg::Id::DaConsistency);
  EXPECT_EQ(placedAt(first), a);
  EXPECT_EQ(placedAt(second), b);
  DaTrimJournal();
  std::string left;
  for (auto it = DaJournal().Begin(); it != DaJournal().End(); ++it)
    left += std::to_string(it->number) + "=" + std::to_string(it->value) + " ";
  EXPECT_EQ(Get(kHistoryLen), 7u) << left;  // 85, 13, 131 twice and the flush
}

TEST_F(ParamsTest, ANewPartitionStartsAsFat16AndACopyWithoutFileSystemIsCopyCreate) {
  Set(kCreate, 0);
  EXPECT_EQ(Get(kDesiredFs), 14u);
  EXPECT_EQ(Get(kContextOp), 17u);
  DaResetEngineState();
  Set(kTmp, 0);
  // Detection found nothing on the second partition: a copy of it has no
  // file system to carry.
  SelectStart(20480);
  Set(kCopy, 0);
  EXPECT_EQ(Get(kContextOp), 15u);
}

// Alignment by the reference disk: on a disk whose only partition is the
// one being edited, 84 means CHS (1); "like the reference" (81) for a target
// disk of another sector size falls back to megabytes (3).
TEST_F(FacadeTest, AlignmentChoiceFollowsTheReferenceDisk) {
  const auto lone = dir_ / "lone.img";
  const auto big = dir_ / "big.img";
  testkit::MakeSparseFile(lone, 64 * testkit::kMiB);
  testkit::WriteMbrTable(lone, {{2048, 8192, "83"}});
  testkit::MakeFdiskImage(big, 64 * testkit::kMiB, "o\nn\np\n1\n256\n+1023\nw\n", 4096);
  Drives("image " + lone.string() + " bus=sata\nimage " + big.string() + " bus=sata sector=4096\n");
  Start();
  Set(kTmp, 0);
  Set(kCurDisk, 0);
  Set(kDiskNextFull, 0);
  const std::uint64_t loneDisk = Get(kCurDisk);
  Set(kDiskNextFull, 0);
  const std::uint64_t bigDisk = Get(kCurDisk);
  Set(kCurDisk, loneDisk);
  Set(kCurrent, 0);
  do Set(kNextDisk, 0);
  while (Get(kHolder) != 0 && Get(kIsPartition) == 0);
  ASSERT_EQ(Get(kBegin), 2048u);
  Set(kContextNone, 0);
  Set(kAlignMode, 84);
  EXPECT_EQ(Get(kAlignMode), 1u);
  Set(kDisk, bigDisk);
  Set(kAlignMode, 81);
  EXPECT_EQ(Get(kAlignMode), 3u);
}

TEST_F(ParamsTest, StoredResizesAreReplayedInOrder) {
  Set(kContextNone, 0);
  Set(kStoreResizes, 1);
  Set(kBegin, 12288);
  Set(kSize, 8192);
  EXPECT_EQ(Get(kFullBegin), 12288u);
  Set(kBegin, 20480);  // the stored value is the last one
  Set(kFlushResizes, 0);
  EXPECT_EQ(Get(kFullBegin), 20480u);
  // 41 with nothing recorded only switches the mode off.
  Set(kFlushResizes, 0);
  EXPECT_TRUE(DaGetLastError().IsOk());
}

}  // namespace
