// The recovering volume lock.
#include <gtest/gtest.h>

#include <vector>

#include "core/fdisk/engine.h"
#include "core/fdisk/volume.h"

namespace {

// A platform volume whose full lock fails a chosen number of times.
class FakeVolume : public vol_handler {
 public:
  // SmartLock takes a handle of 0 to mean that there is nothing to lock, and then counts the
  // volume as locked without calling VolLockFull.
  std::uint64_t GetLibraryHandle() override { return handle; }
  Common::Error VolLockFull() override {
    ++lockCalls;
    if (failures != 0) {
      // A positive count runs down to 0, after which locking works. A negative one is left alone
      // and so fails for good.
      if (failures > 0) --failures;
      return Common::Error(CORVANE_HERE, 0x100555, u"volume in use");
    }
    return {};
  }
  Common::Error VolGetFlags(std::uint32_t& flags) override {
    flags = volumeFlags;
    return {};
  }
  Common::Error VolUmount() override {
    ++umounts;
    return {};
  }
  Common::Error VolUnlock() override {
    ++unlocks;
    return {};
  }
  Common::Error VolGetOpenFiles(std::u16string& text) override {
    text = u"C:\\open.txt";
    return {};
  }
  std::uint64_t handle = 1;
  int failures = 0;
  int lockCalls = 0;
  int umounts = 0;
  int unlocks = 0;
  std::uint32_t volumeFlags = 0;
};

// What one prompt was given. The text pointer is reduced to whether it was there, because it need
// not stay valid after the call.
struct Asked {
  std::uint32_t holder;
  std::uint32_t flags;
  bool hadText;
};
std::vector<Asked> g_asked;
std::vector<int> g_answers;
// Records the question first, so the number of entries tells which answer is due. When the answers
// run out the last one repeats, so g_answers must not be empty.
int VolumePrompt(std::uint32_t holder, std::uint32_t flags, const char16_t* text, Common::Error) {
  g_asked.push_back({holder, flags, text != nullptr});
  const std::size_t i = g_asked.size() - 1;
  return i < g_answers.size() ? g_answers[i] : g_answers.back();
}

class SmartLock : public ::testing::Test {
 protected:
  void SetUp() override {
    g_asked.clear();
    g_answers = {kVolLockAbort};
    // The forced-lock counters belong to the class and not to a volume, so a test that forces
    // locks would change the next one if they were not reset before and after.
    vol_handler::ResetForcedLocksForTest();
    SetVolumeLockPromptHook(VolumePrompt);
  }
  void TearDown() override {
    SetVolumeLockPromptHook(nullptr);
    vol_handler::ResetForcedLocksForTest();
  }
};

TEST_F(SmartLock, NothingToDoCountsAsLocked) {
  FakeVolume noHandle;
  noHandle.handle = 0;
  noHandle.failures = -1;
  EXPECT_TRUE(noHandle.SmartLock(1, 5, false).IsOk());
  EXPECT_EQ(noHandle.lockCalls, 0);
  EXPECT_EQ(noHandle.LockState(), 1u);
  FakeVolume held;
  held.failures = -1;
  ASSERT_TRUE(held.SmartLock(2, 5, false).HasError());  // quiet request: no prompt
  held.failures = 0;
  ASSERT_TRUE(held.SmartLock(2, 5, false).IsOk());
  held.failures = -1;
  // The volume holds bit 2 already, so asking for bit 1 makes no platform call, which would fail
  // here. The state just becomes 3.
  EXPECT_TRUE(held.SmartLock(1, 5, false).IsOk());  // already holds a lock
  EXPECT_EQ(held.LockState(), 3u);
  EXPECT_TRUE(g_asked.empty());
}

TEST_F(SmartLock, WithoutPromptOneAttemptAndTheLockError) {
  SetVolumeLockPromptHook(nullptr);
  FakeVolume v;
  v.failures = -1;
  Common::Error e = v.SmartLock(1, 5, false);
  // The outer code is SmartLock's own, and the platform's 0x100555 stays findable inside it, so
  // the cause is not lost.
  EXPECT_EQ(e.GetCode(), 0x10003Bu);
  EXPECT_FALSE(e.FindCode(0x100555).IsEmpty());
  EXPECT_EQ(v.lockCalls, 1);
  EXPECT_EQ(v.LockState(), 0u);
}

TEST_F(SmartLock, DismountThenRetryShowsTheDismountedFlag) {
  FakeVolume v;
  // Two failures need three attempts: the first fails and is answered with dismount, the second
  // fails and is answered with retry, the third succeeds. The second prompt must show by 0x4000
  // that the dismount has already happened.
  v.failures = 2;
  g_answers = {kVolLockDismount, kVolLockRetry};
  ASSERT_TRUE(v.SmartLock(1, 9, false).IsOk());
  ASSERT_EQ(g_asked.size(), 2u);
  EXPECT_EQ(g_asked[0].flags & 0x4000, 0u);
  EXPECT_EQ(g_asked[1].flags & 0x4000, 0x4000u);
  EXPECT_EQ(g_asked[0].holder, 9u);
  EXPECT_TRUE(g_asked[0].hadText);
  EXPECT_EQ(v.umounts, 1);
  EXPECT_EQ(v.lockCalls, 3);
  EXPECT_TRUE(v.Dismounted());
}

// The answer given for a also covers b, which is forced without a second prompt. Both count in the
// shared counter: 2 after the two locks, 1 once a is released.
TEST_F(SmartLock, ForceAllForcesLaterVolumesWithoutAsking) {
  FakeVolume a, b;
  a.failures = b.failures = -1;
  g_answers = {kVolLockForceAll};
  ASSERT_TRUE(a.SmartLock(1, 1, false).IsOk());
  EXPECT_EQ(a.LockState(), 1u | kVolLockForced);
  // The state has its bit and the forced mark, but IsLocked says no, since the platform never
  // granted a lock.
  EXPECT_FALSE(vol_handler::IsLocked(a.LockState()));
  ASSERT_TRUE(b.SmartLock(1, 2, false).IsOk());
  EXPECT_EQ(g_asked.size(), 1u);
  EXPECT_EQ(vol_handler::ForcedLockCounter1(), 2u);
  // Releasing a forced lock only adjusts the counters.
  ASSERT_TRUE(a.ReleaseLockFlags(1).IsOk());
  EXPECT_EQ(a.unlocks, 0);
  EXPECT_EQ(vol_handler::ForcedLockCounter1(), 1u);
}

TEST_F(SmartLock, GoOnWithoutTheLockRefusesLaterPrompts) {
  FakeVolume v;
  v.failures = -1;
  g_answers = {kVolLockGoOn};
  ASSERT_TRUE(v.SmartLock(1, 1, false).IsOk());
  EXPECT_TRUE(v.LockRefused());
  ASSERT_TRUE(v.ReleaseLockFlags(1).IsOk());
  // The refusal outlives the release. A later attempt that fails returns its error at once instead
  // of asking again, so the prompt count stays at 1.
  EXPECT_TRUE(v.SmartLock(1, 1, false).HasError());
  EXPECT_EQ(g_asked.size(), 1u);
}

TEST_F(SmartLock, BothBitsStoreOnlyBitZeroAndReleaseUnlocksOnce) {
  FakeVolume v;
  ASSERT_TRUE(v.SmartLock(3, 1, false).IsOk());
  EXPECT_EQ(v.LockState(), 1u);
  EXPECT_TRUE(vol_handler::IsLocked(v.LockState()));
  ASSERT_TRUE(v.ReleaseLockFlags(1).IsOk());
  EXPECT_EQ(v.unlocks, 1);
  // Nothing is held any more, so a second release succeeds and must not reach the platform again.
  ASSERT_TRUE(v.ReleaseLockFlags(1).IsOk());
  EXPECT_EQ(v.unlocks, 1);
}

// Each base operation that a platform class does not override fails with a code of its own.
// VolGetLetter is different: it succeeds and gives 127.
TEST(VolHandler, BaseOperationsNameThemselves) {
  vol_handler v;
  EXPECT_EQ(v.VolDelete().GetCode(), 0x100026u);
  EXPECT_EQ(v.VolLockFull().GetCode(), 0x10002Au);
  EXPECT_EQ(v.VolUmount().GetCode(), 0x10002Cu);
  EXPECT_EQ(v.VolMount().GetCode(), 0x100401u);
  EXPECT_EQ(v.VolCreateInt(nullptr, 0, 1, 0).GetCode(), 0x100023u);
  EXPECT_EQ(v.VolDelete().GetText(), u"Internal error: base vol_handler::VolDelete called.");
  std::uint8_t letter = 0;
  ASSERT_TRUE(v.VolGetLetter(letter).IsOk());
  EXPECT_EQ(letter, 127);
}

}  // namespace
