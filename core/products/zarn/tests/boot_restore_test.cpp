// The boot restore driver over a model held in memory: the order of its
// passes in each call, which partitions and computers take part, the mapping
// between the layout before and after a commit, the hand-off of other
// systems, and what becomes of a failed or throwing pass.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/common/trace.h"
#include "core/da_api/zarn/zarn_da/da1_model.h"
#include "core/products/zarn/cfg_os/boot_restore.h"
#include "core/products/zarn/cfg_os/failed_repairs.h"
#include "core/products/zarn/cfg_os/other_systems.h"
#include "testing/fake_os_model.h"
#include "testing/trace_recorder.h"

namespace {

using namespace zarn;
using testkit::FakeComputer;
using testkit::FakeDisk;
using testkit::FakeModel;
using testkit::FakePartition;

da1_object_creator& Creator() { return da1_object_creator::Instance(); }

// The log that every recording pass, the hand-off and the selection write to.
std::vector<std::string>* gLog = nullptr;

void Log(const std::string& line) { gLog->push_back(line); }

Common::Error LogHandOff(const DiskMap&, const PartitionMap&, const std::shared_ptr<computer_info>& computer,
                         std::uint32_t kind) {
  Log((kind == kRestoreLinux ? "linux:" : "mac:") + std::to_string(testkit::ComputerIdOf(computer)));
  return {};
}

std::string Ids(const ComputerList& list) {
  std::string out = "[";
  for (const auto& id : list) {
    if (auto* live = dynamic_cast<da1_computer_identifier*>(id.get())) out += std::to_string(live->ComputerId());
  }
  return out + "]";
}

RepairPasses RecordingPasses(Activations activations) {
  RepairPasses p;
  p.scanActivations = [activations](boot_restore_impl&, const std::shared_ptr<computers_workspace>&) {
    Log("scanActivations");
    return activations;
  };
  p.obtainBootEntries = [](boot_restore_impl&) {
    Log("obtainBootEntries");
    return Common::Error();
  };
  p.updateBootVariables = [](boot_restore_impl&) {
    Log("updateBootVariables");
    return Common::Error();
  };
  p.restoreWindows = [](boot_restore_impl&, const std::shared_ptr<partition_info>& partition) {
    Log("restoreWindows:" + std::to_string(testkit::PartitionIdOf(partition)));
    return Common::Error();
  };
  p.markProduct = [](boot_restore_impl&, const std::shared_ptr<computer_info>& computer) {
    Log("markProduct:" + std::to_string(testkit::ComputerIdOf(computer)));
    return Common::Error();
  };
  p.fixBootStores = [](boot_restore_impl&, const std::shared_ptr<computer_info>& computer, const ChangedDisks& changed) {
    Log("fixBootStores:" + std::to_string(testkit::ComputerIdOf(computer)) + " changed " + std::to_string(changed.Size()));
    return Common::Error();
  };
  p.restoreActivation = [](boot_restore_impl&, const std::shared_ptr<computer_info>& computer) {
    Log("restoreActivation:" + std::to_string(testkit::ComputerIdOf(computer)));
    return Common::Error();
  };
  p.fixWinRE = [](boot_restore_impl&, const std::shared_ptr<computer_info>& computer) {
    Log("fixWinRE:" + std::to_string(testkit::ComputerIdOf(computer)));
    return Common::Error();
  };
  p.fixRegistries = [](boot_restore_impl&, const ComputerList& computers, const ChangedDisks&) {
    Log("fixRegistries:" + Ids(computers));
    return Common::Error();
  };
  return p;
}

// A local computer 1 with a USB disk 1 (rescue 11, donor 12) and an internal
// disk 2 (partition 21, and 23), and an archive computer 2.
std::shared_ptr<FakeModel> Before() {
  auto m = std::make_shared<FakeModel>();
  FakeDisk usb{.number = 1};
  usb.partitions = {{.id = 11, .start = 2048, .length = 1000}, {.id = 12, .start = 3048, .length = 5000}};
  FakeDisk internal{.number = 2, .bus = 11};
  internal.partitions = {{.id = 21, .start = 2048, .length = 100}, {.id = 23, .start = 4096, .length = 100}};
  m->computers = {FakeComputer{.id = 1, .disks = {usb, internal}},
                  FakeComputer{.id = 2, .archive = true, .disks = {FakeDisk{.number = 3, .pit = 1,
                                                                            .partitions = {{.id = 31}}}}}};
  return m;
}

// What a commit makes of it: the rescue grows, the donor moves; a copy 14
// of partition 21 lands on the USB disk; 22 takes the place of 21, which is
// deleted; 23 is restored over itself from 21.
void Commit(FakeModel& m) {
  FakeDisk& usb = *m.FindDisk(1);
  usb.partitions[0].length = 2000;
  usb.partitions[1].start = 4048;
  usb.partitions[1].length = 4000;
  usb.partitions.push_back({.id = 14, .start = 9000, .length = 100, .restoredFrom = 21});
  FakeDisk& internal = *m.FindDisk(2);
  internal.partitions = {{.id = 22, .start = 2048, .length = 100}, {.id = 23, .start = 4096, .length = 100,
                                                                    .restoredFrom = 21}};
}

const RestoredPartitions kReplaced = {{Creator().CreatePartitionIdentifier(22), Creator().CreatePartitionIdentifier(21)}};

class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gLog = &log_;
    InstallOtherSystemsRestorer(LogHandOff);
    (void)TakeFailedRepairs();
  }
  void TearDown() override {
    InstallOtherSystemsRestorer(nullptr);
    gLog = nullptr;
  }
  // The driver prepared on the model before the commit, the commit made.
  std::unique_ptr<boot_restore_impl> Prepared(RepairPasses passes, const PitList& pits = {}) {
    auto driver = std::make_unique<boot_restore_impl>(std::move(passes));
    driver->PrepareRestore(workspace_, {Creator().CreateComputerIdentifier(1)}, pits,
                           {Creator().CreateComputerIdentifier(2)});
    Commit(*model_);
    model_->selectionCalls.clear();
    log_.clear();
    return driver;
  }
  // The log with the selection calls merged in at their places.
  std::vector<std::string> log_;
  std::shared_ptr<FakeModel> model_ = Before();
  std::shared_ptr<computers_workspace> workspace_ = testkit::MakeFakeWorkspace(model_);
};

TEST_F(DriverTest, PassesRunInTheirOrderForEachCall) {
  auto driver = Prepared(RecordingPasses({{Creator().CreateComputerIdentifier(1), nullptr}}));
  const ComputerList listed = {Creator().CreateComputerIdentifier(1)};
  driver->RestoreBootability(workspace_, listed, kReplaced);
  EXPECT_EQ(log_, (std::vector<std::string>{"obtainBootEntries", "updateBootVariables", "restoreWindows:14",
                                            "restoreWindows:22", "restoreWindows:23", "markProduct:1",
                                            "fixBootStores:1 changed 2", "linux:1", "restoreActivation:1",
                                            "fixRegistries:[1]"}));
  EXPECT_EQ(model_->selectionCalls, (std::vector<std::string>{"save", "restore"}));
  log_.clear();
  driver->Finish(workspace_, listed, kReplaced);
  EXPECT_EQ(log_, (std::vector<std::string>{"mac:1", "markProduct:1"}));
  EXPECT_TRUE(TakeFailedRepairs().empty());
}

// Which passes a call runs, by what it is given and what was recorded.
TEST_F(DriverTest, PassesTakePartByListActivationAndFirmware) {
  const struct {
    const char* name;
    ComputerList listed;
    bool activation;
    std::uint32_t firmware;
    std::vector<std::string> log;
  } cases[] = {
      {"an empty list: no per-computer and no registry work",
       {},
       true,
       0,
       {"obtainBootEntries", "updateBootVariables", "restoreWindows:14", "restoreWindows:22", "restoreWindows:23",
        "markProduct:1", "fixRegistries:[]"}},
      {"no activation recorded: no re-activation",
       {Creator().CreateComputerIdentifier(1)},
       false,
       0,
       {"obtainBootEntries", "updateBootVariables", "restoreWindows:14", "restoreWindows:22", "restoreWindows:23",
        "markProduct:1", "fixBootStores:1 changed 2", "linux:1", "fixRegistries:[1]"}},
      {"a UEFI computer: WinRE after the hand-off",
       {Creator().CreateComputerIdentifier(1)},
       false,
       2,
       {"obtainBootEntries", "updateBootVariables", "restoreWindows:14", "restoreWindows:22", "restoreWindows:23",
        "markProduct:1", "fixBootStores:1 changed 2", "linux:1", "fixWinRE:1", "fixRegistries:[1]"}},
      {"an archive computer is never repaired",
       {Creator().CreateComputerIdentifier(2)},
       true,
       0,
       {"obtainBootEntries", "updateBootVariables", "restoreWindows:14", "restoreWindows:22", "restoreWindows:23",
        "markProduct:1", "fixRegistries:[2]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model_ = Before();
    workspace_ = testkit::MakeFakeWorkspace(model_);
    Activations activations;
    if (c.activation) activations.emplace_back(Creator().CreateComputerIdentifier(1), nullptr);
    auto driver = Prepared(RecordingPasses(activations));
    model_->computers[0].firmwareType = c.firmware;
    driver->RestoreBootability(workspace_, c.listed, kReplaced);
    EXPECT_EQ(log_, c.log);
  }
}

TEST_F(DriverTest, MapsMovedCopiedAndReplacedPartitions) {
  auto driver = Prepared(RepairPasses{}, {Creator().CreatePitIdentifier(2, 1)});
  EXPECT_NE(driver->PitFilter(), nullptr);
  driver->RestoreBootability(workspace_, {}, kReplaced);
  auto current = [&](std::uint64_t id) { return FindPartitionInWorkspace(workspace_, Creator().CreatePartitionIdentifier(id)); };
  auto source = [&](std::uint64_t id) {
    return FindPartitionInWorkspace(driver->SourceModel(), Creator().CreatePartitionIdentifier(id));
  };
  const struct {
    std::uint64_t id;
    std::uint64_t sourceOf, previousOf;  // ids found; 0: none
    std::uint64_t previousStart;
    bool isNew, affected;
  } cases[] = {
      {12, 0, 12, 3048, false, false},  // moved: its own identifier, the old start
      {14, 21, 0, 0, true, true},       // copied from 21
      {22, 0, 21, 2048, false, true},   // took the place of 21
      {23, 21, 23, 4096, true, true},   // restored over itself from 21
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto p = current(c.id);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(testkit::PartitionIdOf(driver->FindSourcePartition(p)), c.sourceOf);
    auto previous = driver->FindPreviousPartition(p);
    EXPECT_EQ(testkit::PartitionIdOf(previous), c.previousOf);
    if (previous) EXPECT_EQ(previous->GetStart(), c.previousStart);
    EXPECT_EQ(driver->IsNewPartition(p), c.isNew);
    EXPECT_EQ(driver->IsAffectedPartition(p), c.affected);
  }
  // From the layout before: 21 is now 22 (by the pair), and 14 and 23 were
  // restored from it; 12 is still itself.
  EXPECT_EQ(testkit::PartitionIdOf(driver->FindCurrentPartition(source(21))), 22u);
  EXPECT_EQ(testkit::PartitionIdOf(driver->FindCurrentPartition(source(12))), 12u);
  std::vector<std::uint64_t> restored;
  for (const auto& p : driver->FindCurrentPartitions(source(21))) restored.push_back(testkit::PartitionIdOf(p));
  EXPECT_EQ(restored, (std::vector<std::uint64_t>{14, 23}));
  EXPECT_EQ(driver->FindSourceInCurrentModel(current(14)), nullptr);  // 21 is gone
  // Both disks changed: disk 1's partitions moved, disk 2 lost 21.
  auto disk = [&](std::uint64_t n) { return FindDiskInWorkspace(workspace_, Creator().CreateDiskIdentifier(n)); };
  EXPECT_TRUE(driver->GetChangedDisks().Contains(disk(1)));
  EXPECT_TRUE(driver->GetChangedDisks().Contains(disk(2)));
  EXPECT_FALSE(driver->GetChangedDisks().Contains(disk(3)));
  EXPECT_NE(driver->FindPreviousDisk(disk(1)), nullptr);
  EXPECT_EQ(driver->FindSourceDisk(disk(1)), nullptr);
}

TEST_F(DriverTest, AnUntouchedDiskIsNotChanged) {
  auto driver = std::make_unique<boot_restore_impl>(RepairPasses{});
  driver->PrepareRestore(workspace_, {Creator().CreateComputerIdentifier(1)}, {}, {});
  model_->FindDisk(1)->partitions[1].start = 4048;  // only the donor moves
  driver->RestoreBootability(workspace_, {}, {});
  EXPECT_EQ(driver->GetChangedDisks().Size(), 1u);
  EXPECT_TRUE(driver->GetChangedDisks().Contains(driver->CurrentModel()->GetLocalComputer()->GetDisks()->Get()));
  EXPECT_EQ(driver->PitFilter(), nullptr);  // no point-in-time list
}

TEST_F(DriverTest, FailuresStayInsideAndAreRecordedOnce) {
  const Common::Error thrown(CORVANE_HERE, 0x390001, u"thrown inside a pass");
  const Common::Error failed(CORVANE_HERE, 0x390002, u"a store left as it was");
  const Common::Error outcome(CORVANE_HERE, 0x39001B, u"nothing to change");
  RepairPasses passes = RecordingPasses({});
  passes.obtainBootEntries = [&](boot_restore_impl&) -> Common::Error { throw thrown; };
  passes.updateBootVariables = [&](boot_restore_impl&) { return outcome; };
  passes.fixBootStores = [&](boot_restore_impl&, const std::shared_ptr<computer_info>&, const ChangedDisks&) {
    Log("fixBootStores");
    return failed;
  };
  auto driver = Prepared(std::move(passes));
  driver->RestoreBootability(workspace_, {Creator().CreateComputerIdentifier(1)}, kReplaced);
  // Every later pass still ran.
  EXPECT_EQ(log_, (std::vector<std::string>{"restoreWindows:14", "restoreWindows:22", "restoreWindows:23",
                                            "markProduct:1", "fixBootStores", "linux:1", "fixRegistries:[1]"}));
  const std::vector<Common::Error> failures = TakeFailedRepairs();
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[0].GetCode(), 0x390001u);
  EXPECT_EQ(failures[1].GetCode(), 0x390002u);
  EXPECT_TRUE(TakeFailedRepairs().empty());
  EXPECT_EQ(model_->selectionCalls, (std::vector<std::string>{"save", "restore"}));
}

TEST_F(DriverTest, HandsLinuxAndMacSystemsTheMappedObjects) {
  testkit::InstallRecordingOtherSystemsRestorer();
  auto driver = Prepared(RepairPasses{});
  const ComputerList listed = {Creator().CreateComputerIdentifier(1)};
  driver->RestoreBootability(workspace_, listed, kReplaced);
  driver->Finish(workspace_, listed, kReplaced);
  const auto& calls = testkit::RecordedHandOffs();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].kind, kRestoreLinux);
  EXPECT_EQ(calls[1].kind, kRestoreMac);
  for (const testkit::HandOff& call : calls) {
    EXPECT_EQ(call.computer, 1u);
    EXPECT_EQ(call.disks, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 1}, {2, 2}}));
    // 14 and 23 by their source (23 although it also was itself before), 22
    // by its pair; the moved ones by their own identifier.
    EXPECT_EQ(call.partitions,
              (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{11, 11}, {12, 12}, {14, 21}, {22, 21}, {23, 21}}));
  }
  EXPECT_TRUE(TakeFailedRepairs().empty());

  // A computer whose disks map but none of whose partitions do is not handed
  // off; its disk mappings are traced. A failed hand-off is recorded.
  testkit::InstallRecordingOtherSystemsRestorer(Common::Error(CORVANE_HERE, 0x1D0333, u"Linux repair failed"));
  for (FakeDisk& d : model_->computers[0].disks) {
    for (FakePartition& p : d.partitions) p.id += 100, p.restoredFrom = 0;
  }
  testkit::TraceRecorder trace;
  driver->RestoreBootability(workspace_, listed, {});
  EXPECT_TRUE(testkit::RecordedHandOffs().empty());
  int mappings = 0;
  for (const auto& line : trace.lines) mappings += line.text.rfind(u"Mapping from disk ", 0) == 0 ? 1 : 0;
  EXPECT_EQ(mappings, 2);
  EXPECT_TRUE(TakeFailedRepairs().empty());
  model_ = Before();
  workspace_ = testkit::MakeFakeWorkspace(model_);
  auto again = Prepared(RepairPasses{});
  again->RestoreBootability(workspace_, listed, {});
  const std::vector<Common::Error> failures = TakeFailedRepairs();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].GetCode(), 0x1D0333u);
}

// What a pass answers, by what becomes of it: the outcomes that say there was
// nothing to do are no failures when they are the answer itself; the same
// codes as the cause of another error, like any other error, are traced at
// level 3 and recorded once, with the answer's own text.
TEST_F(DriverTest, OutcomesAreNoFailures) {
  const auto chain = [](Common::MessageId head, Common::MessageId cause) {
    Common::Error error(CORVANE_HERE, head, u"the pass's error");
    if (cause) error.AddError(Common::Error(CORVANE_HERE, cause, u"the cause"));
    return error;
  };
  const struct {
    const char* name;
    Common::Error answer;
    bool recorded;
  } cases[] = {
      {"nothing to change", chain(0x39001B, 0), false},
      {"no partition named", chain(0x390018, 0), false},
      {"no such firmware entry", chain(0x12F0008, 0), false},
      {"no file path", chain(0x12F0005, 0), false},
      {"no such firmware entry, as a cause", chain(0x390026, 0x12F0008), true},
      {"no file path, as a cause", chain(0x390026, 0x12F0005), true},
      {"nothing to change, as a cause", chain(0x390026, 0x39001B), true},
      {"a store that could not be written", chain(0x390026, 0x390027), true},
      {"success", Common::Error(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model_ = Before();
    workspace_ = testkit::MakeFakeWorkspace(model_);
    RepairPasses passes;
    passes.fixWinRE = [&](boot_restore_impl&, const std::shared_ptr<computer_info>&) { return c.answer; };
    auto driver = Prepared(std::move(passes));
    model_->computers[0].firmwareType = 1;
    testkit::TraceRecorder trace;
    driver->RestoreBootability(workspace_, {Creator().CreateComputerIdentifier(1)}, {});
    const std::vector<Common::Error> failures = TakeFailedRepairs();
    ASSERT_EQ(failures.size(), c.recorded ? 1u : 0u);
    ASSERT_EQ(trace.errors.size(), c.recorded ? 1u : 0u);
    if (!c.recorded) continue;
    EXPECT_EQ(failures[0].GetCode(), 0x390026u);
    EXPECT_EQ(failures[0].GetText(), u"the pass's error");
    EXPECT_EQ(trace.errors[0].level, 3);
    EXPECT_EQ(trace.errors[0].error.GetCode(), 0x390026u);
  }
}

// Without a restorer of other systems nothing is handed on: one trace line
// per hand-off says so, and nothing counts as failed.
TEST_F(DriverTest, WithoutARestorerATraceLineSaysNothingWasHandedOn) {
  InstallOtherSystemsRestorer(nullptr);
  auto driver = Prepared(RepairPasses{});
  const ComputerList listed = {Creator().CreateComputerIdentifier(1)};
  testkit::TraceRecorder trace;
  driver->RestoreBootability(workspace_, listed, kReplaced);
  driver->Finish(workspace_, listed, kReplaced);
  std::vector<std::u16string> said;
  for (const auto& line : trace.lines) {
    if (line.text.find(u"nothing is handed on") != std::u16string::npos) said.push_back(line.text);
  }
  EXPECT_EQ(said, (std::vector<std::u16string>{u"No Linux bootability restore is installed; nothing is handed on.",
                                               u"No Mac bootability restore is installed; nothing is handed on."}));
  EXPECT_TRUE(log_.empty());
  EXPECT_TRUE(TakeFailedRepairs().empty());
}

}  // namespace
