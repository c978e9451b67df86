// The recovery loader's activation around a commit, over a model held in
// memory whose partitions mount host folders and a stand-in activator that
// records what it is asked: the scan before the commit, and the driver's
// re-activation pass after it (which partition and which MBR disk it hands
// on, what it skips and what it reports).
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/common/text_convert.h"
#include "core/da_api/zarn/zarn_da/da1_model.h"
#include "core/products/zarn/cfg_os/boot_restore.h"
#include "core/products/zarn/cfg_os/failed_repairs.h"
#include "core/products/zarn/cfg_os/wakg_activation.h"
#include "core/products/zarn/zarn_da/lookups.h"
#include "messages/core_products_zarn_ids.h"
#include "testing/fake_os_model.h"
#include "testing/testkit.h"

namespace {

namespace fs = std::filesystem;
using namespace zarn;
using testkit::FakeComputer;
using testkit::FakeDisk;
using testkit::FakeModel;

da1_object_creator& Creator() { return da1_object_creator::Instance(); }

struct Recovery {
  std::uint64_t computer = 0;
  std::uint64_t mbrDisk = 0;
  std::string directory;
  bool file = false;
};

// Answers for the loader as the test sets them: the boot record on one of
// `bootPartitions`, named by the MBR of one of `mbrDisks`.
class StandInActivator : public WakgActivator {
 public:
  void FindBootPartition(const std::shared_ptr<computer_info>& computer, std::shared_ptr<partition_info>& partition,
                         std::shared_ptr<disk_info>& disk) override {
    if (testkit::ComputerIdOf(computer) == throwFor) throw Common::Error(CORVANE_HERE, 0x5F001A, u"MBR is not Bramble");
    for (auto disks = computer->GetDisks(); disks && disks->IsValid(); disks->Next()) {
      const std::shared_ptr<disk_info> d = disks->Get();
      for (const std::uint64_t number : mbrDisks) {
        if (testkit::DiskNumberOf(d) == number) disk = d;
      }
      for (auto parts = d->GetPartitions(); parts && parts->IsValid(); parts->Next()) {
        for (const std::uint64_t id : bootPartitions) {
          if (testkit::PartitionIdOf(parts->Get()) == id) partition = parts->Get();
        }
      }
    }
  }
  bool CheckActivation(const std::shared_ptr<computer_info>&, std::uint32_t) override { return intact; }
  Common::Error RecoverActivation(const std::shared_ptr<computer_info>& computer, rio_dir& directory,
                                  std::unique_ptr<rio_file> file, const std::shared_ptr<disk_info>& disk) override {
    recoveries.push_back({testkit::ComputerIdOf(computer), testkit::DiskNumberOf(disk),
                          Common::WideToUtf8(directory.GetPath()), file != nullptr});
    if (recoveries.size() <= answers.size()) return answers[recoveries.size() - 1];
    return answer;
  }

  bool intact = true;
  std::uint64_t throwFor = 0;
  std::vector<std::uint64_t> bootPartitions{12, 21};
  std::vector<std::uint64_t> mbrDisks{1, 2};
  Common::Error answer;
  std::vector<Common::Error> answers;  // the first calls' answers, in order
  std::vector<Recovery> recoveries;
};

class WakgActivationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)TakeFailedRepairs();
    activator_ = std::make_shared<StandInActivator>();
    InstallWakgActivator(activator_);
    // Computer 1: USB disk 1 (BIOS 0x80) with the rescue 11 and the donor
    // 12, whose folder holds the activation.
    FakeDisk usb{.number = 1, .biosNumber = 0x80};
    usb.partitions = {{.id = 11, .start = 2048, .length = 1000, .root = dir_ / "p11"},
                      {.id = 12, .start = 3048, .length = 5000, .index = 1, .root = dir_ / "p12"}};
    model_->computers = {FakeComputer{.id = 1, .disks = {usb}}};
    fs::create_directories(dir_ / "p11");
    fs::create_directories(dir_ / "p12" / "bramble");
    testkit::WriteFile(dir_ / "p12" / "bramble" / "wakg.bin", std::string(4096, 'w'));
  }
  void TearDown() override { InstallWakgActivator(nullptr); }

  // The commit: the rescue grows, the donor moves behind it.
  static void Commit(FakeModel& m) {
    FakeDisk& usb = *m.FindDisk(1);
    usb.partitions[0].length = 2000;
    usb.partitions[1].start = 4048;
    usb.partitions[1].length = 4000;
  }

  RepairPasses LoaderPasses() {
    RepairPasses passes;
    passes.scanActivations = [](boot_restore_impl&, const std::shared_ptr<computers_workspace>& workspace) {
      return ScanWakgActivations(workspace);
    };
    passes.restoreActivation = RestoreWakgActivation;
    return passes;
  }

  testkit::TempDir dir_;
  std::shared_ptr<StandInActivator> activator_;
  std::shared_ptr<FakeModel> model_ = std::make_shared<FakeModel>();
  std::shared_ptr<computers_workspace> workspace_ = testkit::MakeFakeWorkspace(model_);
};

TEST_F(WakgActivationTest, ScanRecordsIntactActivationsOnly) {
  // A second computer with its own disk and activation.
  FakeDisk second{.number = 2, .biosNumber = 0x80};
  second.partitions = {{.id = 21, .start = 2048, .length = 1000, .root = dir_ / "p21"}};
  fs::create_directories(dir_ / "p21" / "bramble");
  testkit::WriteFile(dir_ / "p21" / "bramble" / "wakg.bin", "w");
  model_->computers.push_back(FakeComputer{.id = 2, .local = false, .disks = {second}});

  const auto scan = [&] {
    std::vector<std::uint64_t> computers;
    for (const auto& [owner, record] : ScanWakgActivations(workspace_)) {
      if (auto* live = dynamic_cast<da1_computer_identifier*>(owner.get())) computers.push_back(live->ComputerId());
    }
    return computers;
  };
  EXPECT_EQ(scan(), (std::vector<std::uint64_t>{1, 2}));

  const WakgActivation record = FindWakgActivation(workspace_->GetLocalComputer());
  EXPECT_EQ(testkit::PartitionIdOf(FindPartitionInWorkspace(workspace_, record.partition)), 12u);
  EXPECT_EQ(record.directory, u"bramble");
  EXPECT_EQ(record.file, u"wakg.bin");
  ASSERT_NE(record.mbrDisk, nullptr);
  EXPECT_TRUE(IdentifierAccepts(record.mbrDisk, std::shared_ptr<disk_identifier>(Creator().CreateDiskIdentifier(1))));

  // A computer whose scan throws loses its record; the others keep theirs.
  activator_->throwFor = 1;
  EXPECT_EQ(scan(), (std::vector<std::uint64_t>{2}));
  fs::remove_all(dir_ / "p21");
  // A loader that does not reach its files, one without its folder or its
  // file, and no activator at all: nothing is recorded.
  activator_->throwFor = 0;
  activator_->intact = false;
  EXPECT_TRUE(scan().empty());
  activator_->intact = true;
  fs::remove(dir_ / "p12" / "bramble" / "wakg.bin");
  EXPECT_TRUE(scan().empty());
  fs::remove_all(dir_ / "p12" / "bramble");
  EXPECT_TRUE(scan().empty());
  InstallWakgActivator(nullptr);
  EXPECT_TRUE(scan().empty());
}

// The driver's pass after the commit: the moved donor is found through its
// previous self and handed on with the MBR disk that named the loader.
TEST_F(WakgActivationTest, RestoreHandsTheMovedPartitionOn) {
  const struct {
    const char* what;
    void (*change)(FakeModel&, StandInActivator&);
    std::size_t recoveries;
    Common::MessageId failure;  // recorded by the driver; 0: none
  } cases[] = {
      {"the moved donor", [](FakeModel&, StandInActivator&) {}, 1, 0},
      // A loader that still reaches its files is rebuilt all the same: old
      // copies of its tables may outlive the move.
      {"a loader that still starts", [](FakeModel&, StandInActivator& a) { a.intact = true; }, 1, 0},
      {"a failed re-activation", [](FakeModel&, StandInActivator& a) {
         a.answer = Common::Error(CORVANE_HERE, 0x5F0023, u"Recover activation error");
       }, 1, Msg::Id::ZarnLoaderNotReactivated},
      {"a UEFI computer", [](FakeModel& m, StandInActivator&) { m.computers[0].firmwareType = 2; }, 0, 0},
      {"the MBR disk without BIOS number", [](FakeModel& m, StandInActivator&) { m.FindDisk(1)->biosNumber = 0; }, 0,
       Msg::Id::ZarnLoaderNotReactivated},
      {"the loader's file gone", [](FakeModel&, StandInActivator&) {}, 0, Msg::Id::ZarnLoaderFileNotOpened},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    auto driver = std::make_unique<boot_restore_impl>(LoaderPasses());
    driver->PrepareRestore(workspace_, {Creator().CreateComputerIdentifier(1)}, {}, {});
    Commit(*model_);
    activator_->intact = false;
    c.change(*model_, *activator_);
    if (std::string(c.what) == "the loader's file gone") fs::remove(dir_ / "p12" / "bramble" / "wakg.bin");
    driver->RestoreBootability(workspace_, {Creator().CreateComputerIdentifier(1)}, {});

    ASSERT_EQ(activator_->recoveries.size(), c.recoveries);
    if (c.recoveries) {
      const Recovery& r = activator_->recoveries[0];
      EXPECT_EQ(r.computer, 1u);
      EXPECT_EQ(r.mbrDisk, 1u);
      EXPECT_EQ(fs::path(r.directory), dir_ / "p12" / "bramble" / "");
      EXPECT_TRUE(r.file);
    }
    const std::vector<Common::Error> failed = TakeFailedRepairs();
    if (c.failure == 0) {
      EXPECT_TRUE(failed.empty());
    } else {
      ASSERT_EQ(failed.size(), 1u);
      EXPECT_TRUE(failed[0].FindCode(c.failure).HasError()) << std::hex << failed[0].GetCode();
    }
    TearDown();
    model_ = std::make_shared<FakeModel>();
    workspace_ = testkit::MakeFakeWorkspace(model_);
  }
}

// A computer whose disks hold two activations (its own, and one restored
// from another computer's disk) and a third disk of its own: each
// activation is re-activated once, and the first one's failure is recorded
// although the second succeeds.
TEST_F(WakgActivationTest, AFailureOnOneDiskIsKeptWhenALaterOneSucceeds) {
  FakeDisk other{.number = 2, .biosNumber = 0x80};
  other.partitions = {{.id = 21, .start = 2048, .length = 1000, .root = dir_ / "p21"}};
  fs::create_directories(dir_ / "p21" / "bramble");
  testkit::WriteFile(dir_ / "p21" / "bramble" / "wakg.bin", "w");
  model_->computers.push_back(FakeComputer{.id = 2, .local = false, .disks = {other}});
  FakeDisk internal{.number = 4, .biosNumber = 0x81};
  internal.partitions = {{.id = 41, .start = 2048, .length = 1000, .root = dir_ / "p41"}};
  model_->computers[0].disks.push_back(internal);
  fs::create_directories(dir_ / "p41");

  auto driver = std::make_unique<boot_restore_impl>(LoaderPasses());
  driver->PrepareRestore(workspace_, {Creator().CreateComputerIdentifier(1), Creator().CreateComputerIdentifier(2)}, {},
                         {});
  Commit(*model_);
  // The copy of the other computer's disk comes first on this computer; its
  // loader names an MBR disk of the computer it came from.
  FakeDisk copy{.number = 3, .biosNumber = 0x82, .restoredFrom = 2};
  copy.partitions = {{.id = 31, .start = 2048, .length = 1000, .restoredFrom = 21, .root = dir_ / "p21"}};
  model_->computers[0].disks.insert(model_->computers[0].disks.begin(), copy);
  activator_->intact = false;
  driver->RestoreBootability(workspace_, {Creator().CreateComputerIdentifier(1)}, {});

  // Only the computer's own activation reaches the activator, once.
  ASSERT_EQ(activator_->recoveries.size(), 1u);
  EXPECT_EQ(fs::path(activator_->recoveries[0].directory), dir_ / "p12" / "bramble" / "");
  const std::vector<Common::Error> failed = TakeFailedRepairs();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].GetCode(), Msg::Id::ZarnLoaderNotReactivated);

  // The other way round: the activator fails the computer's own activation.
  SetUp();
  activator_->answers = {Common::Error(CORVANE_HERE, 0x5F0023, u"Recover activation error")};
  model_->computers[0].disks.push_back(internal);
  driver = std::make_unique<boot_restore_impl>(LoaderPasses());
  driver->PrepareRestore(workspace_, {Creator().CreateComputerIdentifier(1)}, {}, {});
  Commit(*model_);
  activator_->intact = false;
  driver->RestoreBootability(workspace_, {Creator().CreateComputerIdentifier(1)}, {});
  EXPECT_EQ(activator_->recoveries.size(), 1u) << "one activation, re-activated once over two disks";
  ASSERT_EQ(TakeFailedRepairs().size(), 1u);
}

// Without a recorded activation the pass never runs.
TEST_F(WakgActivationTest, NothingRecordedNothingAsked) {
  activator_->intact = false;
  auto driver = std::make_unique<boot_restore_impl>(LoaderPasses());
  driver->PrepareRestore(workspace_, {Creator().CreateComputerIdentifier(1)}, {}, {});
  Commit(*model_);
  driver->RestoreBootability(workspace_, {Creator().CreateComputerIdentifier(1)}, {});
  EXPECT_TRUE(activator_->recoveries.empty());
  EXPECT_TRUE(TakeFailedRepairs().empty());
}

}  // namespace
