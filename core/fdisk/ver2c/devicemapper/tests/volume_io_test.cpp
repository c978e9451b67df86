// The volume level: mirror reads and writes with a failing copy, plex copies
// in pieces, parity recalculation stripe by stripe, the descriptions refused
// when the volume is built, spanned columns and the names the errors carry.
#include <gtest/gtest.h>

#include <optional>

#include "core/fdisk/ver2c/devicemapper/plex_io.h"
#include "core/fdisk/ver2c/devicemapper/raid_parity.h"
#include "core/fdisk/ver2c/devicemapper/tests/raid_fixture.h"
#include "messages/core_fdisk.h"
#include "messages/core_fdisk_ver2c_devicemapper.h"
#include "testing/scoped_env.h"

namespace dmtest {
namespace {

class VolumeIoTest : public testing::Test {
 protected:
  VolumeShape Mirror(std::uint64_t sectors) const { return Shape(Kind::Mirror, 2, 128, sectors); }

  testkit::TempDir dir_;
  testkit::ScopedEnv drives_{"CORVANE_DRIVES", (dir_ / "drives").string()};
};

TEST_F(VolumeIoTest, MirrorReadFallsBackToTheSecondCopyAndAFailedWriteDegradesTheVolume) {
  RaidVolume volume(Mirror(64), dir_.path(), "mirror");
  const auto data = testkit::NoiseBytes(64 * 512, 1);
  volume.WriteAll(data);

  volume.ColumnDisk(0).FailSector(16 + 10);
  std::vector<std::uint8_t> back(64 * 512);
  ASSERT_TRUE(volume.IO().IoOp(Fdisk::kIoRead, 0, back.data(), 64).IsOk());
  EXPECT_TRUE(back == data);
  EXPECT_EQ(volume.IO().GetStatus(), VolumeStatus::Healthy);

  // The first copy is missing from now on: writes land on the second only.
  const auto next = testkit::NoiseBytes(64 * 512, 2);
  std::vector<std::uint8_t> copy = next;
  EXPECT_TRUE(volume.IO().IoOp(Fdisk::kIoWrite, 0, copy.data(), 64).IsOk());
  EXPECT_EQ(volume.IO().GetStatus(), VolumeStatus::Degraded);
  EXPECT_TRUE(volume.ReadAll() == next);

  // Both copies failing a read: the volume fails.
  volume.ColumnDisk(1).FailSector(16 + 3);
  EXPECT_EQ(volume.IO().IoOp(Fdisk::kIoRead, 0, back.data(), 8).GetCode(), Msg::Id::DmVolumeFailed);
  EXPECT_EQ(volume.IO().GetStatus(), VolumeStatus::Failed);
}

// 70,000 sectors copy in a piece of 65,536 and one of 4,464; the target
// equals the source byte for byte. A source among the targets, or a plex
// that is not there, is refused before any transfer.
TEST_F(VolumeIoTest, CopyPlexCopiesInWholePiecesAndRefusesBadIds) {
  RaidVolume volume(Mirror(70000), dir_.path(), "copy");
  const auto data = testkit::NoiseBytes(70000 * 512, 3);
  testkit::WriteBytes(volume.Columns()[0][0].image, 16 * 512, data.data(), data.size());
  const auto ids = volume.PlexIds();
  testkit::ImageFile& source = volume.ColumnDisk(0).Image();

  EXPECT_EQ(volume.IO().CopyPlex(ids[0], {ids[0], ids[1]}, 70000).GetCode(), Msg::Id::DmInvalidPlexId);
  EXPECT_EQ(volume.IO().CopyPlex(ids[0], {ids[1] + 1000}, 70000).GetCode(), Msg::Id::DmInvalidPlexId);
  EXPECT_EQ(volume.IO().CopyPlex(ids[1] + 1000, {ids[1]}, 70000).GetCode(), Msg::Id::DmInvalidPlexId);
  EXPECT_TRUE(source.Transfers().empty());
  EXPECT_TRUE(volume.ColumnDisk(1).Image().Transfers().empty());

  ASSERT_TRUE(volume.IO().CopyPlex(ids[0], {ids[1]}, 70000).IsOk());
  std::vector<std::uint64_t> reads;
  for (const auto& t : source.Transfers()) reads.push_back(t.count);
  EXPECT_EQ(reads, (std::vector<std::uint64_t>{65536, 4464}));
  std::vector<std::uint64_t> writes;
  for (const auto& t : volume.ColumnDisk(1).Image().Transfers()) writes.push_back(t.count);
  EXPECT_EQ(writes, (std::vector<std::uint64_t>{65536, 4464}));
  EXPECT_TRUE(testkit::ReadBytes(volume.Columns()[1][0].image, 16 * 512, data.size()) == data);
  EXPECT_EQ(volume.IO().GetRangeLock().Held(), 0u);
}

// RAID-5 of 4 columns and 128-sector chunks: over 1,000 sectors the stripes
// at 0 and 384 get their parity rewritten from the data; the third, shorter
// than a stripe, keeps its (damaged) parity.
TEST_F(VolumeIoTest, RecalculateParityRewritesWholeStripesOnly) {
  VolumeShape shape = Shape(Kind::Raid5, 4, 128, 128 * 4, 1);
  shape.splitFirstColumn = false;
  RaidVolume volume(shape, dir_.path(), "recalc");
  RaidVolume expected(shape, dir_.path(), "expected");
  const auto data = testkit::NoiseBytes(volume.VolumeSectors() * 512, 4);
  const auto file = dir_ / "volume.bin";
  testkit::WriteFile(file, data.data(), data.size());
  testkit::RaidReference(volume.Geometry()).Split(file, volume.Columns());
  testkit::RaidReference(expected.Geometry()).Split(file, expected.Columns());
  // Damage the parity of rows 0, 1 and 2 (columns 3, 2 and 1 for layout 1).
  const std::vector<std::uint8_t> junk(128 * 512, 0x77);
  for (std::uint32_t row = 0; row < 3; ++row)
    testkit::WriteBytes(volume.Columns()[3 - row][0].image, (16 + row * 128) * 512, junk.data(), junk.size());
  volume.Open();

  ASSERT_TRUE(volume.IO().RecalculateParity(volume.PlexIds()[0], 1000).IsOk());
  for (std::uint32_t c = 0; c < 4; ++c) {
    const auto got = testkit::ReadFile(volume.Columns()[c][0].image);
    const auto want = testkit::ReadFile(expected.Columns()[c][0].image);
    for (std::uint32_t row = 0; row < 4; ++row) {
      const bool same = std::equal(got.begin() + (16 + row * 128) * 512, got.begin() + (16 + (row + 1) * 128) * 512,
                                   want.begin() + (16 + row * 128) * 512);
      EXPECT_EQ(same, !(row == 2 && c == 1)) << "column " << c << " row " << row;
    }
  }
  EXPECT_EQ(volume.IO().RecalculateParity(volume.PlexIds()[0] + 1000, 1000).GetCode(), Msg::Id::DmInvalidPlexId);

  // A parity write that fails is the result, not dropped.
  volume.ColumnDisk(2).FailSector(16 + 128 + 5);  // row 1's parity
  volume.ColumnDisk(2).SetFailWrites(true);
  EXPECT_EQ(volume.IO().RecalculateParity(volume.PlexIds()[0], 1000).GetCode(), Msg::Id::DmSubDiskFailed);
}

// One sector written to a healthy RAID-5 row: the same sector is read from
// the other data columns, the data and parity sectors are written, nothing
// else.
TEST_F(VolumeIoTest, OneSectorWriteReadsTheOtherDataColumnsAndWritesDataAndParity) {
  VolumeShape shape = Shape(Kind::Raid5, 4, 8, 32, 1);
  shape.splitFirstColumn = false;
  RaidVolume volume(shape, dir_.path(), "one");
  std::vector<std::uint8_t> sector(512, 0x42);
  // Volume sector 11: chunk 1, column 1, column sector 3; parity column 3.
  ASSERT_TRUE(volume.IO().IoOp(Fdisk::kIoWrite, 11, sector.data(), 1).IsOk());
  auto only = [&](std::uint32_t c) {
    std::vector<std::tuple<std::uint32_t, std::uint64_t, std::uint64_t>> out;
    for (const auto& t : volume.ColumnDisk(c).Image().Transfers()) out.emplace_back(t.op, t.firstSector, t.count);
    return out;
  };
  using T = std::vector<std::tuple<std::uint32_t, std::uint64_t, std::uint64_t>>;
  EXPECT_EQ(only(0), (T{{Fdisk::kIoRead, 16 + 3, 1}}));
  EXPECT_EQ(only(1), (T{{Fdisk::kIoWrite, 16 + 3, 1}}));
  EXPECT_EQ(only(2), (T{{Fdisk::kIoRead, 16 + 3, 1}}));
  EXPECT_EQ(only(3), (T{{Fdisk::kIoWrite, 16 + 3, 1}}));
}

// A row whose data columns are all written whole is written without reads.
TEST_F(VolumeIoTest, WholeRowWriteReadsNothing) {
  RaidVolume volume(Shape(Kind::Raid5, 4, 8, 32), dir_.path(), "row");
  auto data = testkit::NoiseBytes(48 * 512, 5);
  ASSERT_TRUE(volume.IO().IoOp(Fdisk::kIoWrite, 24, data.data(), 48).IsOk());
  for (std::uint32_t c = 0; c < 4; ++c)
    for (const auto& t : volume.ColumnDisk(c).Image().Transfers()) EXPECT_EQ(t.op, Fdisk::kIoWrite);
}

// A spanned column of 100 and 50 sectors: sectors 90..109 are 10 of the
// first piece and 10 of the second; sector 150 lies past the column and is
// raised out of the volume's I/O with its range released.
TEST_F(VolumeIoTest, SpannedColumnSplitsTransfersAndRefusesSectorsPastItsEnd) {
  testkit::TempDir dir;
  testkit::MakeSparseFile(dir / "a.img", 200 * 512);
  testkit::MakeSparseFile(dir / "b.img", 200 * 512);
  testkit::ImageDisk a(dir / "a.img"), b(dir / "b.img");
  PlextorBuilder builder(Fdisk::NamedVars::Bag(), DiskMap{{1, &a}, {2, &b}});
  const std::uint32_t plex = builder.AddPlex(PlexDescription(PlexType::Simple, 0, 0));
  builder.AddSubDisk(plex, 0, 30, 100, 1, true);
  builder.AddSubDisk(plex, 0, 7, 50, 2, true);
  auto holder = builder.Release();
  FastPlextorIO& io = holder->GetPlextor().GetIO();
  std::vector<std::uint8_t> buffer(20 * 512);
  ASSERT_TRUE(io.IoOp(Fdisk::kIoRead, 90, buffer.data(), 20).IsOk());
  ASSERT_EQ(a.Image().Transfers().size(), 1u);
  EXPECT_EQ(a.Image().Transfers()[0].firstSector, 120u);
  EXPECT_EQ(a.Image().Transfers()[0].count, 10u);
  ASSERT_EQ(b.Image().Transfers().size(), 1u);
  EXPECT_EQ(b.Image().Transfers()[0].firstSector, 7u);
  EXPECT_EQ(b.Image().Transfers()[0].count, 10u);

  try {
    static_cast<void>(io.IoOp(Fdisk::kIoRead, 150, buffer.data(), 1));
    ADD_FAILURE() << "sector 150 was read";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.GetCode(), Msg::Id::DmSectorBeyondColumn);
    EXPECT_EQ(e.Head()->FunctionName(), "Fdisk::DM::SubDiskUnion::GetPosition");
  }
  EXPECT_EQ(io.GetRangeLock().Held(), 0u);
}

// Descriptions that cannot serve I/O are refused when the volume is built.
TEST_F(VolumeIoTest, DescriptionsThatCannotServeAreRefused) {
  testkit::TempDir dir;
  testkit::MakeSparseFile(dir / "a.img", 64 * 512);
  testkit::ImageDisk a(dir / "a.img");
  struct Case {
    const char* what;
    PlexType type;
    std::uint32_t layout;
    std::uint64_t chunk;
    std::vector<std::uint32_t> columns;
  };
  const Case cases[] = {
      {"RAID-5 layout 4", PlexType::Raid5, 4, 8, {0, 1, 2}},
      {"chunk 0", PlexType::Striped, 0, 0, {0, 1}},
      {"columns 0 and 2", PlexType::Raid5, 0, 8, {0, 2}},
      {"striped columns 1 and 2", PlexType::Striped, 0, 8, {1, 2}},
      {"one RAID-4 column", PlexType::Raid4, 0, 8, {0}},
      {"simple plex without a column", PlexType::Simple, 0, 8, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      PlextorBuilder builder(Fdisk::NamedVars::Bag(), DiskMap{{1, &a}});
      const std::uint32_t plex = builder.AddPlex(PlexDescription(c.type, c.chunk, c.layout));
      for (std::uint32_t column : c.columns) builder.AddSubDisk(plex, column, column * 8, 8, 1, true);
      static_cast<void>(builder.Release());
      ADD_FAILURE() << "built";
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.GetCode(), Msg::Id::DmPlexLayoutInvalid);
    }
  }
  // Without a plex kind the description names no plex at all.
  try {
    PlextorBuilder builder(Fdisk::NamedVars::Bag(), DiskMap{});
    static_cast<void>(builder.AddPlex(Fdisk::NamedVars::Bag()));
    ADD_FAILURE() << "built";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.GetCode(), Msg::Id::PsVariableNotFound);
  }
}

// A volume larger than what a plex's columns hold is refused when it is
// built: its requests would otherwise run past a column in mid-request. The
// capacity is exact: a volume of that many sectors reads its last sector.
TEST_F(VolumeIoTest, AVolumeLargerThanAPlexIsRefused) {
  testkit::TempDir dir;
  testkit::MakeSparseFile(dir / "a.img", 1024 * 512);
  testkit::ImageDisk a(dir / "a.img");
  struct Case {
    const char* what;
    PlexType type;
    std::uint32_t layout;
    std::vector<std::uint64_t> columns;  // each column's length; a mirror's copies for "mirror"
    std::uint64_t capacity;
    bool mirror = false;
  };
  const Case cases[] = {
      {"simple", PlexType::Simple, 0, {100}, 100},
      // 12 whole rows of 3 x 8, then 4 sectors of column 0 in row 12.
      {"striped", PlexType::Striped, 0, {100, 100, 100}, 292},
      // Row 12: column 0 whole, column 1 has 4 sectors left.
      {"striped, a short second column", PlexType::Striped, 0, {104, 100, 104}, 300},
      // 8 rows of 2 x 8 data sectors; the longer column adds nothing.
      {"RAID-5", PlexType::Raid5, 1, {64, 70, 64}, 128},
      // Row 8 of layout 0 has its parity in column 0, which has 4 sectors of it.
      {"RAID-5, a partial row", PlexType::Raid5, 0, {68, 72, 70}, 132},
      // The parity column is the shortest: 7 rows, then 4 sectors of row 7.
      {"RAID-4", PlexType::Raid4, 0, {64, 64, 60}, 116},
      {"mirror of 100 and 90", PlexType::Simple, 0, {100, 90}, 90, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto build = [&](std::optional<std::uint64_t> size) {
      PlextorBuilder builder(Fdisk::NamedVars::Bag(), DiskMap{{1, &a}});
      std::uint64_t at = 0;
      if (c.mirror) {
        for (std::uint64_t length : c.columns) {
          const std::uint32_t plex = builder.AddPlex(PlexDescription(c.type, 8, c.layout));
          builder.AddSubDisk(plex, 0, at, length, 1, true);
          at += length;
        }
      } else {
        const std::uint32_t plex = builder.AddPlex(PlexDescription(c.type, 8, c.layout));
        for (std::uint32_t column = 0; column < c.columns.size(); ++column) {
          builder.AddSubDisk(plex, column, at, c.columns[column], 1, true);
          at += c.columns[column];
        }
      }
      return size ? builder.Release(*size) : builder.Release();
    };
    EXPECT_NE(build(c.capacity), nullptr);
    try {
      static_cast<void>(build(c.capacity + 1));
      ADD_FAILURE() << "a volume of " << c.capacity + 1 << " sectors was built";
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.GetCode(), Msg::Id::DmPlexLayoutInvalid);
    }
    // The mapping agrees: the last sector is written (its parity too), the
    // next one is not.
    auto holder = build(std::nullopt);
    std::vector<std::uint8_t> sector(512);
    EXPECT_TRUE(holder->GetPlextor().GetIO().IoOp(Fdisk::kIoWrite, c.capacity - 1, sector.data(), 1).IsOk());
    if (!c.mirror) {
      Common::Error past;
      try {
        past = holder->GetPlextor().GetIO().IoOp(Fdisk::kIoWrite, c.capacity, sector.data(), 1);
      } catch (const Common::Error& e) {
        past = e;
      }
      EXPECT_TRUE(past.HasError()) << "sector " << c.capacity << " maps inside the columns";
    }
  }
}

// A write that fails on the first sub-disk of a copy leaves the rest of that
// request unwritten on the copy; the write still succeeds on the other copy,
// so the failed copy no longer serves reads, not even of its sound pieces.
TEST_F(VolumeIoTest, AFailedCopyNoLongerServesReads) {
  testkit::TempDir dir;
  for (const char* name : {"a.img", "b.img", "c.img"}) testkit::MakeSparseFile(dir / name, 128 * 512);
  testkit::ImageDisk a(dir / "a.img"), b(dir / "b.img"), c(dir / "c.img");
  PlextorBuilder builder(Fdisk::NamedVars::Bag(), DiskMap{{1, &a}, {2, &b}, {3, &c}});
  const std::uint32_t first = builder.AddPlex(PlexDescription(PlexType::Simple, 8, 0));
  builder.AddSubDisk(first, 0, 16, 32, 1, true);
  builder.AddSubDisk(first, 0, 16, 32, 2, true);
  const std::uint32_t second = builder.AddPlex(PlexDescription(PlexType::Simple, 8, 0));
  builder.AddSubDisk(second, 0, 16, 64, 3, true);
  auto holder = builder.Release(64);
  FastPlextorIO& io = holder->GetPlextor().GetIO();
  auto old = testkit::NoiseBytes(64 * 512, 1);
  ASSERT_TRUE(io.IoOp(Fdisk::kIoWrite, 0, old.data(), 64).IsOk());

  a.FailSector(20);
  a.SetFailWrites(true);
  const auto next = testkit::NoiseBytes(64 * 512, 2);
  auto copy = next;
  ASSERT_TRUE(io.IoOp(Fdisk::kIoWrite, 0, copy.data(), 64).IsOk());
  EXPECT_EQ(io.GetStatus(), VolumeStatus::Degraded);
  EXPECT_TRUE(testkit::ReadBytes(dir / "b.img", 16 * 512, 32 * 512) ==
              std::vector<std::uint8_t>(old.begin() + 32 * 512, old.end()))
      << "the second piece of the failed copy was written after all";
  std::vector<std::uint8_t> back(32 * 512);
  ASSERT_TRUE(io.IoOp(Fdisk::kIoRead, 32, back.data(), 32).IsOk());
  EXPECT_TRUE(back == std::vector<std::uint8_t>(next.begin() + 32 * 512, next.end()));
}

// A plex kind without I/O takes no part: reads come from the other copy,
// and a write counts it as a failed copy.
TEST_F(VolumeIoTest, APlexKindWithoutIoCountsAsFailed) {
  testkit::TempDir dir;
  testkit::MakeSparseFile(dir / "a.img", 64 * 512);
  testkit::ImageDisk a(dir / "a.img");
  Fdisk::NamedVars::Bag volumeDescription;
  static_cast<void>(volumeDescription.Set(Fdisk::Keys::kVolumeStatus, VolumeStatus::Healthy));
  PlextorBuilder builder(volumeDescription, DiskMap{{1, &a}});
  const std::uint32_t none = builder.AddPlex(PlexDescription(static_cast<PlexType>(2), 8, 0));
  const std::uint32_t simple = builder.AddPlex(PlexDescription(PlexType::Simple, 8, 0));
  builder.AddSubDisk(none, 0, 0, 32, 1, true);
  builder.AddSubDisk(simple, 0, 32, 32, 1, true);
  Fdisk::NamedVars::Bag composite = PlexDescription(PlexType::Simple, 8, 0);
  static_cast<void>(composite.Set(Fdisk::Keys::kComposite, true));
  EXPECT_EQ(builder.AddPlex(composite), 0u);
  auto holder = builder.Release();
  Plextor& plextor = holder->GetPlextor();
  EXPECT_EQ(plextor.GetPlexes().size(), 2u);
  EXPECT_EQ(plextor.GetPlex(none).GetIO(), nullptr);
  EXPECT_EQ(plextor.GetPlex(none).GetStatus(), PlexStatus::Failed);
  auto data = testkit::NoiseBytes(32 * 512, 6);
  EXPECT_TRUE(plextor.GetIO().IoOp(Fdisk::kIoWrite, 0, data.data(), 32).IsOk());
  EXPECT_EQ(plextor.GetIO().GetStatus(), VolumeStatus::Degraded);
  std::vector<std::uint8_t> back(32 * 512);
  EXPECT_TRUE(plextor.GetIO().IoOp(Fdisk::kIoRead, 0, back.data(), 32).IsOk());
  EXPECT_TRUE(back == data);
  EXPECT_TRUE(testkit::ReadBytes(dir / "a.img", 32 * 512, 32 * 512) == data);
  try {
    static_cast<void>(plextor.GetPlex(simple + 1000));
    ADD_FAILURE() << "found";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.GetCode(), Msg::Id::DmInvalidPlexId);
    EXPECT_EQ(e.Head()->FunctionName(), "Fdisk::DM::Plextor::GetPlex");
  }
}

// The errors name the function that raised them.
TEST_F(VolumeIoTest, ErrorsNameTheirFunctions) {
  VolumeShape shape = Shape(Kind::Striped, 2, 8, 32);
  shape.splitFirstColumn = false;
  RaidVolume striped(shape, dir_.path(), "striped");
  striped.ColumnDisk(1).FailSector(16);
  std::vector<std::uint8_t> buffer(16 * 512);
  PlexIO& plex = *striped.GetPlextor().GetPlexes().begin()->second->GetIO();
  const Common::Error e0 = plex.IoOp(Fdisk::kIoRead, 0, buffer.data(), 16);
  EXPECT_EQ(e0.GetCode(), Msg::Id::DmPlexFailed);
  EXPECT_EQ(e0.Head()->FunctionName(), "Fdisk::DM::Raid0PlexIO::IoOp");
  const Common::Error e1 = striped.GetPlextor().GetPlexes().begin()->second->GetColumns().at(1)->IoOp(
      Fdisk::kIoRead, 0, buffer.data(), 1);
  EXPECT_EQ(e1.GetCode(), Msg::Id::DmSubDiskFailed);
  EXPECT_EQ(e1.Head()->FunctionName(), "Fdisk::DM::SubDiskUnion::IoOp");
  const Common::Error e2 = striped.IO().IoOp(Fdisk::kIoRead, 0, buffer.data(), 16);
  EXPECT_EQ(e2.GetCode(), Msg::Id::DmVolumeFailed);
  EXPECT_EQ(e2.Head()->FunctionName(), "Fdisk::DM::FastPlextorIO::Read");
  const Common::Error e3 = striped.IO().IoOp(Fdisk::kIoWrite, 0, buffer.data(), 16);
  EXPECT_EQ(e3.Head()->FunctionName(), "Fdisk::DM::FastPlextorIO::Write");
  EXPECT_EQ(striped.IO().CopyPlex(1, {1}, 1).Head()->FunctionName(), "Fdisk::DM::FastPlextorIO::CopyPlex");
  EXPECT_EQ(striped.IO().RecalculateParity(1, 1).Head()->FunctionName(),
            "Fdisk::DM::FastPlextorIO::RecalculateParity");

  shape.kind = Kind::Simple;
  RaidVolume simple(shape, dir_.path(), "simple");
  simple.ColumnDisk(0).FailSector(16);
  const Common::Error e4 = simple.GetPlextor().GetPlexes().begin()->second->GetIO()->IoOp(Fdisk::kIoRead, 0,
                                                                                          buffer.data(), 1);
  EXPECT_EQ(e4.Head()->FunctionName(), "Fdisk::DM::SimplePlexIO::IoOp");
}

}  // namespace
}  // namespace dmtest
