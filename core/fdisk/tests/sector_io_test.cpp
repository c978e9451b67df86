// Recovering sector transfers and the classic disk's own operations, over
// image files with injected bad sectors.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/fdisk/engine.h"
#include "core/fdisk/stddisk.h"
#include "testing/image_disk.h"
#include "testing/testkit.h"

namespace {

struct PromptCall {
  std::uint32_t disk;
  std::uint32_t op;
  std::uint64_t sector;
  std::uint32_t holder;
  Common::MessageId code;
};

std::vector<PromptCall> g_calls;
std::vector<int> g_answers;  // consumed in order; the last one repeats
std::size_t g_callLimit = 0;  // after this many calls answer abort (0: no limit)

int RecordingPrompt(std::uint32_t disk, std::uint32_t op, std::uint64_t sector, std::uint32_t holder,
                    Common::Error error) {
  g_calls.push_back({disk, op, sector, holder, error.GetCode()});
  if (g_callLimit && g_calls.size() >= g_callLimit) return kIoErrorAbort;
  const std::size_t i = g_calls.size() - 1;
  return i < g_answers.size() ? g_answers[i] : g_answers.back();
}

class SectorIo : public ::testing::TestWithParam<std::uint32_t> {
 protected:
  void SetUp() override {
    g_calls.clear();
    g_answers = {kIoErrorAbort};
    g_callLimit = 0;
    SetIoErrorPromptHook(nullptr);
    image_ = dir_ / "disk.img";
    testkit::MakeSparseFile(image_, std::uint64_t{kSectors} * GetParam());
    // Every sector holds its own number in every byte, so a misplaced sector shows.
    for (std::uint32_t s = 0; s < kSectors; ++s) {
      std::vector<std::uint8_t> fill(GetParam(), static_cast<std::uint8_t>(s + 1));
      testkit::WriteBytes(image_, std::uint64_t{s} * GetParam(), fill.data(), fill.size());
    }
  }
  void TearDown() override { SetIoErrorPromptHook(nullptr); }

  std::uint8_t ByteOf(const std::vector<std::uint8_t>& buf, std::uint32_t sector) {
    return buf[std::size_t{sector} * GetParam()];
  }
  bool SectorIs(const std::vector<std::uint8_t>& buf, std::uint32_t sector, std::uint8_t value) {
    for (std::uint32_t i = 0; i < GetParam(); ++i) {
      if (buf[std::size_t{sector} * GetParam() + i] != value) return false;
    }
    return true;
  }
  std::vector<std::uint64_t> SingleSectorReads(testkit::ImageFile& f) {
    std::vector<std::uint64_t> out;
    for (const auto& t : f.Transfers()) {
      if (t.op == Fdisk::kIoRead && t.count == 1) out.push_back(t.firstSector);
    }
    return out;
  }

  static constexpr std::uint32_t kSectors = 32;
  testkit::TempDir dir_;
  std::filesystem::path image_;
};

TEST_P(SectorIo, IgnoredSectorStaysZeroAndOthersAreReadOneByOne) {
  testkit::ImageStdDisk disk(image_, GetParam());
  disk.Image().AddBadSector(3);
  SetIoErrorPromptHook(RecordingPrompt);
  g_answers = {2};  // ignore
  std::vector<std::uint8_t> buf(8 * GetParam(), 0xEE);
  ASSERT_TRUE(disk.IoOp(Fdisk::kIoRead, 0, buf.data(), 8).IsOk());
  EXPECT_EQ(SingleSectorReads(disk.Image()), (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  for (std::uint32_t s = 0; s < 8; ++s) {
    EXPECT_TRUE(SectorIs(buf, s, s == 3 ? 0 : static_cast<std::uint8_t>(s + 1))) << "sector " << s;
  }
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(g_calls[0].disk, disk.GetDiskNumber());
  EXPECT_EQ(g_calls[0].op, Fdisk::kIoRead);
  EXPECT_EQ(g_calls[0].sector, 3u);
  EXPECT_EQ(g_calls[0].holder, 0u);
  EXPECT_EQ(g_calls[0].code, testkit::kImageIoErrorId);
}

TEST_P(SectorIo, WithoutPromptTheFirstFailingSectorEndsTheTransfer) {
  testkit::ImageStdDisk disk(image_, GetParam());
  disk.Image().AddBadSector(3);
  std::vector<std::uint8_t> buf(8 * GetParam(), 0xEE);
  Common::Error e = disk.IoOp(Fdisk::kIoRead, 0, buf.data(), 8);
  EXPECT_EQ(e.GetCode(), testkit::kImageIoErrorId);
  EXPECT_EQ(SingleSectorReads(disk.Image()), (std::vector<std::uint64_t>{0, 1, 2, 3}));
  for (std::uint32_t s = 0; s < 3; ++s) EXPECT_EQ(ByteOf(buf, s), s + 1);
  EXPECT_TRUE(SectorIs(buf, 3, 0));
}

TEST_P(SectorIo, RetryRereadsTheSameSectorUntilItRecovers) {
  testkit::ImageStdDisk disk(image_, GetParam());
  // The whole-range attempt, the first single attempt and two retries fail.
  disk.Image().AddBadSector(2, 4);
  SetIoErrorPromptHook(RecordingPrompt);
  g_answers = {kIoErrorRetry};
  std::vector<std::uint8_t> buf(4 * GetParam());
  ASSERT_TRUE(disk.IoOp(Fdisk::kIoRead, 0, buf.data(), 4).IsOk());
  EXPECT_EQ(SingleSectorReads(disk.Image()), (std::vector<std::uint64_t>{0, 1, 2, 2, 2, 2, 3}));
  EXPECT_EQ(g_calls.size(), 3u);
  for (std::uint32_t s = 0; s < 4; ++s) EXPECT_TRUE(SectorIs(buf, s, static_cast<std::uint8_t>(s + 1)));
}

TEST_P(SectorIo, RetryHasNoLimitOfItsOwn) {
  testkit::ImageStdDisk disk(image_, GetParam());
  disk.Image().AddBadSector(1);
  SetIoErrorPromptHook(RecordingPrompt);
  g_answers = {kIoErrorRetry};
  g_callLimit = 500;  // the prompt gives up after 500 questions, the engine never does
  std::vector<std::uint8_t> buf(2 * GetParam());
  Common::Error e = disk.IoOp(Fdisk::kIoRead, 0, buf.data(), 2);
  EXPECT_EQ(e.GetCode(), testkit::kImageIoErrorId);
  EXPECT_EQ(g_calls.size(), 500u);
  for (const auto& c : g_calls) EXPECT_EQ(c.sector, 1u);
}

TEST_P(SectorIo, IgnoreAllSilencesLaterFailuresOfThatDeviceOnly) {
  testkit::ImageStdDisk disk(image_, GetParam());
  testkit::ImageStdDisk other(image_, GetParam());
  disk.Image().AddBadSector(3);
  disk.Image().AddBadSector(5);
  other.Image().AddBadSector(6);
  SetIoErrorPromptHook(RecordingPrompt);
  g_answers = {kIoErrorIgnoreAll, 2};
  std::vector<std::uint8_t> buf(8 * GetParam());
  ASSERT_TRUE(disk.IoOp(Fdisk::kIoRead, 0, buf.data(), 8).IsOk());
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_TRUE(SectorIs(buf, 3, 0));
  EXPECT_TRUE(SectorIs(buf, 5, 0));
  EXPECT_TRUE(disk.IgnoresAllIoErrors());
  ASSERT_TRUE(disk.IoOp(Fdisk::kIoRead, 0, buf.data(), 8).IsOk());
  EXPECT_EQ(g_calls.size(), 1u);
  ASSERT_TRUE(other.IoOp(Fdisk::kIoRead, 0, buf.data(), 8).IsOk());
  ASSERT_EQ(g_calls.size(), 2u);
  EXPECT_EQ(g_calls[1].disk, other.GetDiskNumber());
  EXPECT_EQ(g_calls[1].sector, 6u);
}

TEST_P(SectorIo, IgnoredWriteSectorIsLeftAlone) {
  testkit::ImageStdDisk disk(image_, GetParam());
  disk.Image().AddBadSector(10, -1, Fdisk::kIoWrite);
  SetIoErrorPromptHook(RecordingPrompt);
  g_answers = {2};
  std::vector<std::uint8_t> buf(4 * GetParam(), 0xAB);
  ASSERT_TRUE(disk.IoOp(Fdisk::kIoWrite, 8, buf.data(), 4).IsOk());
  EXPECT_EQ(disk.Image().WrittenSectors(), (std::vector<std::uint64_t>{8, 9, 11}));
  auto on = testkit::ReadBytes(image_, 10ull * GetParam(), GetParam());
  EXPECT_EQ(on[0], 11);  // the old contents
  EXPECT_EQ(testkit::ReadBytes(image_, 11ull * GetParam(), 1)[0], 0xAB);
}

TEST_P(SectorIo, FailedInvalidationIsNotRetriedSectorBySector) {
  testkit::ImageStdDisk disk(image_, GetParam());
  disk.Image().AddBadSector(0, -1, Fdisk::kIoInvalidate);
  SetIoErrorPromptHook(RecordingPrompt);
  disk.SetInvalidatePending(true);
  InvalidateIfPending(&disk);
  EXPECT_EQ(disk.Image().Transfers().size(), 1u);
  EXPECT_TRUE(g_calls.empty());
  EXPECT_TRUE(disk.InvalidatePending());  // kept: it failed
  disk.Image().ClearBadSectors();
  InvalidateIfPending(&disk);
  EXPECT_FALSE(disk.InvalidatePending());
}

TEST_P(SectorIo, GoneDeviceStopsRecoveryWithoutAsking) {
  testkit::ImageStdDisk disk(image_, GetParam());
  disk.Image().AddBadSector(1);
  disk.SetGoneForTest(true);
  SetIoErrorPromptHook(RecordingPrompt);
  std::vector<std::uint8_t> buf(2 * GetParam());
  EXPECT_EQ(disk.IoOp(Fdisk::kIoRead, 0, buf.data(), 2).GetCode(), 0x1000E2u);
  EXPECT_TRUE(g_calls.empty());
  // The gone byte is never cleared.
  disk.SetGoneForTest(false);
  EXPECT_EQ(disk.IoOp(Fdisk::kIoRead, 0, buf.data(), 2).GetCode(), 0x1000E2u);
}

INSTANTIATE_TEST_SUITE_P(SectorSizes, SectorIo, ::testing::Values(512u, 4096u));

// A disk whose whole-range transfer fails with a chosen id, and whose single
// sectors succeed; it counts the single-sector attempts.
class FailingRangeDisk : public stddisk {
 public:
  explicit FailingRangeDisk(Common::MessageId id) : id_(id) { SetLastSector(99); }
  Common::Error OpInt(std::uint32_t, std::uint64_t, void*, std::uint64_t count) override {
    if (count == 1) {
      ++singles;
      return {};
    }
    Common::Error head(CORVANE_HERE, 0x100999, u"outer");
    head.AddError(Common::Error(CORVANE_HERE, id_, u"inner"));
    return head;
  }
  int singles = 0;

 private:
  Common::MessageId id_;
};

TEST(SectorIoPassThrough, DeviceRefusalsSkipRecovery) {
  struct Case {
    Common::MessageId id;
    std::uint32_t op;
    bool recovers;
  } cases[] = {
      {0x7002C, Fdisk::kIoRead, false},  {0x7002C, Fdisk::kIoWrite, false}, {0x860019, Fdisk::kIoRead, false},
      {0x860019, Fdisk::kIoWrite, false}, {0x100166, Fdisk::kIoRead, false}, {0x100166, Fdisk::kIoWrite, true},
      {0x123456, Fdisk::kIoRead, true},
  };
  for (const Case& c : cases) {
    FailingRangeDisk disk(c.id);
    std::vector<std::uint8_t> buf(4 * 512);
    Common::Error e = disk.IoOp(c.op, 0, buf.data(), 4);
    EXPECT_EQ(e.IsOk(), c.recovers) << std::hex << c.id << " op " << c.op;
    EXPECT_EQ(disk.singles, c.recovers ? 4 : 0) << std::hex << c.id << " op " << c.op;
    if (!c.recovers) EXPECT_FALSE(e.FindCode(c.id).IsEmpty());
  }
}

TEST(SectorIoPassThrough, EmptyRangeWhoseTransferFailedIsSuccess) {
  FailingRangeDisk disk(0x123456);
  EXPECT_TRUE(disk.IoOp(Fdisk::kIoRead, 0, nullptr, 0).IsOk());
  EXPECT_EQ(disk.singles, 0);
}

}  // namespace
