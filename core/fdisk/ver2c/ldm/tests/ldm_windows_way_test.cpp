// The Windows ways of changing dynamic disks over the in-memory stand-ins:
// what Windows would refuse, the requests the configuration library gets,
// the group's records brought into line with the library afterwards, the
// limits of every wait, and the start-up without any service.
#include <gtest/gtest.h>

#include <chrono>

#include "core/fdisk/ver2c/ldm/ldm_win_api.h"
#include "core/fdisk/ver2c/ldm/ldm_windows_ways.h"
#include "core/fdisk/ver2c/ldm/tests/ldm_windows_fixture.h"
#include "messages/core_fdisk_ver2c_ldm_ways.h"
#include "testing/fake_windows_ways.h"

namespace ldm_windows_way_test {

namespace DmConfig = Platform::DmConfig;
using Codec::Ldm::Kind;
using Codec::Ldm::LibraryRecord;
using Fdisk::LdmAutoExtent;
using Fdisk::LdmVolumeKind;
using K = LdmVolumeKind;

using testkit::LibrarySimpleVolume;

// Adds the start-up step to the base fixture, which only registers a library. After
// LoadWithLibrary the group is root, both sides hold the same records and the client is running,
// so a test needs to change just one side to see what a request or a synchronisation does.
class WindowsWayTest : public ldmtest::LdmWindowsTest {
 protected:
  // Loads a group of `disks` members and a library that holds the same
  // records, started.
  void LoadWithLibrary(int disks) {
    testkit::LdmGroupPlan plan;
    plan.disks = disks;
    LoadWithLibrary(plan);
  }
  // The same for a group `plan` describes (its name becomes "HostDg0").
  void LoadWithLibrary(const testkit::LdmGroupPlan& plan) {
    // The library is filled from the group's records before the start, so both sides agree when
    // the client first meets it.
    LoadBesideLibrary(plan);
    // A failed ASSERT leaves this helper only; the calling test goes on, so a start that failed
    // also shows up as later failures in the test body.
    ASSERT_FALSE(Fdisk::LdmWinInit().HasError());
  }
  std::vector<std::string> RecordNames() {
    std::vector<std::string> names;
    for (const auto& r : Group().GetRecords()) names.push_back(r.fields.name);
    std::sort(names.begin(), names.end());
    return names;
  }
  // Casts the newest request to the type the test expects. The cast is to a reference, so a
  // request of another type throws std::bad_cast and fails the test instead of comparing unrelated
  // fields.
  template <typename R>
  const R& LastRequest() {
    EXPECT_FALSE(library_->requests.empty());
    return dynamic_cast<const R&>(*library_->requests.back());
  }
};

// --- What Windows would refuse --------------------------------------------

struct CreateCheck {
  const char* name;
  K kind;
  std::uint64_t size;
  // Number of copies: the mirrored cases are refused with 0 and with 3, and the other kinds pass
  // 1.
  std::uint32_t mirrors;
  std::uint64_t stripe;
  // Number of extents to build, not of distinct disks; the loop below spreads them over the three
  // members.
  int extents;
  // Platform word handed to the check; the cases add single bits to a common value to switch one
  // rule at a time.
  std::uint32_t word;
  // Whether the check may round an unaligned size down instead of refusing it.
  bool align;
  Common::MessageId id;  // 0: passes
  // The size is passed by reference and may be rounded. A refused case has to leave it as it was,
  // so there this equals `size`.
  std::uint64_t sizeAfter;
};

// Runs a table of volume requests through WinCheckCreateVolume and compares both the message and
// the size left behind. Nothing is sent to a library: the check works on the group and its
// arguments alone.
TEST_F(WindowsWayTest, CreateChecksRefuseWhatWindowsWouldAndRoundSizes) {
  testkit::LdmGroupPlan plan;
  plan.disks = 3;
  Load(plan);
  Fdisk::LdmDgAccess& group = Group();
  const std::uint32_t w = 0x0E;  // a client OS with GPT disks allowed
  // The worked sizes: striped over three disks has a row of 3 * 128 = 384 sectors, so 1000 holds
  // two full rows and becomes 768. For RAID-5 on three disks one column's worth goes to parity, so
  // a row carries 2 * 128 = 256: 1024 is four rows and passes, though it is no multiple of 384,
  // while 1000 is refused and not rounded. With 0x20 in the word, 5000 becomes 4096 if `align` is
  // set and is refused if not.
  const CreateCheck cases[] = {
      {"striped rounded to the row", K::kStriped, 1000, 1, 128, 3, w, false, 0, 768},
      {"VDS aligned down", K::kSimple, 5000, 1, 128, 1, w | 0x20, true, 0, 4096},
      {"VDS unaligned refused", K::kSimple, 5000, 1, 128, 1, w | 0x20, false, Msg::Id::WayVdsNotAligned, 5000},
      {"size 0", K::kSimple, 0, 1, 128, 1, w, false, Msg::Id::WayInvalidVolumeSize, 0},
      {"no disks", K::kSimple, 100, 1, 128, 0, w, false, Msg::Id::WayInvalidCreateParameter, 100},
      {"33 disks", K::kSpanned, 100, 1, 128, 33, w, false, Msg::Id::WayTooManyCreateDisks, 100},
      {"no client OS", K::kSimple, 100, 1, 128, 1, 0, false, Msg::Id::WayInvalidClientOs, 100},
      {"stripe 64", K::kStriped, 1024, 1, 64, 2, w, false, Msg::Id::WayInvalidStripe, 1024},
      {"striped on one disk", K::kStriped, 1024, 1, 128, 1, w, false, Msg::Id::WayInvalidStripeParameter, 1024},
      {"no mirrors", K::kMirrored, 1024, 0, 128, 2, w, false, Msg::Id::WayInvalidMirrorNumbers, 1024},
      {"three mirrors", K::kMirrored, 1024, 3, 128, 2, w, false, Msg::Id::WayTooManyMirrors, 1024},
      {"mirror on three disks", K::kMirrored, 1024, 2, 128, 3, w, false, Msg::Id::WayInvalidMirrorParameter, 1024},
      {"RAID-5 on a client without it", K::kRaid5, 1024, 1, 128, 3, w | 0x1, false, Msg::Id::WayRaid5Unsupported,
       1024},
      {"RAID-5 stripe 256", K::kRaid5, 1024, 1, 256, 3, w, false, Msg::Id::WayRaid5InvalidStripe, 1024},
      {"RAID-5 on one disk", K::kRaid5, 1024, 1, 128, 1, w, false, Msg::Id::WayRaid5InvalidParameter, 1024},
      {"RAID-5 size off the row", K::kRaid5, 1000, 1, 128, 3, w, false, Msg::Id::WayRaid5InvalidSize, 1000},
      {"RAID-5 size on the row", K::kRaid5, 1024, 1, 128, 3, w, false, 0, 1024},
      {"older RAID-5 kind", K::kStripeSetWithParity, 1024, 1, 128, 3, w, false, Msg::Id::WayCheckInvalidKind, 1024},
  };
  // Not the root group: refused before anything else.
  std::uint64_t size = 1000;
  // One valid extent, used for the root check here and again for the message text at the end.
  std::vector<LdmAutoExtent> one{{Member(0).GetRid(), 1000, 0, 0}};
  const Fdisk::LdmDgAccess other("OtherDg0", "", 9);
  // The other arguments would do for a simple volume, so the group not being root is what gets
  // reported.
  EXPECT_EQ(other.WinCheckCreateVolume(K::kSimple, size, 1, 128, one, w, false).GetCode(), Msg::Id::WayNoRootGroup);
  // Has to come before the table, or the root check could answer in place of the rule each case is
  // about.
  group.SetRoot();
  for (const CreateCheck& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<LdmAutoExtent> extents;
    // With 33 extents the three members are named 11 times each, and the request is still refused:
    // the limit counts extents and not different disks.
    for (int i = 0; i < c.extents; ++i) extents.push_back({Member(i % 3).GetRid(), 1000, 0, 0});
    // A fresh copy for each case, because the check writes the rounded size back into it.
    std::uint64_t s = c.size;
    const Common::Error e = group.WinCheckCreateVolume(c.kind, s, c.mirrors, c.stripe, extents, c.word, c.align);
    EXPECT_EQ(e.GetCode(), c.id);
    EXPECT_EQ(s, c.sizeAfter);
  }
  // The texts are the system's own.
  std::uint64_t s = 5000;
  const Common::Error e = group.WinCheckCreateVolume(K::kSimple, s, 1, 128, one, w | 0x20, false);
  EXPECT_EQ(e.GetText(), u"VDS cannot create non-aligned volumes.");
}

// Covers the checks for growing a volume and for adding or removing a mirror. They are asked of
// three volumes, simple, spanned and mirrored, so that one call can pass for one kind and be
// refused for another.
TEST_F(WindowsWayTest, GrowMirrorChecksFollowKindAndPlatform) {
  testkit::LdmGroupPlan plan;
  plan.disks = 2;
  testkit::LdmVolumePlan simple{.name = "Volume1", .size = 2048};
  simple.plexes.push_back({.layout = 2, .subdisks = {{.disk = 0, .start = 0, .size = 2048}}});
  testkit::LdmVolumePlan spanned{.name = "Volume2", .size = 4096};
  // The second part starts at volume offset 2048, where the first ends, which gives 2048 + 2048 =
  // 4096 sectors. On disk 0 it follows Volume1 and Volume3 comes after it at 4096, so no two
  // subdisks overlap.
  spanned.plexes.push_back({.layout = 2, .subdisks = {{.disk = 0, .start = 2048, .size = 2048},
                                                      {.disk = 1, .start = 0, .size = 2048, .volOffset = 2048}}});
  testkit::LdmVolumePlan mirror{.name = "Volume3", .size = 2048};
  mirror.plexes.push_back({.layout = 2, .subdisks = {{.disk = 0, .start = 4096, .size = 2048}}});
  mirror.plexes.push_back({.layout = 2, .subdisks = {{.disk = 1, .start = 2048, .size = 2048}}});
  plan.volumes = {simple, spanned, mirror};
  Load(plan);
  Fdisk::LdmDgAccess& g = Group();
  const auto& v1 = *Named("Volume1");
  const auto& v2 = *Named("Volume2");
  const auto& v3 = *Named("Volume3");
  const std::vector<LdmAutoExtent> one{{Member(1).GetRid(), 100, 0, 0}};
  const std::vector<LdmAutoExtent> two{{Member(1).GetRid(), 100, 0, 0}, {Member(0).GetRid(), 100, 0, 0}};
  EXPECT_EQ(g.WinCheckGrowVolume(v1, 3000, one).GetCode(), 0u);
  // The same size and extent passed for the simple volume, so the refusal comes from the kind of
  // the volume.
  EXPECT_EQ(g.WinCheckGrowVolume(v3, 3000, one).GetCode(), Msg::Id::WayCheckGrowKind);
  EXPECT_EQ(g.WinCheckGrowVolume(v2, 3000, {}).GetCode(), Msg::Id::WayGrowNoDisks);
  // The same extent 33 times: as for creating, the number of extents is limited, not the number of
  // disks.
  EXPECT_EQ(g.WinCheckGrowVolume(v2, 3000, std::vector<LdmAutoExtent>(33, one[0])).GetCode(),
            Msg::Id::WayGrowTooManyDisks);
  // The platform word decides first: the same call is refused with 0x1 and passes with 0x2. A
  // simple volume then takes one extent for its copy, so two are refused, and a spanned one needs
  // 0x200 in the word as well.
  EXPECT_EQ(g.WinCheckAddMirror(v1, one, 0x1).GetCode(), Msg::Id::WayAddMirrorUnsupported);
  EXPECT_EQ(g.WinCheckAddMirror(v1, one, 0x2).GetCode(), 0u);
  EXPECT_EQ(g.WinCheckAddMirror(v1, two, 0x2).GetCode(), Msg::Id::WayAddMirrorSimpleCount);
  EXPECT_EQ(g.WinCheckAddMirror(v2, one, 0x2).GetCode(), Msg::Id::WayAddMirrorSpanned);
  EXPECT_EQ(g.WinCheckAddMirror(v2, one, 0x202).GetCode(), 0u);
  // Volume3 has two plexes already, so it cannot be given another mirror.
  EXPECT_EQ(g.WinCheckAddMirror(v3, one, 0x2).GetCode(), Msg::Id::WayAddMirrorUnexpected);
  const auto& plex = *v3.children.front();
  EXPECT_EQ(g.WinCheckRemoveMirror(v3, plex, 0x1).GetCode(), Msg::Id::WayRemoveMirrorUnsupported);
  EXPECT_EQ(g.WinCheckRemoveMirror(v3, plex, 0x2).GetCode(), 0u);
  // Volume1 has a single plex; taking that away would leave no data, so it does not count as
  // removing a mirror.
  EXPECT_EQ(g.WinCheckRemoveMirror(v1, *v1.children.front(), 0x2).GetCode(), Msg::Id::WayRemoveMirrorUnexpected);
}

// --- Requests and the synchronisation after them ------------------------

TEST_F(WindowsWayTest, CreateSendsItsValuesAndTakesTheNewVolumeFromTheLibrary) {
  // Starts with a group without volumes, so any volume found afterwards came from the library.
  LoadWithLibrary(2);
  const std::uint64_t disk0 = Member(0).GetRid(), disk1 = Member(1).GetRid();
  // Windows makes the volume: its records appear in the library.
  library_->onRequest = [&](const DmConfig::Request& r) {
    // The hook sees each request the library gets; acting on the create opcode alone keeps other
    // requests from adding the records.
    if (r.opcode != DmConfig::kCreateVolume) return;
    // The hook makes a simple volume on disk 0 although a striped one over two disks was asked
    // for. The checks further down can therefore tell that the group takes what the library holds
    // and does not build the volume from its own request.
    for (const auto& rec : LibrarySimpleVolume(0x900, disk0, 0, 4096)) library_->Put(rec);
  };
  std::uint64_t identity = 0;
  const std::vector<LdmAutoExtent> extents{{disk0, 2048, 0, 0}, {disk1, 2048, 0, 1}};
  // 4096 sectors are two columns of 2048. `identity` receives what is needed to find the new
  // volume, whose RID is chosen on the library's side and unknown to the caller.
  ASSERT_FALSE(Group().WinCreateVolume(K::kStriped, 4096, extents, &identity).HasError());
  const auto& r = LastRequest<DmConfig::CreateVolumeRequest>();
  EXPECT_EQ(r.opcode, DmConfig::kCreateVolume);
  // The id the library gave its group in LibraryHolding, not one from the group's database.
  EXPECT_EQ(r.groupId, 0x51u);
  EXPECT_EQ(r.size, 4096u);
  EXPECT_EQ(r.layout, 3u);  // striped
  EXPECT_EQ(r.constant, 2u);
  EXPECT_EQ(r.count, 2u);
  EXPECT_EQ(r.count2, 2u);
  // The caller passes no stripe size; WinCreateVolume fills in 128 itself.
  EXPECT_EQ(r.stripe, 128u);
  // Only the disk and the size of each extent are sent; the two further values of an extent do not
  // appear in this list.
  EXPECT_EQ(r.disks, (std::vector<DmConfig::DiskSize>{{disk0, 2048}, {disk1, 2048}}));
  EXPECT_EQ(r.task.kind, 7u);
  EXPECT_TRUE(r.task.hasStatusArea);
  EXPECT_EQ(r.task.statusArea[2], 1u);
  // The time differs from run to run, so the test can only ask that it was set.
  EXPECT_NE(r.task.time, 0u);

  const Fdisk::LdmVblkRecord* volume = Group().FindVolumeByIdentity(identity);
  ASSERT_NE(volume, nullptr);
  EXPECT_EQ(volume->fields.rid, 0x900u);
  EXPECT_EQ(volume->fields.revision, 5);
  EXPECT_EQ(volume->fields.vol_size, 4096u);
  EXPECT_EQ(volume->fields.vol_guid,
            (Codec::Ldm::Guid{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD,
                              0xEE, 0xFF}));
  ASSERT_EQ(volume->children.size(), 1u);
  ASSERT_EQ(volume->children.front()->children.size(), 1u);
  EXPECT_FALSE(volume->isNew);  // the operation clears the marks once used
  EXPECT_EQ(Group().GetVolumes().size(), 1u);
  EXPECT_GE(library_->locks, 1);
  // How often the library is locked is left open, but each lock must have been released by the
  // time the operation returns.
  EXPECT_EQ(library_->locks, library_->unlocks);
}

// Changes the library directly, with no request, and calls the synchronisation by itself. This
// follows one volume through being added, altered and removed: RID 0x900 is the volume, 0x901 its
// plex and 0x902 the last of its three records.
TEST_F(WindowsWayTest, SynchronisationMarksNewRecordsAndDropsTheGoneOnes) {
  LoadWithLibrary(1);
  const std::uint64_t disk0 = Member(0).GetRid();
  for (const auto& rec : LibrarySimpleVolume(0x900, disk0, 0, 2048)) library_->Put(rec);
  Group().SynchronizeWinAndRawLdm();
  const Fdisk::LdmVblkRecord* volume = Group().FindRecord(0x900);
  ASSERT_NE(volume, nullptr);
  // No operation ran that would use up the mark, so it is still set here, unlike after
  // WinCreateVolume.
  EXPECT_TRUE(volume->isNew);
  EXPECT_TRUE(volume->seen);
  EXPECT_EQ(volume->fields.revision, 5);
  EXPECT_EQ(Group().FindRecord(0x901)->fields.revision, 3);
  // The library's free space for the disk is ours too.
  EXPECT_EQ(Member(0).GetTotalFreeSpace() + 2048, Member(0).GetPublicLength());

  // A record whose kind changed under its RID stays as it was.
  LibraryRecord odd = LibrarySimpleVolume(0x901, disk0, 0, 2048)[0];
  // Record 0 of the helper is a volume, so this puts a volume under 0x901, the RID the group knows
  // as a plex. Taking it over would break the tree of volume, plex and subdisk.
  library_->Put(odd);
  Group().SynchronizeWinAndRawLdm();
  ASSERT_NE(Group().FindRecord(0x901), nullptr);
  EXPECT_EQ(Group().FindRecord(0x901)->fields.kind, Kind::kPlex);

  // Windows deleted the volume.
  for (std::uint64_t rid : {0x900, 0x901, 0x902}) library_->Remove(rid);
  // Records the library no longer holds are dropped from the group, and their 2048 sectors are
  // free again. `volume` from above must not be used after this call, as its record is gone.
  Group().SynchronizeWinAndRawLdm();
  EXPECT_EQ(Group().FindRecord(0x900), nullptr);
  EXPECT_EQ(Group().FindRecord(0x902), nullptr);
  EXPECT_EQ(Member(0).GetTotalFreeSpace(), Member(0).GetPublicLength());
}

// Deletes the same volume twice, first with a library that refuses and then with one that agrees.
// The group's records may change only in the second case.
TEST_F(WindowsWayTest, DeleteRemovesTheVolumeOnlyWhenWindowsDid) {
  testkit::LdmGroupPlan plan;
  testkit::LdmVolumePlan simple{.name = "Volume1", .size = 2048};
  simple.plexes.push_back({.layout = 2, .subdisks = {{.disk = 0, .start = 0, .size = 2048}}});
  plan.volumes = {simple};
  LoadWithLibrary(plan);
  const std::vector<std::string> before = Dump();
  // Copied, because the record it comes from does not survive the deletion.
  const std::uint64_t rid = Named("Volume1")->fields.rid;

  // A refused request changes nothing.
  library_->status = 5;
  // The library's status 5 is not handed on as the code; the caller gets the message of the
  // operation that failed.
  Common::Error refused = Group().WinDeleteVolume(*Named("Volume1"));
  EXPECT_EQ(refused.GetCode(), Msg::Id::WayWinDeleteFailed);
  EXPECT_EQ(refused.GetText(), u"Failed to delete the volume.");
  EXPECT_EQ(Dump(), before);

  library_->status = 0;
  library_->onRequest = [&](const DmConfig::Request& r) {
    if (r.opcode != DmConfig::kDeleteVolume) return;
    // While the request is being handled the group still has the volume, since it is synchronised
    // only afterwards. The hook can thus read the RIDs of the plexes and subdisks from the group's
    // tree and remove them from the library.
    const auto* v = Group().FindRecord(rid);
    library_->Remove(rid);
    for (const auto* p : v->children) {
      for (const auto* s : p->children) library_->Remove(s->fields.rid);
      library_->Remove(p->fields.rid);
    }
  };
  ASSERT_FALSE(Group().WinDeleteVolume(*Named("Volume1")).HasError());
  const auto& r = LastRequest<DmConfig::DeleteVolumeRequest>();
  EXPECT_EQ(r.volumeId, rid);
  EXPECT_EQ(r.one, 1u);
  EXPECT_EQ(Named("Volume1"), nullptr);
  EXPECT_TRUE(Group().GetVolumes().empty());
}

// Sends one request of each kind and compares the raw opcode and values. No hook changes the
// library, so each synchronisation finds the same records and the one RAID-5 volume serves for all
// the volume operations. Adding a mirror to it is accepted here: the rules on kinds lie in the
// WinCheck functions, and these calls just send.
TEST_F(WindowsWayTest, EachOperationSendsItsOpcodeAndValues) {
  testkit::LdmGroupPlan plan;
  plan.disks = 3;
  testkit::LdmVolumePlan raid{.name = "Volume1", .typeText = "raid5", .type = 4, .size = 4096};
  // Three columns of 2048 sectors, one of them for parity, give the volume its 2 * 2048 = 4096
  // sectors.
  raid.plexes.push_back({.layout = 3, .stripe = 128, .columns = 3,
                         .subdisks = {{.disk = 0, .start = 0, .size = 2048, .column = 0},
                                      {.disk = 1, .start = 0, .size = 2048, .column = 1},
                                      {.disk = 2, .start = 0, .size = 2048, .column = 2}}});
  plan.volumes = {raid};
  LoadWithLibrary(plan);
  const Fdisk::LdmVblkRecord& v = *Named("Volume1");
  // Plain copies of the ids, for comparing after the operations. Later calls look the volume up by
  // name again and do not rely on `v` across a synchronisation.
  const std::uint64_t vid = v.fields.rid;
  const std::uint64_t d0 = Member(0).GetRid(), d1 = Member(1).GetRid(), d2 = Member(2).GetRid();
  const std::vector<LdmAutoExtent> extents{{d2, 300, 0, 0}};

  // Growing from 4096 to 5000 would take more than the 300 sectors offered; both numbers go out as
  // given.
  ASSERT_FALSE(Group().WinGrowVolume(v, 5000, extents).HasError());
  auto& grow = LastRequest<DmConfig::GrowVolumeRequest>();
  EXPECT_EQ(std::tuple(grow.opcode, grow.volumeId, grow.newSize, grow.count, grow.task.kind),
            std::tuple(26u, vid, 5000ull, 1u, 7u));
  EXPECT_EQ(grow.disks, (std::vector<DmConfig::DiskSize>{{d2, 300}}));

  ASSERT_FALSE(Group().WinAddMirror(*Named("Volume1"), extents).HasError());
  auto& mirror = LastRequest<DmConfig::AddMirrorRequest>();
  EXPECT_EQ(std::tuple(mirror.opcode, mirror.volumeId, mirror.count, mirror.task.statusArea[2]),
            std::tuple(20u, vid, 1u, 1u));

  const Fdisk::LdmVblkRecord& plex = *Named("Volume1")->children.front();
  ASSERT_FALSE(Group().WinRemoveMirror(*Named("Volume1"), plex).HasError());
  auto& remove = LastRequest<DmConfig::RemoveMirrorRequest>();
  EXPECT_EQ(std::tuple(remove.opcode, remove.volumeId, remove.plexId), std::tuple(22u, vid, plex.fields.rid));

  // Column 1 lies on disk 1: moved to disk 0; a column already there sends
  // nothing; a column that does not exist is refused.
  ASSERT_FALSE(Group().WinReplaceRAID5Column(*Named("Volume1"), 1, d0).HasError());
  auto& column = LastRequest<DmConfig::ReplaceColumnRequest>();
  // The caller names the column and the new disk; the old disk, d1, is found from the subdisk of
  // column 1.
  EXPECT_EQ(std::tuple(column.opcode, column.volumeId, column.newDiskId, column.oldDiskId),
            std::tuple(24u, vid, d0, d1));
  // The count is kept to show that the next two calls, one with nothing to move and one with index
  // 7 where only 0 to 2 exist, add no request...
  const std::size_t sent = library_->requests.size();
  EXPECT_FALSE(Group().WinReplaceRAID5Column(*Named("Volume1"), 2, d2).HasError());
  EXPECT_EQ(library_->requests.size(), sent);
  const Common::Error bad = Group().WinReplaceRAID5Column(*Named("Volume1"), 7, d2);
  EXPECT_EQ(bad.GetCode(), Msg::Id::WayWinInvalidStripeIndex);
  EXPECT_EQ(bad.GetText(), u"invalid stripe index");

  ASSERT_FALSE(Group().WinSetDriveHint(*Named("Volume1"), "E").HasError());
  auto& hint = LastRequest<DmConfig::SetDriveHintRequest>();
  // The letter travels as two characters, the second of them zero.
  EXPECT_EQ(std::tuple(hint.opcode, hint.volumeId, hint.first, hint.second, hint.task.kind),
            std::tuple(37u, vid, u'E', u'\0', 1u));

  ASSERT_FALSE(Group().WinReactivateDisk(Member(2)).HasError());
  auto& reactivate = LastRequest<DmConfig::DiskRequest>();
  EXPECT_EQ(std::tuple(reactivate.opcode, reactivate.diskId), std::tuple(39u, d2));

  // Made basic: out of the group, a rescan, then the empty disk by name.
  const std::size_t first = library_->requests.size();
  // `first` is the index of the first request this call adds, so the three can be checked in their
  // order: opcodes 12, 16 and 10.
  ASSERT_FALSE(Group().WinConvertDiskToBasic(Member(2)).HasError());
  ASSERT_EQ(library_->requests.size(), first + 3);
  EXPECT_EQ(library_->requests[first]->opcode, 12u);
  EXPECT_EQ(library_->requests[first]->task.kind, 5u);
  EXPECT_EQ(library_->requests[first + 1]->opcode, 16u);
  const auto& basic = dynamic_cast<const DmConfig::DiskNameRequest&>(*library_->requests[first + 2]);
  EXPECT_EQ(basic.opcode, 10u);
  EXPECT_EQ(basic.diskName, Member(2).GetWindowsName().value());
  // The first and the last step carry the same time, so it is taken once for the whole conversion
  // and not per request.
  EXPECT_EQ(basic.task.time, library_->requests[first]->task.time);

  // Made dynamic: request 11 with the group id and the name; encapsulation
  // asks first (33) and then converts (34); status 227 is a full disk.
  ASSERT_FALSE(Driver().GetLdmComputer().WinConvertDiskToDynamicInternal(Member(1), false, 0x77).HasError());
  auto& add = LastRequest<DmConfig::DiskNameRequest>();
  // The group id is the caller's 0x77, not the 0x51 of the running library.
  EXPECT_EQ(std::tuple(add.opcode, add.groupId, add.value, add.task.kind), std::tuple(11u, 0x77ull, 0x00110004u, 7u));
  // rfind with position 0 tests for a prefix; the number after it depends on the disk.
  EXPECT_EQ(add.diskName.rfind("Harddisk", 0), 0u);
  ASSERT_FALSE(Driver().GetLdmComputer().WinConvertFirstDiskToDynamic(Member(1)).HasError());
  auto& encapsulate = LastRequest<DmConfig::DiskNameRequest>();
  EXPECT_EQ(std::tuple(encapsulate.opcode, encapsulate.groupId, encapsulate.one, encapsulate.task.kind),
            std::tuple(34u, 0ull, 1u, 3u));
  // The question (33) is the last request but one, directly before the conversion (34).
  EXPECT_EQ(library_->requests[library_->requests.size() - 2]->opcode, 33u);
  library_->status = 227;
  // Status 227 gets a message of its own. The status stays set in the library, so this case comes
  // last.
  EXPECT_EQ(Driver().GetLdmComputer().WinConvertFirstDiskToDynamic(Member(1)).GetCode(),
            Msg::Id::WayWinNoDatabaseSpace);
}

// A disk outside the group becomes a member through synchronisation alone, when the library turns
// out to hold a disk record with its device name.
TEST_F(WindowsWayTest, ABasicDiskWindowsMadeDynamicJoinsTheGroup) {
  LoadWithLibrary(1);
  // A second, basic disk (an MBR table with one partition) of the computer.
  const auto path = dir_.path() / "basic.img";
  // 32 MiB, or 65536 sectors, which leaves ample room for the partition at sector 2048 with its
  // 4096 sectors.
  testkit::MakeSparseFile(path, 32ull << 20);
  testkit::RunOk({"sfdisk", "-q", path.string()}, "label: dos\n2048,4096,7\n");
  AddImage(path.string(), 7);
  Refresh();
  Fdisk::LdmDisk* basic = nullptr;
  for (const auto& d : Driver().GetLdmComputer().GetDisks())
    if (d->GetState() == Fdisk::LdmDiskState::kBasic) basic = d.get();
  ASSERT_NE(basic, nullptr);
  const auto name = basic->GetWindowsName();
  ASSERT_TRUE(name);
  // Windows counts disks from 0 and the computer's disk numbers start one higher, so disk number 2
  // is "Harddisk1".
  EXPECT_EQ(*name, "Harddisk" + std::to_string(*basic->GetDiskNumber() - 1));

  // Windows made it dynamic: the library holds its disk record.
  LibraryRecord disk;
  disk.kind = Kind::kDisk;
  disk.rid = 0x700;
  disk.name = "Disk2";
  // The device name is what links this record to the basic disk: RID 0x700 is new to the group.
  disk.deviceName = *name;
  disk.identifier = "0f0e0d0c-0b0a-0908-0706-050403020100";
  library_->Put(disk);
  library_->disks.push_back({0x60, true, 0, *name});  // also refused by Windows
  Group().SynchronizeWinAndRawLdm();
  EXPECT_EQ(basic->GetState(), Fdisk::LdmDiskState::kDynamic);
  EXPECT_EQ(basic->GetRid(), 0x700u);
  EXPECT_EQ(basic->GetGroup(), &Group());
  EXPECT_TRUE(basic->windows.knownToWindows);
  EXPECT_TRUE(basic->windows.windowsRefuses);
  const auto& members = Group().GetMembers();
  // Membership is kept on both sides, as the disk's group and in the group's member list, and both
  // have to be updated.
  EXPECT_NE(std::find(members.begin(), members.end(), basic), members.end());
  ASSERT_NE(Group().FindRecord(0x700), nullptr);
  EXPECT_EQ(Group().FindRecord(0x700)->fields.guid_text, disk.identifier);
}

// --- Waits end --------------------------------------------------------------

TEST_F(WindowsWayTest, ALibraryThatNeverAnswersEndsInTheTimeOut) {
  testkit::LdmGroupPlan plan;
  plan.groupName = "HostDg0";
  // Load is used on its own, because the library has to be built by hand with a chosen readiness
  // before the start.
  Load(plan);
  library_ = std::make_unique<testkit::FakeDmConfigLibrary>();
  library_->readiness = testkit::FakeDmConfigLibrary::Readiness::kNever;
  const auto begin = std::chrono::steady_clock::now();
  const Common::Error never = Fdisk::LdmWinInit();
  // 400 ms is the limit the fixture sets. Only the lower bound is checked; an upper one would
  // depend on how busy the machine is.
  EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(400));
  EXPECT_EQ(never.GetCode(), Msg::Id::WayWinCannotStart);
  EXPECT_EQ(never.GetText(), u"The Windows dynamic-disk service cannot be started.");
  EXPECT_TRUE(never.FindCode(Msg::Id::WayWaitTimedOut).HasError());

  // Ready by its no-work event, but a request that never completes.
  library_.reset();
  // The old library is gone before the client is reset, the same order as in the fixture's
  // TearDown, where its threads must end first. The reset clears the failed start so that the
  // second library begins afresh.
  Fdisk::LdmWinApi::ResetForTesting();
  library_ = std::make_unique<testkit::FakeDmConfigLibrary>();
  library_->readiness = testkit::FakeDmConfigLibrary::Readiness::kNoWork;
  library_->group = {0x51, set_.groupGuid, "HostDg0"};
  ASSERT_FALSE(Fdisk::LdmWinInit().HasError());
  // Switched off only after the start, so that the start itself cannot be what times out.
  library_->completeRequests = false;
  Group().SetRoot();
  const std::vector<std::string> before = Dump();
  const Common::Error hung =
      Group().WinCreateVolume(K::kSimple, 2048, {{Member(0).GetRid(), 2048, 0, 0}}, nullptr);
  EXPECT_EQ(hung.GetCode(), Msg::Id::WayWinCreateFailed);
  EXPECT_TRUE(hung.FindCode(Msg::Id::WayWaitTimedOut).HasError());
  // A request without an answer must leave the group's records as they were.
  EXPECT_EQ(Dump(), before);

  // A mirror whose task never completes, after its request did.
  library_->completeRequests = true;
  library_->completeTasks = false;
  // Both copies name the same disk and differ in the third value, 0 and 1. That is enough here,
  // since WinCreateVolume sends the request without the checks on disks.
  const Common::Error task = Group().WinCreateVolume(
      K::kMirrored, 2048, {{Member(0).GetRid(), 2048, 0, 0}, {Member(0).GetRid(), 2048, 1, 0}}, nullptr);
  EXPECT_EQ(task.GetCode(), Msg::Id::WayWinCreateFailed);
  EXPECT_TRUE(task.FindCode(Msg::Id::WayWaitTimedOut).HasError());
}

// Goes through the start-up with no service, with one that will not run and with one that runs but
// has no library behind it. All three end in the same message.
TEST_F(WindowsWayTest, WithoutAnyServiceTheStartFailsAndNothingIsLoaded) {
  // No "dmio" and no library: the start-up names the Windows way's failure.
  const Common::Error e = Fdisk::LdmWinInit();
  EXPECT_EQ(e.GetCode(), Msg::Id::WayWinCannotStart);
  EXPECT_FALSE(Fdisk::LdmWinApi::Instance()->IsStarted());
  // A service that stays stopped after its start is given up.
  auto service = std::make_shared<testkit::FakeService>();
  // `status` is the state found at first and `afterStart` the one after a start; with both
  // stopped, the start has no effect.
  service->status.state = Platform::kServiceStopped;
  service->afterStart.state = Platform::kServiceStopped;
  Platform::InstallServiceForTesting("DMIO", service);
  EXPECT_EQ(Fdisk::LdmWinInit().GetCode(), Msg::Id::WayWinCannotStart);
  // One attempt and no more: the start is not repeated when the service stays stopped.
  EXPECT_EQ(service->starts, 1);
  // A running one is not started again; the library is then missing.
  service->status.state = Platform::kServiceRunning;
  EXPECT_EQ(Fdisk::LdmWinInit().GetCode(), Msg::Id::WayWinCannotStart);
  // The count is still the 1 from the attempt before, so a service found running was left alone.
  EXPECT_EQ(service->starts, 1);
}

// A completion that comes after the wait gave its request up is dropped,
// whether it arrives while the next request is awaited or between two
// requests: each later request returns its own status.
TEST_F(WindowsWayTest, ALateCompletionIsNeverTakenForTheNextRequest) {
  LoadWithLibrary(1);
  Fdisk::LdmWinApi& api = *Fdisk::LdmWinApi::Instance();
  DmConfig::Request* given = nullptr;
  // Keeps the address of the request so that the test can complete it later itself; the hook gets
  // it const, while the completion takes a pointer that may be written through.
  library_->onRequest = [&](const DmConfig::Request& r) { given = const_cast<DmConfig::Request*>(&r); };
  library_->completeRequests = false;
  std::unique_ptr<DmConfig::Request> first = std::make_unique<DmConfig::DiskRequest>(DmConfig::kReactivateDisk);
  // Waits out the whole 400 ms limit. The request is still reached through `late` below, so the
  // object has to outlive the wait that gave it up.
  ASSERT_EQ(api.Request(DmConfig::kReactivateDisk, first), Fdisk::kLdmRequestTimedOut);
  DmConfig::Request* late = given;
  ASSERT_NE(late, nullptr);

  // The late completion (a failure) arrives while the second request, which
  // succeeds, is awaited.
  library_->completeRequests = true;
  library_->status = 0;
  // Completes the first request with 31 while the second is being handled. If any completion ended
  // the wait, the second would return 31 and not its own 0.
  library_->onRequest = [&](const DmConfig::Request&) { late->completion(late, 31, nullptr); };
  std::unique_ptr<DmConfig::Request> second = std::make_unique<DmConfig::DiskRequest>(DmConfig::kReactivateDisk);
  EXPECT_EQ(api.Request(DmConfig::kReactivateDisk, second), 0u);

  // Again, between two requests; the third fails with a status of its own.
  library_->onRequest = nullptr;
  // The hook is cleared beforehand, so this late completion comes once, with no request waiting. A
  // result kept from it would surface in the third request as 31 instead of 7.
  late->completion(late, 31, nullptr);
  library_->status = 7;
  std::unique_ptr<DmConfig::Request> third = std::make_unique<DmConfig::DiskRequest>(DmConfig::kReactivateDisk);
  EXPECT_EQ(api.Request(DmConfig::kReactivateDisk, third), 7u);
}

// A service whose check point keeps advancing while it says it is starting
// is given up at the wait limit.
TEST_F(WindowsWayTest, AServiceThatNeverFinishesStartingEndsInTheTimeOut) {
  class Climbing : public testkit::FakeService {
   public:
    bool QueryStatus(Platform::ServiceStatus& out) override {
      // Each query moves the check point on by one and reports the start as still pending.
      out = {Platform::kServiceStartPending, ++point, 0};
      return true;
    }
    std::uint32_t point = 0;
  };
  auto service = std::make_shared<Climbing>();
  Platform::InstallServiceForTesting("DMIO", service);
  const Common::Error e = Fdisk::LdmWinInit();
  EXPECT_EQ(e.GetCode(), Msg::Id::WayWinCannotStart);
  EXPECT_TRUE(e.FindCode(Msg::Id::WayWaitTimedOut).HasError());
  EXPECT_EQ(service->starts, 1);
  // At least two queries are needed to see an advance; with fewer, the test would not have tried
  // the case it is about.
  EXPECT_GE(service->point, 2u) << "the check point advanced while the wait went on";
}

}  // namespace ldm_windows_way_test
