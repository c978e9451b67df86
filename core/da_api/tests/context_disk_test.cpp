// The disk-wide commands carried out by the commit on image drives: the
// clear and the new empty tables (sgdisk and sfdisk read them), the MBR copy
// byte by byte per signature mode, and the disk copy (sfdisk --dump,
// sleuthkit's file contents, fsck.fat, cmp-like byte comparison).
#include "core/da_api/context_disk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/da_api/commit.h"
#include "core/da_api/context.h"
#include "core/da_api/engine.h"
#include "core/da_api/da_api.h"
#include "core/da_api/errors.h"
#include "core/da_api/exclude_filter.h"
#include "core/da_api/holder_data.h"
#include "core/da_api/params.h"
#include "core/da_api/snapshot_set.h"
#include "core/da_api/tests/facade_fixture.h"
#include "core/fdisk/holder.h"
#include "core/fdisk/queries.h"
#include "core/fdisk/volume.h"
#include "core/platform/drvgate/drvgate_test.h"
#include "messages/core_fdisk_windows.h"
#include "testing/images.h"

namespace {

using namespace DaProp;

std::uint64_t Get(std::uint32_t n) { return DaGetProperty(n); }
// Tests in this file read the return value only for the disk check; after other sets they look for
// a failure in DaGetLastError.
std::uint64_t Set(std::uint32_t n, std::uint64_t v) { return DaSetProperty(n, v); }

// What the error hook saw. It is a global because the hook is a plain function and gets no pointer
// to the test; SetUp starts it afresh for each test.
struct DiskCommandLog {
  int errors = 0;
  Common::MessageId lastErrorId = 0;
  // The property number of the command that failed, so a test can compare it with kClearDisk,
  // kCopyMbr or kCopyDisk.
  std::uint32_t lastOperation = 0;
};
DiskCommandLog g_diskLog;

// Records and does nothing else. The count lets a test demand that a failing command is reported
// once, and the third argument tells which command it was.
std::uint32_t OnDiskCommandError(std::uint32_t, std::uint32_t, std::uint32_t operation, const Common::Error& error) {
  ++g_diskLog.errors;
  g_diskLog.lastErrorId = error.GetCode();
  g_diskLog.lastOperation = operation;
  return 0;
}

// True for an empty vector too, so the ranges passed in must have a length for the check to mean
// something.
bool AllZero(const std::vector<std::uint8_t>& bytes) {
  for (std::uint8_t b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

std::string Sgdisk(const std::filesystem::path& image) {
  return testkit::RunOk({testkit::FindTool("sgdisk"), "-p", image.string()});
}

// Fixture of the disk-wide commands. A test first builds its image files, then calls Open to have
// the engine list them, plans commands with Set, carries them out with Commit and reads the images
// back with outside tools. The error hook stands for the length of the test and fills g_diskLog.
class DiskCommandTest : public FacadeTest {
 protected:
  void SetUp() override {
    FacadeTest::SetUp();
    g_diskLog = DiskCommandLog{};
    DaSetErrorHook(OnDiskCommandError);
  }
  void TearDown() override {
    // The hook is global to the engine and would otherwise still be called in a later test.
    DaSetErrorHook(nullptr);
    FacadeTest::TearDown();
  }

  // Lists the images as USB drives and starts the engine with the journal on.
  void Open(const std::vector<std::filesystem::path>& images, const std::vector<std::uint32_t>& sectorSizes = {}) {
    std::string lines;
    for (std::size_t i = 0; i < images.size(); ++i) {
      lines += "image " + images[i].string() + " bus=usb";
      // The list of sizes may be shorter than the list of images: a drive without an entry gets no
      // sector field. With {512, 4096} the first drive is given 512 and the second 4096.
      if (i < sectorSizes.size()) lines += " sector=" + std::to_string(sectorSizes[i]);
      lines += "\n";
    }
    Drives(lines);
    Start();
    // The walk over the disks runs in temporary mode. The pop below puts the old value back, and
    // the set after it turns the mode off, so that what a test sets from then on is planned for
    // the commit.
    Set(kPush, kTmp);
    Set(kTmp, 1);
    numbers_.clear();
    // From no current disk, each kDiskNextFull step selects the next disk, and the current disk
    // reads 0 again behind the last one. The numbers are therefore gathered in the engine's order,
    // which the tests take to be the order of the images.
    Set(kCurDisk, 0);
    for (Set(kDiskNextFull, 0); Get(kCurDisk) != 0; Set(kDiskNextFull, 0)) numbers_.push_back(Get(kCurDisk));
    Set(kPop, kTmp);
    Set(kTmp, 0);
    // The tests index numbers_ by image, so a disk that was not listed, or one too many, must stop
    // here.
    ASSERT_EQ(numbers_.size(), images.size());
  }

  void Commit() { DaCommitOperations(nullptr); }
  Common::MessageId LastError() { return DaGetLastError().GetCode(); }

  // Disk numbers by position in the list given to Open. In the copy tests 0 is the source and 1
  // the first destination.
  std::vector<std::uint64_t> numbers_;
};

// ---- Clear and new empty tables ----

TEST_F(DiskCommandTest, AClearWithPassesLeavesOnlyTheNewEmptyTable) {
  const auto image = dir_ / "disk.img";
  testkit::MakeSparseFile(image, 16 * testkit::kMiB);
  testkit::WriteMbrTable(image, {{2048, 8192, "c"}, {10240, 0, "83"}});
  // 64 KiB are 128 sectors. The image has 16 MiB / 512 = 32768 sectors, so the last start, 32767 -
  // 127 = 32640, fills exactly the last 128 of them. The other starts lie right behind sector 0,
  // at the first partition and inside the second.
  const auto noise = testkit::NoiseBytes(64 * 1024, 7);
  for (std::uint64_t at : {1ull, 2048ull, 20000ull, 32767ull - 127}) {
    testkit::WriteBytes(image, at * 512, noise.data(), noise.size());
  }
  Open({image});
  Set(kCurDisk, numbers_[0]);
  // The value is the number of passes; the clear that must fail further down asks for 0.
  Set(kClearDisk, 2);
  ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << LastError();
  Commit();
  ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << LastError();
  EXPECT_EQ(g_diskLog.errors, 0);

  const testkit::TableDump dump = testkit::ReadTable(image);
  EXPECT_EQ(dump.label, "dos");
  EXPECT_TRUE(dump.partitions.empty());
  EXPECT_TRUE(testkit::VerifyMbr(image).ok);
  // Sector 0 holds only the signature and the boot mark; everything behind
  // it is zero.
  auto sector0 = testkit::ReadBytes(image, 0, 512);
  EXPECT_EQ(sector0[510], 0x55);
  EXPECT_EQ(sector0[511], 0xAA);
  std::memset(sector0.data() + 440, 0, 4);
  // Bytes 446 to 509 are the four partition entries. With the boot mark blanked in this copy, one
  // all-zero check can run from the first entry to the end of the sector.
  sector0[510] = sector0[511] = 0;
  EXPECT_TRUE(AllZero(std::vector<std::uint8_t>(sector0.begin() + 446, sector0.end())));
  // Everything from sector 1 to the end of the disk, so all four stretches of noise are covered,
  // the last sectors included.
  EXPECT_TRUE(AllZero(testkit::ReadBytes(image, 512, 16 * testkit::kMiB - 512)));
}

// A disk size and the reserved partition's size as sgdisk prints it. The text is searched for in
// the listing, so it must match sgdisk's rounding and unit.
struct ReservedCase {
  std::uint64_t gib;
  const char* reserved;
};

class GptInitTest : public DiskCommandTest, public ::testing::WithParamInterface<ReservedCase> {};

TEST_P(GptInitTest, TheReservedPartitionIsSizedByTheDisk) {
  const ReservedCase c = GetParam();
  const auto image = dir_ / "gpt.img";
  // Shifting by 30 turns GiB into bytes: 8 << 30 is 8589934592. The file is sparse, so even the 20
  // GiB case takes little room on the test machine.
  testkit::MakeSparseFile(image, c.gib << 30);
  Open({image});
  Set(kCurDisk, numbers_[0]);
  Set(kDiskInit, kTableGpt);
  Commit();
  ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << LastError();
  const std::string listing = Sgdisk(image);
  EXPECT_NE(listing.find(c.reserved), std::string::npos) << listing;
  // sgdisk's type code for the Microsoft reserved partition. The size alone could belong to some
  // other line of the listing.
  EXPECT_NE(listing.find("0C01"), std::string::npos) << listing;
  EXPECT_TRUE(testkit::VerifyGpt(image).ok) << testkit::VerifyGpt(image).output;
}

// The two sizes lie on either side of the point where the reserved partition grows from 32 MiB to
// 128 MiB. The generator names the cases 8GiB and 20GiB.
INSTANTIATE_TEST_SUITE_P(Sizes, GptInitTest,
                         ::testing::Values(ReservedCase{8, "32.0 MiB"}, ReservedCase{20, "128.0 MiB"}),
                         [](const auto& p) { return std::to_string(p.param.gib) + "GiB"; });

// Both initialisations are planned before the one commit, and the setting is given once, ahead of
// the first. The first disk must come out without a reserved partition and the second with one, so
// the setting is used up by the first plan and does not reach the second.
TEST_F(DiskCommandTest, TheNoReservedPartitionSettingServesOneClearOnly) {
  const auto first = dir_ / "a.img";
  const auto second = dir_ / "b.img";
  testkit::MakeSparseFile(first, 64 * testkit::kMiB);
  testkit::MakeSparseFile(second, 64 * testkit::kMiB);
  // The second disk starts with an MBR table and a partition, so it also shows the change of kind:
  // its label must read gpt and the old partition must be gone.
  testkit::WriteMbrTable(second, {{2048, 8192, "83"}});
  Open({first, second});
  Set(kGptNoMsr, 1);
  Set(kCurDisk, numbers_[0]);
  Set(kDiskInit, kTableGpt);
  Set(kCurDisk, numbers_[1]);
  Set(kDiskInit, kTableGpt);
  Commit();
  ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << LastError();
  EXPECT_TRUE(testkit::ReadTable(first).partitions.empty());
  const testkit::TableDump dump = testkit::ReadTable(second);
  EXPECT_EQ(dump.label, "gpt");
  ASSERT_EQ(dump.partitions.size(), 1u);
  // The type GUID of the Microsoft reserved partition.
  EXPECT_EQ(dump.partitions[0].type, "E3C9E316-0B5C-4DB8-817D-F92DF00215AE");
  // sfdisk counts in sectors: 32 MiB / 512 = 65536.
  EXPECT_EQ(dump.partitions[0].size, 32 * testkit::kMiB / 512);
}

// A kind of 0 names no table kind, and the disk keeps the one it has. Were it taken for a fixed
// default of MBR, the label read back would be dos. The two data partitions go all the same.
TEST_F(DiskCommandTest, AnInitialisationWithoutAKindKeepsTheDisksOwn) {
  const auto image = dir_ / "disk.img";
  testkit::MakeSparseFile(image, 64 * testkit::kMiB);
  testkit::WriteGptTable(image, {{2048, 8192, "0700", "data"}, {10240, 8192, "8300", "linux"}});
  Open({image});
  Set(kCurDisk, numbers_[0]);
  Set(kDiskInit, 0);
  Commit();
  ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << LastError();
  const testkit::TableDump dump = testkit::ReadTable(image);
  EXPECT_EQ(dump.label, "gpt");
  ASSERT_EQ(dump.partitions.size(), 1u);  // the reserved partition alone
  EXPECT_EQ(dump.partitions[0].type, "E3C9E316-0B5C-4DB8-817D-F92DF00215AE");
  EXPECT_TRUE(testkit::VerifyGpt(image).ok);
}

TEST_F(DiskCommandTest, AClearWhoseTableCannotBeWrittenFails) {
  const auto image = dir_ / "disk.img";
  testkit::MakeSparseFile(image, 16 * testkit::kMiB);
  testkit::WriteMbrTable(image, {{2048, 8192, "c"}});
  Open({image});
  Set(kCurDisk, numbers_[0]);
  Set(kClearDisk, 0);
  // Writes can go out through the drive or through a partition's volume, so both are made to fail.
  // The forced statuses are global and are cleared right after the commit, before the first check
  // can end the test.
  drvgate::test::ForceStatus("sbWriteDrive", drvgate::kCrcError);
  drvgate::test::ForceStatus("sbWriteVolume", drvgate::kCrcError);
  Commit();
  drvgate::test::ClearForcedStatus("sbWriteDrive");
  drvgate::test::ClearForcedStatus("sbWriteVolume");
  // The partition's volume is gone, but the empty table could not be
  // written: the clear must not pass for done.
  EXPECT_TRUE(DaGetLastError().FindCode(Msg::Id::WinDriveWrite).HasError()) << std::hex << LastError();
  // The hook hears of the failure once and under the clear's own property number.
  EXPECT_EQ(g_diskLog.errors, 1);
  EXPECT_EQ(g_diskLog.lastOperation, kClearDisk);
}

// ---- Table kinds ----

TEST_F(DiskCommandTest, AGptDiskStaysAGptDiskThroughACommit) {
  const auto image = dir_ / "gpt.img";
  testkit::MakeSampleUsbDisk(image, 40, 8, {{"A.TXT", "a"}}, "CORVANE PX", true);
  Open({image});
  Set(kCurDisk, numbers_[0]);
  // The precondition: a disk read as another kind from the start would say nothing about what the
  // commit keeps.
  ASSERT_EQ(Get(kDiskPsType), static_cast<std::uint64_t>(kTableGpt));
  // One planned change of the disk gives the commit something to carry out.
  Set(kDiskBootcamp, 1);
  Commit();
  ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << LastError();
  // The disk has to be selected again, since the commit resets the context. The kind is then
  // checked twice: in the model the commit left behind, and once more after the engine state has
  // been reset.
  Set(kCurDisk, numbers_[0]);
  EXPECT_EQ(Get(kDiskPsType), static_cast<std::uint64_t>(kTableGpt));
  DaResetEngineState();
  Set(kCurDisk, numbers_[0]);
  EXPECT_EQ(Get(kDiskPsType), static_cast<std::uint64_t>(kTableGpt));
}

// ---- Disk-wide file-system check ----

std::uint32_t g_countAtNotify = 0xFFFFFFFF;
// Notes how many file systems the active operation counts at the moment of a notification whose
// first argument is 0. The starting value 0xFFFFFFFF cannot be mistaken for a count, so it shows
// when the hook was not called in that way.
std::uint32_t OnCheckNotify(std::uint32_t a, std::uint32_t, std::uint32_t, std::uint32_t) {
  if (a == 0) g_countAtNotify = DaGetActiveOperation().count;
  return 0;
}

TEST_F(DiskCommandTest, TheDiskCheckTellsHowManyFileSystemsItReadsAgain) {
  const auto image = dir_ / "disk.img";
  const auto volume = dir_ / "volume.img";
  testkit::MakeSparseFile(image, 24 * testkit::kMiB);
  // Two partitions, but only the first receives a file system below. The expected count of 1 is
  // that one.
  testkit::WriteMbrTable(image, {{2048, 16384, "c"}, {18432, 0, "c"}});
  testkit::MakeFat(volume, 16384 * 512, "ONE", 32);
  testkit::CopyInto(image, 2048 * 512, volume);
  Open({image});
  const std::uint64_t id = SelectStart(2048);
  ASSERT_NE(id, 0u);
  // A write through the partition's volume (its boot sector, unchanged)
  // moves its write counter: the file system must be read again.
  Set(kPush, kTmp);
  // The partition is made current in temporary mode just long enough to fetch its volume handler;
  // the pop then puts the mode back. The handler is used after that, so it must not depend on the
  // selection.
  Set(kTmp, 1);
  Set(kCurrent, id);
  vol_handler* handler = DaCurrentHolder(DaCtx())->VolHandler();
  Set(kPop, kTmp);
  ASSERT_NE(handler, nullptr);
  std::vector<std::uint8_t> sector(512);
  // Sector 0 is read and the same bytes go back, so the file system stays intact and only the
  // write counter differs from what the engine remembers.
  ASSERT_TRUE(handler->IoOp(Fdisk::kIoRead, 0, sector.data(), 1).IsOk());
  ASSERT_TRUE(handler->IoOp(Fdisk::kIoWrite, 0, sector.data(), 1).IsOk());

  // Installed around the check alone, so the recorded count can come from no other operation.
  DaSetNotifyHook(OnCheckNotify);
  Set(kCurDisk, numbers_[0]);
  EXPECT_EQ(Set(kDiskCheck, 0), 1u);
  DaSetNotifyHook(nullptr);
  EXPECT_EQ(g_countAtNotify, 1u);
  // The count belongs to the running check and must be back at 0 once the check has returned.
  EXPECT_EQ(DaGetActiveOperation().count, 0u);
}

// ---- MBR copy ----

class MbrCopyTest : public DiskCommandTest {
 protected:
  // A source with boot code, its own signature and noise behind sector 0,
  // and a destination with another signature and its partition at `start`.
  void Make(std::uint64_t destinationStart, bool sameSignature = false) {
    source_ = dir_ / "source.img";
    destination_ = dir_ / "destination.img";
    testkit::MakeSparseFile(source_, 32 * testkit::kMiB);
    testkit::MakeSparseFile(destination_, 32 * testkit::kMiB);
    testkit::WriteMbrTable(source_, {{2048, 4096, "c"}});
    // The second partition follows the first directly: a start of 2048 puts it at 10240, a start
    // of 63 at 8255.
    testkit::WriteMbrTable(destination_, {{destinationStart, 8192, "83"}, {destinationStart + 8192, 4096, "7"}});
    // Bytes 0 to 439 are the boot code; the disk signature follows at 440. Both are written after
    // the table, so they have the last word on sector 0.
    const auto code = testkit::NoiseBytes(440, 3);
    testkit::WriteBytes(source_, 0, code.data(), code.size());
    // The signature is stored little-endian: the bytes 11 22 33 44 read back from sfdisk as
    // 0x44332211, and the destination's 55 66 77 88 as 0x88776655.
    const std::uint8_t sourceSignature[4] = {0x11, 0x22, 0x33, 0x44};
    const std::uint8_t destinationSignature[4] = {0x55, 0x66, 0x77, 0x88};
    testkit::WriteBytes(source_, 440, sourceSignature, 4);
    testkit::WriteBytes(destination_, 440, sameSignature ? sourceSignature : destinationSignature, 4);
    // Sectors 1 to 2047, the whole gap up to the source's partition. Noise here makes it visible
    // how far a copy went.
    const auto behind = testkit::NoiseBytes(2047 * 512, 5);
    testkit::WriteBytes(source_, 512, behind.data(), behind.size());
    // Taken before the engine sees the disk. The 1024 sectors reach past the farthest sector an
    // MBR copy may write, 511, so the second half shows an overrun.
    destinationBefore_ = testkit::ReadBytes(destination_, 0, 1024 * 512);
    Open({source_, destination_});
  }

  std::filesystem::path source_, destination_;
  std::vector<std::uint8_t> destinationBefore_;
};

// The property that plans the copy and the signature the destination must end up with.
struct MbrModeCase {
  std::uint32_t mode;
  const char* signature;  // "source", "own" or "new"
};

class MbrModeTest : public MbrCopyTest, public ::testing::WithParamInterface<MbrModeCase> {};

TEST_P(MbrModeTest, TheModeChoosesTheSignatureAndTheEntriesStay) {
  const MbrModeCase c = GetParam();
  {
    Make(2048);
    const auto before = testkit::ReadTable(destination_);
    // The current disk is the destination and the property's value is the number of the source.
    // Swapping the two would overwrite the source.
    Set(kCurDisk, numbers_[1]);
    Set(c.mode, numbers_[0]);
    ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << LastError();
    Commit();
    ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << LastError();

    const auto src = testkit::ReadBytes(source_, 0, 512);
    const auto dst = testkit::ReadBytes(destination_, 0, 512);
    // Sector 0 is checked in parts: boot code 0 to 439 and boot mark 510 to 511 come from the
    // source, the entries 446 to 509 stay the destination's. The signature at 440 depends on the
    // mode and is checked through sfdisk below.
    EXPECT_TRUE(std::equal(src.begin(), src.begin() + 440, dst.begin()));
    EXPECT_TRUE(std::equal(src.begin() + 510, src.end(), dst.begin() + 510));
    EXPECT_TRUE(std::equal(destinationBefore_.begin() + 446, destinationBefore_.begin() + 510, dst.begin() + 446));
    const auto after = testkit::ReadTable(destination_);
    // Fatal, because the loop below indexes both tables by the same position.
    ASSERT_EQ(after.partitions.size(), before.partitions.size());
    for (std::size_t i = 0; i < before.partitions.size(); ++i) {
      EXPECT_EQ(after.partitions[i].start, before.partitions[i].start);
      EXPECT_EQ(after.partitions[i].size, before.partitions[i].size);
      EXPECT_EQ(after.partitions[i].type, before.partitions[i].type);
    }
    const std::string signature = c.signature;
    if (signature == "source") EXPECT_EQ(after.id, "0x44332211");
    if (signature == "own") EXPECT_EQ(after.id, "0x88776655");
    // A new signature cannot be foreseen, so the test rules out what it must not be: the source's,
    // the destination's old one and zero.
    if (signature == "new") {
      EXPECT_NE(after.id, "0x44332211");
      EXPECT_NE(after.id, "0x88776655");
      EXPECT_NE(after.id, "0x00000000");
    }
    // Sectors 1 to 511 follow the source; sector 512 on stays the destination's.
    EXPECT_EQ(testkit::ReadBytes(destination_, 512, 511 * 512), testkit::ReadBytes(source_, 512, 511 * 512));
    // The destination's first partition begins only at 2048, so here the copy is stopped by its
    // own limit of 512 sectors. The test with a partition at 63 covers the other limit.
    EXPECT_EQ(testkit::ReadBytes(destination_, 512 * 512, 512 * 512),
              std::vector<std::uint8_t>(destinationBefore_.begin() + 512 * 512, destinationBefore_.end()));
  }
}

// The mode's property number serves as the case name. Two modes keep the source's signature, one
// keeps the destination's own and one makes a new one.
INSTANTIATE_TEST_SUITE_P(Modes, MbrModeTest,
                         ::testing::Values(MbrModeCase{kCopyMbr, "source"}, MbrModeCase{kCopyMbrDangerous, "source"},
                                           MbrModeCase{kCopyMbrLite, "own"}, MbrModeCase{kCopyMbrNewSign, "new"}),
                         [](const auto& p) { return std::to_string(p.param.mode); });

// With a partition at sector 63 the copy may write sectors 0 to 62 only. Sectors 1 to 62 must
// equal the source, and the remaining 1024 - 63 = 961 saved sectors must be as before, partition
// data included. Both disks carry the same signature here, and it must survive unchanged.
TEST_F(MbrCopyTest, ACopyStopsBeforeAnEarlyPartitionAndKeepsAnEqualSignature) {
  Make(63, true);
  Set(kCurDisk, numbers_[1]);
  Set(kCopyMbr, numbers_[0]);
  Commit();
  ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << LastError();
  EXPECT_EQ(testkit::ReadTable(destination_).id, "0x44332211");
  EXPECT_EQ(testkit::ReadBytes(destination_, 512, 62 * 512), testkit::ReadBytes(source_, 512, 62 * 512));
  EXPECT_EQ(testkit::ReadBytes(destination_, 63 * 512, 961 * 512),
            std::vector<std::uint8_t>(destinationBefore_.begin() + 63 * 512, destinationBefore_.end()));
}

// Builds its own pair instead of calling Make, because the destination needs a GPT table. On such
// a disk the sectors behind sector 0 hold the GPT header and entries, so copying the usual 511
// sectors would destroy the table.
TEST_F(MbrCopyTest, OntoAGptDiskOnlySectorZeroIsCopied) {
  source_ = dir_ / "source.img";
  destination_ = dir_ / "destination.img";
  testkit::MakeSparseFile(source_, 32 * testkit::kMiB);
  testkit::MakeSparseFile(destination_, 32 * testkit::kMiB);
  testkit::WriteMbrTable(source_, {{2048, 4096, "c"}});
  const auto code = testkit::NoiseBytes(440, 9);
  testkit::WriteBytes(source_, 0, code.data(), code.size());
  const auto behind = testkit::NoiseBytes(2047 * 512, 11);
  testkit::WriteBytes(source_, 512, behind.data(), behind.size());
  testkit::WriteGptTable(destination_, {{2048, 8192, "0700", "data"}});
  // Sectors 1 to 2047: the primary header, the entry array and the gap up to the first partition.
  const auto gptBefore = testkit::ReadBytes(destination_, 512, 2047 * 512);
  Open({source_, destination_});
  Set(kCurDisk, numbers_[1]);
  Set(kCopyMbrDangerous, numbers_[0]);
  Commit();
  ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << LastError();
  EXPECT_EQ(testkit::ReadBytes(destination_, 0, 440), code);
  EXPECT_EQ(testkit::ReadBytes(destination_, 512, 2047 * 512), gptBefore);
  EXPECT_TRUE(testkit::VerifyGpt(destination_).ok);
}

TEST_F(MbrCopyTest, AFailedWriteFailsTheCopy) {
  Make(2048);
  Set(kCurDisk, numbers_[1]);
  Set(kCopyMbr, numbers_[0]);
  // Forced after the planning, so it is the commit's write that fails.
  drvgate::test::ForceStatus("sbWriteDrive", drvgate::kCrcError);
  Commit();
  drvgate::test::ClearForcedStatus("sbWriteDrive");
  EXPECT_TRUE(DaGetLastError().HasError());
  EXPECT_EQ(g_diskLog.errors, 1);
  EXPECT_EQ(g_diskLog.lastOperation, kCopyMbr);
  // Neither the boot code nor the gap may be half written: all 1024 saved sectors are compared.
  EXPECT_EQ(testkit::ReadBytes(destination_, 0, 1024 * 512), destinationBefore_);
}

// ---- Disk copy ----

// Whether two tables hold the same partitions in the same places with the
// same types (each difference is reported).
bool ExpectSameLayout(const testkit::TableDump& got, const testkit::TableDump& want) {
  EXPECT_EQ(got.partitions.size(), want.partitions.size());
  if (got.partitions.size() != want.partitions.size()) return false;
  for (std::size_t i = 0; i < want.partitions.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got.partitions[i].start, want.partitions[i].start);
    EXPECT_EQ(got.partitions[i].size, want.partitions[i].size);
    EXPECT_EQ(got.partitions[i].type, want.partitions[i].type);
  }
  return true;
}

// Fixture of the whole-disk copies. MakeMbrPair builds and opens the disks, CopyFirstOntoSecond
// plans and commits, and ReadCopiedTables fetches both tables for the comparison. The commit's
// result is left for the test to judge, as some copies are meant to fail.
class DiskCopyTest : public DiskCommandTest {
 protected:
  // A 48 MiB MBR source with two FAT volumes full of files and noise in the
  // gap before the first, and a blank 64 MiB destination with a table and
  // signature of its own.
  void MakeMbrPair() {
    source_ = dir_ / "source.img";
    destination_ = dir_ / "destination.img";
    testkit::MakeSparseFile(source_, 48 * testkit::kMiB);
    testkit::MakeSparseFile(destination_, 64 * testkit::kMiB);
    // The first partition ends at 2048 + 32768 = 34816 and the second begins at 36864, which
    // leaves a gap between them; behind 53248 the rest of the 98304 sectors is free.
    testkit::WriteMbrTable(source_, {{2048, 32768, "e"}, {36864, 16384, "1"}});
    testkit::WriteMbrTable(destination_, {{2048, 4096, "83"}});
    const std::uint8_t sourceSignature[4] = {0x11, 0x22, 0x33, 0x44};
    const std::uint8_t destinationSignature[4] = {0x55, 0x66, 0x77, 0x88};
    testkit::WriteBytes(source_, 440, sourceSignature, 4);
    testkit::WriteBytes(destination_, 440, destinationSignature, 4);
    const auto gap = testkit::NoiseBytes(2047 * 512, 21);
    testkit::WriteBytes(source_, 512, gap.data(), gap.size());
    struct Volume {
      std::uint64_t start, sectors;
      unsigned seed;
      int fatBits;
    };
    // Each volume is made in a file of its own and then laid into the disk at its start, the
    // second at 36864 * 512 = 18874368. Different seeds give the volumes different files, so a
    // copy that mixed them up would be noticed.
    for (const Volume& v : {Volume{2048, 32768, 1, 16}, Volume{36864, 16384, 2, 12}}) {
      const auto volume = dir_ / ("fat" + std::to_string(v.seed));
      testkit::MakeFat(volume, v.sectors * 512, "VOL" + std::to_string(v.seed), v.fatBits, v.start);
      testkit::AddFatFiles(volume, testkit::SampleFiles(12, 40000, v.seed));
      testkit::CopyInto(source_, v.start * 512, volume);
      std::filesystem::remove(volume);
    }
    Open({source_, destination_});
  }

  // Reads the tables of the source and the destination and checks that the
  // destination's partitions lie where the source's do, with their types;
  // false when their numbers differ.
  bool ReadCopiedTables(testkit::TableDump& want, testkit::TableDump& got) {
    // Both tables are filled in even when the result is false, so a caller may still print or
    // inspect them.
    want = testkit::ReadTable(source_);
    got = testkit::ReadTable(destination_);
    return ExpectSameLayout(got, want);
  }

  // Commits a copy of the first disk onto the second.
  void CopyFirstOntoSecond(std::uint32_t mode) {
    Set(kCurDisk, numbers_[1]);
    Set(mode, numbers_[0]);
    // Checks the planning only. Whether the commit worked is left in DaGetLastError.
    ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << LastError();
    Commit();
  }

  std::filesystem::path source_, destination_;
};

struct CopyModeCase {
  std::uint32_t mode;
  const char* signature;  // "source", "own" or "new"
};

class DiskCopyModeTest : public DiskCopyTest, public ::testing::WithParamInterface<CopyModeCase> {};

// One run per mode. Files are read out of both images and compared by partition, fsck judges each
// copied volume by itself, and the signature is the only thing expected to differ between the
// modes.
TEST_P(DiskCopyModeTest, TheDestinationTakesTheLayoutTheFilesAndTheModesSignature) {
  const CopyModeCase c = GetParam();
  MakeMbrPair();
  CopyFirstOntoSecond(c.mode);
  ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << LastError();
  EXPECT_EQ(g_diskLog.errors, 0);

  testkit::TableDump want, got;
  ASSERT_TRUE(ReadCopiedTables(want, got));
  // Both tables have the same length here, or ReadCopiedTables would have returned false and ended
  // the test.
  for (std::size_t i = 0; i < want.partitions.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(testkit::ReadAllFiles(destination_, got.partitions[i].start),
              testkit::ReadAllFiles(source_, want.partitions[i].start));
    const testkit::Verdict fsck =
        testkit::CheckFatAt(destination_, got.partitions[i].start, got.partitions[i].size, dir_.path());
    EXPECT_TRUE(fsck.ok) << fsck.output;
  }
  EXPECT_TRUE(testkit::VerifyMbr(destination_).ok);
  const std::string signature = c.signature;
  if (signature == "source") EXPECT_EQ(got.id, "0x44332211");
  if (signature == "own") EXPECT_EQ(got.id, "0x88776655");
  if (signature == "new") {
    EXPECT_NE(got.id, "0x44332211");
    EXPECT_NE(got.id, "0x88776655");
  }
  // The gap before the first partition came along.
  EXPECT_EQ(testkit::ReadBytes(destination_, 512, 2047 * 512), testkit::ReadBytes(source_, 512, 2047 * 512));
}

INSTANTIATE_TEST_SUITE_P(Modes, DiskCopyModeTest,
                         ::testing::Values(CopyModeCase{kCopyDisk, "source"}, CopyModeCase{kCopyDiskDangerous, "source"},
                                           CopyModeCase{kCopyDiskLite, "own"}, CopyModeCase{kCopyDiskNewSign, "new"}),
                         [](const auto& p) { return std::to_string(p.param.mode); });

TEST_F(DiskCopyTest, CopiedPartitionsTakeTheFirstFreeLettersWhenTheSourcesAreInUse) {
  MakeMbrPair();
  // The source's FAT volumes hold D and E; the copies get the next free ones,
  // each letter once.
  std::vector<std::uint8_t> sourceLetters;
  // Walks the source's holders as they now stand in the model. Entries that occupy no space are
  // passed over, since no volume with a letter is expected there.
  for (holder* h = FindDiskByNumber(numbers_[0])->CurrentHolders().first; h; h = h->Next()) {
    if (h->OccupiesSpace()) sourceLetters.push_back(h->GetLetter());
  }
  ASSERT_EQ(sourceLetters, (std::vector<std::uint8_t>{'D', 'E'}));
  // The copy is planned and not committed: the letters must already be right in the model.
  Set(kCurDisk, numbers_[1]);
  Set(kCopyDisk, numbers_[0]);
  ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << LastError();
  std::vector<std::pair<std::uint8_t, std::uint8_t>> copied;
  for (holder* h = FindDiskByNumber(numbers_[1])->CurrentHolders().first; h; h = h->Next()) {
    if (!h->OccupiesSpace()) continue;
    std::shared_ptr<virt_fs> data = GetHolderUserData(h);
    ASSERT_NE(data, nullptr);
    // The letter is kept both in the holder and in its user data, and the two must agree. An
    // explicitLetter of 0 means the letter was given automatically, not asked for.
    EXPECT_EQ(h->GetLetter(), data->letter);
    copied.emplace_back(data->letter, data->explicitLetter);
  }
  EXPECT_EQ(copied, (std::vector<std::pair<std::uint8_t, std::uint8_t>>{{'F', 0}, {'G', 0}}));
}

// What the restored-value property (104) shows for each partition of one
// disk, by first sector, once the copy has copied the partitions (the copy
// then tells the edit hook that it goes on with the rest of the disk). The
// selection is the copy's and comes back as it was.
std::uint64_t g_restoredDisk = 0;
// First sector to restored value; filled by the edit hook and read by the test after the commit.
std::map<std::uint64_t, std::uint64_t> g_restored;

// An edit hook that looks into the model in the middle of a commit. Edits other than the disk
// copy's own are ignored, as the partitions may not all be there yet.
std::uint32_t RecordRestoredAfterPartitions(std::uint32_t number, std::uint32_t) {
  if (number != kCopyDisk) return 0;
  // The stack mark is pushed first, so the single pop of kStackMark at the end brings back the
  // three values pushed after it. Without that the copy would go on with the wrong disk selected.
  for (std::uint32_t saved : {kStackMark, kTmp, kCurDisk, kHolder}) Set(kPush, saved);
  Set(kTmp, 1);
  Set(kCurDisk, g_restoredDisk);
  // With no current entry on the chosen disk, kNextDisk starts at its first one and the walk ends
  // when kHolder reads 0. Entries that are no partitions are skipped by the test inside the loop.
  Set(kCurrent, 0);
  for (Set(kNextDisk, 0); Get(kHolder) != 0; Set(kNextDisk, 0)) {
    if (Get(kIsPartition)) g_restored[Get(kBegin)] = Get(kRestored);
  }
  Set(kPop, kStackMark);
  return 0;
}

// Each copied partition names the partition it was copied from: the source
// partitions carry no partition number, so by their ids.
TEST_F(DiskCopyTest, ACopiedPartitionNamesThePartitionItCameFrom) {
  MakeMbrPair();
  // The ids are fetched before the copy runs, while they can be looked up by start sector.
  const std::uint64_t first = SelectStart(2048), second = SelectStart(36864);
  ASSERT_NE(first, 0u);
  ASSERT_NE(second, 0u);
  g_restoredDisk = numbers_[1];
  g_restored.clear();
  // The fixture puts back only the error hook, so this test removes the edit hook itself, before
  // any check that could end it.
  DaSetEditHook(RecordRestoredAfterPartitions);
  CopyFirstOntoSecond(kCopyDisk);
  DaSetEditHook(nullptr);
  ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << LastError();
  // Comparing whole maps also rules out a further partition on the destination.
  EXPECT_EQ(g_restored, (std::map<std::uint64_t, std::uint64_t>{{2048, first}, {36864, second}}));
}

TEST_F(DiskCopyTest, DisksOfDifferentSectorSizesAreRefusedBeforeAnythingHappens) {
  source_ = dir_ / "source.img";
  destination_ = dir_ / "destination.img";
  testkit::MakeSparseFile(source_, 16 * testkit::kMiB);
  testkit::MakeSparseFile(destination_, 32 * testkit::kMiB);
  testkit::WriteMbrTable(source_, {{2048, 8192, "c"}});
  testkit::WriteMbrTable(destination_, {{256, 1024, "83"}});
  const std::string before = testkit::Sha256File(destination_);
  // The images go in with sector sizes 512 and 4096 in the order of the list.
  Open({source_, destination_}, {512, 4096});
  Set(kCurDisk, numbers_[1]);
  Set(kCopyDisk, numbers_[0]);
  // The refusal comes from the planning. Nothing entered the plan, so the commit after it succeeds
  // and leaves the destination's hash as it was.
  EXPECT_EQ(LastError(), Msg::Id::DaNoDisk);
  Commit();
  EXPECT_TRUE(DaGetLastError().IsOk());
  EXPECT_EQ(testkit::Sha256File(destination_), before);
}

TEST_F(DiskCopyTest, ADiskWithoutAKnownTableIsCopiedSectorBySector) {
  source_ = dir_ / "source.img";
  destination_ = dir_ / "destination.img";
  auto bytes = testkit::NoiseBytes(8 * testkit::kMiB, 31);
  bytes[510] = bytes[511] = 0;  // no boot mark: no table
  testkit::WriteFile(source_, bytes.data(), bytes.size());
  testkit::MakeSparseFile(destination_, 16 * testkit::kMiB);
  // The destination has a table of its own, which the copy must overwrite along with everything
  // else in the first 8 MiB.
  testkit::WriteMbrTable(destination_, {{2048, 8192, "83"}});
  Open({source_, destination_});
  CopyFirstOntoSecond(kCopyDisk);
  ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << LastError();
  EXPECT_EQ(testkit::ReadBytes(destination_, 0, bytes.size()), bytes);
}

TEST_F(DiskCopyTest, ABadSectorOfAnUnknownSourceFailsTheCopyAndClearsTheDestination) {
  source_ = dir_ / "source.img";
  destination_ = dir_ / "destination.img";
  auto bytes = testkit::NoiseBytes(8 * testkit::kMiB, 33);
  bytes[510] = bytes[511] = 0;
  testkit::WriteFile(source_, bytes.data(), bytes.size());
  testkit::MakeSparseFile(destination_, 16 * testkit::kMiB);
  Open({source_, destination_});
  // Sector 5000 of 16384 lies well inside the disk, so the copy has already had good sectors to
  // write when it meets the bad one.
  drvgate::test::SetBadSectors(source_.string(), {5000});
  CopyFirstOntoSecond(kCopyDisk);
  EXPECT_TRUE(DaGetLastError().HasError());
  EXPECT_EQ(g_diskLog.errors, 1);
  EXPECT_EQ(g_diskLog.lastOperation, kCopyDisk);
  // No copied sector 0 is left to pass for the source's contents.
  EXPECT_NE(testkit::ReadBytes(destination_, 0, 440), std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 440));
  EXPECT_TRUE(testkit::ReadTable(destination_).partitions.empty());
}

TEST_F(DiskCopyTest, ABadSectorOutsideThePartitionsFailsTheCopyAndClearsTheDestination) {
  MakeMbrPair();
  // Sector 7 lies in the gap between sector 0 and the first partition at 2048. Both volumes can be
  // read, so it is the copy of the remaining sectors that fails, and the partitions already copied
  // must not be left to look like a finished disk.
  drvgate::test::SetBadSectors(source_.string(), {7});
  CopyFirstOntoSecond(kCopyDisk);
  EXPECT_TRUE(DaGetLastError().HasError());
  EXPECT_EQ(g_diskLog.errors, 1);
  EXPECT_EQ(g_diskLog.lastOperation, kCopyDisk);
  EXPECT_TRUE(testkit::ReadTable(destination_).partitions.empty());
}

// Stands in for the system's snapshot service: every volume takes a block
// bitmap and every snapshot is taken; counts the snapshots taken.
class CountingSnapshotProvider : public drvgate::SnapshotProvider {
 public:
  drvgate::Status CreateVss(const drvgate::VssCreateParams&) override { return drvgate::kSuccess; }
  // Answers yes for all volumes, so no copy falls back for want of a bitmap.
  bool SupportsBitmap(const std::string&, std::uint64_t) override { return true; }
  // The call by which the tests count a snapshot as taken.
  drvgate::Status Lock() override {
    ++locks;
    return drvgate::kSuccess;
  }
  drvgate::Status VssApiStatus(drvgate::VssStatus*) override { return drvgate::kSuccess; }
  std::vector<drvgate::VssStatus> WriterStatuses() override { return {}; }
  int locks = 0;
};

TEST_F(DiskCopyTest, AVolumeInUseIsCopiedThroughItsSnapshot) {
  MakeMbrPair();
  // The test keeps its own share of the provider, so the count can still be read after the gate
  // has been told to drop it.
  auto provider = std::make_shared<CountingSnapshotProvider>();
  drvgate::test::SetSnapshotProvider(provider);
  // Files open on the second volume: it cannot be locked, only snapshotted.
  drvgate::test::SetOpenFiles(source_.string(), 36864, {u"F:\\open.txt"});
  CopyFirstOntoSecond(kCopyDisk);
  // An empty list takes the open files away again. This and the provider are global and are put
  // back before the first check that can end the test.
  drvgate::test::SetOpenFiles(source_.string(), 36864, {});
  drvgate::test::SetSnapshotProvider(nullptr);
  ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << LastError();
  EXPECT_EQ(g_diskLog.errors, 0);
  // At least one: how many snapshots the copy groups its volumes into is not laid down here.
  EXPECT_GE(provider->locks, 1);

  const testkit::TableDump want = testkit::ReadTable(source_);
  const testkit::TableDump got = testkit::ReadTable(destination_);
  ASSERT_EQ(got.partitions.size(), want.partitions.size());
  for (std::size_t i = 0; i < want.partitions.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(testkit::ReadAllFiles(destination_, got.partitions[i].start),
              testkit::ReadAllFiles(source_, want.partitions[i].start));
    const testkit::Verdict fsck =
        testkit::CheckFatAt(destination_, got.partitions[i].start, got.partitions[i].size, dir_.path());
    EXPECT_TRUE(fsck.ok) << fsck.output;
  }
  // The commit's end lets the snapshots go.
  for (holder* h = NextHolder(nullptr); h; h = NextHolder(h)) EXPECT_FALSE(DaSnapshots().Contains(h->GetId()));
}

TEST_F(DiskCopyTest, AVolumeInUseWithoutASnapshotFailsTheCopyInsteadOfReadingItUnlocked) {
  MakeMbrPair();
  // The snapshots cannot be taken, and the volume with open files cannot be
  // locked either.
  drvgate::test::ForceStatus("sbAddSnapshotVolumeEx", drvgate::kAccessDenied);
  drvgate::test::SetOpenFiles(source_.string(), 36864, {u"F:\\open.txt"});
  CopyFirstOntoSecond(kCopyDisk);
  drvgate::test::SetOpenFiles(source_.string(), 36864, {});
  drvgate::test::ClearForcedStatus("sbAddSnapshotVolumeEx");
  // The outermost code of the failed copy. What matters besides is that the destination shows no
  // partitions, not even the first, whose volume was free to be locked.
  EXPECT_EQ(LastError(), Msg::Id::DaFormatResizeError);
  EXPECT_EQ(g_diskLog.errors, 1);
  EXPECT_EQ(g_diskLog.lastOperation, kCopyDisk);
  EXPECT_TRUE(testkit::ReadTable(destination_).partitions.empty());
}

TEST_F(DiskCopyTest, APlainCopyFromASnapshottedPartitionSaysItTakesNoUpdate) {
  MakeMbrPair();
  // This test stops at the plan. The snapshot registration it looks at is made while planning, and
  // no commit is run that would let it go.
  Set(kCurDisk, numbers_[1]);
  Set(kCopyDisk, numbers_[0]);
  ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << LastError();
  // The source's second partition, registered for a snapshot by the copy.
  const std::uint64_t source = SelectStart(36864);
  ASSERT_NE(source, 0u);
  ASSERT_TRUE(DaSnapshots().Contains(static_cast<std::uint32_t>(source)));
  // A copy of it without a file-system kind of its own, then flushed.
  Set(kCopy, 0);
  Set(kFs, 0);
  ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << LastError();
  // Captured around the flush alone, so the line found must have been written by the flush.
  testing::internal::CaptureStderr();
  Set(kFlush, 0);
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find(" * CopySnapshotsUpdateFSNone: Set *\n"), std::string::npos) << said;
  EXPECT_TRUE(DaSnapshots().updateFsNone);
  // The planning session's end forgets the snapshots and the mark.
  DaResetEngineState();
  EXPECT_FALSE(DaSnapshots().Contains(static_cast<std::uint32_t>(source)));
  EXPECT_FALSE(DaSnapshots().updateFsNone);
}

// ---- Filtered disk copy (copy_ex) ----

// The files of a volume without those below its folder GONE.
std::map<std::string, std::string> WithoutGone(std::map<std::string, std::string> files) {
  // The slash belongs to the match: GONE/A.BIN goes, while a file named GONE.TXT would stay. The
  // map comes in by value, so the caller's own list stays whole for the comparison.
  std::erase_if(files, [](const auto& entry) { return entry.first.starts_with("GONE/"); });
  return files;
}

// The table as text. Equal dumps before and after mean the same label, signature and partitions.
std::string SfdiskDump(const std::filesystem::path& image) {
  return testkit::RunOk({testkit::FindTool("sfdisk"), "--dump", image.string()});
}

// Fixture of the filtered disk copy: one source, one or more destinations. A test sets the filter,
// plans with PlanCopyEx and commits; ExpectFilteredCopy then judges the first destination against
// the source's files without the folder GONE.
class CopyExTest : public DiskCopyTest {
 protected:
  // Blank 64 MiB destinations, each with a partition at 8192 (so that no
  // partition of theirs starts where a source partition does) and the
  // signature of destinationSignature_.
  void MakeDestinations(std::size_t count) {
    destinations_.clear();
    for (std::size_t i = 0; i < count; ++i) {
      const auto image = dir_ / ("destination" + std::to_string(i) + ".img");
      testkit::MakeSparseFile(image, 64 * testkit::kMiB);
      testkit::WriteMbrTable(image, {{8192, 4096, "83"}});
      testkit::WriteBytes(image, 440, destinationSignature_, 4);
      destinations_.push_back(image);
    }
    // The inherited helpers compare against destination_, so they look at the first destination;
    // tests with two handle the second themselves.
    destination_ = destinations_.front();
  }

  // A 48 MiB MBR source, signature 0x44332211: a FAT16 volume at 2048 and a
  // FAT12 volume at 36864, each with a folder GONE beside what stays.
  void MakeFatSource(std::size_t destinations) {
    source_ = dir_ / "source.img";
    testkit::MakeSparseFile(source_, 48 * testkit::kMiB);
    testkit::WriteMbrTable(source_, {{2048, 32768, "e"}, {36864, 16384, "1"}});
    const std::uint8_t signature[4] = {0x11, 0x22, 0x33, 0x44};
    testkit::WriteBytes(source_, 440, signature, 4);
    std::map<std::string, std::string> first = testkit::SampleFiles(8, 30000, 5);
    // Below GONE the first volume holds 300000 + 70000 = 370000 bytes, the second 100000. The test
    // of the planned weights relies on these sums, so they must change together. DEEP shows that
    // the filter reaches into subfolders.
    first["GONE/A.BIN"] = std::string(300000, 'a');
    first["GONE/DEEP/B.BIN"] = std::string(70000, 'b');
    first["KEEP/C.TXT"] = std::string(9000, 'c');
    const std::map<std::string, std::string> second = {{"GONE/X.BIN", std::string(100000, 'x')},
                                                       {"Y.BIN", std::string(5000, 'y')}};
    struct Volume {
      std::uint64_t start, sectors;
      int fatBits;
      const std::map<std::string, std::string>* files;
    };
    for (const Volume& v : {Volume{2048, 32768, 16, &first}, Volume{36864, 16384, 12, &second}}) {
      const auto volume = dir_ / "fat-source";
      testkit::MakeFat(volume, v.sectors * 512, "SRC", v.fatBits, v.start);
      testkit::AddFatFiles(volume, *v.files);
      testkit::CopyInto(source_, v.start * 512, volume);
      std::filesystem::remove(volume);
    }
    MakeDestinations(destinations);
    // The source goes first, so numbers_[0] is the source and numbers_[1 + i] is destination i.
    std::vector<std::filesystem::path> images = {source_};
    images.insert(images.end(), destinations_.begin(), destinations_.end());
    Open(images);
  }

  // Plans a copy_ex of the source disk (through its partition at `start`)
  // onto destination `index`.
  void PlanCopyEx(std::uint64_t start, std::size_t index) {
    // The roles are the reverse of kCopyDisk's: the selected partition names the source disk, and
    // the property's value is the number of the destination.
    const std::uint64_t id = SelectStart(start);
    ASSERT_NE(id, 0u);
    Set(kId, id);
    Set(kCopyEx, numbers_[1 + index]);
    ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << LastError();
  }

  // The destination has the source's layout, each partition holds the
  // source's files but those below GONE, and the source is as it was.
  void ExpectFilteredCopy(const std::string& sourceDump, const std::string& sourceSha, bool ntfs) {
    // Compared with values taken before the plan: leaving files out must happen on the way to the
    // destination, never by deleting them from the source.
    EXPECT_EQ(SfdiskDump(source_), sourceDump);
    EXPECT_EQ(testkit::Sha256File(source_), sourceSha);
    testkit::TableDump want, got;
    ASSERT_TRUE(ReadCopiedTables(want, got));
    for (std::size_t i = 0; i < want.partitions.size(); ++i) {
      SCOPED_TRACE(i);
      const auto original = testkit::ReadAllFiles(source_, want.partitions[i].start);
      const auto expected = WithoutGone(original);
      ASSERT_LT(expected.size(), original.size());  // the fixture has something to leave out
      EXPECT_EQ(testkit::ReadAllFiles(destination_, got.partitions[i].start), expected);
      const std::uint64_t start = got.partitions[i].start, size = got.partitions[i].size;
      if (ntfs) {
        const auto volume = dir_ / "ntfs-copy";
        // The NTFS tools are given a volume in a file of its own, so the partition is copied out
        // of the disk image first. ntfsfix runs with -n and changes nothing.
        testkit::CopyOut(destination_, start * 512, size * 512, volume);
        const testkit::RunResult fix = testkit::Run({testkit::FindTool("ntfsfix"), "-n", volume.string()});
        EXPECT_EQ(fix.exitCode, 0) << fix.out << fix.err;
        const testkit::Verdict check = testkit::CheckNtfs(volume);
        EXPECT_TRUE(check.ok) << check.output;
        std::filesystem::remove(volume);
      } else {
        const testkit::Verdict fsck = testkit::CheckFatAt(destination_, start, size, dir_.path());
        EXPECT_TRUE(fsck.ok) << fsck.output;
      }
    }
    // The source's signature differed from the destination's: a new one.
    EXPECT_NE(got.id, want.id);
    EXPECT_NE(got.id, "0x88776655");
    EXPECT_NE(got.id, "0x0");
  }

  std::vector<std::filesystem::path> destinations_;
  // Read by MakeDestinations. A test that wants another signature must change it before the images
  // are made.
  std::uint8_t destinationSignature_[4] = {0x55, 0x66, 0x77, 0x88};
};

TEST_F(CopyExTest, AFatDiskIsCopiedWithoutTheFilteredFolderAndTheSourceStaysAsItWas) {
  MakeFatSource(1);
  const std::string dump = SfdiskDump(source_), sha = testkit::Sha256File(source_);
  DaSetCopyFilter(DaCtx(), u"GONE");
  // Any partition of the source can name the disk. The second one is used here, and both must
  // still arrive.
  PlanCopyEx(36864, 0);
  Commit();
  ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << LastError();
  EXPECT_EQ(g_diskLog.errors, 0);
  ExpectFilteredCopy(dump, sha, false);
}

TEST_F(CopyExTest, ThePlannedCopiesWeighWhatTheFilterKeeps) {
  MakeFatSource(1);
  // What a plain copy of each source partition moves: its used data, read
  // once and written once.
  std::vector<std::uint64_t> full;
  for (holder* h = FindDiskByNumber(numbers_[0])->CurrentHolders().first; h; h = h->Next()) {
    if (!h->OccupiesSpace()) continue;
    const resizer::PartitionParameters& fs = GetHolderUserData(h)->params;
    // Used sectors times 512 bytes, doubled for the read and the write. For example 32768 sectors
    // with 1000 free blocks of 4 sectors leave 28768 used, which gives 29458432. The cast makes
    // the product 64 bits wide.
    full.push_back(2 * (fs.fsSectors - std::uint64_t{fs.sectorsPerBlock} * fs.freeBlocks) * 512);
  }
  ASSERT_EQ(full.size(), 2u);
  DaSetCopyFilter(DaCtx(), u"GONE");
  PlanCopyEx(36864, 0);
  // Turns on the listing of planned operations. kOpNext with 0 goes to the first and with 1 to the
  // next; of these only the clones are collected, since the plan holds other steps too.
  Set(kOpMode, 1);
  std::vector<std::uint64_t> planned;
  const std::uint64_t count = Get(kOpLen);
  Set(kOpNext, 0);
  for (std::uint64_t i = 0; i < count; ++i, Set(kOpNext, 1)) {
    if (Get(kOpCode) == kClone) planned.push_back(Get(kOpDuration));
  }
  Set(kOpMode, 0);
  // Each copy weighs at most its full data less the files below GONE, read
  // and written (370000 bytes in the first volume, 100000 in the second).
  ASSERT_EQ(planned.size(), 2u);
  // An upper bound and not an equality: files take up whole clusters, so leaving them out saves at
  // least their length twice over, here 740000 bytes.
  EXPECT_LE(planned[0], full[0] - 2 * 370000);
  EXPECT_LE(planned[1], full[1] - 2 * 100000);
  // Y.BIN stays in the second volume, so its copy cannot weigh nothing.
  EXPECT_GT(planned[1], 0u);
}

TEST_F(CopyExTest, AnNtfsDiskIsCopiedWithoutTheFilteredFolder) {
  // 48 * 2048 sectors are 98304, or 48 MiB, so the partition ends at sector 100352 and fits the
  // 131072 sectors of the 64 MiB disk.
  constexpr std::uint64_t kStart = 2048, kSectors = 48 * 2048;
  source_ = dir_ / "source.img";
  const auto volume = dir_ / "ntfs-source";
  testkit::MakeNtfs(volume, kSectors * 512, "DATA", kStart);
  std::map<std::string, std::string> files = testkit::SampleFiles(6, 40000, 9);
  // One file of 3 MiB and one of 4 bytes. NTFS keeps very small files inside their record and
  // large ones in clusters, so the filter meets both forms.
  files["GONE/big.bin"] = std::string(3 << 20, 'g');
  files["GONE/sub/small.txt"] = "gone";
  files["keep.txt"] = std::string(30000, 'k');
  testkit::ApplyNtfsFiles(volume, files);
  testkit::MakeSparseFile(source_, 64 * testkit::kMiB);
  testkit::WriteMbrTable(source_, {{kStart, kSectors, "7"}});
  const std::uint8_t signature[4] = {0x11, 0x22, 0x33, 0x44};
  testkit::WriteBytes(source_, 440, signature, 4);
  testkit::CopyInto(source_, kStart * 512, volume);
  std::filesystem::remove(volume);
  MakeDestinations(1);
  Open({source_, destination_});
  const std::string dump = SfdiskDump(source_), sha = testkit::Sha256File(source_);

  DaSetCopyFilter(DaCtx(), u"GONE");
  PlanCopyEx(kStart, 0);
  Commit();
  ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << LastError();
  EXPECT_EQ(g_diskLog.errors, 0);
  ExpectFilteredCopy(dump, sha, true);
}

TEST_F(CopyExTest, WithoutAFilterItCopiesAsCopyDiskDoesButForTheNewSignature) {
  MakeFatSource(2);
  PlanCopyEx(2048, 0);
  // Both copies are planned from the same source and carried out by one commit, the plain one onto
  // the second destination. Its plan needs the destination as the current disk, which PlanCopyEx
  // did not leave selected.
  Set(kCurDisk, numbers_[2]);
  Set(kCopyDisk, numbers_[0]);
  ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << LastError();
  Commit();
  ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << LastError();
  EXPECT_EQ(g_diskLog.errors, 0);

  // copy_disk keeps the source's signature, copy_ex makes a new one.
  const testkit::TableDump filtered = testkit::ReadTable(destinations_[0]), plain = testkit::ReadTable(destinations_[1]);
  EXPECT_EQ(plain.id, "0x44332211");
  EXPECT_NE(filtered.id, "0x44332211");
  EXPECT_NE(filtered.id, "0x88776655");
  // The same partitions with the same files. (The copies write the time of
  // the copy into directory entries, so the volumes are compared by their
  // files, not their bytes.)
  ASSERT_TRUE(ExpectSameLayout(filtered, plain));
  for (std::size_t i = 0; i < plain.partitions.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(testkit::ReadAllFiles(destinations_[0], filtered.partitions[i].start),
              testkit::ReadAllFiles(destinations_[1], plain.partitions[i].start));
  }
  // Sector 0 but the signature, the gap before the first partition and the
  // sectors behind the last are byte for byte the same.
  auto head = testkit::ReadBytes(destinations_[0], 0, 2048 * 512);
  auto plainHead = testkit::ReadBytes(destinations_[1], 0, 2048 * 512);
  // The signature at 440 to 443 is the one difference allowed, so it is blanked in both before the
  // comparison.
  std::fill(head.begin() + 440, head.begin() + 444, 0);
  std::fill(plainHead.begin() + 440, plainHead.begin() + 444, 0);
  EXPECT_TRUE(head == plainHead);
  // The last partition ends at sector 53248, byte 27262976. From there to the end of the 64 MiB
  // the two destinations must agree.
  const std::uint64_t tail = (36864 + 16384) * std::uint64_t{512};
  EXPECT_TRUE(testkit::ReadBytes(destinations_[0], tail, 64 * testkit::kMiB - tail) ==
              testkit::ReadBytes(destinations_[1], tail, 64 * testkit::kMiB - tail));
}

// Each copy is carried out through the filter it was planned with, whatever
// the context's filter is when the plan is committed.
TEST_F(CopyExTest, TheCommitCopiesThroughTheFilterEachCopyWasPlannedWith) {
  // Three filters are in play: GONE for the first copy, none for the second, and KEEP set after
  // both were planned. A commit that read the context's filter would drop KEEP/C.TXT from both
  // destinations and bring GONE along.
  MakeFatSource(2);
  const std::string dump = SfdiskDump(source_), sha = testkit::Sha256File(source_);
  DaSetCopyFilter(DaCtx(), u"GONE");
  PlanCopyEx(36864, 0);
  DaSetCopyFilter(DaCtx(), u"");
  PlanCopyEx(2048, 1);
  DaSetCopyFilter(DaCtx(), u"KEEP");
  Commit();
  ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << LastError();
  EXPECT_EQ(g_diskLog.errors, 0);
  ExpectFilteredCopy(dump, sha, false);
  const testkit::TableDump want = testkit::ReadTable(source_), unfiltered = testkit::ReadTable(destinations_[1]);
  ASSERT_TRUE(ExpectSameLayout(unfiltered, want));
  for (std::size_t i = 0; i < want.partitions.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(testkit::ReadAllFiles(destinations_[1], unfiltered.partitions[i].start),
              testkit::ReadAllFiles(source_, want.partitions[i].start));
  }
  // The context's own filter is the one set last.
  EXPECT_EQ(std::vector<std::uint8_t>(DaCopyFilterDescription(DaCtx()).begin(), DaCopyFilterDescription(DaCtx()).end()),
            (std::vector<std::uint8_t>{12, 0, 0, 0, 'K', 0, 'E', 0, 'E', 0, 'P', 0}));
}

TEST_F(CopyExTest, ASignatureEqualToTheSourcesIsKept) {
  const std::uint8_t same[4] = {0x11, 0x22, 0x33, 0x44};
  // Done before MakeFatSource, which writes these bytes into the destination. With equal
  // signatures copy_ex makes no new one.
  std::copy(same, same + 4, destinationSignature_);
  MakeFatSource(1);
  PlanCopyEx(2048, 0);
  Commit();
  ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << LastError();
  EXPECT_EQ(testkit::ReadTable(destination_).id, "0x44332211");
}

TEST_F(CopyExTest, ABadDestinationOrNoSourceFailsAndWritesNothing) {
  MakeFatSource(1);
  const std::string source = testkit::Sha256File(source_), destination = testkit::Sha256File(destination_);
  // A planning call that must be refused, and the error it leaves.
  struct Case {
    const char* name;
    bool selectPartition;
    std::uint64_t disk;  // 0: the source itself
    Common::MessageId error;
  };
  const Case cases[] = {
      {"an unknown disk number", true, 999, Msg::Id::DaNoDisk},
      {"the source disk itself", true, 0, Msg::Id::DaNoDisk},
      {"no partition names the source", false, 0, Msg::Id::DaNoCurrentPartition},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.selectPartition) {
      Set(kId, SelectStart(2048));
    } else {
      // Selects a disk and no partition, so nothing names a source. The third case passes the
      // source's own number, yet must fail for the missing partition and not for the disk.
      Set(kCurDisk, numbers_[1]);
    }
    g_diskLog = DiskCommandLog{};
    Set(kCopyEx, c.disk != 0 ? c.disk : numbers_[0]);
    EXPECT_EQ(LastError(), c.error);
  }
  // None of the refused calls may have left an entry in the plan: the commit has nothing to do,
  // succeeds, and both hashes stay.
  Commit();
  EXPECT_TRUE(DaGetLastError().IsOk()) << std::hex << LastError();
  EXPECT_EQ(testkit::Sha256File(source_), source);
  EXPECT_EQ(testkit::Sha256File(destination_), destination);
}

TEST_F(CopyExTest, AFilterWhoseFilesCannotBeExaminedFailsBeforeAnythingIsWritten) {
  MakeFatSource(1);
  const std::string source = testkit::Sha256File(source_), destination = testkit::Sha256File(destination_);
  DaSetCopyFilter(DaCtx(), u"GONE");
  // The walk cannot tell files from folders when no volume opens.
  SetVolumeRootOpener([](std::uint64_t, std::uint32_t) -> i_dir* { return nullptr; });
  Set(kId, SelectStart(2048));
  Set(kCopyEx, numbers_[1]);
  // An empty function puts the usual opener back, before the first check.
  SetVolumeRootOpener({});
  EXPECT_EQ(LastError(), Msg::Id::DaInternalError);
  // The builder's failure also stands in the cancel flag.
  EXPECT_EQ(Get(kCancelFlag), 1u);
  Commit();
  EXPECT_TRUE(DaGetLastError().IsOk()) << std::hex << LastError();
  EXPECT_EQ(testkit::Sha256File(source_), source);
  EXPECT_EQ(testkit::Sha256File(destination_), destination);
  // Without parameter data there is nothing to build for.
  DaDropParameterData(DaCtx());
  // Called directly, since setting the property would need a selected partition first; with the
  // parameter data dropped it must report the missing context.
  DaUpdateCopyParams(DaCtx(), numbers_[1]);
  EXPECT_EQ(LastError(), Msg::Id::DaNoContext);
}

}  // namespace
