// The ReFS boot sector's field table and checksum. No tool of the build
// machine writes ReFS: the boot sectors come from the test kit's ReFS
// writer, which lays them out from the format's tables with a checksum loop
// of its own.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/codec/refs/refs_codec.h"
#include "testing/refs_builder.h"

namespace refs_codec_test {
namespace {

using namespace Codec::Refs;

// Each byte rotates the running value right by one bit before it is added,
// with the sum wrapping at 16 bits; the cases pin the rotation direction, the
// wrap and the start value.
TEST(RefsBootChecksum, RotatesRightThenAdds) {
  struct Case {
    std::uint16_t start;
    std::vector<std::uint8_t> bytes;
    std::uint16_t expected;
  };
  const Case cases[] = {
      {0x1234, {}, 0x1234},
      {0, {1, 2}, 0x8002},
      {1, {0}, 0x8000},
      {0xFFFF, {1}, 0x0000},
      {0x0002, {0xFF}, 0x0100},
  };
  for (const Case& c : cases) EXPECT_EQ(BootChecksum(c.start, c.bytes), c.expected) << c.start;
  // Continuing from an earlier result equals one pass over both ranges.
  const std::vector<std::uint8_t> all{9, 8, 7, 6, 5};
  const std::uint16_t first = BootChecksum(0, std::span(all).first(2));
  EXPECT_EQ(BootChecksum(first, std::span(all).subspan(2)), BootChecksum(0, all));
}

TEST(RefsBootChecksum, ClusterSizes) {
  for (std::uint64_t bytes : {512ull, 2048ull, 8192ull, 32768ull, 131072ull, 0ull, 4096ull + (1ull << 32)})
    EXPECT_FALSE(IsValidClusterSize(bytes)) << bytes;
  EXPECT_TRUE(IsValidClusterSize(4096));
  EXPECT_TRUE(IsValidClusterSize(65536));
}

TEST(RefsBootSector, FieldsAndChecksumReadWhatTheWriterLaidOut) {
  struct Case {
    int version;
    std::uint32_t sectorSize;
    std::uint32_t clusterBytes;
  };
  for (const Case& c : {Case{3, 512, 4096}, Case{3, 4096, 65536}, Case{1, 512, 65536}}) {
    SCOPED_TRACE(testing::Message() << "version " << c.version << ", sectors of " << c.sectorSize);
    testkit::refs::Options options;
    options.version = c.version;
    options.sectorSize = c.sectorSize;
    options.clusterBytes = c.clusterBytes;
    testkit::refs::Image image = testkit::refs::Build(options, testkit::refs::SampleTree(c.clusterBytes));
    const std::span<std::uint8_t> sector = image.BootSector();
    const ConstBootSectorView boot(sector.first<BootSectorView::kSize>());
    EXPECT_TRUE(std::equal(boot.OemName().begin(), boot.OemName().end(), std::begin(kOemName)));
    EXPECT_TRUE(std::equal(boot.Signature().begin(), boot.Signature().end(), std::begin(kFsrsSignature)));
    EXPECT_EQ(boot.SectorCount(), options.volumeBytes / c.sectorSize);
    EXPECT_EQ(boot.BytesPerSector(), c.sectorSize);
    EXPECT_EQ(std::uint64_t{boot.SectorsPerCluster()} * c.sectorSize, c.clusterBytes);
    EXPECT_TRUE(IsValidClusterSize(c.clusterBytes));
    EXPECT_EQ(boot.MajorVersion(), c.version);
    EXPECT_EQ(BootSectorChecksum(sector, boot.FsrsLength()), boot.Checksum());
    // A byte behind the sector count is covered.
    sector[BootSectorView::kSerialNumberOffset] ^= 1;
    EXPECT_NE(BootSectorChecksum(sector, boot.FsrsLength()), boot.Checksum());
  }
  // A structure that ends before the sector count or past the sector has no
  // checksum.
  const std::vector<std::uint8_t> sector(512);
  EXPECT_EQ(BootSectorChecksum(sector, 0x17), std::nullopt);
  EXPECT_EQ(BootSectorChecksum(sector, 513), std::nullopt);
  EXPECT_EQ(BootSectorChecksum(sector, 0x18), 0);
}

}  // namespace
}  // namespace refs_codec_test
