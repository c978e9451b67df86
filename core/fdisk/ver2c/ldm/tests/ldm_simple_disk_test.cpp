// The sector device of a dynamic volume: its size and geometry, the requests
// it refuses, which extents serve I/O, and volumes of every kind on dynamic
// disks written by the test kit, read and written through the device and
// judged by the reference layouts of testing/raid_reference.py.
#include <gtest/gtest.h>

#include <functional>

#include "core/fdisk/ver2c/devicemapper/fast_plextor_io.h"
#include "core/fdisk/ver2c/devicemapper/tests/raid_fixture.h"
#include "core/fdisk/ver2c/ldm/ldm_simple_disk.h"
#include "core/fdisk/ver2c/ldm/ps_ldm_driver.h"
#include "core/fdisk/ver2c/tests/engine_fixture.h"
#include "core/include/fdisk/ver2c/named_var_keys.h"
#include "messages/core_fdisk_ver2c_devicemapper.h"
#include "messages/core_fdisk_ver2c_ldm.h"
#include "testing/ldm_images.h"
#include "testing/raid_reference.h"
#include "testing/scoped_env.h"

namespace {

using Fdisk::LdmDiskState;
using Fdisk::LdmVolumeKind;
using Fdisk::DM::LdmSimpleDisk;
using Fdisk::DM::LdmVolumeExtent;

LdmVolumeExtent Extent(Fdisk::ObjectId disk, std::uint64_t start, std::uint64_t length, std::uint32_t plex,
                       std::uint32_t column = 0, LdmDiskState state = LdmDiskState::kDynamic) {
  LdmVolumeExtent e;
  e.diskId = disk;
  e.start = start;
  e.length = length;
  e.plexNumber = plex;
  e.column = column;
  e.diskState = state;
  return e;
}

class LdmSimpleDiskTest : public testing::Test {
 protected:
  testkit::TempDir dir_;
  testkit::ScopedEnv drives_{"CORVANE_DRIVES", (dir_ / "drives").string()};
};

// A volume of 1,000 sectors: last sector 999, 1,000 sectors of 512 bytes,
// 63 sectors and 16 heads, no whole cylinder; sector 999 reads and writes
// where the reference puts it, sector 1,000 lies past the volume.
TEST_F(LdmSimpleDiskTest, SizeGeometryAndTheLastSector) {
  testkit::MakeSparseFile(dir_ / "a.img", 1100 * 512);
  testkit::ImageDisk a(dir_ / "a.img");
  LdmSimpleDisk disk({Extent(7, 40, 1000, 1)}, LdmVolumeKind::kSimple, 1000, 0, {{7, &a}});
  EXPECT_EQ(disk.GetSize(), 999u);
  EXPECT_EQ(disk.SectorCount(), 1000u);
  EXPECT_EQ(disk.GetSectorSize(), 512u);
  EXPECT_EQ(disk.GetGeometry()->sectorsPerTrack, 63);
  EXPECT_EQ(disk.GetGeometry()->highestHead, 15);
  EXPECT_EQ(disk.GetGeometry()->cylinders, 0u);

  auto data = testkit::NoiseBytes(512, 1);
  ASSERT_TRUE(disk.IoOp(Fdisk::kIoWrite, 999, data.data(), 1).IsOk());
  testkit::RaidReference reference({"linear", "", 8});
  reference.Join(dir_ / "joined.bin", 1000, {{{dir_ / "a.img", 40, 1000}}});
  const auto joined = testkit::ReadFile(dir_ / "joined.bin");
  EXPECT_TRUE(std::equal(data.begin(), data.end(), joined.begin() + 999 * 512));
  std::vector<std::uint8_t> back(512);
  ASSERT_TRUE(disk.IoOp(Fdisk::kIoRead, 999, back.data(), 1).IsOk());
  EXPECT_TRUE(back == data);
  EXPECT_EQ(disk.IoOp(Fdisk::kIoRead, 1000, back.data(), 1).GetCode(), Msg::Id::DmSectorBeyondColumn);
  EXPECT_EQ(disk.GetIO()->GetRangeLock().Held(), 0u);
}

// Devices without a composed volume: size 0, a kind without I/O, a layout
// that cannot serve, a size larger than a plex. Each is built without throwing and answers 0x109001.
TEST_F(LdmSimpleDiskTest, DevicesWithoutIoAnswerUnsupported) {
  testkit::MakeSparseFile(dir_ / "a.img", 600 * 512);
  testkit::ImageDisk a(dir_ / "a.img");
  std::vector<std::uint8_t> buffer(512);
  const LdmSimpleDisk empty({Extent(1, 0, 100, 1)}, LdmVolumeKind::kSimple, 0, 0, {{1, &a}});
  const LdmSimpleDisk invalid({Extent(1, 0, 100, 1)}, LdmVolumeKind::kInvalid, 100, 0, {{1, &a}});
  const LdmSimpleDisk oneColumnRaid5({Extent(1, 0, 100, 1)}, LdmVolumeKind::kRaid5, 100, 8, {{1, &a}});
  const LdmSimpleDisk chunkZero({Extent(1, 0, 100, 1, 0), Extent(1, 100, 100, 1, 1)}, LdmVolumeKind::kStriped, 200,
                                0, {{1, &a}});
  // A chunk from a damaged record would size gigabytes of row buffers; an
  // extent the driver found outside its disk's public region could reach the
  // database or the partition table.
  const LdmSimpleDisk hugeChunk({Extent(1, 0, 100, 1, 0), Extent(1, 100, 100, 1, 1)}, LdmVolumeKind::kRaid5, 100,
                                0xFFFFFFFFu, {{1, &a}});
  auto outsideExtent = Extent(1, 0, 100, 1);
  outsideExtent.insideRegion = false;
  const LdmSimpleDisk outside({outsideExtent}, LdmVolumeKind::kSimple, 100, 0, {{1, &a}});
  // A size past what a copy holds: its last sectors would fail mid-request.
  const LdmSimpleDisk largerThanACopy({Extent(1, 0, 100, 1), Extent(1, 200, 99, 2)}, LdmVolumeKind::kMirrored, 100,
                                      0, {{1, &a}});
  for (const LdmSimpleDisk* d :
       {&empty, &invalid, &oneColumnRaid5, &chunkZero, &hugeChunk, &outside, &largerThanACopy}) {
    LdmSimpleDisk& disk = const_cast<LdmSimpleDisk&>(*d);
    EXPECT_EQ(disk.GetIO(), nullptr);
    EXPECT_EQ(disk.IoOp(Fdisk::kIoRead, 0, buffer.data(), 1).GetCode(), Msg::Id::LdmVolumeIoUnsupported);
  }
  EXPECT_EQ(oneColumnRaid5.GetBuildError().GetCode(), Msg::Id::DmPlexLayoutInvalid);
  EXPECT_EQ(largerThanACopy.GetBuildError().GetCode(), Msg::Id::DmPlexLayoutInvalid);
  EXPECT_EQ(a.Image().Transfers().size(), 0u);
}

// A request that runs past the volume's end is refused whole: the striped
// plex would otherwise write its first chunk and fail on the next.
TEST_F(LdmSimpleDiskTest, ARequestPastTheEndMovesNoSector) {
  testkit::MakeSparseFile(dir_ / "a.img", 2100 * 512);
  testkit::ImageDisk a(dir_ / "a.img");
  LdmSimpleDisk disk({Extent(1, 0, 1024, 1, 0), Extent(1, 1024, 1024, 1, 1)}, LdmVolumeKind::kStriped, 2048, 128,
                     {{1, &a}});
  ASSERT_NE(disk.GetIO(), nullptr);
  std::vector<std::uint8_t> buffer(16 * 512, 0xA5);
  const std::uint64_t huge = ~std::uint64_t{0} - 4;
  for (const auto& [first, count] : {std::pair<std::uint64_t, std::uint64_t>{2040, 16}, {2048, 1}, {huge, 8}, {1, huge}})
    EXPECT_EQ(disk.IoOp(Fdisk::kIoWrite, first, buffer.data(), count).GetCode(), Msg::Id::DmSectorBeyondColumn)
        << first << "+" << count;
  EXPECT_EQ(a.Image().Transfers().size(), 0u);
  EXPECT_TRUE(disk.IoOp(Fdisk::kIoWrite, 2032, buffer.data(), 16).IsOk());
}

// Extents are grouped into plexes by plex number, and by plex record where
// names carry no number; out-of-order extents go by column, then offset.
TEST_F(LdmSimpleDiskTest, ExtentsGroupIntoPlexesAndColumns) {
  testkit::MakeSparseFile(dir_ / "a.img", 600 * 512);
  testkit::ImageDisk a(dir_ / "a.img");
  auto e1 = Extent(1, 0, 100, 0), e2 = Extent(1, 100, 100, 0);
  e1.plexRid = 20;
  e2.plexRid = 10;
  LdmSimpleDisk mirror({e1, e2}, LdmVolumeKind::kMirrored, 100, 0, {{1, &a}});
  ASSERT_NE(mirror.GetPlextor(), nullptr);
  EXPECT_EQ(mirror.GetPlextor()->GetPlexes().size(), 2u);

  auto s0 = Extent(1, 300, 50, 1), s1 = Extent(1, 200, 50, 1);
  s0.volOffset = 50;
  s1.volOffset = 0;
  LdmSimpleDisk spanned({s0, s1}, LdmVolumeKind::kSpanned, 100, 0, {{1, &a}});
  const auto& subdisks = spanned.GetPlextor()->GetPlexes().begin()->second->GetSubDisks();
  ASSERT_EQ(subdisks.size(), 2u);
  EXPECT_EQ(subdisks[0].offset, 200u);
  EXPECT_EQ(subdisks[1].offset, 300u);
}

// Which extents serve I/O.
TEST(LdmExtentPresent, DiskStateAndResyncMarksDecide) {
  struct Case {
    LdmDiskState state;
    LdmVolumeKind kind;
    std::uint32_t plexFlags, subdiskFlags;
    bool present;
  } const cases[] = {
      {LdmDiskState::kDynamic, LdmVolumeKind::kMirrored, 0, 0, true},
      {LdmDiskState::kForeign, LdmVolumeKind::kRaid5, 0, 0, true},
      {LdmDiskState::kStalled, LdmVolumeKind::kSimple, 0, 0, true},
      {LdmDiskState::kStalled, LdmVolumeKind::kStriped, 0, 0, true},
      {LdmDiskState::kStalled, LdmVolumeKind::kMirrored, 0, 0, false},
      {LdmDiskState::kStalled, LdmVolumeKind::kRaid5, 0, 0, false},
      {LdmDiskState::kMissing, LdmVolumeKind::kSimple, 0, 0, false},
      {LdmDiskState::kDynamic, LdmVolumeKind::kMirrored, 0x02, 0, false},
      {LdmDiskState::kDynamic, LdmVolumeKind::kRaid5, 0, 0x08, false},
      {LdmDiskState::kDynamic, LdmVolumeKind::kRaid5, 0x01, 0x04, true},
  };
  for (const Case& c : cases) {
    LdmVolumeExtent e;
    e.diskState = c.state;
    e.plexFlags = c.plexFlags;
    e.subdiskFlags = c.subdiskFlags;
    EXPECT_EQ(Fdisk::DM::LdmExtentPresent(e, c.kind), c.present)
        << "state " << static_cast<int>(c.state) << " kind " << static_cast<int>(c.kind);
  }
}

class LdmVolumeDeviceTest : public enginetest::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    Fdisk::InstallLdmDriver();
  }
  LdmSimpleDisk& Device(const std::string& name) {
    for (auto [id, l] : Head<Fdisk::LdmLocation>())
      if (l->GetName() == name) return dynamic_cast<LdmSimpleDisk&>(*l->GetSimpleDisk());
    throw std::runtime_error("no volume " + name);
  }

  testkit::ScopedEnv drives_{"CORVANE_DRIVES", (dir_ / "drives").string()};
};

// The group of every kind (three disks): simple, spanned, striped, mirror
// and RAID-5 volumes. What the device writes, the reference reads from the
// disks; what the reference writes, the device reads.
testkit::LdmGroupPlan EveryKind() { return testkit::EveryKindLdmPlan(false, 32768); }

TEST_F(LdmVolumeDeviceTest, EveryKindReadsAndWritesAsTheReferenceLaysItOut) {
  const auto set = testkit::WriteLdmGroup(EveryKind(), dir_.path());
  for (std::uint32_t i = 0; i < set.images.size(); ++i) AddImage(set.images[i].string(), i);
  Refresh();
  std::uint32_t seed = 1;
  for (const testkit::LdmReferenceVolume& v : testkit::EveryKindLdmReference(set)) {
    SCOPED_TRACE(v.name);
    LdmSimpleDisk& device = Device(v.name);
    const std::uint64_t sectors = device.SectorCount();
    const auto data = testkit::NoiseBytes(sectors * 512, seed++);
    for (const auto& [at, len] : dmtest::UnevenPieces(sectors, v.geometry.chunk, 2 * v.geometry.chunk, seed)) {
      std::vector<std::uint8_t> part(data.begin() + at * 512, data.begin() + (at + len) * 512);
      ASSERT_TRUE(device.IoOp(Fdisk::kIoWrite, at, part.data(), len).IsOk()) << "write at " << at;
    }
    testkit::RaidReference reference(v.geometry);
    const auto joined = dir_ / (v.name + ".joined");
    reference.Join(joined, sectors, v.columns);
    EXPECT_TRUE(testkit::ReadFile(joined) == data);
    if (v.geometry.level == "raid1") {
      EXPECT_TRUE(testkit::ReadBytes(v.columns[1][0].image, v.columns[1][0].first * 512, sectors * 512) == data);
    }

    const auto next = testkit::NoiseBytes(sectors * 512, seed++);
    const auto file = dir_ / (v.name + ".next");
    testkit::WriteFile(file, next.data(), next.size());
    reference.Split(file, v.columns);
    std::vector<std::uint8_t> back(sectors * 512);
    ASSERT_TRUE(device.IoOp(Fdisk::kIoRead, 0, back.data(), sectors).IsOk());
    EXPECT_TRUE(back == next);
    EXPECT_EQ(device.GetIO()->GetStatus(), Fdisk::DM::VolumeStatus::Healthy);
  }
}

// Disk 3's database is older (stalled): the mirror copy and the RAID-5
// column on it serve nothing, the striped volume still uses it.
TEST_F(LdmVolumeDeviceTest, AStalledDiskServesOnlyVolumesWithoutRedundancy) {
  auto plan = EveryKind();
  plan.vmdbTimestamps = {9, 9, 5};
  const auto set = testkit::WriteLdmGroup(plan, dir_.path());
  for (std::uint32_t i = 0; i < set.images.size(); ++i) AddImage(set.images[i].string(), i);
  Refresh();
  const std::uint64_t pub2 = set.disks[2].publicStart;

  auto data = testkit::NoiseBytes(2048 * 512, 4);
  ASSERT_TRUE(Device("Volume4").IoOp(Fdisk::kIoWrite, 0, data.data(), 2048).IsOk());
  EXPECT_EQ(Device("Volume4").GetIO()->GetStatus(), Fdisk::DM::VolumeStatus::Degraded);
  EXPECT_TRUE(testkit::ReadBytes(set.images[0], (set.disks[0].publicStart + 3072) * 512, data.size()) == data);
  EXPECT_TRUE(testkit::ReadBytes(set.images[2], (pub2 + 2048) * 512, data.size()) ==
              std::vector<std::uint8_t>(data.size(), 0))
      << "the stalled copy was written";

  // RAID-5: written and read without the stalled column; the others carry it.
  auto raid = testkit::NoiseBytes(4096 * 512, 5);
  ASSERT_TRUE(Device("Volume5").IoOp(Fdisk::kIoWrite, 0, raid.data(), 4096).IsOk());
  std::vector<std::uint8_t> back(raid.size());
  ASSERT_TRUE(Device("Volume5").IoOp(Fdisk::kIoRead, 0, back.data(), 4096).IsOk());
  EXPECT_TRUE(back == raid);
  EXPECT_TRUE(testkit::ReadBytes(set.images[2], (pub2 + 4096) * 512, 2048 * 512) ==
              std::vector<std::uint8_t>(2048 * 512, 0));

  // Striped: the stalled disk holds column 1.
  auto striped = testkit::NoiseBytes(4096 * 512, 6);
  ASSERT_TRUE(Device("Volume3").IoOp(Fdisk::kIoWrite, 0, striped.data(), 4096).IsOk());
  EXPECT_TRUE(testkit::ReadBytes(set.images[2], pub2 * 512, 128 * 512) ==
              std::vector<std::uint8_t>(striped.begin() + 128 * 512, striped.begin() + 256 * 512));
}

// The fixture's disks, each at an address of its own, so that error regions
// can be laid on one of them.
class LdmFailedMemberTest : public LdmVolumeDeviceTest {
 protected:
  // `refused`: per disk, the ranges of its public region (start, length)
  // that refuse every write.
  void Load(const std::map<std::uint32_t, std::vector<std::pair<std::uint64_t, std::uint64_t>>>& refused) {
    set_ = testkit::WriteLdmGroup(EveryKind(), dir_.path());
    for (std::uint32_t i = 0; i < set_.images.size(); ++i)
      AddImage(set_.images[i].string(), i).address = {Fdisk::HDInterfaceType::Usb, 1, 0, i};
    for (const auto& [disk, ranges] : refused)
      for (const auto& [start, length] : ranges)
        computer_->AddErrorRegion({Fdisk::HDInterfaceType::Usb, 1, 0, disk},
                                  {Fdisk::kIoWrite, set_.disks[disk].publicStart + start, length, 0, 0, 0});
    Refresh();
  }
  Fdisk::PSLdmDriver& Driver() {
    for (const auto& [id, driver] : computer_->GetDriverFactory()->GetDrivers())
      if (auto* ldm = dynamic_cast<Fdisk::PSLdmDriver*>(driver.get())) return *ldm;
    throw std::runtime_error("no LDM driver");
  }
  Fdisk::LdmDgAccess& Group() { return *Driver().GetLdmComputer().GetGroups().front(); }
  // The plex and the subdisk of the volume on disk `disk`, as the driver
  // holds them in memory.
  std::pair<Fdisk::LdmVblkRecord*, Fdisk::LdmVblkRecord*> RecordsOn(const std::string& volume, int disk) {
    for (auto& r : Group().EditRecords()) {
      if (r.fields.name != volume) continue;
      for (Fdisk::LdmVblkRecord* plex : r.children)
        for (Fdisk::LdmVblkRecord* sd : plex->children)
          if (Group().FindDiskByRid(sd->fields.disk_rid)->GetName() == set_.disks[disk].diskGuid) return {plex, sd};
    }
    throw std::runtime_error("no subdisk of " + volume + " on disk " + std::to_string(disk));
  }
  // The flags of the volume's plexes and subdisks on disk `disk`.
  std::pair<std::uint32_t, std::uint32_t> FlagsOn(const std::string& volume, int disk) {
    for (const auto& r : Group().GetRecords()) {
      if (r.fields.name != volume) continue;
      for (const Fdisk::LdmVblkRecord* plex : r.children)
        for (const Fdisk::LdmVblkRecord* sd : plex->children)
          if (Group().FindDiskByRid(sd->fields.disk_rid)->GetName() == set_.disks[disk].diskGuid)
            return {plex->fields.plex_flags, sd->fields.sd_flags};
    }
    throw std::runtime_error("no subdisk of " + volume + " on disk " + std::to_string(disk));
  }
  std::int32_t Health(const std::string& name) {
    for (auto [id, l] : Head<Fdisk::LdmLocation>())
      if (l->GetName() == name) return l->GetVolumeState();
    throw std::runtime_error("no volume " + name);
  }
  std::vector<std::uint8_t> ReadVolume(const std::string& name) {
    LdmSimpleDisk& device = Device(name);
    std::vector<std::uint8_t> back(device.SectorCount() * 512);
    EXPECT_TRUE(device.IoOp(Fdisk::kIoRead, 0, back.data(), device.SectorCount()).IsOk());
    return back;
  }
  std::vector<std::uint8_t> Region(int disk, std::uint64_t start, std::uint64_t length) {
    return testkit::ReadBytes(set_.images[disk], (set_.disks[disk].publicStart + start) * 512, length * 512);
  }

  testkit::LdmImageSet set_;
};

// A write that the first copy of a mirror, or one column of a RAID-5
// volume, cannot take lands on the others and is reported done; the failed
// member is noted in the database at once (the plex's PlxFlags 0x02, the
// subdisk's Flags 0x08) on every member. After a refresh the stale member is
// never read: the volumes read what was written, the RAID-5 columns that
// took the write equal the reference's split of it, a parity recalculation
// cannot rewrite good parity from the stale column, and ldmtool still reads
// the group.
TEST_F(LdmFailedMemberTest, AMemberThatMissedAWriteIsRecordedAndNeverReadAgain) {
  Load({{0, {{3072, 2048}, {5120, 2048}}}});
  const auto mirror = testkit::NoiseBytes(2048 * 512, 21);
  const auto raid = testkit::NoiseBytes(4096 * 512, 22);
  auto copy = mirror;
  ASSERT_TRUE(Device("Volume4").IoOp(Fdisk::kIoWrite, 0, copy.data(), 2048).IsOk());
  EXPECT_EQ(Device("Volume4").GetIO()->GetStatus(), Fdisk::DM::VolumeStatus::Degraded);
  copy = raid;
  ASSERT_TRUE(Device("Volume5").IoOp(Fdisk::kIoWrite, 0, copy.data(), 4096).IsOk());
  const std::vector<std::uint8_t> zeros(2048 * 512, 0);
  ASSERT_TRUE(Region(0, 3072, 2048) == zeros);
  ASSERT_TRUE(Region(0, 5120, 2048) == zeros);

  Refresh();
  EXPECT_EQ(FlagsOn("Volume4", 0).first & 0x02, 0x02u);
  EXPECT_EQ(FlagsOn("Volume4", 2).first & 0x02, 0u);
  EXPECT_EQ(FlagsOn("Volume5", 0).second & 0x08, 0x08u);
  EXPECT_EQ(FlagsOn("Volume5", 1).second & 0x08, 0u);
  EXPECT_EQ(FlagsOn("Volume5", 2).second & 0x08, 0u);
  EXPECT_EQ(Health("Volume4"), static_cast<std::int32_t>(Fdisk::LdmHealth::kFailedRedundancy));
  EXPECT_EQ(Health("Volume5"), static_cast<std::int32_t>(Fdisk::LdmHealth::kFailedRedundancy));
  EXPECT_EQ(Health("Volume3"), static_cast<std::int32_t>(Fdisk::LdmHealth::kHealthy));

  EXPECT_TRUE(ReadVolume("Volume4") == mirror) << "the stale copy was read";
  EXPECT_TRUE(ReadVolume("Volume5") == raid) << "the stale column was read";
  // The columns that took the write hold the reference's split of it.
  std::vector<testkit::RaidColumn> expected;
  for (int c = 0; c < 3; ++c) {
    const auto image = dir_ / ("expected" + std::to_string(c) + ".img");
    testkit::MakeSparseFile(image, 2048 * 512);
    expected.push_back({testkit::RaidPiece{image, 0, 2048}});
  }
  testkit::WriteFile(dir_ / "raid.bin", raid.data(), raid.size());
  testkit::RaidReference({"raid5", testkit::MdLayoutName(1), 128}).Split(dir_ / "raid.bin", expected);
  EXPECT_TRUE(Region(1, 4096, 2048) == testkit::ReadFile(expected[1][0].image));
  EXPECT_TRUE(Region(2, 4096, 2048) == testkit::ReadFile(expected[2][0].image));

  const auto before = std::make_pair(Region(1, 4096, 2048), Region(2, 4096, 2048));
  const std::uint32_t plex = Device("Volume5").GetPlextor()->GetPlexes().begin()->first;
  EXPECT_TRUE(Device("Volume5").GetIO()->RecalculateParity(plex, 4096).HasError());
  EXPECT_TRUE(std::make_pair(Region(1, 4096, 2048), Region(2, 4096, 2048)) == before) << "parity rewritten";

  const testkit::LdmTool tool(set_.images);
  EXPECT_EQ(tool.Show({"diskgroup", set_.groupGuid})["volumes"].size(), 5u);
  for (const char* name : {"Volume4", "Volume5"}) {
    const auto v = tool.Show({"volume", set_.groupGuid, name});
    EXPECT_EQ(v["size"].get<std::uint64_t>(), name == std::string("Volume4") ? 2048u : 4096u);
    EXPECT_EQ(v["partitions"].size(), name == std::string("Volume4") ? 2u : 3u);
  }
}

// When no other copy serves the data, the failed member is all there is: a
// write that both copies of a mirror refuse fails and marks nothing, and a
// volume without redundancy is never marked.
TEST_F(LdmFailedMemberTest, TheLastCopyIsNeverMarked) {
  // Volume4's copies lie on disks 0 and 2, Volume1 on disk 0.
  Load({{0, {{3072, 2048}, {0, 2048}}}, {2, {{2048 + 7, 1}}}});
  auto data = testkit::NoiseBytes(2048 * 512, 23);
  EXPECT_TRUE(Device("Volume4").IoOp(Fdisk::kIoWrite, 0, data.data(), 2048).HasError());
  EXPECT_TRUE(Device("Volume1").IoOp(Fdisk::kIoWrite, 0, data.data(), 2048).HasError());
  Refresh();
  EXPECT_EQ(FlagsOn("Volume4", 0).first & 0x02, 0u);
  EXPECT_EQ(FlagsOn("Volume4", 2).first & 0x02, 0u);
  EXPECT_EQ(FlagsOn("Volume1", 0), (std::pair<std::uint32_t, std::uint32_t>{0, 0}));
}

// The disk that fails is often the one whose database is the primary: when
// it refuses every write, the mark goes to the database of another member,
// which becomes the primary, and the refresh that follows trusts the newer
// databases over the failed disk's older one.
TEST_F(LdmFailedMemberTest, AFailedPrimaryDiskIsRecordedOnTheOtherMembers) {
  Load({});
  std::uint32_t failing = 0;
  while (failing < set_.disks.size() && set_.disks[failing].diskGuid != Group().GetPrimary()->GetName()) ++failing;
  ASSERT_TRUE(failing == 0 || failing == 2) << "Volume4's copies lie on disks 0 and 2";
  computer_->AddErrorRegion({Fdisk::HDInterfaceType::Usb, 1, 0, failing},
                            {Fdisk::kIoWrite, 0, std::filesystem::file_size(set_.images[failing]) / 512 - 1, 0, 0, 0});
  Refresh();
  const auto data = testkit::NoiseBytes(2048 * 512, 24);
  auto copy = data;
  ASSERT_TRUE(Device("Volume4").IoOp(Fdisk::kIoWrite, 0, copy.data(), 2048).IsOk());
  Refresh();
  EXPECT_EQ(FlagsOn("Volume4", static_cast<int>(failing)).first & 0x02, 0x02u);
  EXPECT_EQ(FlagsOn("Volume4", 2 - static_cast<int>(failing)).first & 0x02, 0u);
  EXPECT_TRUE(ReadVolume("Volume4") == data) << "the stale copy was read";
}

// A member disk that is already absent when the volumes are composed: the
// mirror and the RAID-5 volume take writes without its copy, and before the
// first of them the database on the present members marks that copy out of
// date. When the disk comes back with its old database and old bytes, the
// volumes read what was written, never the stale copy.
TEST_F(LdmFailedMemberTest, AMemberAbsentDuringAWriteIsNeverReadAfterItReturns) {
  set_ = testkit::WriteLdmGroup(EveryKind(), dir_.path());
  const auto absent = testkit::ReadFile(set_.images[0]);
  for (std::uint32_t i = 1; i < set_.images.size(); ++i)
    AddImage(set_.images[i].string(), i).address = {Fdisk::HDInterfaceType::Usb, 1, 0, i};
  Refresh();
  ASSERT_NE(Group().GetPrimary(), nullptr);
  const auto mirror = testkit::NoiseBytes(2048 * 512, 31);
  const auto raid = testkit::NoiseBytes(4096 * 512, 32);
  auto copy = mirror;
  ASSERT_TRUE(Device("Volume4").IoOp(Fdisk::kIoWrite, 0, copy.data(), 2048).IsOk());
  copy = raid;
  ASSERT_TRUE(Device("Volume5").IoOp(Fdisk::kIoWrite, 0, copy.data(), 4096).IsOk());
  ASSERT_TRUE(testkit::ReadFile(set_.images[0]) == absent);

  AddImage(set_.images[0].string(), 0).address = {Fdisk::HDInterfaceType::Usb, 1, 0, 0};
  Refresh();
  EXPECT_EQ(FlagsOn("Volume4", 0).first & 0x02, 0x02u);
  EXPECT_EQ(FlagsOn("Volume4", 2).first & 0x02, 0u);
  EXPECT_EQ(FlagsOn("Volume5", 0).second & 0x08, 0x08u);
  EXPECT_EQ(FlagsOn("Volume5", 1).second & 0x08, 0u);
  EXPECT_TRUE(ReadVolume("Volume4") == mirror) << "the stale copy was read";
  EXPECT_TRUE(ReadVolume("Volume5") == raid) << "the stale column was read";
}

// The mark that must precede a write to a volume with an absent member
// cannot be stored (every present member refuses writes to its database):
// the write is refused and no image changes.
TEST_F(LdmFailedMemberTest, AWriteWhoseAbsentMemberCannotBeMarkedIsRefused) {
  set_ = testkit::WriteLdmGroup(EveryKind(), dir_.path());
  std::vector<std::vector<std::uint8_t>> before;
  for (const auto& image : set_.images) before.push_back(testkit::ReadFile(image));
  for (std::uint32_t i = 1; i < set_.images.size(); ++i) {
    AddImage(set_.images[i].string(), i).address = {Fdisk::HDInterfaceType::Usb, 1, 0, i};
    computer_->AddErrorRegion({Fdisk::HDInterfaceType::Usb, 1, 0, i}, {Fdisk::kIoWrite, 0, 8, 0, 0, 0});
    // The private region up to the disk's last sector, which the mapper
    // cannot cover (the region's last sector holds a header copy only).
    computer_->AddErrorRegion({Fdisk::HDInterfaceType::Usb, 1, 0, i},
                              {Fdisk::kIoWrite, set_.disks[i].privateStart, 2047, 0, 0, 0});
  }
  Refresh();
  for (const char* name : {"Volume4", "Volume5"}) {
    SCOPED_TRACE(name);
    auto data = testkit::NoiseBytes(2048 * 512, 33);
    EXPECT_TRUE(Device(name).IoOp(Fdisk::kIoWrite, 0, data.data(), 2048).HasError());
  }
  for (std::size_t i = 0; i < set_.images.size(); ++i)
    EXPECT_TRUE(testkit::ReadFile(set_.images[i]) == before[i]) << "image " << i;
}

// A mirror and a RAID-5 volume composed while disk 0 was absent, whose
// records then changed in the driver's memory in a way their devices did
// not see (a change that is not stored yet): the absent member can no
// longer be marked out of date, or marking it would leave no copy in step.
// The write is refused and no image changes; without the refusal it lands
// on the present members while the disks' databases still call the absent
// copy current.
TEST_F(LdmFailedMemberTest, AWriteAfterAChangeThatLeavesTheAbsentMemberUnmarkableIsRefused) {
  struct Case {
    const char* name;
    const char* volume;
    std::function<void()> change;
  };
  const std::vector<Case> cases = {
      {"the volume deleted in memory", "Volume4",
       [&] {
         Fdisk::NamedVars::Bag b;
         for (auto [id, l] : Head<Fdisk::LdmLocation>())
           if (l->GetName() == "Volume4")
             ASSERT_TRUE(b.Set(Fdisk::Keys::kPortionID, Fdisk::NamedVars::ULong(static_cast<std::uint32_t>(id))).IsOk());
         ASSERT_TRUE(Driver().DeletePortion(b).IsOk());
       }},
      {"the mirror's present copy out of date", "Volume4",
       [&] { RecordsOn("Volume4", 2).first->fields.plex_flags |= Fdisk::DM::kPlexFlagNotSynced; }},
      {"a second RAID-5 column not rebuilt", "Volume5",
       [&] { RecordsOn("Volume5", 1).second->fields.sd_flags |= Fdisk::DM::kSubdiskFlagNotRebuilt; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    disks_.clear();
    set_ = testkit::WriteLdmGroup(EveryKind(), dir_.path());
    std::vector<std::vector<std::uint8_t>> before;
    for (const auto& image : set_.images) before.push_back(testkit::ReadFile(image));
    for (std::uint32_t i = 1; i < set_.images.size(); ++i)
      AddImage(set_.images[i].string(), i).address = {Fdisk::HDInterfaceType::Usb, 1, 0, i};
    Refresh();
    LdmSimpleDisk& device = Device(c.volume);
    c.change();

    auto data = testkit::NoiseBytes(2048 * 512, 34);
    EXPECT_EQ(device.IoOp(Fdisk::kIoWrite, 0, data.data(), 2048).GetCode(), Msg::Id::LdmSectorTransferFailed);
    for (std::size_t i = 0; i < set_.images.size(); ++i)
      EXPECT_TRUE(testkit::ReadFile(set_.images[i]) == before[i]) << "image " << i;
  }
}

// Asked to mark a member before a write, the driver answers with an error
// whenever it stores no mark: for a group or a subdisk it does not know and
// for a volume without redundancy. Asked after a failure, the same calls
// change nothing and succeed.
TEST_F(LdmFailedMemberTest, AMarkBeforeAWriteThatCannotBeStoredIsAnError) {
  Load({});
  std::vector<std::vector<std::uint8_t>> before;
  for (const auto& image : set_.images) before.push_back(testkit::ReadFile(image));
  const std::string group = Group().GetGuid();
  const std::uint64_t mirrorRid = RecordsOn("Volume4", 0).second->fields.rid;
  const std::uint64_t stripedRid = RecordsOn("Volume3", 2).second->fields.rid;
  struct Case {
    const char* name;
    std::string group;
    std::uint64_t rid;
  };
  const std::vector<Case> cases = {
      {"unknown group", "{00000000-0000-0000-0000-000000000001}", mirrorRid},
      {"unknown subdisk", group, 0xFFFFFFF0ull},
      {"striped volume", group, stripedRid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Driver().RecordFailedSubdisk(c.group, c.rid, true).GetCode(), Msg::Id::LdmSectorTransferFailed);
    EXPECT_TRUE(Driver().RecordFailedSubdisk(c.group, c.rid).IsOk());
  }
  for (std::size_t i = 0; i < set_.images.size(); ++i)
    EXPECT_TRUE(testkit::ReadFile(set_.images[i]) == before[i]) << "image " << i;
  EXPECT_EQ(FlagsOn("Volume4", 0).first & 0x02, 0u);
}

}  // namespace

// A subdisk that a damaged record places past the end of its disk's public
// region (or whose start wraps around to the disk's first sector) gives its
// volume no I/O: no write may reach the database or the partition table.
TEST_F(LdmVolumeDeviceTest, ASubdiskOutsideThePublicRegionGetsNoIo) {
  const std::uint64_t starts[] = {32000, std::uint64_t{1} << 40, ~std::uint64_t{0} - 30};
  testkit::LdmGroupPlan plan;
  plan.disks = 3;
  plan.diskSectors = 32768;
  for (int d = 0; d < 3; ++d)
    plan.volumes.push_back({.name = "Volume" + std::to_string(d + 1), .size = 2048,
                            .plexes = {{.layout = 2, .subdisks = {testkit::LdmSubdiskPlan{d, starts[d], 2048, 0, -1}}}}});
  const auto set = testkit::WriteLdmGroup(plan, dir_.path());
  std::vector<std::vector<std::uint8_t>> before;
  for (std::uint32_t i = 0; i < set.images.size(); ++i) {
    before.push_back(testkit::ReadFile(set.images[i]));
    AddImage(set.images[i].string(), i);
  }
  Refresh();
  std::vector<std::uint8_t> data(512, 0x5A);
  for (int d = 0; d < 3; ++d) {
    SCOPED_TRACE(starts[d]);
    LdmSimpleDisk& device = Device("Volume" + std::to_string(d + 1));
    EXPECT_EQ(device.IoOp(Fdisk::kIoWrite, 100, data.data(), 1).GetCode(), Msg::Id::LdmVolumeIoUnsupported);
    EXPECT_EQ(device.GetBuildError().GetCode(), Msg::Id::DmPlexLayoutInvalid);
    EXPECT_TRUE(testkit::ReadFile(set.images[d]) == before[d]);
  }
}
