// Moves and copies of ReiserFS volumes through the resizer's operation: to
// another disk, and overlapping on one disk in both directions, from a clean
// guest-made volume and from one whose journal still holds transactions.
// Judged by reiserfsck --check and debugreiserfs on the result, by every
// copied block against the source, by the disk recorder (no block written
// before it was read, sectors written as counted) and by the Linux guest's
// md5 sums and listing of the files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>

#include "core/resizer/generic/kinds.h"
#include "core/resizer/generic/operation.h"
#include "core/resizer/library/errors.h"
#include "core/resizer/reiserfs/tests/reiserfs_test_images.h"
#include "testing/linux_guest.h"
#include "testing/recording_disk.h"
#include "testing/resizer_records.h"
#include "testing/scoped_env.h"

namespace resizer::reiserfs_copy_test {
namespace {

namespace fs = std::filesystem;
using namespace reiserfs_tests;
constexpr std::uint64_t kSectors = kVolumeBytes / 512;

class ReiserfsCopy : public testing::Test {
 protected:
  void SetUp() override { RegisterReiserFSProcessor(); }

  static Bitmap CopiedBlocks(const fs::path& image) {
    Opened v(image);
    Bitmap used;
    v.processor.GetCopiedBlocks(used);
    return used;
  }

  testkit::ScopedEnv drives_{"CORVANE_DRIVES", "none"};
  testkit::TempDir dir_;
};

struct Move {
  const char* what;
  const char* source;       // guest image
  std::uint64_t from;       // sector of the source on its disk
  std::uint64_t to;         // sector of the destination
  bool otherDisk;
};

TEST_F(ReiserfsCopy, MovesAndCopiesKeepEveryUsedBlock) {
  const Move moves[] = {
      {"clean volume to another disk", "populated", 0, 2048, true},
      {"volume with a journal to replay to another disk", "crash", 0, 2048, true},
      {"overlapping move right on one disk", "populated", 0, 2048 + 3, false},
      {"overlapping move left on one disk", "crash", 4096, 1, false},
  };
  for (const Move& m : moves) {
    SCOPED_TRACE(m.what);
    const fs::path original = GuestImage(m.source);
    const fs::path image = dir_ / "disk.img";
    const fs::path other = dir_ / "other.img";
    fs::remove(image);
    fs::remove(other);
    testkit::MakeSparseFile(image, kVolumeBytes + 4 * kMiB);
    testkit::MakeSparseFile(other, kVolumeBytes + 4 * kMiB);
    const std::vector<std::uint8_t> volume = testkit::ReadFile(original);
    testkit::WriteBytes(image, m.from * 512, volume.data(), volume.size());
    const Bitmap copied = CopiedBlocks(original);
    const std::uint32_t usedCount = copied.CountUsed(0, copied.BitCount());
    std::uint64_t freeBlocks = 0;

    {
      testkit::ImageDisk disk(image);
      testkit::RecordingDisk recorder(disk);
      testkit::ImageDisk otherDisk(other);
      testkit::RecordingDisk otherRecorder(otherDisk);
      for (std::uint32_t b = 0; b < copied.BitCount(); ++b)
        if (copied.IsSet(b)) recorder.MarkNeeded(m.from + std::uint64_t{b} * 8, 8);
      PartitionParameters source = testkit::PlaceRecord(&recorder, m.from, kSectors);
      source.candidateKinds = 1u << kFSReiserFS;
      ASSERT_TRUE(ReadControlStructures(source).IsOk());
      ASSERT_EQ(source.kind, kFSReiserFS);
      freeBlocks = source.freeBlocks;
      testkit::RecordingDisk& target = m.otherDisk ? otherRecorder : recorder;
      PartitionParameters destination = testkit::PlaceRecord(&target, m.to, kSectors);
      TargetParameters wanted;
      wanted.kind = kFSReiserFS;
      recorder.ClearLog();
      otherRecorder.ClearLog();
      ASSERT_TRUE(ResizePartition(destination, source, wanted, nullptr).IsOk());
      EXPECT_TRUE(recorder.Violations().empty());
      testkit::ExpectMovedBytes(target.BytesWritten(), std::uint64_t{usedCount} * 4096, !m.otherDisk && m.to > m.from,
                                kSectors, m.to - m.from);
      // Nothing was replayed into the source's home blocks.
      if (m.otherDisk) EXPECT_EQ(recorder.BytesWritten(), 0u);
    }

    const fs::path result = dir_ / "result.img";
    const std::vector<std::uint8_t> moved = testkit::ReadBytes(m.otherDisk ? other : image, m.to * 512, kVolumeBytes);
    testkit::WriteFile(result, moved.data(), moved.size());
    for (std::uint32_t b = 0; b < copied.BitCount(); ++b)
      if (copied.IsSet(b))
        ASSERT_TRUE(std::equal(volume.begin() + std::size_t{b} * 4096, volume.begin() + std::size_t{b + 1} * 4096,
                               moved.begin() + std::size_t{b} * 4096))
            << "block " << b;
    const testkit::RunResult check = Check(result);
    EXPECT_EQ(check.exitCode, 0) << check.out;
    EXPECT_NE(check.out.find("No corruptions found"), std::string::npos) << check.out;
    // reiserfsck replayed the copy's journal: the free count is then ours.
    EXPECT_EQ(DebugField(result, kFreeLabel), freeBlocks);
  }
}

// Resizes `image` in place to a partition of `bytes` (the file grows to it
// when shorter); the bytes written, or -1 when the resize failed.
std::int64_t GrowInPlace(const fs::path& image, std::uint64_t bytes) {
  if (fs::file_size(image) < bytes) fs::resize_file(image, bytes);
  testkit::ImageDisk disk(image);
  testkit::RecordingDisk recorder(disk);
  PartitionParameters source = testkit::PlaceRecord(&recorder, 0, kSectors);
  source.candidateKinds = 1u << kFSReiserFS;
  if (!ReadControlStructures(source).IsOk()) return -1;
  PartitionParameters destination = testkit::PlaceRecord(&recorder, 0, bytes / 512);
  TargetParameters wanted;
  wanted.kind = kFSReiserFS;
  recorder.ClearLog();
  if (!ResizePartition(destination, source, wanted, nullptr).IsOk()) return -1;
  return static_cast<std::int64_t>(recorder.BytesWritten());
}

struct Grow {
  const char* what;
  std::function<fs::path()> volume;
  std::uint64_t bytes;
  std::uint32_t blocksWritten;  // superblock, bitmap blocks, journal blocks and header
};

// Growing in place writes the superblock and the bitmap blocks from the last
// old one on (and, for a volume whose journal holds transactions, the
// journal's blocks home and its header first); reiserfsck finds the result
// sound and debugreiserfs reads the new counts.
TEST_F(ReiserfsCopy, GrowsInPlace) {
  const Grow grows[] = {
      {"3.6 within its bitmap block", [] { return GuestImage("populated"); }, 100 * kMiB, 2},
      {"3.6 to three bitmap blocks", [] { return MkfsImage("v36"); }, 300 * kMiB, 4},
      {"3.5 to two bitmap blocks", [] { return MkfsImage("v35"); }, 200 * kMiB, 3},
      // Mend of the count: the 25 logged blocks of the crash image's five
      // transactions and the journal header go home first.
      {"with a journal to replay", [] { return GuestImage("crash"); }, 200 * kMiB, 3},
  };
  for (const Grow& g : grows) {
    SCOPED_TRACE(g.what);
    const fs::path image = dir_ / "grow.img";
    testkit::CopyImage(g.volume(), image);
    std::uint32_t logged = 0;
    {
      Opened v(image);
      v.processor.RecoverJournal();
      logged = v.processor.RemapTable().CommittedCount();
    }
    const std::int64_t written = GrowInPlace(image, g.bytes);
    ASSERT_GE(written, 0);
    EXPECT_EQ(written, std::int64_t{g.blocksWritten + (logged ? logged + 1 : 0)} * 4096);
    const testkit::RunResult check = Check(image);
    EXPECT_EQ(check.exitCode, 0) << check.out;
    EXPECT_NE(check.out.find("No corruptions found"), std::string::npos) << check.out;
    // Nothing is left to replay.
    EXPECT_EQ(check.out.find("Trans replayed"), std::string::npos) << check.out;
    EXPECT_EQ(DebugField(image, "Count of blocks on the device"), g.bytes / 4096);
    Opened grown(image);
    grown.processor.LoadBitmap();
    EXPECT_EQ(grown.processor.FreeBlocks(), DebugField(image, kFreeLabel));
  }
}

// A destination that cannot hold the volume's used blocks is refused before
// anything is written.
TEST_F(ReiserfsCopy, TooSmallDestinationIsRefused) {
  const fs::path other = dir_ / "small.img";
  testkit::MakeSparseFile(other, kVolumeBytes);
  testkit::ImageDisk disk(GuestImage("populated"));
  testkit::ImageDisk otherDisk(other);
  testkit::RecordingDisk recorder(otherDisk);
  PartitionParameters source = testkit::PlaceRecord(&disk, 0, kSectors);
  source.candidateKinds = 1u << kFSReiserFS;
  ASSERT_TRUE(ReadControlStructures(source).IsOk());
  PartitionParameters destination = testkit::PlaceRecord(&recorder, 0, kSectors * 3 / 4);
  TargetParameters wanted;
  wanted.kind = kFSReiserFS;
  EXPECT_EQ(ResizePartition(destination, source, wanted, nullptr).GetCode(), Msg::Id::ResizerResizeImpossible);
  EXPECT_EQ(recorder.BytesWritten(), 0u);
}

// The copies as Linux mounts them: the same files, contents and listing as
// the source, and the crash volume's late files as the guest wrote them
// before it stopped, in its copy (its journal replayed by the kernel at
// mount) and after a grow in place (its journal written home by the grow).
TEST_F(ReiserfsCopy, CopiesMountWithTheSameFiles) {
  std::vector<fs::path> copies;
  for (const char* name : {"populated", "crash"}) {
    const fs::path copy = dir_ / (std::string(name) + "-copy.img");
    testkit::MakeSparseFile(copy, kVolumeBytes + kMiB);
    testkit::ImageDisk disk(GuestImage(name));
    testkit::ImageDisk copyDisk(copy);
    PartitionParameters source = testkit::PlaceRecord(&disk, 0, kSectors);
    source.candidateKinds = 1u << kFSReiserFS;
    ASSERT_TRUE(ReadControlStructures(source).IsOk());
    PartitionParameters destination = testkit::PlaceRecord(&copyDisk, 2048, kSectors);
    TargetParameters wanted;
    wanted.kind = kFSReiserFS;
    ASSERT_TRUE(ResizePartition(destination, source, wanted, nullptr).IsOk());
    const std::vector<std::uint8_t> moved = testkit::ReadBytes(copy, kMiB, kVolumeBytes);
    testkit::WriteFile(copy, moved.data(), moved.size());
    copies.push_back(copy);
  }
  const fs::path source = dir_ / "source.img";
  testkit::CopyImage(GuestImage("populated"), source);
  const fs::path grown = dir_ / "grown.img";
  testkit::CopyImage(GuestImage("crash"), grown);
  ASSERT_GT(GrowInPlace(grown, 64 * kMiB), 0);
  const testkit::LinuxGuestRun run = testkit::LinuxGuest().Run(std::string(kGuestList) + R"(list $1 > /tmp/source
list $2 > /tmp/copy
cmp /tmp/source /tmp/copy && echo same
wc -l < /tmp/source
mount -t reiserfs $3 /mnt
cd /mnt/late && md5sum f* && cd /
umount /mnt
mount -t reiserfs $4 /mnt
cd /mnt/late && md5sum f*
)",
                                                               {source, copies[0], copies[1], grown});
  ASSERT_TRUE(run.finished) << run.console;
  EXPECT_EQ(run.exitCode, 0) << run.console;
  const auto md5 = testkit::ReadFile(testkit::SourceDir() / "testing/fixtures/linux_guest/reiserfs-crash-late.md5");
  const std::string late(md5.begin(), md5.end());
  ASSERT_EQ(run.output.substr(0, 5), "same\n") << run.output;
  // The copy's journal replayed by the kernel, and the grown volume's
  // written home by the resize: the same late files.
  EXPECT_EQ(run.output.substr(run.output.find('\n', 5) + 1), late + late);
}

}  // namespace
}  // namespace resizer::reiserfs_copy_test
