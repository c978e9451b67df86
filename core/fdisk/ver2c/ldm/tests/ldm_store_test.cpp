// Storing a disk group's database: after records change in memory, the
// store packs them into the primary member's slots, advances its headers
// and copies its configuration area to every other member. ldmtool reads
// the result; the bytes are checked against the on-disk layout; a write
// that fails leaves every member's database old or new, never a mix.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/fdisk/ver2c/ldm/tests/ldm_group_fixture.h"
#include "messages/core_fdisk_ver2c_ldm.h"

namespace ldm_store_test {

using Fdisk::LdmDiskState;

using ldmtest::Be;
using ldmtest::ConfigArea;
using ldmtest::DatabaseBytes;
using ldmtest::Headers;
using ldmtest::ReadHeaders;

testkit::LdmGroupPlan TwoVolumePlan(bool gpt) {
  testkit::LdmGroupPlan plan;
  plan.gpt = gpt;
  plan.disks = 3;
  const auto sd = [](int disk, std::uint64_t start, std::uint64_t size) {
    return testkit::LdmSubdiskPlan{disk, start, size, 0, -1};
  };
  plan.volumes = {
      {.name = "Volume1", .size = 2048, .plexes = {{.layout = 2, .subdisks = {sd(0, 0, 2048)}}}},
      {.name = "Volume2", .size = 4096, .plexes = {{.layout = 2, .subdisks = {sd(1, 0, 2048)}},
                                                   {.layout = 2, .subdisks = {sd(2, 0, 2048)}}}},
  };
  return plan;
}

class LdmStoreTest : public ldmtest::LdmGroupTest {};

class LdmStoreTables : public LdmStoreTest, public ::testing::WithParamInterface<bool> {};

// A volume dropped and another renamed to a name that needs a second slot:
// ldmtool reads the new set from the images, every member's configuration
// area equals the primary's, the headers advance by one on every member,
// and the slots lie from 4 on with group numbers 1..n and empty slots up to
// the last one used before.
TEST_P(LdmStoreTables, StoredRecordsReachEveryMember) {
  Load(TwoVolumePlan(GetParam()));
  const std::vector<Headers> before = [&] {
    std::vector<Headers> h;
    for (std::size_t i = 0; i < set_.images.size(); ++i) h.push_back(ReadHeaders(set_.images[i], set_.disks[i]));
    return h;
  }();
  const std::string longName(31, 'L');
  DropVolume("Volume2");
  auto& records = Group().EditRecords();
  for (auto& r : records)
    if (r.fields.name == "Volume1") {
      r.fields.name = longName;
      r.fields.mount_name = std::string(90, 'M');  // the record now takes two slots
      r.fields.commit_id = Group().NextCommitId();
    }
  const std::uint64_t commit = Group().GetMaxCommitId();
  std::size_t slotsNeeded = 0, volumes = 0, plexes = 0, subdisks = 0, disks = 0;
  for (auto& r : records) {
    slotsNeeded += Codec::Ldm::SlotsForData(Codec::Ldm::EncodeRecord(r.fields).size());
    volumes += r.fields.kind == Codec::Ldm::Kind::kVolume;
    plexes += r.fields.kind == Codec::Ldm::Kind::kPlex;
    subdisks += r.fields.kind == Codec::Ldm::Kind::kSubdisk;
    disks += r.fields.kind == Codec::Ldm::Kind::kDisk;
  }
  const std::size_t recordCount = records.size();
  std::size_t slotsBefore = 0;
  for (const auto& s : set_.recordSlots) slotsBefore += s.size() / 128;

  ASSERT_TRUE(Group().StoreDatabase().IsOk());

  EXPECT_EQ(LdmToolVolumes(), (std::set<std::string>{longName}));
  const auto v = testkit::LdmTool(set_.images).Show({"volume", set_.groupGuid, longName});
  EXPECT_EQ(v["size"].get<std::uint64_t>(), 2048u);

  const std::size_t primary = IndexOf(*Group().GetPrimary());
  const auto area = ConfigArea(set_.images[primary], set_.disks[primary]);
  for (std::size_t i = 0; i < set_.images.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(ConfigArea(set_.images[i], set_.disks[i]) == area) << "configuration area differs from the primary's";
    const Headers h = ReadHeaders(set_.images[i], set_.disks[i]);
    EXPECT_EQ(h.privHeadSequence, before[i].privHeadSequence + 1);
    EXPECT_EQ(h.tocSequences, std::vector<std::uint64_t>(4, before[i].tocSequences[0] + 1));
    EXPECT_EQ(h.vmdbStatus, 1);
    EXPECT_EQ(h.klogPrevious, commit - 1);
    EXPECT_EQ(h.klogCurrent, commit);
  }
  // The VMDB: commit ids and counts.
  EXPECT_EQ(Be(area, 0x75, 8), commit);
  EXPECT_EQ(Be(area, 0x7D, 8), commit);
  EXPECT_EQ((std::vector<std::uint64_t>{Be(area, 0x85, 4), Be(area, 0x89, 4), Be(area, 0x8D, 4), Be(area, 0x91, 4)}),
            (std::vector<std::uint64_t>{volumes, plexes, subdisks, disks}));
  // Slots: records from 4 on, then empty slots up to the last slot used before.
  std::uint32_t group = 0;
  std::size_t slot = 4;
  for (; slot < 4 + slotsNeeded; ++slot) {
    const std::size_t at = slot * 128;
    ASSERT_EQ(std::string(area.begin() + at, area.begin() + at + 4), "VBLK");
    EXPECT_EQ(Be(area, at + 4, 4), slot);
    const std::uint64_t index = Be(area, at + 0x0C, 2);
    if (index == 0) ++group;
    EXPECT_EQ(Be(area, at + 8, 4), group);
  }
  EXPECT_EQ(group, recordCount);
  for (; slot < 4 + slotsBefore; ++slot) {
    const std::size_t at = slot * 128;
    EXPECT_EQ(std::string(area.begin() + at, area.begin() + at + 4), "VBLK");
    EXPECT_EQ(Be(area, at + 4, 4), slot);
    EXPECT_TRUE(std::all_of(area.begin() + at + 8, area.begin() + at + 128, [](std::uint8_t b) { return b == 0; }));
  }

  // Our own reader reads the same records back, on a fresh refresh.
  Refresh();
  EXPECT_EQ(Group().GetRecords().size(), recordCount);
  ASSERT_EQ(Group().GetVolumes().size(), 1u);
  EXPECT_EQ(Group().GetVolumes().front().name, longName);
  for (const auto& d : Group().GetMembers()) EXPECT_EQ(d->GetState(), LdmDiskState::kDynamic);
}

INSTANTIATE_TEST_SUITE_P(Tables, LdmStoreTables, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "gpt" : "mbr"); });

// A deleted mirror's extents are free again at once, and after the store
// ldmtool no longer lists it and the refreshed layer shows its space free.
TEST_F(LdmStoreTest, DeletedVolumeGivesItsSpaceBack) {
  Load(TwoVolumePlan(false));
  DropVolume("Volume2");
  EXPECT_EQ(Named("Volume2-01"), nullptr);
  std::size_t subdisks = 0;
  for (const auto& r : Group().GetRecords()) subdisks += r.fields.kind == Codec::Ldm::Kind::kSubdisk;
  EXPECT_EQ(subdisks, 1u);
  for (std::size_t i : {1, 2}) {
    const Fdisk::LdmDisk* d = nullptr;
    for (const Fdisk::LdmDisk* m : Group().GetMembers())
      if (IndexOf(*m) == i) d = m;
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->GetTotalFreeSpace(), set_.disks[i].publicLength) << i;
  }
  ASSERT_TRUE(Group().StoreDatabase().IsOk());
  EXPECT_EQ(LdmToolVolumes(), (std::set<std::string>{"Volume1"}));

  Refresh();
  std::set<std::pair<Fdisk::ObjectId, std::uint64_t>> freeStarts;
  for (auto [id, l] : Head<Fdisk::LdmLocation>(true))
    if (Manager().GetHeadLayer().at(id).IsFree())
      for (const auto& [k, e] : l->GetExtents()) freeStarts.insert({e.diskId, e.start});
  EXPECT_TRUE(freeStarts.count({1, set_.disks[1].publicStart}));
  EXPECT_TRUE(freeStarts.count({2, set_.disks[2].publicStart}));
  EXPECT_EQ(Group().GetVolumes().size(), 1u);
}

// A sector of the primary's configuration area that cannot be written: the
// store fails with 0x109003, the primary's VMDB says "in progress" and its
// sequences stay, no other member is touched, and the next refresh reads the
// old records from another member; ldmtool still sees the old set.
TEST_F(LdmStoreTest, FailedPrimaryWriteLeavesTheOldDatabase) {
  Load(TwoVolumePlan(false));
  const std::size_t primary = IndexOf(*Group().GetPrimary());
  std::vector<std::vector<std::uint8_t>> images;
  for (std::size_t i = 0; i < set_.images.size(); ++i) images.push_back(DatabaseBytes(set_.images[i], set_.disks[i]));
  const Headers before = ReadHeaders(set_.images[primary], set_.disks[primary]);
  devices_[primary]->Image().AddBadSector(set_.disks[primary].configStart + 3, -1, Fdisk::kIoWrite);

  DropVolume("Volume2");
  const Common::Error e = Group().StoreDatabase();
  EXPECT_EQ(e.GetCode(), Msg::Id::LdmSectorTransferFailed);

  const Headers after = ReadHeaders(set_.images[primary], set_.disks[primary]);
  EXPECT_EQ(after.vmdbStatus, 2);
  EXPECT_EQ(after.privHeadSequence, before.privHeadSequence);
  EXPECT_EQ(after.tocSequences, before.tocSequences);
  for (std::size_t i = 0; i < set_.images.size(); ++i)
    if (i != primary) EXPECT_TRUE(DatabaseBytes(set_.images[i], set_.disks[i]) == images[i]) << i;

  devices_[primary]->Image().ClearBadSectors();
  Refresh();
  ASSERT_NE(Group().GetPrimary(), nullptr);
  EXPECT_NE(IndexOf(*Group().GetPrimary()), primary);
  EXPECT_EQ(Group().GetVolumes().size(), 2u);
  EXPECT_EQ(LdmToolVolumes(), (std::set<std::string>{"Volume1", "Volume2"}));
}

// A member whose configuration area fails part way through the copy: its
// VMDB says "in progress" and its records stay the old ones, the third
// member holds the primary's area, and the error comes back. The next
// refresh reads the new set from the primary and skips the broken copy.
TEST_F(LdmStoreTest, FailedReplicaIsLeftMarkedInProgress) {
  Load(TwoVolumePlan(false));
  const std::size_t primary = IndexOf(*Group().GetPrimary());
  const std::size_t failing = (primary + 1) % 3, other = (primary + 2) % 3;
  const auto old = ConfigArea(set_.images[failing], set_.disks[failing]);
  devices_[failing]->Image().AddBadSector(set_.disks[failing].configStart + 100, -1, Fdisk::kIoWrite);

  DropVolume("Volume2");
  EXPECT_EQ(Group().StoreDatabase().GetCode(), Msg::Id::LdmSectorTransferFailed);
  const auto area = ConfigArea(set_.images[failing], set_.disks[failing]);
  EXPECT_EQ(ReadHeaders(set_.images[failing], set_.disks[failing]).vmdbStatus, 2);
  EXPECT_TRUE(std::equal(area.begin() + 512, area.end(), old.begin() + 512)) << "records changed on the failed copy";
  EXPECT_TRUE(ConfigArea(set_.images[other], set_.disks[other]) ==
              ConfigArea(set_.images[primary], set_.disks[primary]));

  devices_[failing]->Image().ClearBadSectors();
  Refresh();
  EXPECT_EQ(IndexOf(*Group().GetPrimary()), primary);
  EXPECT_EQ(Group().GetVolumes().size(), 1u);
  for (const Fdisk::LdmDisk* d : Group().GetMembers())
    EXPECT_EQ(d->GetDbState(), IndexOf(*d) == failing ? Fdisk::LdmDbState::kInconsistent : Fdisk::LdmDbState::kValid);
}

// A PRIVHEAD copy of the primary that cannot be written once its VMDB says
// "consistent": the change is made, so the error comes back but every other
// member still receives the copy with its headers advanced. The next
// refresh finds no member out of date, and ldmtool reads the new set.
TEST_F(LdmStoreTest, HeaderFailureAfterTheCommitStillReplicates) {
  Load(TwoVolumePlan(false));
  const std::size_t primary = IndexOf(*Group().GetPrimary());
  std::vector<Headers> before;
  for (std::size_t i = 0; i < set_.images.size(); ++i) before.push_back(ReadHeaders(set_.images[i], set_.disks[i]));
  devices_[primary]->Image().AddBadSector(set_.disks[primary].privateStart + 2047, -1, Fdisk::kIoWrite);

  DropVolume("Volume2");
  EXPECT_EQ(Group().StoreDatabase().GetCode(), Msg::Id::LdmSectorTransferFailed);

  const auto area = ConfigArea(set_.images[primary], set_.disks[primary]);
  for (std::size_t i = 0; i < set_.images.size(); ++i) {
    SCOPED_TRACE(i);
    const Headers h = ReadHeaders(set_.images[i], set_.disks[i]);
    EXPECT_EQ(h.vmdbStatus, 1);
    EXPECT_EQ(h.tocSequences, std::vector<std::uint64_t>(4, before[i].tocSequences[0] + 1));
    if (i == primary) continue;
    EXPECT_TRUE(ConfigArea(set_.images[i], set_.disks[i]) == area);
    EXPECT_EQ(h.privHeadSequence, before[i].privHeadSequence + 1);
  }
  EXPECT_EQ(LdmToolVolumes(), (std::set<std::string>{"Volume1"}));
  devices_[primary]->Image().ClearBadSectors();
  Refresh();
  EXPECT_EQ(Group().GetVolumes().size(), 1u);
  for (const Fdisk::LdmDisk* d : Group().GetMembers()) EXPECT_EQ(d->GetState(), LdmDiskState::kDynamic) << IndexOf(*d);
}

// A store cut off at every transfer of the primary and of a replica in
// turn (the drive goes away): ldmtool and our refresh afterwards read either
// the old or the new set of volumes, never a mix and never nothing.
TEST_F(LdmStoreTest, StoreCutAtAnyTransferLeavesOldOrNew) {
  Load(TwoVolumePlan(false));
  std::vector<std::vector<std::uint8_t>> pristine;
  for (std::size_t i = 0; i < set_.images.size(); ++i) pristine.push_back(DatabaseBytes(set_.images[i], set_.disks[i]));
  auto restore = [&] {
    for (std::size_t i = 0; i < set_.images.size(); ++i) {
      testkit::WriteBytes(set_.images[i], 0, pristine[i].data(), 8 * 512);
      testkit::WriteBytes(set_.images[i], set_.disks[i].privateStart * 512, pristine[i].data() + 8 * 512,
                          2048 * 512);
    }
    Refresh();
  };
  const std::set<std::string> oldSet{"Volume1", "Volume2"}, newSet{"Volume2", "Stripe1"};
  // The edit: Volume1 goes, a striped volume over the three disks comes.
  auto edit = [&] {
    DropVolume("Volume1");
    Fdisk::LdmCreateRequest request;
    request.kind = Fdisk::LdmVolumeKind::kStriped;
    request.size = 3 * 4096;
    for (std::size_t i = 0; i < 3; ++i) request.disks.push_back({.rid = Member(i).GetRid()});
    ASSERT_TRUE(Group().CreateVolume(request, nullptr).IsOk());
  };
  auto names = [&] {
    std::set<std::string> out;
    for (const auto& v : Group().GetVolumes()) out.insert(v.name);
    return out;
  };
  const std::size_t primary = IndexOf(*Group().GetPrimary());
  const std::size_t replica = (primary + 1) % 3;
  // How many transfers a whole store makes on each of the two disks.
  edit();
  for (auto* d : devices_) d->Image().ClearTransfers();
  ASSERT_TRUE(Group().StoreDatabase().IsOk());
  const std::size_t counts[2] = {devices_[primary]->Image().Transfers().size(),
                                 devices_[replica]->Image().Transfers().size()};
  ASSERT_GT(counts[0], 10u);
  ASSERT_GT(counts[1], 10u);
  EXPECT_EQ(LdmToolVolumes(), newSet);

  for (std::size_t which : {primary, replica}) {
    for (std::size_t k = 0; k < counts[which == primary ? 0 : 1]; ++k) {
      SCOPED_TRACE("disk " + std::to_string(which) + " cut after " + std::to_string(k) + " transfers");
      restore();
      ASSERT_EQ(names(), oldSet);
      edit();
      devices_[which]->Image().VanishAfter(k);
      static_cast<void>(Group().StoreDatabase());
      devices_[which]->Image().Reappear();
      const auto seen = LdmToolVolumes();
      EXPECT_TRUE(seen == oldSet || seen == newSet) << testing::PrintToString(seen);
      Refresh();
      EXPECT_TRUE(names() == oldSet || names() == newSet) << testing::PrintToString(names());
      // A member left behind is never trusted over the newest database.
      if (which == replica && k > 0) EXPECT_EQ(names(), newSet);
    }
  }
}

// Records that would run past the VBLK slots are refused before anything is
// written.
TEST_F(LdmStoreTest, RecordsPastTheSlotsAreRefusedUnwritten) {
  auto plan = TwoVolumePlan(false);
  plan.disks = 1;
  plan.volumes = {plan.volumes[0]};
  const auto tmp = testkit::WriteLdmGroup(plan, dir_.path());
  // The VMDB holds exactly the slots the records use.
  std::size_t used = 4;
  for (const auto& s : tmp.recordSlots) used += s.size() / 128;
  testkit::PatchLdmImage(tmp.images[0], tmp.disks[0].configStart, 0x04, used, 4);
  set_ = tmp;
  devices_.push_back(&Device(AddImage(tmp.images[0].string(), 0)));
  Refresh();
  const auto image = DatabaseBytes(set_.images[0], set_.disks[0]);
  for (auto& r : Group().EditRecords())
    if (r.fields.name == "Volume1") r.fields.mount_name = std::string(200, 'M');
  EXPECT_EQ(Group().StoreDatabase().GetCode(), Msg::Id::LdmDatabaseFull);
  EXPECT_TRUE(DatabaseBytes(set_.images[0], set_.disks[0]) == image);
}

// New records' names are unique in the group's one name space, numbered from
// 1, and never longer than 31 characters; volume numbers fill the first gap
// from 5 up.
TEST_F(LdmStoreTest, NamesAndVolumeNumbersOfNewRecords) {
  Load(TwoVolumePlan(false));
  Fdisk::LdmDgAccess& group = Group();
  auto volumeNamed = [&](Fdisk::LdmVolumeKind kind) {
    Codec::Ldm::Record r;
    r.name = "unnamed";
    group.NameVolumeRecord(r, kind);
    return r.name;
  };
  EXPECT_EQ(volumeNamed(Fdisk::LdmVolumeKind::kSimple), "Volume3");
  EXPECT_EQ(volumeNamed(Fdisk::LdmVolumeKind::kMirrored), "Volume3");
  EXPECT_EQ(volumeNamed(Fdisk::LdmVolumeKind::kStriped), "Stripe1");
  EXPECT_EQ(volumeNamed(Fdisk::LdmVolumeKind::kRaid01), "Stripe1");
  EXPECT_EQ(volumeNamed(Fdisk::LdmVolumeKind::kRaid5), "Raid1");
  EXPECT_EQ(volumeNamed(Fdisk::LdmVolumeKind::kInvalid), "unnamed");

  Codec::Ldm::Record disk;
  group.NameDiskRecord(disk);
  EXPECT_EQ(disk.name, "Disk4");
  Codec::Ldm::Record plex;
  plex.parent = Named("Volume2")->fields.rid;
  group.NamePlexRecord(plex);
  EXPECT_EQ(plex.name, "Volume2-03");
  Codec::Ldm::Record subdisk;
  subdisk.disk_rid = Named("Disk1")->fields.rid;  // Disk1-01 is taken
  group.NameSubdiskRecord(subdisk);
  EXPECT_EQ(subdisk.name, "Disk1-02");

  // A parent name of 31 characters: the number still fits, cut from the name.
  for (auto& r : group.EditRecords())
    if (r.fields.name == "Volume1") r.fields.name = std::string(31, 'V');
  plex.name.clear();
  plex.parent = Named(std::string(31, 'V'))->fields.rid;
  group.NamePlexRecord(plex);
  EXPECT_EQ(plex.name, std::string(28, 'V') + "-01");

  EXPECT_EQ(group.NextVolumeNumber(), 5u);
  std::uint64_t number = 5;
  for (auto& r : group.EditRecords())
    if (r.fields.kind == Codec::Ldm::Kind::kVolume) r.fields.vol_number = number++ == 5 ? 5 : 8;
  EXPECT_EQ(group.NextVolumeNumber(), 6u);
  for (auto& r : group.EditRecords())
    if (r.fields.kind == Codec::Ldm::Kind::kVolume && r.fields.vol_number == 8) r.fields.vol_number = 6;
  EXPECT_EQ(group.NextVolumeNumber(), 7u);

  // Record ids and commit ids go on from the highest the group holds.
  const std::uint64_t rid = group.GetMaxRid() + 1;
  EXPECT_EQ(group.NextRid(), rid);
  EXPECT_EQ(group.NextRid(), rid + 1);
  const std::uint64_t commit = group.NextCommitId();
  EXPECT_EQ(group.NextCommitId(), commit + 2);
}

}  // namespace ldm_store_test
