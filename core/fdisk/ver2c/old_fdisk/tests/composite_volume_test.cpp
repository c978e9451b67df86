// The composed volume of a layout record: built from an LDM volume's
// location it reads the same bytes as the LDM driver's own volume device,
// for every kind and on MBR and GPT groups; a hooked volume handler over it
// counts writes and not reads; a member whose disk is not found is absent
// and never reached.
#include <gtest/gtest.h>

#include "core/codec/le.h"
#include "core/fdisk/queries.h"
#include "core/fdisk/ver2c/ldm/ldm_database.h"
#include "core/fdisk/ver2c/old_fdisk/bridges.h"
#include "core/fdisk/ver2c/old_fdisk/composite_volume.h"
#include "core/fdisk/ver2c/old_fdisk/hooked_vol_handler.h"
#include "core/fdisk/ver2c/old_fdisk/layout_record.h"
#include "core/fdisk/ver2c/old_fdisk/tests/classic_ldm_fixture.h"

namespace {

std::unique_ptr<CompositeVolumeFactory::DMStdDisk> DiskOf(const VolumeLayoutRecord& record) {
  std::unique_ptr<Fdisk::DM::PlextorHolder> volume;
  Common::Error error = CompositeVolumeFactory::BuildVolume(record, volume);
  EXPECT_TRUE(error.IsOk()) << std::hex << error.GetCode();
  if (!volume) return nullptr;
  Codec::VolumeLayout layout;
  EXPECT_TRUE(Fdisk::Old::DecodeLayoutRecord(record, layout).IsOk());
  return CompositeVolumeFactory::CreateDisk(std::move(volume), layout.volumeSize, 512);
}

using ClassicLdm = oldtest::ClassicLdmTest;

// The hooked handler over the composed volume of `record`, whose first
// member's first sector (the volume's sector 0) refuses every write until
// the drive's bad sectors are cleared.
struct FailingMember {
  testkit::DriveDisk* drive = nullptr;
  Codec::VolumeLayoutMember member;
  HookedVolHandler* handler = nullptr;
};
FailingMember ComposeWithFailingFirstMember(const VolumeLayoutRecord& record) {
  FailingMember out;
  out.member = Codec::DecodeVolumeLayout(record).layout->plexes.at(0).members.at(0);
  out.drive = dynamic_cast<testkit::DriveDisk*>(FindDiskByNumber(out.member.diskNumber));
  EXPECT_NE(out.drive, nullptr);
  if (!out.drive) return out;
  out.drive->Image().AddBadSector(out.member.firstSector, -1, Fdisk::kIoWrite);
  out.handler = new HookedVolHandler;
  EXPECT_TRUE(out.handler->CreateCompositeDisk(record).IsOk());
  return out;
}

using ClassicLdmStripeMap = oldtest::ClassicLdmTest;

class CompositeVolume : public oldtest::ClassicLdmTest, public ::testing::WithParamInterface<bool> {};

TEST_P(CompositeVolume, ReadsWhatTheLdmDriverReads) {
  Load(oldtest::EveryKindPlan(GetParam()));
  const auto volumes = Volumes();
  ASSERT_EQ(volumes.size(), 5u);
  for (const auto& [name, location] : volumes) {
    SCOPED_TRACE(name);
    const VolumeLayoutRecord record = LdmLocationToLayoutRecord(*location);
    auto disk = DiskOf(record);
    ASSERT_TRUE(disk);
    const std::uint64_t sectors = location->GetVolumeLength();
    EXPECT_EQ(disk->GetSize(), sectors - 1);
    EXPECT_EQ(disk->GetSectorSize(), 512u);
    EXPECT_EQ(disk->GetGeometry()->highestHead, 254);
    const auto expected = oldtest::ReadSectors(*location->GetSimpleDisk(), 0, sectors);
    EXPECT_TRUE(oldtest::ReadSectors(*disk, 0, sectors) == expected);
    // Past the end nothing is read.
    Common::Error past;
    oldtest::ReadSectors(*disk, sectors - 1, 2, &past);
    EXPECT_TRUE(past.HasError());
  }
}

// Where the sub-disks of the first plex lie in the data columns: RAID-5 of
// three 2048-sector members has two data columns of 3072 sectors, a stripe
// of two members two columns of 2048, a simple volume one.
TEST_F(ClassicLdmStripeMap, FirstPlexMembersInTheirDataColumns) {
  Load(oldtest::EveryKindPlan(false));
  struct Case {
    const char* name;
    std::uint32_t columns;
    std::vector<std::uint64_t> positions;
  };
  for (const Case& c : {Case{"Volume5", 2, {0, 2048, 1024}}, Case{"Volume3", 2, {0, 0}}, Case{"Volume1", 1, {0}},
                        Case{"Volume4", 1, {0}}}) {
    SCOPED_TRACE(c.name);
    auto disk = DiskOf(LdmLocationToLayoutRecord(*Volumes().at(c.name)));
    ASSERT_TRUE(disk);
    const CompositeVolumeFactory::StripeMap* map = disk->GetStripeMap();
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->dataColumns, c.columns);
    std::vector<std::uint64_t> positions;
    for (const auto& e : map->entries) positions.push_back(e.columnPosition);
    EXPECT_EQ(positions, c.positions);
    EXPECT_EQ(disk->GetStripeMap(), map) << "built once";
  }
}

INSTANTIATE_TEST_SUITE_P(Tables, CompositeVolume, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "gpt" : "mbr"); });

TEST_F(ClassicLdm, HookedHandlerCountsWritesAndNotReads) {
  Load(oldtest::EveryKindPlan(false));
  Fdisk::LdmLocation* raid = Volumes().at("Volume5");
  const VolumeLayoutRecord record = LdmLocationToLayoutRecord(*raid);
  auto* handler = new HookedVolHandler;
  ASSERT_TRUE(handler->CreateCompositeDisk(record).IsOk());
  EXPECT_EQ(handler->AttachedDevice(), handler);
  EXPECT_EQ(handler->GetSize(), raid->GetVolumeLength() - 1);
  GuidBytes guid{};
  ASSERT_TRUE(handler->GetVolumeGuid(guid).IsOk());
  EXPECT_EQ(guid, Codec::DecodeVolumeLayout(record).layout->volumeGuid);

  std::uint64_t writes = 99;
  ASSERT_TRUE(handler->VolGetWriteCounter(writes).IsOk());
  EXPECT_EQ(writes, 0u);
  const auto before = oldtest::ReadSectors(*handler, 0, 512);
  std::vector<std::uint8_t> data(3 * 512, 0xA5);
  ASSERT_TRUE(handler->IoOp(Fdisk::kIoWrite, 100, data.data(), 3).IsOk());
  ASSERT_TRUE(handler->IoOp(Fdisk::kIoWrite, 300, data.data(), 1).IsOk());
  ASSERT_TRUE(handler->VolGetWriteCounter(writes).IsOk());
  EXPECT_EQ(writes, 2u);
  // The LDM driver's device sees the writes (parity included: it reads them back).
  auto after = oldtest::ReadSectors(*raid->GetSimpleDisk(), 0, 512);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), after.begin() + 100 * 512));
  std::copy(before.begin() + 100 * 512, before.begin() + 103 * 512, after.begin() + 100 * 512);
  std::copy(before.begin() + 300 * 512, before.begin() + 301 * 512, after.begin() + 300 * 512);
  EXPECT_TRUE(after == before) << "nothing else changed";
  ASSERT_TRUE(handler->VolGetWriteCounter(writes).IsOk());
  EXPECT_EQ(writes, 2u);

  ASSERT_TRUE(handler->VolDelete().IsOk());
  EXPECT_EQ(handler->AttachedDevice(), nullptr);
  Common::Error detached;
  oldtest::ReadSectors(*handler, 0, 1, &detached);
  EXPECT_TRUE(detached.HasError());
  handler->ReleaseRef();
}

// A handler attached again to a smaller extent checks transfers against
// that extent, not the volume it held before: the bounds change with the
// device, so no transfer reaches past the new volume's end.
TEST_F(ClassicLdm, HookedHandlerBoundsFollowTheAttachedDevice) {
  Load(oldtest::EveryKindPlan(false));
  Fdisk::LdmLocation* raid = Volumes().at("Volume5");
  auto* handler = new HookedVolHandler;
  ASSERT_TRUE(handler->CreateCompositeDisk(LdmLocationToLayoutRecord(*raid)).IsOk());
  const std::uint64_t large = raid->GetVolumeLength();
  oldtest::ReadSectors(*handler, large - 1, 1);

  // 64 sectors of a member disk's public region, attached directly.
  stddisk* disk = testkit::DisksOf(computer_).front();
  const std::uint64_t first = set_.disks[0].publicStart;
  ASSERT_TRUE(handler->VolCreateInt(disk, first, 64, 0).IsOk());
  std::vector<std::vector<std::uint8_t>> images;
  for (const auto& image : set_.images) images.push_back(testkit::ReadFile(image));
  for (const auto& [op, at, count] : {std::tuple{Fdisk::kIoWrite, std::uint64_t{64}, std::uint64_t{1}},
                                      std::tuple{Fdisk::kIoRead, std::uint64_t{63}, std::uint64_t{2}},
                                      std::tuple{Fdisk::kIoWrite, large - 1, std::uint64_t{1}}}) {
    std::vector<std::uint8_t> buffer(count * 512, 0xEE);
    EXPECT_EQ(handler->IoOp(op, at, buffer.data(), count).GetCode(), 0x100172u) << at;
  }
  for (std::size_t i = 0; i < images.size(); ++i) EXPECT_TRUE(testkit::ReadFile(set_.images[i]) == images[i]) << i;
  // Its own last sector reads the member's, at the extent's place.
  std::vector<std::uint8_t> expected(512);
  ASSERT_TRUE(disk->IoOp(Fdisk::kIoRead, first + 63, expected.data(), 1).IsOk());
  EXPECT_TRUE(oldtest::ReadSectors(*handler, 63, 1) == expected);
  handler->ReleaseRef();
}

// A mirror whose member refuses a write, composed by the classic model:
// the write succeeds on the other copy and, as through the LDM driver's own
// device, the database marks the failed copy out of date, so that the
// volume read after a refresh is the written data, not the stale copy.
TEST_F(ClassicLdm, AFailedMirrorMemberIsRecordedInTheDatabase) {
  Load(oldtest::EveryKindPlan(false));
  const FailingMember failing = ComposeWithFailingFirstMember(LdmLocationToLayoutRecord(*Volumes().at("Volume4")));
  ASSERT_NE(failing.handler, nullptr);
  const Codec::VolumeLayoutMember& first = failing.member;
  const auto data = testkit::NoiseBytes(256 * 512, 6);
  auto copy = data;
  EXPECT_TRUE(failing.handler->IoOp(Fdisk::kIoWrite, 0, copy.data(), 256).IsOk());
  failing.handler->ReleaseRef();
  failing.drive->Image().ClearBadSectors();

  // The database read again: the plex on the failing disk, and only it, is
  // out of date; the volume reads what was written.
  Engine().Refresh();
  const Fdisk::LdmDgAccess* group = nullptr;
  for (const auto& [id, driver] : Engine().GetDriverFactory()->GetDrivers())
    if (auto* ldm = dynamic_cast<Fdisk::PSLdmDriver*>(driver.get())) group = ldm->GetLdmComputer().GetGroups().front().get();
  ASSERT_NE(group, nullptr);
  int stale = 0;
  for (const auto& r : group->GetRecords()) {
    if (r.fields.name != "Volume4") continue;
    for (const Fdisk::LdmVblkRecord* plex : r.children)
      for (const Fdisk::LdmVblkRecord* sd : plex->children) {
        const Fdisk::LdmDisk* disk = group->FindDiskByRid(sd->fields.disk_rid);
        ASSERT_NE(disk, nullptr);
        const bool onFailing =
            disk->GetDiskId() == first.diskNumber && disk->GetPublicStart() + sd->fields.start == first.firstSector;
        EXPECT_EQ((plex->fields.plex_flags & Fdisk::kPlexFlagNotSynced) != 0, onFailing);
        stale += onFailing ? 1 : 0;
      }
  }
  EXPECT_EQ(stale, 1);
  EXPECT_TRUE(oldtest::ReadSectors(*Volumes().at("Volume4")->GetSimpleDisk(), 0, 256) == data);
  auto* again = new HookedVolHandler;
  ASSERT_TRUE(again->CreateCompositeDisk(LdmLocationToLayoutRecord(*Volumes().at("Volume4"))).IsOk());
  EXPECT_TRUE(oldtest::ReadSectors(*again, 0, 256) == data) << "the classic model's composed volume";
  again->ReleaseRef();
}

// A mirror or RAID-5 volume that no database describes (here: a record of
// another GUID) and whose member refuses a write: the copies that took it
// still read back, but nothing can mark the failed copy out of date, so the
// write reports the failure and every later write is refused before it
// starts.
TEST_F(ClassicLdm, AFailedMemberOfAnUndescribedRedundantVolumeStopsItsWrites) {
  Load(oldtest::EveryKindPlan(false));
  for (const char* name : {"Volume4", "Volume5"}) {
    SCOPED_TRACE(name);
    Codec::VolumeLayout layout = *Codec::DecodeVolumeLayout(LdmLocationToLayoutRecord(*Volumes().at(name))).layout;
    layout.volumeGuid.fill(0xEE);
    const FailingMember failing = ComposeWithFailingFirstMember(*Codec::EncodeVolumeLayout(layout));
    ASSERT_NE(failing.handler, nullptr);
    HookedVolHandler* handler = failing.handler;

    // The volume's first sectors: the member's first sector is among them.
    const auto data = testkit::NoiseBytes(256 * 512, 5);
    auto copy = data;
    const Common::Error failed = handler->IoOp(Fdisk::kIoWrite, 0, copy.data(), 256);
    EXPECT_EQ(failed.GetCode(), 0x100173u);
    EXPECT_FALSE(failed.FindCode(0x860019).IsEmpty());
    EXPECT_TRUE(oldtest::ReadSectors(*handler, 0, 256) == data) << "the other copies hold the write";

    std::vector<std::vector<std::uint8_t>> images;
    for (const auto& image : set_.images) images.push_back(testkit::ReadFile(image));
    std::vector<std::uint8_t> later(8 * 512, 0x5A);
    const Common::Error refused = handler->IoOp(Fdisk::kIoWrite, 1000, later.data(), 8);
    EXPECT_EQ(refused.GetCode(), 0x100173u);
    for (std::size_t i = 0; i < images.size(); ++i) EXPECT_TRUE(testkit::ReadFile(set_.images[i]) == images[i]) << i;
    failing.drive->Image().ClearBadSectors();
    handler->ReleaseRef();
  }
}

// The classic model composes the mirror and the RAID-5 volume while the
// first member disk cannot be opened: before their writes the database on
// the present disks marks the absent copy out of date, so that when the
// disk is back with its old bytes and database, both readers (the driver's
// device and a composed volume) read what was written.
TEST_F(ClassicLdm, AMemberAbsentDuringAComposedWriteIsNeverReadAfterItReturns) {
  set_ = testkit::WriteLdmGroup(oldtest::EveryKindPlan(false), dir_.path());
  oldtest::FillPublicRegions(set_);
  const std::filesystem::path first = set_.images.at(0);
  computer_.drives.push_back({});  // a drive that cannot be opened
  for (std::size_t i = 1; i < set_.images.size(); ++i) computer_.drives.push_back({set_.images[i], 11, 0});
  computer_.AttachStage();
  computer_.OnDisksChanged();
  RefreshDisks(&computer_, 0x10);
  const auto absent = testkit::ReadFile(first);
  std::map<std::string, std::vector<std::uint8_t>> written;
  std::uint32_t seed = 41;
  for (const char* name : {"Volume4", "Volume5"}) {
    SCOPED_TRACE(name);
    auto* handler = new HookedVolHandler;
    ASSERT_TRUE(handler->CreateCompositeDisk(LdmLocationToLayoutRecord(*Volumes().at(name))).IsOk());
    written[name] = testkit::NoiseBytes(512 * 512, seed++);
    auto copy = written[name];
    EXPECT_TRUE(handler->IoOp(Fdisk::kIoWrite, 0, copy.data(), 512).IsOk());
    handler->ReleaseRef();
  }
  ASSERT_TRUE(testkit::ReadFile(first) == absent);

  computer_.drives.at(0).image = first;
  computer_.OnDisksChanged();
  RefreshDisks(&computer_, 0x10);
  for (const auto& [name, data] : written) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(oldtest::ReadSectors(*Volumes().at(name)->GetSimpleDisk(), 0, 512) == data) << "the stale copy";
    auto* again = new HookedVolHandler;
    ASSERT_TRUE(again->CreateCompositeDisk(LdmLocationToLayoutRecord(*Volumes().at(name))).IsOk());
    EXPECT_TRUE(oldtest::ReadSectors(*again, 0, 512) == data) << "the classic model's composed volume";
    again->ReleaseRef();
  }
}

TEST_F(ClassicLdm, AMemberWhoseDiskIsNotFoundIsAbsent) {
  Load(oldtest::EveryKindPlan(false));
  Fdisk::LdmLocation* spanned = Volumes().at("Volume2");
  auto layout = *Codec::DecodeVolumeLayout(LdmLocationToLayoutRecord(*spanned)).layout;
  ASSERT_EQ(layout.plexes.size(), 1u);
  ASSERT_EQ(layout.plexes[0].members.size(), 2u);
  // The second piece names a disk number and an identity that no disk has.
  layout.plexes[0].members[1].diskNumber = 0x7777;
  layout.plexes[0].members[1].identity = 0;
  auto record = *Codec::EncodeVolumeLayout(layout);
  Codec::VolumeLayout mapped = layout;
  const Fdisk::DM::DiskMap disks = CompositeVolumeFactory::BuildDiskMap(mapped);
  EXPECT_EQ(disks.size(), 1u);
  EXPECT_EQ(mapped.plexes[0].members[1].diskNumber, Codec::kVolumeLayoutMissingDisk);
  EXPECT_EQ(mapped.plexes[0].members[1].present, 0u);

  auto disk = DiskOf(record);
  ASSERT_TRUE(disk);
  const auto expected = oldtest::ReadSectors(*spanned->GetSimpleDisk(), 0, 1024);
  EXPECT_TRUE(oldtest::ReadSectors(*disk, 0, 1024) == expected) << "the first piece still reads";
  Common::Error error;
  oldtest::ReadSectors(*disk, 1024, 1, &error);
  EXPECT_TRUE(error.HasError()) << "the absent piece is never reached";
}

}  // namespace
