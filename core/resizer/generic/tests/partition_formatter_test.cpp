// Partitions created through the engine's stage are formatted by the
// resizer's format operation with what the create request asks for: the
// new file systems are judged by e2fsprogs and fsck.fat at the partition's
// place in the image.
#include <gtest/gtest.h>

#include <regex>

#include "core/fdisk/ver2c/operation/operations.h"
#include "core/fdisk/ver2c/tests/engine_fixture.h"
#include "core/resizer/generic/kinds.h"
#include "core/resizer/generic/partition_formatter.h"
#include "testing/ext_images.h"
#include "testing/images.h"
#include "testing/scoped_env.h"

namespace resizer::partition_formatter_test {
namespace {

using Fdisk::NamedVars::Bag;
using Fdisk::NamedVars::ULong;

constexpr std::uint64_t kStart = 2048, kSectors = 96 * 2048;  // 96 MiB at 1 MiB

// Returns the number after the first "field:" in the text, or ~0 when there is none, so a missing
// field fails the comparison instead of throwing. The field name goes into the pattern unescaped
// and must not contain regex characters.
std::uint64_t HeaderValue(const std::string& text, const std::string& field) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(field + ":\\s+(\\d+)"))) return ~std::uint64_t{0};
  return std::stoull(m[1]);
}

// Adds the resizer's formatter to the engine fixture. SetUp registers the ext4 and FAT32
// processors and installs the formatter before a test creates a partition, so Create both makes
// the partition and formats it; the tests then examine the result in the image.
class PartitionFormatter : public enginetest::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    RegisterExt4Processor();
    RegisterFAT32Processor();
    InstallPartitionFormatter();
    AddImage("disk.img", 2, 128ull << 20);
    // A table without partitions, written before the Refresh, leaves a free portion for Create to
    // claim.
    testkit::WriteMbrTable(dir_ / "disk.img", {});
    Refresh();
  }
  void TearDown() override {
    // The formatter is set through a static function and would outlast the fixture, so it is
    // removed before the engine is torn down.
    Fdisk::Operation::SetFormatPartition(nullptr);
    EngineTest::TearDown();
  }

  // A request for a primary partition at kStart, filled in by `fill`.
  Common::Result Create(int type, Fdisk::Operation::FsKind kind, const std::function<void(Bag&)>& fill) {
    Bag b;
    EXPECT_TRUE(b.Set(Fdisk::Keys::kStageID, ULong(stageId_)).IsOk());
    EXPECT_TRUE(b.Set(Fdisk::Keys::kComputerID, ULong(computer_->GetId())).IsOk());
    EXPECT_TRUE(b.Set(Fdisk::Keys::kPortionID, ULong(FreePortion())).IsOk());
    EXPECT_TRUE(b.Set(Fdisk::Keys::kDiskID, ULong(2)).IsOk());
    EXPECT_TRUE(b.Set(Fdisk::Keys::kStart, static_cast<unsigned long long>(kStart)).IsOk());
    EXPECT_TRUE(b.Set(Fdisk::Keys::kSize, static_cast<unsigned long long>(kSectors)).IsOk());
    EXPECT_TRUE(b.Set(Fdisk::Keys::kType, ULong(type)).IsOk());
    EXPECT_TRUE(b.Set(Fdisk::Keys::kPrimaryFlag, true).IsOk());
    // Without alignment at either end the partition should lie exactly at kStart with kSectors
    // sectors, the range that Volume copies out.
    EXPECT_TRUE(b.Set(Fdisk::Keys::kBeginAligned, false).IsOk());
    EXPECT_TRUE(b.Set(Fdisk::Keys::kEndAligned, false).IsOk());
    EXPECT_TRUE(b.Set(Fdisk::Keys::kFS, kind).IsOk());
    // Runs after the common keys are set, so a test supplies just the options of its file system.
    fill(b);
    return Fdisk::Master::Instance()->GetStage(stageId_)->Create(b);
  }
  Fdisk::ObjectId FreePortion() {
    for (auto& [id, portion] : Manager().GetHeadLayer())
      if (portion.IsFree()) return id;
    ADD_FAILURE() << "no free portion";
    return 0;
  }
  std::filesystem::path Volume() {
    const auto volume = dir_ / "volume.img";
    // The checking tools get a file in which the file system starts at offset 0, as it would on a
    // partition device.
    testkit::CopyOut(dir_ / "disk.img", kStart * 512, kSectors * 512, volume);
    return volume;
  }
  testkit::ScopedEnv drives_{"CORVANE_DRIVES", "none"};
};

TEST_F(PartitionFormatter, ExtTakesBytesPerInodeAndFeaturesOfTheRequest) {
  constexpr std::uint32_t kMetadataCsum = 0x40000, k64Bit = 0x8000;
  // The request carries the resizer's own kind number, cast to the engine's enum.
  const Common::Result made = Create(0x83, static_cast<Fdisk::Operation::FsKind>(kFSExt4), [](Bag& b) {
    EXPECT_TRUE(b.Set(Fdisk::Keys::kBytesPerInode, ULong(65536)).IsOk());
    EXPECT_TRUE(b.Set(Fdisk::Keys::kFSOptions, ULong(kMetadataCsum | k64Bit)).IsOk());
    EXPECT_TRUE(b.Set(Fdisk::Keys::kFSOptionsMask, ULong(kMetadataCsum | k64Bit)).IsOk());
  });
  ASSERT_TRUE(made.IsOk()) << std::hex << made.error.GetCode();
  const auto volume = Volume();
  const testkit::Verdict check = testkit::CheckExt(volume);
  EXPECT_TRUE(check.ok) << check.output;
  const std::string header = testkit::RunOk({"dumpe2fs", "-h", volume.string()});
  EXPECT_NE(header.find("metadata_csum"), std::string::npos) << header;
  EXPECT_NE(header.find("64bit"), std::string::npos) << header;
  // One inode per 64 KiB of volume, give or take a group's rounding.
  const double wanted = static_cast<double>(kSectors * 512 / 65536);
  EXPECT_NEAR(static_cast<double>(HeaderValue(header, "Inode count")), wanted, wanted / 10) << header;
}

TEST_F(PartitionFormatter, FatTakesReservedSectorsAndFatCountOfTheRequest) {
  const Common::Result made = Create(0x0c, Fdisk::Operation::FsKind::Fat32, [](Bag& b) {
    EXPECT_TRUE(b.Set(Fdisk::Keys::kReservedSectors, static_cast<unsigned short>(64)).IsOk());
    EXPECT_TRUE(b.Set(Fdisk::Keys::kFATCount, static_cast<unsigned char>(1)).IsOk());
    // Counted in sectors, as the check of boot[13] shows. The small cluster also keeps the volume
    // valid as FAT32, which needs at least 65525 clusters: 96 MiB gives nearly 196608 clusters of
    // one sector, but fewer than 49152 of four.
    EXPECT_TRUE(b.Set(Fdisk::Keys::kBlockSize, static_cast<unsigned char>(1)).IsOk());
  });
  ASSERT_TRUE(made.IsOk()) << std::hex << made.error.GetCode();
  const auto volume = Volume();
  const testkit::Verdict check = testkit::CheckFat(volume);
  EXPECT_TRUE(check.ok) << check.output;
  const auto boot = testkit::ReadBytes(volume, 0, 512);
  EXPECT_EQ(boot[13], 1);                            // sectors per cluster
  // The field is a little-endian 16-bit number, so 64 is stored as the bytes 64 and 0.
  EXPECT_EQ(boot[14] | (boot[15] << 8), 64);         // reserved sectors
  EXPECT_EQ(boot[16], 1);                            // number of FATs
}

}  // namespace
}  // namespace resizer::partition_formatter_test
