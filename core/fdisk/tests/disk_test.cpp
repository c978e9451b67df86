// The classic disk: lock with prompt, sector size and the engine buffer,
// model text, disk numbers, sector-zero redirect, CHS helpers.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/fdisk/computer.h"
#include "core/fdisk/engine.h"
#include "core/fdisk/stddisk.h"
#include "testing/image_disk.h"
#include "testing/testkit.h"

namespace {

// A disk whose platform lock fails a chosen number of times.
class LockingDisk : public stddisk {
 public:
  // Counts failing attempts as well as the successful one, and keeps the owner text of the latest
  // attempt, with a null owner stored as an empty string. The base class drives this override, so
  // lockCalls shows how often the platform lock was really tried.
  Common::Error LockDrive(const char16_t* owner, bool) override {
    ++lockCalls;
    lastOwner = owner ? owner : u"";
    if (failures != 0) {
      // Only a positive count runs down. A value of -1 stays as it is, so such a disk refuses each
      // attempt.
      if (failures > 0) --failures;
      return Common::Error(CORVANE_HERE, 0x100777, u"locked by somebody else");
    }
    return {};
  }
  Common::Error UnlockDrive() override {
    ++unlockCalls;
    return {};
  }
  int failures = 0;  // -1: always
  int lockCalls = 0;
  int unlockCalls = 0;
  std::u16string lastOwner;
};

int g_promptCalls = 0;
// SetUp does not reset this answer, so a test that expects a prompt has to set it before it locks.
int g_answer = kDiskErrorAbort;
int CountingDiskPrompt(std::uint32_t, const char16_t*, Common::Error) {
  ++g_promptCalls;
  return g_answer;
}

int g_textCalls = 0;
// Allocates a new buffer on each call and sets mustFree to 1, which hands the release of the
// buffer to the caller.
char16_t* OwnerText(std::uint8_t* mustFree) {
  ++g_textCalls;
  *mustFree = 1;
  auto* text = new char16_t[8];
  // The size is in bytes: six letters and the terminator are 7 units of char16_t, 14 bytes, which
  // fit the 8 units allocated.
  std::memcpy(text, u"backup", sizeof(u"backup"));
  return text;
}

class DiskLock : public ::testing::Test {
 protected:
  // The hooks and the ignore-all state are process-wide. They are set afresh here and cleared
  // again in TearDown, so that one test's answer cannot decide the next one.
  void SetUp() override {
    stddisk::ResetDiskIgnoreAllForTest();
    g_promptCalls = 0;
    g_textCalls = 0;
    SetDiskErrorPromptHook(CountingDiskPrompt);
    SetErrorTextHook(OwnerText);
  }
  void TearDown() override {
    SetDiskErrorPromptHook(nullptr);
    SetErrorTextHook(nullptr);
    stddisk::ResetDiskIgnoreAllForTest();
  }
};

TEST_F(DiskLock, CountedRetriesGiveUpAfter101Attempts) {
  LockingDisk disk;
  disk.failures = -1;
  g_answer = kDiskErrorRetry;
  EXPECT_FALSE(stddisk::LockWithPrompt(&disk, 0));
  // One first attempt and 100 counted retries. The last failure is prompted too, but its Retry
  // answer no longer leads to another attempt.
  EXPECT_EQ(disk.lockCalls, 101);
  EXPECT_EQ(g_promptCalls, 101);
  EXPECT_EQ(g_textCalls, 101);  // a fresh owner text for every attempt
  EXPECT_EQ(disk.lastOwner, u"backup");
}

TEST_F(DiskLock, UncountedRetryGoesOnUntilTheLockSucceeds) {
  LockingDisk disk;
  // Chosen above the limit of 101 attempts: success on attempt 151 is possible only if these
  // retries are not counted.
  disk.failures = 150;
  g_answer = 7;  // not an answer of its own: retry without counting
  EXPECT_TRUE(stddisk::LockWithPrompt(&disk, 0));
  EXPECT_EQ(disk.lockCalls, 151);
  EXPECT_TRUE(disk.IsLocked());
}

TEST_F(DiskLock, AnswersAndTheIgnoreFlag) {
  struct Case {
    int answer;
    std::uint32_t flags;
    bool goOn;
    int prompts;
  } cases[] = {
      {kDiskErrorAbort, 0, false, 1},
      {kDiskErrorIgnore, 0, true, 1},
      {kDiskErrorAbort, 2, true, 0},  // flags bit 1: the failure is ignored unasked
  };
  for (const Case& c : cases) {
    LockingDisk disk;
    disk.failures = -1;
    g_answer = c.answer;
    g_promptCalls = 0;
    // The result means "go on", not "locked": an ignored failure returns true while IsLocked()
    // stays false. A caller that needs the lock must ask the disk.
    EXPECT_EQ(stddisk::LockWithPrompt(&disk, c.flags), c.goOn) << c.answer;
    EXPECT_EQ(g_promptCalls, c.prompts) << c.answer;
    EXPECT_FALSE(disk.IsLocked());
  }
}

TEST_F(DiskLock, IgnoreAllAppliesToEveryLaterDisk) {
  LockingDisk a, b;
  a.failures = b.failures = -1;
  g_answer = kDiskErrorIgnoreAll;
  EXPECT_TRUE(stddisk::LockWithPrompt(&a, 0));
  // With Abort as the answer, a second prompt would make the next call return false. The true
  // result and the single prompt show that disk b was not asked about.
  g_answer = kDiskErrorAbort;
  EXPECT_TRUE(stddisk::LockWithPrompt(&b, 0));
  EXPECT_EQ(g_promptCalls, 1);
}

TEST_F(DiskLock, WithoutPromptTheLockIsGivenUp) {
  SetDiskErrorPromptHook(nullptr);
  LockingDisk disk;
  disk.failures = -1;
  EXPECT_FALSE(stddisk::LockWithPrompt(&disk, 0));
  // With no hook the prompt's default answer is Abort, which ends the loop after the first
  // failure.
  EXPECT_EQ(disk.lockCalls, 1);
}

TEST_F(DiskLock, SharedLockIsCountedOncePerDisk) {
  LockingDisk disk;
  ASSERT_TRUE(disk.LockShared(nullptr, false).IsOk());
  // The second request succeeds without another LockDrive call and leaves the count at 1. One
  // ReleaseShared therefore unlocks the drive, however often the disk was asked for, and a further
  // release does nothing.
  ASSERT_TRUE(disk.LockShared(nullptr, false).IsOk());
  EXPECT_EQ(disk.lockCalls, 1);
  EXPECT_EQ(disk.LockCount(), 1u);
  disk.ReleaseShared();
  EXPECT_EQ(disk.unlockCalls, 1);
  EXPECT_FALSE(disk.IsLocked());
  disk.ReleaseShared();
  EXPECT_EQ(disk.unlockCalls, 1);
}

TEST(StdDisk, SectorSizeRulesAndTheEngineBuffer) {
  stddisk disk;
  // Zero and 1000, which is no multiple of 512, fail with different codes, and neither changes the
  // size in force.
  EXPECT_EQ(disk.SetSectorSize(0).GetCode(), 0x100019u);
  EXPECT_EQ(disk.SetSectorSize(1000).GetCode(), 0x10001Au);
  EXPECT_EQ(disk.GetSectorSize(), 512u);
  ASSERT_TRUE(disk.SetSectorSize(4096).IsOk());
  EXPECT_GE(stddisk::GetSectorBufferSize(), 4096u);
  // The buffer is aligned to its own size, not just to a sector. Its accessors are static, so it
  // is shared between disks, and growing it for one disk affects the others.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(stddisk::GetSectorBuffer()) % stddisk::GetSectorBufferSize(), 0u);
  std::uint8_t* before = stddisk::GetSectorBuffer();
  ASSERT_TRUE(disk.SetSectorSize(512).IsOk());
  EXPECT_EQ(stddisk::GetSectorBuffer(), before);  // never made smaller
  EXPECT_EQ(disk.GetSectorSize(), 512u);
}

TEST(StdDisk, ModelTextIsTidied) {
  stddisk disk;
  const char raw[] = "  WDC  Passport\t\t";
  // The length is passed without the terminator. Blanks at both ends go, tabs included, and the
  // two blanks inside shrink to one.
  disk.SetModelName(raw, sizeof raw - 1);
  EXPECT_EQ(disk.ModelName(), "WDC Passport");
  disk.SetModelName("   ", 3);
  EXPECT_EQ(disk.ModelName(), "");
  // The length decides, not the text: with length 0 the "X" is not taken.
  disk.SetModelName("X", 0);
  EXPECT_EQ(disk.ModelName(), "");
}

TEST(StdDisk, NumbersGoBackOnlyFromTheLastDisk) {
  // The counter is shared by the whole process, so the test checks distances from its present
  // value and not fixed numbers.
  const std::uint32_t base = stddisk::DiskNumberCounter();
  auto* d1 = new stddisk;
  auto* d2 = new stddisk;
  auto* d3 = new stddisk;
  EXPECT_EQ(d1->GetDiskNumber(), base + 1);
  EXPECT_EQ(d3->GetDiskNumber(), base + 3);
  // d2 is not the last disk, so its number stays used and the counter stays at base + 3. Deleting
  // d3 lowers it to base + 2, and d4 then gets base + 3 again.
  delete d2;
  EXPECT_EQ(stddisk::DiskNumberCounter(), base + 3);
  delete d3;
  stddisk d4;
  EXPECT_EQ(d4.GetDiskNumber(), base + 3);
  delete d1;
}

TEST(StdDisk, IdentityAndIdentifyData) {
  stddisk disk;
  disk.SetIdentity(19, 1, 2, 3);
  // Bus type 19 is stored as 0, while 7 below is kept as given.
  EXPECT_EQ(disk.BusType(), 0u);
  disk.SetIdentity(7, 1, 2, 3);
  EXPECT_EQ(disk.BusType(), 7u);
  // The data is an array of 16-bit little-endian words, so word n starts at byte 2 * n. Word 48
  // becomes 0x4001 here: bit 0 from the low byte and bit 14 from the 0x40 in the high byte.
  std::uint8_t id[512] = {};
  id[2 * 217] = 1;   // non-rotating
  id[2 * 169] = 1;   // TRIM
  id[2 * 48] = 1;    // trusted computing, with bits 15-14 = 01
  id[2 * 48 + 1] = 0x40;
  disk.ApplyIdentifyData(id);
  EXPECT_TRUE(disk.IsSolidStateWithTrim());
  EXPECT_TRUE(disk.HasTrustedComputing());
  EXPECT_EQ(disk.GetSecurityLockCode(), 0u);
  id[2 * 128] = 7;  // security supported, enabled, locked
  disk.ApplyIdentifyData(id);
  EXPECT_EQ(disk.GetSecurityLockCode(), 0x1008u);
}

// A disk with the sector-zero redirect of a platform disk.
class RedirectDisk : public testkit::ImageStdDisk {
 public:
  using testkit::ImageStdDisk::ImageStdDisk;
  bool IsSectorZeroRedirected() override { return redirect; }
  void SetSectorZeroRedirect(bool on) override { redirect = on; }
  bool redirect = true;
};

TEST(StdDisk, SectorZeroRedirectReadsSectorOneInItsPlace) {
  testkit::TempDir dir;
  auto image = dir / "d.img";
  testkit::MakeSparseFile(image, 16 * 512);
  // The first byte of each sector is its number plus one, so a byte read back tells which sector
  // it came from.
  for (int s = 0; s < 16; ++s) {
    std::uint8_t b = static_cast<std::uint8_t>(s + 1);
    testkit::WriteBytes(image, s * 512ull, &b, 1);
  }
  RedirectDisk disk(image);
  std::vector<std::uint8_t> buf(3 * 512);
  ASSERT_TRUE(disk.IoOp(Fdisk::kIoRead, 0, buf.data(), 3).IsOk());
  // The slot of sector 0 holds sector 1's data (2). The following slots hold sectors 1 and 2 as
  // usual (2 and 3), so the redirect replaces one sector and does not shift the rest.
  EXPECT_EQ(buf[0], 2);
  EXPECT_EQ(buf[512], 2);
  EXPECT_EQ(buf[1024], 3);
  EXPECT_TRUE(disk.redirect);
  ASSERT_TRUE(disk.IoOp(Fdisk::kIoRead, 5, buf.data(), 1).IsOk());
  EXPECT_EQ(buf[0], 6);
  // Three sectors and one sector: the redirected one is counted once, and fetching it adds nothing
  // to the total.
  EXPECT_EQ(disk.SectorsRead(), 4u);
}

TEST(StdDisk, ChsBoundaryAndCylinderLimit) {
  stddisk disk;
  disk.SetLastSector(100'000'000 - 1);  // 255 heads x 63 sectors, far beyond cylinder 1023
  // The second argument is the highest head number, so 254 stands for 255 heads. A cylinder then
  // has 255 * 63 = 16065 sectors, and the boundary is the last sector of cylinder 1023,
  // 16,450,559.
  disk.SetCHSGeometry(63, 254);
  EXPECT_EQ(disk.GetChsBoundary(), 1024ull * 255 * 63 - 1);
  EXPECT_EQ(disk.GetChsCylinderLimit(), 1023u);
  disk.SetCHSGeometry(63, 15);
  EXPECT_EQ(disk.GetChsCylinderLimit(), 4095u);
  stddisk small;
  small.SetLastSector(999);
  // The disk ends long before cylinder 1023, so its own last sector is the boundary.
  EXPECT_EQ(small.GetChsBoundary(), 999u);
}

TEST(StdDisk, BiosDisksOfAComputer) {
  auto* computer = new plain_computer;
  stddisk a, b, c;
  computer->AppendDisk(&a);
  computer->AppendDisk(&b);
  computer->AppendDisk(&c);
  a.SetReportedBiosNumber(0x81);
  b.SetReportedBiosNumber(0x80);
  c.SetReportedBiosNumber(0x00);
  EXPECT_EQ(GetFirstBiosDiskOf(&a), &b);
  // Disk c has no BIOS number of its own and gets no answer, although b in the same computer has
  // 0x80.
  EXPECT_EQ(GetFirstBiosDiskOf(&c), nullptr);
  b.SetBiosOverride(true, 0x82, true);
  // With b overridden to 0x82, the 0x81 of a is the lowest number left and still does not count:
  // the lookup wants 0x80, not the smallest number.
  EXPECT_EQ(GetFirstBiosDiskOf(&a), nullptr);
  EXPECT_EQ(c.GetListPosition(), 3u);
  // The computer is given up through Release, not delete. The disks live on the stack and outlive
  // it, so they must no longer point to it.
  computer->Release();
  EXPECT_EQ(a.GetComputer(), nullptr);
}

}  // namespace
