// The change journal and the context's entry and exit rules, without disks:
// ids, merging of attribute edits, marks and rollback, the numbers that never
// create entries, the settings stack and consistency mode.
#include "core/da_api/journal.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/da_api/context.h"
#include "core/da_api/da_api.h"
#include "core/da_api/engine.h"
#include "core/da_api/errors.h"
#include "core/da_api/layout.h"

namespace {

using namespace DaProp;

class JournalTest : public ::testing::Test {
 protected:
  void TearDown() override { DaResetForTest(); }
  DaChangeJournal& journal = DaJournal();

  std::vector<std::uint32_t> Numbers() {
    std::vector<std::uint32_t> out;
    for (auto it = journal.Begin(); it != journal.End(); ++it) out.push_back(it->number);
    return out;
  }
  std::vector<std::uint64_t> Values() {
    std::vector<std::uint64_t> out;
    for (auto it = journal.Begin(); it != journal.End(); ++it) out.push_back(it->value);
    return out;
  }
};

Common::MessageId LastErrorId() { return DaGetLastError().GetCode(); }

TEST_F(JournalTest, JournalledCallsReturnFreshIdsThatAreNeverReused) {
  EXPECT_EQ(DaSetProperty(kOpMark, 7), 1u);
  EXPECT_EQ(DaSetProperty(kOpMark, 8), 2u);
  EXPECT_EQ(DaGetProperty(kHistoryLen), 2u);
  // A rollback and a new entry: the rolled-back entry goes, its id is not given again.
  DaMoveJournalCursor(false, false, 0);
  EXPECT_EQ(DaGetProperty(kHistoryLen), 2u);
  EXPECT_EQ(DaSetProperty(kOpMark, 9), 3u);
  EXPECT_EQ(Values(), (std::vector<std::uint64_t>{7, 9}));
  // The reset empties the journal and sets the temporary flag (the engine
  // flags do not ask for journalling from the start).
  DaResetEngineState();
  EXPECT_EQ(DaGetProperty(kHistoryLen), 0u);
  EXPECT_EQ(DaGetProperty(kTmp), 1u);
  DaSetProperty(kTmp, 0);
  EXPECT_EQ(DaSetProperty(kOpMark, 10), 4u);
}

TEST_F(JournalTest, RollbackToTheNearestMarkLeavesTheMarkOutOfTheReplay) {
  journal.Append(kOpMark, 1, {});
  journal.Append(kGptNoMsr, 1, {});
  journal.Append(kOpMark, 2, {});
  journal.Append(kGptNoMsr, 0, {});
  journal.MoveCursor(false, false, 0);
  ASSERT_TRUE(journal.CursorSet());
  EXPECT_EQ(journal.Cursor()->value, 2u);
  EXPECT_EQ(journal.MarkBefore(0), 1u);
  EXPECT_EQ(journal.MarkAtOrAfter(0), 2u);
  // Two marks back there is none: the cursor stays.
  journal.MoveCursor(false, false, 1);
  EXPECT_EQ(journal.Cursor()->value, 2u);
  journal.MoveCursor(false, false, 0);
  EXPECT_EQ(journal.Cursor()->value, 1u);
  EXPECT_TRUE(journal.CanUndoRedo(false));
  // Forward: to the next mark after the cursor entry, then to the end.
  journal.MoveCursor(true, false, 0);
  EXPECT_EQ(journal.Cursor()->value, 2u);
  journal.MoveCursor(true, false, 0);
  EXPECT_FALSE(journal.CursorSet());
  EXPECT_TRUE(journal.CanUndoRedo(true));
  journal.MoveCursor(false, true, 0);
  EXPECT_EQ(journal.Cursor(), journal.Begin());
}

TEST_F(JournalTest, AnAttributeEditOfTheSamePartitionReplacesTheEarlierOne) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::uint32_t, std::uint64_t>> entries;
    std::vector<std::uint32_t> expected;
  };
  const std::vector<Case> cases = {
      {"same partition", {{kId, 300}, {kHidden, 1}, {kId, 300}, {kHidden, 2}}, {kId, kHidden}},
      {"a mark before the selection", {{kId, 300}, {kType, 7}, {kOpMark, 1}, {kId, 300}, {kType, 0xC}}, {kId, kType}},
      {"another partition", {{kId, 300}, {kHidden, 1}, {kId, 302}, {kHidden, 2}}, {kId, kHidden, kId, kHidden}},
      {"another attribute", {{kId, 300}, {kHidden, 1}, {kId, 300}, {kActive, 1}}, {kId, kHidden, kId, kActive}},
      {"LBA flag pairs with the disk",
       {{kCurDisk, 2}, {kLbaFlag, 1}, {kCurDisk, 2}, {kLbaFlag, 0}},
       {kCurDisk, kLbaFlag}},
      {"the LBA flag does not pair with a partition",
       {{kId, 2}, {kLbaFlag, 1}, {kId, 2}, {kLbaFlag, 0}},
       {kId, kLbaFlag, kId, kLbaFlag}},
  };
  for (const Case& c : cases) {
    journal.Clear();
    for (const auto& [number, value] : c.entries) journal.Append(number, value, {});
    EXPECT_EQ(Numbers(), c.expected) << c.what;
  }
  // The newer edit is the one that stays.
  journal.Clear();
  for (auto [n, v] :
       std::vector<std::pair<std::uint32_t, std::uint64_t>>{{kId, 5}, {kHidden, 1}, {kId, 5}, {kHidden, 2}}) {
    journal.Append(n, v, {});
  }
  EXPECT_EQ(Values(), (std::vector<std::uint64_t>{5, 2}));
}

TEST_F(JournalTest, NumbersOfTheUnjournalledRangesAndStackModesNeverCreateEntries) {
  for (std::uint32_t n : {kPushSort, kCancelFlag, kNoRelock, kTmp, kSortMethod, kTraceDisk, kOpPart}) {
    DaSetProperty(n, n == kSortMethod ? 3 : 0);
    EXPECT_EQ(DaGetProperty(kHistoryLen), 0u) << n;
  }
  // A push and pop of 219 restore it without an entry for either call.
  DaSetProperty(kTmp, 0);
  DaSetProperty(kPush, kTmp);
  DaSetProperty(kTmp, 1);
  EXPECT_EQ(DaGetProperty(kTmp), 1u);
  DaSetProperty(kPop, kTmp);
  EXPECT_EQ(DaGetProperty(kTmp), 0u);
  EXPECT_EQ(DaGetProperty(kHistoryLen), 0u);
  // A push of an ordinary setting is journalled as push.
  DaSetProperty(kPush, kGptNoMsr);
  EXPECT_EQ(Numbers(), (std::vector<std::uint32_t>{kPush}));
  // While the temporary flag is set nothing is journalled.
  DaSetProperty(kTmp, 1);
  DaSetProperty(kOpMark, 1);
  EXPECT_EQ(DaGetProperty(kHistoryLen), 1u);
}

TEST_F(JournalTest, SettingsStackUnderflowMarkersAndTheRecordsOwnNumber) {
  DaSetProperty(kTmp, 1);
  DaSetProperty(kPop, kTmp);
  EXPECT_EQ(LastErrorId(), Msg::Id::DaStackUnderflow);
  DaSetProperty(kTraceDisk, 5);
  DaSetProperty(kPush, kStackMark);
  DaSetProperty(kPush, kTraceDisk);
  DaSetProperty(kPush, kTraceSector);
  EXPECT_EQ(DaGetProperty(kStackLen), 3u);
  DaSetProperty(kTraceDisk, 9);
  // 0 pops whatever is on top and gives it back to its own number.
  DaSetProperty(kTraceSector, 77);
  DaSetProperty(kPop, 0);
  EXPECT_EQ(DaGetProperty(kTraceSector), 0u);
  DaSetProperty(kPop, kTraceDisk);
  EXPECT_EQ(DaGetProperty(kTraceDisk), 5u);
  DaSetProperty(kPush, kTraceDisk);
  DaSetProperty(kPop, kStackMark);  // pops until the marker is gone
  EXPECT_EQ(DaGetProperty(kStackLen), 0u);
  EXPECT_TRUE(DaGetLastError().IsOk());
}

TEST_F(JournalTest, ConsistencyModeComparesInsteadOfChanging) {
  DaSetProperty(kTraceDisk, 4);
  DaSetProperty(kConsistency, 1);
  EXPECT_EQ(DaSetProperty(kTraceDisk, 4), 0u);
  EXPECT_TRUE(DaGetLastError().IsOk());
  EXPECT_EQ(DaSetProperty(kTraceDisk, 5), 0u);
  const Common::Error error = DaGetLastError();
  EXPECT_EQ(error.GetCode(), Msg::Id::DaConsistency);
  EXPECT_TRUE(error.GetText().empty());
  EXPECT_EQ(DaGetProperty(kTraceDisk), 4u);  // nothing changed
  DaSetProperty(kConsistency, 2);            // only 1 switches it on
  EXPECT_EQ(DaGetProperty(kConsistency), 0u);
  DaSetProperty(kTraceDisk, 5);
  EXPECT_EQ(DaGetProperty(kTraceDisk), 5u);
}

TEST_F(JournalTest, TrimDropsCheckSectionsWithWhatTheyHold) {
  journal.Append(kOpMark, 1, {});
  journal.Append(kConsistency, 1, {});
  journal.Append(kTraceDisk, 3, {});
  journal.Append(kConsistency, 0, {});
  journal.Append(kOpMark, 2, {});
  DaTrimJournal();
  EXPECT_EQ(Values(), (std::vector<std::uint64_t>{1, 2}));
}

// A copy filter travels beside the value (the destination disk's number),
// while a block passed by address replaces the value with its copy's address.
TEST_F(JournalTest, ACopyFilterKeepsTheEntrysValue) {
  const std::vector<std::uint8_t> filter = {8, 0, 0, 0, 'G', 0, 'O', 0};
  journal.Append(kCopyEx, 3, DaCopyFilterAttachment{filter});
  journal.Append(kMergeParams, 5, std::vector<std::uint8_t>{4, 0, 0, 0});
  auto it = journal.Begin();
  EXPECT_EQ(it->value, 3u);
  EXPECT_EQ(std::vector<std::uint8_t>(DaEntryCopyFilter(*it).begin(), DaEntryCopyFilter(*it).end()), filter);
  ++it;
  EXPECT_EQ(it->value, DaOwnedAddress(it->owned));
  EXPECT_TRUE(DaEntryCopyFilter(*it).empty());
}

TEST_F(JournalTest, EveryCallClearsTheLastErrorAndCommonFailuresReportTheirIds) {
  struct Case {
    std::uint32_t number;
    bool set;
    std::uint64_t result;
    Common::MessageId error;
  };
  for (const Case& c :
       {Case{kArchivePitCur, false, 0xFFFFFFFF, Msg::Id::DaNoCurrentMachine},
        Case{kPoolDescription, false, 0, Msg::Id::DaNoStoragePool}, Case{kPoolName, false, 0, Msg::Id::DaNoStoragePool},
        Case{kSectorSize, false, 0, Msg::Id::DaNoCurrentDisk},
        Case{kIsPartition, false, 0, Msg::Id::DaNoCurrentPartition}, Case{kMinimum, false, 0, Msg::Id::DaNoContext},
        Case{31, false, 0, Msg::Id::DaInvalidProperty}, Case{kOptExt4HugeFile, true, 0, Msg::Id::DaInvalidProperty},
        Case{kOpenRemote, true, 0, Msg::Id::DaNoCurrentMachine}}) {
    const std::uint64_t got = c.set ? DaSetProperty(c.number, 1) : DaGetProperty(c.number);
    EXPECT_EQ(got, c.result) << c.number;
    EXPECT_EQ(LastErrorId(), c.error) << c.number;
    DaGetProperty(kTmp);
    EXPECT_TRUE(DaGetLastError().IsOk()) << c.number;
  }
  EXPECT_EQ(DaGetComputerError().GetCode(), Msg::Id::DaComputerNotFound);
}

// A set call is refused for the object its row needs before the value is
// looked at, and for a value passed by address that cannot be read before
// the setter runs; neither leaves an entry.
TEST_F(JournalTest, SetCallsCheckTheObjectThenTheValueTheirRowNeeds) {
  struct Case {
    std::uint32_t number;
    std::uint64_t value;
    Common::MessageId error;
  };
  const std::vector<std::uint8_t> block = {2, 0, 0, 0};  // shorter than its own length field
  const auto blockAddress = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(block.data()));
  for (const Case& c :
       {Case{kDiskData, 1, Msg::Id::DaNoCurrentDisk}, Case{kComputerOs, 1, Msg::Id::DaNoCurrentMachine},
        Case{kMergeParams, blockAddress, Msg::Id::DaNoCurrentPartition}, Case{kLabel, 0, Msg::Id::DaInvalidProperty},
        Case{kFileDelete, 0, Msg::Id::DaInvalidProperty}, Case{kGptType, 0, Msg::Id::DaInvalidProperty},
        Case{kCreatePool, 0, Msg::Id::DaNoCurrentMachine},
        Case{kAlwaysZero, 1, Msg::Id::DaInvalidProperty}}) {
    EXPECT_EQ(DaSetProperty(c.number, c.value), 0u) << c.number;
    EXPECT_EQ(LastErrorId(), c.error) << c.number;
  }
  EXPECT_EQ(DaGetProperty(kHistoryLen), 0u);
}

}  // namespace
