// New JFS aggregates made through resizer::FormatPartition on sparse images,
// judged by jfsutils (fsck.jfs -n clean, jfs_tune -l's geometry and label)
// and read back by the processor's own full check; sizes that cannot hold an
// aggregate and block sizes JFS does not have are refused before anything is
// written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>

#include "core/resizer/generic/kinds.h"
#include "core/resizer/generic/operation.h"
#include "core/resizer/jfs/jfs_processor.h"
#include "core/resizer/jfs/tests/jfs_tool_output.h"
#include "core/resizer/library/errors.h"
#include "testing/image_disk.h"
#include "testing/linux_guest.h"
#include "testing/resizer_records.h"
#include "testing/scoped_env.h"
#include "testing/testkit.h"

namespace resizer::jfs_format_test {
namespace {

namespace fs = std::filesystem;
using jfs_tests::Field;
constexpr std::uint64_t kMiB = 1024 * 1024;

class JfsFormat : public testing::Test {
 protected:
  void SetUp() override { RegisterJFSProcessor(); }

  Common::Error Format(const fs::path& image, std::uint64_t bytes, const TargetParameters& target,
                       PartitionParameters& record) {
    return testkit::FormatNewImage(image, bytes, target, record);
  }

  testkit::ScopedEnv drives_{"CORVANE_DRIVES", "none"};
  testkit::TempDir dir_;
};

struct Size {
  const char* what;
  std::uint64_t partition;
  bool minimal;
  std::uint64_t blocks;  // n' = n + fsck area + log, in 4 KiB blocks
  std::uint32_t agSize;
};

TEST_F(JfsFormat, CleanForFsckWithTheLaidOutGeometry) {
  const Size sizes[] = {
      {"16 MiB", 16 * kMiB, false, 4096, 8192},
      {"1 GiB", 1024 * kMiB, false, 262144, 8192},
      {"20 GiB", 20480 * kMiB, false, 5242880, 65536},
      {"minimal of 64 MiB", 64 * kMiB, true, 4096, 8192},
  };
  for (const Size& size : sizes) {
    SCOPED_TRACE(size.what);
    const fs::path image = dir_ / "format.img";
    fs::remove(image);
    TargetParameters target;
    target.kind = kFSJFS;
    target.minimalSize = size.minimal;
    target.setLabel = 1;
    std::memcpy(target.label, u"ABCDEFGHIJKLMNOP", 32);
    PartitionParameters record;
    ASSERT_TRUE(Format(image, size.partition, target, record).IsOk());
    EXPECT_EQ(record.fsSectors, size.blocks * 8);
    const testkit::RunResult fsck = testkit::Run({testkit::FindTool("fsck.jfs"), "-n", "-v", image.string()});
    EXPECT_EQ(fsck.exitCode, 0) << fsck.out;
    EXPECT_NE(fsck.out.find("Filesystem is clean"), std::string::npos) << fsck.out;
    const std::string tune = testkit::RunOk({testkit::FindTool("jfs_tune"), "-l", image.string()});
    EXPECT_EQ(Field(tune, "Aggregate block size"), 4096u);
    EXPECT_EQ(Field(tune, "Aggregate size"), record.blockCount * 8);
    EXPECT_EQ(Field(tune, "Allocation group size"), size.agSize);
    EXPECT_NE(tune.find("'ABCDEFGHIJK'"), std::string::npos) << tune;  // the 11-byte copy
    EXPECT_EQ(Field(fsck.out, "Block count"), size.blocks);

    // The processor reads its own aggregate back in full.
    testkit::ImageDisk disk(image);
    PartitionParameters back = testkit::PlaceRecord(&disk, 0, size.partition / 512);
    back.candidateKinds = 1u << kFSJFS;
    ASSERT_TRUE(ReadControlStructures(back).IsOk());
    EXPECT_EQ(back.kind, kFSJFS);
    EXPECT_EQ(back.freeBlocks, Field(fsck.out, "Free block count"));
    EXPECT_EQ(std::u16string(back.label), u"ABCDEFGHIJKLMNOP");
    back.disk = nullptr;
  }
}

// Linux mounts a new aggregate, writes files into it and reads them back
// after mounting it again; fsck.jfs and the full check agree afterwards.
TEST_F(JfsFormat, LinuxWritesAndReadsIt) {
  const fs::path image = dir_ / "guest.img";
  TargetParameters target;
  target.kind = kFSJFS;
  PartitionParameters record;
  ASSERT_TRUE(Format(image, 64 * kMiB, target, record).IsOk());
  const testkit::LinuxGuestRun run = testkit::LinuxGuest().Run(R"(set -e
mount -t jfs $1 /mnt
mkdir /mnt/d
i=0
while [ $i -lt 12 ]; do seq $i $((i * 300)) > /mnt/d/f$i; i=$((i + 1)); done
seq 1 30000 > /mnt/big
(cd /mnt && md5sum big d/*) > /tmp/written
umount /mnt
mount -t jfs $1 /mnt
(cd /mnt && md5sum big d/*) > /tmp/read
umount /mnt
cmp /tmp/written /tmp/read
wc -l < /tmp/read
)",
                                                               {image});
  ASSERT_TRUE(run.finished) << run.console;
  EXPECT_EQ(run.exitCode, 0) << run.console;
  EXPECT_EQ(run.output, "13\n") << run.console;
  EXPECT_EQ(testkit::Run({testkit::FindTool("fsck.jfs"), "-n", image.string()}).exitCode, 0);
  JFSProcessor p;
  testkit::ImageDisk disk(image);
  p.SetPlacement(&disk, 512, 0, 64 * kMiB / 512, nullptr, 0);
  p.ReadSuperblock();
  p.ReadControlStructures(0, nullptr);
  EXPECT_EQ(p.RegularFiles(), 13u);
  EXPECT_EQ(p.Directories(), 2u);
}

// A partition whose sector 0 carries "JFS     " at byte 36 keeps its first
// 32 KiB; the format counts only what it writes and still completes.
TEST_F(JfsFormat, KeepsAJfsBootArea) {
  const fs::path image = dir_ / "kept.img";
  testkit::MakeSparseFile(image, 32 * kMiB);
  auto start = testkit::NoiseBytes(0x8000, 3);
  std::memcpy(start.data() + 36, "JFS     ", 8);
  testkit::WriteBytes(image, 0, start.data(), start.size());
  testkit::ImageDisk disk(image);
  PartitionParameters record = testkit::PlaceRecord(&disk, 0, 32 * kMiB / 512);
  TargetParameters target;
  target.kind = kFSJFS;
  ASSERT_TRUE(FormatPartition(record, target).IsOk());
  EXPECT_EQ(testkit::ReadBytes(image, 0, 0x8000), start);
  EXPECT_EQ(testkit::Run({testkit::FindTool("fsck.jfs"), "-n", image.string()}).exitCode, 0);
}

// The smallest aggregate: 4096 blocks of which 256 are the log and 52 pages
// the fsck area.
TEST_F(JfsFormat, SixteenMiBLayout) {
  JFSProcessor p;
  p.SetPlacement(nullptr, 512, 0, 16 * kMiB / 512, nullptr, 0);
  TargetParameters target;
  target.kind = kFSJFS;
  p.CalculateParameters(target, nullptr);
  EXPECT_EQ(p.BlockCount(), 3788u);
  EXPECT_EQ(p.LogLength(), 256u);
  EXPECT_EQ(p.FsckLength(), 52u);
  EXPECT_EQ(p.AllocationGroupSize(), 8192u);
}

TEST_F(JfsFormat, RefusedBeforeAnythingIsWritten) {
  struct Refusal {
    const char* what;
    std::uint64_t bytes;
    std::uint32_t sectorsPerBlock;
    Common::MessageId code;
  } refusals[] = {
      {"15 MiB", 15 * kMiB, 0, Msg::Id::ResizerResizeImpossible},
      {"8 KiB blocks", 64 * kMiB, 16, Msg::Id::ResizerFormatImpossible},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.what);
    const fs::path image = dir_ / "refused.img";
    fs::remove(image);
    TargetParameters target;
    target.kind = kFSJFS;
    target.wantedClusterSectors = r.sectorsPerBlock;
    PartitionParameters record;
    EXPECT_EQ(Format(image, r.bytes, target, record).GetCode(), r.code);
    const auto head = testkit::ReadBytes(image, 0, 0x12000);
    EXPECT_EQ(std::count(head.begin(), head.end(), 0), static_cast<std::ptrdiff_t>(head.size()));
  }
}

}  // namespace
}  // namespace resizer::jfs_format_test
