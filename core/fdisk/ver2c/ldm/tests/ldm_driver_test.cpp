// The LDM layer over images: disks without dynamic structures pass up
// unchanged; dynamic disk groups written by the test kit's own writer show
// one portion per volume that matches what ldmtool reads from the same
// images; the newest database wins; damaged databases are refused without
// reading past them.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>

#include "core/fdisk/ver2c/gpt/ps_gpt_driver.h"
#include "core/fdisk/ver2c/ldm/ldm_trace.h"
#include "core/fdisk/ver2c/ldm/ps_ldm_driver.h"
#include "core/fdisk/ver2c/mbr/ps_mbr_driver.h"
#include "core/fdisk/ver2c/raw/ps_raw_driver.h"
#include "core/fdisk/ver2c/tests/engine_fixture.h"
#include "core/fdisk/ver2c/utility.h"
#include "testing/fixture_cache.h"
#include "testing/images.h"
#include "testing/ldm_images.h"
#include "testing/scoped_env.h"
#include "testing/trace_recorder.h"

namespace {

using Fdisk::LdmDiskState;
using Fdisk::LdmHealth;
using Fdisk::LdmVolumeKind;

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

struct Extent {
  std::uint64_t start = 0, length = 0;
  bool free = false;
  auto operator<=>(const Extent&) const = default;
};

class LdmDriverTest : public enginetest::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    Fdisk::InstallLdmDriver();
  }

  // The factory's LDM driver; when the factory dropped it (no disk holds a
  // database it read), a driver of the test's own over the same layers.
  Fdisk::PSLdmDriver* FactoryDriver() {
    for (const auto& [id, driver] : computer_->GetDriverFactory()->GetDrivers())
      if (auto* ldm = dynamic_cast<Fdisk::PSLdmDriver*>(driver.get())) return ldm;
    return nullptr;
  }
  Fdisk::PSLdmDriver& Driver() {
    if (Fdisk::PSLdmDriver* ldm = FactoryDriver()) return *ldm;
    own_ = std::make_unique<Fdisk::PSLdmDriver>();
    EXPECT_TRUE(own_->Properties().Set(Fdisk::Keys::kStageID, Fdisk::NamedVars::ULong(stageId_)).IsOk());
    EXPECT_TRUE(own_->Properties().Set(Fdisk::Keys::kComputerID, Fdisk::NamedVars::ULong(computer_->GetId())).IsOk());
    EXPECT_TRUE(own_->ProcessDisks(Manager().GetRawLayer(), LayerBelow()).IsOk());
    return *own_;
  }
  // The layer the LDM driver was given: the drivers are made in the order
  // raw, MBR, GPT, LDM, so it is the layer before the last.
  Fdisk::PortionMap& LayerBelow() {
    auto& layers = Manager().GetLayers();
    return std::prev(layers.end(), 2)->second;
  }
  void AddImages(const std::vector<std::filesystem::path>& images) {
    std::uint32_t n = 0;
    for (const auto& image : images) AddImage(image.string(), n++);
  }
  // Head-layer volume portions by name.
  std::map<std::string, std::pair<Fdisk::ObjectId, Fdisk::LdmLocation*>> Volumes() {
    std::map<std::string, std::pair<Fdisk::ObjectId, Fdisk::LdmLocation*>> out;
    for (auto [id, l] : Head<Fdisk::LdmLocation>()) out[l->GetName()] = {id, l};
    return out;
  }
  // The LDM disk whose disk GUID is `guid`.
  const Fdisk::LdmDisk* LdmDiskNamed(const std::string& guid) {
    for (const auto& d : Driver().GetLdmComputer().GetDisks())
      if (d->GetName() == guid) return d.get();
    return nullptr;
  }
  template <typename L>
  std::vector<std::pair<Fdisk::ObjectId, L*>> HeadOf(Fdisk::PortionMap& layer) {
    std::vector<std::pair<Fdisk::ObjectId, L*>> out;
    for (auto& [id, portion] : layer)
      if (auto* l = dynamic_cast<L*>(&portion.GetLocation())) out.emplace_back(id, l);
    return out;
  }

  testkit::ScopedEnv drives_{"CORVANE_DRIVES", (dir_ / "drives").string()};
  std::unique_ptr<Fdisk::PSLdmDriver> own_;
};

// What a layer shows of each portion: id, start, length and free flag.
std::map<Fdisk::ObjectId, Extent> Describe(const Fdisk::PortionMap& layer) {
  std::map<Fdisk::ObjectId, Extent> out;
  for (const auto& [id, portion] : layer) {
    const Fdisk::LdmLowerPortion p = Fdisk::DescribeLowerPortion(portion);
    out[id] = {p.start, p.length, portion.IsFree()};
  }
  return out;
}

// Disks that hold no dynamic structures pass up unchanged: 4096-byte-sector
// sample disks (MBR and GPT), an all-zero disk, a basic MBR disk, and a GPT
// disk with an LDM data partition but no metadata partition.
TEST_F(LdmDriverTest, DisksWithoutDynamicStructuresPassUnchanged) {
  const auto samples = testkit::SharedFixture("ldm_4k_samples", "1", [](const std::filesystem::path& folder) {
    for (bool gpt : {false, true}) {
      testkit::SampleDiskOptions o;
      o.sectorSize = 4096;
      o.gpt = gpt;
      testkit::MakeSampleUsbDisk(folder / (gpt ? "gpt4k.img" : "mbr4k.img"), 300, 264, {}, o);
    }
  });
  testkit::CopyImage(samples / "mbr4k.img", dir_ / "mbr4k.img");
  testkit::CopyImage(samples / "gpt4k.img", dir_ / "gpt4k.img");
  const auto basic = dir_ / "basic.img";
  testkit::MakeSparseFile(basic, 16 << 20);
  testkit::RunOk({testkit::FindTool("sfdisk"), "-q", basic.string()}, "label: dos\nstart=2048, size=8192, type=7\n");
  const auto dataOnly = dir_ / "ldmdata.img";
  testkit::MakeSparseFile(dataOnly, 16 << 20);
  testkit::RunOk({testkit::FindTool("sgdisk"), "-n", "1:2048:+4M", "-t", "1:AF9B60A0-1431-4F62-BC68-3311714A69AD",
                  dataOnly.string()});

  AddImage("mbr4k.img", 0, 0, 4096);
  AddImage("gpt4k.img", 1, 0, 4096);
  AddImage("zero.img", 2, 16 << 20);
  AddImage("basic.img", 3);
  AddImage("ldmdata.img", 4);
  Refresh();

  const auto below = Describe(LayerBelow());
  EXPECT_EQ(Describe(Manager().GetHeadLayer()), below);
  // The layer below is what the tables say: the data partitions as sfdisk
  // and sgdisk list them, the all-zero disk as its raw portion.
  std::set<std::pair<std::uint64_t, std::uint64_t>> used;
  for (const auto& [id, e] : below)
    if (!e.free) used.insert({e.start, e.length});
  EXPECT_EQ(used.count({2048, 8192}), 1u);  // the basic disk and the GPT disk's LDM data partition
  EXPECT_EQ(below.size(), Manager().GetHeadLayer().size());
  EXPECT_EQ(HeadOf<Fdisk::RawLocation>(Manager().GetHeadLayer()).size(), 1u);  // the all-zero disk
  EXPECT_TRUE(Head<Fdisk::LdmLocation>(true).empty());
  EXPECT_EQ(FactoryDriver(), nullptr) << "no disk holds a database: the factory drops the driver";
  // Disks of 4096-byte sectors take no part; the others are read and found
  // uninitialised or basic.
  std::multiset<LdmDiskState> states;
  for (const auto& d : Driver().GetLdmComputer().GetDisks()) states.insert(d->GetState());
  EXPECT_EQ(states, (std::multiset<LdmDiskState>{LdmDiskState::kNotInitialized, LdmDiskState::kBasic,
                                                 LdmDiskState::kBasic}));
}

// The test kit's group of every volume kind on three 64 MiB disks; the
// mirror carries a long mount name, which spreads its record over several
// slots.
testkit::LdmGroupPlan EveryKindPlan(bool gpt) {
  testkit::LdmGroupPlan plan = testkit::EveryKindLdmPlan(gpt, 131072);
  plan.volumes.at(3).mountName = std::string(150, 'M');
  return plan;
}

std::string LdmToolType(LdmVolumeKind kind) {
  switch (kind) {
    case LdmVolumeKind::kSimple: return "simple";
    case LdmVolumeKind::kSpanned: return "spanned";
    case LdmVolumeKind::kStriped: return "striped";
    case LdmVolumeKind::kMirrored: return "mirrored";
    case LdmVolumeKind::kRaid5: return "RAID5";
    default: return "?";
  }
}

class LdmGroupTest : public LdmDriverTest, public ::testing::WithParamInterface<bool> {};

// Every volume of a three-disk group shows as one portion whose type, size,
// stripe, GUID, group and extents equal ldmtool's answers; the dynamic
// disks' own partitions do not pass; ids stay over a second refresh.
TEST_P(LdmGroupTest, VolumesMatchLdmtool) {
  const auto plan = EveryKindPlan(GetParam());
  const auto set = testkit::WriteLdmGroup(plan, dir_.path());
  AddImages(set.images);
  Refresh();

  const testkit::LdmTool tool(set.images);
  const auto group = tool.Show({"diskgroup", set.groupGuid});
  std::map<std::string, std::uint64_t> dataStart;  // disk GUID -> data-start
  std::map<std::string, std::string> diskGuidByName;
  for (const auto& name : group["disks"]) {
    const auto disk = tool.Show({"disk", set.groupGuid, name.get<std::string>()});
    dataStart[disk["guid"]] = disk["data-start"];
    diskGuidByName[name.get<std::string>()] = disk["guid"];
  }
  const auto volumes = Volumes();
  ASSERT_EQ(volumes.size(), plan.volumes.size());
  for (const auto& name : group["volumes"]) {
    SCOPED_TRACE(name.get<std::string>());
    const auto v = tool.Show({"volume", set.groupGuid, name.get<std::string>()});
    ASSERT_TRUE(volumes.count(name));
    const Fdisk::LdmLocation& l = *volumes.at(name).second;
    EXPECT_EQ(LdmToolType(static_cast<LdmVolumeKind>(l.GetVolumeType())), v["type"]);
    EXPECT_EQ(l.GetVolumeLength(), v["size"].get<std::uint64_t>());
    EXPECT_EQ(Fdisk::FormatGuid(l.GetVolumeGuid()), Upper(v["guid"].get<std::string>()));
    EXPECT_EQ(Fdisk::FormatGuid(l.GetGroupGuid()), Upper(set.groupGuid));
    EXPECT_EQ(l.GetVolumeState(), static_cast<int>(LdmHealth::kHealthy));
    std::multiset<std::pair<std::uint64_t, std::uint64_t>> expected, actual;
    for (const auto& part : v["partitions"]) {
      const auto p = tool.Show({"partition", set.groupGuid, part.get<std::string>()});
      const std::string guid = diskGuidByName.at(p["disk"]);
      expected.insert({p["start"].get<std::uint64_t>() + dataStart.at(guid), p["size"].get<std::uint64_t>()});
    }
    for (const auto& [index, e] : l.GetExtents()) actual.insert({e.start, e.length});
    EXPECT_EQ(actual, expected);
  }
  // Stripe sizes as ldmtool reads them.
  for (const auto& [name, entry] : volumes) {
    const auto v = tool.Show({"volume", set.groupGuid, name});
    if (!v.contains("chunk-size")) continue;
    const auto& g = *Driver().GetLdmComputer().GetGroups().front();
    for (const auto& vol : g.GetVolumes()) {
      if (vol.name != name) continue;
      const auto* rec = g.FindRecord(vol.rid);
      EXPECT_EQ(rec->children.front()->fields.stripe_size, v["chunk-size"].get<std::uint64_t>());
    }
  }

  EXPECT_TRUE(Head<Fdisk::MbrLocation>(true).empty());
  for (auto [id, l] : Head<Fdisk::GptLocation>(true)) {
    EXPECT_NE(l->GetTypeGuid(), Fdisk::GptTypes::kLdmData);
    EXPECT_NE(l->GetTypeGuid(), Fdisk::GptTypes::kLdmMetadata);
  }
  std::set<Fdisk::ObjectId> ids;
  for (auto [id, l] : Head<Fdisk::LdmLocation>(true)) {
    ids.insert(id);
    if (Manager().GetHeadLayer().at(id).IsFree()) {
      ASSERT_EQ(l->GetExtents().size(), 1u);
      EXPECT_GE(l->GetExtents().begin()->second.length, Fdisk::kLdmMinFreePortionSectors);
    }
  }
  EXPECT_GT(ids.size(), volumes.size()) << "each disk keeps a large free extent";

  Fdisk::Utility::DiskLocker locker(stageId_, computer_->GetId(), volumes.at("Volume1").first);
  EXPECT_EQ(locker.DiskIds().size(), 3u) << "an edit of a volume locks its whole group";

  // The driver's location names the three whole disks and, on each, the
  // database's sectors: sector 6 on MBR disks, then the private region.
  ASSERT_NE(FactoryDriver(), nullptr);
  Fdisk::PSDriver::Location* where = Driver().GetLocation();
  ASSERT_NE(where, nullptr);
  const auto stored = where->GetStoredPortions();
  const auto sectors = where->GetStoredSectors();
  ASSERT_EQ(stored.size(), 3u);
  for (const auto& [id, portion] : stored) {
    EXPECT_TRUE(Manager().GetRawLayer().count(id));
    const Fdisk::LdmLowerPortion raw = Fdisk::DescribeLowerPortion(portion);
    ASSERT_EQ(raw.kind, Fdisk::LdmLowerPortion::kRaw);
    const auto& layout = set.disks.at(raw.diskId);
    std::list<std::uint64_t> expected;
    if (!plan.gpt) expected.push_back(6);
    for (std::uint64_t i = 0; i < 2048; ++i) expected.push_back(layout.privateStart + i);
    EXPECT_EQ(sectors.at(id), expected);
  }

  Refresh();
  std::set<Fdisk::ObjectId> again;
  for (auto [id, l] : Head<Fdisk::LdmLocation>(true)) again.insert(id);
  EXPECT_EQ(again, ids);
}

INSTANTIATE_TEST_SUITE_P(Tables, LdmGroupTest, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "gpt" : "mbr"); });

// The newest database is primary and every older valid member is stalled,
// on every refresh (each is a group's first scan).
TEST_F(LdmDriverTest, NewestDatabaseIsPrimaryAndOlderMembersStall) {
  auto plan = EveryKindPlan(false);
  plan.vmdbTimestamps = {5, 9, 7};
  const auto set = testkit::WriteLdmGroup(plan, dir_.path());
  AddImages(set.images);
  for (int pass = 0; pass < 2; ++pass) {
    Refresh();
    const auto& group = *Driver().GetLdmComputer().GetGroups().front();
    ASSERT_NE(group.GetPrimary(), nullptr);
    EXPECT_EQ(group.GetPrimary()->GetName(), set.disks[1].diskGuid);
    EXPECT_EQ(LdmDiskNamed(set.disks[0].diskGuid)->GetState(), LdmDiskState::kStalled);
    EXPECT_EQ(LdmDiskNamed(set.disks[1].diskGuid)->GetState(), LdmDiskState::kDynamic);
    EXPECT_EQ(LdmDiskNamed(set.disks[2].diskGuid)->GetState(), LdmDiskState::kStalled);
    // A simple volume on a stalled disk is still there; a mirror whose
    // plexes both lie on stalled disks has no current plex left.
    EXPECT_EQ(Volumes().at("Volume1").second->GetVolumeState(), static_cast<int>(LdmHealth::kHealthy));
    EXPECT_EQ(Volumes().at("Volume4").second->GetVolumeState(), static_cast<int>(LdmHealth::kFailed));
  }
}

// Members that are not present: a missing disk in the group and in the
// driver's disks; a mirror keeps one plex, RAID-5 without two columns fails.
TEST_F(LdmDriverTest, AbsentMembersAreMissingDisks) {
  const auto set = testkit::WriteLdmGroup(EveryKindPlan(false), dir_.path());
  AddImage(set.images[0].string(), 0);
  Refresh();
  const auto& group = *Driver().GetLdmComputer().GetGroups().front();
  int missing = 0;
  for (const Fdisk::LdmDisk* d : group.GetMembers()) missing += d->GetState() == LdmDiskState::kMissing;
  EXPECT_EQ(missing, 2);
  int missingDisks = 0;
  for (const auto& [id, disk] : Driver().GetDisks()) missingDisks += dynamic_cast<Fdisk::DiskMissing*>(disk) != nullptr;
  EXPECT_EQ(missingDisks, 2);
  const auto volumes = Volumes();
  EXPECT_EQ(volumes.at("Volume1").second->GetVolumeState(), static_cast<int>(LdmHealth::kHealthy));
  EXPECT_EQ(volumes.at("Volume2").second->GetVolumeState(), static_cast<int>(LdmHealth::kFailed));
  EXPECT_EQ(volumes.at("Volume4").second->GetVolumeState(), static_cast<int>(LdmHealth::kFailedRedundancy));
  EXPECT_EQ(volumes.at("Volume5").second->GetVolumeState(), static_cast<int>(LdmHealth::kFailed));
  // An edit of a volume locks the whole group, missing members included.
  Fdisk::Utility::DiskLocker locker(stageId_, computer_->GetId(), volumes.at("Volume5").first);
  EXPECT_EQ(locker.DiskIds().size(), 3u);
  EXPECT_TRUE(locker.Lock().IsOk());
  locker.Unlock();
  // The extents on absent disks keep their places relative to the public region.
  const auto& mirror = volumes.at("Volume4").second->GetExtents();
  ASSERT_EQ(mirror.size(), 2u);
  EXPECT_TRUE(dynamic_cast<Fdisk::DiskMissing*>(Driver().GetDisks().at(mirror.at(1).diskId)));
  EXPECT_EQ(mirror.at(1).start, 2048u);
}

// A copy of the driver (its Clone) holds a copy of the LDM state of its own:
// the same groups, members and records, linked among the copies, the absent
// members' stand-ins under the same ids, the same portions; a change to the
// copy leaves the source as it was. The initial computer is the state of
// the first scan, kept over later scans.
TEST_F(LdmDriverTest, ACloneCopiesTheLdmStateAndTheFirstScanIsKept) {
  const auto set = testkit::WriteLdmGroup(EveryKindPlan(false), dir_.path());
  AddImages({set.images[0], set.images[1]});
  Refresh();
  Fdisk::PSLdmDriver& driver = Driver();
  const auto clone = driver.Clone();
  auto& copy = dynamic_cast<Fdisk::PSLdmDriver&>(*clone);
  const Fdisk::LdmComputer& from = driver.GetLdmComputer();
  const Fdisk::LdmComputer& to = copy.GetLdmComputer();
  ASSERT_EQ(to.GetGroups().size(), 1u);
  const Fdisk::LdmDgAccess& source = *from.GetGroups().front();
  const Fdisk::LdmDgAccess& group = *to.GetGroups().front();
  EXPECT_NE(&group, &source);
  EXPECT_EQ(group.GetGuid(), source.GetGuid());
  EXPECT_EQ(group.GetRecords().size(), source.GetRecords().size());
  ASSERT_EQ(to.GetMissingDisks().size(), 1u);
  std::set<const Fdisk::LdmDisk*> copies;
  for (const auto* list : {&to.GetDisks(), &to.GetMissingDisks()})
    for (const auto& d : *list) copies.insert(d.get());
  ASSERT_EQ(group.GetMembers().size(), 3u);
  for (const Fdisk::LdmDisk* m : group.GetMembers()) {
    EXPECT_TRUE(copies.count(m)) << m->GetName() << " is not the copy's disk";
    EXPECT_EQ(m->GetGroup(), &group);
  }
  ASSERT_NE(group.GetPrimary(), nullptr);
  EXPECT_TRUE(copies.count(group.GetPrimary()));
  std::set<const Fdisk::LdmVblkRecord*> records;
  for (const auto& r : group.GetRecords()) records.insert(&r);
  for (const auto& r : group.GetRecords())
    for (const auto* list : {&r.children, &r.diskSubdisks})
      for (const Fdisk::LdmVblkRecord* link : *list) EXPECT_TRUE(records.count(link)) << r.fields.name;
  // The stand-in of the absent member: the same id, another object.
  ASSERT_EQ(copy.GetDisks().size(), 1u);
  const auto& [missingId, stand] = *copy.GetDisks().begin();
  EXPECT_TRUE(dynamic_cast<Fdisk::DiskMissing*>(stand));
  EXPECT_NE(stand, driver.GetDisks().at(missingId));
  EXPECT_EQ(copy.DiskIdOf(*to.GetMissingDisks().front()), missingId);
  EXPECT_EQ(Describe(copy.GetPortions()), Describe(driver.GetPortions()));

  const std::size_t sourceRecords = source.GetRecords().size();
  Fdisk::LdmDgAccess& edited = *copy.GetLdmComputer().GetGroups().front();
  edited.DeleteVolume(*edited.FindRecord(edited.GetVolumes().front().rid));
  EXPECT_LT(edited.GetRecords().size(), sourceRecords);
  EXPECT_EQ(source.GetRecords().size(), sourceRecords);

  // The first scan stays the initial state: a volume deleted and stored,
  // then scanned again, is gone from the live state only.
  ASSERT_NE(driver.GetInitialLdmComputer(), nullptr);
  Fdisk::LdmDgAccess& live = *driver.GetLdmComputer().GetGroups().front();
  live.DeleteVolume(*live.FindRecord(live.GetVolumes().front().rid));
  ASSERT_TRUE(live.StoreDatabase().IsOk());
  ASSERT_TRUE(driver.ProcessDisks(Manager().GetRawLayer(), LayerBelow()).IsOk());
  EXPECT_EQ(driver.GetLdmComputer().GetGroups().front()->GetVolumes().size(), 4u);
  EXPECT_EQ(driver.GetInitialLdmComputer()->GetGroups().front()->GetVolumes().size(), 5u);
}

// Group lookups by GUID and by a disk's identity, the state of a disk
// determined once, and the admission of a disk after the scan: as before it
// joins its group; with another host GUID in its private header it gets a
// new group of its own; with a damaged private header it is corrupted and
// joins none.
TEST_F(LdmDriverTest, DisksAreAdmittedIntoTheGroupOfTheirIdentity) {
  const auto set = testkit::WriteLdmGroup(EveryKindPlan(false), dir_.path());
  AddImages(set.images);
  Refresh();
  const Fdisk::LdmComputer& scanned = Driver().GetLdmComputer();
  const Fdisk::LdmDgAccess* group = scanned.GetGroups().front().get();
  EXPECT_EQ(scanned.FindGroupByGuid(Fdisk::GuidFromString(set.groupGuid)), group);
  EXPECT_EQ(scanned.FindGroupByGuid(Volumes().at("Volume1").second->GetGroupGuid()), group);
  EXPECT_EQ(scanned.FindGroupByGuid(Fdisk::NewGuid()), nullptr);

  // The state of a disk not yet known is read once.
  Fdisk::LdmComputer computer(scanned);
  testkit::ImageDisk& device = Device(*disks_[1]);
  const Fdisk::ObjectId id1 = LdmDiskNamed(set.disks[1].diskGuid)->GetDiskId();
  Fdisk::LdmDisk fresh(id1, computer.FindDisk(id1)->GetDevice());
  const std::size_t before = device.Image().Transfers().size();
  EXPECT_EQ(computer.GetDiskState(fresh), LdmDiskState::kDynamic);
  const std::size_t read = device.Image().Transfers().size();
  EXPECT_GT(read, before);
  EXPECT_EQ(computer.GetDiskState(fresh), LdmDiskState::kDynamic);
  EXPECT_EQ(device.Image().Transfers().size(), read);

  const std::uint64_t endHead = set.disks[1].privateStart + 2047;
  struct Case {
    const char* what;
    std::function<void()> patch;
    LdmDiskState state;
    bool sameGroup;
  };
  const Case cases[] = {
      {"unchanged", [] {}, LdmDiskState::kDynamic, true},
      // The first character of the host GUID text.
      {"another host", [&] { testkit::PatchLdmImage(set.images[1], endHead, 0x70, 'f', 1); }, LdmDiskState::kDynamic,
       false},
      {"damaged header", [&] { testkit::PatchLdmImage(set.images[1], endHead, 0, 0, 8); }, LdmDiskState::kCorrupted,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.patch();
    Fdisk::LdmComputer admitting(scanned);
    Fdisk::LdmDisk& disk = *admitting.FindDisk(id1);
    const Fdisk::LdmDgAccess* old = admitting.GetGroups().front().get();
    Fdisk::LdmDgAccess* joined = admitting.AddDisk(disk);
    EXPECT_EQ(disk.GetState(), c.state);
    const bool member = std::count(old->GetMembers().begin(), old->GetMembers().end(), &disk) == 1;
    EXPECT_EQ(member, c.sameGroup);
    if (c.state != LdmDiskState::kDynamic) {
      EXPECT_EQ(joined, nullptr);
      EXPECT_EQ(admitting.GetGroups().size(), 1u);
      continue;
    }
    ASSERT_NE(joined, nullptr);
    EXPECT_EQ(disk.GetGroup(), joined);
    EXPECT_EQ(joined == old, c.sameGroup);
    EXPECT_EQ(joined->IsNew(), !c.sameGroup);
    EXPECT_EQ(admitting.GetGroups().size(), c.sameGroup ? 1u : 2u);
    EXPECT_EQ(admitting.GetGroups().front().get(), joined);
    EXPECT_EQ(old->GetMembers().size(), c.sameGroup ? 3u : 2u);
    EXPECT_EQ(old->GetVolumes().size(), 5u);
  }
}

// A private header that fails its check is dumped to the trace, byte for
// byte as the disk holds it, while the sector dump is switched on.
TEST_F(LdmDriverTest, ADamagedPrivateHeaderIsDumpedWhenTheDumpIsOn) {
  const auto set = testkit::WriteLdmGroup(EveryKindPlan(false), dir_.path());
  const std::uint64_t endHead = set.disks[2].privateStart + 2047;
  testkit::PatchLdmImage(set.images[2], endHead, 0, 0, 8);
  const auto head = testkit::ReadBytes(set.images[2], endHead * 512, 16);
  std::string firstRow = "PRIVHEAD\n";
  for (std::uint8_t b : head) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%02X ", b);
    firstRow += hex;
  }
  testkit::TraceRecorder recorder;
  Fdisk::SetLdmSectorDumpForTest(true);
  AddImages(set.images);
  Refresh();
  Fdisk::SetLdmSectorDumpForTest(false);
  std::vector<std::u16string> dumps;
  for (const auto& line : recorder.lines)
    if (line.text.rfind(u"PRIVHEAD\n", 0) == 0) dumps.push_back(line.text);
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_EQ(dumps[0].substr(0, firstRow.size()), std::u16string(firstRow.begin(), firstRow.end()));
}

// A member whose private header could not be read at the scan stood in its
// group as an absent member; once readable and admitted, it takes that
// member's place: one member per disk record, none absent, the group read
// again with every volume whole.
TEST_F(LdmDriverTest, AnAdmittedDiskTakesThePlaceOfItsAbsentMember) {
  const auto set = testkit::WriteLdmGroup(EveryKindPlan(false), dir_.path());
  const std::uint64_t endHead = set.disks[2].privateStart + 2047;
  const auto head = testkit::ReadBytes(set.images[2], endHead * 512, 512);
  testkit::PatchLdmImage(set.images[2], endHead, 0, 0, 8);
  AddImages(set.images);
  Refresh();
  Fdisk::LdmComputer computer(Driver().GetLdmComputer());
  const Fdisk::LdmDgAccess& group = *computer.GetGroups().front();
  ASSERT_EQ(computer.GetMissingDisks().size(), 1u);
  EXPECT_EQ(group.GetMembers().size(), 3u);

  testkit::WriteBytes(set.images[2], endHead * 512, head.data(), head.size());
  Fdisk::LdmDisk* disk = nullptr;
  for (const auto& d : computer.GetDisks())
    if (d->GetState() == LdmDiskState::kCorrupted) disk = d.get();
  ASSERT_NE(disk, nullptr);
  EXPECT_EQ(computer.AddDisk(*disk), &group);
  EXPECT_EQ(disk->GetState(), LdmDiskState::kDynamic);
  EXPECT_TRUE(computer.GetMissingDisks().empty());
  ASSERT_EQ(group.GetMembers().size(), 3u);
  for (const Fdisk::LdmDisk* m : group.GetMembers()) EXPECT_NE(m->GetState(), LdmDiskState::kMissing);
  for (const Fdisk::LdmVolume& v : group.GetVolumes())
    EXPECT_EQ(v.health, LdmHealth::kHealthy) << v.name;
}

// The default group of a first dynamic disk: "VelloranDg0", root, new, a
// lower-case GUID of its own and its one record, the disk-group record.
TEST(LdmComputer, TheDefaultGroup) {
  Fdisk::LdmComputer computer;
  Fdisk::LdmDgAccess& group = computer.CreateDefaultDiskGroup();
  EXPECT_EQ(computer.GetGroups().front().get(), &group);
  EXPECT_EQ(group.GetName(), "VelloranDg0");
  EXPECT_TRUE(group.IsRoot());
  EXPECT_TRUE(group.IsNew());
  EXPECT_EQ(group.GetHostGuid(), "");
  EXPECT_TRUE(std::none_of(group.GetGuid().begin(), group.GetGuid().end(), [](char c) { return std::isupper(c); }));
  EXPECT_EQ(Fdisk::FormatGuid(Fdisk::GuidFromString(group.GetGuid())), Upper(group.GetGuid()));
  EXPECT_EQ(computer.FindGroupByGuid(Fdisk::GuidFromString(group.GetGuid())), &group);
  ASSERT_EQ(group.GetRecords().size(), 1u);
  const Codec::Ldm::Record& r = group.GetRecords().front().fields;
  EXPECT_EQ(r.kind, Codec::Ldm::Kind::kDiskGroup);
  EXPECT_EQ(r.revision, 3);
  EXPECT_EQ(r.rid, 1028u);
  EXPECT_EQ(r.commit_id, 1030u);
  EXPECT_EQ(r.name, "VelloranDg0");
  EXPECT_EQ(r.guid_text, group.GetGuid());
  EXPECT_EQ(r.ncopy1, 0xFFFFFFFFu);
  EXPECT_EQ(r.ncopy2, 0xFFFFFFFFu);
  EXPECT_EQ(group.GetNextRid(), 1029u);
  EXPECT_NE(computer.CreateDefaultDiskGroup().GetGuid(), group.GetGuid());
}

// Disks that lie under a dynamic volume of another driver's layer are that
// volume's: a driver over such a layer takes none of them. A driver's own
// volumes do not count.
TEST_F(LdmDriverTest, DisksUnderAnotherDriversVolumesAreLeftOut) {
  const auto set = testkit::WriteLdmGroup(EveryKindPlan(false), dir_.path());
  AddImages(set.images);
  Refresh();
  Fdisk::PSLdmDriver& driver = Driver();
  Fdisk::PSLdmDriver other;
  ASSERT_TRUE(other.Properties().Set(Fdisk::Keys::kStageID, Fdisk::NamedVars::ULong(stageId_)).IsOk());
  ASSERT_TRUE(other.Properties().Set(Fdisk::Keys::kComputerID, Fdisk::NamedVars::ULong(computer_->GetId())).IsOk());
  for (const auto& d : driver.GetLdmComputer().GetDisks()) {
    EXPECT_TRUE(other.IsDiskUnderLdmPortion(d->GetDiskId(), driver.GetPortions()));
    EXPECT_FALSE(driver.IsDiskUnderLdmPortion(d->GetDiskId(), driver.GetPortions()));
  }
  EXPECT_FALSE(other.IsDiskUnderLdmPortion(0xFFFF, driver.GetPortions()));
  ASSERT_TRUE(other.ProcessDisks(Manager().GetRawLayer(), driver.GetPortions()).IsOk());
  EXPECT_TRUE(other.GetLdmComputer().GetDisks().empty());
  EXPECT_TRUE(other.GetLdmComputer().GetGroups().empty());
}

struct DamageCase {
  const char* name;
  // Patches the image of a one-disk group.
  std::function<void(const testkit::LdmImageSet&)> patch;
  LdmDiskState state;
  bool volumeShown;
};

class LdmDamageTest : public LdmDriverTest, public ::testing::WithParamInterface<DamageCase> {};

// A damaged database is refused (or its record dropped); the disk's own
// partitions then pass up, nothing is read past the private region.
TEST_P(LdmDamageTest, DamagedDatabases) {
  testkit::LdmGroupPlan plan;
  plan.volumes = {{.name = "Volume1", .size = 2048, .plexes = {{.layout = 2, .subdisks = {{0, 0, 2048}}}}}};
  const auto set = testkit::WriteLdmGroup(plan, dir_.path());
  GetParam().patch(set);
  AddImage(set.images[0].string(), 0);
  Refresh();
  // The factory keeps the driver only while a disk holds a database it
  // read; a damaged database marks its engine disk.
  EXPECT_EQ(FactoryDriver() != nullptr, GetParam().state == LdmDiskState::kDynamic);
  ASSERT_EQ(computer_->GetDisks().size(), 1u);
  EXPECT_EQ(computer_->GetDisks().begin()->second->Properties().Get<bool>(Fdisk::Keys::kCorrupted),
            GetParam().state == LdmDiskState::kCorrupted);
  ASSERT_EQ(Driver().GetLdmComputer().GetDisks().size(), 1u);
  const Fdisk::LdmDisk* disk = Driver().GetLdmComputer().GetDisks().front().get();
  EXPECT_EQ(disk->GetState(), GetParam().state);
  EXPECT_EQ(Volumes().count("Volume1"), GetParam().volumeShown ? 1u : 0u);
  if (GetParam().state != LdmDiskState::kDynamic) {
    // The 0x42 partition passes: nothing of the disk vanishes.
    bool found = false;
    for (auto [id, l] : Head<Fdisk::MbrLocation>()) found |= l->GetType() == 0x42;
    EXPECT_TRUE(found);
  }
}

const testkit::LdmDiskLayout& Disk0(const testkit::LdmImageSet& s) { return s.disks[0]; }
// The slot of the volume record (the third record: group, disk, volume).
std::uint64_t VolumeSlotByte(const testkit::LdmImageSet& s) {
  std::uint64_t slot = 4;
  for (int i = 0; i < 2; ++i) slot += s.recordSlots[static_cast<std::size_t>(i)].size() / 128;
  return Disk0(s).configStart * 512 + slot * 128;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LdmDamageTest,
    ::testing::Values(
        DamageCase{"toc_sequence_0",
                   [](const auto& s) {
                     for (std::uint64_t rel : {1, 2, 2045, 2046})
                       testkit::PatchLdmImage(s.images[0], Disk0(s).privateStart + rel, 0x0C, 0, 8);
                   },
                   LdmDiskState::kCorrupted, false},
        DamageCase{"vmdb_inconsistent",
                   [](const auto& s) { testkit::PatchLdmImage(s.images[0], Disk0(s).configStart, 0x10, 2, 2); },
                   LdmDiskState::kDynamic, false},
        DamageCase{"privhead_version_2_10",
                   [](const auto& s) {
                     testkit::PatchLdmImage(s.images[0], Disk0(s).privateStart + 2047, 0x0E, 10, 2);
                   },
                   LdmDiskState::kIncompatible, false},
        DamageCase{"private_length_2_40",
                   [](const auto& s) { testkit::PatchLdmImage(s.images[0], 6, 0x133, 1ULL << 40, 8); },
                   LdmDiskState::kCorrupted, false},
        DamageCase{"private_length_past_limit",
                   [](const auto& s) {
                     for (std::uint64_t at : {std::uint64_t{6}, Disk0(s).privateStart + 2047})
                       testkit::PatchLdmImage(s.images[0], at, 0x133, 70000, 8);
                   },
                   LdmDiskState::kCorrupted, false},
        DamageCase{"vblk_count_all_ones",
                   [](const auto& s) { testkit::PatchLdmImage(s.images[0], Disk0(s).configStart, 0x04, 0xFFFFFFFF, 4); },
                   LdmDiskState::kCorrupted, false},
        DamageCase{"config_area_past_region",
                   [](const auto& s) {
                     for (std::uint64_t rel : {1, 2, 2045, 2046})
                       testkit::PatchLdmImage(s.images[0], Disk0(s).privateStart + rel, 0x24 + 18, 1ULL << 40, 8);
                   },
                   LdmDiskState::kCorrupted, false},
        DamageCase{"fragment_count_past_area",
                   [](const auto& s) {
                     const std::uint64_t at = VolumeSlotByte(s);
                     testkit::PatchLdmImage(s.images[0], at / 512, at % 512 + 0x0E, 0xFFFF, 2);
                   },
                   LdmDiskState::kDynamic, false},
        DamageCase{"data_length_past_buffer",
                   [](const auto& s) {
                     const std::uint64_t at = VolumeSlotByte(s);
                     testkit::PatchLdmImage(s.images[0], at / 512, at % 512 + 0x14, 0xFFFFFFFF, 4);
                   },
                   LdmDiskState::kDynamic, false}),
    [](const auto& info) { return std::string(info.param.name); });

struct FreeCase {
  const char* name;
  std::uint64_t minimum, windowStart, windowLength;
  std::optional<Fdisk::LdmRegion> chosen;
};

class LdmFreeExtentTest : public ::testing::TestWithParam<FreeCase> {};

// Free extents 100 sectors at 1000, 60 at 2000, 60 at 3000 and 500 at 5000.
TEST_P(LdmFreeExtentTest, ChoosesTheSmallestThatFitsElseTheLargest) {
  const std::vector<Fdisk::LdmRegion> free = {{1000, 100}, {2000, 60}, {3000, 60}, {5000, 500}};
  const auto before = free;
  const FreeCase& c = GetParam();
  EXPECT_EQ(Fdisk::ChooseFreeExtent(free, c.minimum, c.windowStart, c.windowLength), c.chosen);
  EXPECT_EQ(free, before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LdmFreeExtentTest,
    ::testing::Values(FreeCase{"smallest_that_fits_first_of_equals", 50, 0, 0, Fdisk::LdmRegion{2000, 60}},
                      FreeCase{"exact_fit", 100, 0, 0, Fdisk::LdmRegion{1000, 100}},
                      FreeCase{"none_fits_gives_largest", 1000, 0, 0, Fdisk::LdmRegion{5000, 500}},
                      FreeCase{"window_clips_the_start", 10, 1050, 1000, Fdisk::LdmRegion{1050, 50}},
                      FreeCase{"window_cuts_into_an_extent", 100, 5100, 0, Fdisk::LdmRegion{5100, 400}},
                      FreeCase{"window_end_clips", 200, 4000, 1100, Fdisk::LdmRegion{5000, 100}},
                      FreeCase{"window_over_no_extent", 1, 1100, 900, std::nullopt},
                      FreeCase{"window_past_every_extent", 1, 9000, 0, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Each member's free space is its public region less its subdisks: with the
// window, a request is met inside it and the disk's list stays whole.
TEST_F(LdmDriverTest, FreeSpaceOfMembers) {
  const auto plan = EveryKindPlan(false);
  const auto set = testkit::WriteLdmGroup(plan, dir_.path());
  AddImages(set.images);
  Refresh();
  std::map<int, std::uint64_t> used;
  for (const auto& v : plan.volumes)
    for (const auto& p : v.plexes)
      for (const auto& sd : p.subdisks) used[sd.disk] += sd.size;
  for (int i = 0; i < plan.disks; ++i) {
    SCOPED_TRACE(i);
    const Fdisk::LdmDisk* disk = LdmDiskNamed(set.disks[static_cast<std::size_t>(i)].diskGuid);
    ASSERT_NE(disk, nullptr);
    EXPECT_EQ(disk->GetTotalFreeSpace(), set.disks[static_cast<std::size_t>(i)].publicLength - used[i]);
    const auto before = disk->GetFreeSpaces();
    ASSERT_FALSE(before.empty());
    const Fdisk::LdmRegion last = before.back();
    const auto inside = disk->FindFreeSpace(1000, last.start + 8, 2000);
    EXPECT_EQ(inside, (Fdisk::LdmRegion{last.start + 8, 2000}));
    EXPECT_EQ(disk->GetFreeSpaces(), before);
    EXPECT_EQ(disk->FindFreeSpaceAt(last.start), last);
    EXPECT_EQ(disk->FindFreeSpaceAt(last.start + 1), std::nullopt);
  }
}

}  // namespace
