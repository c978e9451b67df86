// The dispatched view over the live disk model of a drive table: a USB disk
// (BIOS 0x80) with three partitions, a SATA disk (0x81) with one and a SATA
// disk (0x82) without a table, all made by sfdisk. What the view shows
// before and after widening, what it logs, and that objects are the same
// by identity, not by address.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/da_api/tests/facade_fixture.h"
#include "core/da_api/zarn/zarn_da/da1_model.h"
#include "core/products/zarn/zarn_da/lookups.h"
#include "core/products/zarn/zarn_da/wrappers.h"
#include "core/restore_aw/bootability/partitions_dispatcher.h"
#include "testing/fake_os_model.h"
#include "testing/fixture_cache.h"
#include "testing/images.h"
#include "testing/testkit.h"
#include "testing/trace_recorder.h"

namespace partitions_dispatcher_test {

namespace fs = std::filesystem;
using zarn::computer_info;
using zarn::disk_info;
using zarn::partition_info;

fs::path SharedImages() {
  return testkit::SharedFixture("dispatcher_disks", "1", [](const fs::path& folder) {
    testkit::MakeSparseFile(folder / "usb.img", 64ull << 20);
    testkit::WriteMbrTable(folder / "usb.img", {{2048, 20480, "83"}, {24576, 20480, "83"}, {47104, 0, "83"}});
    testkit::MakeSparseFile(folder / "sata.img", 32ull << 20);
    testkit::WriteMbrTable(folder / "sata.img", {{2048, 0, "83"}});
    testkit::MakeSparseFile(folder / "empty.img", 16ull << 20);
  });
}

// A partition whose disk cannot be told.
class Orphan : public zarn::PartitionInfoWrapper {
 public:
  explicit Orphan(std::shared_ptr<partition_info> wrapped) : PartitionInfoWrapper(&creator_, std::move(wrapped)) {}
  std::shared_ptr<disk_info> GetDisk() override { return nullptr; }

 private:
  zarn::SimpleWrapperObjectCreator creator_;
};

class Dispatcher : public FacadeTest {
 protected:
  void SetUp() override {
    FacadeTest::SetUp();
    const fs::path shared = SharedImages();
    for (const char* name : {"usb", "sata", "empty"}) {
      testkit::CopyImage(shared / (std::string(name) + ".img"), dir_ / (std::string(name) + ".img"));
    }
    Drives("image " + (dir_ / "usb.img").string() + " bus=usb bios=0x80\n" + "image " +
           (dir_ / "sata.img").string() + " bus=sata bios=0x81\n" + "image " + (dir_ / "empty.img").string() +
           " bus=sata bios=0x82\n");
    Start();
    workspace_ = zarn::CreateDa1ComputersWorkspace();
    workspace_->SetTmpMode();
  }
  void TearDown() override {
    workspace_.reset();
    FacadeTest::TearDown();
  }

  // A fresh live object each call, as the model hands them out.
  std::shared_ptr<disk_info> LiveDisk(std::uint32_t bios) {
    for (auto disks = workspace_->GetLocalComputer()->GetDisks(); disks->IsValid(); disks->Next()) {
      if (disks->Get()->GetBiosNumber() == bios) return disks->Get();
    }
    return nullptr;
  }
  std::shared_ptr<partition_info> LivePartition(std::uint32_t bios, std::uint64_t start) {
    std::shared_ptr<disk_info> disk = LiveDisk(bios);
    return disk ? disk->GetPartitionByStart(start) : nullptr;
  }

  // What a view shows: for each disk its BIOS number and partition starts.
  static std::vector<std::pair<std::uint32_t, std::vector<std::uint64_t>>> Shown(
      const std::shared_ptr<computer_info>& computer) {
    std::vector<std::pair<std::uint32_t, std::vector<std::uint64_t>>> shown;
    for (auto disks = computer->GetDisks(); disks && disks->IsValid(); disks->Next()) {
      std::shared_ptr<disk_info> disk = disks->Get();
      std::vector<std::uint64_t> starts;
      for (auto parts = disk->GetPartitions(); parts && parts->IsValid(); parts->Next()) {
        starts.push_back(parts->Get()->GetStart());
      }
      shown.emplace_back(disk->GetBiosNumber(), starts);
    }
    return shown;
  }
  static std::shared_ptr<computer_info> OnlyComputer(RestoreAnywhere::PartitionsDispatcher& dispatcher) {
    std::shared_ptr<zarn::computer_iterator> computers = dispatcher.GetComputers();
    if (!computers->IsValid()) return nullptr;
    std::shared_ptr<computer_info> computer = computers->Get();
    computers->Next();
    EXPECT_FALSE(computers->IsValid());
    return computer;
  }
  static std::vector<std::u16string> Lines(const testkit::TraceRecorder& trace) {
    std::vector<std::u16string> lines;
    for (const auto& line : trace.lines) {
      EXPECT_EQ(line.level, 1);
      EXPECT_EQ(line.category, RestoreAnywhere::kBootabilityTraceCategory);
      EXPECT_EQ(line.code, 0u);
      lines.push_back(line.text);
    }
    return lines;
  }

  std::shared_ptr<zarn::computers_workspace> workspace_;
};

TEST_F(Dispatcher, ShowsWhatWasRegisteredAndWidens) {
  const std::u16string usb = LiveDisk(0x80)->GetStrid(), sata = LiveDisk(0x81)->GetStrid(),
                       empty = LiveDisk(0x82)->GetStrid();
  const std::u16string p1 = LivePartition(0x80, 2048)->GetStrid(), p2 = LivePartition(0x80, 24576)->GetStrid(),
                       p3 = LivePartition(0x80, 47104)->GetStrid(), s1 = LivePartition(0x81, 2048)->GetStrid();
  auto dispatcher = RestoreAnywhere::CreatePartitionsDispatcher();
  testkit::TraceRecorder trace;
  dispatcher->AddPartition(LivePartition(0x80, 2048));
  dispatcher->AddPartition(LivePartition(0x80, 47104));
  // The same partitions again, as other objects of the same identity.
  dispatcher->AddPartition(LivePartition(0x80, 2048));
  dispatcher->AddPartition(LivePartition(0x80, 47104));
  EXPECT_EQ(Lines(trace), (std::vector<std::u16string>{u"Added dispatched dependent disk '" + usb + u"'",
                                                       u"Added dispatched partition '" + p1 + u"'",
                                                       u"Added dispatched partition '" + p3 + u"'"}));

  // Only the registered disk, and of it only the registered partitions.
  std::shared_ptr<computer_info> computer = OnlyComputer(*dispatcher);
  ASSERT_NE(computer, nullptr);
  using Shape = std::vector<std::pair<std::uint32_t, std::vector<std::uint64_t>>>;
  EXPECT_EQ(Shown(computer), (Shape{{0x80, {2048, 47104}}}));
  std::shared_ptr<disk_info> disk = computer->GetDisks()->Get();
  EXPECT_EQ(disk->GetPartitionBySector(24576), nullptr);  // the hidden partition between them
  ASSERT_NE(disk->GetPartitionByNumber(0, 3), nullptr);   // numbers stay the live ones
  EXPECT_EQ(disk->GetPartitionByNumber(0, 3)->GetStart(), 47104u);

  // Each wrapped partition makes a new disk object that is the live disk.
  std::shared_ptr<partition_info> part = disk->GetPartitionByStart(2048);
  std::shared_ptr<disk_info> first = part->GetDisk(), second = part->GetDisk();
  EXPECT_NE(first, second);
  EXPECT_TRUE(zarn::IdentifierAccepts(first->GetIdentifier(), LiveDisk(0x80)->GetIdentifier()));
  EXPECT_TRUE(zarn::IdentifierAccepts(second->GetIdentifier(), LiveDisk(0x80)->GetIdentifier()));
  EXPECT_TRUE(zarn::IdentifierAccepts(first->GetComputer()->GetIdentifier(), computer->GetIdentifier()));

  // The view looks up no folders and resolves no texts.
  std::shared_ptr<partition_info> partOut = part;
  std::shared_ptr<disk_info> diskOut = disk;
  EXPECT_EQ(computer->GetPartitionByDir(u"/", partOut).GetCode(), 1u);
  EXPECT_TRUE(computer->ResolveStrid(p2, partOut, diskOut).IsOk());
  EXPECT_EQ(partOut, part);
  EXPECT_EQ(diskOut, disk);

  // Widening shows every disk, the empty one too, with all partitions, on
  // the computer taken before; each new object is logged once.
  trace.lines.clear();
  dispatcher->AddRestDisks();
  dispatcher->AddRestDisks();
  EXPECT_EQ(Shown(computer), (Shape{{0x80, {2048, 24576, 47104}}, {0x81, {2048}}, {0x82, {}}}));
  EXPECT_EQ(Lines(trace), (std::vector<std::u16string>{u"Added rest dispatched partition '" + p2 + u"'",
                                                       u"Added rest dispatched partition '" + s1 + u"'",
                                                       u"Added rest dispatched disk '" + sata + u"'",
                                                       u"Added rest dispatched disk '" + empty + u"'"}));
  EXPECT_TRUE(trace.errors.empty());
}

// Widening by partitions leaves out a disk that has none.
TEST_F(Dispatcher, PartitionWideningLeavesEmptyDisksOut) {
  auto dispatcher = RestoreAnywhere::CreatePartitionsDispatcher();
  dispatcher->AddPartition(LivePartition(0x81, 2048));
  dispatcher->AddRestPartitions();
  using Shape = std::vector<std::pair<std::uint32_t, std::vector<std::uint64_t>>>;
  EXPECT_EQ(Shown(OnlyComputer(*dispatcher)), (Shape{{0x80, {2048, 24576, 47104}}, {0x81, {2048}}}));
}

// A partition whose computer cannot be found is logged and left out.
TEST_F(Dispatcher, PartitionsWithoutComputerAreLeftOut) {
  auto dispatcher = RestoreAnywhere::CreatePartitionsDispatcher();
  auto orphan = std::make_shared<Orphan>(LivePartition(0x80, 2048));
  testkit::TraceRecorder trace;
  dispatcher->AddPartition(orphan);
  ASSERT_EQ(trace.errors.size(), 1u);
  EXPECT_EQ(trace.errors[0].level, 3);
  EXPECT_EQ(trace.errors[0].error.GetCode(), 0x1D0002u);
  EXPECT_EQ(trace.errors[0].error.GetText(),
            u"Cannot find the machine using the selected volume '" + orphan->GetStrid() + u"'.");
  EXPECT_TRUE(trace.lines.empty());
  EXPECT_FALSE(dispatcher->GetComputers()->IsValid());
}

// A dispatched disk answers the Boot Camp flag, which the live model reads
// from the engine's own disk object, as the common base does (false); its
// style and identity come from the disk it wraps.
TEST(DispatchedDisk, AnswersTheBootCampFlagItself) {
  auto model = std::make_shared<testkit::FakeModel>();
  testkit::FakeDisk disk{.number = 1, .style = zarn::kStyleGpt, .bootCamp = true};
  disk.partitions = {{.id = 1, .start = 2048, .length = 100, .number = 1}};
  model->computers = {testkit::FakeComputer{.id = 1, .disks = {disk}}};
  auto workspace = testkit::MakeFakeWorkspace(model);
  std::shared_ptr<disk_info> live = workspace->GetLocalComputer()->GetDisks()->Get();
  ASSERT_TRUE(live->IsBootCamp());
  auto dispatcher = RestoreAnywhere::CreatePartitionsDispatcher();
  dispatcher->AddPartition(live->GetPartitionByStart(2048));
  std::shared_ptr<zarn::computer_iterator> computers = dispatcher->GetComputers();
  ASSERT_TRUE(computers->IsValid());
  std::shared_ptr<zarn::disk_iterator> disks = computers->Get()->GetDisks();
  ASSERT_TRUE(disks->IsValid());
  std::shared_ptr<disk_info> shown = disks->Get();
  EXPECT_FALSE(shown->IsBootCamp());
  EXPECT_EQ(shown->GetPartitionStyle(), zarn::kStyleGpt);
  EXPECT_TRUE(zarn::IdentifierAccepts(shown->GetIdentifier(), live->GetIdentifier()));
}

}  // namespace partitions_dispatcher_test
