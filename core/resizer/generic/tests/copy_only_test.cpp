// The copy-only base moves the used blocks of a file system (a test kind
// here) and keeps its geometry; the detect-only base refuses every change.
#include "core/resizer/generic/copy_only.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "core/resizer/generic/kinds.h"
#include "core/resizer/generic/operation.h"
#include "core/resizer/generic/tests/test_processor.h"
#include "core/resizer/library/errors.h"
#include "testing/image_disk.h"
#include "testing/images.h"
#include "testing/recording_disk.h"
#include "testing/resizer_records.h"
#include "testing/testkit.h"

namespace resizer {
namespace {

constexpr std::uint32_t kKind = kFSHFSPlus;  // a slot no processor of this build fills
constexpr std::uint32_t kBlockSectors = 8;
inline std::set<std::uint32_t> gUsed;

// Sector 0 byte 0 names the kind; the used blocks are those of gUsed.
class CopyOnlyKind : public NoResizeFSProcessor {
 public:
  std::uint32_t GetType() const override { return kKind; }
  void ReadSuperblock() override {
    AlignedBuffer sector(sectorSize_, sectorSize_);
    Read(0, 1, sector.Span());
    if (sector.Data()[0] != kKind) throw InvalidFileSystem(CORVANE_HERE);
    sectorsPerBlock_ = kBlockSectors;
    blockCount_ = static_cast<std::uint32_t>(fsSectors_ / kBlockSectors);
    fsSectors_ = std::uint64_t{blockCount_} * kBlockSectors;
  }
  void ReadControlStructures(std::uint32_t, const PartitionParameters*) override {}
  void GetBitmap(Bitmap& bitmap) override {
    bitmap.Create(blockCount_);
    for (std::uint32_t b : gUsed) bitmap.Set(b, true);
  }
};

std::unique_ptr<FSProcessor> MakeKind() { return std::make_unique<CopyOnlyKind>(); }

class CopyOnly : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterNoFSProcessor();
    gUsed.clear();
    image = dir / "disk.img";
    testkit::MakeSparseFile(image, 64 * testkit::kMiB);
  }
  PartitionParameters Record(Fdisk::SimpleDisk* disk, std::uint64_t start, std::uint64_t sectors) {
    PartitionParameters r = testkit::PlaceRecord(disk, start, sectors);
    r.kind = kKind;
    return r;
  }
  // A file system of `blocks` blocks at `start` with random contents and
  // every third block used.
  void Make(std::uint64_t start, std::uint32_t blocks) {
    std::mt19937_64 rng(3);
    std::vector<std::uint64_t> data(std::size_t{blocks} * kBlockSectors * 64);
    for (auto& w : data) w = rng();
    testkit::WriteBytes(image, start * 512, data.data(), data.size() * 8);
    const std::uint8_t kind = kKind;
    testkit::WriteBytes(image, start * 512, &kind, 1);
    for (std::uint32_t b = 0; b < blocks; b += 3) gUsed.insert(b);
  }
  std::vector<std::uint8_t> Block(std::uint64_t start, std::uint32_t b) {
    return testkit::ReadBytes(image, (start + std::uint64_t{b} * kBlockSectors) * 512, kBlockSectors * 512);
  }
  test::ScopedKind slot{kKind, &MakeKind};
  testkit::TempDir dir;
  std::filesystem::path image;
};

TEST_F(CopyOnly, MovesUsedBlocksSafelyInEveryDirection) {
  struct Case {
    const char* what;
    std::int64_t shiftBlocks;
    bool descending;  // the destination's writes come from the highest block down
  };
  const Case cases[] = {
      {"up by one block over itself", 1, true},
      {"down by five blocks", -5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::uint64_t start = 4096;
    const std::uint32_t blocks = 13000;  // more used blocks than one 16 MiB batch holds
    Make(start, blocks);
    std::vector<std::vector<std::uint8_t>> before;
    for (std::uint32_t b : gUsed) before.push_back(Block(start, b));
    testkit::ImageDisk disk(image);
    testkit::RecordingDisk recorder(disk);
    // Only the used blocks' old contents matter.
    for (std::uint32_t b : gUsed) recorder.MarkNeeded(start + std::uint64_t{b} * kBlockSectors, kBlockSectors);
    PartitionParameters source = Record(&recorder, start, std::uint64_t{blocks} * kBlockSectors);
    ASSERT_TRUE(QueryPartitionInfo(source).IsOk());
    const std::uint64_t to = start + c.shiftBlocks * static_cast<std::int64_t>(kBlockSectors);
    PartitionParameters destination = Record(&recorder, to, std::uint64_t{blocks} * kBlockSectors);
    TargetParameters target;
    target.kind = kKind;
    recorder.ClearLog();
    ASSERT_TRUE(ResizePartition(destination, source, target, nullptr).IsOk());
    EXPECT_TRUE(recorder.Violations().empty());
    std::size_t i = 0;
    for (std::uint32_t b : gUsed) ASSERT_EQ(Block(to, b), before[i++]) << b;
    // Batches run from the highest blocks down, or from the lowest up.
    std::vector<std::uint64_t> writes;
    for (const auto& t : recorder.Transfers())
      if (t.op == Fdisk::kIoWrite) writes.push_back(t.firstSector);
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes.front() > writes.back(), c.descending);
    EXPECT_EQ(destination.kind, kKind);
    EXPECT_EQ(destination.sectorsPerBlock, kBlockSectors);
    gUsed.clear();
  }
}

TEST_F(CopyOnly, ChecksBeforeWriting) {
  Make(2048, 100);
  testkit::ImageDisk disk(image);
  testkit::RecordingDisk recorder(disk);
  PartitionParameters source = Record(&recorder, 2048, 800);
  ASSERT_TRUE(QueryPartitionInfo(source).IsOk());
  TargetParameters target;
  target.kind = kKind;
  // Room one sector short.
  PartitionParameters small = Record(&recorder, 20000, 799);
  recorder.ClearLog();
  EXPECT_EQ(ResizePartition(small, source, target, nullptr).GetCode(), Msg::Id::ResizerResizeImpossible);
  EXPECT_EQ(recorder.BytesWritten(), 0u);
  // Another image, through the pipeline; an empty bitmap copies nothing.
  gUsed.clear();
  testkit::MakeSparseFile(dir / "b.img", 8 * testkit::kMiB);
  testkit::ImageDisk other(dir / "b.img");
  testkit::RecordingDisk otherRecorder(other);
  PartitionParameters far = Record(&otherRecorder, 100, 800);
  ASSERT_TRUE(ResizePartition(far, source, target, nullptr).IsOk());
  EXPECT_EQ(otherRecorder.BytesWritten(), 0u);
  // 4096-byte blocks go to 4096-byte sectors; formatting is refused.
  testkit::ImageDisk wide(dir / "b.img", 4096);
  PartitionParameters onWide = Record(&wide, 1, 100);
  ASSERT_TRUE(ResizePartition(onWide, source, target, nullptr).IsOk());
  EXPECT_EQ(onWide.sectorsPerBlock, 1u);
  EXPECT_EQ(FormatPartition(far, target).GetCode(), Msg::Id::ResizerFormatImpossible);
}

}  // namespace
}  // namespace resizer
