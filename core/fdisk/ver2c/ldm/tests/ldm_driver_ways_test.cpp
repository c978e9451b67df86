// The LDM driver's own operations when a Windows service for dynamic disks
// is there (the in-memory stand-ins of the test kit): a real creation,
// change, deletion or conversion reaches the service with its values, the
// group's records follow what the service then holds, the driver writes no
// sector of the disks itself, and a service that refuses makes the call
// fail with its error and changes nothing.
#include <gtest/gtest.h>

#include "core/fdisk/ver2c/ldm/tests/ldm_windows_fixture.h"
#include "messages/core_fdisk_ver2c_ldm.h"
#include "messages/core_fdisk_ver2c_ldm_ways.h"
#include "testing/images.h"

namespace ldm_driver_ways_test {

namespace DmConfig = Platform::DmConfig;
namespace Vds = Platform::Vds;
using Codec::Ldm::Kind;
using Fdisk::NamedVars::Bag;
using Fdisk::NamedVars::ULong;
using K = Fdisk::LdmVolumeKind;

// What the manager passes on of a driver's error: the driver's own code.
Common::MessageId DriverCode(const Common::Error& e) {
  if (e.IsOk()) return 0;
  return e.Head()->cause ? e.Head()->cause->messageId : e.GetCode();
}

constexpr auto VdsId = ldmtest::VdsTestId;

class DriverWaysTest : public ldmtest::LdmWindowsTest {
 protected:
  // A 32-bit system of version `major`.`minor` (a server): 5.0 offers the
  // configuration library (platform word 0x16), 5.2 the Virtual Disk
  // Service (0x36).
  static void RunOnServer(std::uint32_t major, std::uint32_t minor) {
    Platform::OsVersionInfo v;
    v.major = major;
    v.minor = minor;
    v.productType = 3;
    v.suiteMask = 0;
    Platform::SetOsVersionForTesting(v);
    Platform::Wow64Config w;
    w.isWow64 = false;
    Platform::SetWow64ForTesting(w);
  }
  // The group of `plan` as the system's own group, and a configuration
  // library that holds the same records (not started: the driver starts it).
  void LoadWithLibrary(const testkit::LdmGroupPlan& plan) {
    RunOnServer(5, 0);
    LoadBesideLibrary(plan);
  }
  // The group of `plan` named "Dg0" and a Virtual Disk Service whose pack
  // "Dg" holds its disks and `volumes`.
  void LoadWithVds(testkit::LdmGroupPlan plan, std::vector<std::shared_ptr<testkit::FakeVdsVolume>> volumes) {
    RunOnServer(5, 2);
    plan.groupName = "Dg0";
    Load(plan);
    Group().SetRoot();
    vds_ = std::make_unique<testkit::FakeVdsService>();
    vds_->packs = {PackOfMembers(u"Dg", plan.disks)};
    vds_->packs[0].volumes = std::move(volumes);
    vds_->Install();
  }
  std::vector<std::string> ImageHashes() {
    std::vector<std::string> out;
    for (const auto& image : set_.images) out.push_back(testkit::Sha256File(image));
    return out;
  }
  std::filesystem::path BasicImage() { return dir_.path() / "basic.img"; }
  // A basic disk with one partition beside the group; null when the driver
  // does not see it as basic.
  const Fdisk::LdmDisk* AddBasicDisk() {
    testkit::MakeSparseFile(BasicImage(), 32ull << 20);
    testkit::RunOk({"sfdisk", "-q", BasicImage().string()}, "label: dos\n2048,4096,7\n");
    AddImage(BasicImage().string(), 7);
    Refresh();
    Group().SetRoot();
    for (const auto& d : Driver().GetLdmComputer().GetDisks())
      if (d->GetState() == Fdisk::LdmDiskState::kBasic) return d.get();
    return nullptr;
  }
  // The driver's Deploy of the disk `diskId` with its portions of the head
  // layer as the target layout.
  Common::Error DeployThroughDriver(Fdisk::ObjectId diskId) {
    Fdisk::DiskMap disks;
    Fdisk::PortionMap portions;
    for (auto& [id, disk] : computer_->GetDisks())
      if (id == diskId) disks[id] = disk;
    for (const auto& [id, portion] : Manager().GetHeadLayer())
      if (Fdisk::DescribeLowerPortion(portion).diskId == diskId) portions.emplace(id, portion);
    return Driver().Deploy(computer_->GetDriverFactory(), disks, portions, Bag{});
  }
  Fdisk::ObjectId PortionNamed(const std::string& name) {
    for (auto [id, l] : Head<Fdisk::LdmLocation>())
      if (l->GetName() == name) return id;
    return 0;
  }
  Fdisk::ObjectId FreeLdmPortion() {
    for (auto& [id, portion] : Manager().GetHeadLayer())
      if (portion.IsFree() && portion.GetDriverId() == Driver().GetId()) return id;
    throw std::runtime_error("no free LDM portion");
  }
  // A real creation of `kind` on the members `disks`, `sectors` from each.
  Bag RealCreation(K kind, std::uint64_t size, const std::vector<std::size_t>& disks, std::uint64_t sectors) {
    Bag b;
    EXPECT_TRUE(b.Set(Fdisk::Keys::kPortionID, ULong(FreeLdmPortion())).IsOk());
    EXPECT_TRUE(b.Set(Fdisk::Keys::kVolumeType, kind).IsOk());
    EXPECT_TRUE(b.Set(Fdisk::Keys::kVolumeSize, size).IsOk());
    Fdisk::LdmOpRequestQueue queue;
    for (std::size_t i : disks) queue.push_back({.rid = Member(i).GetDiskId(), .size = sectors});
    EXPECT_TRUE(b.Set(Fdisk::Keys::kOpRequest, queue).IsOk());
    EXPECT_TRUE(b.Set(Fdisk::Keys::kRealOperation, true).IsOk());
    return b;
  }
  // A real change of the volume `name` asked with "WindowsLdm".
  Bag WindowsChange(const std::string& name) {
    Bag b;
    const ULong id(PortionNamed(name));
    EXPECT_TRUE(b.Set(Fdisk::Keys::kPortionID, id).IsOk());
    EXPECT_TRUE(b.Set(Fdisk::Keys::kPortionBareName, id).IsOk());
    EXPECT_TRUE(b.Set(Fdisk::Keys::kWindowsLdm, true).IsOk());
    EXPECT_TRUE(b.Set(Fdisk::Keys::kRealOperation, true).IsOk());
    return b;
  }
  Bag RealDeletion(const std::string& name) {
    Bag b;
    EXPECT_TRUE(b.Set(Fdisk::Keys::kPortionID, ULong(PortionNamed(name))).IsOk());
    EXPECT_TRUE(b.Set(Fdisk::Keys::kRealOperation, true).IsOk());
    return b;
  }
  template <typename R>
  const R* Sent(std::uint32_t opcode) {
    for (auto it = library_->requests.rbegin(); it != library_->requests.rend(); ++it)
      if ((*it)->opcode == opcode) return dynamic_cast<const R*>(it->get());
    return nullptr;
  }
  // Drops a volume with its plexes and subdisks from the library, as
  // Windows does when it deletes one.
  void RemoveFromLibrary(std::uint64_t volumeRid) {
    const Fdisk::LdmVblkRecord* v = Group().FindRecord(volumeRid);
    ASSERT_NE(v, nullptr);
    for (const auto* p : v->children) {
      for (const auto* s : p->children) library_->Remove(s->fields.rid);
      library_->Remove(p->fields.rid);
    }
    library_->Remove(volumeRid);
  }
};

using ldmtest::SimpleAndMirror;

// --- The configuration library -------------------------------------------------

TEST_F(DriverWaysTest, TheLibraryMakesTheDriversVolumeChangesAndDeletion) {
  LoadWithLibrary(SimpleAndMirror());
  const std::vector<std::string> images = ImageHashes();
  const std::uint64_t disk0 = Member(0).GetRid();
  library_->onRequest = [&](const DmConfig::Request& r) {
    if (r.opcode == DmConfig::kCreateVolume)
      for (const auto& rec : testkit::LibrarySimpleVolume(0x900, disk0, 2048, 4096)) library_->Put(rec);
    if (r.opcode == DmConfig::kGrowVolume) {
      auto grown = testkit::LibrarySimpleVolume(0x900, disk0, 2048, 6144);
      library_->Put(grown[0]);
      library_->Put(grown[2]);
    }
  };

  // Created by the library, which the driver starts; the drive hint goes
  // with it.
  Bag create = RealCreation(K::kSimple, 4096, {0}, 4096);
  ASSERT_TRUE(create.Set(Fdisk::Keys::kDriveHint, std::string("F")).IsOk());
  const Common::Result made = Manager().CreatePortion(create);
  ASSERT_TRUE(made.IsOk()) << std::hex << DriverCode(made.error);
  const auto* request = Sent<DmConfig::CreateVolumeRequest>(DmConfig::kCreateVolume);
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(std::tuple(request->groupId, request->size, request->layout, request->constant, request->stripe),
            std::tuple(0x51ull, 4096ull, 4u, 2u, 128u));
  EXPECT_EQ(request->disks, (std::vector<DmConfig::DiskSize>{{disk0, 4096}}));
  const Fdisk::LdmVblkRecord* volume = Group().FindVolumeByIdentity(static_cast<std::uint64_t>(made.value));
  ASSERT_NE(volume, nullptr);
  EXPECT_EQ(volume->fields.rid, 0x900u);
  EXPECT_EQ(volume->fields.revision, 5);
  EXPECT_NE(PortionNamed("Volume9"), 0u);
  const auto* hint = Sent<DmConfig::SetDriveHintRequest>(DmConfig::kSetDriveHint);
  ASSERT_NE(hint, nullptr);
  EXPECT_EQ(std::tuple(hint->volumeId, hint->first), std::tuple(0x900ull, u'F'));
  EXPECT_FALSE(Driver().IsDeferred()) << "the system made the volume: the driver is still in step";

  // Grown by the library: the new size comes back from it.
  Bag grow = WindowsChange("Volume9");
  ASSERT_TRUE(grow.Set(Fdisk::Keys::kVolumeSize, std::uint64_t{6144}).IsOk());
  ASSERT_TRUE(grow.Set(Fdisk::Keys::kOpRequest,
                       Fdisk::LdmOpRequestQueue{{.rid = Member(0).GetDiskId(), .size = 2048}}).IsOk());
  const Common::Error grown = Manager().ChangePortion(grow);
  ASSERT_TRUE(grown.IsOk()) << std::hex << DriverCode(grown);
  const auto* growth = Sent<DmConfig::GrowVolumeRequest>(DmConfig::kGrowVolume);
  ASSERT_NE(growth, nullptr);
  EXPECT_EQ(std::tuple(growth->volumeId, growth->newSize), std::tuple(0x900ull, 6144ull));
  EXPECT_EQ(growth->disks, (std::vector<DmConfig::DiskSize>{{disk0, 2048}}));
  EXPECT_EQ(Group().FindRecord(0x900)->fields.vol_size, 6144u);

  // A mirror copy removed by the library: its plex is gone after the
  // synchronisation.
  const Fdisk::LdmVblkRecord* mirror = Named("Volume2");
  const Fdisk::LdmVblkRecord* second = Group().FindPlexByNumber(*mirror, 2);
  ASSERT_NE(second, nullptr);
  const std::uint64_t plexRid = second->fields.rid, mirrorRid = mirror->fields.rid;
  library_->onRequest = [&](const DmConfig::Request& r) {
    if (r.opcode != DmConfig::kRemoveMirror) return;
    for (const auto* s : Group().FindRecord(plexRid)->children) library_->Remove(s->fields.rid);
    library_->Remove(plexRid);
  };
  Bag unmirror = WindowsChange("Volume2");
  ASSERT_TRUE(unmirror.Set(Fdisk::Keys::kRemoveMirror, true).IsOk());
  ASSERT_TRUE(unmirror.Set(Fdisk::Keys::kPlexIndex, ULong(2)).IsOk());
  const Common::Error unmirrored = Manager().ChangePortion(unmirror);
  ASSERT_TRUE(unmirrored.IsOk()) << std::hex << DriverCode(unmirrored);
  const auto* removal = Sent<DmConfig::RemoveMirrorRequest>(DmConfig::kRemoveMirror);
  ASSERT_NE(removal, nullptr);
  EXPECT_EQ(std::tuple(removal->volumeId, removal->plexId), std::tuple(mirrorRid, plexRid));
  EXPECT_EQ(Group().FindRecord(plexRid), nullptr);
  EXPECT_EQ(Named("Volume2")->children.size(), 1u);

  // Deleted by the library.
  library_->onRequest = [&](const DmConfig::Request& r) {
    if (r.opcode == DmConfig::kDeleteVolume) RemoveFromLibrary(0x900);
  };
  const Common::Error deleted = Manager().DeletePortion(RealDeletion("Volume9"));
  ASSERT_TRUE(deleted.IsOk()) << std::hex << DriverCode(deleted);
  const auto* deletion = Sent<DmConfig::DeleteVolumeRequest>(DmConfig::kDeleteVolume);
  ASSERT_NE(deletion, nullptr);
  EXPECT_EQ(deletion->volumeId, 0x900u);
  EXPECT_EQ(Group().FindRecord(0x900), nullptr);
  EXPECT_EQ(PortionNamed("Volume9"), 0u);

  // The library stores what it changes: the driver wrote nothing.
  EXPECT_EQ(ImageHashes(), images);
}

// A request the library refuses fails the driver's call with the library's
// error; the records, the portions and the disks stay as they were.
TEST_F(DriverWaysTest, ARefusedRequestChangesNothing) {
  LoadWithLibrary(SimpleAndMirror());
  // Started first: its first synchronisation may rewrite records.
  ASSERT_EQ(Driver().InitWinWay(), Fdisk::kLdmWayWindows);
  const std::vector<std::string> images = ImageHashes();
  const std::vector<std::string> records = Dump();
  library_->status = 5;
  struct Case {
    const char* name;
    std::function<Common::Error()> call;
    Common::MessageId id;
  };
  const Case cases[] = {
      {"create", [&] { return Manager().CreatePortion(RealCreation(K::kSimple, 4096, {0}, 4096)).error; },
       Msg::Id::WayWinCreateFailed},
      {"delete", [&] { return Manager().DeletePortion(RealDeletion("Volume1")); }, Msg::Id::WayWinDeleteFailed},
      {"drive hint",
       [&] {
         Bag b = WindowsChange("Volume1");
         static_cast<void>(b.Set(Fdisk::Keys::kVolumeSize, std::uint64_t{2048}));
         static_cast<void>(b.Set(Fdisk::Keys::kDriveHint, std::string("G")));
         return Manager().ChangePortion(b);
       },
       Msg::Id::WayWinDriveHintFailed},
      {"remove mirror",
       [&] {
         Bag b = WindowsChange("Volume2");
         static_cast<void>(b.Set(Fdisk::Keys::kRemoveMirror, true));
         static_cast<void>(b.Set(Fdisk::Keys::kPlexIndex, ULong(1)));
         return Manager().ChangePortion(b);
       },
       Msg::Id::WayWinRemoveMirrorFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t sent = library_->requests.size();
    EXPECT_EQ(DriverCode(c.call()), c.id);
    EXPECT_GT(library_->requests.size(), sent) << "the request reached the library";
    EXPECT_EQ(Dump(), records);
    EXPECT_NE(PortionNamed("Volume1"), 0u);
  }
  // A volume on a disk Windows refuses to change is not sent at all.
  Member(0).windows.windowsRefuses = true;
  const std::size_t sent = library_->requests.size();
  EXPECT_EQ(DriverCode(Manager().DeletePortion(RealDeletion("Volume1"))), Msg::Id::LdmVolumeIoUnsupported);
  EXPECT_EQ(library_->requests.size(), sent);
  EXPECT_EQ(Dump(), records);
  EXPECT_EQ(ImageHashes(), images);
}

// Where the library's check refuses the change (a mirror cannot grow on
// it), the group's own database makes it and stores it: ldmtool reads the
// new size, and the library got no request.
TEST_F(DriverWaysTest, AChangeTheLibraryWouldRefuseGoesToTheOwnDatabase) {
  LoadWithLibrary(SimpleAndMirror());
  Bag grow = WindowsChange("Volume2");
  ASSERT_TRUE(grow.Set(Fdisk::Keys::kVolumeSize, std::uint64_t{4096}).IsOk());
  ASSERT_TRUE(grow.Set(Fdisk::Keys::kOpRequest,
                       Fdisk::LdmOpRequestQueue{{.rid = Member(1).GetDiskId(), .size = 2048, .reserved = 1},
                                                {.rid = Member(2).GetDiskId(), .size = 2048, .reserved = 2}})
                  .IsOk());
  const Common::Error grown = Manager().ChangePortion(grow);
  ASSERT_TRUE(grown.IsOk()) << std::hex << DriverCode(grown);
  EXPECT_EQ(Sent<DmConfig::GrowVolumeRequest>(DmConfig::kGrowVolume), nullptr);
  const auto volume = testkit::LdmTool(set_.images).Show({"volume", set_.groupGuid, "Volume2"});
  EXPECT_EQ(volume["size"].get<std::uint64_t>(), 4096u);
}

// --- The Virtual Disk Service --------------------------------------------------

TEST_F(DriverWaysTest, TheVirtualDiskServiceMakesAndDeletesTheDriversVolumes) {
  testkit::LdmGroupPlan plan;
  plan.disks = 2;
  testkit::LdmVolumePlan simple{.name = "Volume1", .size = 2048};
  simple.plexes.push_back({.layout = 2, .subdisks = {{.disk = 0, .start = 0, .size = 2048}}});
  plan.volumes = {simple};
  auto v1 = std::make_shared<testkit::FakeVdsVolume>();
  v1->id = VdsId(0x40);
  LoadWithVds(plan, {v1});
  v1->plexes.push_back({VdsId(0x41), {{VdsId(0x10), Vds::kExtentData, PublicBytes(0, 0), 2048 * 512}}});

  // Deleted by the service through the volume bound to it.
  const std::vector<std::string> images = ImageHashes();
  const Common::Error deleted = Manager().DeletePortion(RealDeletion("Volume1"));
  ASSERT_TRUE(deleted.IsOk()) << std::hex << DriverCode(deleted);
  EXPECT_TRUE(v1->deleted);
  EXPECT_EQ(Named("Volume1"), nullptr);
  EXPECT_EQ(PortionNamed("Volume1"), 0u);
  EXPECT_EQ(ImageHashes(), images) << "the service stores the deletion, not the driver";

  // Made by the service, which writes it into the group's database (here
  // the test kit's stand-in does, through the group's own store) at the
  // extent of the volume it reports; the drive hint goes to it too.
  vds_->createdVolume = VdsId(0x60);
  std::uint64_t start = 0;
  vds_->onCreate = [&](testkit::FakeVdsVolume& made) {
    Fdisk::LdmCreateRequest request;
    request.kind = K::kSimple;
    request.size = 4096;
    request.disks.push_back({.rid = Member(1).GetRid(), .size = 4096});
    std::uint64_t identity = 0;
    ASSERT_FALSE(Group().CreateVolume(request, &identity).HasError());
    ASSERT_FALSE(Group().StoreDatabase().HasError());
    start = Group().FindVolumeByIdentity(identity)->children.front()->children.front()->fields.start;
    made.plexes.push_back({VdsId(0x61), {{VdsId(0x11), Vds::kExtentData, PublicBytes(1, start), 4096 * 512}}});
  };
  Bag create = RealCreation(K::kSimple, 4096, {1}, 4096);
  ASSERT_TRUE(create.Set(Fdisk::Keys::kDriveHint, std::string("G")).IsOk());
  const Common::Result made = Manager().CreatePortion(create);
  ASSERT_TRUE(made.IsOk()) << std::hex << DriverCode(made.error);
  ASSERT_EQ(vds_->creations.size(), 1u);
  const auto& asked = vds_->creations.front();
  EXPECT_EQ(std::tuple(asked.pack, asked.type), std::tuple(VdsId(0x51), Vds::kVolumeSimple));
  ASSERT_EQ(asked.disks.size(), 1u);
  EXPECT_EQ(std::tuple(asked.disks[0].diskId, asked.disks[0].size), std::tuple(VdsId(0x11), 4096ull * 512));
  const Fdisk::LdmVblkRecord* volume = Group().FindVolumeByIdentity(static_cast<std::uint64_t>(made.value));
  ASSERT_NE(volume, nullptr);
  EXPECT_EQ(volume->windows.vdsId, VdsId(0x60));
  EXPECT_EQ(vds_->packs[0].volumes.back()->accessPaths, std::vector<std::u16string>{u"G:\\"});
  EXPECT_NE(PortionNamed(volume->fields.name), 0u);
  EXPECT_EQ(LdmToolVolumes(), std::set<std::string>{volume->fields.name});
}

TEST_F(DriverWaysTest, AServiceThatRefusesLeavesTheDisksAsTheyWere) {
  testkit::LdmGroupPlan plan = SimpleAndMirror();
  auto v1 = std::make_shared<testkit::FakeVdsVolume>();
  v1->id = VdsId(0x40);
  LoadWithVds(plan, {v1});
  v1->plexes.push_back({VdsId(0x41), {{VdsId(0x10), Vds::kExtentData, PublicBytes(0, 0), 2048 * 512}}});
  const std::vector<std::string> images = ImageHashes();
  const std::vector<std::string> records = Dump();

  vds_->deleteResult = Vds::kFail;
  EXPECT_EQ(DriverCode(Manager().DeletePortion(RealDeletion("Volume1"))), Msg::Id::WayVdsDeleteFailed);
  EXPECT_FALSE(v1->deleted);

  // Each copy of a mirror asks for the whole volume, whatever the request
  // gave each disk.
  vds_->createResult = Vds::kFail;
  const Common::Result made = Manager().CreatePortion(RealCreation(K::kMirrored, 2048, {0, 1}, 1000));
  EXPECT_EQ(DriverCode(made.error), Msg::Id::WayVdsCreateFailed);
  ASSERT_EQ(vds_->creations.size(), 1u);
  ASSERT_EQ(vds_->creations[0].disks.size(), 2u);
  for (const auto& d : vds_->creations[0].disks) EXPECT_EQ(d.size, 2048u * 512);

  EXPECT_EQ(Dump(), records);
  EXPECT_NE(PortionNamed("Volume1"), 0u);
  EXPECT_EQ(ImageHashes(), images);
}

// A plan (no "RealOperation") starts no service and deletes only in memory,
// even where a real deletion would go to the service.
TEST_F(DriverWaysTest, APlannedDeletionNeverReachesAService) {
  LoadWithLibrary(SimpleAndMirror());
  Bag plan;
  ASSERT_TRUE(plan.Set(Fdisk::Keys::kPortionID, ULong(PortionNamed("Volume1"))).IsOk());
  ASSERT_TRUE(Manager().DeletePortion(plan).IsOk());
  EXPECT_EQ(Named("Volume1"), nullptr);
  EXPECT_TRUE(library_->requests.empty());
  EXPECT_FALSE(Fdisk::LdmWinApi::Instance()->IsStarted());
}

// --- Disks made dynamic and given back ------------------------------------------

TEST_F(DriverWaysTest, TheLibraryConvertsDisksForTheDriver) {
  LoadWithLibrary(SimpleAndMirror());
  const Fdisk::LdmDisk* basic = AddBasicDisk();
  ASSERT_NE(basic, nullptr);
  const std::string name = basic->GetWindowsName().value();
  const std::string before = testkit::Sha256File(BasicImage());

  // Its partition is kept: the library is asked whether it can take it in,
  // then to do so, into the group it knows as the system's.
  const Common::Error deployed = DeployThroughDriver(basic->GetDiskId());
  ASSERT_TRUE(deployed.IsOk()) << std::hex << deployed.GetCode();
  const auto* query = Sent<DmConfig::DiskNameRequest>(DmConfig::kQueryEncapsulation);
  const auto* encapsulate = Sent<DmConfig::DiskNameRequest>(DmConfig::kEncapsulateDisk);
  ASSERT_NE(query, nullptr);
  ASSERT_NE(encapsulate, nullptr);
  EXPECT_EQ(query->diskName, name);
  EXPECT_EQ(std::tuple(encapsulate->diskName, encapsulate->groupId), std::tuple(name, 0x51ull));
  EXPECT_EQ(testkit::Sha256File(BasicImage()), before) << "the library converts the disk, not the driver";

  // A member given back: out of the group, a rescan, then the empty disk
  // made basic, each by the library. A refusal fails the call, unchanged.
  const std::vector<std::string> images = ImageHashes();
  Bag back;
  ASSERT_TRUE(back.Set(Fdisk::Keys::kWindowsLdm, true).IsOk());
  Fdisk::DiskMap member;
  for (auto& [id, disk] : computer_->GetDisks())
    if (id == Member(0).GetDiskId()) member[id] = disk;
  library_->status = 5;
  const Common::Error refused =
      Driver().Remove(computer_->GetDriverFactory(), member, Manager().GetHeadLayer(), back);
  EXPECT_EQ(refused.GetCode(), Msg::Id::WayWinRemoveDiskFailed);
  EXPECT_EQ(ImageHashes(), images);
  library_->status = 0;
  const std::uint64_t rid = Member(0).GetRid();
  const std::size_t first = library_->requests.size();
  ASSERT_TRUE(Driver().Remove(computer_->GetDriverFactory(), member, Manager().GetHeadLayer(), back).IsOk());
  ASSERT_EQ(library_->requests.size(), first + 3);
  const auto& out = dynamic_cast<const DmConfig::DiskRequest&>(*library_->requests[first]);
  EXPECT_EQ(std::tuple(out.opcode, out.diskId, out.groupId), std::tuple(DmConfig::kRemoveDiskFromGroup, rid, 0x51ull));
  EXPECT_EQ(library_->requests[first + 1]->opcode, DmConfig::kRescan);
  const auto& empty = dynamic_cast<const DmConfig::DiskNameRequest&>(*library_->requests[first + 2]);
  EXPECT_EQ(empty.opcode, DmConfig::kConvertEmptyToBasic);
  EXPECT_EQ(ImageHashes(), images);
}

// The Virtual Disk Service moves a basic disk into the group's pack; its
// refusal fails the deploy with the service's error.
TEST_F(DriverWaysTest, TheVirtualDiskServiceMovesABasicDiskIntoTheGroupsPack) {
  testkit::LdmGroupPlan plan;
  plan.disks = 1;
  LoadWithVds(plan, {});
  const Fdisk::LdmDisk* basic = AddBasicDisk();
  ASSERT_NE(basic, nullptr);
  const Fdisk::ObjectId diskId = basic->GetDiskId();
  vds_->packs.push_back({VdsId(0x70), u"Basic", {{VdsId(0x71), ldmtest::VdsDeviceName(*basic)}}, {}});
  const std::string before = testkit::Sha256File(BasicImage());

  const Common::Error deployed = DeployThroughDriver(diskId);
  ASSERT_TRUE(deployed.IsOk()) << std::hex << deployed.GetCode();
  ASSERT_EQ(vds_->migrations.size(), 1u);
  EXPECT_EQ(vds_->migrations[0].disks, std::vector<Vds::ObjectId>{VdsId(0x71)});
  EXPECT_EQ(vds_->migrations[0].target, VdsId(0x51));
  EXPECT_EQ(testkit::Sha256File(BasicImage()), before) << "the service converts the disk, not the driver";

  vds_->migrateResult = Vds::kFail;
  EXPECT_EQ(DeployThroughDriver(diskId).GetCode(), Msg::Id::WayVdsMigrateFailed);
  EXPECT_EQ(vds_->migrations.size(), 2u);
  EXPECT_EQ(testkit::Sha256File(BasicImage()), before);
}

// With no service installed (the default stand-ins of a Windows 10
// system), the driver's creation and deletion on the system's group go
// through the group's own database, and ldmtool reads each result.
TEST_F(DriverWaysTest, WithoutAServiceTheOwnDatabaseTakesTheChange) {
  testkit::LdmGroupPlan plan;
  plan.disks = 2;
  Load(plan);
  Group().SetRoot();
  const Common::Result made = Manager().CreatePortion(RealCreation(K::kSpanned, 6000, {0, 1}, 3000));
  ASSERT_TRUE(made.IsOk()) << std::hex << DriverCode(made.error);
  const std::string name = Group().FindVolumeByIdentity(static_cast<std::uint64_t>(made.value))->fields.name;
  EXPECT_EQ(LdmToolVolumes(), std::set<std::string>{name});
  ASSERT_TRUE(Manager().DeletePortion(RealDeletion(name)).IsOk());
  EXPECT_TRUE(LdmToolVolumes().empty());
  EXPECT_FALSE(Fdisk::LdmWinApi::Instance()->IsStarted());
  EXPECT_EQ(Fdisk::VdsServiceAccess::Connected(), nullptr);
}

}  // namespace ldm_driver_ways_test
