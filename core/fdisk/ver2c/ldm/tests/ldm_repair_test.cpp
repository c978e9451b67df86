// Edits of existing redundant volumes: a mirror's plex removed, a RAID-5
// column moved to another disk, disks and volumes reactivated. Refused
// edits change no record; done ones are stored and read back by ldmtool and
// our refresh, with the marks that keep copies not brought up to date out
// of reads (mirror plex 0x02, RAID-5 subdisk 0x08).
#include <gtest/gtest.h>

#include "core/fdisk/ver2c/ldm/tests/ldm_group_fixture.h"
#include "messages/core_fdisk_ver2c_ldm.h"

namespace ldm_repair_test {

using Fdisk::LdmDiskState;
using Fdisk::LdmVblkRecord;
using Fdisk::LdmVolumeKind;

constexpr std::uint64_t kColumn = 3072;
constexpr std::uint64_t kPublic = 65536 - 2048 - 2048;

// Disk 0 and 1 hold the mirror Volume1, disk 2 the simple Volume2, disks
// 0..2 the three columns of Raid1; disk 3 a filler that leaves `free3`
// sectors free.
testkit::LdmGroupPlan RepairPlan(std::uint64_t free3) {
  testkit::LdmGroupPlan plan;
  plan.disks = 4;
  const auto sd = [](int disk, std::uint64_t start, std::uint64_t size, int column = -1) {
    return testkit::LdmSubdiskPlan{disk, start, size, 0, column};
  };
  plan.volumes = {
      {.name = "Volume1", .size = 4096,
       .plexes = {{.layout = 2, .subdisks = {sd(0, 0, 4096)}}, {.layout = 2, .subdisks = {sd(1, 0, 4096)}}}},
      {.name = "Volume2", .size = 2048, .plexes = {{.layout = 2, .subdisks = {sd(2, 0, 2048)}}}},
      {.name = "Raid1", .typeText = "raid5", .type = 4, .size = 2 * kColumn,
       .plexes = {{.layout = 3, .stripe = 128, .columns = 3,
                   .subdisks = {sd(0, 8192, kColumn, 0), sd(1, 8192, kColumn, 1), sd(2, 8192, kColumn, 2)}}}},
      {.name = "Fill", .size = kPublic - free3, .plexes = {{.layout = 2, .subdisks = {sd(3, 0, kPublic - free3)}}}},
  };
  return plan;
}

class LdmRepairTest : public ldmtest::LdmGroupTest {
 protected:
  LdmVblkRecord& Volume(const std::string& name) {
    for (auto& r : Group().EditRecords())
      if (r.fields.kind == Codec::Ldm::Kind::kVolume && r.fields.name == name) return r;
    throw std::runtime_error("no volume " + name);
  }
  // The plex of `volume` with a subdisk on member `disk`.
  LdmVblkRecord& PlexOn(LdmVblkRecord& volume, std::size_t disk) {
    for (LdmVblkRecord* plex : volume.children)
      for (const LdmVblkRecord* sd : plex->children)
        if (sd->fields.disk_rid == Member(disk).GetRid()) return *plex;
    throw std::runtime_error("no plex on that disk");
  }
  const LdmVblkRecord* SubdiskOn(LdmVblkRecord& volume, std::size_t disk) {
    for (LdmVblkRecord* plex : volume.children)
      for (const LdmVblkRecord* sd : plex->children)
        if (sd->fields.disk_rid == Member(disk).GetRid()) return sd;
    return nullptr;
  }
};

// A plex of another volume or of a simple volume is refused unchanged; a
// mirror's second plex goes: the volume is simple again, its disk's space
// free, and ldmtool reads one partition. A cleared drive hint is stored as
// a single space.
TEST_F(LdmRepairTest, RemoveMirrorLeavesASimpleVolume) {
  Load(RepairPlan(kColumn));
  const auto before = Dump();
  EXPECT_EQ(Group().RemoveMirror(Volume("Volume2"), *Volume("Volume2").children.front(), 0).GetCode(),
            Msg::Id::LdmWrongParameters);
  EXPECT_EQ(Group().RemoveMirror(Volume("Volume1"), *Volume("Raid1").children.front(), 0).GetCode(),
            Msg::Id::LdmTooFewDisks);
  EXPECT_EQ(Dump(), before);

  const std::uint64_t free1 = Member(1).GetTotalFreeSpace();
  ASSERT_TRUE(Group().RemoveMirror(Volume("Volume1"), PlexOn(Volume("Volume1"), 1), 0).IsOk());
  EXPECT_EQ(Group().GetVolumeKind(Volume("Volume1")), LdmVolumeKind::kSimple);
  EXPECT_EQ(Member(1).GetTotalFreeSpace(), free1 + 4096);
  const std::string hint = "E:";
  Group().SetDriveHint(Volume("Volume2"), &hint);
  Group().SetDriveHint(Volume("Volume2"), nullptr);
  ASSERT_TRUE(Group().StoreDatabase().IsOk());

  const testkit::LdmTool tool(set_.images);
  const auto v = tool.Show({"volume", set_.groupGuid, "Volume1"});
  EXPECT_EQ(v["type"], "simple");
  EXPECT_EQ(v["partitions"].size(), 1u);
  Refresh();
  EXPECT_EQ(Group().GetVolumeKind(Volume("Volume1")), LdmVolumeKind::kSimple);
  EXPECT_EQ(Volume("Volume2").fields.mount_name, " ");
  EXPECT_TRUE(Volume("Volume2").fields.flags & 0x02);
}

// The last current copy of a mirror is not removed: with the other plex's
// disk out of date, removing the current one is refused.
TEST_F(LdmRepairTest, RemoveMirrorKeepsTheOnlyCurrentCopy) {
  auto plan = RepairPlan(kColumn);
  plan.vmdbTimestamps = {2, 1, 2, 2};
  Load(plan);
  ASSERT_EQ(Member(1).GetState(), LdmDiskState::kStalled);
  const auto before = Dump();
  EXPECT_EQ(Group().RemoveMirror(Volume("Volume1"), PlexOn(Volume("Volume1"), 0), 0).GetCode(),
            Msg::Id::LdmVolumeUnrecoverable);
  EXPECT_EQ(Dump(), before);
  EXPECT_TRUE(Group().RemoveMirror(Volume("Volume1"), PlexOn(Volume("Volume1"), 1), 0).IsOk());
}

// With Raid1's third column missing, its first and second hold data that
// exists nowhere else: moving either is refused and nothing changes, since
// the move would free the only copy of that data.
TEST_F(LdmRepairTest, ReplaceColumnRefusesACurrentColumnWhileAnotherIsMissing) {
  LoadWithout(RepairPlan(kColumn), {2});
  ASSERT_TRUE(Group().IsColumnMissing(Volume("Raid1"), 2));
  const auto before = Dump();
  for (std::uint64_t column : {0u, 1u})
    EXPECT_EQ(Group().ReplaceRAID5Column(Volume("Raid1"), column, Member(3).GetRid(), 0).GetCode(),
              Msg::Id::LdmVolumeUnrecoverable)
        << "column " << column;
  EXPECT_EQ(Dump(), before);
  EXPECT_NE(Group().GetVolumeState(Volume("Raid1")), Fdisk::LdmHealth::kFailed);
}

// The disks' databases are stamped later than the clock (a clock running
// behind): the store still stamps its database later than every member's,
// so the stalled member's older records do not win the next scan and the
// deleted volume stays deleted.
TEST_F(LdmRepairTest, AStoreOutdatesEveryMemberWhateverTheClockSays) {
  auto plan = RepairPlan(kColumn);
  constexpr std::uint64_t kFuture = 0x7F00000000000000ULL;
  plan.vmdbTimestamps = {kFuture + 2, kFuture + 1, kFuture + 2, kFuture + 2};
  Load(plan);
  ASSERT_EQ(Member(1).GetState(), LdmDiskState::kStalled);
  DropVolume("Volume2");
  ASSERT_TRUE(Group().StoreDatabase().IsOk());
  Refresh();
  EXPECT_EQ(Named("Volume2"), nullptr);
  EXPECT_EQ(Member(1).GetState(), LdmDiskState::kStalled);
  EXPECT_NE(IndexOf(*Group().GetPrimary()), 1u);
}

class LdmReplaceColumn : public LdmRepairTest, public ::testing::WithParamInterface<std::uint64_t> {};

// Raid1's third disk is missing; its column moves to disk 3, which has
// exactly the column's length free (or one sector less: refused with
// 0x10900B, nothing changed). The new subdisk carries the regeneration
// mark, and the stored records read back with it.
TEST_P(LdmReplaceColumn, MovesTheMissingColumnOnlyWhereItFits) {
  const std::uint64_t free3 = GetParam();
  LoadWithout(RepairPlan(free3), {2});
  ASSERT_EQ(Member(2).GetState(), LdmDiskState::kMissing);
  ASSERT_TRUE(Group().IsColumnMissing(Volume("Raid1"), 2));
  const auto before = Dump();
  const Common::Error e = Group().ReplaceRAID5Column(Volume("Raid1"), 2, Member(3).GetRid(), 0);
  if (free3 < kColumn) {
    EXPECT_EQ(e.GetCode(), Msg::Id::LdmNotEnoughSpace);
    EXPECT_EQ(Dump(), before);
    return;
  }
  ASSERT_TRUE(e.IsOk());
  const LdmVblkRecord* moved = SubdiskOn(Volume("Raid1"), 3);
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(moved->fields.column, 2u);
  EXPECT_EQ(moved->fields.size, kColumn);
  EXPECT_EQ(moved->fields.sd_flags, 0x08u);
  EXPECT_EQ(SubdiskOn(Volume("Raid1"), 2), nullptr);
  EXPECT_EQ(Member(3).GetTotalFreeSpace(), 0u);
  EXPECT_FALSE(Group().IsColumnMissing(Volume("Raid1"), 2));
  EXPECT_TRUE(Group().ColumnNeedsRegeneration(Volume("Raid1"), 2));
  EXPECT_FALSE(Group().IsVolumeActive(Volume("Raid1")));
  // A second column onto a disk that already holds one is refused.
  EXPECT_EQ(Group().ReplaceRAID5Column(Volume("Raid1"), 0, Member(3).GetRid(), 0).GetCode(),
            Msg::Id::LdmDiskNotInGroup);
  ASSERT_TRUE(Group().StoreDatabase().IsOk());

  Refresh();
  moved = SubdiskOn(Volume("Raid1"), 3);
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(moved->fields.sd_flags, 0x08u);
  EXPECT_EQ(moved->fields.column, 2u);
}

INSTANTIATE_TEST_SUITE_P(FreeOnTarget, LdmReplaceColumn, ::testing::Values(kColumn, kColumn - 1),
                         [](const auto& info) { return info.param == kColumn ? "Exact" : "OneSectorShort"; });

// Reactivating disk 1 marks its RAID-5 subdisk for regeneration and its
// mirror plex for resynchronisation and makes it dynamic; the volumes are
// then reactivated with those marks kept, and the store writes disk 1 again.
TEST_F(LdmRepairTest, ReactivationKeepsTheMarks) {
  auto plan = RepairPlan(kColumn);
  plan.vmdbTimestamps = {2, 1, 2, 2};
  Load(plan);
  ASSERT_EQ(Member(1).GetState(), LdmDiskState::kStalled);
  ASSERT_TRUE(Group().ReactivateDisk(Member(1)).IsOk());
  EXPECT_EQ(Member(1).GetState(), LdmDiskState::kDynamic);
  EXPECT_EQ(SubdiskOn(Volume("Raid1"), 1)->fields.sd_flags, 0x08u);
  EXPECT_EQ(PlexOn(Volume("Volume1"), 1).fields.plex_flags, 0x02u);
  EXPECT_EQ(PlexOn(Volume("Volume1"), 0).fields.plex_flags, 0u);
  EXPECT_EQ(SubdiskOn(Volume("Raid1"), 0)->fields.sd_flags, 0u);
  EXPECT_FALSE(Group().IsVolumeActive(Volume("Raid1")));

  for (const char* name : {"Raid1", "Volume1"}) {
    SCOPED_TRACE(name);
    LdmVblkRecord& v = Volume(name);
    v.fields.vol_state = {'D', 'E', 'G', 'R', 'A', 'D', 'E', 'D'};
    ASSERT_TRUE(Group().ReactivateVolume(v).IsOk());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(Volume(name).fields.vol_state.data())), "ACTIVE");
  }
  EXPECT_EQ(SubdiskOn(Volume("Raid1"), 1)->fields.sd_flags, 0x08u);
  EXPECT_EQ(PlexOn(Volume("Volume1"), 1).fields.plex_flags, 0x02u);
  ASSERT_TRUE(Group().StoreDatabase().IsOk());
  EXPECT_EQ(LdmToolVolumes(), (std::set<std::string>{"Volume1", "Volume2", "Raid1", "Fill"}));

  Refresh();
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(Member(i).GetState(), LdmDiskState::kDynamic) << i;
  EXPECT_EQ(SubdiskOn(Volume("Raid1"), 1)->fields.sd_flags, 0x08u);
  EXPECT_EQ(PlexOn(Volume("Volume1"), 1).fields.plex_flags, 0x02u);
}

// The plexes to resynchronise come in the volume's child order: one on a
// stalled disk, one marked not synchronised; a plex on a missing disk is
// broken and skipped, and a plex of another volume ends the walk.
TEST_F(LdmRepairTest, ThePlexesToResyncComeInTurn) {
  auto plan = RepairPlan(kColumn);
  plan.vmdbTimestamps = {2, 1, 2, 2};
  Load(plan);
  ASSERT_EQ(Member(1).GetState(), LdmDiskState::kStalled);
  LdmVblkRecord& v = Volume("Volume1");
  EXPECT_EQ(Group().FindNextPlexToResync(v, nullptr), &PlexOn(v, 1));
  EXPECT_EQ(Group().FindNextPlexToResync(v, &PlexOn(v, 1)), nullptr);
  PlexOn(v, 0).fields.plex_flags |= 0x02;
  std::vector<const LdmVblkRecord*> walk;
  for (const LdmVblkRecord* p = Group().FindNextPlexToResync(v, nullptr); p; p = Group().FindNextPlexToResync(v, p))
    walk.push_back(p);
  EXPECT_EQ(walk, (std::vector<const LdmVblkRecord*>(v.children.begin(), v.children.end())));
  Member(1).SetState(LdmDiskState::kMissing);
  EXPECT_EQ(Group().FindNextPlexToResync(v, nullptr), &PlexOn(v, 0));
  EXPECT_EQ(Group().FindNextPlexToResync(v, &PlexOn(v, 0)), nullptr);
  EXPECT_EQ(Group().FindNextPlexToResync(v, Volume("Raid1").children.front()), nullptr);
}

// A RAID-5 volume that is not active comes back with one column on a
// stalled disk; with two it cannot (0x109010) and nothing changes. A mirror
// whose every plex needs resynchronisation cannot come back either.
TEST_F(LdmRepairTest, ReactivationNeedsAllButOneColumn) {
  auto plan = RepairPlan(kColumn);
  plan.vmdbTimestamps = {2, 1, 1, 2};
  Load(plan);
  ASSERT_EQ(Member(1).GetState(), LdmDiskState::kStalled);
  ASSERT_EQ(Member(2).GetState(), LdmDiskState::kStalled);
  Volume("Raid1").children.front()->fields.plex_state = "DEGRADED";
  const auto before = Dump();
  EXPECT_EQ(Group().ReactivateVolume(Volume("Raid1")).GetCode(), Msg::Id::LdmVolumeUnrecoverable);
  EXPECT_EQ(Dump(), before);

  ASSERT_TRUE(Group().ReactivateDisk(Member(2)).IsOk());  // its column still needs regeneration
  EXPECT_EQ(Group().ReactivateVolume(Volume("Raid1")).GetCode(), Msg::Id::LdmVolumeUnrecoverable);

  ASSERT_TRUE(Group().ReactivateDisk(Member(1)).IsOk());
  PlexOn(Volume("Volume1"), 0).fields.plex_flags = 0x02;
  EXPECT_EQ(Group().ReactivateVolume(Volume("Volume1")).GetCode(), Msg::Id::LdmVolumeUnrecoverable);
}

// With only disk 1 stalled the same RAID-5 volume comes back active; disk 1
// stays stalled until it is reactivated itself.
TEST_F(LdmRepairTest, ReactivationWithOneStalledColumn) {
  auto plan = RepairPlan(kColumn);
  plan.vmdbTimestamps = {2, 1, 2, 2};
  Load(plan);
  Volume("Raid1").children.front()->fields.plex_state = "DEGRADED";
  ASSERT_TRUE(Group().ReactivateVolume(Volume("Raid1")).IsOk());
  EXPECT_EQ(Volume("Raid1").children.front()->fields.plex_state, "ACTIVE");
  EXPECT_EQ(Member(1).GetState(), LdmDiskState::kStalled);
  // Asking for the disks' reactivation first makes disk 1 dynamic again.
  std::vector<Fdisk::LdmOpRequest> requests{{.rid = Member(1).GetRid()}, {.rid = Member(0).GetRid()}};
  ASSERT_TRUE(Group().ReactivateRequestSpaceArray(requests).IsOk());
  EXPECT_EQ(Member(1).GetState(), LdmDiskState::kDynamic);
  EXPECT_EQ(Group().ReactivateRequestSpaceArray({}).GetCode(), Msg::Id::LdmTooFewDisks);
}

// A mirror whose second plex lies on a stalled disk is deleted whole, and
// the stalled disk gets its space back too. Asked to reactivate first
// (0x04), the deletion makes the stalled disk dynamic with its marks set on
// the volumes that stay.
TEST_F(LdmRepairTest, DeletingAVolumeOnAStalledDisk) {
  auto plan = RepairPlan(kColumn);
  plan.vmdbTimestamps = {2, 1, 2, 2};
  Load(plan);
  ASSERT_EQ(Member(1).GetState(), LdmDiskState::kStalled);
  Group().DeleteVolume(Volume("Volume1"));
  EXPECT_EQ(Member(1).GetTotalFreeSpace(), kPublic - kColumn);
  EXPECT_EQ(Member(1).GetState(), LdmDiskState::kStalled);
  for (const auto& r : Group().GetRecords()) EXPECT_EQ(r.fields.name.rfind("Volume1", 0), std::string::npos) << r.fields.name;

  Group().DeleteVolume(Volume("Raid1"), Fdisk::kLdmReactivateStalled);
  EXPECT_EQ(Member(1).GetState(), LdmDiskState::kDynamic);
  EXPECT_EQ(Member(1).GetTotalFreeSpace(), kPublic);
  ASSERT_TRUE(Group().StoreDatabase().IsOk());
  EXPECT_EQ(LdmToolVolumes(), (std::set<std::string>{"Volume2", "Fill"}));
  Refresh();
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(Member(i).GetState(), LdmDiskState::kDynamic) << i;
}

}  // namespace ldm_repair_test
