// The stand-ins of the OS-side model and the boot restorer, installed into
// the processor, over the façade of an image USB disk.
#include <gtest/gtest.h>

#include "core/da_api/layout.h"
#include "core/da_api/tests/facade_fixture.h"
#include "core/products/zarn/boot_restore.h"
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


// The façade with a commit of our own in place of the façade's commit
// engine: it calls the step around an empty queue and fails when asked to.
bool gFailCommit = false;
constexpr Common::MessageId kFailure = 0x2160001;

void TestCommit(da_api_boot_restore* step) {
  step->PrepareRestore();
  if (gFailCommit) return;  // the failure is what TestLastError answers
  step->RestoreBootability();
  step->Finish();
}

Common::Error TestLastError() {
  return gFailCommit ? Common::Error(CORVANE_HERE, kFailure, u"failed") : DaGetLastError();
}

const Processor::FacadeCalls kCalls = {DaGetProperty, DaSetProperty, TestLastError, DaMoveJournalCursor, TestCommit};

class ZarnTest : public FacadeTest {
 protected:
  void SetUp() override {
    FacadeTest::SetUp();
    zarn::InstallIntoProcessor();
    zarn::ClearRecordedRestoreCalls();
    gFailCommit = false;
  }
  void TearDown() override {
    Processor::SetFacadeCallsForTest(nullptr);
    Processor::InstallBootRestorerFactory(nullptr);
    Processor::InstallOsPartitionFinder(nullptr);
    FacadeTest::TearDown();
  }
  std::vector<testkit::WalkedDisk> Load(const std::filesystem::path& image) {
    sample_ = testkit::MakeSampleUsbDisk(image, 64, 16, {{"A.TXT", "a"}});
    Drives("image " + image.string() + " bus=usb\n");
    Start();
    return testkit::WalkUsbDisksByNumbers(Get, Set);
  }
  testkit::SampleDisk sample_;
};

TEST_F(ZarnTest, TheStandInRestorerIsCalledAroundTheCommitAndRepairsNothing) {
  const auto usb = dir_ / "usb.img";
  Load(usb);
  const std::string before = testkit::RunOk({"sha256sum", usb.string()});
  Processor::SetFacadeCallsForTest(&kCalls);

  { Common::Error e = DaCommitWithBootRestore(); std::string t; for (char16_t c : e.GetText()) t += char(c); EXPECT_TRUE(e.IsOk()) << std::hex << e.GetCode() << " " << t; }
  std::vector<zarn::RestoreCall> calls = zarn::RecordedRestoreCalls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].kind, zarn::RestoreCall::kPrepare);
  EXPECT_EQ(calls[1].kind, zarn::RestoreCall::kRestore);
  EXPECT_EQ(calls[2].kind, zarn::RestoreCall::kFinish);
  for (const auto& call : calls) EXPECT_TRUE(call.hadWorkspace);

  // A failed commit: no restore, the finish still comes, and the caller
  // reads the failure.
  zarn::ClearRecordedRestoreCalls();
  gFailCommit = true;
  EXPECT_EQ(DaCommitWithBootRestore().GetCode(), kFailure);
  calls = zarn::RecordedRestoreCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].kind, zarn::RestoreCall::kPrepare);
  EXPECT_EQ(testkit::RunOk({"sha256sum", usb.string()}), before);
}

// The step's lists from a queue of the fake façade reach the stand-in as
// identifiers of the same ids.
TEST(ZarnListsTest, TheStepsListsReachTheRestorerAsIdentifiers) {
  fake::Install();
  zarn::InstallIntoProcessor();
  zarn::ClearRecordedRestoreCalls();
  fake::Model& m = fake::Facade();
  m.computers = {{1, false}, {3, true}};
  m.disks = {{11, {1, 0}}, {13, {1, 0}}, {31, {3, 7}}};
  m.partitions = {{101, {11, 2048, 2048}}, {105, {11, 0, 2048}}, {133, {13, 2048, 2048}}, {311, {31, 2048, 2048}}};
  m.queue = {{20, {101, 0}, {0, 0}, 0x77}, {17, {0, 105}, {0, 11}, 0x77}, {14, {311, 133}, {31, 13}, 0}};
  EXPECT_TRUE(DaCommitWithBootRestore().IsOk());
  const std::vector<zarn::RestoreCall> calls = zarn::RecordedRestoreCalls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].sourceComputers, (std::vector<std::uint64_t>{1, 3}));
  EXPECT_EQ(calls[0].archivePits, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{3, 7}}));
  EXPECT_EQ(calls[0].targetComputers, (std::vector<std::uint64_t>{1}));
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(calls[i].targetComputers, (std::vector<std::uint64_t>{1}));
    EXPECT_EQ(calls[i].replacedPartitions, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{105, 101}}));
  }
  Processor::InstallBootRestorerFactory(nullptr);
  Processor::InstallOsPartitionFinder(nullptr);
  fake::Uninstall();
}

TEST_F(ZarnTest, BitLockerProbeReadsThePartitionsFirstSectorThroughTheWorkspace) {
  const auto usb = dir_ / "usb.img";
  const auto walk = Load(usb);
  ASSERT_EQ(walk.size(), 1u);
  const std::uint64_t rescue = testkit::FirstPartitionId(walk[0]);
  const std::uint64_t data = testkit::LastPartitionId(walk[0]);
  ASSERT_NE(rescue, 0u);
  ASSERT_NE(rescue, data);
  // The volume identifier ...D000 at byte 0xA0 of the data partition's first
  // sector: the sector the workspace reads through the model.
  const std::uint8_t guid[16] = {0x3B, 0xD6, 0x67, 0x49, 0x29, 0x2E, 0xD8, 0x4A,
                                 0x83, 0x99, 0xF6, 0xA3, 0x39, 0xE3, 0xD0, 0x00};
  testkit::WriteBytes(usb, sample_.dataStart * 512 + 0xA0, guid, sizeof guid);

  Set(kId, rescue);
  const std::uint64_t selected = Get(kId);
  EXPECT_TRUE(Processor::IsPartitionBitLocker(data));
  EXPECT_FALSE(Processor::IsPartitionBitLocker(rescue));
  EXPECT_FALSE(Processor::IsPartitionBitLocker(0xFFFF));  // no such partition
  EXPECT_EQ(Get(kId), selected);  // the workspace gave the selection back
  EXPECT_EQ(Get(kStackLen), 0u);

  auto partition = zarn::CreateDa1ComputersWorkspace()->FindPartition(rescue);
  ASSERT_TRUE(partition);
  Set(kId, rescue);
  EXPECT_EQ(partition->GetKind(), static_cast<std::int32_t>(Get(kFs)));  // as the façade detects it
  ASSERT_EQ(partition->GetVolumeLocations().size(), 1u);
  EXPECT_EQ(partition->GetVolumeLocations()[0]->GetStart(), sample_.rescueStart);
  // The workspace only reads.
  auto disk = std::static_pointer_cast<zarn::disk_info>(partition->GetVolumeLocations()[0]->GetDisk());
  std::vector<std::uint8_t> sector(512);
  Common::Error error;
  disk->IoOp(error, 3, 0, sector.data(), 1, 0);
  EXPECT_TRUE(error.HasError());
}

}  // namespace
