/*
 * Checks how callback handlers take over the process-wide engine and façade hooks and give them
 * back. Installing a handler puts the controller's entry routines into the hooks, the handler
 * installed last answers, and removing the last one restores what was there before. The fixture
 * sets recognizable hooks first, so that the tests can tell by address whose hook is in place. The
 * hooks are global state, so each test ends with a controller reset.
 */
#include "processor/diskadm/callback.h"

#include <gtest/gtest.h>

#include "core/da_api/engine.h"
#include "core/fdisk/engine.h"
#include "testing/archives.h"
#include "testing/testkit.h"

namespace {

// Initialised for the effect of the call; the value itself is not read.
const bool gProgramResources = testkit::UseProgramResourcesInEveryTest();

using DaProcessor::CallbackController;
using DaProcessor::CallbackDelegator;
using Processor::Ref;

// A handler that answers prompts with its own number and counts notifications.
class Answering : public CallbackDelegator {
 public:
  explicit Answering(int answer) : answer_(answer) {}
  int OnFdiskErrorCallBack(std::uint32_t, std::uint32_t, std::uint64_t sector, std::uint32_t, Common::Error error) override {
    lastSector = sector;
    lastError = error.GetCode();
    return answer_;
  }
  int OnDiskLockErrorCallBack(std::uint32_t, const char16_t*, Common::Error) override { return answer_; }
  // Counting shows which of several installed handlers a notification reached.
  std::uint32_t Notify(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) override {
    ++notifies;
    return 0;
  }
  int notifies = 0;
  std::uint64_t lastSector = 0;
  Common::MessageId lastError = 0;

 private:
  int answer_;
};

// Stand for hooks that were set before the controller; the tests compare only their addresses.
int SavedIoPrompt(std::uint32_t, std::uint32_t, std::uint64_t, std::uint32_t, Common::Error) { return 77; }
std::uint32_t SavedNotify(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) { return 78; }

class CallbackControllerTest : public ::testing::Test {
 protected:
  // Must run before a handler is installed, so that the controller finds these hooks to save and
  // later restore.
  void SetUp() override {
    SetIoErrorPromptHook(SavedIoPrompt);
    DaSetNotifyHook(SavedNotify);
  }
  void TearDown() override {
    // The reset comes before the hooks are cleared, so that nothing it may put back is left for
    // the next test.
    CallbackController::ResetForTest();
    SetIoErrorPromptHook(nullptr);
    DaSetNotifyHook(nullptr);
  }
};

TEST_F(CallbackControllerTest, TheHandlerAttachedLastAnswersAndTheSavedHooksComeBack) {
  // No handler: the hooks are what they were.
  EXPECT_EQ(GetIoErrorPromptHook(), &SavedIoPrompt);
  EXPECT_EQ(DaGetNotifyHook(), &SavedNotify);
  EXPECT_FALSE(CallbackController::Get(false));

  auto first = Processor::MakeRef<Answering>(2);
  auto second = Processor::MakeRef<Answering>(3);
  EXPECT_FALSE(first->IsInstalled());
  EXPECT_FALSE(CallbackController::Get(false));  // asking does not make the controller

  first->Install();
  EXPECT_NE(GetIoErrorPromptHook(), &SavedIoPrompt);
  const Common::Error failure(CORVANE_HERE, 0x100C05, u"read failed");
  // The sector number needs more than 32 bits, so a truncation on the way to the handler would
  // show.
  EXPECT_EQ(FdiskHooks::IoErrorPrompt(1, 2, 5000000000ull, 9, failure), 2);
  EXPECT_EQ(first->lastSector, 5000000000ull);
  EXPECT_EQ(first->lastError, 0x100C05u);

  second->Install();
  EXPECT_EQ(FdiskHooks::IoErrorPrompt(1, 2, 0, 9, failure), 3);
  // Only the handler in front is notified; the one behind it gets nothing.
  DaNotify(1, 0, 1, 2);
  EXPECT_EQ(second->notifies, 1);
  EXPECT_EQ(first->notifies, 0);

  // Installing the earlier one again moves it to the front; one entry each.
  first->Install();
  EXPECT_EQ(FdiskHooks::IoErrorPrompt(1, 2, 0, 9, failure), 2);
  first->Uninstall();
  // One removal is enough although the handler was installed twice. A second entry for it would
  // still answer 2 here.
  EXPECT_EQ(FdiskHooks::IoErrorPrompt(1, 2, 0, 9, failure), 3);
  EXPECT_FALSE(first->IsInstalled());
  EXPECT_TRUE(second->IsInstalled());

  second->Uninstall();
  // The controller outlives its last handler and is merely empty.
  EXPECT_TRUE(CallbackController::Get(false)->IsEmpty());
  EXPECT_EQ(GetIoErrorPromptHook(), &SavedIoPrompt);
  EXPECT_EQ(DaGetNotifyHook(), &SavedNotify);
  // A count of 1 shows that the controller has released its own references.
  EXPECT_EQ(first->RefCount(), 1);
  EXPECT_EQ(second->RefCount(), 1);
}

TEST_F(CallbackControllerTest, EntryRoutinesWithoutAHandlerAnswerTheDefaults) {
  auto handler = Processor::MakeRef<Answering>(2);
  handler->Install();
  // The entry routines must be fetched while a handler is installed, because removing it puts the
  // saved hooks back. Calling them afterwards exercises them with an empty controller.
  const IoErrorPromptHook ioPrompt = GetIoErrorPromptHook();
  const DiskErrorPromptHook diskPrompt = FdiskGetDiskErrorPrompt();
  const VolumeLockPromptHook volumePrompt = GetVolumeLockPromptHook();
  const ErrorTextHook productName = FdiskGetErrorTextHook();
  const SnapshotLockHook snapshotRetry = GetSnapshotLockHook();
  const DaUserPropertyHook userProperty = DaGetUserPropertyHook();
  handler->Uninstall();
  CallbackController::Get(false)->Push(nullptr);  // nothing attaches

  const Common::Error failure(CORVANE_HERE, 0x100C05, u"failed");
  EXPECT_EQ(ioPrompt(0, 2, 0, 0, failure), 1);
  EXPECT_EQ(diskPrompt(0, u"owner", failure), 1);
  EXPECT_EQ(volumePrompt(0, 0, nullptr, failure), 1);
  // Preset to a nonzero value, so that the 0 checked below proves the routine wrote it.
  std::uint8_t mustFree = 7;
  EXPECT_EQ(productName(&mustFree), nullptr);
  EXPECT_EQ(mustFree, 0);
  EXPECT_FALSE(snapshotRetry(nullptr));
  EXPECT_EQ(userProperty(1, 0, 0, 0), 0u);
}

// A delegator passes everything on to its delegate while it lives, and
// answers the defaults once it is gone (the link is weak).
TEST_F(CallbackControllerTest, DelegatorForwardsToALiveDelegateOnly) {
  auto front = Processor::MakeRef<CallbackDelegator>();
  auto delegate = Processor::MakeRef<Answering>(4);
  front->SetDelegate(delegate.get());
  // Setting the delegate added no reference, so the test still holds the only one.
  EXPECT_EQ(delegate->RefCount(), 1);
  EXPECT_EQ(front->GetDelegate().get(), delegate.get());
  front->Install();
  EXPECT_EQ(FdiskHooks::IoErrorPrompt(1, 3, 0, 0, Common::Error()), 4);
  // Drops the only reference and so destroys the delegate while the front handler stays installed.
  delegate.reset();
  EXPECT_FALSE(front->GetDelegate());
  EXPECT_EQ(FdiskHooks::IoErrorPrompt(1, 3, 0, 0, Common::Error()), 1);
  // The value 99 is a marker: without a live delegate the query must leave the result untouched.
  std::uint64_t result = 99;
  front->UserPropertyQuery(1, 0, 0, 0, &result);
  EXPECT_EQ(result, 99u);
  EXPECT_EQ(front->UserProperty(1, 0, 0, 0), 0u);
  EXPECT_EQ(front->Reserved1(), 1u);
  front->Uninstall();
}

TEST_F(CallbackControllerTest, ProductNameIsTheBrandingStringOfTheAppendedArchive) {
  auto handler = Processor::MakeRef<CallbackDelegator>();
  handler->Install();
  std::uint8_t mustFree = 5;
  // No delegate is set, so the name comes from the delegator's own default.
  const char16_t* name = FdiskGetErrorTextHook()(&mustFree);
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(std::u16string(name), u"Corvane Tessaly");
  EXPECT_EQ(mustFree, 0);  // the caller must not free it
  handler->Uninstall();
}

}  // namespace
