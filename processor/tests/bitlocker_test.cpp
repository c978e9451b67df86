/*
 * Runs the BitLocker probe against a sparse image file instead of a real disk. The probe asks a
 * Partition for its kind and extents, and each Extent leads it to a disk and a start sector, where
 * ImageOsDisk reads the image and counts the reads. The fixture stamps identifiers into chosen
 * sectors, so result and read count together show which path was taken. The last test goes through
 * the process-wide partition finder instead.
 */
#include "processor/bitlocker.h"

#include <gtest/gtest.h>

#include "testing/image_disk.h"
#include "testing/testkit.h"

namespace {

// OS-side views over an image file: one disk, extents on it, partitions made
// of extents.
class ImageOsDisk : public Processor::OsDisk {
 public:
  ImageOsDisk(const std::filesystem::path& image, std::uint32_t sectorSize) : disk_(image, sectorSize), size_(sectorSize) {}
  std::uint32_t GetSectorSize() override { return size_; }
  Common::Error Read(std::uint64_t first, std::span<std::uint8_t> buffer) override {
    // Counted before the I/O, so a failed read counts too; the read-error test expects 1.
    ++reads;
    // IoOp takes a count of sectors: a 4096-byte buffer is 8 sectors of 512 bytes or 1 of 4096.
    // The buffer must be a whole number of sectors, as the division drops a remainder.
    return disk_.IoOp(Fdisk::kIoRead, first, buffer.data(), buffer.size() / size_);
  }
  testkit::ImageDisk& Disk() { return disk_; }
  int reads = 0;

 private:
  testkit::ImageDisk disk_;
  std::uint32_t size_;
};

class Extent : public Processor::OsVolumeExtent {
 public:
  Extent(std::shared_ptr<Processor::OsDisk> disk, std::uint64_t start) : disk_(std::move(disk)), start_(start) {}
  std::shared_ptr<Processor::OsDisk> GetDisk() override { return disk_; }
  std::uint64_t GetStart() override { return start_; }

 private:
  std::shared_ptr<Processor::OsDisk> disk_;
  std::uint64_t start_;
};

class Partition : public Processor::OsPartition {
 public:
  Partition(std::int32_t kind, std::vector<std::shared_ptr<Processor::OsVolumeExtent>> extents)
      : kind_(kind), extents_(std::move(extents)) {}
  std::int32_t GetKind() override { return kind_; }
  std::vector<std::shared_ptr<Processor::OsVolumeExtent>> GetVolumeLocations() override { return extents_; }

 private:
  std::int32_t kind_;
  std::vector<std::shared_ptr<Processor::OsVolumeExtent>> extents_;
};

// The identifier ...D000/...D001 in its on-disk layout, or another last byte.
std::vector<std::uint8_t> Guid(std::uint8_t last) {
  return {0x3B, 0xD6, 0x67, 0x49, 0x29, 0x2E, 0xD8, 0x4A, 0x83, 0x99, 0xF6, 0xA3, 0x39, 0xE3, 0xD0, last};
}

class BitLockerProbeTest : public ::testing::TestWithParam<std::uint32_t> {
 protected:
  void SetUp() override {
    sector_ = GetParam();
    image_ = dir_ / "disk.img";
    // The highest stamp is in sector 40, so 64 sectors leave room. Unwritten parts of a sparse
    // file read as zeros, so a sector without a stamp carries no identifier.
    testkit::MakeSparseFile(image_, 64 * sector_);
    disk_ = std::make_shared<ImageOsDisk>(image_, sector_);
  }
  // The offset within the sector is fixed while the sector start scales: sector 20 puts the
  // identifier at byte 10400 with 512-byte sectors and at 82080 with 4096-byte ones.
  void Stamp(std::uint64_t sector, std::uint8_t last) {
    const std::vector<std::uint8_t> guid = Guid(last);
    testkit::WriteBytes(image_, sector * sector_ + 0xA0, guid.data(), guid.size());
  }
  std::shared_ptr<Partition> Over(std::int32_t kind, std::initializer_list<std::uint64_t> starts) {
    std::vector<std::shared_ptr<Processor::OsVolumeExtent>> extents;
    for (std::uint64_t s : starts) extents.push_back(std::make_shared<Extent>(disk_, s));
    return std::make_shared<Partition>(kind, extents);
  }

  testkit::TempDir dir_;
  std::filesystem::path image_;
  std::uint32_t sector_ = 512;
  std::shared_ptr<ImageOsDisk> disk_;
};

TEST_P(BitLockerProbeTest, Cases) {
  Stamp(20, 0x01);  // second extent of the spread volume carries ...D001
  Stamp(30, 0x02);  // ...D002 is not a BitLocker identifier
  Stamp(40, 0x00);
  struct Case {
    const char* name;
    std::int32_t kind;
    std::initializer_list<std::uint64_t> starts;
    std::int32_t result;
    int reads;
  };
  // The read counts show the order of the probe: sector 40 holds a matching identifier, yet kind
  // 22 answers before any read. {40, 10} stops after its first extent, while {10, 20} needs both.
  const Case cases[] = {
      {"kind 22 answers 1 without reading", 22, {40}, Processor::kBitLockerByKind, 0},
      {"the second extent carries the identifier", 7, {10, 20}, Processor::kBitLockerBySignature, 2},
      {"the first extent carries ...D000", 0, {40, 10}, Processor::kBitLockerBySignature, 1},
      {"...D002 differs in its last byte", 10, {30}, Processor::kNotBitLocker, 1},
      {"no extents", 10, {}, Processor::kNotBitLocker, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    disk_->reads = 0;
    std::int32_t result = -1;
    const Common::Error error = Processor::DetectBitLockerPartition(Over(c.kind, c.starts), result);
    EXPECT_TRUE(error.IsOk());
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(disk_->reads, c.reads);
  }
}

TEST_P(BitLockerProbeTest, AReadErrorEndsTheProbe) {
  Stamp(20, 0x00);
  // Sector 20 would match, but the probe has to stop at the failing sector 10 before reaching it.
  disk_->Disk().FailSector(10);
  std::int32_t result = -1;
  const Common::Error error = Processor::DetectBitLockerPartition(Over(10, {10, 20}), result);
  EXPECT_TRUE(error.HasError());  // the image disk's read failure, handed on
  EXPECT_EQ(result, -1);  // left unwritten
  EXPECT_EQ(disk_->reads, 1);
}

INSTANTIATE_TEST_SUITE_P(SectorSizes, BitLockerProbeTest, ::testing::Values(512u, 4096u));

// The finder lambda captures nothing and reads this at each call, so the test can swap the
// partition without installing a finder again.
std::shared_ptr<Processor::OsPartition> gFound;

TEST(IsPartitionBitLockerTest, FindsThePartitionThroughTheInstalledFinder) {
  // Has to come before the install below. Removing the finder at the end brings this state back,
  // so the test can be repeated in one process.
  EXPECT_FALSE(Processor::IsPartitionBitLocker(5));  // no OS-side model installed
  Processor::InstallOsPartitionFinder([](std::uint64_t id) { return id == 5 ? gFound : nullptr; });
  gFound = std::make_shared<Partition>(22, std::vector<std::shared_ptr<Processor::OsVolumeExtent>>{});
  EXPECT_TRUE(Processor::IsPartitionBitLocker(5));
  EXPECT_FALSE(Processor::IsPartitionBitLocker(7));
  gFound = std::make_shared<Partition>(10, std::vector<std::shared_ptr<Processor::OsVolumeExtent>>{});
  EXPECT_FALSE(Processor::IsPartitionBitLocker(5));
  Processor::InstallOsPartitionFinder(nullptr);
  gFound.reset();
}

}  // namespace
