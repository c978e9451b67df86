// The LDM driver's volume operations through the partition-scheme manager:
// volumes created and deleted, grown, shrunk, mirrored and given a drive
// hint on the test kit's disk groups, then read back by ldmtool and by our
// own refresh; the sectors a resized volume keeps read the same through its
// volume device. And a disk taken out of its group: its volumes lose what
// lay on it, its record goes and another member becomes the primary.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <tuple>

#include "core/fdisk/ver2c/ldm/ldm_simple_disk.h"
#include "core/fdisk/ver2c/ldm/ldm_win_api.h"
#include "core/fdisk/ver2c/ldm/tests/ldm_group_fixture.h"
#include "core/fdisk/ver2c/ldm/tests/ldm_windows_fixture.h"
#include "core/platform/system/service_control.h"
#include "testing/fake_windows_ways.h"
#include "testing/images.h"
#include "testing/raid_reference.h"
#include "messages/core_fdisk.h"
#include "messages/core_fdisk_ver2c_devicemapper.h"
#include "messages/core_fdisk_ver2c_ldm.h"

namespace ldm_volume_ops_test {

using Fdisk::LdmOpRequest;
using Fdisk::LdmVblkRecord;
using Fdisk::LdmVolumeKind;
using Fdisk::NamedVars::Bag;
using Fdisk::NamedVars::ULong;
using K = LdmVolumeKind;

testkit::LdmSubdiskPlan Sd(int disk, std::uint64_t start, std::uint64_t size, std::uint64_t volOffset = 0,
                           int column = -1) {
  return {disk, start, size, volOffset, column};
}

// The driver's error as the manager passes it on: the cause of its own.
Common::MessageId CauseOf(const Common::Error& e) {
  if (e.IsOk()) return 0;
  return e.Head()->cause ? e.Head()->cause->messageId : e.GetCode();
}

// A subdisk as the tables list it.
struct Sub {
  std::string name;
  std::uint64_t size, volOffset, column;
  auto operator<=>(const Sub&) const = default;
};

class LdmVolumeOpsTest : public ldmtest::LdmGroupTest {
 protected:
  LdmVblkRecord* Volume(const std::string& name) {
    for (auto& r : Group().EditRecords())
      if (r.fields.kind == Codec::Ldm::Kind::kVolume && r.fields.name == name) return &r;
    return nullptr;
  }
  // Subdisks of the volume's first plex (or of plex `plex`).
  std::set<Sub> Subdisks(const std::string& volume, std::size_t plex = 0) {
    std::set<Sub> out;
    for (const LdmVblkRecord* sd : Volume(volume)->children.at(plex)->children)
      out.insert({sd->fields.name, sd->fields.size, sd->fields.vol_offset, sd->fields.column});
    return out;
  }
  // Loads the group with image i at USB address (1, 0, i), where an error
  // region can name it.
  void LoadAddressed(const testkit::LdmGroupPlan& plan) {
    set_ = testkit::WriteLdmGroup(plan, dir_.path());
    for (std::uint32_t i = 0; i < set_.images.size(); ++i) {
      testkit::FakeClassicDisk& disk = AddImage(set_.images[i].string(), i);
      disk.address = {Fdisk::HDInterfaceType::Usb, 1, 0, i};
      devices_.push_back(&EngineTest::Device(disk));
    }
    Refresh();
  }
  // Every sector of `op` on the volume's sectors [first, first + count) of
  // image `disk` fails from the next refresh on.
  void FailSectors(std::uint32_t disk, int op, std::uint64_t first, std::uint64_t count) {
    computer_->AddErrorRegion({Fdisk::HDInterfaceType::Usb, 1, 0, disk},
                              {op, set_.disks[disk].publicStart + first, count, 0, 0, 0});
  }
  std::string CreateRaid5OnNoise(bool real);
  void ExpectReadsAsReferenceWithoutColumn1(const std::string& name);
  Fdisk::ObjectId PortionOf(const std::string& name) {
    for (auto [id, l] : Head<Fdisk::LdmLocation>())
      if (l->GetName() == name) return id;
    throw std::runtime_error("no volume portion " + name);
  }
  Fdisk::ObjectId AFreePortion() {
    for (auto& [id, portion] : Manager().GetHeadLayer())
      if (portion.IsFree() && portion.GetDriverId() == Driver().GetId()) return id;
    throw std::runtime_error("no free LDM portion");
  }
  Fdisk::DM::LdmSimpleDisk& Device(const std::string& name) {
    for (auto [id, l] : Head<Fdisk::LdmLocation>())
      if (l->GetName() == name) return dynamic_cast<Fdisk::DM::LdmSimpleDisk&>(*l->GetSimpleDisk());
    throw std::runtime_error("no volume " + name);
  }
  std::vector<std::uint8_t> ReadVolume(const std::string& name, std::uint64_t sectors) {
    std::vector<std::uint8_t> back(sectors * 512);
    EXPECT_TRUE(Device(name).IoOp(Fdisk::kIoRead, 0, back.data(), sectors).IsOk());
    return back;
  }
  // Fills the volume with noise through its device and returns it.
  std::vector<std::uint8_t> FillVolume(const std::string& name, std::uint32_t seed) {
    const std::uint64_t sectors = Device(name).SectorCount();
    auto data = testkit::NoiseBytes(sectors * 512, seed);
    auto copy = data;
    EXPECT_TRUE(Device(name).IoOp(Fdisk::kIoWrite, 0, copy.data(), sectors).IsOk());
    return data;
  }
  // An "OpRequest" element: the LDM disk of image `disk` by its object id.
  LdmOpRequest Req(std::size_t disk, std::uint64_t size = 0, std::uint64_t plex = 0) {
    return {.rid = Member(disk).GetDiskId(), .size = size, .reserved = plex};
  }
  Bag Change(const std::string& volume) {
    Bag b;
    const ULong id(PortionOf(volume));
    EXPECT_TRUE(b.Set(Fdisk::Keys::kPortionID, id).IsOk());
    EXPECT_TRUE(b.Set(Fdisk::Keys::kPortionBareName, id).IsOk());
    EXPECT_TRUE(b.Set(Fdisk::Keys::kRealOperation, true).IsOk());
    return b;
  }
  // What a store may write on each member (see DatabaseBytes).
  std::vector<std::vector<std::uint8_t>> Databases() {
    std::vector<std::vector<std::uint8_t>> out;
    for (std::size_t i = 0; i < set_.images.size(); ++i) out.push_back(ldmtest::DatabaseBytes(set_.images[i], set_.disks[i]));
    return out;
  }
  nlohmann::json ToolVolume(const std::string& name) {
    return testkit::LdmTool(set_.images).Show({"volume", set_.groupGuid, name});
  }
  // The sizes of ldmtool's partitions of a volume.
  std::multiset<std::uint64_t> ToolPartitionSizes(const std::string& name) {
    const testkit::LdmTool tool(set_.images);
    std::multiset<std::uint64_t> out;
    const auto volume = ToolVolume(name);
    for (const auto& part : volume["partitions"])
      out.insert(tool.Show({"partition", set_.groupGuid, part.get<std::string>()})["size"].get<std::uint64_t>());
    return out;
  }
  // The bytes of each partition ldmtool places for a volume, read from the
  // images where it places them.
  std::vector<std::vector<std::uint8_t>> ToolPartitionBytes(const std::string& name) {
    const testkit::LdmTool tool(set_.images);
    std::map<std::string, std::size_t> imageOfDisk;
    std::map<std::string, std::uint64_t> dataStart;
    const auto group = tool.Show({"diskgroup", set_.groupGuid});
    for (const auto& d : group["disks"]) {
      const auto disk = tool.Show({"disk", set_.groupGuid, d.get<std::string>()});
      dataStart[d] = disk["data-start"].get<std::uint64_t>();
      for (std::size_t i = 0; i < set_.disks.size(); ++i)
        if (Upper(set_.disks[i].diskGuid) == Upper(disk["guid"].get<std::string>())) imageOfDisk[d] = i;
    }
    std::vector<std::vector<std::uint8_t>> out;
    const auto volume = ToolVolume(name);
    for (const auto& part : volume["partitions"]) {
      const auto p = tool.Show({"partition", set_.groupGuid, part.get<std::string>()});
      const std::string disk = p["disk"];
      EXPECT_TRUE(imageOfDisk.count(disk)) << p;
      if (!imageOfDisk.count(disk)) continue;
      out.push_back(testkit::ReadBytes(set_.images[imageOfDisk[disk]],
                                       (dataStart[disk] + p["start"].get<std::uint64_t>()) * 512,
                                       p["size"].get<std::uint64_t>() * 512));
    }
    return out;
  }
  // Every sector of `data` lies `copies` times in the partitions ldmtool
  // places for the volume, each partition a run of the volume's sectors:
  // each plex of a mirror is a whole copy. (ldmtool gives no volume
  // offsets; with noise data each run matches at one place only.)
  void ExpectEveryCopyHolds(const std::string& name, const std::vector<std::uint8_t>& data, std::size_t copies) {
    const std::size_t sectors = data.size() / 512;
    std::vector<std::size_t> held(sectors, 0);
    for (const auto& bytes : ToolPartitionBytes(name)) {
      const std::size_t n = bytes.size() / 512;
      bool found = false;
      for (std::size_t at = 0; !found && n <= sectors && at <= sectors - n; ++at) {
        if (!std::equal(bytes.begin(), bytes.end(), data.begin() + static_cast<std::ptrdiff_t>(at * 512))) continue;
        found = true;
        for (std::size_t i = at; i < at + n; ++i) ++held[i];
      }
      EXPECT_TRUE(found) << "a partition of " << n << " sectors holds no run of the volume";
    }
    EXPECT_EQ(std::count(held.begin(), held.end(), copies), static_cast<std::ptrdiff_t>(sectors));
  }
  static std::string Upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }
};

// Every layout made through the driver with "RealOperation" set and stored
// (ldmtool lists it with its type and size; our refresh reads its kind),
// then deleted through the driver: ldmtool lists nothing and the extents are
// free again. Without "RealOperation" neither reaches the disks.
TEST_F(LdmVolumeOpsTest, CreateAndDeleteThroughTheDriver) {
  struct Case {
    LdmVolumeKind kind;
    std::uint64_t size;
    std::vector<std::size_t> disks;
    std::vector<std::uint64_t> sizes;
    const char* ldmtoolType;
    std::uint64_t stored;
  };
  const std::vector<Case> cases{
      {K::kSimple, 10000, {0}, {}, "simple", 10000},
      {K::kSpanned, 10000, {0, 1}, {5000, 6000}, "spanned", 10000},
      {K::kStriped, 100000, {0, 1, 2}, {}, "striped", 99840},
      {K::kMirrored, 10000, {0, 1}, {}, "mirrored", 10000},
      {K::kRaid5, 100000, {0, 1, 2, 3}, {}, "RAID5", 99840},
      {K::kStripeSetWithParity, 100000, {0, 1, 2}, {}, "RAID5", 99840},
      {K::kRaid01, 100000, {0, 1, 2, 3}, {}, nullptr, 99840},
  };
  testkit::LdmGroupPlan plan;
  plan.disks = 4;
  plan.diskSectors = 110000;
  Load(plan);
  std::vector<std::uint64_t> emptyFree;
  for (std::size_t i = 0; i < 4; ++i) emptyFree.push_back(Member(i).GetTotalFreeSpace());
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    Bag b;
    ASSERT_TRUE(b.Set(Fdisk::Keys::kPortionID, ULong(AFreePortion())).IsOk());
    ASSERT_TRUE(b.Set(Fdisk::Keys::kVolumeType, c.kind).IsOk());
    ASSERT_TRUE(b.Set(Fdisk::Keys::kVolumeSize, c.size).IsOk());
    Fdisk::LdmOpRequestQueue queue;
    for (std::size_t i = 0; i < c.disks.size(); ++i) queue.push_back(Req(c.disks[i], i < c.sizes.size() ? c.sizes[i] : 0));
    ASSERT_TRUE(b.Set(Fdisk::Keys::kOpRequest, queue).IsOk());

    // Without RealOperation the volume is made in memory only: no sector a
    // store writes changes.
    const auto images = Databases();
    const Common::Result dry = Manager().CreatePortion(b);
    ASSERT_TRUE(dry.IsOk()) << std::hex << CauseOf(dry.error);
    ASSERT_EQ(Group().GetVolumes().size(), 1u);
    const std::string name = Group().GetVolumes().front().name;
    Bag dryDelete;
    ASSERT_TRUE(dryDelete.Set(Fdisk::Keys::kPortionID, ULong(PortionOf(name))).IsOk());
    ASSERT_TRUE(Manager().DeletePortion(dryDelete).IsOk());
    EXPECT_TRUE(Group().GetVolumes().empty());
    EXPECT_TRUE(Databases() == images) << "an operation without RealOperation wrote the disks";

    ASSERT_TRUE(b.Set(Fdisk::Keys::kRealOperation, true).IsOk());
    const Common::Result made = Manager().CreatePortion(b);
    ASSERT_TRUE(made.IsOk()) << std::hex << CauseOf(made.error);
    const LdmVblkRecord* volume = Group().FindVolumeByIdentity(static_cast<std::uint64_t>(made.value));
    ASSERT_NE(volume, nullptr);
    EXPECT_EQ(volume->fields.vol_size, c.stored);
    if (c.ldmtoolType) {
      const auto v = ToolVolume(name);
      EXPECT_EQ(v["type"], c.ldmtoolType);
      EXPECT_EQ(v["size"].get<std::uint64_t>(), c.stored);
    }
    Refresh();
    ASSERT_EQ(Group().GetVolumes().size(), 1u);
    EXPECT_EQ(Group().GetVolumes().front().kind, c.kind == K::kStripeSetWithParity ? K::kRaid5 : c.kind);

    Bag del;
    ASSERT_TRUE(del.Set(Fdisk::Keys::kPortionID, ULong(PortionOf(name))).IsOk());
    ASSERT_TRUE(del.Set(Fdisk::Keys::kRealOperation, true).IsOk());
    const Common::Error deleted = Manager().DeletePortion(del);
    ASSERT_TRUE(deleted.IsOk()) << std::hex << CauseOf(deleted);
    EXPECT_TRUE(LdmToolVolumes().empty());
    Refresh();
    EXPECT_TRUE(Group().GetVolumes().empty());
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(Member(i).GetTotalFreeSpace(), emptyFree[i]) << i;
  }
}

// Requests the driver refuses before anything changes.
TEST_F(LdmVolumeOpsTest, CreateRefusesBadRequestsUnchanged) {
  testkit::LdmGroupPlan plan;
  plan.disks = 2;
  Load(plan);
  const auto images = Databases();
  const auto before = Dump();
  Bag base;
  ASSERT_TRUE(base.Set(Fdisk::Keys::kPortionID, ULong(AFreePortion())).IsOk());
  ASSERT_TRUE(base.Set(Fdisk::Keys::kRealOperation, true).IsOk());
  ASSERT_TRUE(base.Set(Fdisk::Keys::kVolumeType, K::kSimple).IsOk());
  struct Case {
    const char* name;
    std::function<void(Bag&)> edit;
    Common::MessageId id;
  } const cases[] = {
      {"no size", [](Bag&) {}, Msg::Id::PsVariableNotFound},
      {"unknown disk",
       [](Bag& b) {
         static_cast<void>(b.Set(Fdisk::Keys::kVolumeSize, std::uint64_t{1000}));
         static_cast<void>(b.Set(Fdisk::Keys::kOpRequest, Fdisk::LdmOpRequestQueue{{.rid = 0xFFFF}}));
       },
       Msg::Id::PsDiskNotFound},
      {"more than the disk holds",
       [&](Bag& b) {
         static_cast<void>(b.Set(Fdisk::Keys::kVolumeSize, std::uint64_t{1} << 30));
         static_cast<void>(b.Set(Fdisk::Keys::kOpRequest, Fdisk::LdmOpRequestQueue{Req(0)}));
       },
       Msg::Id::LdmNotEnoughSpace},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bag b = base;
    c.edit(b);
    EXPECT_EQ(CauseOf(Manager().CreatePortion(b).error), c.id);
    EXPECT_EQ(Dump(), before);
  }
  EXPECT_TRUE(Databases() == images);
}

testkit::LdmGroupPlan Plan(int disks, std::vector<testkit::LdmVolumePlan> volumes) {
  testkit::LdmGroupPlan p;
  p.disks = disks;
  p.volumes = std::move(volumes);
  return p;
}

struct ResizeCase {
  const char* name;
  testkit::LdmGroupPlan plan;
  std::uint64_t newSize;
  std::vector<std::size_t> disks;  // the "OpRequest" of a growth
  bool windowsLdm;
  // Per element of the request: the sectors offered and the plex meant
  // (mirrors only).
  std::vector<std::pair<std::uint64_t, std::uint64_t>> sizesAndPlexes;
  Common::MessageId id;
  std::set<Sub> subdisks;  // the first plex's, after success
  bool ldmtoolReads = true;  // ldmtool does not read RAID 0+1 volumes
};
void PrintTo(const ResizeCase& c, std::ostream* out) { *out << c.name; }

class LdmResizeTest : public LdmVolumeOpsTest, public ::testing::WithParamInterface<ResizeCase> {};

// Volume V grown or shrunk through the driver, stored and read again: its
// subdisks as the case lists them, its size for ldmtool, and the sectors it
// keeps unchanged through its device. A refused change leaves the records
// and the disks as they were.
TEST_P(LdmResizeTest, ResizesTheVolume) {
  const ResizeCase& c = GetParam();
  Load(c.plan);
  const std::uint64_t oldSize = Volume("V")->fields.vol_size;
  const std::uint64_t lastRid = Volume("V")->children.front()->children.back()->fields.rid;
  const auto data = FillVolume("V", 7);
  const auto before = Dump();
  const auto images = Databases();
  Bag b = Change("V");
  ASSERT_TRUE(b.Set(Fdisk::Keys::kVolumeSize, c.newSize).IsOk());
  ASSERT_TRUE(b.Set(Fdisk::Keys::kWindowsLdm, c.windowsLdm).IsOk());
  Fdisk::LdmOpRequestQueue queue;
  for (std::size_t i = 0; i < c.disks.size(); ++i) {
    const auto [size, plex] = i < c.sizesAndPlexes.size() ? c.sizesAndPlexes[i] : std::pair<std::uint64_t, std::uint64_t>{};
    queue.push_back(Req(c.disks[i], size, plex));
  }
  ASSERT_TRUE(b.Set(Fdisk::Keys::kOpRequest, queue).IsOk());
  EXPECT_EQ(CauseOf(Manager().ChangePortion(b)), c.id);
  if (c.id != 0) {
    EXPECT_EQ(Dump(), before);
    EXPECT_TRUE(Databases() == images);
    return;
  }
  Refresh();
  EXPECT_EQ(Subdisks("V"), c.subdisks);
  EXPECT_EQ(Volume("V")->fields.vol_size, c.newSize);
  // A subdisk extended in place is a new extent under a new RID.
  if (c.subdisks.size() == 1) EXPECT_NE(Volume("V")->children.front()->children.front()->fields.rid, lastRid);
  if (c.ldmtoolReads) EXPECT_EQ(ToolVolume("V")["size"].get<std::uint64_t>(), c.newSize);
  const std::uint64_t kept = std::min(oldSize, c.newSize);
  const auto back = ReadVolume("V", kept);
  EXPECT_TRUE(std::equal(back.begin(), back.end(), data.begin())) << "a kept sector changed";
}

const testkit::LdmGroupPlan kBehind1500 =
    Plan(1, {{.name = "V", .size = 1000, .plexes = {{.subdisks = {Sd(0, 0, 1000)}}}},
             {.name = "Block", .size = 500, .plexes = {{.subdisks = {Sd(0, 2500, 500)}}}}});
const testkit::LdmGroupPlan kBehind600 =
    Plan(1, {{.name = "V", .size = 1000, .plexes = {{.subdisks = {Sd(0, 0, 1000)}}}},
             {.name = "Block", .size = 400, .plexes = {{.subdisks = {Sd(0, 1600, 400)}}}}});
testkit::LdmGroupPlan Raid5(std::uint64_t stripe, std::uint64_t column) {
  return Plan(3, {{.name = "V", .typeText = "raid5", .type = 4, .size = 2 * column,
                   .plexes = {{.layout = 3, .stripe = stripe, .columns = 3,
                               .subdisks = {Sd(0, 0, column, 0, 0), Sd(1, 0, column, 0, 1), Sd(2, 0, column, 0, 2)}}}}});
}

INSTANTIATE_TEST_SUITE_P(
    Grow, LdmResizeTest,
    ::testing::Values(
        ResizeCase{"InPlace", kBehind1500, 2000, {0}, false, {}, 0, {{"Disk1-01", 2000, 0, 0}}},
        ResizeCase{"InPlaceAndANewSubdisk", kBehind600, 2000, {0}, false, {}, 0,
                   {{"Disk1-01", 1600, 0, 0}, {"Disk1-03", 400, 1600, 0}}},
        // With the dynamic-disk service named, existing extents stay: a
        // simple volume without leave to take another subdisk is refused.
        ResizeCase{"NeverInPlaceSimple", kBehind1500, 2000, {0}, true, {}, Msg::Id::LdmNotEnoughSpace, {}},
        // ceil(3001 / 2) - 1000 = 501 per column with a stripe of one
        // sector; with stripes of 8 the columns end on whole stripes (1504),
        // so that every sector of the new size has its place and parity.
        ResizeCase{"Raid5", Raid5(1, 1000), 3001, {0, 1, 2}, false, {}, 0,
                   {{"Disk1-01", 1501, 0, 0}, {"Disk2-02", 1501, 0, 1}, {"Disk3-03", 1501, 0, 2}}},
        ResizeCase{"Raid5WholeStripes", Raid5(8, 1000), 3001, {0, 1, 2}, false, {}, 0,
                   {{"Disk1-01", 1504, 0, 0}, {"Disk2-02", 1504, 0, 1}, {"Disk3-03", 1504, 0, 2}}},
        // Each plex grows on the disks meant for it, as new subdisks after
        // its end.
        ResizeCase{"Mirror",
                   Plan(2, {{.name = "V", .size = 1000,
                             .plexes = {{.subdisks = {Sd(0, 0, 1000)}}, {.subdisks = {Sd(1, 0, 1000)}}}}}),
                   1500, {0, 1}, false, {{500, 1}, {500, 2}}, 0, {{"Disk1-01", 1000, 0, 0}, {"Disk1-02", 500, 1000, 0}}},
        ResizeCase{"Raid01",
                   Plan(4, {{.name = "V", .size = 2048,
                             .plexes = {{.layout = 1, .stripe = 128, .columns = 2,
                                         .subdisks = {Sd(0, 0, 1024, 0, 0), Sd(1, 0, 1024, 0, 1)}},
                                        {.layout = 1, .stripe = 128, .columns = 2,
                                         .subdisks = {Sd(2, 0, 1024, 0, 0), Sd(3, 0, 1024, 0, 1)}}}}}),
                   4096, {0, 1, 2, 3}, false, {}, 0, {{"Disk1-01", 2048, 0, 0}, {"Disk2-02", 2048, 0, 1}}, false},
        ResizeCase{"StripedWithoutAColumnsDisk",
                   Plan(2, {{.name = "V", .size = 2048,
                             .plexes = {{.layout = 1, .stripe = 128, .columns = 2,
                                         .subdisks = {Sd(0, 0, 1024, 0, 0), Sd(1, 0, 1024, 0, 1)}}}}}),
                   4096, {0}, false, {}, Msg::Id::LdmTooFewDisks, {}}),
    [](const ::testing::TestParamInfo<ResizeCase>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Shrink, LdmResizeTest,
    ::testing::Values(
        ResizeCase{"Spanned",
                   Plan(2, {{.name = "V", .size = 200, .plexes = {{.subdisks = {Sd(0, 0, 100, 0), Sd(1, 0, 100, 100)}}}}}),
                   150, {}, false, {}, 0, {{"Disk1-01", 100, 0, 0}, {"Disk2-02", 50, 100, 0}}},
        // 1000 sectors are four rows of two 128-sector data stripes: 512 per column.
        ResizeCase{"Raid5", Raid5(128, 1024), 1000, {}, false, {}, 0,
                   {{"Disk1-01", 512, 0, 0}, {"Disk2-02", 512, 0, 1}, {"Disk3-03", 512, 0, 2}}}),
    [](const ::testing::TestParamInfo<ResizeCase>& info) { return std::string(info.param.name); });

struct GrowBackCase {
  const char* name;
  int disks;
  bool ldmtoolReads;  // ldmtool does not read RAID 0+1 volumes
};
void PrintTo(const GrowBackCase& c, std::ostream* out) { *out << c.name; }

class LdmGrowBackTest : public LdmVolumeOpsTest, public ::testing::WithParamInterface<GrowBackCase> {};

// A striped volume shrunk to 1000 sectors keeps whole-stripe columns of
// 512 (stored size 1000); grown back to 2048 every column ends at 1024,
// counted from its real end and not from the stored size, and ldmtool reads
// the size; the kept sectors read the same. RAID 0+1 grows each plex alike.
TEST_P(LdmGrowBackTest, GrowAfterShrinkStartsFromTheColumnsRealEnd) {
  const GrowBackCase& c = GetParam();
  std::vector<testkit::LdmPlexPlan> plexes;
  for (int d = 0; d < c.disks; d += 2)
    plexes.push_back({.layout = 1, .stripe = 128, .columns = 2,
                      .subdisks = {Sd(d, 0, 1024, 0, 0), Sd(d + 1, 0, 1024, 0, 1)}});
  Load(Plan(c.disks, {{.name = "V", .size = 2048, .plexes = plexes}}));
  const auto data = FillVolume("V", 11);
  Bag shrink = Change("V");
  ASSERT_TRUE(shrink.Set(Fdisk::Keys::kVolumeSize, std::uint64_t{1000}).IsOk());
  const Common::Error shrunk = Manager().ChangePortion(shrink);
  ASSERT_TRUE(shrunk.IsOk()) << std::hex << CauseOf(shrunk);
  Bag grow = Change("V");
  ASSERT_TRUE(grow.Set(Fdisk::Keys::kVolumeSize, std::uint64_t{2048}).IsOk());
  Fdisk::LdmOpRequestQueue queue;
  for (int d = 0; d < c.disks; ++d) queue.push_back(Req(static_cast<std::size_t>(d)));
  ASSERT_TRUE(grow.Set(Fdisk::Keys::kOpRequest, queue).IsOk());
  const Common::Error grown = Manager().ChangePortion(grow);
  ASSERT_TRUE(grown.IsOk()) << std::hex << CauseOf(grown);

  Refresh();
  EXPECT_EQ(Volume("V")->fields.vol_size, 2048u);
  for (const LdmVblkRecord* plex : Volume("V")->children) {
    std::map<std::uint64_t, std::uint64_t> columnEnds;
    for (const LdmVblkRecord* sd : plex->children)
      columnEnds[sd->fields.column] = std::max(columnEnds[sd->fields.column], sd->fields.vol_offset + sd->fields.size);
    EXPECT_EQ(columnEnds, (std::map<std::uint64_t, std::uint64_t>{{0, 1024}, {1, 1024}})) << plex->fields.name;
  }
  if (c.ldmtoolReads) {
    EXPECT_EQ(ToolVolume("V")["size"].get<std::uint64_t>(), 2048u);
    EXPECT_EQ(ToolPartitionSizes("V"), (std::multiset<std::uint64_t>{1024, 1024}));
  }
  const auto back = ReadVolume("V", 1000);
  EXPECT_TRUE(std::equal(back.begin(), back.end(), data.begin())) << "a kept sector changed";
}

INSTANTIATE_TEST_SUITE_P(Striped, LdmGrowBackTest,
                         ::testing::Values(GrowBackCase{"Striped", 2, true}, GrowBackCase{"Raid01", 4, false}),
                         [](const ::testing::TestParamInfo<GrowBackCase>& info) { return std::string(info.param.name); });

// A RAID-5 volume grows into free space that held noise: after the growth
// every row of its columns, the added ones included, XORs to zero on the
// images (data and parity agree), so that a column lost later is rebuilt
// from the right bytes; the kept sectors read the same. A growth without
// RealOperation, which could not write that parity, is refused unchanged.
TEST_F(LdmVolumeOpsTest, AGrownRaid5VolumeHasParityInEveryRow) {
  Load(Raid5(8, 1000));
  for (std::size_t i = 0; i < 3; ++i) {
    const auto noise = testkit::NoiseBytes(1024 * 512, 20 + static_cast<std::uint32_t>(i));
    testkit::WriteBytes(set_.images[i], (set_.disks[i].publicStart + 1000) * 512, noise.data(), noise.size());
  }
  const auto data = FillVolume("V", 7);
  Fdisk::LdmOpRequestQueue queue{Req(0), Req(1), Req(2)};

  const auto before = Dump();
  const auto images = Databases();
  Bag dry = Change("V");
  ASSERT_TRUE(dry.Set(Fdisk::Keys::kRealOperation, false).IsOk());
  ASSERT_TRUE(dry.Set(Fdisk::Keys::kVolumeSize, std::uint64_t{3001}).IsOk());
  ASSERT_TRUE(dry.Set(Fdisk::Keys::kOpRequest, queue).IsOk());
  EXPECT_EQ(CauseOf(Manager().ChangePortion(dry)), Msg::Id::LdmWrongParameters);
  EXPECT_EQ(Dump(), before);
  EXPECT_TRUE(Databases() == images);

  Bag b = Change("V");
  ASSERT_TRUE(b.Set(Fdisk::Keys::kVolumeSize, std::uint64_t{3001}).IsOk());
  ASSERT_TRUE(b.Set(Fdisk::Keys::kOpRequest, queue).IsOk());
  const Common::Error e = Manager().ChangePortion(b);
  ASSERT_TRUE(e.IsOk()) << std::hex << CauseOf(e);
  Refresh();
  // Each column as the images hold it, in volume-offset order.
  std::vector<std::vector<std::uint8_t>> columns(3);
  std::vector<LdmVblkRecord*> subdisks = Volume("V")->children.front()->children;
  std::sort(subdisks.begin(), subdisks.end(), [](const LdmVblkRecord* a, const LdmVblkRecord* b) {
    return a->fields.vol_offset < b->fields.vol_offset;
  });
  for (const LdmVblkRecord* sd : subdisks) {
    const std::size_t disk = IndexOf(*Group().FindDiskByRid(sd->fields.disk_rid));
    const auto bytes = testkit::ReadBytes(set_.images[disk], (set_.disks[disk].publicStart + sd->fields.start) * 512,
                                          sd->fields.size * 512);
    auto& column = columns.at(sd->fields.column);
    column.insert(column.end(), bytes.begin(), bytes.end());
  }
  ASSERT_EQ(columns[0].size(), 1504u * 512);
  for (std::size_t c = 1; c < 3; ++c) ASSERT_EQ(columns[c].size(), columns[0].size());
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < columns[0].size(); ++i) wrong += (columns[0][i] ^ columns[1][i] ^ columns[2][i]) != 0;
  EXPECT_EQ(wrong, 0u) << "bytes whose row parity does not match";
  const auto back = ReadVolume("V", 2000);
  EXPECT_TRUE(std::equal(back.begin(), back.end(), data.begin())) << "a kept sector changed";
}

// The volume's first plex as the reference layout reads it: per column
// its subdisks' sectors on the images, in volume-offset order.
std::vector<testkit::RaidColumn> ReferenceColumns(const LdmVblkRecord& volume, const Fdisk::LdmDgAccess& group,
                                                  const testkit::LdmImageSet& set,
                                                  const std::function<std::size_t(const Fdisk::LdmDisk&)>& indexOf) {
  const LdmVblkRecord& plex = *volume.children.front();
  std::vector<const LdmVblkRecord*> subdisks(plex.children.begin(), plex.children.end());
  std::sort(subdisks.begin(), subdisks.end(), [](const LdmVblkRecord* a, const LdmVblkRecord* b) {
    return a->fields.vol_offset < b->fields.vol_offset;
  });
  std::vector<testkit::RaidColumn> columns(plex.fields.columns);
  for (const LdmVblkRecord* sd : subdisks) {
    const std::size_t disk = indexOf(*group.FindDiskByRid(sd->fields.disk_rid));
    columns.at(sd->fields.column)
        .push_back({set.images[disk], set.disks[disk].publicStart + sd->fields.start, sd->fields.size});
  }
  return columns;
}

// Creates a RAID-5 volume of 4000 sectors over three disks whose free
// space holds noise, for real or in memory only; returns its name.
std::string LdmVolumeOpsTest::CreateRaid5OnNoise(bool real) {
  testkit::LdmGroupPlan plan;
  plan.disks = 3;
  LoadAddressed(plan);
  for (std::size_t i = 0; i < 3; ++i) {
    const auto noise = testkit::NoiseBytes(4096 * 512, 40 + static_cast<std::uint32_t>(i));
    testkit::WriteBytes(set_.images[i], set_.disks[i].publicStart * 512, noise.data(), noise.size());
  }
  Bag b;
  EXPECT_TRUE(b.Set(Fdisk::Keys::kPortionID, ULong(AFreePortion())).IsOk());
  EXPECT_TRUE(b.Set(Fdisk::Keys::kRealOperation, real).IsOk());
  EXPECT_TRUE(b.Set(Fdisk::Keys::kVolumeType, K::kRaid5).IsOk());
  EXPECT_TRUE(b.Set(Fdisk::Keys::kVolumeSize, std::uint64_t{4000}).IsOk());
  EXPECT_TRUE(b.Set(Fdisk::Keys::kOpRequest, Fdisk::LdmOpRequestQueue{Req(0), Req(1), Req(2)}).IsOk());
  const Common::Result made = Manager().CreatePortion(b);
  EXPECT_TRUE(made.IsOk()) << std::hex << CauseOf(made.error);
  if (real) Refresh();
  EXPECT_EQ(Group().GetVolumes().size(), 1u);
  return Group().GetVolumes().empty() ? std::string() : Group().GetVolumes().front().name;
}

// With the disk of column 1 failing every read, the RAID-5 volume `name`
// still reads what the reference layout reads from its columns.
void LdmVolumeOpsTest::ExpectReadsAsReferenceWithoutColumn1(const std::string& name) {
  const LdmVblkRecord& volume = *Volume(name);
  const LdmVblkRecord& plex = *volume.children.front();
  ASSERT_EQ(plex.fields.columns, 3u);
  const std::uint64_t sectors = volume.fields.vol_size;
  const auto columns = ReferenceColumns(volume, Group(), set_, [&](const Fdisk::LdmDisk& d) { return IndexOf(d); });
  const auto joined = dir_ / "raid5.joined";
  // An LDM RAID-5 plex rotates its parity as md's left-symmetric layout.
  testkit::RaidReference({"raid5", testkit::MdLayoutName(1), plex.fields.stripe_size})
      .Join(joined, sectors, columns);
  const auto expected = testkit::ReadFile(joined);
  const LdmVblkRecord* lost = nullptr;
  for (const LdmVblkRecord* sd : plex.children)
    if (sd->fields.column == 1) lost = sd;
  ASSERT_NE(lost, nullptr);
  FailSectors(static_cast<std::uint32_t>(IndexOf(*Group().FindDiskByRid(lost->fields.disk_rid))), Fdisk::kIoRead,
              lost->fields.start, lost->fields.size);
  Refresh();
  EXPECT_TRUE(ReadVolume(name, sectors) == expected) << "a row rebuilt from a parity never written";
}

// A RAID-5 volume created for real over free space that held noise gets the
// parity of every row written before it is stored.
TEST_F(LdmVolumeOpsTest, ACreatedRaid5VolumeHasParityInEveryRow) {
  const std::string name = CreateRaid5OnNoise(true);
  ExpectReadsAsReferenceWithoutColumn1(name);
}

// A RAID-5 volume created in memory only reaches the disks with the next
// real store, here that of an unrelated simple volume: that store writes its
// parity first.
TEST_F(LdmVolumeOpsTest, ARaid5VolumeKeptInMemoryGetsItsParityWithTheNextStore) {
  const std::string name = CreateRaid5OnNoise(false);
  Bag b;
  ASSERT_TRUE(b.Set(Fdisk::Keys::kPortionID, ULong(AFreePortion())).IsOk());
  ASSERT_TRUE(b.Set(Fdisk::Keys::kRealOperation, true).IsOk());
  ASSERT_TRUE(b.Set(Fdisk::Keys::kVolumeType, K::kSimple).IsOk());
  ASSERT_TRUE(b.Set(Fdisk::Keys::kVolumeSize, std::uint64_t{100}).IsOk());
  ASSERT_TRUE(b.Set(Fdisk::Keys::kOpRequest, Fdisk::LdmOpRequestQueue{Req(0)}).IsOk());
  const Common::Result made = Manager().CreatePortion(b);
  ASSERT_TRUE(made.IsOk()) << std::hex << CauseOf(made.error);
  Refresh();
  ASSERT_EQ(Group().GetVolumes().size(), 2u);
  ExpectReadsAsReferenceWithoutColumn1(name);
}

// A store that does not go through the driver's operations (a failure's
// mark, a disk's conversion) cannot write the parity: while a RAID-5 volume
// kept in memory owes it, such a store is refused and writes nothing.
TEST_F(LdmVolumeOpsTest, AStoreWhileAVolumeOwesItsParityWritesNothing) {
  CreateRaid5OnNoise(false);
  std::vector<std::string> sums;
  for (const auto& image : set_.images) sums.push_back(testkit::Sha256File(image));
  bool committed = true;
  EXPECT_TRUE(Group().StoreDatabase(committed).HasError());
  EXPECT_FALSE(committed);
  for (std::size_t i = 0; i < set_.images.size(); ++i) EXPECT_EQ(testkit::Sha256File(set_.images[i]), sums[i]) << i;
}

// A column whose disk fails the parity write of a growth's added rows: the
// growth is taken back before the failure is recorded, so no store writes
// the grown records; ldmtool and our refresh read the old size, and the
// column's subdisk, which missed a write, awaits regeneration. The volume
// reads as before.
TEST_F(LdmVolumeOpsTest, AColumnFailingTheGrowthsParityLeavesTheOldVolume) {
  LoadAddressed(Raid5(8, 1000));
  const auto data = FillVolume("V", 11);
  FailSectors(1, Fdisk::kIoWrite, 1000, 504);
  Refresh();
  Bag b = Change("V");
  ASSERT_TRUE(b.Set(Fdisk::Keys::kVolumeSize, std::uint64_t{3001}).IsOk());
  ASSERT_TRUE(b.Set(Fdisk::Keys::kOpRequest, Fdisk::LdmOpRequestQueue{Req(0), Req(1), Req(2)}).IsOk());
  EXPECT_TRUE(Manager().ChangePortion(b).HasError());
  EXPECT_EQ(Volume("V")->fields.vol_size, 2000u);

  EXPECT_EQ(ToolVolume("V")["size"].get<std::uint64_t>(), 2000u);
  Refresh();
  ASSERT_EQ(Volume("V")->fields.vol_size, 2000u);
  for (const LdmVblkRecord* sd : Volume("V")->children.front()->children) {
    EXPECT_EQ(sd->fields.size, 1000u) << sd->fields.name;
    EXPECT_EQ(sd->fields.sd_flags & Fdisk::kSubdiskFlagNotRebuilt,
              sd->fields.column == 1 ? Fdisk::kSubdiskFlagNotRebuilt : 0u)
        << sd->fields.name;
  }
  EXPECT_TRUE(ReadVolume("V", 2000) == data);
}

// The primary's drive goes away right after a store wrote its slots, before
// the VMDB could say they are the group's: the change is taken back, and
// the next store, with fewer records, empties every slot the cut one
// filled, so that ldmtool and our refresh find exactly the records it
// stored.
TEST_F(LdmVolumeOpsTest, AStoreAfterACutOneHoldsOnlyItsOwnRecords) {
  testkit::LdmGroupPlan plan;
  plan.disks = 2;
  plan.volumes = {{.name = "V", .size = 1000, .plexes = {{.subdisks = {Sd(0, 0, 1000)}}}}};
  Load(plan);
  const std::size_t primaryIndex = IndexOf(*Group().GetPrimary());
  testkit::ImageFile& primary = devices_.at(primaryIndex)->Image();
  const std::uint64_t vmdb = set_.disks[primaryIndex].configStart;
  auto create = [&](LdmVolumeKind kind, const Fdisk::LdmOpRequestQueue& queue) {
    Bag b;
    static_cast<void>(b.Set(Fdisk::Keys::kPortionID, ULong(AFreePortion())));
    static_cast<void>(b.Set(Fdisk::Keys::kRealOperation, true));
    static_cast<void>(b.Set(Fdisk::Keys::kVolumeType, kind));
    static_cast<void>(b.Set(Fdisk::Keys::kVolumeSize, std::uint64_t{1000}));
    static_cast<void>(b.Set(Fdisk::Keys::kOpRequest, queue));
    return Manager().CreatePortion(b).error;
  };
  const auto before = Dump();
  primary.ClearTransfers();
  primary.VanishAfter(3);
  EXPECT_TRUE(create(K::kMirrored, {Req(0), Req(1)}).HasError());
  primary.Reappear();
  EXPECT_EQ(Dump(), before);
  // The cut came between the slots' write and the VMDB's last one.
  const auto& transfers = primary.Transfers();
  ASSERT_GE(transfers.size(), 4u);
  EXPECT_TRUE(transfers[2].op == Fdisk::kIoWrite && !transfers[2].failed && transfers[2].firstSector == vmdb + 1 &&
              transfers[2].count > 1);
  EXPECT_TRUE(transfers[3].op == Fdisk::kIoWrite && transfers[3].failed && transfers[3].firstSector == vmdb);

  const Common::Error e = create(K::kSimple, {Req(1)});
  ASSERT_TRUE(e.IsOk()) << std::hex << CauseOf(e);
  std::set<std::tuple<int, std::uint64_t, std::string>> stored;
  for (const LdmVblkRecord& r : Group().GetRecords())
    stored.insert({static_cast<int>(r.fields.kind), r.fields.rid, r.fields.name});
  ASSERT_EQ(Group().GetVolumes().size(), 2u);
  std::set<std::string> names;
  for (const auto& v : Group().GetVolumes()) names.insert(v.name);
  EXPECT_EQ(LdmToolVolumes(), names);
  Refresh();
  std::set<std::tuple<int, std::uint64_t, std::string>> read;
  for (const LdmVblkRecord& r : Group().GetRecords())
    read.insert({static_cast<int>(r.fields.kind), r.fields.rid, r.fields.name});
  EXPECT_EQ(read, stored);
}

class LdmTakeBackTest : public LdmVolumeOpsTest, public ::testing::WithParamInterface<std::string> {
 protected:
  // The change the case names, made for real.
  Common::Error MakeChange(const std::string& name) {
    if (name == "Create") {
      Bag b;
      static_cast<void>(b.Set(Fdisk::Keys::kPortionID, ULong(AFreePortion())));
      static_cast<void>(b.Set(Fdisk::Keys::kRealOperation, true));
      static_cast<void>(b.Set(Fdisk::Keys::kVolumeType, K::kSimple));
      static_cast<void>(b.Set(Fdisk::Keys::kVolumeSize, std::uint64_t{100}));
      static_cast<void>(b.Set(Fdisk::Keys::kOpRequest, Fdisk::LdmOpRequestQueue{Req(0)}));
      return Manager().CreatePortion(b).error;
    }
    if (name == "Delete") return Manager().DeletePortion(Change("Block"));
    Bag b = Change("V");
    static_cast<void>(b.Set(Fdisk::Keys::kVolumeSize, std::uint64_t{name == "Grow" ? 2000u : 500u}));
    static_cast<void>(b.Set(Fdisk::Keys::kOpRequest, Fdisk::LdmOpRequestQueue{Req(0)}));
    return Manager().ChangePortion(b);
  }
};

// A change whose store fails on every member (no database takes the
// write) is taken back: the next, unrelated change stores a group without
// it, as ldmtool and our own refresh read it.
TEST_P(LdmTakeBackTest, AChangeThatCannotBeStoredIsTakenBack) {
  Load(kBehind1500);
  const auto before = Dump();
  for (std::size_t i = 0; i < devices_.size(); ++i)
    devices_[i]->Image().AddBadSector(set_.disks[i].configStart, -1, Fdisk::kIoWrite);
  EXPECT_TRUE(MakeChange(GetParam()).HasError());
  EXPECT_EQ(Dump(), before);
  for (testkit::ImageDisk* d : devices_) d->Image().ClearBadSectors();

  // An unrelated change: the drive hint of volume Block.
  Bag hint = Change("Block");
  ASSERT_TRUE(hint.Set(Fdisk::Keys::kVolumeSize, std::uint64_t{500}).IsOk());
  ASSERT_TRUE(hint.Set(Fdisk::Keys::kDriveHint, std::string("K:")).IsOk());
  const Common::Error e = Manager().ChangePortion(hint);
  ASSERT_TRUE(e.IsOk()) << std::hex << CauseOf(e);
  EXPECT_EQ(LdmToolVolumes(), (std::set<std::string>{"V", "Block"}));
  EXPECT_EQ(ToolVolume("V")["size"].get<std::uint64_t>(), 1000u);
  EXPECT_EQ(ToolVolume("Block")["hint"], "K:");
  Refresh();
  EXPECT_EQ(Volume("V")->fields.vol_size, 1000u);
  EXPECT_EQ(Group().GetVolumes().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Store, LdmTakeBackTest, ::testing::Values("Create", "Grow", "Shrink", "Delete"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

// With "WindowsLdm" and the configuration library running: a growth the
// library's check accepts is handed to the library (the grown records come
// from it) and the driver stores nothing; a change no library check covers
// (a shrink) is made and stored by the driver.
class LdmLibraryChangeTest : public LdmVolumeOpsTest {
 protected:
  void TearDown() override {
    library_.reset();  // its threads end before the client goes
    // The way's start is counted for the whole process: the next test
    // starts with no way started.
    Fdisk::PSLdmDriver::ResetWayStartsForTesting();
    Fdisk::LdmWinApi::ResetForTesting();
    ::Platform::ResetServicesForTesting();
    LdmVolumeOpsTest::TearDown();
  }
  std::unique_ptr<testkit::FakeDmConfigLibrary> library_;
};

TEST_F(LdmLibraryChangeTest, TheLibraryMakesTheChangesItsCheckAccepts) {
  testkit::LdmGroupPlan plan = kBehind1500;
  plan.groupName = "HostDg0";
  Load(plan);
  Group().SetRoot();
  library_ = ldmtest::LibraryHolding(Group(), set_.groupGuid);
  ASSERT_EQ(Driver().InitWinWay(), Fdisk::kLdmWayWindows);
  const std::uint64_t rid = Volume("V")->fields.rid;
  // Windows grows the volume: its record in the library changes.
  Codec::Ldm::Record grownRecord = Volume("V")->fields;
  grownRecord.vol_size = 2000;
  const auto grownInLibrary = testkit::LibraryFromRecord(grownRecord);
  library_->onRequest = [&](const Platform::DmConfig::Request& r) {
    if (r.opcode == Platform::DmConfig::kGrowVolume) library_->Put(grownInLibrary);
  };

  const auto images = Databases();
  Bag grow = Change("V");
  ASSERT_TRUE(grow.Set(Fdisk::Keys::kWindowsLdm, true).IsOk());
  ASSERT_TRUE(grow.Set(Fdisk::Keys::kVolumeSize, std::uint64_t{2000}).IsOk());
  ASSERT_TRUE(grow.Set(Fdisk::Keys::kOpRequest, Fdisk::LdmOpRequestQueue{Req(0)}).IsOk());
  const Common::Error grown = Manager().ChangePortion(grow);
  ASSERT_TRUE(grown.IsOk()) << std::hex << CauseOf(grown);
  ASSERT_FALSE(library_->requests.empty());
  const auto& request = dynamic_cast<const Platform::DmConfig::GrowVolumeRequest&>(*library_->requests.back());
  EXPECT_EQ(std::tuple(request.volumeId, request.newSize), std::tuple(rid, 2000ull));
  EXPECT_EQ(Volume("V")->fields.vol_size, 2000u);
  EXPECT_TRUE(Databases() == images) << "the driver stored a change the library made";

  Bag shrink = Change("Block");
  ASSERT_TRUE(shrink.Set(Fdisk::Keys::kWindowsLdm, true).IsOk());
  ASSERT_TRUE(shrink.Set(Fdisk::Keys::kVolumeSize, std::uint64_t{300}).IsOk());
  const std::size_t sent = library_->requests.size();
  const Common::Error shrunk = Manager().ChangePortion(shrink);
  ASSERT_TRUE(shrunk.IsOk()) << std::hex << CauseOf(shrunk);
  EXPECT_EQ(library_->requests.size(), sent);
  EXPECT_EQ(ToolVolume("Block")["size"].get<std::uint64_t>(), 300u);
}

// A shrink to the volume's own size is refused; through the driver the
// same size changes nothing and succeeds at once.
TEST_F(LdmVolumeOpsTest, ShrinkToTheSameSizeIsRefused) {
  Load(kBehind1500);
  const auto before = Dump();
  EXPECT_EQ(Group().ShrinkVolume(*Volume("V"), 1000, 0).GetCode(), Msg::Id::LdmTooFewDisks);
  EXPECT_EQ(Dump(), before);
  const auto images = Databases();
  Bag b = Change("V");
  ASSERT_TRUE(b.Set(Fdisk::Keys::kVolumeSize, std::uint64_t{1000}).IsOk());
  EXPECT_TRUE(Manager().ChangePortion(b).IsOk());
  EXPECT_TRUE(Databases() == images);
}

// Change requests the driver refuses before any record changes: both
// mirror flags, a plex number the volume lacks, a stalled disk offered for
// growth, no disks for a growth, a portion id that names no volume.
TEST_F(LdmVolumeOpsTest, ChangeRefusesBadRequestsUnchanged) {
  auto plan = Plan(3, {{.name = "V", .size = 1000,
                        .plexes = {{.subdisks = {Sd(0, 0, 1000)}}, {.subdisks = {Sd(1, 0, 1000)}}}}});
  plan.vmdbTimestamps = {2, 2, 1};
  Load(plan);
  ASSERT_EQ(Member(2).GetState(), Fdisk::LdmDiskState::kStalled);
  const auto before = Dump();
  const auto databases = Databases();
  struct Case {
    const char* name;
    std::function<void(Bag&)> edit;
    Common::MessageId id;
  } const cases[] = {
      {"add and remove a mirror",
       [](Bag& b) {
         static_cast<void>(b.Set(Fdisk::Keys::kAddMirror, true));
         static_cast<void>(b.Set(Fdisk::Keys::kRemoveMirror, true));
       },
       Msg::Id::LdmTooFewDisks},
      {"no such plex",
       [](Bag& b) {
         static_cast<void>(b.Set(Fdisk::Keys::kRemoveMirror, true));
         static_cast<void>(b.Set(Fdisk::Keys::kPlexIndex, ULong(7)));
       },
       Msg::Id::LdmPlexNotFound},
      {"a stalled disk for growth",
       [&](Bag& b) {
         static_cast<void>(b.Set(Fdisk::Keys::kVolumeSize, std::uint64_t{2000}));
         static_cast<void>(b.Set(Fdisk::Keys::kOpRequest, Fdisk::LdmOpRequestQueue{Req(2, 1000, 1)}));
       },
       Msg::Id::LdmNotDynamicMember},
      {"no disks for growth", [](Bag& b) { static_cast<void>(b.Set(Fdisk::Keys::kVolumeSize, std::uint64_t{2000})); },
       Msg::Id::LdmTooFewDisks},
      {"a free portion",
       [&](Bag& b) { static_cast<void>(b.Set(Fdisk::Keys::kPortionBareName, ULong(AFreePortion()))); },
       Msg::Id::PsPartitionNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bag b = Change("V");
    c.edit(b);
    EXPECT_EQ(CauseOf(Manager().ChangePortion(b)), c.id);
    EXPECT_EQ(Dump(), before);
  }
  EXPECT_TRUE(Databases() == databases);
}

// A second plex on two disks: 600 sectors on the first at volume offset 0,
// 400 on the second at 600; the volume is a mirror whose new plex takes a
// copy of the first plex before its mark (not synchronised) is cleared, so
// that it serves the volume's data when the first plex fails. Too little
// space in the requests changes nothing.
TEST_F(LdmVolumeOpsTest, AddMirrorCopiesTheVolumeOntoTheNewPlex) {
  testkit::LdmGroupPlan plan;
  plan.disks = 3;
  plan.volumes = {{.name = "V", .size = 1000, .plexes = {{.subdisks = {Sd(0, 0, 1000)}}}}};
  LoadAddressed(plan);
  const auto data = FillVolume("V", 3);

  const auto before = Dump();
  const auto images = Databases();
  Bag small = Change("V");
  ASSERT_TRUE(small.Set(Fdisk::Keys::kAddMirror, true).IsOk());
  ASSERT_TRUE(small.Set(Fdisk::Keys::kOpRequest, Fdisk::LdmOpRequestQueue{Req(1, 600), Req(2, 300)}).IsOk());
  EXPECT_EQ(CauseOf(Manager().ChangePortion(small)), Msg::Id::LdmNotEnoughSpace);
  EXPECT_EQ(Dump(), before);
  EXPECT_TRUE(Databases() == images);

  Bag b = Change("V");
  ASSERT_TRUE(b.Set(Fdisk::Keys::kAddMirror, true).IsOk());
  ASSERT_TRUE(b.Set(Fdisk::Keys::kOpRequest, Fdisk::LdmOpRequestQueue{Req(1, 600), Req(2, 600)}).IsOk());
  const Common::Error e = Manager().ChangePortion(b);
  ASSERT_TRUE(e.IsOk()) << std::hex << CauseOf(e);
  EXPECT_EQ(ToolVolume("V")["type"], "mirrored");
  EXPECT_EQ(ToolPartitionSizes("V"), (std::multiset<std::uint64_t>{1000, 600, 400}));
  Refresh();
  ASSERT_EQ(Volume("V")->children.size(), 2u);
  const LdmVblkRecord* added = Volume("V")->children.front()->children.size() == 2 ? Volume("V")->children.front()
                                                                                   : Volume("V")->children.back();
  std::set<std::pair<std::uint64_t, std::uint64_t>> placed;
  for (const LdmVblkRecord* sd : added->children) {
    placed.insert({sd->fields.size, sd->fields.vol_offset});
    EXPECT_EQ(Group().FindDiskByRid(sd->fields.disk_rid), &Member(sd->fields.size == 600 ? 1 : 2));
  }
  EXPECT_EQ(placed, (std::set<std::pair<std::uint64_t, std::uint64_t>>{{600, 0}, {400, 600}}));
  for (const LdmVblkRecord* plex : Volume("V")->children) EXPECT_EQ(plex->fields.plex_flags, 0u) << plex->fields.name;
  EXPECT_EQ(Group().FindNextPlexToResync(*Volume("V"), nullptr), nullptr);
  // Where ldmtool places the new plex's partitions, the disks hold the
  // volume's bytes.
  ExpectEveryCopyHolds("V", data, 2);

  FailSectors(0, Fdisk::kIoRead, 0, 1000);
  Refresh();
  EXPECT_TRUE(ReadVolume("V", 1000) == data);
}

// A copy onto the new plex that fails (the second disk refuses writes)
// leaves the plex marked in the stored records: the change is there, the
// plex never serves a read, and the call says the copy failed. Once the
// disk takes writes again, reactivating the volume makes the copy and
// clears the mark.
TEST_F(LdmVolumeOpsTest, AMirrorThatCannotBeCopiedStaysMarkedUntilReactivated) {
  testkit::LdmGroupPlan plan;
  plan.disks = 2;
  plan.volumes = {{.name = "V", .size = 1000, .plexes = {{.subdisks = {Sd(0, 0, 1000)}}}}};
  LoadAddressed(plan);
  const auto data = FillVolume("V", 5);
  FailSectors(1, Fdisk::kIoWrite, 0, 4096);
  Refresh();

  Bag b = Change("V");
  ASSERT_TRUE(b.Set(Fdisk::Keys::kAddMirror, true).IsOk());
  ASSERT_TRUE(b.Set(Fdisk::Keys::kOpRequest, Fdisk::LdmOpRequestQueue{Req(1, 1000)}).IsOk());
  EXPECT_TRUE(Manager().ChangePortion(b).HasError());
  EXPECT_EQ(ToolVolume("V")["type"], "mirrored");
  Refresh();
  ASSERT_EQ(Volume("V")->children.size(), 2u);
  const LdmVblkRecord* marked = Group().FindNextPlexToResync(*Volume("V"), nullptr);
  ASSERT_NE(marked, nullptr);
  EXPECT_EQ(marked->fields.plex_flags & 0x02u, 0x02u);
  EXPECT_EQ(Group().FindNextPlexToResync(*Volume("V"), marked), nullptr);
  EXPECT_TRUE(ReadVolume("V", 1000) == data);
  FailSectors(0, Fdisk::kIoRead, 0, 1000);
  Refresh();
  std::vector<std::uint8_t> back(512);
  const Common::Error failed = Device("V").IoOp(Fdisk::kIoRead, 0, back.data(), 1);
  EXPECT_TRUE(failed.GetCode() == Msg::Id::DmVolumeFailed || failed.GetCode() == Msg::Id::DmPlexFailed)
      << std::hex << failed.GetCode();

  computer_->GetErrorSimulationTable().clear();
  Refresh();
  Bag again = Change("V");
  ASSERT_TRUE(again.Set(Fdisk::Keys::kReactivateVolume, true).IsOk());
  const Common::Error e = Manager().ChangePortion(again);
  ASSERT_TRUE(e.IsOk()) << std::hex << CauseOf(e);
  Refresh();
  EXPECT_EQ(Group().FindNextPlexToResync(*Volume("V"), nullptr), nullptr);
  for (const LdmVblkRecord* plex : Volume("V")->children) EXPECT_EQ(plex->fields.plex_flags, 0u) << plex->fields.name;
  EXPECT_EQ(ToolVolume("V")["type"], "mirrored");
  ExpectEveryCopyHolds("V", data, 2);
  FailSectors(0, Fdisk::kIoRead, 0, 1000);
  Refresh();
  EXPECT_TRUE(ReadVolume("V", 1000) == data);
}

// A RAID-5 column moved to a fourth disk is written there again from the
// other columns and the parity before its mark goes: md's reading of the
// columns as they now lie (testing/raid_reference.py) is the volume's data,
// also with the disk of column 0 failing every read. When the new disk
// refuses writes from a sector on (from the first, or part way through the
// column), the change reports it and the column keeps its mark, so the
// volume still reads its data from the other columns and the parity; once
// the disk takes writes again, reactivating the volume regenerates it.
class LdmColumnRegenerationTest : public LdmVolumeOpsTest,
                                  public ::testing::WithParamInterface<std::optional<std::uint64_t>> {};

TEST_P(LdmColumnRegenerationTest, AMovedRaid5ColumnIsRegeneratedOnItsNewDisk) {
  const std::optional<std::uint64_t> cut = GetParam();
  testkit::LdmGroupPlan plan;
  plan.disks = 4;
  LoadAddressed(plan);
  Bag c;
  ASSERT_TRUE(c.Set(Fdisk::Keys::kPortionID, ULong(AFreePortion())).IsOk());
  ASSERT_TRUE(c.Set(Fdisk::Keys::kRealOperation, true).IsOk());
  ASSERT_TRUE(c.Set(Fdisk::Keys::kVolumeType, K::kRaid5).IsOk());
  ASSERT_TRUE(c.Set(Fdisk::Keys::kVolumeSize, std::uint64_t{20000}).IsOk());
  ASSERT_TRUE(c.Set(Fdisk::Keys::kOpRequest, Fdisk::LdmOpRequestQueue{Req(0), Req(1), Req(2)}).IsOk());
  const Common::Result made = Manager().CreatePortion(c);
  ASSERT_TRUE(made.IsOk()) << std::hex << CauseOf(made.error);
  Refresh();
  const std::string name = Group().GetVolumes().front().name;
  const auto data = FillVolume(name, 9);
  const std::uint64_t sectors = Volume(name)->fields.vol_size;
  if (cut) {
    FailSectors(3, Fdisk::kIoWrite, *cut, 20000);
    Refresh();
  }

  Bag b = Change(name);
  ASSERT_TRUE(b.Set(Fdisk::Keys::kReplaceColumn, true).IsOk());
  ASSERT_TRUE(b.Set(Fdisk::Keys::kStripeIndex, ULong(1)).IsOk());
  ASSERT_TRUE(b.Set(Fdisk::Keys::kOpRequest, Fdisk::LdmOpRequestQueue{Req(3)}).IsOk());
  const Common::Error e = Manager().ChangePortion(b);
  if (cut) {
    EXPECT_TRUE(e.HasError());
    Refresh();
    std::size_t marked = 0;
    for (const LdmVblkRecord* sd : Volume(name)->children.front()->children)
      if (sd->fields.column == 1) {
        EXPECT_EQ(Group().FindDiskByRid(sd->fields.disk_rid), &Member(3));
        marked += (sd->fields.sd_flags & 0x08u) != 0;
      }
    EXPECT_GE(marked, 1u);
    EXPECT_TRUE(ReadVolume(name, sectors) == data);
    computer_->GetErrorSimulationTable().clear();
    Refresh();
    Bag again = Change(name);
    ASSERT_TRUE(again.Set(Fdisk::Keys::kReactivateVolume, true).IsOk());
    const Common::Error back = Manager().ChangePortion(again);
    ASSERT_TRUE(back.IsOk()) << std::hex << CauseOf(back);
  } else {
    ASSERT_TRUE(e.IsOk()) << std::hex << CauseOf(e);
  }
  Refresh();
  const LdmVblkRecord& plex = *Volume(name)->children.front();
  for (const LdmVblkRecord* sd : plex.children) {
    EXPECT_EQ(sd->fields.sd_flags & 0x08u, 0u) << sd->fields.name;
    if (sd->fields.column == 1) EXPECT_EQ(Group().FindDiskByRid(sd->fields.disk_rid), &Member(3));
  }
  const auto columns =
      ReferenceColumns(*Volume(name), Group(), set_, [&](const Fdisk::LdmDisk& d) { return IndexOf(d); });
  const auto joined = dir_ / "raid5.joined";
  testkit::RaidReference({"raid5", testkit::MdLayoutName(1), plex.fields.stripe_size}).Join(joined, sectors, columns);
  EXPECT_TRUE(testkit::ReadFile(joined) == data);
  FailSectors(0, Fdisk::kIoRead, 0, 20000);
  Refresh();
  EXPECT_TRUE(ReadVolume(name, sectors) == data);
}

INSTANTIATE_TEST_SUITE_P(Cut, LdmColumnRegenerationTest,
                         ::testing::Values(std::nullopt, std::optional<std::uint64_t>{0},
                                           std::optional<std::uint64_t>{6000}),
                         [](const auto& p) { return p.param ? "WritesFailFrom" + std::to_string(*p.param) : "Whole"; });

// A drive hint with the volume's own size is stored; one with size 0 is
// refused before anything changes, and a later store does not write it.
TEST_F(LdmVolumeOpsTest, DriveHintIsCheckedBeforeItIsSet) {
  testkit::LdmGroupPlan plan;
  plan.disks = 1;
  plan.volumes = {{.name = "V", .size = 1000, .plexes = {{.subdisks = {Sd(0, 0, 1000)}}}},
                  {.name = "W", .size = 1000, .plexes = {{.subdisks = {Sd(0, 1000, 1000)}}}}};
  Load(plan);
  Bag refused = Change("V");
  ASSERT_TRUE(refused.Set(Fdisk::Keys::kDriveHint, std::string("G:")).IsOk());
  ASSERT_TRUE(refused.Set(Fdisk::Keys::kVolumeSize, std::uint64_t{0}).IsOk());
  EXPECT_EQ(CauseOf(Manager().ChangePortion(refused)), Msg::Id::LdmTooFewDisks);
  EXPECT_NE(Volume("V")->fields.mount_name, "G:");

  Bag hint = Change("W");
  ASSERT_TRUE(hint.Set(Fdisk::Keys::kDriveHint, std::string("F:")).IsOk());
  ASSERT_TRUE(hint.Set(Fdisk::Keys::kVolumeSize, std::uint64_t{1000}).IsOk());
  const Common::Error e = Manager().ChangePortion(hint);
  ASSERT_TRUE(e.IsOk()) << std::hex << CauseOf(e);
  EXPECT_EQ(ToolVolume("W")["hint"], "F:");
  EXPECT_NE(ToolVolume("V").value("hint", ""), "G:");
  Refresh();
  EXPECT_EQ(Volume("W")->fields.mount_name, "F:");
  EXPECT_NE(Volume("V")->fields.mount_name, "G:");
}

// Disk 0 leaves the group: the mirror keeps its other plex, the spanned
// volume is deleted and the simple volume elsewhere stays. The disk's
// record is gone, another member is the primary, and ldmtool reads the
// stored group from the other disks.
TEST_F(LdmVolumeOpsTest, RemovingADiskFromItsGroup) {
  testkit::LdmGroupPlan plan;
  plan.disks = 3;
  plan.volumes = {
      {.name = "Mirror", .size = 1000,
       .plexes = {{.subdisks = {Sd(0, 0, 1000)}}, {.subdisks = {Sd(1, 0, 1000)}}}},
      {.name = "Span", .size = 2000, .plexes = {{.subdisks = {Sd(2, 0, 1000, 0), Sd(0, 4000, 1000, 1000)}}}},
      {.name = "Keep", .size = 1000, .plexes = {{.subdisks = {Sd(2, 2000, 1000)}}}},
  };
  Load(plan);
  Fdisk::LdmDisk& leaving = Member(0);
  ASSERT_EQ(Group().GetPrimary(), &leaving);
  const std::uint64_t rid = leaving.GetRid();
  const auto free2 = Member(2).GetTotalFreeSpace();

  EXPECT_TRUE(Group().RemoveDiskFromVolumes(leaving).IsOk());
  Group().RemoveDiskFromGroup(leaving);
  EXPECT_EQ(leaving.GetState(), Fdisk::LdmDiskState::kBasic);
  EXPECT_EQ(leaving.GetRid(), 0u);
  EXPECT_EQ(leaving.GetGroup(), nullptr);
  ASSERT_NE(Group().GetPrimary(), nullptr);
  EXPECT_NE(Group().GetPrimary(), &leaving);
  EXPECT_EQ(Group().FindRecord(rid), nullptr);
  EXPECT_EQ(Group().GetMembers().size(), 2u);
  EXPECT_EQ(Member(2).GetTotalFreeSpace(), free2 + 1000);
  ASSERT_TRUE(Group().StoreDatabase().IsOk());

  const testkit::LdmTool tool({set_.images[1], set_.images[2]});
  const auto group = tool.Show({"diskgroup", set_.groupGuid});
  std::set<std::string> volumes;
  for (const auto& v : group["volumes"]) volumes.insert(v.get<std::string>());
  EXPECT_EQ(volumes, (std::set<std::string>{"Mirror", "Keep"}));
  EXPECT_EQ(group["disks"].size(), 2u);
  EXPECT_EQ(tool.Show({"volume", set_.groupGuid, "Mirror"})["partitions"].size(), 1u);
}

// A four-column RAID-5 volume that loses a disk keeps its three other
// columns, also for our refresh of the remaining disks (ldmtool refuses a
// parity plex with fewer subdisks than columns).
TEST_F(LdmVolumeOpsTest, ARaid5VolumeKeepsItsOtherColumns) {
  testkit::LdmGroupPlan plan;
  plan.disks = 4;
  plan.volumes = {{.name = "Raid", .typeText = "raid5", .type = 4, .size = 3072,
                   .plexes = {{.layout = 3, .stripe = 128, .columns = 4,
                               .subdisks = {Sd(0, 0, 1024, 0, 0), Sd(1, 0, 1024, 0, 1), Sd(2, 0, 1024, 0, 2),
                                            Sd(3, 0, 1024, 0, 3)}}}}};
  Load(plan);
  Fdisk::LdmDisk& leaving = Member(0);
  const std::uint64_t rid = leaving.GetRid();
  EXPECT_TRUE(Group().RemoveDiskFromVolumes(leaving).IsOk());
  Group().RemoveDiskFromGroup(leaving);
  EXPECT_EQ(Group().FindRecord(rid), nullptr);
  ASSERT_TRUE(Group().StoreDatabase().IsOk());

  disks_.erase(disks_.begin());
  Refresh();
  ASSERT_EQ(Group().GetMembers().size(), 3u);
  EXPECT_TRUE(Driver().GetLdmComputer().GetMissingDisks().empty());
  ASSERT_NE(Volume("Raid"), nullptr);
  EXPECT_EQ(Group().GetVolumeKind(*Volume("Raid")), K::kRaid5);
  std::set<std::uint64_t> columns;
  for (const LdmVblkRecord* sd : Volume("Raid")->children.front()->children) columns.insert(sd->fields.column);
  EXPECT_EQ(columns, (std::set<std::uint64_t>{1, 2, 3}));
}

// A RAID-5 volume that already misses a column is deleted when it loses
// another; a mirror whose plexes both lie on the leaving disk too.
TEST_F(LdmVolumeOpsTest, VolumesThatCannotDoWithoutTheDiskAreDeleted) {
  testkit::LdmGroupPlan plan;
  plan.disks = 3;
  plan.volumes = {
      {.name = "Raid", .typeText = "raid5", .type = 4, .size = 2048,
       .plexes = {{.layout = 3, .stripe = 128, .columns = 3,
                   .subdisks = {Sd(0, 0, 1024, 0, 0), Sd(1, 0, 1024, 0, 1), Sd(2, 0, 1024, 0, 2)}}}},
      {.name = "Mirror", .size = 1000,
       .plexes = {{.subdisks = {Sd(0, 2000, 1000)}}, {.subdisks = {Sd(0, 4000, 1000)}}}},
  };
  Load(plan);
  EXPECT_TRUE(Group().RemoveDiskFromVolumes(Member(1)).IsOk());
  EXPECT_EQ(Group().GetVolumeKind(*Volume("Raid")), K::kRaid5);
  // The deleted column leaves no redundancy.
  EXPECT_EQ(Group().GetVolumeState(*Volume("Raid")), Fdisk::LdmHealth::kFailedRedundancy);
  EXPECT_TRUE(Group().RemoveDiskFromVolumes(Member(0)).IsOk());
  EXPECT_EQ(Volume("Raid"), nullptr);
  EXPECT_EQ(Volume("Mirror"), nullptr);
  EXPECT_TRUE(Group().GetVolumes().empty());
}

struct StaleCase {
  const char* name;
  testkit::LdmVolumePlan volume;
  std::vector<std::uint64_t> vmdbTimestamps;
  std::function<void(LdmVblkRecord&, std::uint64_t leavingRid)> mark;
};
void PrintTo(const StaleCase& c, std::ostream* out) { *out << c.name; }

class LdmStaleCopyTest : public LdmVolumeOpsTest, public ::testing::WithParamInterface<StaleCase> {};

// A volume is kept only on copies that hold its data: a mirror whose plex
// off the leaving disk was never synchronised, and a RAID-5 volume whose
// other columns include one marked for regeneration or one on a stalled
// disk, are deleted when disk 0 leaves; the group stored without the disk
// lists none of them, for ldmtool and for our refresh.
TEST_P(LdmStaleCopyTest, TheVolumeIsDeletedWithTheDisk) {
  const StaleCase& c = GetParam();
  auto plan = Plan(3, {c.volume, {.name = "Keep", .size = 1000, .plexes = {{.subdisks = {Sd(1, 3000, 1000)}}}}});
  plan.vmdbTimestamps = c.vmdbTimestamps;
  Load(plan);
  ASSERT_NE(Volume("V"), nullptr);
  Fdisk::LdmDisk& leaving = Member(0);
  c.mark(*Volume("V"), leaving.GetRid());
  EXPECT_TRUE(Group().RemoveDiskFromVolumes(leaving).IsOk());
  EXPECT_EQ(Volume("V"), nullptr);
  Group().RemoveDiskFromGroup(leaving);
  ASSERT_TRUE(Group().StoreDatabase().IsOk());

  const auto group = testkit::LdmTool({set_.images[1]}).Show({"diskgroup", set_.groupGuid});
  std::set<std::string> volumes;
  for (const auto& v : group["volumes"]) volumes.insert(v.get<std::string>());
  EXPECT_EQ(volumes, (std::set<std::string>{"Keep"}));
  disks_.erase(disks_.begin());
  Refresh();
  EXPECT_EQ(Volume("V"), nullptr);
  EXPECT_NE(Volume("Keep"), nullptr);
}

const testkit::LdmPlexPlan kRaid5Plex{.layout = 3, .stripe = 128, .columns = 3,
                                      .subdisks = {Sd(0, 0, 1024, 0, 0), Sd(1, 0, 1024, 0, 1), Sd(2, 0, 1024, 0, 2)}};

INSTANTIATE_TEST_SUITE_P(
    RemoveDisk, LdmStaleCopyTest,
    ::testing::Values(
        StaleCase{"MirrorWithAnUnsynchronisedPlex",
                  {.name = "V", .size = 1000, .plexes = {{.subdisks = {Sd(0, 0, 1000)}}, {.subdisks = {Sd(1, 0, 1000)}}}},
                  {},
                  [](LdmVblkRecord& v, std::uint64_t leavingRid) {
                    for (LdmVblkRecord* plex : v.children)
                      if (plex->children.front()->fields.disk_rid != leavingRid)
                        plex->fields.plex_flags |= Fdisk::kPlexFlagNotSynced;
                  }},
        StaleCase{"Raid5WithAColumnToRegenerate",
                  {.name = "V", .typeText = "raid5", .type = 4, .size = 2048, .plexes = {kRaid5Plex}},
                  {},
                  [](LdmVblkRecord& v, std::uint64_t) {
                    for (LdmVblkRecord* sd : v.children.front()->children)
                      if (sd->fields.column == 2) sd->fields.sd_flags |= Fdisk::kSubdiskFlagNotRebuilt;
                  }},
        StaleCase{"Raid5WithAColumnOnAStalledDisk",
                  {.name = "V", .typeText = "raid5", .type = 4, .size = 2048, .plexes = {kRaid5Plex}},
                  {2, 2, 1},
                  [](LdmVblkRecord&, std::uint64_t) {}}),
    [](const ::testing::TestParamInfo<StaleCase>& info) { return std::string(info.param.name); });

// The last member leaves: the group has no primary left, and a store
// reports that it wrote nothing instead of success.
TEST_F(LdmVolumeOpsTest, StoringAGroupWithoutAPrimaryFails) {
  Load(Plan(1, {{.name = "V", .size = 1000, .plexes = {{.subdisks = {Sd(0, 0, 1000)}}}}}));
  Fdisk::LdmDisk& leaving = Member(0);
  const std::uint64_t rid = leaving.GetRid();
  EXPECT_TRUE(Group().RemoveDiskFromVolumes(leaving).IsOk());
  Group().RemoveDiskFromGroup(leaving);
  EXPECT_EQ(Group().FindRecord(rid), nullptr);
  ASSERT_EQ(Group().GetPrimary(), nullptr);
  EXPECT_EQ(Group().StoreDatabase().GetCode(), Msg::Id::LdmRecordMissing);
}

}  // namespace ldm_volume_ops_test
