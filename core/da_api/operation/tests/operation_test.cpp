// The operations' own arithmetic, without volumes: the free-space test, the
// parameter blocks and the progress position.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "core/da_api/operation/merge_operation.h"
#include "core/da_api/operation/split_operation.h"
#include "core/da_api/operation/tests/driver_volume.h"

namespace parter_operation {
namespace {

using optest::kMiB;

class Operation : public MainOperation {
 public:
  Operation() : MainOperation(nullptr) {}
  std::uint32_t GetCommandNumber() override { return 0; }
  // A list whose objects take `allocated` bytes.
  void Holding(std::uint64_t allocated) {
    CreateList();
    ObjectInfo info;
    info.allocated = info.needed = allocated;
    list_->Store().Add(u"", u"data", u"", info, EntryState::kWaiting);
  }
};

TEST(OperationSpace, FreeSpaceAgainstTheReserve) {
  // 3 % of these bytes plus one make a reserve of exactly 100 MiB.
  const std::uint64_t allocated = 3495253300;
  struct Case {
    std::uint64_t free;
    bool room;
    std::uint32_t status;
  };
  const Case cases[] = {
      {23 * kMiB - 1, false, OperationStatus::kBelowMinimum},
      {123 * kMiB, true, ListStatus::kReady},
      {123 * kMiB - 1, false, OperationStatus::kReserveHalf},
      {73 * kMiB, false, OperationStatus::kReserveHalf},
      {60 * kMiB, false, OperationStatus::kReserveQuarter},
      {48 * kMiB, false, OperationStatus::kReserveQuarter},
      {40 * kMiB, false, OperationStatus::kReserveLess},
  };
  Operation operation;
  operation.Holding(allocated);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.free);
    EXPECT_EQ(operation.CheckFreeSpace(c.free), c.room);
    EXPECT_EQ(operation.GetStatus(), c.status);
  }
}

TEST(OperationSpace, MergeSubtractsWhatTheFilesNeed) {
  Merge merge(nullptr);
  merge.CreateList();
  ObjectInfo info;
  info.allocated = info.needed = 10 * kMiB;
  merge.List()->Store().Add(u"", u"f", u"", info, EntryState::kWaiting);
  EXPECT_FALSE(merge.CheckFreeSpace(10 * kMiB));
  EXPECT_EQ(merge.GetStatus(), OperationStatus::kBelowMinimum);
  EXPECT_FALSE(merge.CheckFreeSpace(33 * kMiB));  // 23 MiB left, short of the reserve
  EXPECT_TRUE(merge.CheckFreeSpace(34 * kMiB));
}

// Sums, the reserve and the progress of data past 4 GiB.
TEST(OperationSpace, ByteCountsPastFourGiB) {
  constexpr std::uint64_t kGiB = 1024 * kMiB;
  Merge merge(nullptr);
  merge.CreateList();
  ObjectInfo info;
  info.allocated = info.needed = 3 * kGiB;
  merge.List()->Store().Add(u"", u"a", u"", info, EntryState::kWaiting);
  merge.List()->Store().Add(u"", u"b", u"", info, EntryState::kWaiting);
  EXPECT_EQ(merge.List()->GetNeededTotal(), 6 * kGiB);
  const auto reserve = static_cast<std::uint64_t>(static_cast<double>(6 * kGiB) * 3.0 / 100.0) + 1;
  EXPECT_FALSE(merge.CheckFreeSpace(6 * kGiB + reserve + 23 * kMiB - 1));
  EXPECT_TRUE(merge.CheckFreeSpace(6 * kGiB + reserve + 23 * kMiB));

  ProgressTracker tracker;
  ProgressScope scope(tracker, nullptr, 1.0);
  scope.Update(0, std::uint64_t{1} << 41);
  scope.Update(std::uint64_t{1} << 40, std::uint64_t{1} << 41);
  EXPECT_EQ(scope.LastReported(), 0x7FFFFFFFu / 2);
}

TEST(OperationBlocks, MergeCheckParametersRoundTrip) {
  Merge merge(nullptr);
  std::vector<std::uint8_t> block(41);
  const std::uint32_t length = 41, counts[5] = {1, 2, 3, 4, 5};
  const std::uint64_t usedAfter = 0x123456789A, stored = 77;
  std::memcpy(block.data(), &length, 4);
  std::memcpy(block.data() + 4, counts, 20);
  std::memcpy(block.data() + 24, &usedAfter, 8);
  std::memcpy(block.data() + 32, &stored, 8);
  merge.SetCheckParams(block.data());
  EXPECT_EQ(merge.UsedAfter(), usedAfter);
  EXPECT_EQ(merge.GetResult(), stored);
  EXPECT_EQ(merge.GetStatistics()->encrypted, 3u);
  std::unique_ptr<std::uint8_t[]> out(merge.GetCheckParams());
  ASSERT_EQ(ParameterBlockLength(out.get()), 41u);
  // Without a list the counts are those the block gave.
  EXPECT_EQ(std::memcmp(out.get(), block.data(), 41), 0);
  merge.SetCheckParams(nullptr);
  EXPECT_EQ(merge.UsedAfter(), 0u);
  EXPECT_EQ(merge.GetStatistics()->notOpened, 0u);
}

// The fraction the façade hands over is held to 0 to 1.
TEST(OperationBlocks, SplitFractionIsHeldToItsRange) {
  struct Case {
    float given, kept;
  };
  const Case cases[] = {{0.25f, 0.25f}, {-1.0f, 0.0f}, {2.0f, 1.0f}, {1.0f, 1.0f}, {std::nanf(""), 0.5f}};
  Split split(nullptr);
  for (const Case& c : cases) {
    split.SetFraction(c.given);
    EXPECT_EQ(split.Fraction(), c.kept) << c.given;
  }
}

// The split's lengths, in 512-byte sectors.
TEST(SplitSizes, WhileMovingThePartitionKeepsAnEighthOfItsSpareRoom) {
  struct Case {
    std::uint64_t length, minimum, kept;
  };
  const Case cases[] = {
      {10800, 10000, 10100},  // 800 spare: an eighth stays
      {10512, 10000, 10000},  // 512 spare: none
      {10513, 10000, 10064},
      {10000, 10000, 10000},
  };
  for (const Case& c : cases) EXPECT_EQ(split_sizes::KeptWhileMoving(c.length, c.minimum), c.kept) << c.length;
}

TEST(SplitSizes, ThePlanSharesTheAreaByTheFraction) {
  struct Case {
    std::uint64_t area, used, newUsed;
    float fraction;
    std::uint64_t length, areaAfter;
  };
  const Case cases[] = {
      {1000, 200, 200, 0.5f, 500, 1000},       // too small an area for the 8 MiB rule
      {1000, 200, 200, 0.25f, 350, 1000},
      {1000, 200, 200, 0.0f, 200, 1000},
      {300, 200, 200, 0.5f, 200, 400},         // the area grows to both uses
      {1000, 0, 0, 1.0f, 500, 1000},           // nothing left for the new one: halves
      {1000, 0, 0, 0.0f, 500, 1000},           // nothing for the partition: halves
      {40000, 100, 100, 1.0f, 23516, 40000},   // 8 MiB (16384 sectors) stay with the new one
      {40000, 100, 100, 0.5f, 20000, 40000},
  };
  for (const Case& c : cases) {
    std::uint64_t area = c.area;
    EXPECT_EQ(split_sizes::PlannedLength(area, c.used, c.newUsed, c.fraction, 512), c.length)
        << c.area << " " << c.fraction;
    EXPECT_EQ(area, c.areaAfter);
  }
}

TEST(SplitSizes, TheNewPartitionAndTheFinalShare) {
  EXPECT_EQ(split_sizes::NewPartitionLength(1000, 600), 400u);
  EXPECT_EQ(split_sizes::NewPartitionLength(1000, 1000), 64u);  // nothing left: 64 sectors
  EXPECT_EQ(split_sizes::NewPartitionLength(1000, 1200), 64u);
  struct Case {
    std::uint64_t area, minimum, newMinimum;
    float fraction;
    std::uint64_t partition, added;
  };
  const Case cases[] = {
      {1000, 200, 200, 0.5f, 500, 500},
      {1000, 200, 200, 0.75f, 650, 350},
      {1000, 200, 300, 1.0f, 700, 300},
      {1000, 600, 500, 0.5f, 600, 500},  // no room to share: each its smallest
  };
  for (const Case& c : cases) {
    const split_sizes::FinalLengths lengths = split_sizes::Final(c.area, c.minimum, c.newMinimum, c.fraction);
    EXPECT_EQ(lengths.partition, c.partition) << c.fraction;
    EXPECT_EQ(lengths.added, c.added) << c.fraction;
  }
}

std::vector<std::uint32_t> g_positions;
void RecordPosition(std::uint32_t position, std::uint32_t end, std::uint32_t, std::uint32_t, std::uint32_t,
                    std::uint32_t) {
  EXPECT_EQ(end, 0x7FFFFFFFu);
  g_positions.push_back(position);
}

// The position never goes back; a range that reports less than before, or
// more than its total, moves nothing.
TEST(OperationProgress, PositionGrowsToTheEnd) {
  g_positions.clear();
  ProgressTracker tracker;
  ProgressScope moves(tracker, &RecordPosition, 0.9);
  moves.Update(0, 100);
  moves.Update(50, 100);
  moves.Update(40, 100);  // going back reports nothing
  ProgressScope resize(tracker, &RecordPosition, 1.0);
  resize.Update(0, 10);
  resize.Update(10, 10);
  moves.Update(100, 100);
  moves.Update(200, 100);  // done is held to the total
  ASSERT_GE(g_positions.size(), 3u);
  for (std::size_t i = 1; i < g_positions.size(); ++i) EXPECT_GE(g_positions[i], g_positions[i - 1]);
  EXPECT_EQ(g_positions[1], 966367641u);  // half of the first range: 0.45
  const std::uint32_t last = g_positions.back();
  moves.Update(100, 100);
  resize.Update(10, 10);
  EXPECT_EQ(g_positions.back(), last);
  EXPECT_GT(last, 0x7FFFFFFFu / 10 * 9);
}

}  // namespace
}  // namespace parter_operation
