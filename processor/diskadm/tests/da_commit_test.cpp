// The commit object over the fake façade: the pending operations it numbers,
// the progress records it pushes, the questions it asks and their answers,
// the errors it logs, and the restart prompts.
#include "processor/diskadm/da_commit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/common/trace.h"
#include "core/platform/errlink/errlink.h"
#include "core/platform/system/shutdown.h"
#include "processor/diskadm/names.h"
#include "processor/diskadm/pending.h"
#include "processor/tests/fake_facade.h"
#include "testing/archives.h"
#include "testing/testkit.h"

namespace {

const bool gProgramResources = testkit::UseProgramResourcesInEveryTest();

using namespace DaProp;
using DaProcessor::CommitImpl;
using Processor::ProgressState;
using Processor::QuestionInfo;
using Processor::Ref;
using Processor::String;

std::string Utf8(const Processor::String& text) { return Processor::ToUtf8(text); }

// Records every state the commit pushes.
class Recorder : public Processor::ProgressHandler {
 public:
  void OnProgress(const ProgressState& state) override { states.push_back(state); }
  void OnCancel() override {}
  void OnClose() override {}
  std::vector<ProgressState> states;
};

// Answers every question with a fixed answer and keeps what it was asked.
class Questions : public Processor::Messenger {
 public:
  explicit Questions(std::int32_t answer) : answer_(answer) {}
  std::int32_t Message(std::uintptr_t message) override {
    asked.push_back(*reinterpret_cast<const QuestionInfo*>(message));
    return answer_;
  }
  std::vector<QuestionInfo> asked;

 private:
  std::int32_t answer_;
};

// Keeps the errors written to the trace.
class ErrorLog : public Common::TraceLogger {
 public:
  void Log(void*, int, std::uint32_t, std::uint32_t, const char16_t* text) override { lines.emplace_back(text); }
  void LogArgs(void*, int, std::uint32_t, std::uint32_t, const char16_t*, std::uint32_t, std::uint32_t) override {}
  void LogError(void*, int, const Common::Error& error) override { errors.push_back(error); }
  std::vector<std::u16string> lines;
  std::vector<Common::Error> errors;
};

class DaCommitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::Install();
    commit = Processor::MakeRef<CommitImpl>();
    commit->AddHandler(recorder.get());
    Common::Trace::SetLogger(&log);
  }
  void TearDown() override {
    Common::Trace::SetLogger(nullptr);
    commit->RemoveHandler(recorder.get());
    DaProcessor::CallbackController::ResetForTest();
    DaProcessor::ClearPendingOperations();
    fake::Uninstall();
  }
  const ProgressState& Last() { return recorder->states.back(); }

  Ref<CommitImpl> commit;
  Ref<Recorder> recorder = Processor::MakeRef<Recorder>();
  ErrorLog log;
};

// A planned change of kind 11 with the given geometry before and after.
fake::Op MoveResize(std::uint64_t id, std::uint64_t startBefore, std::uint64_t lengthBefore, std::uint64_t startAfter,
                    std::uint64_t lengthAfter, std::uint64_t weight) {
  fake::Op op{11, {id, id}, {1, 1}, 0, weight, {}};
  for (int part = 0; part < 2; ++part) {
    op.values[part] = {{kFs, 10}, {kPrimary, 1}, {kMaxHead, 254}, {kMaxSect, 63}, {kSectorSize, 512},
                       {kBegin, part == 0 ? startBefore : startAfter}, {kSize, part == 0 ? lengthBefore : lengthAfter},
                       {kId, id}, {kBlock, 8}, {kType, 7}};
  }
  return op;
}

TEST_F(DaCommitTest, PendingOperationsFromThePlan) {
  // A moved and shrunk partition, then a partition whose end moves.
  fake::Facade().queue = {MoveResize(21, 2048, 2000000, 4196352, 1000000, 600),
                          MoveResize(23, 2048, 1000000, 2048, 2000000, 700)};
  DaProcessor::BuildPendingOperations(0);
  const DaProcessor::PendingOperationList& list = DaProcessor::PendingOperations();
  ASSERT_EQ(list.Count(), 2u);
  auto it = list.operations.begin();
  EXPECT_EQ(Utf8(it->title), "Moving and resizing partition");
  EXPECT_EQ(it->key, 21u);
  EXPECT_EQ(it->kind, 11u);
  EXPECT_EQ(it->weight, 300u);
  ++it;
  EXPECT_EQ(Utf8(it->title), "Resizing partition");
  EXPECT_EQ(it->key, 23u);
  EXPECT_EQ(it->weight, 350u);
  EXPECT_EQ(list.weightDivisor, 2u);
  EXPECT_EQ(list.totalWeight, 650u);
  EXPECT_EQ(list.current, nullptr);
  EXPECT_EQ(fake::Facade().opMode, 0u);
  EXPECT_TRUE(fake::Facade().stack.empty());  // no_relock pushed and popped

  // Small weights keep the divisor 1; selecting by key and moving on.
  fake::Facade().queue = {MoveResize(21, 2048, 2000000, 2048, 2000000, 400),
                          MoveResize(23, 2048, 1000000, 2048, 1000000, 600)};
  DaProcessor::BuildPendingOperations(0);
  EXPECT_EQ(list.weightDivisor, 1u);
  EXPECT_EQ(Utf8(list.operations.front().title), "Changing partition parameters");
  DaProcessor::SelectPendingByKey(99);
  EXPECT_EQ(list.current, nullptr);
  DaProcessor::SelectPendingByKey(0);
  EXPECT_EQ(list.currentIndex, 1u);
  DaProcessor::SelectPendingByKey(23);
  EXPECT_EQ(list.currentIndex, 2u);
  EXPECT_EQ(list.weightDone, 400u);
  // Selecting an operation again counts the weights before it once.
  DaProcessor::SelectPendingByKey(23);
  EXPECT_EQ(list.weightDone, 400u);
  DaProcessor::SelectPendingByKey(21);
  EXPECT_EQ(list.weightDone, 0u);
  DaProcessor::SelectNextPending();  // already at the last: nothing changes
  EXPECT_EQ(list.currentIndex, 2u);
}

TEST_F(DaCommitTest, ProgressMath) {
  struct Case {
    std::uint64_t weights[3];
    std::uint32_t current;  // 1-based position reached step by step; 0: none
    std::uint32_t done, total;
    std::uint32_t step, overall;
  };
  const Case cases[] = {
      {{100, 200, 700}, 0, 1, 2, 500, 0},    // no current operation: W = 0, D = 0
      {{100, 200, 700}, 2, 1, 2, 500, 200},  // D = 100, W = 200: 100 + trunc(1000 * 0.5 * 200 / 1000)
      {{100, 200, 700}, 3, 1, 3, 333, 533},  // D = 300, W = 700: 300 + trunc(233.33)
      {{100, 200, 700}, 1, 0, 0, 0, 0},      // a total of 0 counts as no progress
      {{100, 200, 700}, 3, 3, 3, 1000, 1000},
  };
  for (const Case& c : cases) {
    fake::Facade().queue.clear();
    for (std::uint32_t i = 0; i < 3; ++i) fake::Facade().queue.push_back(MoveResize(i + 1, 0, 10, 0, 10, c.weights[i]));
    DaProcessor::BuildPendingOperations(0);
    for (std::uint32_t i = 0; i < c.current; ++i) DaProcessor::SelectNextPending();
    commit->OnProgress(c.done, c.total, 0x5, 0x1, 0x7, 0);
    const ProgressState& s = Last();
    EXPECT_EQ(s.maskA & 0x10F, 0x10Fu);
    EXPECT_EQ(s.stepRange, 1000u);
    EXPECT_EQ(s.stepPosition, c.step) << c.current;
    EXPECT_EQ(s.totalPosition, c.overall) << c.current;
    EXPECT_EQ(s.kind, 2);
    EXPECT_EQ(s.GetXmlValue(Processor::kXmlBytesProcessed, 0), 0x100000005u);
    EXPECT_EQ(s.GetXmlValue(Processor::kXmlBytesSaved, 0), 7u);
  }
}

TEST_F(DaCommitTest, LockNotifyAndEditRecords) {
  const std::uint32_t kRequest = 0x1000000;
  const int level = Common::Trace::GetLevel();
  Common::Trace::SetLevel(0);
  commit->OnVolumeLock(0, 5, 5, 0);
  EXPECT_EQ(Last().maskA, 0x28u);
  EXPECT_EQ(Utf8(Last().stepText), "Current operation progress:");
  commit->OnVolumeLock(0, 2, 5, 0);
  EXPECT_EQ(Last().maskA, 0xCu | 0x20 | 0x100);
  EXPECT_EQ(Last().stepRange, 5u);
  EXPECT_EQ(Last().stepPosition, 2u);
  EXPECT_EQ(Utf8(Last().stepText).rfind("Locking partition ", 0), 0u);
  commit->Notify(0, 0, 3, 3);
  EXPECT_EQ(Last().maskA, kRequest | 0x128);
  commit->Notify(0, 0, 1, 3);
  EXPECT_EQ(Last().maskA, kRequest | 0x12C);
  EXPECT_EQ(Utf8(Last().stepText), "Analyzing partitions...");
  Common::Trace::SetLevel(level);
  ASSERT_EQ(log.lines.size(), 2u);  // category 1, codes 506 and 503
  EXPECT_EQ(log.lines[0].rfind(u"Locking partition ", 0), 0u);
  EXPECT_EQ(log.lines[1].rfind(u"Analyzing partition '", 0), 0u);

  // Edits make the pending operations current one after another.
  fake::Facade().queue = {MoveResize(21, 0, 10, 0, 20, 1), MoveResize(23, 0, 10, 0, 20, 1),
                          MoveResize(25, 0, 10, 0, 20, 1)};
  DaProcessor::BuildPendingOperations(0);
  commit->OnEdit(17, 0);
  EXPECT_EQ(Last().maskA, 0x1B8u | 0x3);
  // Without the processor's message format the heading is the title alone.
  EXPECT_EQ(Utf8(Last().heading), "Changing partition parameters");  // the first operation's title
  EXPECT_EQ(Last().totalRange, 3u);
  EXPECT_EQ(Last().totalPosition, 0u);
  commit->OnEdit(86, 25);
  EXPECT_EQ(DaProcessor::PendingOperations().currentIndex, 3u);
  commit->OnEdit(411, 0);
  EXPECT_EQ(Last().maskA, 0x1B0u);
  EXPECT_EQ(Utf8(Last().heading), "Synchronizing with the operating system...");

  // After a cancel nothing more is reported.
  const std::size_t pushed = recorder->states.size();
  commit->Cancel();
  EXPECT_EQ(fake::Facade().settings[kCancelFlag], 1u);
  commit->Notify(0, 0, 1, 3);
  commit->OnVolumeLock(0, 1, 3, 0);
  EXPECT_EQ(recorder->states.size(), pushed);
  fake::Facade().settings[kCancelFlag] = 0;
  EXPECT_TRUE(commit->IsCancelled());  // until the next run
  EXPECT_EQ(commit->FinalState(), 4);
  EXPECT_TRUE(commit->Begin());
  EXPECT_EQ(commit->FinalState(), 5);
  commit->SetResult(0x70015);
  EXPECT_EQ(commit->FinalState(), 6);
}

// Progress arrives on the resizer's report thread while the engine thread
// moves through the pending operations. Meant for the ThreadSanitizer build.
// Every 50th round of moves first waits for a report made since the last
// wait: on a loaded machine the report thread may otherwise not run before
// every move is done, and then nothing overlaps and no progress is stored at
// all. Waiting in every round would cost seconds there. Only the moves wait on
// the reports, so a report that reads the list while a later move changes it
// is still seen as a race when the commit's lock is missing.
TEST_F(DaCommitTest, ProgressFromAnotherThreadWhileOperationsMoveOn) {
  fake::Facade().queue = {MoveResize(21, 0, 10, 0, 20, 100), MoveResize(23, 0, 10, 0, 20, 100)};
  DaProcessor::BuildPendingOperations(0);
  std::atomic<bool> stop{false};
  std::atomic<std::uint32_t> reported{0};
  std::thread reports([&] {
    for (std::uint32_t i = 0; !stop.load(); ++i) {
      commit->OnProgress(i % 100, 100, i, 0, 0, 0);
      reported.fetch_add(1);
      reported.notify_one();
    }
  });
  std::uint32_t seen = 0;
  for (int round = 0; round < 200; ++round) {
    if (round % 50 == 0) {
      reported.wait(seen);
      seen = reported.load();
    }
    commit->OnEdit(86, round % 2 ? 23 : 21);
    commit->OnEdit(86, 0);
  }
  stop = true;
  reports.join();
  ProgressState read;
  read.maskA = Processor::ProgressBit::kTotalPosition;
  EXPECT_TRUE(commit->GetProgress(read));
  EXPECT_LE(read.totalPosition, 1000u);
}

TEST_F(DaCommitTest, DisplayAndDeviceNames) {
  auto& v = fake::Facade().settings;
  v[kDiskNum] = 1;
  v[kNumber] = 3;
  String name;
  ASSERT_TRUE(DaProcessor::PartitionDisplayName(name, 0));
  EXPECT_EQ(Utf8(name), "1-3");
  v[kLetter] = 'E';
  DaProcessor::PartitionDisplayName(name, 0);
  EXPECT_EQ(Utf8(name), "E:");
  // An ATA disk without a system name: host 0, bus 1, target 0 is "hdc".
  v[kNumber] = 2;
  v[kDiskIfaceType] = 2;
  v[kDiskIfaceBus] = 1;
  ASSERT_TRUE(DaProcessor::PartitionDeviceName(name, 2, 0));
  EXPECT_EQ(Utf8(name), "hdc2");
  v[kDiskIfaceType] = 7;
  DaProcessor::PartitionDeviceName(name, 2, 0);
  EXPECT_EQ(Utf8(name), "sd?2");
  v[kDiskHasBiosNum] = 1;
  v[kDiskBiosNum] = 0x81;
  DaProcessor::PartitionDeviceName(name, 1, 0);
  EXPECT_EQ(Utf8(name), "d(1)p(2)");
  v[kDiskHasBiosNum] = 0;
  DaProcessor::PartitionDeviceName(name, 1, 0);
  EXPECT_EQ(Utf8(name), "d(?)p(2)");
  EXPECT_FALSE(DaProcessor::PartitionDeviceName(name, 3, 0));
  EXPECT_EQ(Utf8(DaProcessor::PartitionTypeText(0x07)).rfind("0x7 (", 0), 0u);
}

TEST_F(DaCommitTest, IoErrorPromptAnswers) {
  struct Case {
    std::int32_t answer;
    int code;
  };
  const Case cases[] = {{0x200, 5}, {0x400, 2}, {0x800, 3}, {0x100, 1}, {0, 1}};
  const Common::Error failure(CORVANE_HERE, 0x100C05, u"Read failed.");
  for (const Case& c : cases) {
    auto questions = Processor::MakeRef<Questions>(c.answer);
    commit->SetMessenger(questions.get());
    EXPECT_EQ(commit->OnFdiskErrorCallBack(77, 2, 5000000000ull, 0, failure), c.code) << c.answer;
    ASSERT_EQ(questions->asked.size(), 1u);
    const QuestionInfo& q = questions->asked[0];
    EXPECT_EQ(Utf8(q.title), "Failed to read data from the disk.");
    EXPECT_NE(Utf8(q.message).find("sector '5000000000' of hard disk '0'"), std::string::npos) << Utf8(q.message);
    EXPECT_NE(Utf8(q.message).find("\nRead failed."), std::string::npos);
    EXPECT_EQ(q.eventCode, 0x101FEu);
    EXPECT_EQ(q.answerFlags, 0x20E01u);
  }
  commit->SetMessenger(nullptr);
  EXPECT_EQ(commit->OnFdiskErrorCallBack(77, 3, 1, 0, failure), 1);  // nobody to ask: abort
  ASSERT_FALSE(log.errors.empty());
  EXPECT_EQ(log.errors.back().GetCode(), 0x101FEu);
  EXPECT_EQ(log.errors.back().GetText(), u"Failed to write data to the disk.");
}

TEST_F(DaCommitTest, FacadeErrorsAreLoggedAndBecomeTheResult) {
  Common::Error failure(CORVANE_HERE, 0x2160014, u"The operation failed.");
  failure.AddError(Common::Error(CORVANE_HERE, 0x1000EA, u"Disk is used."));
  commit->OnDaError(0, 0, 0, failure);
  EXPECT_EQ(commit->GetResult(), 0x2160014u);
  ASSERT_EQ(log.errors.size(), 1u);
  const Common::Error& logged = log.errors[0];
  EXPECT_EQ(logged.GetCode(), 0x101F6u);
  EXPECT_EQ(logged.GetText(), u"Disk management may be opened.");
  const Common::ErrorRecord* described = logged.Head()->cause;
  ASSERT_NE(described, nullptr);
  EXPECT_EQ(described->messageId, 0x2160014u);
  EXPECT_EQ(described->GetText(), u"Disk management may be opened.");
  ASSERT_NE(described->cause, nullptr);
  EXPECT_EQ(described->cause->messageId, 0x1000EAu);

  // Resizer ids take their fixed texts; others keep their own.
  EXPECT_EQ(Utf8(DaProcessor::ErrorTextForCommit(Common::Error(CORVANE_HERE, 0x70015, u"x"))), "Disk is full.");
  EXPECT_EQ(Utf8(DaProcessor::ErrorTextForCommit(Common::Error(CORVANE_HERE, 0x70011, u"own"))), "own");
  EXPECT_TRUE(DaProcessor::ErrorTextForCommit(Common::Error()).isEmpty());
}

TEST_F(DaCommitTest, ComputerErrors) {
  auto questions = Processor::MakeRef<Questions>(0);
  commit->SetMessenger(questions.get());
  // No current computer: false without asking.
  EXPECT_FALSE(commit->ProcessComputerErrors(Common::Error(CORVANE_HERE, 0x100154, u"x"), 0));
  EXPECT_TRUE(questions->asked.empty());
  fake::Facade().computer = 1;
  EXPECT_FALSE(commit->ProcessComputerErrors(Common::Error(CORVANE_HERE, 0x100154, u"locked"), 0));
  ASSERT_EQ(questions->asked.size(), 1u);
  EXPECT_EQ(Utf8(questions->asked[0].title), "Cannot get access to the disks.");
  EXPECT_EQ(questions->asked[0].answerFlags, 0x22u);
  EXPECT_FALSE(commit->ProcessComputerErrors(Common::Error(CORVANE_HERE, 0x100155, u"other"), 1));
  EXPECT_EQ(Utf8(questions->asked[1].title),
            "Failed to open the application component. Please reinstall Corvane Tessaly.");
  EXPECT_EQ(questions->asked[1].answerFlags, 0x21u | 0x4000000);
  commit->SetMessenger(nullptr);
}

TEST_F(DaCommitTest, HelpLinksAskNoArticleService) {
  KbLink::ResetCallCountsForTest();
  QuestionInfo question;
  DaProcessor::AttachHelpLink(Common::Error(CORVANE_HERE, 0x101FE, u"x"), question);
  EXPECT_TRUE(question.helpLink.isEmpty());
  EXPECT_EQ(question.answerFlags, 0x4000000u);
  ASSERT_EQ(question.reportFields.size(), 2u);
  EXPECT_EQ(question.reportFields.at(15), "");
  EXPECT_EQ(question.reportFields.at(17), "Software\\Corvane\\Tessaly\\SmartErrorReport");
  EXPECT_EQ(Utf8(question.eventText), "Event code: ");
  const KbLink::Calls calls = KbLink::CallCounts();
  EXPECT_EQ(calls.links, 1);
  EXPECT_EQ(calls.sends, 1);  // asked, and the stand-in sends nothing
}

class Reboot : public Processor::RebootHandler {
 public:
  void HandleReboot() override { ++calls; }
  int calls = 0;
};

TEST_F(DaCommitTest, RestartPromptsNeverRestartTheMachine) {
  Platform::ResetShutdownForTesting();
  auto reboot = Processor::MakeRef<Reboot>();
  EXPECT_FALSE(commit->ReportRestartQuestion(nullptr, reboot.get()));
  EXPECT_FALSE(commit->ReportRestartNotice(nullptr, reboot.get()));
  auto no = Processor::MakeRef<Questions>(0);
  EXPECT_FALSE(commit->ReportRestartQuestion(no.get(), reboot.get()));
  EXPECT_EQ(Utf8(no->asked[0].caption), "Operation Complete");
  EXPECT_EQ(no->asked[0].answerFlags, 0x20113u);
  EXPECT_TRUE(Platform::ShutdownRequests().empty());
  EXPECT_EQ(reboot->calls, 0);

  auto yes = Processor::MakeRef<Questions>(0x100);
  EXPECT_TRUE(commit->ReportRestartQuestion(yes.get(), reboot.get()));
  EXPECT_EQ(reboot->calls, 1);
  ASSERT_EQ(Platform::ShutdownRequests().size(), 1u);  // recorded, refused
  EXPECT_TRUE(Platform::ShutdownRequests()[0].restart);
  Platform::ResetShutdownForTesting();
}

TEST_F(DaCommitTest, RunInstallsTheCommitOnlyWhenNoHandlerIsThere) {
  EXPECT_EQ(commit->Run(0), 0);
  EXPECT_TRUE(commit->IsInstalled());
  commit->Wake();  // closing takes it out again
  EXPECT_FALSE(commit->IsInstalled());

  // Installed before the run: the run leaves it, and so does the close.
  auto other = Processor::MakeRef<CommitImpl>();
  other->Install();
  EXPECT_EQ(other->Run(0), 0);
  other->Wake();
  EXPECT_TRUE(other->IsInstalled());
  other->Uninstall();

  // A delegate that is a commit runs instead.
  auto front = Processor::MakeRef<CommitImpl>();
  front->SetDelegate(static_cast<DaProcessor::CallbackHandler*>(commit.get()));
  fake::Facade().queue = {MoveResize(21, 0, 10, 0, 20, 1)};
  DaProcessor::ClearPendingOperations();
  EXPECT_EQ(front->Run(0), 0);
  EXPECT_EQ(DaProcessor::PendingOperations().Count(), 1u);  // built by the delegate's run
  commit->Wake();
}

}  // namespace
