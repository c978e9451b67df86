// The up-case table against the one mkfs.exfat writes on a new volume.
#include "core/resizer/library/upcase_table.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/codec/exfat/exfat_codec.h"
#include "core/codec/le.h"
#include "testing/images.h"
#include "testing/testkit.h"

namespace resizer {
namespace {

TEST(UpcaseTable, SameAsTheTableOfANewExfatVolume) {
  testkit::TempDir dir;
  const auto image = dir / "exfat.img";
  testkit::MakeSparseFile(image, 8 * testkit::kMiB);
  testkit::RunOk({testkit::FindTool("mkfs.exfat"), image.string()});
  const auto volume = testkit::ReadFile(image);
  const auto boot = Codec::ExFat::DecodeBootSector(volume);
  // The boot sector stores both sizes as shifts: bytes per sector first, then sectors per cluster
  // on top of that.
  const std::uint64_t sector = 1ull << boot.bytesPerSectorShift;
  const std::uint64_t cluster = sector << boot.sectorsPerClusterShift;
  // Clusters are numbered from 2, so n = 2 lies at the very start of the cluster heap.
  auto clusterAt = [&](std::uint32_t n) { return boot.clusterHeapOffset * sector + (n - 2) * cluster; };
  const std::uint64_t root = clusterAt(boot.rootCluster);
  bool found = false;
  // Only the first cluster of the root directory is searched; the up-case entry of a freshly made
  // volume is expected there.
  for (std::uint64_t at = root; at < root + cluster; at += Codec::ExFat::kEntrySize) {
    const auto entry = Codec::ExFat::DecodeClusterEntry({volume.data() + at, Codec::ExFat::kEntrySize});
    if (entry.type != Codec::ExFat::kEntryUpcase) continue;
    found = true;
    // Must hold before the comparison below, which takes the length from our constant and not from
    // the entry.
    ASSERT_EQ(entry.dataLength, kCompressedUpcaseBytes);
    EXPECT_EQ(std::memcmp(volume.data() + clusterAt(entry.firstCluster), CompressedUpcaseTable().data(),
                          kCompressedUpcaseBytes),
              0);
    EXPECT_EQ(Codec::LoadLe32(volume.data() + at + 4), kCompressedUpcaseChecksum);
  }
  EXPECT_TRUE(found);
  // The constant is also checked against our own bytes, so that table and checksum cannot drift
  // apart together with the volume's entry.
  EXPECT_EQ(Codec::ExFat::RotateAddChecksum(CompressedUpcaseTable()), kCompressedUpcaseChecksum);
}

// The pairs include 0x00FF, whose upper case 0x0178 lies outside Latin-1, a lone surrogate, and
// the last index 0xFFFF, which must map to itself although the same value marks a run in the
// compressed form.
TEST(UpcaseTable, Expansion) {
  const auto& table = ExpandedUpcaseTable();
  const struct {
    char16_t from, to;
  } cases[] = {{u'a', u'A'}, {u'z', u'Z'}, {u'A', u'A'}, {u'0', u'0'}, {0x00E9, 0x00C9}, {0x00FF, 0x0178},
               {0x03B1, 0x0391}, {0x0430, 0x0410}, {0xFF41, 0xFF21}, {0xFFFF, 0xFFFF}, {0xD800, 0xD800}};
  for (const auto& c : cases) EXPECT_EQ(table[c.from], c.to) << std::hex << int(c.from);
}

}  // namespace
}  // namespace resizer
