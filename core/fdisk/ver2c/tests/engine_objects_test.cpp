/*
 * Tests the engine's object model without a disk image: the counted master with its stages and
 * computers, disk ownership, object ids and the driver factory. The master is state shared by the
 * whole process, so each test that acquires it releases it as many times, and the first one
 * expects to find none. Ids are compared by order or with one another instead of with fixed
 * numbers, because they keep rising from object to object. Failed lookups throw and are judged
 * through ThrownId or the caught error, while most refused operations return their code.
 */
#include <gtest/gtest.h>

#include "core/fdisk/ver2c/master.h"
#include "core/fdisk/ver2c/raw/ps_raw_driver.h"
#include "core/include/fdisk/ver2c/advanced_locus.h"
#include "core/include/fdisk/ver2c/named_var_keys.h"
#include "core/fdisk/ver2c/tests/test_util.h"

namespace {

using Fdisk::Master;
using Fdisk::NamedVars::Bag;

// A disk with no device behind it, enough to test ownership. Its destructor adds one to the
// counter it was given, so the counter must outlive the disk; with null nothing is counted.
class PlainDisk : public Fdisk::Disk {
 public:
  explicit PlainDisk(int* deleted = nullptr) : deleted_(deleted) {}
  ~PlainDisk() override {
    if (deleted_) ++*deleted_;
  }
  void Accept(Fdisk::DiskVisitor&) override {}
  Fdisk::SimpleDisk* GetSimpleDisk() override { return nullptr; }
  Common::Error Lock() override { return {}; }
  Common::Error Unlock() override { return {}; }

 private:
  int* deleted_;
};

using enginetest::ThrownId;

TEST(MasterTest, LastReleaseDeletesEverything) {
  ASSERT_EQ(Master::Instance(), nullptr);
  const Fdisk::ObjectId stageId = Master::Acquire();
  EXPECT_EQ(Master::Acquire(), stageId);
  Fdisk::Stage* stage = Master::Instance()->GetStage(stageId);
  const Fdisk::ObjectId computerId = stage->CreateLocalComputer();

  // Two acquires need two releases: after this one the stage and its computer can still be
  // reached, after the next the instance is null.
  Master::Release();
  ASSERT_NE(Master::Instance(), nullptr);
  EXPECT_NE(Master::Instance()->GetStage(stageId)->GetComputer(computerId), nullptr);

  Master::Release();
  EXPECT_EQ(Master::Instance(), nullptr);

  // Ids go on rising under a new master, so the old computer's id names nothing in the new stage.
  const Fdisk::ObjectId again = Master::Acquire();
  EXPECT_GT(again, stageId);
  EXPECT_EQ(ThrownId([&] { Master::Instance()->GetStage(again)->GetComputer(computerId); }), 0x101C05u);
  Master::Release();
}

TEST(MasterTest, LookupsByIdFailWithTheirKind) {
  const Fdisk::ObjectId stageId = Master::Acquire();
  Master* master = Master::Instance();
  // Zero and an id that names no stage fail alike, with a code different from the one for a
  // missing computer.
  EXPECT_EQ(ThrownId([&] { master->GetStage(0); }), 0x101C02u);
  EXPECT_EQ(ThrownId([&] { master->GetStage(stageId + 1000); }), 0x101C02u);

  Fdisk::Stage* stage = master->GetStage(stageId);
  const Fdisk::ObjectId computerId = stage->CreateLocalComputer();
  stage->RemoveComputer(computerId + 1000);  // not registered: ignored
  stage->RemoveComputer(computerId);
  try {
    stage->GetComputer(computerId);
    FAIL();
  } catch (const Fdisk::Stage::Error& e) {
    EXPECT_EQ(e.GetCode(), 0x101C05u);
    EXPECT_EQ(e.GetText(), u"Object 'Computer' cannot be found.");
  }

  // Unlike the lookups above, these three return their error instead of throwing it.
  Bag empty;
  EXPECT_EQ(stage->Convert(empty).GetCode(), 0x100401u);
  EXPECT_EQ(stage->Merge(empty).GetCode(), 0x100401u);
  EXPECT_EQ(stage->Split(empty).GetCode(), 0x100401u);
  Master::Release();
}

TEST(ComputerTest, AddDiskReplacesADiskOfTheSameId) {
  Master::Acquire();
  Fdisk::Stage* stage = Master::Instance()->GetStage(Master::Instance()->GetRealStageId());
  Fdisk::Computer* computer = stage->GetComputer(stage->CreateLocalComputer());
  EXPECT_EQ(computer->Properties().Size(), 1u);
  EXPECT_EQ(computer->Properties().Get<Fdisk::NamedVars::ULong>(Fdisk::Keys::kStageID), stage->GetId());

  // The counter is declared here because the computer's disks add to it until the master is
  // released.
  int deleted = 0;
  auto first = std::make_unique<PlainDisk>(&deleted);
  const Fdisk::ObjectId id = first->GetId();
  auto other = std::make_unique<PlainDisk>(&deleted);
  auto second = std::make_unique<PlainDisk>(&deleted);
  // The third disk takes over the first one's id, so adding it must replace that disk.
  second->SetId(id);
  computer->AddDisk(std::move(first));
  const Fdisk::ObjectId otherId = computer->AddDisk(std::move(other));
  computer->AddDisk(std::move(second));
  // The replaced disk is destroyed at once. Its successor goes to the end of the order, so {id,
  // otherId} becomes {otherId, id}.
  EXPECT_EQ(deleted, 1);
  EXPECT_EQ(computer->GetDisks().size(), 2u);
  EXPECT_EQ(computer->GetDiskOrder(), (std::list<Fdisk::ObjectId>{otherId, id}));
  Master::Release();
  // The computer owns its disks: the last release destroys the remaining two, 1 + 2 = 3.
  EXPECT_EQ(deleted, 3);
}

TEST(ComputerTest, NewDiskHasTheDefaultProperties) {
  PlainDisk disk;
  const Bag& p = disk.Properties();
  // The size covers every default property, so adding one to a new disk changes this number.
  EXPECT_EQ(p.Size(), 12u);
  EXPECT_EQ(p.Get<unsigned>(Fdisk::Keys::kSectorSize), 0u);
  EXPECT_EQ(p.Get<int>(Fdisk::Keys::kBIOSNUMBER), 0);
  EXPECT_EQ(p.Get<Fdisk::AdvancedLocus>(Fdisk::Keys::kAdvancedLocus), Fdisk::AdvancedLocus{});
  EXPECT_EQ(p.Get<Fdisk::HDInterfaceType>(Fdisk::Keys::kHDInterfaceType), Fdisk::HDInterfaceType::Unknown);
  EXPECT_TRUE(p.Get<std::u16string>(Fdisk::Keys::kHWSerialNumber).empty());
}

TEST(IdObjectTest, IdsAscendAndAreNeverShared) {
  Fdisk::IdObject a, b;
  EXPECT_GT(b.GetId(), a.GetId());
  EXPECT_NE(a.GetId(), 0u);
  // An object built from a given id keeps it instead of drawing a new one, and then equals the
  // first.
  Fdisk::IdObject copy(a.GetId());
  EXPECT_TRUE(copy == a);
}

TEST(DriverFactoryTest, ResetAndLookups) {
  Fdisk::PSDriverFactory factory(1, 2);
  const Fdisk::ObjectId firstRaw = factory.GetRawDriver().GetId();
  EXPECT_EQ(&factory.GetDriver(firstRaw), &factory.GetRawDriver());
  // The raw driver is found by its id but is not listed among the drivers.
  EXPECT_TRUE(factory.GetDrivers().empty());
  auto made = factory.CreateDrivers();
  ASSERT_EQ(made.size(), 3u);
  Fdisk::ObjectId previous = firstRaw;
  for (Fdisk::PSDriver* d : made) {
    EXPECT_GT(d->GetId(), previous);
    previous = d->GetId();
    EXPECT_EQ(d->Properties().Get<Fdisk::NamedVars::ULong>(Fdisk::Keys::kComputerID), 2u);
  }
  factory.Reset();
  // A second reset in a row must work too. Resetting empties the driver list and brings a raw
  // driver with a new, higher id, so the old raw id no longer resolves.
  factory.Reset();
  EXPECT_TRUE(factory.GetDrivers().empty());
  EXPECT_GT(factory.GetRawDriver().GetId(), previous);
  EXPECT_EQ(ThrownId([&] { factory.GetDriver(firstRaw); }), 0x101C0Au);

  Bag params;
  Fdisk::PSRawDriver& raw = factory.GetRawDriver();
  EXPECT_EQ(raw.CreatePortion(params).error.GetCode(), 0x100401u);
  EXPECT_EQ(raw.CreatePortion(params).value, 0);
  EXPECT_EQ(raw.DeletePortion(params).GetCode(), 0x100401u);
  EXPECT_EQ(raw.ChangePortion(params).GetCode(), 0x100401u);
  EXPECT_EQ(raw.Commit().GetCode(), 0x100401u);
  EXPECT_EQ(raw.SiftRefresh({}).GetCode(), 0x100401u);
  // Clone reports by throwing the code that the calls above return.
  EXPECT_EQ(ThrownId([&] { raw.Clone(); }), 0x100401u);
}

}  // namespace
