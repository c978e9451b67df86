// What the classic model keeps of a dynamic volume beyond its extents: the
// partition under a simple or mirrored volume (boot flag, logical mark and
// numbers of an MBR partition as sfdisk shows it, the unique GUID of a GPT
// one), the volume record's flag bits 21 and 22, the type word of GPT easy
// volumes, the drive letter a holder takes from its handler, the locks of a
// volume kept where it is and the raw-mode switch of a real creation.
#include <gtest/gtest.h>

#include "core/fdisk/disk_ev.h"
#include "core/fdisk/queries.h"
#include "core/fdisk/ver2c/old_fdisk/bridges.h"
#include "core/fdisk/ver2c/old_fdisk/create_partition.h"
#include "core/fdisk/ver2c/old_fdisk/hooked_vol_handler.h"
#include "core/fdisk/ver2c/old_fdisk/ldm_holders.h"
#include "core/fdisk/ver2c/old_fdisk/tests/classic_ldm_fixture.h"
#include "core/fdisk/volume.h"
#include "core/include/fdisk/ver2c/guid.h"
#include "core/include/fdisk/ver2c/named_var_keys.h"
#include "testing/images.h"

namespace {

using Fdisk::Old::LdmHolder;

const char* const kLdmDataType = "AF9B60A0-1431-4F62-BC68-3311714A69AD";

// The described volumes of the head layer by name.
std::map<std::string, PartitionDescriptor> Described(Fdisk::Computer& engine,
                                                     const std::map<std::string, Fdisk::LdmLocation*>& volumes) {
  std::map<std::string, PartitionDescriptor> out;
  for (const auto& [name, location] : volumes) {
    Fdisk::Old::PortionDescription description;
    Fdisk::Old::FillDescriptorFromPortion(*location, description, &engine);
    PartitionDescriptor copy = MakeEmptyDescriptor();
    CopyPartitionDescriptor(copy, description.descriptor);
    out[name] = copy;
  }
  return out;
}

void FreeAll(std::map<std::string, PartitionDescriptor>& described) {
  for (auto& [name, d] : described) FreePartitionDescriptor(d);
}

// {tables are GPT}
class UnderlyingPartition : public oldtest::ClassicLdmTest, public ::testing::WithParamInterface<bool> {};

// A simple volume and a mirror keep what the partition under their first
// extent says; a spanned, striped or RAID-5 volume keeps nothing of it.
TEST_P(UnderlyingPartition, SimpleAndMirroredVolumesKeepThePartitionUnderTheirFirstExtent) {
  const bool gpt = GetParam();
  auto plan = oldtest::EveryKindPlan(gpt);
  // A simple volume on the second disk, whose partition is not active.
  plan.volumes.push_back({.name = "Volume6", .size = 2048, .plexes = {{.layout = 2, .subdisks = {{1, 8192, 2048}}}}});
  // On MBR the first disk's dynamic-disk partition is the active one.
  Load(plan, [&] {
    if (!gpt) testkit::RunOk({"sfdisk", "--activate", set_.images[0].string(), "1"});
  });
  const testkit::TableDump first = testkit::ReadTable(set_.images[0]);
  const testkit::TableDump second = testkit::ReadTable(set_.images[1]);
  auto described = Described(Engine(), Volumes());
  ASSERT_EQ(described.size(), 6u);

  for (const char* name : {"Volume2", "Volume3", "Volume5"}) {
    const PartitionDescriptor& d = described.at(name);
    EXPECT_EQ(d.reserved[kUnderBoot], 0u) << name;
    EXPECT_EQ(d.numbers[0], 0u) << name;
    EXPECT_EQ(d.area.dynamic.underGuid, GuidBytes{}) << name;
  }
  if (gpt) {
    // The unique GUID of the LDM data partition, as sfdisk reads it.
    const auto dataGuid = [](const testkit::TableDump& table) {
      for (const testkit::TableEntry& e : table.partitions)
        if (e.type == kLdmDataType) return Fdisk::GuidFromString(e.uuid).bytes;
      ADD_FAILURE() << "no LDM data partition";
      return GuidBytes{};
    };
    EXPECT_EQ(described.at("Volume1").area.dynamic.underGuid, dataGuid(first));
    EXPECT_EQ(described.at("Volume4").area.dynamic.underGuid, dataGuid(first));
    EXPECT_EQ(described.at("Volume6").area.dynamic.underGuid, dataGuid(second));
    EXPECT_NE(dataGuid(first), dataGuid(second));
    EXPECT_EQ(described.at("Volume1").reserved[kUnderBoot], 0u);
  } else {
    ASSERT_EQ(first.partitions.size(), 1u);
    EXPECT_TRUE(first.partitions[0].bootable);
    EXPECT_FALSE(second.partitions[0].bootable);
    for (const char* name : {"Volume1", "Volume4"}) {
      const PartitionDescriptor& d = described.at(name);
      EXPECT_EQ(d.reserved[kUnderBoot], 1u) << name;
      EXPECT_EQ(d.reserved[kUnderNotPrimary], 0u) << name;
      EXPECT_EQ(d.numbers[0], 1u) << name << ": the first partition of its table";
      EXPECT_EQ(d.area.dynamic.underGuid, GuidBytes{}) << name;
    }
    EXPECT_EQ(described.at("Volume6").reserved[kUnderBoot], 0u);
    EXPECT_EQ(described.at("Volume6").numbers[0], 1u);
  }
  FreeAll(described);
}

INSTANTIATE_TEST_SUITE_P(Tables, UnderlyingPartition, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "gpt" : "mbr"); });

using ClassicLdm = oldtest::ClassicLdmTest;

// Bits 21 and 22 of the volume record's flags travel into the descriptor's
// volume flags, each on its own.
TEST_F(ClassicLdm, VolumeFlagBitsReachTheDescriptor) {
  Load(oldtest::EveryKindPlan(false));
  Fdisk::LdmLocation* simple = Volumes().at("Volume1");
  struct Case {
    bool flag21, flag22;
    std::uint32_t flags;
  };
  for (const Case c : {Case{false, false, 0}, Case{true, false, 0x200000}, Case{false, true, 0x400000},
                       Case{true, true, 0x600000}}) {
    Fdisk::LdmLocation flagged(simple->GetExtents(), nullptr, c.flag21, c.flag22);
    flagged.SetVolumeType(simple->GetVolumeType());
    flagged.SetVolumeState(simple->GetVolumeState());
    flagged.SetVolumeLength(simple->GetVolumeLength());
    Fdisk::Old::PortionDescription description;
    Fdisk::Old::FillDescriptorFromPortion(flagged, description, &Engine());
    EXPECT_EQ(description.descriptor.area.dynamic.volumeFlags, c.flags) << c.flag21 << c.flag22;
    EXPECT_EQ(description.descriptor.styleWord, kStyleDynamic);
  }
}

// Read from disks: each volume's record flags give its location's two
// flags and its holder's descriptor the bits 0x200000 and 0x400000, and no
// other bit of the record's flags.
TEST_F(ClassicLdm, VolumeRecordFlagsReachTheHolderFromTheDisks) {
  testkit::LdmGroupPlan plan;
  plan.disks = 1;
  struct Case {
    const char* name;
    std::uint32_t recordFlags;
    std::uint32_t descriptorFlags;
  };
  const Case cases[] = {{"Plain", 0x1, 0}, {"Bit21", 0x200000, 0x200000}, {"Bit22", 0x400000 | 0x800000, 0x400000},
                        {"Both", 0x600000, 0x600000}};
  std::uint64_t at = 0;
  for (const Case& c : cases) {
    plan.volumes.push_back({.name = c.name, .size = 2048, .flags = c.recordFlags,
                            .plexes = {{.layout = 2, .subdisks = {{0, at, 2048}}}}});
    at += 2048;
  }
  Load(plan);
  const auto volumes = Volumes();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fdisk::LdmLocation* location = volumes.at(c.name);
    EXPECT_EQ(location->HasVolumeFlag21(), (c.descriptorFlags & 0x200000) != 0);
    EXPECT_EQ(location->HasVolumeFlag22(), (c.descriptorFlags & 0x400000) != 0);
    const GuidBytes guid = location->GetVolumeGuid().bytes;
    LdmHolder* holder = nullptr;
    for (stddisk* d : testkit::DisksOf(computer_))
      for (::holder* h = d->CurrentHolders().first; h; h = h->Next())
        if (auto* l = dynamic_cast<LdmHolder*>(h); l && l->Descriptor().partitionGuid == guid) holder = l;
    ASSERT_NE(holder, nullptr);
    EXPECT_EQ(holder->Descriptor().area.dynamic.volumeFlags, c.descriptorFlags);
  }
}

// A GPT easy volume carries type word 131 on a computer of kind 3 and 0 on
// any other.
TEST_F(ClassicLdm, GptEasyVolumeTypeWordFollowsTheComputerKind) {
  Load(oldtest::EveryKindPlan(true));
  const Fdisk::LdmExtent first = Volumes().at("Volume1")->GetExtents().begin()->second;
  const HolderLocation extent{static_cast<std::uint32_t>(first.diskId), 0, first.start, first.length};
  ASSERT_NE(extent.diskNumber, 0u);
  for (const auto& [kind, word] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{{3, 131}, {2, 0}, {1, 0}}) {
    computer_.SetKindWord(kind);
    disk_easy_vol* easy = FindOrAddEasyVolumeDisk(&computer_, "gpt-easy-" + std::to_string(kind), 8);
    PartitionDescriptor d = MakeEmptyDescriptor();
    GuidBytes guid{};
    guid[0] = static_cast<std::uint8_t>(kind);
    holder* made = Fdisk::Old::AddEasyVolumeHolder(easy, {extent}, 2048, 8, d, guid, {});
    auto* gptHolder = dynamic_cast<Fdisk::Old::GptHolder*>(made);
    ASSERT_NE(gptHolder, nullptr) << kind;
    EXPECT_EQ(gptHolder->TypeWord(), word) << kind;
  }
}

// A handler that reports a drive letter.
class LetteredVolume : public vol_handler {
 public:
  explicit LetteredVolume(std::uint8_t letter) : letter_(letter) {}
  Common::Error VolGetLetter(std::uint8_t& letter) override {
    letter = letter_;
    return {};
  }

 private:
  std::uint8_t letter_;
};

// Attaching a handler gives the holder the volume's drive letter; a handler
// that knows none (the hooked one) leaves the holder's letter as it was.
TEST(LdmHolderAttach, TakesTheVolumesDriveLetter) {
  PartitionDescriptor d = MakeEmptyDescriptor();
  LdmHolder lettered(nullptr, {{1, 0, 2048, 2048}}, 2048, d, new LetteredVolume('M'), GuidBytes{}, 0);
  EXPECT_EQ(lettered.GetLetter(), 'M');

  LdmHolder hooked(nullptr, {{1, 0, 2048, 2048}}, 2048, d, nullptr, GuidBytes{}, 0);
  hooked.SetLetter('K');
  EXPECT_TRUE(Fdisk::Old::AttachVolumeHandler(hooked, new HookedVolHandler));
  EXPECT_EQ(hooked.GetLetter(), 'K');
  EXPECT_NE(hooked.VolHandler(), nullptr);
  EXPECT_TRUE(Fdisk::Old::AttachVolumeHandler(hooked, new LetteredVolume('Q')));
  EXPECT_EQ(hooked.GetLetter(), 'Q');
  EXPECT_FALSE(Fdisk::Old::AttachVolumeHandler(hooked, nullptr));
  EXPECT_EQ(hooked.VolHandler(), nullptr);
}

// A volume kept where it is (retain) locks the tables of the dynamic disks,
// both lock kinds, before it is planned; one that may move locks nothing.
TEST_F(ClassicLdm, AVolumeKeptWhereItIsLocksTheDynamicDisksTables) {
  Load(oldtest::EveryKindPlan(false));
  std::vector<stddisk*> dynamic;
  stddisk* easy = nullptr;
  for (stddisk* d : testkit::DisksOf(computer_)) {
    if (dynamic_cast<disk_easy_vol*>(d)) {
      for (holder* h = d->CurrentHolders().first; h && !easy; h = h->Next())
        if (dynamic_cast<Fdisk::Old::LdmFreeSpace*>(h)) easy = d;
    } else if (d->GetSchemeCode() == 0x42) {
      dynamic.push_back(d);
    }
  }
  ASSERT_EQ(dynamic.size(), 3u);
  ASSERT_NE(easy, nullptr);
  const auto lockStates = [&] {
    std::vector<std::uint32_t> states;
    for (stddisk* d : dynamic) states.push_back(d->GetFirstHolder(kRecordCurrent)->GetVolumeLockState() & 3);
    return states;
  };
  for (stddisk* d : dynamic) ASSERT_NE(d->GetFirstHolder(kRecordCurrent)->VolHandler(), nullptr);
  ASSERT_EQ(lockStates(), (std::vector<std::uint32_t>{0, 0, 0}));

  const std::uint32_t diskNumber = dynamic[0]->GetDiskNumber();
  holder_easy_vol moving(dynamic[0], std::vector<HolderLocation>{{diskNumber, 0, 0, 2048}}, 2048, GuidBytes{}, 0);
  Fdisk::Old::CreateRecord record;
  holder* made = Fdisk::Old::CreatePartitionForward(false, &moving, record, 2048, easy, false);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(lockStates(), (std::vector<std::uint32_t>{0, 0, 0}));

  holder_easy_vol kept(dynamic[0], std::vector<HolderLocation>{{diskNumber, 0, 0, 2048}}, 2048, GuidBytes{}, 0);
  Fdisk::Old::CreateRecord keptRecord;
  ASSERT_NE(Fdisk::Old::CreatePartitionForward(false, &kept, keptRecord, 2048, easy, true), nullptr);
  EXPECT_EQ(lockStates(), (std::vector<std::uint32_t>{2, 2, 2}));
}

struct RawModeCase {
  const char* what;
  bool retain;
  bool rawMode;
};

class RealCreation : public ::testing::TestWithParam<RawModeCase> {};

// The parameters of a real creation reach the LDM driver through a layout
// record: the raw-mode switch of the computer as ForceRawMode, a volume
// kept where it is with its primary and boot flags.
TEST_P(RealCreation, ParametersCarryRawModeThroughTheRecord) {
  const RawModeCase& c = GetParam();
  const auto params = Fdisk::Old::RealCreationParameters({{7, 4096, 0}}, 3, 4096, c.retain, true, true, c.rawMode);
  const auto record = ParametersToLayoutRecord(params);
  ASSERT_TRUE(record);
  Fdisk::NamedVars::Bag back;
  ASSERT_TRUE(LayoutRecordToParameters(back, *record).IsOk());
  EXPECT_EQ(back.Get<LdmVolumeKind>(Keys::kVolumeType), LdmVolumeKind::kSimple) << "a single piece is simple";
  EXPECT_EQ(back.Get<bool>(Keys::kForceRawMode), c.rawMode);
  EXPECT_EQ(back.Get<bool>(Keys::kRetainingVolume), c.retain);
  EXPECT_EQ(back.Get<bool>(Keys::kActiveBootStatus), c.retain);
  EXPECT_EQ(back.Get<bool>(Keys::kPrimaryFlag), c.retain);
}

INSTANTIATE_TEST_SUITE_P(Cases, RealCreation,
                         ::testing::Values(RawModeCase{"plain", false, false}, RawModeCase{"raw", false, true},
                                           RawModeCase{"retained", true, false},
                                           RawModeCase{"retained_raw", true, true}),
                         [](const auto& info) { return std::string(info.param.what); });

}  // namespace
