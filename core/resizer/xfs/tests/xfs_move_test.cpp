// Moves of XFS volumes through the resizer's operation: up and down over
// themselves on one image and to another image. The moved volume is judged
// by xfs_repair -n and xfs_db (UUID, label), its used blocks are compared
// byte for byte with the source's, and the recording disk shows that no
// sector was written before it was read and that exactly the used blocks
// were written. A volume whose log is not known to be clean is copied block
// for block.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "core/codec/xfs/xfs_codec.h"
#include "core/resizer/generic/kinds.h"
#include "core/resizer/generic/operation.h"
#include "core/resizer/xfs/tests/xfs_volumes.h"
#include "core/resizer/xfs/xfs_processor.h"
#include "testing/fixture_cache.h"
#include "testing/image_disk.h"
#include "testing/linux_guest.h"
#include "testing/images.h"
#include "testing/recording_disk.h"
#include "testing/resizer_records.h"
#include "testing/scoped_env.h"
#include "testing/testkit.h"
#include "testing/xfs_images.h"

namespace resizer::xfs_test {
namespace {

namespace fs = std::filesystem;
namespace X = Codec::Xfs;
constexpr std::uint64_t kVolumeSectors = kVolumeBytes / 512;

class XfsMove : public testing::Test {
 protected:
  void SetUp() override {
    RegisterXFSProcessor();
    env_ = std::make_unique<testkit::ScopedEnv>("CORVANE_DRIVES", (dir_ / "drives").string());
  }

  fs::path CutOut(const fs::path& image, std::uint64_t startSector, const std::string& name) {
    const fs::path to = dir_ / name;
    fs::remove(to);
    testkit::CopyOut(image, startSector * 512, kVolumeBytes, to);
    return to;
  }

  // The source's used blocks, by the processor.
  Bitmap UsedBlocks(const fs::path& volume, bool* logClean = nullptr) {
    testkit::ImageDisk disk(volume);
    XFSProcessor p;
    p.SetPlacement(&disk, 512, 0, kVolumeSectors, nullptr, 0);
    p.ReadSuperblock();
    p.ReadControlStructures(0, nullptr);
    if (logClean) *logClean = p.LogClean();
    Bitmap used;
    p.GetBitmap(used);
    return used;
  }

  // Copies `volume` to sector 64 of a fresh image; answers the bytes written.
  std::uint64_t CopyToOtherImage(const fs::path& volume, fs::path& copy) {
    testkit::ImageDisk disk(volume);
    PartitionParameters source = testkit::PlaceRecord(&disk, 0, kVolumeSectors);
    source.candidateKinds = 1u << kFSXFS;
    EXPECT_TRUE(ReadControlStructures(source).IsOk());
    const fs::path other = dir_ / "other.img";
    fs::remove(other);
    testkit::MakeSparseFile(other, kVolumeBytes + kMiB);
    testkit::ImageDisk otherDisk(other);
    testkit::RecordingDisk recorder(otherDisk);
    PartitionParameters destination = testkit::PlaceRecord(&recorder, 64, kVolumeSectors);
    TargetParameters wanted;
    wanted.kind = kFSXFS;
    EXPECT_TRUE(ResizePartition(destination, source, wanted, nullptr).IsOk());
    copy = CutOut(other, 64, "copy.xfs");
    return recorder.BytesWritten();
  }

  testkit::TempDir dir_;
  std::unique_ptr<testkit::ScopedEnv> env_;
};

TEST_F(XfsMove, MovesUpDownAndToAnotherImage) {
  const fs::path sample = SampleVolume();
  const Bitmap used = UsedBlocks(sample);
  const std::uint32_t blockSize = 4096;
  ASSERT_EQ(used.BitCount(), kVolumeBytes / blockSize);
  const std::vector<std::uint8_t> original = testkit::ReadBytes(sample, 0, kVolumeBytes);
  const std::string uuid = testkit::XfsDbField(sample, {"sb 0"}, "uuid");
  const std::string label = testkit::XfsDbField(sample, {"sb 0"}, "fname");
  const fs::path image = dir_ / "disk.img";
  testkit::MakeSparseFile(image, 80 * kMiB);
  testkit::CopyInto(image, 2048 * 512, sample);
  const fs::path other = dir_ / "other.img";
  testkit::MakeSparseFile(other, 40 * kMiB);

  struct Step {
    const char* what;
    std::uint64_t from, to;
    bool otherImage;
  };
  const Step steps[] = {
      {"up over itself", 2048, 2048 + 24576, false},
      {"down over itself", 2048 + 24576, 1024, false},
      {"to another image", 1024, 100, true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    testkit::ImageDisk disk(image);
    testkit::RecordingDisk recorder(disk);
    testkit::ImageDisk otherDisk(other);
    testkit::RecordingDisk otherRecorder(otherDisk);
    PartitionParameters source = testkit::PlaceRecord(&recorder, s.from, kVolumeSectors);
    source.candidateKinds = 1u << kFSXFS;
    ASSERT_TRUE(ReadControlStructures(source).IsOk());
    ASSERT_EQ(source.kind, kFSXFS);
    EXPECT_EQ(std::u16string(source.label), u"SAMPLE");
    for (std::uint32_t b = 0; b < used.BitCount(); ++b)
      if (used.IsSet(b)) recorder.MarkNeeded(s.from + std::uint64_t{b} * 8, 8);
    testkit::RecordingDisk& target = s.otherImage ? otherRecorder : recorder;
    PartitionParameters destination = testkit::PlaceRecord(&target, s.to, kVolumeSectors);
    TargetParameters wanted;
    wanted.kind = kFSXFS;
    recorder.ClearLog();
    ASSERT_TRUE(ResizePartition(destination, source, wanted, nullptr).IsOk());
    EXPECT_TRUE(recorder.Violations().empty());
    testkit::ExpectMovedBytes(target.BytesWritten(), std::uint64_t{used.CountUsed(0, used.BitCount())} * blockSize,
                              !s.otherImage && s.to > s.from, kVolumeSectors, s.to - s.from);

    const fs::path moved = CutOut(s.otherImage ? other : image, s.to, "moved.xfs");
    const std::vector<std::uint8_t> bytes = testkit::ReadBytes(moved, 0, kVolumeBytes);
    std::uint32_t differ = 0;
    for (std::uint32_t b = 0; b < used.BitCount(); ++b)
      if (used.IsSet(b) && std::memcmp(&bytes[std::size_t{b} * blockSize], &original[std::size_t{b} * blockSize],
                                       blockSize) != 0)
        ++differ;
    EXPECT_EQ(differ, 0u);
    const testkit::Verdict verdict = testkit::CheckXfs(moved);
    EXPECT_TRUE(verdict.ok) << verdict.output;
    EXPECT_EQ(testkit::XfsDbField(moved, {"sb 0"}, "uuid"), uuid);
    EXPECT_EQ(testkit::XfsDbField(moved, {"sb 0"}, "fname"), label);
  }
}

// The unmount record of the log turned into an ordinary one: the log is not
// known to be clean, so every block is copied and the copy is the source.
TEST_F(XfsMove, CopiesEveryBlockWhenTheLogIsNotClean) {
  const fs::path volume = dir_ / "dirty.xfs";
  testkit::CopyImage(SampleVolume(), volume);
  const std::uint64_t logStart = std::stoull(testkit::XfsDbField(volume, {"sb 0"}, "logstart"));
  const std::uint64_t record = logStart * 4096;  // group 0: the block number is the address
  ASSERT_EQ(testkit::ReadBytes(volume, record, 4), (std::vector<std::uint8_t>{0xFE, 0xED, 0xBA, 0xBE}));
  const std::uint64_t flags = record + X::kLogBlock + X::ConstLogOpHeadView::kFlagsOffset;
  ASSERT_EQ(testkit::ReadBytes(volume, flags, 1)[0], X::kLogOpUnmount);
  testkit::WriteBytes(volume, flags, "\0", 1);
  bool clean = true;
  const Bitmap used = UsedBlocks(volume, &clean);
  EXPECT_FALSE(clean);
  EXPECT_EQ(used.CountUsed(0, used.BitCount()), used.BitCount());
  fs::path copy;
  EXPECT_EQ(CopyToOtherImage(volume, copy), kVolumeBytes);
  EXPECT_TRUE(testkit::ReadBytes(copy, 0, kVolumeBytes) == testkit::ReadBytes(volume, 0, kVolumeBytes));
}

// A log on another device cannot be looked at: the copy takes every block.
TEST_F(XfsMove, CopiesEveryBlockWithAnExternalLog) {
  const fs::path log = dir_ / "log.img";
  testkit::MakeSparseFile(log, 16 * kMiB);
  const fs::path volume = dir_ / "external.xfs";
  MakeSmallXfs(volume, kVolumeBytes, {"-l", "logdev=" + log.string() + ",size=10m"});
  bool clean = true;
  UsedBlocks(volume, &clean);
  EXPECT_FALSE(clean);
  fs::path copy;
  EXPECT_EQ(CopyToOtherImage(volume, copy), kVolumeBytes);
}

// A volume the Linux kernel left with its log to replay (a guest wrote files,
// forced their log out and stopped at once; xfs_repair -n reports the log):
// the move copies every block, the guest mounting the copy replays the log
// and reads the late files as it wrote them, and xfs_repair then finds the
// copy clean.
TEST_F(XfsMove, ACrashedVolumeIsCopiedWholeAndTheGuestReplaysItsLog) {
  const fs::path fixtures = testkit::SourceDir() / "testing/fixtures/linux_guest";
  const fs::path volume = dir_ / "crash.xfs";
  testkit::UnpackXzImage(fixtures / "xfs-crash.img.xz", volume);
  EXPECT_NE(testkit::Run({testkit::FindTool("xfs_repair"), "-n", volume.string()}).exitCode, 0);
  const std::uint64_t sectors = fs::file_size(volume) / 512;
  testkit::ImageDisk disk(volume);
  PartitionParameters source = testkit::PlaceRecord(&disk, 0, sectors);
  source.candidateKinds = 1u << kFSXFS;
  ASSERT_TRUE(ReadControlStructures(source).IsOk());
  const fs::path other = dir_ / "other.img";
  testkit::MakeSparseFile(other, sectors * 512 + kMiB);
  {
    testkit::ImageDisk otherDisk(other);
    testkit::RecordingDisk recorder(otherDisk);
    PartitionParameters destination = testkit::PlaceRecord(&recorder, 64, sectors);
    TargetParameters wanted;
    wanted.kind = kFSXFS;
    ASSERT_TRUE(ResizePartition(destination, source, wanted, nullptr).IsOk());
    EXPECT_EQ(recorder.BytesWritten(), sectors * 512);
  }
  const fs::path copy = dir_ / "copy.xfs";
  testkit::CopyOut(other, 64 * 512, sectors * 512, copy);
  EXPECT_EQ(testkit::Sha256File(copy), testkit::Sha256File(volume));
  const testkit::LinuxGuestRun run = testkit::LinuxGuest().Run(R"(set -e
mount -t xfs $1 /mnt
cd /mnt/late && md5sum f*
cd /
umount /mnt
)",
                                                               {copy});
  ASSERT_TRUE(run.finished) << run.console;
  EXPECT_EQ(run.exitCode, 0) << run.console;
  const std::vector<std::uint8_t> late = testkit::ReadFile(fixtures / "xfs-crash-late.md5");
  EXPECT_EQ(run.output, std::string(late.begin(), late.end()));
  const testkit::RunResult repair = testkit::Run({testkit::FindTool("xfs_repair"), "-n", copy.string()});
  EXPECT_EQ(repair.exitCode, 0) << repair.out << repair.err;
}

}  // namespace
}  // namespace resizer::xfs_test
