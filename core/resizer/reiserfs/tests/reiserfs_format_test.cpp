// New ReiserFS volumes: their geometry for large, small and smallest
// partitions and for 1 KiB blocks, judged by reiserfsck --check, the fields
// debugreiserfs reads and our own full check; one mounted and written by the
// Linux guest.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/resizer/generic/kinds.h"
#include "core/resizer/generic/operation.h"
#include "core/resizer/library/errors.h"
#include "core/resizer/reiserfs/tests/reiserfs_test_images.h"
#include "testing/linux_guest.h"
#include "testing/resizer_records.h"
#include "testing/scoped_env.h"

namespace resizer::reiserfs_format_test {
namespace {

namespace fs = std::filesystem;
using namespace reiserfs_tests;

class ReiserfsFormat : public testing::Test {
 protected:
  void SetUp() override { RegisterReiserFSProcessor(); }

  // Formats a new image of `bytes`; the record the operation fills.
  Common::Error Format(const fs::path& image, std::uint64_t bytes, const TargetParameters& wanted,
                       PartitionParameters& record) {
    fs::remove(image);
    return testkit::FormatNewImage(image, bytes, wanted, record);
  }

  testkit::ScopedEnv drives_{"CORVANE_DRIVES", "none"};
  testkit::TempDir dir_;
};

struct Made {
  const char* what;
  std::uint64_t bytes;
  std::uint32_t sectorsPerBlock;  // asked for; 0: the default
  bool minimal;
  std::uint32_t blockSize;
  std::uint32_t journal;     // blocks, without the header
  std::uint32_t root;
};

TEST_F(ReiserfsFormat, NewVolumesAreSound) {
  const Made rows[] = {
      {"33 MiB", 33 * kMiB, 0, false, 4096, 8192, 8211},
      {"1 GiB", 1024 * kMiB, 0, false, 4096, 8192, 8211},
      {"smallest", 40 * kMiB, 0, true, 512, 3965, 128 + 3 + 3965 + 1},
      // The data area starts on bitmap block 1: the root goes after it.
      {"1 KiB blocks", 40 * kMiB, 2, false, 1024, 8125, 8193},
  };
  for (const Made& m : rows) {
    SCOPED_TRACE(m.what);
    const fs::path image = dir_ / "new.img";
    TargetParameters wanted;
    wanted.kind = kFSReiserFS;
    wanted.wantedClusterSectors = m.sectorsPerBlock;
    wanted.minimalSize = m.minimal;
    wanted.setLabel = 1;
    std::memcpy(wanted.label, u"Rescue", 14);
    PartitionParameters record;
    ASSERT_TRUE(Format(image, m.bytes, wanted, record).IsOk());
    const testkit::RunResult check = Check(image);
    EXPECT_EQ(check.exitCode, 0) << check.out;
    EXPECT_NE(check.out.find("No corruptions found"), std::string::npos) << check.out;
    EXPECT_EQ(DebugField(image, "Blocksize"), m.blockSize);
    EXPECT_EQ(DebugField(image, "Count of blocks on the device"), record.blockCount);
    EXPECT_EQ(DebugField(image, kFreeLabel), record.freeBlocks);
    EXPECT_EQ(DebugField(image, "Root block"), m.root);
    EXPECT_EQ(DebugText(image, "LABEL:"), "Rescue");
    EXPECT_NE(DebugText(image, "Size").find(std::to_string(m.journal + 1) + " blocks"), std::string::npos);
    if (m.minimal) EXPECT_EQ(record.freeBlocks, 0u);
    else EXPECT_EQ(record.blockCount, m.bytes / m.blockSize);
    // Our own check: one folder, no file, nothing but the root in use.
    testkit::ImageDisk disk(image);
    PartitionParameters read = testkit::PlaceRecord(&disk, 0, m.bytes / 512);
    read.candidateKinds = 1u << kFSReiserFS;
    ASSERT_TRUE(ReadControlStructures(read).IsOk());
    EXPECT_EQ(read.directoryCount, 1u);
    EXPECT_EQ(read.fileCount, 0u);
    EXPECT_EQ(read.freeBlocks, record.freeBlocks);
  }
  // Too small for a journal even with 512-byte blocks.
  PartitionParameters record;
  TargetParameters wanted;
  wanted.kind = kFSReiserFS;
  EXPECT_EQ(Format(dir_ / "tiny.img", 256 * 1024, wanted, record).GetCode(), Msg::Id::ResizerFormatImpossible);
}

TEST_F(ReiserfsFormat, LinuxMountsAndWritesANewVolume) {
  const fs::path image = dir_ / "new.img";
  TargetParameters wanted;
  wanted.kind = kFSReiserFS;
  PartitionParameters record;
  ASSERT_TRUE(Format(image, 33 * kMiB, wanted, record).IsOk());
  const testkit::LinuxGuestRun run = testkit::LinuxGuest().Run(R"(set -e
mount -t reiserfs $1 /mnt
mkdir /mnt/folder
seq 1 100000 > /mnt/folder/numbers
umount /mnt
mount -t reiserfs -o ro $1 /mnt
md5sum /mnt/folder/numbers | cut -c1-32
)",
                                                               {image});
  ASSERT_TRUE(run.finished) << run.console;
  EXPECT_EQ(run.exitCode, 0) << run.console;
  std::string numbers;
  for (int i = 1; i <= 100000; ++i) numbers += std::to_string(i) + "\n";
  const fs::path expected = dir_ / "numbers";
  testkit::WriteFile(expected, numbers.data(), numbers.size());
  EXPECT_EQ(run.output, testkit::Run({testkit::FindTool("md5sum"), expected.string()}).out.substr(0, 32) + "\n");
  const testkit::RunResult check = Check(image);
  EXPECT_EQ(check.exitCode, 0) << check.out;
  EXPECT_NE(check.out.find("No corruptions found"), std::string::npos) << check.out;
}

}  // namespace
}  // namespace resizer::reiserfs_format_test
