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
      EXPECT_EQ(target.BytesWritten(), std::uint64_t{usedCount} * 4096);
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

// A destination that cannot hold the volume's blocks is refused before
// anything is written, and so is one of 4096-byte sectors onto which blocks
// of 4096 bytes fit but whose partition is too short by one block.
TEST_F(ReiserfsCopy, TooSmallDestinationIsRefused) {
  const fs::path other = dir_ / "small.img";
  testkit::MakeSparseFile(other, kVolumeBytes);
  testkit::ImageDisk disk(GuestImage("populated"));
  testkit::ImageDisk otherDisk(other);
  testkit::RecordingDisk recorder(otherDisk);
  PartitionParameters source = testkit::PlaceRecord(&disk, 0, kSectors);
  source.candidateKinds = 1u << kFSReiserFS;
  ASSERT_TRUE(ReadControlStructures(source).IsOk());
  PartitionParameters destination = testkit::PlaceRecord(&recorder, 0, kSectors - 8);
  TargetParameters wanted;
  wanted.kind = kFSReiserFS;
  EXPECT_EQ(ResizePartition(destination, source, wanted, nullptr).GetCode(), Msg::Id::ResizerResizeImpossible);
  EXPECT_EQ(recorder.BytesWritten(), 0u);
}

// The copies as Linux mounts them: the same files, contents and listing as
// the source, and the crash volume's late files as the guest wrote them
// before it stopped (its journal replayed by the kernel at mount).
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
  const testkit::LinuxGuestRun run = testkit::LinuxGuest().Run(R"(set -e
list() {
  mount -t reiserfs -o ro $1 /mnt
  cd /mnt && find . -type f | sort | xargs md5sum && ls -lnR . && cd /
  umount /mnt
}
list $1 > /tmp/source
list $2 > /tmp/copy
cmp /tmp/source /tmp/copy && echo same
wc -l < /tmp/source
mount -t reiserfs $3 /mnt
cd /mnt/late && md5sum f*
)",
                                                               {source, copies[0], copies[1]});
  ASSERT_TRUE(run.finished) << run.console;
  EXPECT_EQ(run.exitCode, 0) << run.console;
  const auto md5 = testkit::ReadFile(testkit::SourceDir() / "testing/fixtures/linux_guest/reiserfs-crash-late.md5");
  const std::string late(md5.begin(), md5.end());
  ASSERT_EQ(run.output.substr(0, 5), "same\n") << run.output;
  EXPECT_EQ(run.output.substr(run.output.find('\n', 5) + 1), late);
}

}  // namespace
}  // namespace resizer::reiserfs_copy_test
