// The Virtual Disk Service and disk-management server ways over their
// in-memory stand-ins: VDS objects bound to disks, groups, volumes and
// plexes by disk number, pack name and data extent; the calls the VDS
// operations make; the server's layout codes, free-space check and the
// group's records synchronised with the server's; and the way choice with
// no service at all, which leaves the change to the group's own database.
#include <gtest/gtest.h>

#include "core/fdisk/ver2c/ldm/ldm_windows_ways.h"
#include "core/fdisk/ver2c/ldm/tests/ldm_windows_fixture.h"
#include "core/platform/system/os_info.h"
#include "messages/core_fdisk_ver2c_ldm.h"
#include "messages/core_fdisk_ver2c_ldm_ways.h"
#include "testing/fake_windows_ways.h"

namespace ldm_vds_dm_way_test {

namespace Vds = Platform::Vds;
namespace DmAdmin = Platform::DmAdmin;
using Codec::Ldm::Kind;
using Fdisk::LdmAutoExtent;
using K = Fdisk::LdmVolumeKind;

constexpr auto Id = ldmtest::VdsTestId;

std::u16string U(const std::string& s) { return std::u16string(s.begin(), s.end()); }

TEST(VdsDiskNumber, ComesFromTheTrailingDigitsOfALongName) {
  const std::pair<const char16_t*, long long> cases[] = {
      {u"\\\\?\\PhysicalDrive3", 3},
      {u"\\\\?\\PhysicalDrive12", 12},
      {u"PhysicalDrive3", -1},  // shorter than 16 characters
      {u"\\\\?\\PhysicalDriveX", -1},
      {u"", -1},
  };
  for (const auto& [name, number] : cases) EXPECT_EQ(Fdisk::VdsDiskNumberFromName(name), number);
}

class VdsWayTest : public ldmtest::LdmWindowsTest {
 protected:
  // A group "Dg0" of three disks with a simple volume on disk 0 and a
  // mirror over disks 1 and 2, and a service whose pack "Dg" holds the
  // same disks and volumes.
  void LoadBoth() {
    testkit::LdmGroupPlan plan = ldmtest::SimpleAndMirror();
    plan.groupName = "Dg0";
    Load(plan);
    vds_ = std::make_unique<testkit::FakeVdsService>();
    testkit::FakeVdsPack other{Id(0x50), u"Other", {}, {}};
    testkit::FakeVdsPack pack = PackOfMembers(u"Dg", 3);
    pack.disks.push_back({Id(0x1F), u"Disk3"});  // too short a name: no disk
    // A partition extent exactly where Volume1 lies comes first and must
    // not bind; then the volumes themselves.
    auto partition = std::make_shared<testkit::FakeVdsVolume>();
    partition->id = Id(0x30);
    partition->plexes.push_back({Id(0x31), {{Id(0x10), 1, PublicBytes(0, 0), 2048 * 512}}});
    auto v1 = std::make_shared<testkit::FakeVdsVolume>();
    v1->id = Id(0x40);
    v1->plexes.push_back({Id(0x41), {{Id(0x10), Vds::kExtentData, PublicBytes(0, 0), 2048 * 512}}});
    auto v2 = std::make_shared<testkit::FakeVdsVolume>();
    v2->id = Id(0x42);
    v2->plexes.push_back({Id(0x43), {{Id(0x11), Vds::kExtentData, PublicBytes(1, 0), 2048 * 512}}});
    v2->plexes.push_back({Id(0x44), {{Id(0x12), Vds::kExtentData, PublicBytes(2, 0), 2048 * 512}}});
    pack.volumes = {partition, v1, v2};
    vds_->packs = {other, pack};
    vds_->Install();
    ASSERT_EQ(Fdisk::VdsServiceAccess::Instance().Connect(), 0);
  }
  Fdisk::LdmComputer& Computer() { return Driver().GetLdmComputer(); }
};

TEST_F(VdsWayTest, BindsDisksByNumberGroupsByPackNameAndVolumesByDataExtent) {
  LoadBoth();
  ASSERT_FALSE(Computer().BindVds().HasError());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Member(i).windows.vdsId, Id(0x10 + i)) << i;
  EXPECT_EQ(Group().windows.vdsId, Id(0x51));
  const auto& v1 = *Named("Volume1");
  EXPECT_EQ(v1.windows.vdsId, Id(0x40));
  EXPECT_EQ(v1.children.front()->windows.vdsId, Id(0x41));
  const auto& v2 = *Named("Volume2");
  EXPECT_EQ(v2.windows.vdsId, Id(0x42));
  std::set<Vds::ObjectId> plexes;
  for (const auto* p : v2.children) plexes.insert(p->windows.vdsId);
  EXPECT_EQ(plexes, (std::set<Vds::ObjectId>{Id(0x43), Id(0x44)}));
  EXPECT_TRUE(Group().IsVolumeBoundToVds(v2));
  EXPECT_EQ(Group().FindVolumeRecordByVdsId(Id(0x42)), &v2);

  // A group that holds a pack id keeps it.
  Group().windows.vdsId = Id(0x77);
  ASSERT_FALSE(Group().BindVdsGroup().HasError());
  EXPECT_EQ(Group().windows.vdsId, Id(0x77));

  // A disk that is not bound leaves its subdisks' volumes unbound.
  ASSERT_FALSE(Computer().BindVds().HasError());
  Computer().ClearVdsBindings();
  Member(0).windows.vdsId = Id(0x10);
  ASSERT_FALSE(Group().BindVdsVolumes().HasError());
  EXPECT_EQ(Named("Volume1")->windows.vdsId, Id(0x40));
  EXPECT_FALSE(Named("Volume2")->windows.IsVdsBound());
  EXPECT_FALSE(Group().AreExtentDisksBoundToVds({{Member(1).GetRid(), 10, 0, 0}}));
}

TEST_F(VdsWayTest, RebindReenumeratesAndRefreshesFirst) {
  LoadBoth();
  ASSERT_FALSE(Computer().RebindVds().HasError());
  EXPECT_EQ(vds_->reenumerates, 1);
  EXPECT_EQ(vds_->refreshes, 1);
  EXPECT_EQ(Group().windows.vdsId, Id(0x51));
  Fdisk::VdsServiceAccess::Destroy();
  EXPECT_EQ(Computer().RebindVds().GetCode(), Msg::Id::WayVdsNoInterfaceRebind);
  EXPECT_EQ(Computer().BindVds().GetCode(), Msg::Id::WayVdsNoInterface);
}

TEST_F(VdsWayTest, CreateHandsVdsTheInputDisksInBytes) {
  LoadBoth();
  ASSERT_FALSE(Computer().BindVds().HasError());
  const std::vector<LdmAutoExtent> extents{{Member(0).GetRid(), 2048, 0, 0},
                                           {Member(1).GetRid(), 2048, 0, 1},
                                           {Member(2).GetRid(), 2048, 0, 2}};
  // Mirrored stripes are refused before any call.
  EXPECT_EQ(Group().VdsCreateVolume(K::kRaid01, extents, nullptr).GetCode(), Msg::Id::WayForcedWayRestricted);
  EXPECT_TRUE(vds_->creations.empty());

  // The service makes a volume the group's database does not show: the
  // creation is reported failed, with what was asked recorded.
  vds_->createdVolume = Id(0x60);
  const Common::Error e = Group().VdsCreateVolume(K::kStriped, extents, nullptr);
  EXPECT_EQ(e.GetCode(), Msg::Id::WayVdsCreateFailed);
  ASSERT_EQ(vds_->creations.size(), 1u);
  const auto& c = vds_->creations.front();
  EXPECT_EQ(c.pack, Id(0x51));
  EXPECT_EQ(c.type, Vds::kVolumeStripe);
  EXPECT_EQ(c.stripe, 65536u);
  ASSERT_EQ(c.disks.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(c.disks[i].diskId, Id(0x10 + i));
    EXPECT_EQ(c.disks[i].size, 1048576u);
  }
  // A failed creation reports VDS's answer as the cause.
  vds_->createResult = static_cast<Vds::HResult>(0x80042413u);
  EXPECT_EQ(Group().VdsCreateVolume(K::kSimple, {extents[0]}, nullptr).GetCode(), Msg::Id::WayVdsCreateFailed);
}

TEST_F(VdsWayTest, CreateReturnsTheVolumeTheDatabaseShowsAfterward) {
  LoadBoth();
  // Windows writes the new volume into the group's database: stored here
  // first, at the extent the service reports for its new volume.
  Fdisk::LdmCreateRequest request;
  request.kind = K::kSimple;
  request.size = 1024;
  request.disks.push_back({.rid = Member(0).GetRid()});
  std::uint64_t made = 0;
  ASSERT_FALSE(Group().CreateVolume(request, &made).HasError());
  ASSERT_FALSE(Group().StoreDatabase().HasError());
  const std::uint64_t start = Group().FindVolumeByIdentity(made)->children.front()->children.front()->fields.start;
  auto v = std::make_shared<testkit::FakeVdsVolume>();
  v->id = Id(0x63);
  v->plexes.push_back({Id(0x62), {{Id(0x10), Vds::kExtentData, PublicBytes(0, start), 1024 * 512}}});
  vds_->packs[1].volumes.push_back(v);
  vds_->createdVolume = Id(0x63);
  ASSERT_FALSE(Computer().BindVds().HasError());
  std::uint64_t identity = 0;
  const Common::Error e = Group().VdsCreateVolume(K::kSimple, {{Member(0).GetRid(), 1024, 0, 0}}, &identity);
  ASSERT_FALSE(e.HasError()) << std::hex << e.GetCode();
  const Fdisk::LdmVblkRecord* volume = Group().FindVolumeByIdentity(identity);
  ASSERT_NE(volume, nullptr);
  EXPECT_EQ(volume->windows.vdsId, Id(0x63));
  EXPECT_EQ(volume->children.front()->children.front()->fields.start, start);
}

TEST_F(VdsWayTest, DeleteAndDriveHintGoThroughTheBoundVolume) {
  LoadBoth();
  ASSERT_FALSE(Computer().BindVds().HasError());
  ASSERT_FALSE(Group().VdsSetDriveHint(*Named("Volume1"), "E").HasError());
  ASSERT_FALSE(Group().VdsSetDriveHint(*Named("Volume1"), "C:\\mnt\\a").HasError());
  const auto& paths = vds_->packs[1].volumes[1]->accessPaths;
  EXPECT_EQ(paths, (std::vector<std::u16string>{u"E:\\", u"C:\\mnt\\a"}));
  ASSERT_FALSE(Group().VdsDeleteVolume(*Named("Volume1")).HasError());
  EXPECT_TRUE(vds_->packs[1].volumes[1]->deleted);
  EXPECT_EQ(Named("Volume1"), nullptr);
  // An unbound volume has no VDS volume to act on.
  Computer().ClearVdsBindings();
  EXPECT_EQ(Group().VdsDeleteVolume(*Named("Volume2")).GetCode(), Msg::Id::WayVdsNoVolume);
  EXPECT_EQ(Group().VdsSetDriveHint(*Named("Volume2"), "F").GetCode(), Msg::Id::WayVdsNoModifier);
  EXPECT_NE(Named("Volume2"), nullptr);
}

TEST_F(VdsWayTest, AServiceWithoutDynamicProviderIsNoConnection) {
  LoadBoth();
  Fdisk::VdsServiceAccess::Destroy();
  vds_->dynamic = false;
  EXPECT_EQ(Fdisk::VdsServiceAccess::Instance().Connect(), 1);
  EXPECT_EQ(Fdisk::VdsServiceAccess::Instance().Service(), nullptr);
  EXPECT_EQ(Fdisk::VdsServiceAccess::Connected(), nullptr);
}

// --- The disk-management server ---------------------------------------------

class DmWayTest : public VdsWayTest {
 protected:
  void SetUp() override {
    VdsWayTest::SetUp();
    server_ = std::make_shared<testkit::FakeDmAdminServer>();
    DmAdmin::SetServerForTesting(server_);
  }
  void TearDown() override {
    Fdisk::DmApi::Instance().Close();
    DmAdmin::SetServerForTesting(nullptr);
    VdsWayTest::TearDown();
  }
  // The server knows the group "Dg0" with our records and our disks.
  void LoadServer() {
    LoadBoth();
    Codec::Ldm::LibraryRecord group;
    group.kind = Kind::kDiskGroup;
    group.name = "Dg0";
    group.serverId = 9;
    server_->groups = {group};
    for (const auto& r : Group().GetRecords())
      if (r.fields.kind != Kind::kDiskGroup) server_->contents.push_back(testkit::LibraryFromRecord(r.fields));
    for (int i = 0; i < 3; ++i) {
      DmAdmin::DiskEntry d;
      d.id = 100 + i;
      d.freeSpace = 1ull << 30;
      d.word80 = 0x80 + i;
      d.deviceName = U("\\Device\\" + Member(i).GetWindowsName().value());
      server_->disks.push_back(d);
      server_->ridToId[Member(i).GetRid()] = 100 + i;
      server_->daDiskNames.push_back(Member(i).GetWindowsName().value());
    }
    ASSERT_FALSE(Fdisk::DmApi::Instance().Open().HasError());
  }
  std::shared_ptr<testkit::FakeDmAdminServer> server_;
};

TEST_F(DmWayTest, CreationSendsTheServersLayoutCodeAndTheExtentsInBytes) {
  LoadServer();
  const std::vector<LdmAutoExtent> two{{Member(0).GetRid(), 4096, 0, 0}, {Member(1).GetRid(), 4096, 1, 0}};
  ASSERT_FALSE(Group().DmCreateVolume(K::kMirrored, 4096, two, nullptr).HasError());
  ASSERT_FALSE(Group().DmCreateVolume(K::kStriped, 8192, two, nullptr).HasError());
  ASSERT_EQ(server_->creations.size(), 2u);
  EXPECT_EQ(server_->creations[0].first.layout, 4u);
  EXPECT_EQ(server_->creations[1].first.layout, 5u);
  EXPECT_EQ(server_->creations[0].first.four, 4u);
  EXPECT_EQ(server_->creations[0].first.size, 4096u * 512);
  EXPECT_EQ(server_->creations[0].second,
            (std::vector<DmAdmin::RequestEntry>{{100, 4096 * 512, 0x80}, {101, 4096 * 512, 0x81}}));
  EXPECT_EQ(Group().DmCreateVolume(K::kRaid01, 4096, two, nullptr).GetCode(), Msg::Id::WayForcedWayRestricted);
  EXPECT_EQ(server_->creations.size(), 2u);
}

TEST_F(DmWayTest, AnExtentMustFitTheDisksFreeSpace) {
  LoadServer();
  const std::vector<LdmAutoExtent> one{{Member(0).GetRid(), 100, 0, 0}};
  server_->disks[0].freeSpace = 51199;
  EXPECT_EQ(Group().DmCreateVolume(K::kSimple, 100, one, nullptr).GetCode(), Msg::Id::WayDmNoSpace);
  EXPECT_TRUE(server_->creations.empty());
  server_->disks[0].freeSpace = 51200;
  ASSERT_FALSE(Group().DmCreateVolume(K::kSimple, 100, one, nullptr).HasError());
  ASSERT_EQ(server_->creations.size(), 1u);
  EXPECT_EQ(server_->creations[0].second.front().size, 51200u);
  server_->ridToId.clear();
  EXPECT_EQ(Group().DmCreateVolume(K::kSimple, 100, one, nullptr).GetCode(), Msg::Id::WayDmRidFailed);
}

TEST_F(DmWayTest, SynchronisationTakesTheServersRecordsAndDropsTheRemovedOnes) {
  LoadServer();
  const std::uint64_t v1 = Named("Volume1")->fields.rid;
  // The server makes the volume while creating it. Its volume entries all
  // have the other layout (one array has one stride).
  for (auto& r : server_->contents) r.lowLayout = true;
  server_->onCreate = [&] {
    Codec::Ldm::LibraryRecord v;
    v.kind = Kind::kVolume;
    v.rid = 0x900;
    v.name = "Volume9";
    v.lowLayout = true;  // the other layout of volume entries reads the same
    v.volSize = 2048;
    v.numChild = 1;
    Codec::Ldm::LibraryRecord p;
    p.kind = Kind::kPlex;
    p.rid = 0x901;
    p.parent = 0x900;
    p.name = "Volume9-01";
    p.layout = 2;
    server_->contents.push_back(v);
    server_->contents.push_back(p);
  };
  std::uint64_t identity = 0;
  ASSERT_FALSE(Group().DmCreateVolume(K::kSimple, 2048, {{Member(0).GetRid(), 2048, 0, 0}}, &identity).HasError());
  const Fdisk::LdmVblkRecord* made = Group().FindVolumeByIdentity(identity);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->fields.rid, 0x900u);
  EXPECT_EQ(made->fields.vol_size, 2048u);
  EXPECT_EQ(made->fields.revision, 5);
  ASSERT_EQ(made->children.size(), 1u);
  EXPECT_EQ(made->children.front()->fields.revision, 3);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(Member(i).windows.knownToWindows);
  EXPECT_FALSE(Member(0).windows.windowsRefuses);

  // Volume1 removed on the server: dropped at the next synchronisation,
  // with its plex and subdisk.
  std::erase_if(server_->contents, [&](const Codec::Ldm::LibraryRecord& r) {
    return r.rid == v1 || r.parent == v1 || (r.kind == Kind::kSubdisk && r.plexRid == Named("Volume1")->children.front()->fields.rid);
  });
  Group().SynchronizeDmAndRawLdm();
  EXPECT_EQ(Named("Volume1"), nullptr);
  EXPECT_NE(Named("Volume2"), nullptr);
  EXPECT_NE(Group().FindRecord(0x900), nullptr);

  // A server that cannot give the contents changes nothing.
  const std::vector<std::string> before = Dump();
  server_->contents.clear();
  server_->failContents = true;
  Group().SynchronizeDmAndRawLdm();
  EXPECT_EQ(Dump(), before);
}

// A server whose volume entries cannot all be decoded fails the
// synchronisation: no record is taken for removed and nothing changes.
TEST_F(DmWayTest, AnEntryThatCannotBeDecodedFailsTheSynchronisation) {
  class DamagingServer : public testkit::FakeDmAdminServer {
   public:
    DmAdmin::HResult GetRawDiskGroupContents(std::uint64_t group, DmAdmin::EntryArray& volumes,
                                             DmAdmin::EntryArray& plexes, DmAdmin::EntryArray& subdisks,
                                             DmAdmin::EntryArray& disks) override {
      const DmAdmin::HResult result = FakeDmAdminServer::GetRawDiskGroupContents(group, volumes, plexes, subdisks,
                                                                                 disks);
      if (damage) damage(volumes);
      return result;
    }
    std::function<void(DmAdmin::EntryArray&)> damage;
  };
  auto server = std::make_shared<DamagingServer>();
  server_ = server;
  DmAdmin::SetServerForTesting(server_);
  LoadServer();
  const struct {
    const char* what;
    std::function<void(DmAdmin::EntryArray&)> damage;
  } cases[] = {
      {"a stride shorter than an entry", [](DmAdmin::EntryArray& a) { ++a.count; }},
      {"the last entry cut short", [](DmAdmin::EntryArray& a) { a.bytes.pop_back(); }},
  };
  const std::vector<std::string> before = Dump();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server->damage = c.damage;
    Group().SynchronizeDmAndRawLdm();
    EXPECT_EQ(Dump(), before);
  }
  // Whole entries synchronise as before.
  server->damage = nullptr;
  Group().SynchronizeDmAndRawLdm();
  EXPECT_NE(Named("Volume1"), nullptr);
}

// A disk entry without a sector size sizes nothing: the creation fails
// before the server is asked.
TEST_F(DmWayTest, ADiskEntryWithoutASectorSizeIsRefused) {
  LoadServer();
  server_->disks[0].bytesPerSector = 0;
  EXPECT_EQ(Group().DmCreateVolume(K::kSimple, 100, {{Member(0).GetRid(), 100, 0, 0}}, nullptr).GetCode(),
            Msg::Id::WayDmEnumFailed);
  EXPECT_TRUE(server_->creations.empty());
}

TEST_F(DmWayTest, DeployFindsTheDiskByDeviceNameAndDeleteStaysInTheDatabase) {
  LoadServer();
  ASSERT_FALSE(Group().DmDeploy(Member(1)).HasError());
  EXPECT_EQ(server_->deploys, 1);
  server_->disks.clear();
  EXPECT_EQ(Group().DmDeploy(Member(1)).GetCode(), Msg::Id::WayDmContentsFailed);
  ASSERT_FALSE(Group().DmDeleteVolume(*Named("Volume1")).HasError());
  EXPECT_EQ(Named("Volume1"), nullptr);
  EXPECT_TRUE(server_->creations.empty());
  Fdisk::DmApi::Instance().Close();
  std::vector<Fdisk::DmDiskInfo> disks;
  EXPECT_EQ(Fdisk::DmApi::Instance().EnumDisks(disks).GetCode(), Msg::Id::WayDmNotInitialized);
}

// --- No service at all ----------------------------------------------------------

TEST_F(VdsWayTest, WithoutServicesTheRootGroupIsEditedInItsOwnDatabase) {
  testkit::LdmGroupPlan plan;
  plan.disks = 2;
  Load(plan);
  // Windows 10 offers both services (platform word 0x10 and 0x20).
  Platform::OsVersionInfo v;
  Platform::SetOsVersionForTesting(v);
  Group().SetRoot();
  Fdisk::LdmWayRequest way;
  way.capable = true;
  way.group = &Group();
  way.disks.push_back({.rid = Member(0).GetRid()});
  EXPECT_EQ(Driver().SelectLdmOperationWay(way), Fdisk::kLdmWayOwnDatabase);

  Fdisk::LdmCreateRequest request;
  request.kind = K::kSpanned;
  request.size = 6000;
  request.disks = {{.rid = Member(0).GetRid(), .size = 3000}, {.rid = Member(1).GetRid(), .size = 3000}};
  std::uint64_t identity = 0;
  ASSERT_FALSE(Group().CreateVolume(request, &identity).HasError());
  ASSERT_FALSE(Group().StoreDatabase().HasError());
  const std::string name = Group().FindVolumeByIdentity(identity)->fields.name;
  EXPECT_EQ(LdmToolVolumes(), std::set<std::string>{name});

  EXPECT_EQ(Driver().SelectLdmOperationWay(way), Fdisk::kLdmWayOwnDatabase);
  Group().DeleteVolume(*Group().FindVolumeByIdentity(identity));
  ASSERT_FALSE(Group().StoreDatabase().HasError());
  EXPECT_TRUE(LdmToolVolumes().empty());
  Platform::SetOsVersionForTesting(std::nullopt);
}

}  // namespace ldm_vds_dm_way_test
