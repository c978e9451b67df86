// The loader walk over OS-side models held in memory: the order disks are
// visited in on BIOS and UEFI computers, what a found loader's
// re-activation does with and without a boot partition, and the fstab pass
// over the systems a loader starts. The loader code is stood in for by
// recording services.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/products/zarn/os_enum/mounted_partition.h"
#include "core/restore_aw/bootability/linux_bootability.h"
#include "messages/core_restore_aw_bootability.h"
#include "testing/fake_os_model.h"
#include "testing/scoped_env.h"
#include "testing/testkit.h"
#include "testing/trace_recorder.h"

namespace loader_walker_test {

namespace fs = std::filesystem;
using RestoreAnywhere::LoaderServices;
using testkit::FakeComputer;
using testkit::FakeDisk;
using testkit::FakeModel;
using zarn::partition_info;

// What the services were asked, in order.
std::vector<std::string> gCalls;
// What the fake services hand back as the found loader. While it is null, createActivator reports
// that nothing was found, so the walk asks nothing more of that disk. TearDown resets it, since it
// is a global and would otherwise carry over into the next test.
std::shared_ptr<zarn::GrubActivator> gActivator;

// A loader whose only variable trait is its boot partition: null makes HasBootPartition false,
// which is the branch that leaves a loader alone. The disk is null, so a test must not depend on
// GetDisk here.
class FakeActivator : public zarn::GrubActivator {
 public:
  explicit FakeActivator(std::shared_ptr<partition_info> boot) : boot_(std::move(boot)) {}
  std::shared_ptr<zarn::disk_info> GetDisk() override { return nullptr; }
  std::shared_ptr<partition_info> GetBootPartition() override { return boot_; }
  std::string GetConfigPath() override { return "grub/grub.cfg"; }
  bool HasBootPartition() override { return boot_ != nullptr; }
  zarn::PartitionMounter& GetPartitionMounter() override { return zarn::ROPartitionMounter::Instance(); }
  // Records the id of the partition it was asked to activate on and returns a default error, after
  // which the walk goes on to read the loader again.
  Common::Error Activate(const std::shared_ptr<partition_info>& target) override {
    gCalls.push_back("activate " + std::to_string(testkit::PartitionIdOf(target)));
    return {};
  }

 private:
  std::shared_ptr<partition_info> boot_;
};

// The number is written in decimal, so a disk with biosNumber 0x80 appears in the expected calls
// as "128" and 0x81 as "129".
std::string Bios(const std::shared_ptr<zarn::GrubLayout>& layout) {
  return std::to_string(layout->GetDisk()->GetBiosNumber());
}

// Each service appends its own word to gCalls before answering, so the vector shows which services
// ran and also in what order.
LoaderServices Recording() {
  LoaderServices s;
  s.createActivator = [](const std::shared_ptr<zarn::GrubLayout>& layout) {
    gCalls.push_back("activator " + Bios(layout));
    return gActivator;
  };
  s.createLoader = [](const std::shared_ptr<zarn::GrubLayout>& layout, Common::Error&) {
    gCalls.push_back("loader " + Bios(layout));
    // Hands back the same object that createActivator gave, so activating and reading again work
    // on one fake. The error parameter stays untouched, which leaves the caller's value as it was.
    return std::static_pointer_cast<zarn::GrubLoader>(gActivator);
  };
  s.fixGrub = [](const std::shared_ptr<zarn::GrubLoader>&, RestoreAnywhere::PartitionMapping&) {
    gCalls.push_back("fix grub");
    return Common::Error();
  };
  return s;
}

class LoaderWalk : public ::testing::Test {
 protected:
  void SetUp() override { gCalls.clear(); }
  void TearDown() override {
    // The services are installed outside the fixture object, so an empty set replaces them before
    // the next test runs.
    RestoreAnywhere::InstallLoaderServices({});
    gActivator.reset();
  }
  // Builds the workspace from model_ as it stands, so a test fills model_->computers first. The
  // workspace is kept in space_ for as long as the fixture lives, and a second call replaces it.
  std::shared_ptr<zarn::computer_info> Computer() {
    space_ = testkit::MakeFakeWorkspace(model_);
    return space_->GetLocalComputer();
  }

  std::shared_ptr<FakeModel> model_ = std::make_shared<FakeModel>();
  std::shared_ptr<zarn::computers_workspace> space_;
  // Walkers receive the finder and the mapping as raw pointers, so both are fixture members and
  // outlive a walker made inside a test body.
  RestoreAnywhere::MappedObjectsFinder finder_{{}, {}};
  std::shared_ptr<RestoreAnywhere::PartitionMapping> mapping_ = RestoreAnywhere::PartitionMapping::Create({});
  // Overrides the variable for the length of each test, so that a drive table set in the caller's
  // environment does not mix with the models in memory.
  testkit::ScopedEnv drives_{"CORVANE_DRIVES", "/nonexistent/no-drives"};
};

// Disk order by firmware; a disk without MBR or GPT is neither checked nor
// walked into.
TEST_F(LoaderWalk, DiskOrderByFirmware) {
  // Runs the same three disks twice. With firmware 0 they are visited by BIOS number, 0x80 before
  // 0x81; with firmware 1 they keep the order of the list, so 129 comes before 128.
  for (std::uint32_t firmware : {0u, 1u}) {
    gCalls.clear();
    FakeDisk a{.number = 1, .biosNumber = 0x81};
    // This disk has a partition on purpose: if the walk entered the disk in spite of its style, an
    // extra "activator 130" would show up in the calls.
    FakeDisk b{.number = 2, .biosNumber = 0x82, .style = zarn::kStyleNone};
    b.partitions = {{.id = 5, .start = 2048, .length = 100, .number = 1}};
    FakeDisk c{.number = 3, .biosNumber = 0x80, .style = zarn::kStyleGpt};
    model_->computers = {FakeComputer{.id = 1, .firmwareType = firmware, .disks = {a, b, c}}};
    // gActivator is null in this test, so each visited disk leaves exactly one "activator" entry
    // and the vector is purely the visiting order.
    RestoreAnywhere::InstallLoaderServices(Recording());
    RestoreAnywhere::GrubActivator walker(&finder_, mapping_.get());
    RestoreAnywhere::VisitDiskSubsystem(Computer(), walker);
    const std::vector<std::string> expected =
        firmware == 0 ? std::vector<std::string>{"activator 128", "activator 129"}
                      : std::vector<std::string>{"activator 129", "activator 128"};
    EXPECT_EQ(gCalls, expected) << firmware;
  }
}

// A found loader: without a boot partition it is left alone and said so;
// with one it is activated there, read again and its configuration patched.
TEST_F(LoaderWalk, ReactivationNeedsABootPartition) {
  FakeDisk disk{.number = 1, .biosNumber = 0x80};
  // The start of 2048 is the key by which the test finds this partition again further down, and
  // the id 7 is what Activate writes into gCalls.
  disk.partitions = {{.id = 7, .start = 2048, .length = 100, .number = 1, .kind = 4}};
  model_->computers = {FakeComputer{.id = 1, .disks = {disk}}};
  auto computer = Computer();
  RestoreAnywhere::InstallLoaderServices(Recording());
  RestoreAnywhere::GrubActivator walker(&finder_, mapping_.get());

  // No boot partition: the walk stops after createActivator, so neither "activate" nor "loader"
  // follows and one trace line is written instead.
  gActivator = std::make_shared<FakeActivator>(nullptr);
  testkit::TraceRecorder trace;
  walker.CheckDisk(computer->GetDisks()->Get());
  EXPECT_EQ(gCalls, (std::vector<std::string>{"activator 128"}));
  ASSERT_EQ(trace.lines.size(), 1u);
  EXPECT_EQ(trace.lines[0].text, u"Cannot activate previously inactivated loader.");
  EXPECT_EQ(trace.lines[0].level, 1);
  EXPECT_EQ(trace.lines[0].category, RestoreAnywhere::kBootabilityTraceCategory);

  gCalls.clear();
  // The same walker checks the same disk a second time, now with a boot partition, which shows
  // that an earlier check does not make it skip the disk.
  gActivator = std::make_shared<FakeActivator>(computer->GetDisks()->Get()->GetPartitionByStart(2048));
  walker.CheckDisk(computer->GetDisks()->Get());
  // The order matters: the loader is activated on partition 7 first, then created afresh from the
  // disk, and only that fresh loader has its configuration patched.
  EXPECT_EQ(gCalls, (std::vector<std::string>{"activator 128", "activate 7", "loader 128", "fix grub"}));

  // A partition without its loader folder is refused before any read.
  gCalls.clear();
  testkit::TraceRecorder refused;
  // Calls the step directly with a null folder. Activation has already happened by the time of the
  // refusal, so "activate 7" is recorded, but "loader 128" and "fix grub" are not.
  walker.ReactivateGrub(*gActivator, nullptr, computer->GetDisks()->Get()->GetPartitionByStart(2048), nullptr);
  EXPECT_EQ(gCalls, (std::vector<std::string>{"activate 7"}));
  ASSERT_EQ(refused.errors.size(), 1u);
  EXPECT_EQ(refused.errors[0].level, 2);
  EXPECT_EQ(refused.errors[0].error.GetCode(), Msg::Id::BootabLoaderHalfGiven);
  EXPECT_EQ(refused.errors[0].error.GetText(), u"Failed to fix the operating system bootability.");
}

// A primary FAT volume that does not open, or has no EFI folder, gets no
// boot-record check; only an EFI system partition's missing folder is an
// error. Other volumes get the boot-record check alone.
TEST_F(LoaderWalk, FatVolumesWithoutEfiFolders) {
  testkit::TempDir dir;
  // An existing but empty folder, so a volume rooted here opens and then turns out to have no EFI
  // folder.
  fs::create_directories(dir.path() / "plain");
  FakeDisk disk{.number = 1, .biosNumber = 0x80};
  // Partition 1 has no root and cannot be opened; 2 opens but lacks the folder; 3 is like 2
  // without the 0xEF type, so it stays silent. Partition 4 is FAT but not primary and 5 is NTFS,
  // so both go to the boot-record check.
  disk.partitions = {
      {.id = 1, .start = 1000, .length = 100, .number = 1, .kind = zarn::kKindFat32, .typeByte = 0xEF},
      {.id = 2, .start = 2000, .length = 100, .number = 2, .kind = zarn::kKindFat32, .typeByte = 0xEF,
       .root = dir.path() / "plain"},
      {.id = 3, .start = 3000, .length = 100, .number = 3, .kind = zarn::kKindFat16, .typeByte = 0x06,
       .root = dir.path() / "plain"},
      {.id = 4, .start = 4000, .length = 100, .number = 4, .kind = zarn::kKindFat16, .typeByte = 0x06,
       .primary = false},
      {.id = 5, .start = 5000, .length = 100, .number = 5, .kind = zarn::kKindNtfs, .typeByte = 0x07}};
  model_->computers = {FakeComputer{.id = 1, .disks = {disk}}};
  auto computer = Computer();
  LoaderServices s;
  s.createActivator = [](const std::shared_ptr<zarn::GrubLayout>&) {
    gCalls.push_back("record");
    return std::shared_ptr<zarn::GrubActivator>();
  };
  RestoreAnywhere::InstallLoaderServices(s);
  RestoreAnywhere::GrubActivator walker(&finder_, mapping_.get());
  // One recorder spans the whole loop, so the errors gather in partition order: index 0 belongs to
  // partition 1 and index 1 to partition 2.
  testkit::TraceRecorder trace;
  for (auto parts = computer->GetDisks()->Get()->GetPartitions(); parts->IsValid(); parts->Next()) {
    // Cleared for each partition, so that the size below counts the checks of this partition
    // alone: none for ids 1 to 3, one for 4 and 5.
    gCalls.clear();
    walker.CheckForLoaderInPBR(computer->GetDisks()->Get(), parts->Get());
    const std::uint64_t id = testkit::PartitionIdOf(parts->Get());
    EXPECT_EQ(gCalls.size(), id >= 4 ? 1u : 0u) << id;
  }
  ASSERT_EQ(trace.errors.size(), 2u);
  EXPECT_EQ(trace.errors[0].level, 3);
  EXPECT_EQ(trace.errors[0].error.GetCode(), Msg::Id::BootabEspNotMounted);
  EXPECT_EQ(trace.errors[0].error.GetText(), u"Failed to mount the EFI System volume.");
  EXPECT_EQ(trace.errors[1].level, 3);
  EXPECT_EQ(trace.errors[1].error.GetCode(), Msg::Id::BootabEfiDirNotOpened);
  EXPECT_EQ(trace.errors[1].error.GetText(), u"Failed to open an EFI directory on the EFI System volume.");
}

// The fstab pass: one patch per root and loader, Linux systems only.
std::vector<std::shared_ptr<zarn::os_info>> gSystems;

// Works through globals for the system list and real folders for the roots, so the test can see
// which folder was opened for which system.
TEST_F(LoaderWalk, FstabPassPatchesEachLinuxRootOncePerLoader) {
  testkit::TempDir dir;
  FakeDisk disk{.number = 1, .biosNumber = 0x80, .name = u"usb"};
  for (std::uint64_t id : {1, 2, 3}) {
    const fs::path root = dir.path() / ("root" + std::to_string(id));
    fs::create_directories(root);
    // Each root carries a file with its own number in the name, which is how fixFstab below
    // recognises the folder it was given.
    testkit::WriteFile(root / ("marker" + std::to_string(id)), "x");
    disk.partitions.push_back(
        {.id = id, .start = 1000 * id, .length = 100, .number = id, .kind = 4, .root = root});
  }
  model_->computers = {FakeComputer{.id = 1, .disks = {disk}}};
  auto computer = Computer();
  // Partitions start at 1000 times their id, so the id alone is enough to find one: id 3 is the
  // partition at 3000.
  auto partition = [&](std::uint64_t id) { return computer->GetDisks()->Get()->GetPartitionByStart(1000 * id); };
  auto system = [&](std::int32_t type, std::uint64_t id) {
    auto os = std::make_shared<zarn::os_info_impl>(type);
    os->SetSystemPartition(partition(id));
    return std::static_pointer_cast<zarn::os_info>(os);
  };
  // Two entries on root 1, one on root 2 of a type without fstab, one on root 3.
  gSystems = {system(RestoreAnywhere::kOsLinux, 1), system(RestoreAnywhere::kOsKernel, 1), system(56, 2),
              system(RestoreAnywhere::kOsLinuxMbr, 3), system(RestoreAnywhere::kOsAspLinuxMbr, 3)};
  LoaderServices s;
  // Answers the same list for whatever loader is asked about, so the second loader below leads to
  // the same roots as the first.
  s.listSystems = [](const std::shared_ptr<zarn::GrubLoader>&, const std::shared_ptr<zarn::PartitionSet>&) {
    return gSystems;
  };
  // Takes the root number from the folder and the disk name from the system entry, so a folder
  // paired with the wrong disk would change the recorded text. "?" remains if there is no folder
  // or no marker in it.
  s.fixFstab = [](i_dir* root, RestoreAnywhere::PartitionMapping&, const std::shared_ptr<zarn::partition_info>& system,
                  bool) {
    const std::u16string diskName = system && system->GetDisk() ? system->GetDisk()->GetStrid() : std::u16string();
    std::string which = "?";
    for (const char* marker : {"1", "2", "3"}) {
      if (root && zarn::FileExistsAt(*root, u"marker" + std::u16string(1, static_cast<char16_t>(marker[0])))) {
        which = marker;
      }
    }
    gCalls.push_back("fstab " + which + " on " + std::string(diskName.begin(), diskName.end()));
    return Common::Error();
  };
  RestoreAnywhere::InstallLoaderServices(s);
  RestoreAnywhere::OSActivator activator(&finder_, mapping_.get(),
                                         zarn::CreatePartitionSet(zarn::RWPartitionMounter::Instance()));
  // Held until the end of the test, so the second loader is certain to be a different object at a
  // different address, although both have no boot partition.
  auto loader = std::make_shared<FakeActivator>(nullptr);
  activator.FixFstabOfLoader(loader);
  EXPECT_EQ(gCalls, (std::vector<std::string>{"fstab 1 on usb", "fstab 3 on usb"}));
  // The same roots through a second loader are patched again.
  activator.FixFstabOfLoader(std::make_shared<FakeActivator>(nullptr));
  // Two patches from each loader, 2 + 2 = 4: a root counts as done per loader, not for the life of
  // the activator.
  EXPECT_EQ(gCalls.size(), 4u);
  // The entries refer to partitions of this test's computer, and the global would keep them beyond
  // the test.
  gSystems.clear();
}

}  // namespace loader_walker_test
