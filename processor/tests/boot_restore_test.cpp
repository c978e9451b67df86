// The boot-restore step over a small fake façade: a model of computers, disks
// and partitions with a selection, the value stack, a queue of operations and
// a journal cursor, answering the property numbers the step uses.
#include "processor/boot_restore.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "processor/tests/fake_facade.h"

namespace {

using Processor::BootRestoreLists;
using Pairs = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
using Ids = std::vector<std::uint64_t>;

// What the recording restorer saw at each call.
struct Call {
  std::string what;
  BootRestoreLists lists;
  bool showsPlanBefore = false;  // the journal cursor was at its start
};
// The restorer is made by the factory, so a test has no handle on it; its calls are gathered here,
// and have to be cleared before a second run is counted.
std::vector<Call> gCalls;

class RecordingRestorer : public Processor::BootRestorer {
 public:
  void PrepareRestore(const BootRestoreLists& lists) override { Record("prepare", lists); }
  void RestoreBootability(const BootRestoreLists& lists) override { Record("restore", lists); }
  void Finish(const BootRestoreLists& lists) override { Record("finish", lists); }

 private:
  static void Record(const char* what, const BootRestoreLists& lists) {
    // The cursor flag is read during the call itself. The step moves the cursor back afterwards,
    // so a later read would not tell which state the restorer was shown.
    gCalls.push_back({what, lists, fake::Facade().cursorAtStart});
  }
};

class BootRestoreTest : public ::testing::Test {
 protected:
  // Install() empties the model, so it comes before the filling. Partitions 105 and 135 start at
  // sector 0 before the plan and at 12288 and 8192 after it, as partitions that a create or a copy
  // adds.
  void SetUp() override {
    fake::Install();
    gCalls.clear();
    Processor::InstallBootRestorerFactory([] { return std::unique_ptr<Processor::BootRestorer>(new RecordingRestorer); });
    // Computer 1 (local) with disks 11 and 13; computer 3 (archive) with disk 31 (pit 7).
    fake::Model& m = fake::Facade();
    m.computers = {{1, false}, {3, true}};
    m.disks = {{11, {1, 0}}, {13, {1, 0}}, {31, {3, 7}}};
    // Partitions: id -> disk, first sector before and after the plan.
    m.partitions = {{101, {11, 2048, 4096}}, {103, {11, 8192, 8192}}, {131, {13, 2048, 2048}},
                    {133, {13, 4096, 4096}}, {311, {31, 2048, 2048}},
                    {105, {11, 0, 12288}},   {135, {13, 0, 8192}}};
  }
  void TearDown() override {
    Processor::InstallBootRestorerFactory(nullptr);
    fake::Uninstall();
  }

  // Each call uses a new step, so no list carries over from an earlier case. The lists are
  // returned by value and outlive the step.
  static BootRestoreLists Prepare() {
    da_api_boot_restore_impl step;
    step.PrepareRestore();
    return step.Lists();
  }
};

TEST_F(BootRestoreTest, TheQueueBecomesTheRestorersLists) {
  using fake::Op;
  struct Case {
    const char* name;
    std::vector<Op> queue;
    Ids sourceComputers;
    Pairs archivePits;
    Ids targetComputers;
    Pairs replaced;
  };
  // An operation reads: code, two ids, two disks, parameter. A replaced pair is the new id, then
  // the old one: the delete of 101 and the create of 105 share 0x77, which gives {105, 101}. In
  // the copy, 0x77 takes the place of the source id. Computers are expected in ascending order,
  // not in queue order: in the archive case computer 3 comes first through disk 31, yet the list
  // is {1, 3}.
  const Case cases[] = {
      {"an empty queue", {}, {}, {}, {}, {}},
      {"a delete with parameter P, then a create with parameter P",
       {{20, {101, 0}, {0, 0}, 0x77}, {17, {0, 105}, {0, 11}, 0x77}},
       {1},
       {},
       {1},
       {{105, 101}}},
      {"a delete with parameter P, then a copy from P",
       {{20, {101, 0}, {0, 0}, 0x77}, {14, {0x77, 135}, {0, 13}, 0}},
       {1},
       {},
       {1},
       {{135, 101}}},
      {"two deletes before the create: only the later is paired",
       {{20, {101, 0}, {0, 0}, 0x77}, {20, {103, 0}, {0, 0}, 0x77}, {17, {0, 105}, {0, 11}, 0x77}},
       {1},
       {},
       {1},
       {{105, 103}}},
      {"a delete alone: its disk is written, so its computer is a target too",
       {{20, {103, 0}, {11, 0}, 0}},
       {1},
       {},
       {1},
       {}},
      {"a delete of id 0 adds nothing and opens no replacement",
       {{20, {0, 0}, {0, 0}, 0x77}, {17, {0, 105}, {0, 11}, 0x77}},
       {},
       {},
       {1},
       {}},
      {"an archive source disk gives one pit; two disks of one computer give one computer",
       {{14, {311, 133}, {31, 13}, 0}, {14, {101, 103}, {11, 11}, 0}, {14, {131, 103}, {13, 11}, 0}},
       {1, 3},
       {{3, 7}},
       {1},
       {}},
      {"a disk copy names both computers without partition ids", {{56, {0, 0}, {31, 13}, 0}}, {3}, {{3, 7}}, {1}, {}},
      {"context and format", {{11, {131, 0}, {13, 0}, 0}, {128, {0, 311}, {0, 31}, 101}}, {1}, {}, {1, 3}, {}},
      {"operations outside the table are ignored", {{2, {101, 0}, {11, 0}, 0}}, {}, {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::Facade().queue = c.queue;
    gCalls.clear();
    fake::Facade().cursorMoves.clear();
    const BootRestoreLists lists = Prepare();
    EXPECT_EQ(lists.sourceComputers, c.sourceComputers);
    EXPECT_EQ(lists.archivePits, c.archivePits);
    EXPECT_EQ(lists.targetComputers, c.targetComputers);
    EXPECT_EQ(lists.replacedPartitions, c.replaced);
    ASSERT_EQ(gCalls.size(), 1u);
    EXPECT_EQ(gCalls[0].what, "prepare");
    EXPECT_TRUE(gCalls[0].showsPlanBefore);
    // To the start of the journal and back, every time.
    EXPECT_EQ(fake::Facade().cursorMoves, (std::vector<bool>{false, true}));
    // The walk over the queue must be off again as well, or later reads of an id would answer from
    // an operation and not from the selection.
    EXPECT_FALSE(fake::Facade().cursorAtStart);
    EXPECT_EQ(fake::Facade().opMode, 0u);
  }
}

TEST_F(BootRestoreTest, TheSelectionComesBackAlsoWhenTheWalkEndsOnAnotherDisk) {
  fake::Model& m = fake::Facade();
  // Partition 103 is selected on disk 11; the walk ends selecting disk 13,
  // where partition 133 holds the same first sector (after the plan).
  m.partitions[103] = {11, 4096, 4096};
  // Selecting 103 also sets disk 11 and computer 1. A search for sector 4096 on disk 13 would find
  // 133, so the disk has to be back before a search by sector can give 103. On disk 11, partition
  // 101 starts there too after the plan, but the fake keeps the highest matching id.
  Processor::Facade().set(fake::kId, 103);
  Processor::Facade().set(fake::kSortNumbers, 5);
  Processor::Facade().set(fake::kSortLetters, 6);
  Processor::Facade().set(fake::kTmp, 0);
  m.queue = {{14, {101, 133}, {11, 13}, 0}};
  Prepare();
  EXPECT_EQ(Processor::Facade().get(fake::kComputer), 1u);
  EXPECT_EQ(Processor::Facade().get(fake::kCurDisk), 11u);
  EXPECT_EQ(Processor::Facade().get(fake::kId), 103u);
  EXPECT_EQ(Processor::Facade().get(fake::kSortNumbers), 5u);
  EXPECT_EQ(Processor::Facade().get(fake::kSortLetters), 6u);
  EXPECT_EQ(Processor::Facade().get(fake::kTmp), 0u);
  // A value left on the stack would be handed to the caller's next pop.
  EXPECT_TRUE(m.stack.empty());
}

// The fake commit drives the step: prepare, the commit itself, restore, finish. The lists
// collected in prepare have to last until restore, when the cursor is no longer at the start.
TEST_F(BootRestoreTest, CommitCallsTheRestorerAroundTheQueue) {
  fake::Model& m = fake::Facade();
  m.queue = {{20, {101, 0}, {0, 0}, 0x77}, {17, {0, 105}, {0, 11}, 0x77}};
  Common::Error result = DaCommitWithBootRestore();
  EXPECT_TRUE(result.IsOk());
  ASSERT_EQ(gCalls.size(), 3u);
  EXPECT_EQ(gCalls[0].what, "prepare");
  EXPECT_TRUE(gCalls[0].showsPlanBefore);
  EXPECT_EQ(gCalls[1].what, "restore");
  EXPECT_FALSE(gCalls[1].showsPlanBefore);
  EXPECT_EQ(gCalls[1].lists.replacedPartitions, (Pairs{{105, 101}}));
  EXPECT_EQ(gCalls[2].what, "finish");
  EXPECT_EQ(m.commits, 1);

  // A failed commit: no restore, the finish still runs, and the failure is
  // answered to the caller.
  gCalls.clear();
  m.failCommit = true;
  result = DaCommitWithBootRestore();
  EXPECT_EQ(result.GetCode(), fake::kCommitFailure);
  ASSERT_EQ(gCalls.size(), 2u);
  EXPECT_EQ(gCalls[0].what, "prepare");
  EXPECT_EQ(gCalls[1].what, "finish");
}

// With no factory there is nobody to call, but the lists are still built: disk 13, the target of
// the copy, belongs to computer 1. A commit succeeds too.
TEST_F(BootRestoreTest, WithoutABootRestorerTheStepStillRewindsAndReturns) {
  Processor::InstallBootRestorerFactory(nullptr);
  fake::Facade().queue = {{14, {101, 133}, {11, 13}, 0}};
  const BootRestoreLists lists = Prepare();
  EXPECT_EQ(lists.targetComputers, (Ids{1}));
  EXPECT_TRUE(gCalls.empty());
  EXPECT_EQ(fake::Facade().cursorMoves, (std::vector<bool>{false, true}));
  EXPECT_TRUE(DaCommitWithBootRestore().IsOk());
}

}  // namespace
