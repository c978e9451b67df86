// Volumes written through the engine leave on their members exactly what the
// reference layouts (testing/raid_reference.py, from the Linux md driver's
// definitions) put there for the same data, and members the reference made
// read back through the engine as the volume: every layout, 3 to 5 columns,
// chunks of 8 and 128 sectors, written and read in uneven pieces.
#include <gtest/gtest.h>

#include <cstring>

#include "core/fdisk/ver2c/devicemapper/raid_parity.h"
#include "core/fdisk/ver2c/devicemapper/tests/raid_fixture.h"
#include "testing/scoped_env.h"

namespace dmtest {
namespace {

struct OracleCase {
  Kind kind;
  std::uint32_t columns;
  std::uint64_t chunk;
  std::uint32_t layout;
};

std::string CaseName(const testing::TestParamInfo<OracleCase>& info) {
  const OracleCase& c = info.param;
  return KindName(c.kind) + (c.kind == Kind::Raid5 ? "L" + std::to_string(c.layout) : "") + "_n" +
         std::to_string(c.columns) + "_k" + std::to_string(c.chunk);
}

std::vector<OracleCase> AllCases() {
  std::vector<OracleCase> cases = {{Kind::Simple, 1, 8, 0}};
  for (std::uint32_t n : {3u, 4u, 5u}) {
    cases.push_back({Kind::Spanned, n, 8, 0});
    cases.push_back({Kind::Mirror, n, 8, 0});
    for (std::uint64_t k : {8u, 128u}) {
      cases.push_back({Kind::Striped, n, k, 0});
      cases.push_back({Kind::Raid4, n, k, 0});
      for (std::uint32_t layout = 0; layout < 4; ++layout) cases.push_back({Kind::Raid5, n, k, layout});
    }
  }
  return cases;
}

class RaidOracleTest : public testing::TestWithParam<OracleCase> {
 protected:
  // A random volume of 2 to 8 MiB made of whole stripe rows.
  VolumeShape Shape(std::uint32_t seed) const {
    const OracleCase& c = GetParam();
    VolumeShape shape = dmtest::Shape(c.kind, c.columns, c.chunk, 0, c.layout);
    std::mt19937 random(seed);
    const std::uint64_t volumeSectors = 4096 + random() % (12288 + 1);
    const std::uint64_t dataColumns =
        c.kind == Kind::Raid4 || c.kind == Kind::Raid5 ? c.columns - 1
        : c.kind == Kind::Simple || c.kind == Kind::Mirror ? 1
                                                            : c.columns;
    shape.columnSectors = std::max<std::uint64_t>(1, volumeSectors / dataColumns / c.chunk) * c.chunk;
    return shape;
  }

  testkit::TempDir dir_;
  // The volumes here are built over image files directly; no drive of the
  // machine is listed.
  testkit::ScopedEnv drives_{"CORVANE_DRIVES", (dir_ / "drives").string()};
};

TEST_P(RaidOracleTest, EngineWritesWhatTheReferenceSplitsAndReadsWhatItMade) {
  const OracleCase& c = GetParam();
  const std::uint32_t seed = 1000 + 97 * static_cast<std::uint32_t>(c.kind) + 31 * c.columns +
                             static_cast<std::uint32_t>(c.chunk) + 7 * c.layout;
  SCOPED_TRACE("seed " + std::to_string(seed));
  const VolumeShape shape = Shape(seed);
  RaidVolume engine(shape, dir_.path(), "engine");
  RaidVolume reference(shape, dir_.path(), "reference");
  const std::uint64_t sectors = engine.VolumeSectors();
  const std::vector<std::uint8_t> volume = testkit::NoiseBytes(sectors * 512, seed);
  const auto volumeFile = dir_ / "volume.bin";
  testkit::WriteFile(volumeFile, volume.data(), volume.size());

  // Through the engine, in uneven pieces.
  for (const auto& [at, len] : UnevenPieces(sectors, shape.chunk, engine.RowSectors(), seed)) {
    std::vector<std::uint8_t> piece(volume.begin() + at * 512, volume.begin() + (at + len) * 512);
    ASSERT_TRUE(engine.IO().IoOp(Fdisk::kIoWrite, at, piece.data(), len).IsOk()) << "piece at " << at;
  }
  EXPECT_EQ(engine.IO().GetStatus(), VolumeStatus::Healthy);
  // Through the reference, onto members of their own.
  testkit::RaidReference(reference.Geometry()).Split(volumeFile, reference.ReferenceColumns());
  for (std::size_t i = 0; i < engine.Images().size(); ++i)
    EXPECT_TRUE(testkit::ReadFile(engine.Images()[i]) == testkit::ReadFile(reference.Images()[i]))
        << engine.Images()[i].filename() << " differs from the reference's";

  // The reference's members read back through the engine.
  std::vector<std::uint8_t> back(sectors * 512, 0xEE);
  for (const auto& [at, len] : UnevenPieces(sectors, shape.chunk, engine.RowSectors(), seed + 1))
    ASSERT_TRUE(reference.IO().IoOp(Fdisk::kIoRead, at, back.data() + at * 512, len).IsOk()) << "piece at " << at;
  EXPECT_TRUE(back == volume);
  // And the reference joins the engine's members back into the volume.
  const auto joined = dir_ / "joined.bin";
  testkit::RaidReference(engine.Geometry()).Join(joined, sectors, engine.ReferenceColumns());
  EXPECT_TRUE(testkit::ReadFile(joined) == volume);
}

INSTANTIATE_TEST_SUITE_P(Layouts, RaidOracleTest, testing::ValuesIn(AllCases()), CaseName);

// The worked examples: a striped plex of 3 columns and 128-sector chunks maps
// sectors 300 and 384 to column 2 sector 44 and column 0 sector 128; RAID-5
// layout 1 of 4 columns deals chunks 0-2 to columns 0-2 with the parity in 3,
// chunks 3-5 to columns 3, 0, 1 with the parity in 2. The engine's chunk
// mapping agrees with the reference for every layout.
TEST(RaidMapping, WorkedExamplesAndEveryLayoutAgreeWithTheReference) {
  testkit::RaidGeometry striped{"raid0", "", 128};
  const auto s = testkit::RaidReference(striped).Map(3, {300, 384});
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].column, 2);
  EXPECT_EQ(s[0].columnSector, 44u);
  EXPECT_EQ(s[1].column, 0);
  EXPECT_EQ(s[1].columnSector, 128u);

  const ChunkIndex5 five;
  const int expectData[] = {0, 1, 2, 3, 0, 1};
  const int expectParity[] = {3, 3, 3, 2, 2, 2};
  for (std::uint64_t q = 0; q < 6; ++q) {
    const ChunkResult r = five.Map(LayoutType::LeftSymmetric, q, 3, 4);
    EXPECT_EQ(static_cast<int>(r.data), expectData[q]) << "chunk " << q;
    EXPECT_EQ(static_cast<int>(r.parity), expectParity[q]) << "chunk " << q;
  }
  // n = 3, layout 0: chunks 0, 1 in columns 0, 1 (parity 2); chunks 2, 3 in 0, 2 (parity 1).
  EXPECT_EQ(five.Map(LayoutType::LeftAsymmetric, 2, 2, 3).data, 0u);
  EXPECT_EQ(five.Map(LayoutType::LeftAsymmetric, 3, 2, 3).data, 2u);
  EXPECT_EQ(five.Map(LayoutType::LeftAsymmetric, 3, 2, 3).parity, 1u);

  const ChunkIndex4 four;
  for (std::uint32_t n : {3u, 4u, 5u}) {
    std::vector<std::uint64_t> sectors;
    for (std::uint64_t q = 0; q < 4 * n; ++q) sectors.push_back(q * 8);
    const auto raid4 = testkit::RaidReference({"raid4", "", 8}).Map(n, sectors);
    for (std::uint64_t q = 0; q < sectors.size(); ++q) {
      const ChunkResult r = four.Map(LayoutType::LeftAsymmetric, q, n - 1, n);
      EXPECT_EQ(static_cast<int>(r.data), raid4[q].column);
      EXPECT_EQ(static_cast<int>(r.parity), raid4[q].parity);
      EXPECT_EQ(r.row * 8, raid4[q].columnSector);
    }
    for (std::uint32_t layout = 0; layout < 4; ++layout) {
      const auto md = testkit::RaidReference({"raid5", testkit::MdLayoutName(layout), 8}).Map(n, sectors);
      for (std::uint64_t q = 0; q < sectors.size(); ++q) {
        const ChunkResult r = five.Map(static_cast<LayoutType>(layout), q, n - 1, n);
        EXPECT_EQ(static_cast<int>(r.data), md[q].column) << "layout " << layout << " n " << n << " chunk " << q;
        EXPECT_EQ(static_cast<int>(r.parity), md[q].parity) << "layout " << layout << " n " << n << " chunk " << q;
        EXPECT_EQ(r.row * 8, md[q].columnSector);
      }
    }
  }
}

}  // namespace
}  // namespace dmtest
