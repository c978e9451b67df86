// What the boot-repair layer installs into the processor, over the façade:
// the commit's boot-restore step reaches the driver with its lists as
// identifiers, and the BitLocker probe reads a partition's first sector
// through the live model.
#include <gtest/gtest.h>

#include "core/da_api/layout.h"
#include "core/da_api/tests/facade_fixture.h"
#include "core/da_api/zarn/zarn_da/da1_model.h"
#include "core/products/zarn/cfg_os/boot_restore.h"
#include "core/products/zarn/processor_link.h"
#include "processor/bitlocker.h"
#include "processor/boot_restore.h"
#include "processor/facade_link.h"
#include "processor/tests/fake_facade.h"
#include "testing/facade_walk.h"
#include "testing/images.h"

namespace {

using namespace DaProp;

std::uint64_t Get(std::uint32_t n) { return DaGetProperty(n); }
std::uint64_t Set(std::uint32_t n, std::uint64_t v) { return DaSetProperty(n, v); }

// What the driver saw of the step's lists, through its passes.
struct Seen {
  std::vector<std::uint64_t> computers;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> replaced;
  std::pair<std::uint64_t, std::uint64_t> pit{0, 0};
  int restores = 0, finishes = 0;
};
Seen gSeen;

zarn::RepairPasses SeeingPasses() {
  zarn::RepairPasses passes;
  passes.fixRegistries = [](zarn::boot_restore_impl& driver, const zarn::ComputerList& computers,
                            const zarn::ChangedDisks&) {
    ++gSeen.restores;
    for (const auto& c : computers)
      gSeen.computers.push_back(dynamic_cast<zarn::da1_computer_identifier&>(*c).ComputerId());
    for (const auto& [made, replaced] : driver.Restored())
      gSeen.replaced.emplace_back(dynamic_cast<zarn::da1_partition_identifier&>(*made).PartitionId(),
                                  dynamic_cast<zarn::da1_partition_identifier&>(*replaced).PartitionId());
    if (auto* pit = dynamic_cast<zarn::da1_pit_identifier*>(driver.PitFilter().get()))
      gSeen.pit = {pit->ComputerId(), pit->Pit()};
    return Common::Error();
  };
  passes.markProduct = [](zarn::boot_restore_impl&, const std::shared_ptr<zarn::computer_info>&) {
    ++gSeen.finishes;
    return Common::Error();
  };
  return passes;
}

// The step's lists from a queue of the fake façade reach the driver as
// identifiers of the same ids.
TEST(ZarnProcessorLink, TheStepsListsReachTheDriverAsIdentifiers) {
  fake::Install();
  zarn::InstallIntoProcessor();
  zarn::InstallRepairPasses(SeeingPasses());
  gSeen = {};
  fake::Model& m = fake::Facade();
  m.computers = {{1, false}, {3, true}};
  m.disks = {{11, {1, 0}}, {13, {1, 0}}, {31, {3, 7}}};
  m.partitions = {{101, {11, 2048, 2048}}, {105, {11, 0, 2048}}, {133, {13, 2048, 2048}}, {311, {31, 2048, 2048}}};
  m.queue = {{20, {101, 0}, {0, 0}, 0x77}, {17, {0, 105}, {0, 11}, 0x77}, {14, {311, 133}, {31, 13}, 0}};
  EXPECT_TRUE(DaCommitWithBootRestore().IsOk());
  EXPECT_EQ(gSeen.restores, 1);
  EXPECT_EQ(gSeen.computers, (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(gSeen.replaced, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{105, 101}}));
  EXPECT_EQ(gSeen.pit, (std::pair<std::uint64_t, std::uint64_t>{3, 7}));
  zarn::InstallRepairPasses(zarn::DefaultRepairPasses());
  Processor::InstallBootRestorerFactory(nullptr);
  Processor::InstallOsPartitionFinder(nullptr);
  fake::Uninstall();
}

class ZarnTest : public FacadeTest {
 protected:
  void SetUp() override {
    FacadeTest::SetUp();
    zarn::InstallIntoProcessor();
  }
  void TearDown() override {
    Processor::InstallBootRestorerFactory(nullptr);
    Processor::InstallOsPartitionFinder(nullptr);
    FacadeTest::TearDown();
  }
  testkit::SampleDisk sample_;
};

TEST_F(ZarnTest, BitLockerProbeReadsThePartitionsFirstSectorThroughTheLiveModel) {
  const auto usb = dir_ / "usb.img";
  sample_ = testkit::MakeSampleUsbDisk(usb, 64, 16, {{"A.TXT", "a"}});
  Drives("image " + usb.string() + " bus=usb\n");
  Start();
  const auto walk = testkit::WalkUsbDisksByNumbers(Get, Set);
  ASSERT_EQ(walk.size(), 1u);
  const std::uint64_t rescue = testkit::FirstPartitionId(walk[0]);
  const std::uint64_t data = testkit::LastPartitionId(walk[0]);
  ASSERT_NE(rescue, 0u);
  ASSERT_NE(rescue, data);
  // The volume identifier ...D000 at byte 0xA0 of the data partition's first
  // sector: the sector the probe reads through the model.
  const std::uint8_t guid[16] = {0x3B, 0xD6, 0x67, 0x49, 0x29, 0x2E, 0xD8, 0x4A,
                                 0x83, 0x99, 0xF6, 0xA3, 0x39, 0xE3, 0xD0, 0x00};
  testkit::WriteBytes(usb, sample_.dataStart * 512 + 0xA0, guid, sizeof guid);

  Set(kId, rescue);
  const std::uint64_t selected = Get(kId);
  EXPECT_TRUE(Processor::IsPartitionBitLocker(data));
  EXPECT_FALSE(Processor::IsPartitionBitLocker(rescue));
  EXPECT_FALSE(Processor::IsPartitionBitLocker(0xFFFF));  // no such partition
  EXPECT_EQ(Get(kId), selected);  // the selection is given back
  EXPECT_EQ(Get(kStackLen), 0u);
}

// A commit through the boot-restore step: the driver's snapshot, taken while
// the façade showed the disk as before the queued move, answers with the
// table sfdisk read before the commit; the live model with the table after.
TEST_F(ZarnTest, TheSnapshotAnswersWithTheLayoutBeforeTheCommit) {
  const auto image = dir_ / "disk.img";
  testkit::MakeSparseFile(image, 64 * testkit::kMiB);
  testkit::WriteMbrTable(image, {{2048, 8192, "83"}, {12288, 8192, "83"}});
  Drives("image " + image.string() + " bus=usb\n");
  Start();
  const testkit::TableDump before = testkit::ReadTable(image);
  Set(kTmp, 0);
  Set(kId, SelectStart(12288));
  Set(kContextNone, 0);
  Set(kBegin, 32768);
  Set(kFlush, 0);
  ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << DaGetLastError().GetCode();

  // (start, length) of each partition now and as it was, by identifier.
  static std::vector<std::pair<std::pair<std::uint64_t, std::uint64_t>, std::pair<std::uint64_t, std::uint64_t>>> seen;
  static std::size_t changedDisks = 0;
  seen.clear();
  zarn::RepairPasses passes;
  passes.fixRegistries = [](zarn::boot_restore_impl& driver, const zarn::ComputerList&,
                            const zarn::ChangedDisks& changed) {
    changedDisks = changed.Size();
    auto disks = driver.CurrentModel()->GetLocalComputer()->GetDisks();
    for (auto parts = disks->Get()->GetPartitions(); parts->IsValid(); parts->Next()) {
      auto now = parts->Get();
      auto was = driver.FindPreviousPartition(now);
      seen.push_back({{now->GetStart(), now->GetLength()},
                      {was ? was->GetStart() : 0, was ? was->GetLength() : 0}});
    }
    return Common::Error();
  };
  zarn::InstallRepairPasses(passes);
  const Common::Error committed = DaCommitWithBootRestore();
  zarn::InstallRepairPasses(zarn::DefaultRepairPasses());
  ASSERT_TRUE(committed.IsOk()) << std::hex << committed.GetCode();

  const testkit::TableDump after = testkit::ReadTable(image);
  ASSERT_EQ(after.partitions.size(), 2u);
  EXPECT_EQ(after.partitions[1].start, 32768u);
  ASSERT_EQ(seen.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].first, std::make_pair(after.partitions[i].start, after.partitions[i].size));
    EXPECT_EQ(seen[i].second, std::make_pair(before.partitions[i].start, before.partitions[i].size));
  }
  EXPECT_EQ(changedDisks, 1u);
}

}  // namespace
