// The merge and split commands over a recording stand-in for the operations:
// which operation call each property reaches in temporary mode, with the
// journal on, while the journal is replayed into the plan and at the commit,
// and the errors of calls out of turn.
#include "core/da_api/merge_split.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/da_api/commit.h"
#include "core/da_api/context.h"
#include "core/da_api/da_api.h"
#include "core/da_api/errors.h"
#include "core/da_api/layout.h"
#include "core/da_api/tests/facade_fixture.h"
#include "testing/images.h"

namespace merge_split_test {
namespace {

using namespace DaProp;

// What the stand-ins were asked, in order ("merge:Check(1)", ...).
std::vector<std::string> g_calls;
struct Behaviour {
  bool checkFails = false;
  bool resetDuringCheck = false;  // as a check that rolls its edits back rebuilds the layout
  std::uint64_t editWhilePlanning = 0;  // a partition the plan hides, as a real plan edits the model
  std::uint64_t planResult = 1;
  std::uint64_t commitResult = 1;
  Common::MessageId commitFailure = 0;  // the reason a failing commit gives
  std::uint32_t planLeavesError = 0;    // a refused façade call the plan ends with
  DaFileOperationCounts counts;
};
Behaviour g_behaviour;

std::string Narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }

std::uint8_t* Block(std::uint32_t tag) {
  auto* block = new std::uint8_t[8];
  const std::uint32_t words[2] = {8, tag};
  std::memcpy(block, words, 8);
  return block;
}
std::uint32_t Tag(const std::uint8_t* block) {
  std::uint32_t tag = 0;
  std::memcpy(&tag, block + 4, 4);
  return tag;
}

class Recorder : public DaFileOperation {
 public:
  explicit Recorder(const char* name) : name_(name) {}
  Common::Error Check(bool first) override {
    Log("Check(" + std::to_string(first) + ")");
    if (g_behaviour.resetDuringCheck) DaSetModes(DaCtx(), false, 0, false);
    if (!g_behaviour.checkFails) return {};
    return DaMakeError(CORVANE_HERE, Msg::Id::DaSplitMergeNoSpace);
  }
  std::uint64_t Plan() override {
    Log("Plan" + std::string(DaPlanRunning() ? "(running)" : ""));
    if (g_behaviour.editWhilePlanning) {
      DaSetProperty(DaProp::kId, g_behaviour.editWhilePlanning);
      DaSetProperty(DaProp::kHidden, 1);
    }
    if (g_behaviour.planLeavesError) DaSetProperty(g_behaviour.planLeavesError, 0);
    return g_behaviour.planResult;
  }
  std::uint64_t Commit() override {
    Log("Commit");
    return g_behaviour.commitResult;
  }
  Common::Error Failure() override {
    return g_behaviour.commitFailure ? DaMakeError(CORVANE_HERE, g_behaviour.commitFailure) : Common::Error();
  }
  std::uint64_t GetResult() override { return 4096; }
  std::uint8_t* GetParams() override { return Block(0x1111); }
  void SetResult(const std::uint8_t* block) override { Log("SetResult(" + std::to_string(Tag(block)) + ")"); }
  std::uint8_t* GetCheckParams() override { return Block(0x2222); }
  void SetCheckParams(const std::uint8_t* block) override {
    Log("SetCheckParams(" + std::to_string(Tag(block)) + ")");
  }
  DaFileOperationCounts GetCounts() override { return g_behaviour.counts; }
  std::uint64_t UsedSectorsAfter() override { return 0; }
  std::uint64_t NewPartitionUsedSectors() override { return 0; }
  void AddPath(const std::u16string& path) override { Log("AddPath(" + Narrow(path) + ")"); }
  void AddExclusion(const std::u16string& path) override { Log("AddExclusion(" + Narrow(path) + ")"); }
  void SetDestinationFolder(const std::u16string& path) override { Log("SetDestinationFolder(" + Narrow(path) + ")"); }
  void SetSource(std::uint64_t id) override {
    source_ = id;
    Log("SetSource");
  }
  std::uint64_t SourceId() const override { return source_; }
  void SetFraction(float fraction) override { Log("SetFraction(" + std::to_string(fraction) + ")"); }

 private:
  void Log(const std::string& what) { g_calls.push_back(name_ + ":" + what); }
  std::string name_;
  std::uint64_t source_ = 0;
};

std::unique_ptr<DaFileOperation> MakeRecorder(DaFileOperationKind kind, DaProgressHook) {
  g_calls.push_back(kind == DaFileOperationKind::kMerge ? "new merge" : "new split");
  return std::make_unique<Recorder>(kind == DaFileOperationKind::kMerge ? "merge" : "split");
}

class MergeSplitCommands : public FacadeTest {
 protected:
  void SetUp() override {
    FacadeTest::SetUp();
    g_calls.clear();
    g_behaviour = Behaviour{};
    DaSetFileOperationFactory(MakeRecorder);
    const auto image = dir_ / "disk.img";
    testkit::MakeSparseFile(image, 64 * testkit::kMiB);
    testkit::WriteMbrTable(image, {{2048, 40960, "7"}, {43008, 40960, "7"}});
    Drives("image " + image.string() + " bus=usb\n");
    Start();
    first_ = SelectStart(2048);
    second_ = SelectStart(43008);
    ASSERT_NE(first_, 0u);
    ASSERT_NE(second_, 0u);
    // The selection is journalled, so that a replay starts from it.
    DaSetProperty(kTmp, 0);
    DaSetProperty(kId, first_);
  }
  void TearDown() override {
    DaSetFileOperationFactory(nullptr);
    FacadeTest::TearDown();
  }
  static Common::MessageId LastCode() { return DaGetLastError().GetCode(); }
  static std::uint64_t SetText(std::uint32_t n, const std::u16string& text) {
    return DaSetProperty(n, reinterpret_cast<std::uintptr_t>(text.c_str()));
  }
  static std::uint64_t SetBlock(std::uint32_t n, std::uint32_t tag) {
    std::unique_ptr<std::uint8_t[]> block(Block(tag));
    return DaSetProperty(n, reinterpret_cast<std::uintptr_t>(block.get()));
  }
  static std::uint32_t TagOfResult(std::uint64_t result) {
    std::unique_ptr<std::uint8_t[]> block(reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(result)));
    return block ? Tag(block.get()) : 0;
  }

  std::uint64_t first_ = 0, second_ = 0;
};

TEST_F(MergeSplitCommands, TemporaryModeChecksAtOnce) {
  DaSetProperty(kTmp, 1);
  // The merge's first check hands its parameters back; the operation waits.
  EXPECT_EQ(TagOfResult(DaSetProperty(kMergeInit, second_)), 0x1111u);
  EXPECT_TRUE(DaGetLastError().IsOk());
  // A second merge is refused and the first one stays.
  EXPECT_EQ(DaSetProperty(kMergeInit, second_), 0u);
  EXPECT_EQ(LastCode(), Msg::Id::DaInvalidProperty);
  EXPECT_EQ(TagOfResult(DaGetProperty(kMergeParams)), 0x2222u);
  // A start with a block checks again; one without does nothing but ends the merge.
  EXPECT_EQ(TagOfResult(SetBlock(kMergeStart, 7)), 0x2222u);
  EXPECT_EQ(DaSetProperty(kMergeStart, 0), 0u);
  EXPECT_EQ(DaGetProperty(kMergeParams), 0u);
  EXPECT_EQ(LastCode(), Msg::Id::DaInvalidProperty);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"new merge", "merge:SetSource", "merge:Check(1)", "merge:SetResult(7)",
                                                "merge:Check(0)"}));

  // A split or merge whose first check fails reports it, returns 0 like
  // every failed call (no block is left for the caller to free) and is gone;
  // a block given to the split's start is handed back as the caller's own.
  g_calls.clear();
  g_behaviour.checkFails = true;
  EXPECT_EQ(DaSetProperty(kSplitInit, 0), 0u);
  EXPECT_EQ(LastCode(), Msg::Id::DaSplitMergeNoSpace);
  EXPECT_EQ(DaSetProperty(kSplitPercent, 5000), 0u);
  EXPECT_EQ(LastCode(), Msg::Id::DaInvalidProperty);
  std::unique_ptr<std::uint8_t[]> refused(Block(8));
  EXPECT_EQ(DaSetProperty(kSplitInit, reinterpret_cast<std::uintptr_t>(refused.get())), 0u);
  EXPECT_EQ(LastCode(), Msg::Id::DaSplitMergeNoSpace);
  EXPECT_EQ(DaGetProperty(kSplitParams), 0u);
  EXPECT_EQ(DaSetProperty(kMergeInit, second_), 0u);
  EXPECT_EQ(LastCode(), Msg::Id::DaSplitMergeNoSpace);
  EXPECT_EQ(DaGetProperty(kMergeParams), 0u);
  g_behaviour.checkFails = false;
  std::unique_ptr<std::uint8_t[]> mine(Block(9));
  EXPECT_EQ(DaSetProperty(kSplitInit, reinterpret_cast<std::uintptr_t>(mine.get())),
            reinterpret_cast<std::uintptr_t>(mine.get()));
  EXPECT_EQ(g_calls,
            (std::vector<std::string>{"new split", "split:Check(1)", "new split", "split:Check(1)", "new merge",
                                      "merge:SetSource", "merge:Check(1)", "new split", "split:Check(1)",
                                      "split:SetResult(9)"}));
}

TEST_F(MergeSplitCommands, AContextResetDuringItsOwnCheckKeepsTheOperation) {
  g_behaviour.resetDuringCheck = true;
  DaSetProperty(kTmp, 1);
  EXPECT_EQ(TagOfResult(DaSetProperty(kMergeInit, second_)), 0x1111u);
  DaSetProperty(kTmp, 1);
  DaSetProperty(kId, first_);
  EXPECT_EQ(TagOfResult(SetBlock(kMergeStart, 3)), 0x2222u);
  EXPECT_EQ(TagOfResult(DaGetProperty(kMergeParams)), 0x2222u);  // still there
  // A reset outside the operation's own calls ends it.
  DaSetModes(DaCtx(), false, 0, false);
  EXPECT_EQ(DaGetProperty(kMergeParams), 0u);
}

TEST_F(MergeSplitCommands, CallsOutOfTurnFail) {
  struct Case {
    std::uint32_t number;
    std::uint64_t value;
    Common::MessageId error;
  };
  const std::u16string path = u"\\DATA";
  const auto text = reinterpret_cast<std::uintptr_t>(path.c_str());
  const Case cases[] = {
      {kMergeSetPath, text, Msg::Id::DaInvalidProperty},  {kMergeStart, 0, Msg::Id::DaInvalidProperty},
      {kSplitAddPath, text, Msg::Id::DaInvalidProperty},  {kSplitDelPath, text, Msg::Id::DaInvalidProperty},
      {kSplitPercent, 100, Msg::Id::DaInvalidProperty},   {kSplitStart, 0, Msg::Id::DaInvalidProperty},
      {kMergeInit, 0xFFFF, Msg::Id::DaNoCurrentPartition},  // no such source
      {kMergeSetPath, 0, Msg::Id::DaInvalidProperty},     // no text
  };
  for (const Case& c : cases) {
    DaSetProperty(c.number, c.value);
    EXPECT_EQ(LastCode(), c.error) << c.number;
  }
  EXPECT_EQ(DaGetProperty(kSplitParams), 0u);
  EXPECT_EQ(LastCode(), Msg::Id::DaInvalidProperty);
  EXPECT_TRUE(g_calls.empty());

  // Without an installed factory no operation can be made.
  DaSetFileOperationFactory(nullptr);
  DaSetProperty(kTmp, 1);
  DaSetProperty(kSplitInit, 0);
  EXPECT_EQ(LastCode(), Msg::Id::DaSplitMergeUnknown);
}

TEST_F(MergeSplitCommands, APlannedSplitIsReplayedIntoThePlanAndCommitted) {
  DaSetProperty(kSplitInit, 0);
  SetText(kSplitAddPath, u"\\Photos");
  SetText(kSplitDelPath, u"\\Photos\\tmp");
  SetBlock(kSplitParams, 5);
  DaSetProperty(kSplitPercent, 10000);
  g_behaviour.planResult = second_;
  g_behaviour.editWhilePlanning = second_;
  const std::uint64_t entries = DaGetProperty(kHistoryLen);
  DaSetProperty(kSplitStart, 0);  // journalled: the result is the entry's id
  // Only the start is journalled: the plan's own edits are part of it, and
  // the commit replays the start alone.
  EXPECT_EQ(DaGetProperty(kHistoryLen), entries + 1);
  EXPECT_TRUE(DaGetLastError().IsOk()) << std::hex << LastCode();
  EXPECT_EQ(g_calls, (std::vector<std::string>{"new split", "split:AddPath(\\Photos)",
                                                "split:AddExclusion(\\Photos\\tmp)", "split:SetCheckParams(5)",
                                                "split:SetFraction(1.000000)", "split:Plan(running)"}));

  // A replay of the journal plans the split again and lists it with what it
  // counted in the context's flags.
  g_calls.clear();
  g_behaviour.counts.encrypted = 1;
  DaMoveJournalCursor(true, true, 0);
  DaSetProperty(kOpMode, 1);
  ASSERT_EQ(DaGetProperty(kOpLen), 1u);
  DaSetProperty(kOpNext, 0);
  EXPECT_EQ(DaGetProperty(kOpCode), kSplitStart);
  DaSetProperty(kOpMode, 0);
  EXPECT_EQ(g_calls.back(), "split:Plan(running)");
  EXPECT_EQ(DaCtx().flags & 0x18u, 0x08u);  // encrypted files, no compressed ones

  // The commit replays it with the operation committing.
  g_calls.clear();
  DaCommitOperations(nullptr);
  EXPECT_TRUE(DaGetLastError().IsOk()) << std::hex << LastCode();
  ASSERT_FALSE(g_calls.empty());
  EXPECT_EQ(g_calls.back(), "split:Commit");
  EXPECT_EQ(std::count(g_calls.begin(), g_calls.end(), "split:Plan(running)"), 0);
}

TEST_F(MergeSplitCommands, APlanThatFailsIsAFormatResizeError) {
  DaSetProperty(kMergeInit, second_);
  SetText(kMergeSetPath, u"\\From second");
  g_behaviour.planResult = 0;
  DaSetProperty(kMergeStart, 0);
  EXPECT_EQ(LastCode(), Msg::Id::DaFormatResizeError);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"new merge", "merge:SetSource", "merge:SetDestinationFolder(\\From second)",
                                                "merge:Plan(running)"}));
}

// A failed plan or commit is a format/resize error that carries the reason
// the operation gave, or the error its last façade call left, so that the
// caller sees why.
TEST_F(MergeSplitCommands, AFailureKeepsTheOperationsOwnReason) {
  DaSetProperty(kMergeInit, second_);
  g_behaviour.planResult = 0;
  g_behaviour.planLeavesError = kSplitAddPath;  // no split: "An invalid property."
  DaSetProperty(kMergeStart, 0);
  EXPECT_EQ(LastCode(), Msg::Id::DaFormatResizeError);
  EXPECT_TRUE(DaGetLastError().FindCode(Msg::Id::DaInvalidProperty).HasError());

  // A commit refused for want of room: the replay stops with that reason.
  g_behaviour = Behaviour{};
  DaSetProperty(kSplitInit, 0);
  DaSetProperty(kSplitStart, 0);
  ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << LastCode();
  g_behaviour.commitResult = 0;
  g_behaviour.commitFailure = Msg::Id::DaSplitMergeNoSpace;
  DaCommitOperations(nullptr);
  const Common::Error committed = DaGetLastError();
  EXPECT_EQ(committed.GetCode(), Msg::Id::DaFormatResizeError);
  const Common::Error reason = committed.FindCode(Msg::Id::DaSplitMergeNoSpace);
  ASSERT_TRUE(reason.HasError()) << std::hex << committed.GetCode();
  EXPECT_EQ(reason.GetText(), u"Split/merge: Not enough free space for the operation.");
}

}  // namespace
}  // namespace merge_split_test
