// The local computer's refresh over classic disks backed by images that
// sfdisk and sgdisk made, a blank image and a disk that cannot be read.
#include <gtest/gtest.h>

#include "core/fdisk/ver2c/master.h"
#include "core/fdisk/ver2c/raw/ps_raw_driver.h"
#include "core/fdisk/ver2c/tests/engine_fixture.h"
#include "core/include/fdisk/ver2c/advanced_locus.h"
#include "core/include/fdisk/ver2c/named_var_keys.h"
#include "testing/thrown_code.h"

namespace {

using enginetest::FakeClassicDisk;

constexpr std::uint64_t kImageBytes = 64ull << 20;

using RefreshTest = enginetest::EngineTest;

// The scheme kind of the raw portion of each disk, by disk id.
std::map<Fdisk::ObjectId, int> RawKinds(Fdisk::PSManager& manager) {
  std::map<Fdisk::ObjectId, int> kinds;
  for (auto& [id, portion] : manager.GetRawLayer()) {
    auto* raw = dynamic_cast<Fdisk::RawLocation*>(&portion.GetLocation());
    if (raw) kinds[raw->GetDiskId()] = raw->GetSchemeKind();
  }
  return kinds;
}

TEST_F(RefreshTest, PresentsEveryReadableDiskWithItsKind) {
  FakeClassicDisk& mbr = AddImage("mbr.img", 3);
  testkit::RunOk({"sfdisk", "-q", (dir_ / "mbr.img").string()}, "label: dos\n2048,20480,7\n,,83\n");
  mbr.schemeCode = 0x07;
  FakeClassicDisk& gpt = AddImage("gpt.img", 4);
  testkit::RunOk({"sgdisk", "-n", "1:2048:+10M", "-t", "1:0700", (dir_ / "gpt.img").string()});
  gpt.schemeCode = 0xEE;
  FakeClassicDisk& blank = AddImage("blank.img", 5);
  FakeClassicDisk& bad = AddImage("bad.img", 6);
  static_cast<testkit::ImageDisk&>(*bad.device).FailSector(0);

  for (auto* d : {&mbr, &gpt, &blank, &bad}) Fdisk::AddOldDisk(*computer_, d->AsClassic());
  // The refresh reads every disk it can and reports the one it cannot.
  EXPECT_EQ(testkit::ThrownCode([&] { computer_->Refresh(); }), 0x100410u);
  EXPECT_EQ(Fdisk::UnreadDisks(*computer_), (std::set<Fdisk::ObjectId>{6}));

  // Four adapters under the classic numbers; the unreadable one has no raw portion.
  EXPECT_EQ(computer_->GetDiskOrder(), (std::list<Fdisk::ObjectId>{3, 4, 5, 6}));
  Fdisk::PSManager& manager = *computer_->GetPSManager();
  EXPECT_EQ(RawKinds(manager), (std::map<Fdisk::ObjectId, int>{{3, Fdisk::RawLocation::kNone},
                                                                {4, Fdisk::RawLocation::kMbrTypeEE},
                                                                {5, Fdisk::RawLocation::kNone}}));
  // Raw layer plus one layer per upper driver; the head is the last.
  EXPECT_EQ(manager.GetLayers().size(), 4u);
  EXPECT_EQ(&manager.GetHeadLayer(), &manager.GetLayers().rbegin()->second);

  // Scheme codes: only the GPT disk is looked at, and it carries no dynamic disk.
  EXPECT_EQ(gpt.schemeCode, 0xEEu);
  EXPECT_EQ(gpt.secondaryCode, 0);
  EXPECT_EQ(mbr.schemeCode, 0x07u);
  EXPECT_EQ(mbr.secondaryCode, 0xAB);
  for (auto* d : {&mbr, &gpt, &blank, &bad}) EXPECT_FALSE(d->corrupted) << d->number;

  // The adapter's properties come from the classic disk.
  const auto& props = computer_->GetDisks().at(4)->Properties();
  EXPECT_EQ(props.Get<unsigned>(Fdisk::Keys::kSectorSize), 512u);
  EXPECT_EQ(props.Get<unsigned>(Fdisk::Keys::kDiskNumber), 5u);
  EXPECT_FALSE(props.Get<bool>(Fdisk::Keys::kCorrupted));
  const auto locus = props.Get<Fdisk::AdvancedLocus>(Fdisk::Keys::kAdvancedLocus);
  EXPECT_EQ(locus.size, kImageBytes / 512 - 1);
  EXPECT_EQ(locus.cylinder, (kImageBytes / 512 - 1) / 255 / 63);
}

// A dynamic-disk slot that claims the GPT disk numbered 4 and marks disk 5
// corrupted, as the dynamic-disk driver does when it reads its database.
class ClaimingDriver : public Fdisk::PSPassThroughDriver {
 public:
  Common::Error ProcessDisks(const Fdisk::PortionMap& raw, const Fdisk::PortionMap& lower) override {
    EXPECT_TRUE(Fdisk::PSPassThroughDriver::ProcessDisks(raw, lower).IsOk());
    Fdisk::Computer& computer = Fdisk::LookUpComputer(
        Properties().Get<Fdisk::NamedVars::ULong>(Fdisk::Keys::kStageID),
        Properties().Get<Fdisk::NamedVars::ULong>(Fdisk::Keys::kComputerID));
    EXPECT_TRUE(computer.GetDisks().at(5)->Properties().Set(Fdisk::Keys::kCorrupted, true).IsOk());
    std::map<std::uint32_t, Fdisk::LdmExtent> extents{{0, Fdisk::LdmExtent{4, 2048, 100}}};
    auto location = std::make_unique<Fdisk::LdmLocation>(
        extents, std::make_unique<Fdisk::ContiguousDisk>(computer.GetDisks().at(4)->GetSimpleDisk(), 2048, 100), false,
        false);
    location->SetGroupGuid(Fdisk::GptTypes::kLdmData);
    location->SetName("Group");
    Fdisk::PSPortion portion(GetId(), std::move(location), false, 0);
    GetPortions().emplace(portion.GetId(), portion);
    return {};
  }
};

TEST_F(RefreshTest, WritesBackDynamicGptAndCorruptedFlags) {
  Fdisk::PSDriverFactory::SetMaker(Fdisk::PSDriverFactory::kLdmSlot, [] { return std::make_unique<ClaimingDriver>(); });
  FakeClassicDisk& gpt = AddImage("gpt.img", 4);
  testkit::RunOk({"sgdisk", "-o", (dir_ / "gpt.img").string()});
  gpt.schemeCode = 0xEE;
  FakeClassicDisk& other = AddImage("other.img", 5);
  other.schemeCode = 0xEE;
  Fdisk::AddOldDisk(*computer_, gpt.AsClassic());
  Fdisk::AddOldDisk(*computer_, other.AsClassic());
  computer_->Refresh();

  EXPECT_EQ(gpt.schemeCode, 0x42u);
  EXPECT_EQ(gpt.secondaryCode, 0xEE);
  EXPECT_FALSE(gpt.corrupted);
  EXPECT_EQ(other.schemeCode, 0xEEu);
  EXPECT_EQ(other.secondaryCode, 0);
  EXPECT_TRUE(other.corrupted);
  EXPECT_EQ(Fdisk::GetDiskGroupGuid(*computer_), Fdisk::GptTypes::kLdmData);
  EXPECT_EQ(Fdisk::GetDiskGroupName(*computer_), "Group");
}

TEST_F(RefreshTest, WithoutAListTheComputerStaysEmpty) {
  computer_->Refresh();
  EXPECT_TRUE(computer_->GetDisks().empty());
  EXPECT_TRUE(Fdisk::GetDiskGroupGuid(*computer_).IsZero());  // no layer: swallowed
  Fdisk::ClearOldDiskList(*computer_);
  computer_->Refresh();
  EXPECT_EQ(computer_->GetPSManager()->GetLayers().size(), 4u);
}

TEST_F(RefreshTest, DiskListKeepsOrderAndSkipsUnusableDisks) {
  FakeClassicDisk& a = AddImage("a.img", 1);
  FakeClassicDisk& b = AddImage("b.img", 2);
  FakeClassicDisk& gone = AddImage("c.img", 3);
  gone.unavailable = true;
  FakeClassicDisk& special = AddImage("d.img", 4);
  special.openFlags = 4104;
  for (auto* d : {&a, &b, &a, &gone, &special}) Fdisk::AddOldDisk(*computer_, d->AsClassic());
  using List = Fdisk::OldDiskList;
  EXPECT_EQ(computer_->Properties().Get<List>(Fdisk::Keys::kOldDiskList),
            (List{a.AsClassic(), b.AsClassic(), a.AsClassic()}));
  Fdisk::RemoveOldDisk(*computer_, a.AsClassic());
  EXPECT_EQ(computer_->Properties().Get<List>(Fdisk::Keys::kOldDiskList), (List{b.AsClassic()}));
}

}  // namespace
