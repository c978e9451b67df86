/*
 * Checks the conversions between sector numbers, cylinder/head/sector addresses and the three-byte
 * form used in MBR entries. Tables of cases drive the alignment and conversion tests, and one
 * conversion table feeds both the address round trip and the byte encoding. The remaining tests
 * cover decoding, capping and track-aligned ends, and compare the encoded bytes with a table that
 * sfdisk wrote to an image file.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/include/fdisk/ver2c/advanced_locus.h"
#include "testing/image_disk.h"
#include "testing/images.h"
#include "testing/testkit.h"

namespace {

using Fdisk::AdvancedLocus;
using Fdisk::ChsStep;

// 255 heads, 63 sectors per track: 16,065 sectors per cylinder.
AdvancedLocus Geometry(std::uint64_t cylinders = 100000) {
  AdvancedLocus g;
  // Sectors in a track count from 1, so 63 is both the count and the highest number; heads count
  // from 0, so 255 heads are given as 254.
  g.sector = 63;
  g.head = 254;
  g.cylinder = cylinders;
  return g;
}

// When ok is false, out repeats in: a failed step must leave the sector as it was.
struct AlignCase {
  ChsStep step;
  std::uint64_t in;
  bool ok;
  std::uint64_t out;
};

class AlignTest : public ::testing::TestWithParam<AlignCase> {};

TEST_P(AlignTest, MovesToTheBoundary) {
  const AlignCase& c = GetParam();
  std::uint64_t n = c.in;
  EXPECT_EQ(AdvancedLocus::AlignSector(c.step, n, Geometry()), c.ok);
  EXPECT_EQ(n, c.out);
}

// Cylinder 0 covers sectors 0 to 16064. The "at or" steps keep a sector already on the boundary,
// whereas the Next and Previous steps always move: 126 stays a track start, but NextTrackStart
// takes 63 on to 126. Sector 100 has no cylinder end at or before it, so that step fails.
INSTANTIATE_TEST_SUITE_P(Steps, AlignTest,
                         ::testing::Values(AlignCase{ChsStep::CylinderStartAtOrAfter, 63, true, 16065},
                                           AlignCase{ChsStep::CylinderStartAtOrAfter, 16065, true, 16065},
                                           AlignCase{ChsStep::CylinderEndAtOrBefore, 16065, true, 16064},
                                           AlignCase{ChsStep::CylinderEndAtOrBefore, 16064, true, 16064},
                                           AlignCase{ChsStep::CylinderEndAtOrBefore, 100, false, 100},
                                           AlignCase{ChsStep::TrackStartAtOrAfter, 64, true, 126},
                                           AlignCase{ChsStep::TrackStartAtOrAfter, 126, true, 126},
                                           AlignCase{ChsStep::TrackEndAtOrBefore, 0, false, 0},
                                           AlignCase{ChsStep::NextTrackStart, 63, true, 126},
                                           AlignCase{ChsStep::NextCylinderStart, 0, true, 16065},
                                           AlignCase{ChsStep::PreviousCylinderStart, 16065, true, 0},
                                           AlignCase{ChsStep::PreviousCylinderStart, 0, false, 0},
                                           AlignCase{ChsStep::NextSector, 62, true, 63}),
                         [](const auto& param) {
                           // The step's number and the start sector together keep the names
                           // unique, as gtest requires.
                           return "Step" + std::to_string(static_cast<int>(param.param.step)) + "From" +
                                  std::to_string(param.param.in);
                         });

// b1 is the head, b2 holds the sector in its low six bits and cylinder bits 8 and 9 on top, and b3
// holds the low eight cylinder bits.
struct ConvertCase {
  std::uint64_t sector;
  std::uint64_t cylinder;
  std::uint8_t head, sectorInTrack;
  std::uint8_t b1, b2, b3;  // the triple as written
};

class ConvertTest : public ::testing::TestWithParam<ConvertCase> {};

TEST_P(ConvertTest, SectorAddressAndBytes) {
  const ConvertCase& c = GetParam();
  const AdvancedLocus a = AdvancedLocus::FromSector(c.sector, Geometry());
  EXPECT_EQ(a.cylinder, c.cylinder);
  EXPECT_EQ(a.head, c.head);
  EXPECT_EQ(a.sector, c.sectorInTrack);
  EXPECT_EQ(AdvancedLocus::ToSector(a, Geometry()), c.sector);
}

// Sector 2048 is 32 full tracks of 63 plus 32, giving head 32 and sector 33 (0x21). 16450559 is
// the last sector of cylinder 1023, the highest that ten bits hold. One sector later the address
// is in cylinder 1024, but the bytes still say 1023, with head 0 and sector 1.
INSTANTIATE_TEST_SUITE_P(Addresses, ConvertTest,
                         ::testing::Values(ConvertCase{0, 0, 0, 1, 0, 1, 0}, ConvertCase{63, 0, 1, 1, 1, 1, 0},
                                           ConvertCase{16065, 1, 0, 1, 0, 1, 1},
                                           ConvertCase{2048, 0, 32, 33, 0x20, 0x21, 0x00},
                                           ConvertCase{16450559, 1023, 254, 63, 0xFE, 0xFF, 0xFF},
                                           ConvertCase{16450560, 1024, 0, 1, 0x00, 0xC1, 0xFF}),
                         [](const auto& param) { return "Sector" + std::to_string(param.param.sector); });

// A device of the given size with 255 heads and 63 sectors per track.
class GeometryDisk : public Fdisk::SimpleDisk {
 public:
  explicit GeometryDisk(std::uint64_t lastSector) {
    // The highest head is passed here and the last sector below, not counts.
    SetGeometry(63, 254);
    SetSize(lastSector);
  }
  Common::Error IoOp(std::uint32_t, std::uint64_t, void*, std::uint64_t) override { return {}; }
};

TEST_P(ConvertTest, EncodesTheTriple) {
  const ConvertCase& c = GetParam();
  // Large enough to contain cylinder 1024, so the cap in the last case comes from the ten-bit
  // field and not from the end of the disk.
  GeometryDisk disk(40000000);
  // The byte before the triple is the entry's boot flag, which the encoder must not touch.
  std::uint8_t group[4] = {0x80, 0, 0, 0};
  AdvancedLocus::SetChsFromSector(group, c.sector, disk);
  EXPECT_EQ(group[0], 0x80);
  EXPECT_EQ(group[1], c.b1);
  EXPECT_EQ(group[2], c.b2);
  EXPECT_EQ(group[3], c.b3);
}

TEST(ChsTest, DecodesBothLayoutsAndCapsPastTheGeometry) {
  const std::uint8_t group[4] = {0, 0xFE, 0xFF, 0xFF};
  AdvancedLocus a;
  AdvancedLocus::DecodeChs(a, group, true);
  EXPECT_EQ(a.cylinder, 1023u);
  EXPECT_EQ(a.head, 254);
  EXPECT_EQ(a.sector, 63);
  // The other layout takes the top two bits of the head byte as cylinder bits 10 and 11: 0xFE
  // leaves head 62, and the cylinder becomes 3 * 1024 + 1023 = 4095.
  AdvancedLocus::DecodeChs(a, group, false);
  EXPECT_EQ(a.cylinder, 4095u);
  EXPECT_EQ(a.head, 62);

  // A disk of 500 cylinders: an address in cylinder 600 is written as 1023
  // with its own head and sector.
  GeometryDisk small(500ull * 16065 - 1);
  AdvancedLocus far;
  far.cylinder = 600;
  far.head = 7;
  far.sector = 9;
  std::uint8_t triple[3];
  AdvancedLocus::EncodeChs(triple, far, small);
  EXPECT_EQ(triple[0], 7);
  // 0xC9 is the two high bits of 1023 (0xC0) plus sector 9. Cylinder 600 would fit in ten bits, so
  // this checks the cap by geometry.
  EXPECT_EQ(triple[1], 0xC9);
  EXPECT_EQ(triple[2], 0xFF);
}

// The size is the last sector's number. 999 means 1000 sectors, of which 15 full tracks end at
// 944; 62999 already ends a track; 40 is less than one track and stays.
TEST(ChsTest, TrackAlignedEnd) {
  for (auto [size, expected] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{
           {999, 944}, {62999, 62999}, {62998, 62936}, {40, 40}}) {
    AdvancedLocus g = AdvancedLocus::FromGeometry(63, 254, size);
    EXPECT_EQ(g.GetTrackAlignedEnd(), expected) << size;
  }
}

// Our triples equal the ones sfdisk writes for the same geometry.
TEST(ChsTest, MatchesSfdisk) {
  testkit::TempDir dir;
  const auto image = dir / "disk.img";
  testkit::MakeSparseFile(image, 2ull << 30);
  testkit::WriteMbrTable(image, {{2048, 20480, "7"}, {22528, 1000000, "83"}, {1100000, 2000000, "c"}});
  testkit::ImageDisk disk(image);
  const auto sector0 = testkit::ReadBytes(image, 0, 512);
  for (int slot = 0; slot < 3; ++slot) {
    // The partition table starts at byte 446 of the sector, with 16 bytes per entry.
    const std::uint8_t* entry = sector0.data() + 446 + 16 * slot;
    // The top byte is widened to unsigned before the shift by 24, which could otherwise reach the
    // sign bit of an int.
    const std::uint32_t start = entry[8] | entry[9] << 8 | entry[10] << 16 | std::uint32_t{entry[11]} << 24;
    const std::uint32_t count = entry[12] | entry[13] << 8 | entry[14] << 16 | std::uint32_t{entry[15]} << 24;
    // The boot flag and type are copied from sfdisk's entry, so the comparison of eight bytes
    // tests only the start and end triples.
    std::uint8_t ours[8] = {entry[0], 0, 0, 0, entry[4], 0, 0, 0};
    AdvancedLocus::SetChsFromSector(ours, start, disk);
    AdvancedLocus::SetChsFromSector(ours + 4, start + count - 1, disk);
    EXPECT_EQ(0, std::memcmp(ours, entry, 8)) << "slot " << slot;
  }
}

}  // namespace
