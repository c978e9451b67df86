// The commit: planned edits reach the disk only when the journal is carried
// out, a failing entry stops it with nothing after it written, a change that
// could not be written does not stay in the model, and the wipe, letter,
// temporary-mode, lock and user-property rules. sfdisk reads the results.
#include "core/da_api/commit.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/da_api/da_api.h"
#include "core/da_api/engine.h"
#include "core/da_api/errors.h"
#include "core/da_api/tests/facade_fixture.h"
#include "core/resizer/generic/partition_parameters.h"
#include "core/resizer/library/errors.h"
#include "testing/images.h"
#include "testing/ntfs_images.h"

namespace {

using namespace DaProp;

std::uint64_t Get(std::uint32_t n) { return DaGetProperty(n); }
std::uint64_t Set(std::uint32_t n, std::uint64_t v) { return DaSetProperty(n, v); }
std::string Sha(const std::filesystem::path& p) { return testkit::Sha256File(p); }

// What the hooks saw.
struct HookLog {
  int errors = 0;
  Common::MessageId lastErrorId = 0;
  std::vector<std::uint32_t> edits;
  std::string vanishingDrive;  // the drive that goes at the second partition edit
  int cancelAtProgress = -1;   // set the cancel flag at this progress report
  int progressReports = 0;
  bool refuseUserProperty = false;
};
HookLog g_log;

std::uint32_t OnError(std::uint32_t, std::uint32_t, std::uint32_t, const Common::Error& error) {
  ++g_log.errors;
  g_log.lastErrorId = error.GetCode();
  return 0;
}

std::uint32_t OnEdit(std::uint32_t number, std::uint32_t) {
  g_log.edits.push_back(number);
  const std::size_t partitionEdits =
      std::count_if(g_log.edits.begin(), g_log.edits.end(), [](std::uint32_t n) { return n != kCommit; });
  if (partitionEdits == 2 && !g_log.vanishingDrive.empty()) drvgate::test::SetDisappearAfter(g_log.vanishingDrive, 0);
  return 0;
}

void OnProgress(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {
  if (g_log.progressReports++ == g_log.cancelAtProgress) DaSetProperty(kCancelFlag, 1);
}

std::uint32_t OnUserProperty(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {
  return g_log.refuseUserProperty ? 0 : 1;
}

class CommitTest : public FacadeTest {
 protected:
  void SetUp() override {
    FacadeTest::SetUp();
    g_log = HookLog{};
    DaSetErrorHook(OnError);
    DaSetEditHook(OnEdit);
    DaSetProgressHook(OnProgress);
    image_ = dir_ / "disk.img";
    testkit::MakeSparseFile(image_, 64 * testkit::kMiB);
    testkit::WriteMbrTable(image_, {{2048, 8192, "7"}, {12288, 8192, "7"}, {22528, 8192, "c"}, {32768, 8192, "83"}});
    Drives("image " + image_.string() + " bus=usb\n");
    Start();
    Set(kTmp, 0);
    for (const auto& p : testkit::ReadTable(image_).partitions) ids_.push_back(SelectStart(p.start));
  }
  void TearDown() override {
    DaSetErrorHook(nullptr);
    DaSetEditHook(nullptr);
    DaSetProgressHook(nullptr);
    DaSetUserPropertyHook(nullptr);
    FacadeTest::TearDown();
  }

  std::vector<testkit::TableEntry> Table() { return testkit::ReadTable(image_).partitions; }

  std::filesystem::path image_;
  std::vector<std::uint64_t> ids_;
};

TEST_F(CommitTest, PlannedEditsReachTheDiskOnlyThroughTheCommit) {
  const std::string before = Sha(image_);
  Set(kId, ids_[0]);
  Set(kType, 0x0B);
  Set(kId, ids_[1]);
  Set(kHidden, 1);
  Set(kId, ids_[2]);
  Set(kActive, 1);
  Set(kId, ids_[3]);
  Set(kDelete, 0);
  Set(kId, ids_[2]);
  Set(kIndex, 3);
  ASSERT_TRUE(DaGetLastError().IsOk());
  EXPECT_EQ(Sha(image_), before);

  DaCommitOperations(nullptr);
  ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << DaGetLastError().GetCode();
  EXPECT_EQ(Get(kHistoryLen), 0u);
  const testkit::TableDump dump = testkit::ReadTable(image_);
  ASSERT_EQ(dump.partitions.size(), 3u);
  EXPECT_EQ(dump.partitions[0].type, "b");
  EXPECT_EQ(dump.partitions[1].type, "17");  // NTFS hidden
  EXPECT_EQ(dump.partitions[2].number, 4);   // moved to the last slot
  EXPECT_EQ(dump.partitions[2].start, 22528u);
  EXPECT_TRUE(dump.partitions[2].bootable);
  EXPECT_FALSE(dump.partitions[0].bootable);
  EXPECT_TRUE(testkit::VerifyMbr(image_).ok);
  EXPECT_EQ(g_log.errors, 0);
}

TEST_F(CommitTest, ADriveThatGoesStopsTheCommitAtTheFailingEntry) {
  g_log.vanishingDrive = image_.string();
  Set(kId, ids_[0]);
  Set(kType, 0x0B);
  Set(kId, ids_[1]);
  Set(kType, 0x0C);
  Set(kId, ids_[2]);
  Set(kActive, 1);
  DaCommitOperations(nullptr);
  std::string edits;
  for (auto e : g_log.edits) edits += std::to_string(e) + " ";
  EXPECT_TRUE(DaGetLastError().HasError()) << edits;
  EXPECT_EQ(g_log.errors, 1);
  drvgate::test::Reset();
  const auto table = Table();
  EXPECT_EQ(table[0].type, "b");  // written before the drive went
  EXPECT_EQ(table[1].type, "7");
  EXPECT_FALSE(table[2].bootable);
}

TEST_F(CommitTest, AChangeThatCouldNotBeWrittenDoesNotStayInTheModel) {
  const std::string before = Sha(image_);
  Set(kId, ids_[1]);
  Set(kType, 0x0C);
  drvgate::test::ForceStatus("sbWriteDrive", drvgate::kCrcError);
  DaCommitOperations(nullptr);
  EXPECT_TRUE(DaGetLastError().HasError());
  drvgate::test::ClearForcedStatus("sbWriteDrive");
  EXPECT_EQ(Sha(image_), before);
  // The next commit writes only its own change.
  Set(kTmp, 0);
  Set(kId, ids_[0]);
  Set(kActive, 1);
  DaCommitOperations(nullptr);
  ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << DaGetLastError().GetCode();
  const auto table = Table();
  EXPECT_EQ(table[1].type, "7");
  EXPECT_TRUE(table[0].bootable);
}

TEST_F(CommitTest, AWipeZeroesItsPartitionAndLeavesTheNeighbours) {
  const std::vector<std::uint8_t> pattern(8192 * 512, 0xAB);
  for (std::uint64_t start : {2048, 12288, 22528})
    testkit::WriteBytes(image_, start * 512, pattern.data(), pattern.size());
  for (std::uint32_t passes : {1u, 2u, 3u}) {
    DaResetEngineState();
    Set(kTmp, 0);
    Set(kId, ids_[1]);
    Set(kWipe, passes);
    DaCommitOperations(nullptr);
    ASSERT_TRUE(DaGetLastError().IsOk()) << passes;
    EXPECT_EQ(testkit::ReadBytes(image_, 12288 * 512, pattern.size()), std::vector<std::uint8_t>(pattern.size(), 0));
    EXPECT_EQ(testkit::ReadBytes(image_, 2048 * 512, pattern.size()), pattern);
    EXPECT_EQ(testkit::ReadBytes(image_, 22528 * 512, pattern.size()), pattern);
  }
}

TEST_F(CommitTest, ACancelDuringAWipeIsReportedAndStopsTheCommit) {
  Set(kId, ids_[1]);
  Set(kWipe, 2);
  Set(kId, ids_[2]);
  Set(kActive, 1);
  g_log.cancelAtProgress = 1;  // after the first pass
  DaCommitOperations(nullptr);
  EXPECT_EQ(DaGetLastError().GetCode(), Msg::Id::ResizerCanceled);
  EXPECT_FALSE(Table()[2].bootable);
  // The first pass wrote 0xFF, which stays written.
  EXPECT_EQ(testkit::ReadBytes(image_, 12288 * 512, 16), std::vector<std::uint8_t>(16, 0xFF));
}

TEST_F(CommitTest, LettersFollowTheExplicitFlagAndTheMountableTypes) {
  Set(kId, ids_[0]);
  EXPECT_NE(Get(kLetter), 127u);  // the library gives NTFS volumes a letter
  Set(kLetter, 97);               // not a letter: none, explicitly
  EXPECT_EQ(Get(kLetter), 127u);
  Set(kLetter, 'Q');
  EXPECT_EQ(Get(kLetter), std::uint64_t{'Q'});
  Set(kHidden, 1);  // the explicit letter becomes automatic: kept while NTFS is mounted
  EXPECT_EQ(Get(kLetter), std::uint64_t{'Q'});
  DaSetMountableSettings(true, false);
  Set(kHidden, 0);  // automatic, but the system no longer mounts NTFS
  EXPECT_EQ(Get(kLetter), 127u);
  DaSetMountableSettings(true, true);
  Set(kHidden, 1);
  EXPECT_EQ(Get(kLetter), std::uint64_t{'Q'});
}

TEST_F(CommitTest, DeleteRefusesTheTemporaryModeAndALockedImage) {
  Set(kId, ids_[3]);
  Set(kTmp, 1);
  Set(kDelete, 0);
  EXPECT_EQ(DaGetLastError().GetCode(), Msg::Id::DaNotInTemporaryMode);
  // Another program holds the image from before the plan on.
  DaResetEngineState();
  const std::string before = Sha(image_);
  const int fd = ::open(image_.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  Set(kTmp, 0);
  Set(kId, ids_[3]);
  Set(kDelete, 0);
  ASSERT_TRUE(DaGetLastError().IsOk());
  DaCommitOperations(nullptr);
  const Common::MessageId failed = DaGetLastError().GetCode();
  ::flock(fd, LOCK_UN);
  ::close(fd);
  EXPECT_EQ(failed, Msg::Id::DaNoLock);
  EXPECT_EQ(Sha(image_), before);
}

TEST_F(CommitTest, AUserPropertyNeedsTheHooksConsent) {
  Set(kUserProperty, 5);
  DaCommitOperations(nullptr);
  EXPECT_TRUE(DaGetLastError().IsOk());
  EXPECT_EQ(Get(kUserProperty), 0u);  // the commit resets the context
  DaSetUserPropertyHook(OnUserProperty);
  g_log.refuseUserProperty = true;
  Set(kTmp, 0);
  Set(kUserProperty, 6);
  Set(kId, ids_[2]);
  Set(kActive, 1);
  DaCommitOperations(nullptr);
  EXPECT_EQ(DaGetLastError().GetCode(), Msg::Id::DaUserPropertyError);
  EXPECT_FALSE(Table()[2].bootable);
}

}  // namespace

TEST_F(CommitTest, MovesWithoutFileSystemCopyEveryByteAcrossOverlaps) {
  constexpr std::size_t kBytes = 8192 * 512;
  const auto second = testkit::NoiseBytes(kBytes, 2);
  const auto fourth = testkit::NoiseBytes(kBytes, 4);
  const auto first = testkit::NoiseBytes(kBytes, 1);
  testkit::WriteBytes(image_, 2048 * 512, first.data(), kBytes);
  testkit::WriteBytes(image_, 12288 * 512, second.data(), kBytes);
  testkit::WriteBytes(image_, 32768 * 512, fourth.data(), kBytes);
  // The second partition back by 2048 sectors onto its own first quarter,
  // the fourth forward by 4096 sectors onto its own second half.
  Set(kId, ids_[1]);
  Set(kContextNone, 0);
  Set(kBegin, 10240);
  EXPECT_EQ(Get(kFullBegin), 10240u);
  Set(kFlush, 0);
  Set(kId, ids_[3]);
  Set(kContextNone, 0);
  Set(kBegin, 36864);
  EXPECT_EQ(Get(kFullBegin), 36864u);
  Set(kFlush, 0);
  ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << DaGetLastError().GetCode();
  EXPECT_EQ(testkit::ReadBytes(image_, 12288 * 512, kBytes), second);  // planning wrote nothing

  DaCommitOperations(nullptr);
  ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << DaGetLastError().GetCode();
  const auto table = Table();
  ASSERT_EQ(table.size(), 4u);
  EXPECT_EQ(table[1].start, 10240u);
  EXPECT_EQ(table[1].size, 8192u);
  EXPECT_EQ(table[3].start, 36864u);
  EXPECT_EQ(table[3].size, 8192u);
  EXPECT_TRUE(testkit::VerifyMbr(image_).ok);
  EXPECT_EQ(testkit::ReadBytes(image_, 10240 * 512, kBytes), second);
  EXPECT_EQ(testkit::ReadBytes(image_, 36864 * 512, kBytes), fourth);
  EXPECT_EQ(testkit::ReadBytes(image_, 2048 * 512, kBytes), first);  // the neighbour untouched
  EXPECT_EQ(g_log.errors, 0);
}

TEST_F(FacadeTest, AGptMoveThatCouldNotBeWrittenLeavesTheDiskAsItWas) {
  const auto image = dir_ / "gpt.img";
  testkit::MakeSparseFile(image, 64 * testkit::kMiB);
  testkit::WriteGptTable(image, {{2048, 8192, "0700", "one"}, {12288, 8192, "8300", "two"}});
  const auto data = testkit::NoiseBytes(8192 * 512, 7);
  testkit::WriteBytes(image, 12288 * 512, data.data(), data.size());
  Drives("image " + image.string() + " bus=usb\n");
  Start();
  const testkit::TableDump before = testkit::ReadTable(image);
  const std::string sha = Sha(image);
  // A failed commit reads the disks again: the partition is found anew.
  const auto plan = [&] {
    Set(kTmp, 0);
    Set(kId, SelectStart(12288));
    Set(kContextNone, 0);
    Set(kBegin, 32768);
    EXPECT_EQ(Get(kFullBegin), 32768u);
    Set(kFlush, 0);
    ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << DaGetLastError().GetCode();
  };
  plan();
  drvgate::test::ForceStatus("sbWriteDrive", drvgate::kCrcError);
  DaCommitOperations(nullptr);
  EXPECT_TRUE(DaGetLastError().HasError());
  drvgate::test::ClearForcedStatus("sbWriteDrive");
  EXPECT_EQ(Sha(image), sha);

  // Planned again, the move is carried out whole: table, name and bytes.
  plan();
  DaCommitOperations(nullptr);
  ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << DaGetLastError().GetCode();
  const auto table = testkit::ReadTable(image).partitions;
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table[1].start, 32768u);
  EXPECT_EQ(table[1].size, 8192u);
  EXPECT_EQ(table[1].name, "two");
  EXPECT_EQ(table[1].uuid, before.partitions[1].uuid);
  EXPECT_EQ(table[0].start, before.partitions[0].start);
  EXPECT_TRUE(testkit::VerifyGpt(image).ok);
  EXPECT_EQ(testkit::ReadBytes(image, 32768 * 512, data.size()), data);
}

// Deleting a GPT partition that carries a volume removes it through the
// volume's own delete, which writes the table at once; the model's table
// write follows. When that second write fails the drive refused a write: the
// commit reports it and stops there, and reads the disk again, so the model
// and the disk agree that the partition is gone and the table stays valid.
TEST_F(FacadeTest, AVolumeDeleteWhoseTableWriteFailsStopsTheCommitWithTheDiskAndModelAgreeing) {
  const auto image = dir_ / "gpt.img";
  testkit::MakeSparseFile(image, 64 * testkit::kMiB);
  testkit::WriteGptTable(image,
                         {{2048, 8192, "0700", "one"}, {12288, 8192, "0700", "two"}, {22528, 8192, "8300", "three"}});
  testkit::MakeFat(dir_ / "vol", 8192 * 512, "TWO", 12, 12288);
  testkit::CopyInto(image, 12288 * 512, dir_ / "vol");
  Drives("image " + image.string() + " bus=usb\n");
  Start();
  Set(kTmp, 0);
  Set(kId, SelectStart(12288));
  Set(kDelete, 0);
  Set(kId, SelectStart(22528));
  Set(kType, 0x0C);
  ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << DaGetLastError().GetCode();
  drvgate::test::ForceStatus("sbWriteDrive", drvgate::kCrcError);
  DaCommitOperations(nullptr);
  const Common::Error result = DaGetLastError();
  drvgate::test::ClearForcedStatus("sbWriteDrive");
  EXPECT_TRUE(result.HasError());
  const auto table = testkit::ReadTable(image).partitions;
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table[0].start, 2048u);
  EXPECT_EQ(table[1].start, 22528u);
  // The entry after the failure was not carried out.
  EXPECT_EQ(table[1].type, "0FC63DAF-8483-4772-8E79-3D69D8477DE4");
  const testkit::Verdict check = testkit::VerifyGpt(image);
  EXPECT_TRUE(check.ok) << check.output;
  EXPECT_EQ(SelectStart(12288), 0u);
  EXPECT_NE(SelectStart(22528), 0u);
}

std::u16string TextAt(std::uint64_t address) {
  const auto* p = reinterpret_cast<const char16_t*>(static_cast<std::uintptr_t>(address));
  return p ? std::u16string(p) : std::u16string();
}

std::string Narrow(const std::u16string& s) { return std::string(s.begin(), s.end()); }

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST_F(FacadeTest, ASwapLabelAndUuidReadAsBlkidReadsThemAndANewLabelReachesTheDisk) {
  const auto image = dir_ / "swap.img";
  testkit::MakeSparseFile(image, 32 * testkit::kMiB);
  testkit::WriteMbrTable(image, {{2048, 16384, "82"}});
  const auto volume = dir_ / "swap.vol";
  testkit::MakeSparseFile(volume, 16384 * 512);
  testkit::RunOk({"mkswap", "-L", "OLDSWAP", "-U", "0b3d2f4e-1a2b-4c5d-8e9f-a0b1c2d3e4f5", volume.string()});
  testkit::CopyInto(image, 2048 * 512, volume);
  Drives("image " + image.string() + " bus=usb\n");
  Start();
  Set(kId, SelectStart(2048));
  EXPECT_EQ(Get(kFs), std::uint64_t{resizer::kFSLinuxSwap});
  EXPECT_EQ(Narrow(TextAt(Get(kLabel))), "OLDSWAP");
  EXPECT_EQ(Narrow(TextAt(Get(kSernum))), "0B3D2F4E-1A2B-4C5D-8E9F-A0B1C2D3E4F5");

  const std::string before = Sha(image);
  Set(kTmp, 0);
  Set(kId, SelectStart(2048));
  const std::u16string label = u"NEWSWAP";
  Set(kLabel, reinterpret_cast<std::uintptr_t>(label.c_str()));
  ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << DaGetLastError().GetCode();
  EXPECT_EQ(Sha(image), before);
  DaCommitOperations(nullptr);
  ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << DaGetLastError().GetCode();
  testkit::CopyOut(image, 2048 * 512, 16384 * 512, volume);
  auto probe = testkit::ProbeBlkid(volume);
  EXPECT_EQ(probe["TYPE"], "swap");
  EXPECT_EQ(probe["LABEL"], "NEWSWAP");
  EXPECT_EQ(Upper(probe["UUID"]), "0B3D2F4E-1A2B-4C5D-8E9F-A0B1C2D3E4F5");

  // A label of 40 characters is cut to 32 in the target parameters; the swap
  // header then holds its first 16.
  Set(kTmp, 0);
  Set(kId, SelectStart(2048));
  const std::u16string longLabel = u"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcd";
  Set(kLabel, reinterpret_cast<std::uintptr_t>(longLabel.c_str()));
  EXPECT_EQ(TextAt(Get(kLabel)), longLabel.substr(0, 32));
  DaCommitOperations(nullptr);
  ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << DaGetLastError().GetCode();
  testkit::CopyOut(image, 2048 * 512, 16384 * 512, volume);
  EXPECT_EQ(testkit::ProbeBlkid(volume)["LABEL"], "ABCDEFGHIJKLMNOP");
}
