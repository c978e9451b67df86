// The restore's entry over OS-side models held in memory: what each kind
// runs, which errors it returns and which lines it logs; and the Linux
// restore's three passes over a restored partition and the disks around it,
// with the loader code and patchers stood in for by recording services.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/products/zarn/cfg_os/failed_repairs.h"
#include "core/products/zarn/os_enum/os_info.h"
#include "core/restore_aw/bootability/bootability.h"
#include "core/restore_aw/bootability/linux_bootability.h"
#include "messages/core_restore_aw_bootability.h"
#include "testing/fake_os_model.h"
#include "testing/scoped_env.h"
#include "testing/testkit.h"
#include "testing/trace_recorder.h"

namespace bootability_test {

namespace fs = std::filesystem;
using RestoreAnywhere::KindRestores;
using RestoreAnywhere::LoaderServices;
using testkit::FakeComputer;
using testkit::FakeDisk;
using testkit::FakeModel;

std::vector<std::string> gCalls;

// The error chain as "id:text" from the head to the last cause.
std::vector<std::string> Chain(const Common::Error& error) {
  std::vector<std::string> chain;
  for (const Common::ErrorRecord* r = error.Head(); r; r = r->cause) {
    const std::u16string text = r->GetText();
    chain.push_back(std::to_string(r->messageId) + ":" + std::string(text.begin(), text.end()));
  }
  return chain;
}

// The progress lines of the restore (level 2, category 29).
std::vector<std::u16string> LineTexts(const testkit::TraceRecorder& trace) {
  std::vector<std::u16string> texts;
  for (const auto& line : trace.lines) {
    if (line.level == 2 && line.category == 29) texts.push_back(line.text);
  }
  return texts;
}

constexpr Common::MessageId kLinuxCause = 0x1D0399;

Common::Error LinuxFails(const zarn::DiskMap&, const zarn::PartitionMap&, const std::shared_ptr<zarn::computer_info>&) {
  gCalls.push_back("linux");
  return Common::Error(CORVANE_HERE, kLinuxCause, u"cause");
}
Common::Error LinuxAnswersIdZero(const zarn::DiskMap&, const zarn::PartitionMap&,
                                 const std::shared_ptr<zarn::computer_info>&) {
  gCalls.push_back("linux");
  return Common::Error(CORVANE_HERE, 0, u"no failure");
}
Common::Error MacSucceeds(const zarn::DiskMap&, const zarn::PartitionMap&, const std::shared_ptr<zarn::computer_info>&) {
  gCalls.push_back("mac");
  return {};
}
Common::Error MacThrows(const zarn::DiskMap&, const zarn::PartitionMap&, const std::shared_ptr<zarn::computer_info>&) {
  gCalls.push_back("mac");
  throw Common::Error(CORVANE_HERE, kLinuxCause, u"thrown");
}

const std::u16string kStart = u"Fixing operating system bootability.";
const std::u16string kEnd = u"The operating system bootability has been fixed.";

// Each kind runs its own restore; a failure (returned or thrown) comes back
// as 0x1D0333 over it without the end line; an answer with id 0 succeeds.
TEST(RestoreBootability, KindsAndTheirResults) {
  struct Row {
    const char* name;
    RestoreAnywhere::SystemKind kind;
    KindRestores restores;
    std::vector<std::string> calls;
    std::vector<std::string> chain;  // empty: success
  };
  const std::string failed = std::to_string(0x1D0333) + ":Failed to fix the operating system bootability.";
  const std::string cause = std::to_string(kLinuxCause) + ":cause";
  const Row rows[] = {
      {"linux fails", 0, {LinuxFails, MacSucceeds}, {"linux"}, {failed, cause}},
      {"linux answers id 0", 0, {LinuxAnswersIdZero, MacSucceeds}, {"linux"}, {}},
      {"mac", 1, {LinuxFails, MacSucceeds}, {"mac"}, {}},
      {"mac throws", 1, {LinuxFails, MacThrows}, {"mac"}, {failed, std::to_string(kLinuxCause) + ":thrown"}},
      {"kind 2", 2, {LinuxFails, MacThrows}, {}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    gCalls.clear();
    testkit::TraceRecorder trace;
    const Common::Error result = RestoreAnywhere::RestoreBootability({}, {}, nullptr, row.kind, row.restores);
    EXPECT_EQ(gCalls, row.calls);
    EXPECT_EQ(Chain(result), row.chain);
    EXPECT_EQ(result.HasError(), !row.chain.empty());
    const std::vector<std::u16string> lines =
        row.chain.empty() ? std::vector<std::u16string>{kStart, kEnd} : std::vector<std::u16string>{kStart};
    EXPECT_EQ(LineTexts(trace), lines);
  }
}

class LinuxRestore : public ::testing::Test {
 protected:
  void SetUp() override { gCalls.clear(); }
  void TearDown() override {
    RestoreAnywhere::InstallLoaderServices(RestoreAnywhere::DefaultLoaderServices());
    (void)zarn::TakeFailedRepairs();
  }
  std::shared_ptr<zarn::partition_info> Partition(std::uint64_t id) {
    if (!space_) space_ = testkit::MakeFakeWorkspace(model_);
    for (auto computers = space_->GetComputers(); computers->IsValid(); computers->Next()) {
      for (auto disks = computers->Get()->GetDisks(); disks->IsValid(); disks->Next()) {
        for (auto parts = disks->Get()->GetPartitions(); parts->IsValid(); parts->Next()) {
          if (testkit::PartitionIdOf(parts->Get()) == id) return parts->Get();
        }
      }
    }
    return nullptr;
  }

  std::shared_ptr<FakeModel> model_ = std::make_shared<FakeModel>();
  std::shared_ptr<zarn::computers_workspace> space_;
  testkit::ScopedEnv drives_{"CORVANE_DRIVES", "/nonexistent/no-drives"};
};

// Restored partitions of two computers: the dispatcher shows no single
// computer, and the chain names the disk of the first mapped partition.
TEST_F(LinuxRestore, NoSingleDispatchedComputer) {
  model_->computers = {
      FakeComputer{.id = 1, .disks = {FakeDisk{.number = 1, .biosNumber = 0x80, .partitions = {{.id = 11}}, .name = u"disk-one"}}},
      FakeComputer{.id = 2, .local = false,
                   .disks = {FakeDisk{.number = 2, .biosNumber = 0x80, .partitions = {{.id = 21}}, .name = u"disk-two"}}}};
  const zarn::PartitionMap partitions = {{Partition(11), Partition(11)}, {Partition(21), Partition(21)}};
  testkit::TraceRecorder trace;
  const Common::Error result = RestoreAnywhere::RestoreBootability({}, partitions, nullptr, RestoreAnywhere::kSystemLinux);
  EXPECT_EQ(Chain(result),
            (std::vector<std::string>{std::to_string(0x1D0333) + ":Failed to fix the operating system bootability.",
                                      std::to_string(0x1D032B) + ":Patching Linux 'disk-one' to fix its bootability.",
                                      "1:"}));
  EXPECT_EQ(LineTexts(trace), std::vector<std::u16string>{kStart});
}

// The loader pass sees the restored partition and its disk only; the
// collection sees every disk with all its partitions, and the fstab pass
// follows the loaders in the order they were found. A failed fstab patch is
// traced and recorded as a failed repair, and the run still succeeds.
TEST_F(LinuxRestore, PassesOverTheRestoredAndThenEveryDisk) {
  testkit::TempDir dir;
  fs::create_directories(dir / "root");
  FakeDisk restored{.number = 1, .biosNumber = 0x81, .name = u"usb"};
  restored.partitions = {{.id = 11, .start = 2048, .length = 100, .number = 1, .kind = 4, .root = dir / "root"},
                         {.id = 12, .start = 4096, .length = 100, .number = 2, .kind = 4}};
  FakeDisk other{.number = 2, .biosNumber = 0x80, .name = u"internal"};
  other.partitions = {{.id = 21, .start = 2048, .length = 100, .number = 1, .kind = 4}};
  FakeDisk before{.number = 3, .biosNumber = 0x80, .name = u"before"};
  before.partitions = {{.id = 31, .start = 1024, .length = 100, .number = 1, .kind = 4}};
  model_->computers = {FakeComputer{.id = 1, .disks = {restored, other}},
                       FakeComputer{.id = 2, .local = false, .disks = {before}}};
  const zarn::PartitionMap partitions = {{Partition(11), Partition(31)}};

  LoaderServices s;
  s.createActivator = [](const std::shared_ptr<zarn::GrubLayout>& layout) {
    gCalls.push_back("activator " + std::to_string(layout->GetDisk()->GetBiosNumber()));
    return std::shared_ptr<zarn::GrubActivator>();
  };
  s.createLoader = [](const std::shared_ptr<zarn::GrubLayout>& layout, Common::Error&) {
    const std::uint32_t bios = layout->GetDisk()->GetBiosNumber();
    gCalls.push_back("loader " + std::to_string(bios));
    return std::shared_ptr<zarn::GrubLoader>();
  };
  RestoreAnywhere::InstallLoaderServices(s);
  ASSERT_TRUE(RestoreAnywhere::RestoreBootability({}, partitions, nullptr, RestoreAnywhere::kSystemLinux).IsOk());
  // BIOS: the disk numbered 0x80 first, but the loader pass has only the USB
  // disk (its sector 0 and its restored partition).
  EXPECT_EQ(gCalls, (std::vector<std::string>{"activator 129", "activator 129", "loader 128", "loader 128",
                                              "loader 129", "loader 129", "loader 129"}));
}

class SectorLoader : public zarn::GrubLoader {
 public:
  std::shared_ptr<zarn::disk_info> GetDisk() override { return nullptr; }
  std::shared_ptr<zarn::partition_info> GetBootPartition() override { return nullptr; }
  std::string GetConfigPath() override { return {}; }
  bool HasBootPartition() override { return false; }
  zarn::PartitionMounter& GetPartitionMounter() override { return zarn::ROPartitionMounter::Instance(); }
};

// A loader whose systems' fstab patch fails: the failure is traced at level
// 3 and handed to the failed-repair records; the run succeeds.
std::shared_ptr<zarn::partition_info> gRoot;

TEST_F(LinuxRestore, AFailedFstabPatchIsAFailedRepair) {
  testkit::TempDir dir;
  fs::create_directories(dir / "root");
  FakeDisk restored{.number = 1, .biosNumber = 0x80, .name = u"usb"};
  restored.partitions = {{.id = 11, .start = 2048, .length = 100, .number = 1, .kind = 4, .root = dir / "root"}};
  FakeDisk before{.number = 3, .biosNumber = 0x80, .name = u"before"};
  before.partitions = {{.id = 31, .start = 1024, .length = 100, .number = 1, .kind = 4}};
  model_->computers = {FakeComputer{.id = 1, .disks = {restored}},
                       FakeComputer{.id = 2, .local = false, .disks = {before}}};
  const zarn::PartitionMap partitions = {{Partition(11), Partition(31)}};
  gRoot = Partition(11);

  LoaderServices s;
  s.createLoader = [](const std::shared_ptr<zarn::GrubLayout>& layout, Common::Error&) {
    // One loader, in the disk's sector 0 (the first place looked at).
    (void)layout;
    if (!gCalls.empty()) return std::shared_ptr<zarn::GrubLoader>();
    gCalls.push_back("loader");
    return std::static_pointer_cast<zarn::GrubLoader>(std::make_shared<SectorLoader>());
  };
  s.listSystems = [](const std::shared_ptr<zarn::GrubLoader>&, const std::shared_ptr<zarn::PartitionSet>&) {
    auto os = std::make_shared<zarn::os_info_impl>(RestoreAnywhere::kOsLinux);
    os->SetSystemPartition(gRoot);
    return std::vector<std::shared_ptr<zarn::os_info>>{os};
  };
  s.fixFstab = [](i_dir*, RestoreAnywhere::PartitionMapping&, const std::shared_ptr<zarn::partition_info>& root, bool) {
    const std::u16string disk = root && root->GetDisk() ? root->GetDisk()->GetStrid() : std::u16string();
    gCalls.push_back("fstab on " + std::string(disk.begin(), disk.end()));
    return Common::Error(CORVANE_HERE, kLinuxCause, u"fstab not written");
  };
  RestoreAnywhere::InstallLoaderServices(s);
  testkit::TraceRecorder trace;
  EXPECT_TRUE(RestoreAnywhere::RestoreBootability({}, partitions, nullptr, RestoreAnywhere::kSystemLinux).IsOk());
  EXPECT_EQ(gCalls, (std::vector<std::string>{"loader", "fstab on usb"}));
  ASSERT_EQ(trace.errors.size(), 1u);
  EXPECT_EQ(trace.errors[0].level, 3);
  EXPECT_EQ(trace.errors[0].error.GetText(), u"fstab not written");
  const std::vector<Common::Error> recorded = zarn::TakeFailedRepairs();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].GetText(), u"fstab not written");
  EXPECT_EQ(LineTexts(trace), (std::vector<std::u16string>{kStart, kEnd}));
  gRoot.reset();
}

}  // namespace bootability_test
