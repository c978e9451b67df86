// The façade's backup on image drives with a recording builder: which disks
// and partitions reach the builder in which form for each mark, the estimate
// entries, the commit's errors and callbacks, and the records' byte layouts
// (including damaged records from outside).
#include "core/da_api/backup.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/common/checksum.h"
#include "core/da_api/archive_records.h"
#include "core/da_api/da_api.h"
#include "core/da_api/errors.h"
#include "core/da_api/tests/facade_fixture.h"
#include "testing/images.h"
#include "testing/located_dir.h"
#include "testing/recording_builder.h"

namespace {

using namespace DaProp;
using testkit::RecordingBuilder;

// Properties are selected by number and carry 64-bit values, so objects such as builders,
// parameter blocks and texts are handed over as their address, made with Address below.
std::uint64_t Get(std::uint32_t n) { return DaGetProperty(n); }
std::uint64_t Set(std::uint32_t n, std::uint64_t v) { return DaSetProperty(n, v); }
std::uint64_t Address(const void* p) { return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p)); }

// What the two hooks saw since SetUp last cleared it, in call order, so a test can compare whole
// sequences and also notice a repeated call.
struct BackupHookLog {
  std::vector<std::uint32_t> edits;
  std::vector<std::uint32_t> errorOperations;
};
// The hooks are plain functions without a context argument, so their log has to be a global. SetUp
// replaces it with an empty one before each test.
BackupHookLog g_backupHooks;

std::uint32_t OnBackupEdit(std::uint32_t number, std::uint32_t) {
  g_backupHooks.edits.push_back(number);
  return 0;
}
// Keeps just the operation number; the tests read the error itself through DaGetLastError.
std::uint32_t OnBackupError(std::uint32_t, std::uint32_t, std::uint32_t operation, const Common::Error&) {
  g_backupHooks.errorOperations.push_back(operation);
  return 0;
}

// The images are only read (the backup locks, it never writes), so the whole
// suite shares one pair: a sample MBR disk and a disk without a table.
struct BackupImages {
  testkit::TempDir dir;
  std::filesystem::path sample, blank;
  testkit::SampleDisk layout;
  std::uint32_t signature = 0;
};
// Allocated and deleted by the suite's own set-up and tear-down, so the temporary folder lives as
// long as the tests that use it and not until static destruction.
BackupImages* g_backupImages = nullptr;

class BackupTest : public FacadeTest {
 protected:
  static void SetUpTestSuite() {
    g_backupImages = new BackupImages;
    g_backupImages->sample = g_backupImages->dir / "sample.img";
    g_backupImages->layout = testkit::MakeSampleUsbDisk(g_backupImages->sample, 48, 8, {{"A.TXT", "backup me"}});
    // The four bytes at offset 440 of an MBR sector are the disk signature. Reading them back from
    // the image gives the later checks a value that does not come from the code under test.
    const auto sector0 = testkit::ReadBytes(g_backupImages->sample, 440, 4);
    std::memcpy(&g_backupImages->signature, sector0.data(), 4);
    g_backupImages->blank = g_backupImages->dir / "blank.img";
    testkit::MakeSparseFile(g_backupImages->blank, 4 * testkit::kMiB);
  }
  static void TearDownTestSuite() {
    delete g_backupImages;
    g_backupImages = nullptr;
  }

  void SetUp() override {
    FacadeTest::SetUp();
    // The log is emptied before the hooks are installed, so entries of an earlier test cannot
    // appear in this one.
    g_backupHooks = BackupHookLog{};
    DaSetEditHook(OnBackupEdit);
    DaSetErrorHook(OnBackupError);
    // The drive list has to be given before Start. The tests rely on its order: disks_[0] is the
    // sample disk and disks_[1] the blank one.
    Drives("image " + g_backupImages->sample.string() + " bus=usb\nimage " + g_backupImages->blank.string() +
           " bus=usb\n");
    Start();
    // kTmp is pushed here and popped after the walk, so the value 1 set for the walk does not stay
    // behind for the test body.
    Set(kPush, kTmp);
    Set(kTmp, 1);
    Set(kCurDisk, 0);
    // Starting from no current disk, each step selects the next one, and a current disk of 0 ends
    // the walk. The ids are collected because the tests select disks by id.
    for (Set(kDiskNextFull, 0); Get(kCurDisk) != 0; Set(kDiskNextFull, 0)) disks_.push_back(Get(kCurDisk));
    Set(kPop, kTmp);
    // A fatal failure in SetUp keeps the test body from running, so the tests may index disks_ and
    // use both partition ids without checking them again.
    ASSERT_EQ(disks_.size(), 2u);
    rescue_ = SelectStart(g_backupImages->layout.rescueStart);
    data_ = SelectStart(g_backupImages->layout.dataStart);
    ASSERT_NE(rescue_, 0u);
    ASSERT_NE(data_, 0u);
  }
  void TearDown() override {
    // The hooks come off before the base class tears down, so whatever that does is no longer
    // written to the log.
    DaSetEditHook(nullptr);
    DaSetErrorHook(nullptr);
    FacadeTest::TearDown();
  }

  // The mode property applies to the current disk, so the selection has to come first. The disk
  // stays selected afterwards.
  void MarkDisk(std::size_t index, std::uint64_t mode) {
    Set(kCurDisk, disks_[index]);
    Set(kBackupDisk, mode);
  }
  // Works like MarkDisk, with the partition id as the selection. Several tests read kBackupPart
  // straight afterwards and depend on the partition still being current.
  void MarkPartition(std::uint64_t id, std::uint64_t mode) {
    Set(kCurrent, id);
    Set(kBackupPart, mode);
  }
  // The builder's partition calls, whether passed from a snapshot source or not.
  static std::vector<testkit::BuilderCall> PartitionCalls(const RecordingBuilder& b) {
    std::vector<testkit::BuilderCall> out;
    for (const auto& c : b.calls) {
      if (c.what == "partition" || c.what == "source") out.push_back(c);
    }
    return out;
  }
  void Commit(RecordingBuilder& builder) {
    // The builders passed here live on the caller's stack. With auto close on, the commit would
    // delete the builder, which is valid only for one made with new.
    Set(kAutoCloseArchive, 0);
    Set(kBackupCommit, Address(&builder));
  }

  std::vector<std::uint64_t> disks_;
  std::uint64_t rescue_ = 0, data_ = 0;
};

// The order of the rules shows where two marks compete. Disk mode 4 gives its partitions 0
// whatever their own mark is; then partition mode 3 gives 0, even under disk mode 2; then disk
// mode 2 gives 2, even over a partition's 5. Partition modes 2 and 4 give 2, 5 stays 5, and a 1 on
// either side gives 1. What remains is 0, so disk mode 3 alone, as in {3, 0}, passes nothing.
TEST(BackupModes, TheFirstRuleThatAppliesGivesTheMode) {
  struct Case {
    std::uint32_t disk, partition, effective;
  };
  const Case cases[] = {
      {4, 1, 0}, {4, 5, 0}, {1, 3, 0}, {2, 3, 0}, {2, 0, 2}, {2, 5, 2}, {0, 2, 2}, {1, 4, 2},
      {1, 5, 5}, {0, 5, 5}, {1, 0, 1}, {0, 1, 1}, {3, 1, 1}, {0, 0, 0}, {3, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DaEffectiveBackupMode(c.disk, c.partition), c.effective) << c.disk << "/" << c.partition;
  }
}

// Reading kBackupCommit tells whether anything is marked, while writing it runs the commit. The
// discard must clear the partition's own mark too, which is read here without selecting again.
TEST_F(BackupTest, NothingMarkedIsNothingToBackUp) {
  EXPECT_EQ(Get(kBackupCommit), 0u);
  MarkPartition(rescue_, 1);
  EXPECT_EQ(Get(kBackupCommit), 1u);
  EXPECT_EQ(Get(kBackupPart), 1u);
  Set(kBackupDiscard, 0);
  EXPECT_EQ(Get(kBackupCommit), 0u);
  EXPECT_EQ(Get(kBackupPart), 0u);
}

TEST_F(BackupTest, ACommitWithoutABuilderFailsAndStillClearsTheMarks) {
  MarkDisk(0, 1);
  ASSERT_EQ(Get(kBackupCommit), 1u);
  // A value of 0 is a null builder address. The commit must fail with its own code and still drop
  // the marks, or a later commit would pick up the old ones.
  Set(kBackupCommit, 0);
  EXPECT_EQ(DaGetLastError().GetCode(), Msg::Id::DaNoImageBuilder);
  EXPECT_EQ(Get(kBackupCommit), 0u);
  Set(kCurDisk, disks_[0]);
  EXPECT_EQ(Get(kBackupDisk), 0u);
}

TEST_F(BackupTest, AMarkedDiskPassesItselfThenItsPartitionsButNotAnExcludedOne) {
  MarkDisk(0, 1);
  // Disk mode 1 with partition mode 3 gives the effective mode 0 for the data partition. The
  // rescue partition has no mark of its own and takes 1 from the disk.
  MarkPartition(data_, 3);
  RecordingBuilder builder;
  Commit(builder);
  ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << DaGetLastError().GetCode();
  ASSERT_TRUE(builder.committed);

  // The disk comes first, then its one passed partition; the blank disk is
  // not marked and has nothing marked.
  ASSERT_GE(builder.calls.size(), 2u);
  EXPECT_EQ(builder.calls[0].what, "disk");
  const auto disks = builder.Of("disk");
  ASSERT_EQ(disks.size(), 1u);
  const DaDiskRecord& record = disks[0].disk;
  EXPECT_EQ(disks[0].id, disks_[0]);
  // The record counts 512-byte sectors: 48 MiB are 98304 of them.
  EXPECT_EQ(record.sectors, 48 * testkit::kMiB / 512);
  EXPECT_EQ(record.sectorSize, 512u);
  EXPECT_EQ(record.ntSignature, g_backupImages->signature);
  EXPECT_TRUE(disks[0].hasRegions);

  const auto parts = PartitionCalls(builder);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].id, rescue_);
  EXPECT_EQ(parts[0].start, g_backupImages->layout.rescueStart);
  EXPECT_EQ(parts[0].sectors, g_backupImages->layout.rescueSectors);
  EXPECT_EQ(parts[0].paramDisk, disks_[0]);
  // Mode 1 asks for no whole copy; the test with disk mode 2 expects 1 here for the same
  // partition.
  EXPECT_EQ(parts[0].wholeCopy, 0);
  EXPECT_EQ(parts[0].mbrType, 0x0C);
  EXPECT_EQ(parts[0].tableKind, static_cast<std::uint32_t>(kTableMbr));

  // The marks are gone and no volume stays locked by the backup.
  EXPECT_EQ(Get(kBackupCommit), 0u);
  // kBackupPart and kLock speak of the current partition, so the one that was backed up is
  // selected again before its mark and lock bits are read.
  Set(kCurrent, rescue_);
  EXPECT_EQ(Get(kBackupPart), 0u);
  EXPECT_EQ(Get(kLock) & 3, 0u);
}

TEST_F(BackupTest, TheImagesOwnPartitionIsLeftOutWhenTheBuilderExcludesIt) {
  MarkDisk(0, 1);
  testkit::TempDir folder;
  testkit::LocatedDir location(folder);
  // The location claims the data partition as the holder of the image folder. It is a stand-alone
  // object that the builder merely points to, so it is declared before both builders and outlives
  // them.
  location.holderId = static_cast<std::uint32_t>(data_);
  RecordingBuilder builder;
  builder.location = &location;
  builder.excludes = true;
  Commit(builder);
  ASSERT_TRUE(DaGetLastError().IsOk());
  const auto parts = PartitionCalls(builder);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].id, rescue_);
  EXPECT_FALSE(parts[0].location);

  // Kept, it is passed with its location flag.
  MarkDisk(0, 1);
  // The first commit cleared the marks, which is why the disk was marked again. This builder
  // leaves excludes at its default, so both partitions arrive, and the flag is set on the data
  // partition and on the disk that contains it.
  RecordingBuilder keeping;
  keeping.location = &location;
  Commit(keeping);
  const auto kept = PartitionCalls(keeping);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_FALSE(kept[0].location);
  EXPECT_TRUE(kept[1].location);
  ASSERT_EQ(keeping.Of("disk").size(), 1u);
  EXPECT_TRUE(keeping.Of("disk")[0].location);
}

// Neither partition has a mark of its own, so both take mode 2 from the disk and come with
// wholeCopy 1, in the order of their place on the disk.
TEST_F(BackupTest, ADiskMarkedWholeMakesEveryPartitionAWholeCopy) {
  MarkDisk(0, 2);
  RecordingBuilder builder;
  Commit(builder);
  ASSERT_TRUE(DaGetLastError().IsOk());
  const auto parts = PartitionCalls(builder);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].id, rescue_);
  EXPECT_EQ(parts[1].id, data_);
  for (const auto& p : parts) EXPECT_EQ(p.wholeCopy, 1);
}

TEST_F(BackupTest, ADiskMarkedFourIsOneRegionAndNoneOfItsPartitions) {
  MarkDisk(0, 4);
  // This mark must have no effect: disk mode 4 outranks it, so the rescue partition does not
  // arrive as a call of its own beside the region that covers it.
  MarkPartition(rescue_, 1);
  RecordingBuilder builder;
  Commit(builder);
  ASSERT_TRUE(DaGetLastError().IsOk());
  const auto disks = builder.Of("disk");
  ASSERT_EQ(disks.size(), 1u);
  EXPECT_FALSE(disks[0].hasRegions);
  const auto parts = PartitionCalls(builder);
  ASSERT_EQ(parts.size(), 1u);
  // The region travels as a partition call but carries the disk's id, starts at sector 0 and
  // covers all 98304 sectors.
  EXPECT_EQ(parts[0].id, disks_[0]);
  EXPECT_EQ(parts[0].start, 0u);
  EXPECT_EQ(parts[0].sectors, 48 * testkit::kMiB / 512);
  EXPECT_EQ(parts[0].wholeCopy, 1);
  // An MBR disk's identity: the MD5 digest of its signature's bytes.
  GuidBytes want{};
  std::string bytes(4, '\0');
  // The signature was copied from the image with memcpy and is copied back the same way, so the
  // digest covers the four bytes as they lie on the disk, on a machine of either byte order.
  std::memcpy(bytes.data(), &g_backupImages->signature, 4);
  Common::ComputeStringMd5(bytes, want.data());
  EXPECT_EQ(parts[0].identity, want);
}

TEST_F(BackupTest, ADiskWithoutATableIsPassedWholeWithAZeroIdentity) {
  // The mark is the plain mode 1, not 4. Having no table is what turns the disk into a single
  // region, here 4 MiB or 8192 sectors, and without a signature the identity stays zero.
  MarkDisk(1, 1);
  RecordingBuilder builder;
  Commit(builder);
  ASSERT_TRUE(DaGetLastError().IsOk());
  const auto disks = builder.Of("disk");
  ASSERT_EQ(disks.size(), 1u);
  EXPECT_EQ(disks[0].id, disks_[1]);
  const auto parts = PartitionCalls(builder);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].sectors, 4 * testkit::kMiB / 512);
  EXPECT_EQ(parts[0].identity, GuidBytes{});
}

// Mode 5 needs a mounted path to read files from, and the image's partition has none. The mark
// still counts as something to commit, and the commit succeeds without a files or partition call.
TEST_F(BackupTest, FileLevelPartitionsWithoutAMountPointReachTheBuilderNotAtAll) {
  MarkPartition(rescue_, 5);
  ASSERT_EQ(Get(kBackupCommit), 1u);
  RecordingBuilder builder;
  Commit(builder);
  ASSERT_TRUE(DaGetLastError().IsOk());
  EXPECT_TRUE(builder.Of("files").empty());
  EXPECT_TRUE(PartitionCalls(builder).empty());
}

TEST_F(BackupTest, TheOpModeListsTheBackupAndCountsFileLevelPartitionsTwice) {
  // Only a file-level partition: its disk's entry (the disk's tables) and
  // one entry of the file part, twice the partition's used bytes.
  MarkPartition(rescue_, 5);
  Set(kCurrent, rescue_);
  // File system size and free blocks are brought to sectors first and then to bytes. With 1000
  // sectors, 8 per block and 100 blocks free, 200 sectors are used; at 512 bytes each that is
  // 102400, and the expected duration is 204800.
  const std::uint64_t used = (Get(kFsSize) - Get(kBlock) * Get(kBlocksFree)) * Get(kSectorSize);
  // With nothing used, the comparison with twice that amount would hold for an estimate of zero as
  // well, so the test insists on a real value.
  ASSERT_GT(used, 0u);
  Set(kBackupOpMode, 1);
  EXPECT_EQ(Get(kBackupOpMode), 1u);
  std::vector<std::uint64_t> codes;
  std::uint64_t filesDuration = 0;
  // Writing 0 to kOpNext goes to the first entry and writing 1 to the next; an operation code of 0
  // marks the end of the list.
  for (Set(kOpNext, 0); Get(kOpCode) != 0; Set(kOpNext, 1)) {
    codes.push_back(Get(kOpCode));
    if (codes.back() == kBackupFiles) filesDuration = Get(kOpDuration);
  }
  EXPECT_EQ(codes, (std::vector<std::uint64_t>{kBackupDisk, kBackupFiles}));
  EXPECT_EQ(filesDuration, 2 * used);

  // A marked disk: its own entry, then one per passed partition.
  Set(kBackupOpMode, 0);
  // With the mode switched off, the backup's entries must be gone from the list, so its first code
  // is already 0.
  Set(kOpNext, 0);
  EXPECT_EQ(Get(kOpCode), 0u);
  Set(kBackupDiscard, 0);
  MarkDisk(0, 1);
  Set(kBackupOpMode, 1);
  codes.clear();
  for (Set(kOpNext, 0); Get(kOpCode) != 0; Set(kOpNext, 1)) codes.push_back(Get(kOpCode));
  // Both partitions take mode 1 from the disk, so the disk's entry is followed by two partition
  // entries and no file entry.
  EXPECT_EQ(codes, (std::vector<std::uint64_t>{kBackupDisk, kBackupPart, kBackupPart}));
}

TEST_F(BackupTest, ABuilderErrorIsReportedOnceAndChainedBelowTheBackupError) {
  MarkPartition(rescue_, 1);
  bool deleted = false;
  // This builder comes from new because auto close is on and the commit takes over deleting it.
  // Its destructor reports through the flag, so the test never touches the builder after the
  // commit.
  auto* builder = new RecordingBuilder(&deleted);
  builder->commitError = DaMakeError(CORVANE_HERE, Msg::Id::DaWipeError);
  Set(kAutoCloseArchive, 1);
  Set(kBackupCommit, Address(builder));
  const Common::Error error = DaGetLastError();
  EXPECT_EQ(error.GetCode(), Msg::Id::DaBackupError);
  // The outer code says that the backup failed, and the builder's own code must still be found
  // further down the chain. The hook's log holds exactly one entry, so the inner error is not
  // announced a second time.
  EXPECT_TRUE(error.FindCode(Msg::Id::DaWipeError).HasError());
  EXPECT_EQ(g_backupHooks.errorOperations, std::vector<std::uint32_t>{kBackupCommit});
  // Auto close deleted the builder; the marks are gone all the same.
  EXPECT_TRUE(deleted);
  EXPECT_EQ(Get(kBackupCommit), 0u);
}

TEST_F(BackupTest, TheCommitCallbackAnnouncesItsStepsAndTheCancelFlagReachesTheBuilder) {
  MarkPartition(rescue_, 1);
  RecordingBuilder builder;
  // Steps 0, 1 and 2 are announced to the edit hook as the disk, partition and files operations.
  // Step 9 stands for none of them and must add no entry.
  builder.steps = {0, 1, 2, 9};
  // The flag is raised while the commit is running, so the value the builder sees proves that the
  // commit passes on a change made after its start.
  builder.duringCommit = [] { Set(kCancelFlag, 1); };
  // The block begins with its total length as a little-endian 32-bit word that counts itself: 4
  // bytes of length and 4 of content make 8.
  const std::vector<std::uint8_t> block = {8, 0, 0, 0, 'p', 'a', 'r', 'm'};
  Set(kBackupParams, Address(block.data()));
  EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(static_cast<std::uintptr_t>(Get(kBackupParams))), block.data(),
                        block.size()),
            0);
  Commit(builder);
  EXPECT_EQ(g_backupHooks.edits, (std::vector<std::uint32_t>{kBackupDisk, kBackupPart, kBackupFiles}));
  EXPECT_EQ(builder.cancelSeen, 1);
  // The parameters came first and are freed with the commit.
  ASSERT_FALSE(builder.calls.empty());
  EXPECT_EQ(builder.calls[0].what, "params");
  EXPECT_EQ(builder.calls[0].parameters, block);
  EXPECT_EQ(Get(kBackupParams), 0u);
  // The flag is put back to 0 so that the cancel request does not outlast this test.
  Set(kCancelFlag, 0);
}

TEST_F(BackupTest, AParameterBlockOfImpossibleSizeIsRefused) {
  // A length of 2 is smaller than the 4-byte length word itself. The refused block must not be
  // stored, so the property still reads 0 afterwards.
  const std::vector<std::uint8_t> tooShort = {2, 0, 0, 0};
  Set(kBackupParams, Address(tooShort.data()));
  EXPECT_EQ(DaGetLastError().GetCode(), Msg::Id::DaInvalidProperty);
  EXPECT_EQ(Get(kBackupParams), 0u);
  // Read as little-endian, these bytes are 0x40000000, a length of 1 GiB. Just four bytes exist
  // behind the address, so the refusal has to follow from the length word alone, before the rest
  // is copied.
  const std::vector<std::uint8_t> huge = {0, 0, 0, 0x40};
  Set(kBackupParams, Address(huge.data()));
  EXPECT_EQ(DaGetLastError().GetCode(), Msg::Id::DaInvalidProperty);
}

// ---- Records ----

TEST(BackupRecords, ADiskRecordComesBackAsItWasWritten) {
  DaDiskRecord r;
  r.driveNumber = 3;
  r.sectors = 123456789;
  r.sectorsPerTrack = 63;
  r.highestHead = 254;
  r.cylinders = 7684;
  r.sectorSize = 4096;
  r.biosNumberPresent = true;
  r.biosNumber = 0x81;
  r.busType = 7;
  r.address = {1, 2, 3};
  r.model = "Model";
  r.ntSignature = 0x11223344;
  r.gptDiskGuid[0] = 0xAB;
  r.tableBytes = 512;
  r.deviceNamePresent = true;
  r.deviceName = u"\\\\?\\usbstor#disk";
  r.secondGuid[15] = 0xCD;
  std::array<std::uint8_t, kDaDiskRecordBytes> bytes{};
  EncodeDaDiskRecord(r, bytes);
  // A few fields at their fixed places.
  EXPECT_EQ(bytes[0], 3);
  // The sector size is stored from offset 32 with its low byte first: 4096 is 0x1000, so byte 32
  // is 0 and byte 33 holds 0x10.
  EXPECT_EQ(bytes[33], 0x10);  // 4096
  EXPECT_EQ(bytes[37], 0x81);
  // The low byte of 0x11223344 comes first.
  EXPECT_EQ(bytes[636], 0x44);
  EXPECT_EQ(bytes[640], 0xAB);
  EXPECT_EQ(bytes[673], 1);
  EXPECT_EQ(bytes[674], '\\');
  // The device name takes 512 bytes from offset 674, so the second GUID starts at 1186 and its
  // last byte, index 15, lies at 1201.
  EXPECT_EQ(bytes[1201], 0xCD);
  DaDiskRecord back;
  ASSERT_TRUE(DecodeDaDiskRecord(bytes, back).IsOk());
  EXPECT_EQ(back.sectors, r.sectors);
  EXPECT_EQ(back.cylinders, r.cylinders);
  EXPECT_EQ(back.model, r.model);
  EXPECT_EQ(back.deviceName, r.deviceName);
  EXPECT_EQ(back.secondGuid, r.secondGuid);
}

TEST(BackupRecords, DamagedDiskRecordsAreRefused) {
  DaDiskRecord r;
  r.sectors = 100;
  r.sectorSize = 512;
  std::array<std::uint8_t, kDaDiskRecordBytes> good{};
  EncodeDaDiskRecord(r, good);
  struct Case {
    const char* name;
    std::size_t offset;
    std::vector<std::uint8_t> bytes;
  };
  // Each case overwrites one field of a record that decodes otherwise. The bytes 00 03 00 00 are a
  // sector size of 768, which is no power of two. The overflow case sets the sector count to 2^56;
  // times 512 bytes that is 2^65, past 64 bits. The two text cases fill the whole field, leaving
  // no room for a terminator.
  const Case cases[] = {
      {"sector size 0", 32, {0, 0, 0, 0}},
      {"sector size not a power of two", 32, {0x00, 0x03, 0, 0}},
      {"size overflows", 8, {0, 0, 0, 0, 0, 0, 0, 0x01}},
      {"model without an end", 56, std::vector<std::uint8_t>(64, 'x')},
      {"device name without an end", 674, std::vector<std::uint8_t>(512, 'y')},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case keeps the damage of one from hiding behind that of another.
    auto bytes = good;
    std::memcpy(bytes.data() + c.offset, c.bytes.data(), c.bytes.size());
    DaDiskRecord out;
    EXPECT_TRUE(DecodeDaDiskRecord(bytes, out).HasError()) << c.name;
  }
  DaDiskRecord out;
  // The record is intact but one byte short, and must be refused instead of being read past its
  // end.
  EXPECT_TRUE(DecodeDaDiskRecord(std::span<const std::uint8_t>(good.data(), good.size() - 1), out).HasError());
}

// The table kind decides which fields a group record carries: the GUID kind has a GUID and a wide
// name, while kind 32 has an id and a narrow name. Both kinds go through the same buffer and the
// same decoded object.
TEST(BackupRecords, AGroupRecordKeepsItsKindsFields) {
  DaGroupRecord guidGroup;
  guidGroup.tableKind = kDaGroupKindGuid;
  guidGroup.groupGuid[0] = 0x42;
  guidGroup.wideName = u"Group";
  guidGroup.driveNumbers = {1, 2};
  std::array<std::uint8_t, kDaGroupRecordBytes> bytes{};
  EncodeDaGroupRecord(guidGroup, bytes);
  EXPECT_EQ(bytes[4], 2);  // the count of drive numbers
  DaGroupRecord back;
  ASSERT_TRUE(DecodeDaGroupRecord(bytes, back).IsOk());
  EXPECT_EQ(back.groupGuid, guidGroup.groupGuid);
  EXPECT_EQ(back.wideName, guidGroup.wideName);

  DaGroupRecord named;
  named.tableKind = 32;
  named.groupId = "id-1";
  named.narrowName = "data";
  EncodeDaGroupRecord(named, bytes);
  ASSERT_TRUE(DecodeDaGroupRecord(bytes, back).IsOk());
  EXPECT_EQ(back.groupId, "id-1");
  EXPECT_EQ(back.narrowName, "data");
  // These 255 nonzero bytes remove the end of the text stored there, which the decoder must notice
  // instead of reading on into the next field.
  std::memset(bytes.data() + 49, 'z', 255);
  EXPECT_TRUE(DecodeDaGroupRecord(bytes, back).HasError());
}

}  // namespace

namespace {

TEST_F(BackupTest, SnapshotSourcesComeWithTheStoredSnapshotParameters) {
  const std::u16string text = u"provider=system;writers=all";
  const std::u16string copy = text;
  // The property takes the address of a UTF-16 text. The expected value is kept in a separate
  // string, so the comparison does not lean on the buffer that was handed over.
  Set(kVssSnapshotParams, Address(copy.c_str()));
  MarkPartition(rescue_, 1);
  RecordingBuilder builder;
  Commit(builder);
  ASSERT_TRUE(builder.committed);
  const auto sources = builder.Of("source");
  ASSERT_EQ(sources.size(), 1u) << "the image volume gives a snapshot source";
  EXPECT_TRUE(sources[0].hasSnapshotParameters);
  EXPECT_EQ(sources[0].snapshotParameters, text);

  // Without stored parameters the source comes alone.
  Set(kVssSnapshotParams, 0);
  // The first commit dropped the mark, so the partition is marked again. Writing 0 before it
  // removed the stored text, and the source must then come without parameters, not with an empty
  // text.
  MarkPartition(rescue_, 1);
  RecordingBuilder second;
  Commit(second);
  ASSERT_EQ(second.Of("source").size(), 1u);
  EXPECT_FALSE(second.Of("source")[0].hasSnapshotParameters);
}

}  // namespace

namespace {

// Three styles are used because each fills a different member of area. A descriptor is encoded,
// decoded and encoded again, and the two byte images must match.
TEST(BackupRecords, DescriptorsKeepTheirFieldsThroughTheFixedLayout) {
  PartitionDescriptor gpt = MakeEmptyDescriptor();
  gpt.styleFlag = 1;
  gpt.primary = 1;
  gpt.hiddenState = 0x01020304;
  gpt.partitionType = 0x07;
  gpt.letters[8] = 'E';
  gpt.numbers[0] = 3;
  gpt.partitionGuid.fill(0x5A);
  // The size includes the terminating zero unit: 8 units of 2 bytes, 16 bytes in all.
  std::memcpy(gpt.altName, u"Backups", sizeof(u"Backups"));
  gpt.styleWord = kStyleGpt;
  gpt.area.gpt.typeGuid.fill(0xC1);
  gpt.area.gpt.attributes = 0x8000000000000001ull;
  PartitionDescriptor lvm = MakeEmptyDescriptor();
  lvm.styleWord = kStyleLvm;
  std::strcpy(lvm.area.named.groupName, "vg0");
  std::strcpy(lvm.area.named.volumeName, "home");
  PartitionDescriptor guidVolume = MakeEmptyDescriptor();
  guidVolume.styleWord = kStyleGuidVolume;
  guidVolume.area.storedVolumeGuid.fill(0x33);

  for (const PartitionDescriptor* d : {&gpt, &lvm, &guidVolume}) {
    std::array<std::uint8_t, kDaDescriptorBytes> bytes{};
    EncodeDaPartitionDescriptor(*d, bytes);
    PartitionDescriptor back = MakeEmptyDescriptor();
    ASSERT_TRUE(DecodeDaPartitionDescriptor(bytes, back).IsOk());
    std::array<std::uint8_t, kDaDescriptorBytes> again{};
    EncodeDaPartitionDescriptor(back, again);
    EXPECT_EQ(bytes, again);
    EXPECT_EQ(back.styleWord, d->styleWord);
    // Pointers have no meaning in a stored record, so a decoded descriptor must come back with
    // null ones.
    EXPECT_EQ(back.memberTable.members, nullptr);
    EXPECT_EQ(back.paths, nullptr);
  }
  // Little-endian words at their places, whatever the machine.
  std::array<std::uint8_t, kDaDescriptorBytes> bytes{};
  EncodeDaPartitionDescriptor(gpt, bytes);
  EXPECT_EQ(bytes[0], 1);
  // The low byte of 0x01020304 lies at offset 8 and the high byte at 11.
  EXPECT_EQ(bytes[8], 0x04);
  EXPECT_EQ(bytes[11], 0x01);
  EXPECT_EQ(bytes[21], 'E');
  EXPECT_EQ(bytes[52], 'B');
  EXPECT_EQ(bytes[564], kStyleGpt);
  // The attributes take bytes 658 to 665. Bit 0 of the value shows in the first byte and bit 63 as
  // 0x80 in the last, so a swapped order would fail both checks.
  EXPECT_EQ(bytes[658], 0x01);
  EXPECT_EQ(bytes[665], 0x80);
  PartitionDescriptor back = MakeEmptyDescriptor();
  ASSERT_TRUE(DecodeDaPartitionDescriptor(bytes, back).IsOk());
  EXPECT_EQ(back.area.gpt.attributes, gpt.area.gpt.attributes);
  EXPECT_EQ(std::u16string(back.altName), u"Backups");
}

TEST(BackupRecords, DamagedDescriptorsAreRefused) {
  std::array<std::uint8_t, kDaDescriptorBytes> bytes{};
  PartitionDescriptor lvm = MakeEmptyDescriptor();
  // The style has to be LVM here, because the group name damaged below belongs to that style's
  // part of the area.
  lvm.styleWord = kStyleLvm;
  EncodeDaPartitionDescriptor(lvm, bytes);
  auto unterminatedName = bytes;
  // The alternative name fills offsets 52 to 563, 512 bytes or 256 UTF-16 units, and the group
  // name 33 bytes from 568. Filling either completely leaves it without an end.
  std::fill(unterminatedName.begin() + 52, unterminatedName.begin() + 564, 0x41);
  auto unterminatedGroup = bytes;
  std::fill(unterminatedGroup.begin() + 568, unterminatedGroup.begin() + 601, 'g');
  for (const auto* damaged : {&unterminatedName, &unterminatedGroup}) {
    PartitionDescriptor d = MakeEmptyDescriptor();
    EXPECT_EQ(DecodeDaPartitionDescriptor(*damaged, d).GetCode(), 0x2160040u);
  }
  PartitionDescriptor d = MakeEmptyDescriptor();
  // The bytes themselves are undamaged; the length of 879 alone must cause the refusal.
  EXPECT_TRUE(DecodeDaPartitionDescriptor(std::span<const std::uint8_t>(bytes.data(), 879), d).HasError());
}

}  // namespace

namespace {

// The numbers fit together so that the decoder accepts them: 87 blocks of 8 sectors are 696,
// within the 700 sectors of the file system and the 777 of the partition. The damage cases spoil
// one value at a time from here.
resizer::PartitionParametersData SampleParameters() {
  resizer::PartitionParametersData d;
  // A made-up address that is never followed. It is there to show that a pointer of the writing
  // side does not come back from decoding.
  d.disk = reinterpret_cast<Fdisk::SimpleDisk*>(std::uintptr_t{0x1000});
  d.sectorSize = 4096;
  // Five different bytes, so that their order in the record can be checked.
  d.startSector = 0x0102030405ull;
  d.partitionSectors = 777;
  d.kind = resizer::kFSNTFS;
  d.candidateKinds = 0xFFFF;
  d.fsSectors = 700;
  d.sectorsPerBlock = 8;
  d.blockCount = 87;
  d.freeBlocks = 12;
  d.fatCount = 2;
  d.clustersNeededBySize[7] = 99;
  d.shortWord = 0xBEEF;
  d.counters[12] = 0x1122334455667788ull;
  d.hfsWords[9] = 5;
  std::memcpy(d.label, u"Rescue", sizeof(u"Rescue"));
  d.volumeId[15] = 0xAB;
  d.informationValid = 1;
  d.logFileClusters = 64;
  d.backupBootInMiddle = 1;
  return d;
}

TEST(BackupRecords, ParametersKeepTheirFieldsThroughTheFixedLayout) {
  const resizer::PartitionParametersData d = SampleParameters();
  std::array<std::uint8_t, kDaParametersBytes> bytes{};
  EncodeDaPartitionParameters(d, bytes);
  resizer::PartitionParametersData back;
  ASSERT_TRUE(DecodeDaPartitionParameters(bytes, back).IsOk());
  std::array<std::uint8_t, kDaParametersBytes> again{};
  EncodeDaPartitionParameters(back, again);
  EXPECT_EQ(bytes, again);
  EXPECT_EQ(back.disk, nullptr);  // an address of the writer means nothing here
  EXPECT_EQ(back.startSector, d.startSector);
  EXPECT_EQ(back.counters[12], d.counters[12]);
  EXPECT_EQ(back.shortWord, 0xBEEF);
  EXPECT_EQ(std::u16string(back.label), u"Rescue");
  EXPECT_EQ(back.backupBootInMiddle, 1);
  // Little-endian words at their places.
  EXPECT_EQ(bytes[0], 0);
  EXPECT_EQ(bytes[5], 0x10);  // 4096
  EXPECT_EQ(bytes[8], 0x05);
  // The start sector begins at offset 8 with its low byte 0x05, so its fifth byte, 0x01, lies at
  // 12.
  EXPECT_EQ(bytes[12], 0x01);
  EXPECT_EQ(bytes[36], resizer::kFSNTFS);
  EXPECT_EQ(bytes[352], 'R');
}

TEST(BackupRecords, DamagedParametersAreRefused) {
  struct Case {
    const char* name;
    void (*spoil)(resizer::PartitionParametersData&);
  };
  // With 4096-byte sectors, a start of 2^53 gives 2^65 bytes, and 2^50 blocks of 8 sectors also
  // give 2^65. A sector count of 2^64 - 1 already overflows when the start is added. kFSKindCount
  // is tried as a kind that no file system has.
  const Case cases[] = {
      {"no sector size", [](resizer::PartitionParametersData& d) { d.sectorSize = 0; }},
      {"sector size not a power of two", [](resizer::PartitionParametersData& d) { d.sectorSize = 3000; }},
      {"unknown kind", [](resizer::PartitionParametersData& d) { d.kind = resizer::kFSKindCount; }},
      {"extent past 64 bits", [](resizer::PartitionParametersData& d) { d.partitionSectors = ~std::uint64_t{0}; }},
      {"extent's bytes past 64 bits", [](resizer::PartitionParametersData& d) { d.startSector = 1ull << 53; }},
      {"blocks' bytes past 64 bits", [](resizer::PartitionParametersData& d) { d.blockCount = 1ull << 50; }},
  };
  for (const Case& c : cases) {
    resizer::PartitionParametersData d = SampleParameters();
    c.spoil(d);
    std::array<std::uint8_t, kDaParametersBytes> bytes{};
    // The encoder writes the spoiled values as they are, so the refusal has to come from the
    // decoder.
    EncodeDaPartitionParameters(d, bytes);
    resizer::PartitionParametersData out;
    EXPECT_EQ(DecodeDaPartitionParameters(bytes, out).GetCode(), 0x2160040u) << c.name;
  }
  std::array<std::uint8_t, kDaParametersBytes> bytes{};
  EncodeDaPartitionParameters(SampleParameters(), bytes);
  auto unterminated = bytes;
  // The label takes 512 bytes from offset 352. Filled with 0x41 throughout, it has no terminating
  // zero unit.
  std::fill(unterminated.begin() + 352, unterminated.begin() + 864, 0x41);
  resizer::PartitionParametersData out;
  EXPECT_TRUE(DecodeDaPartitionParameters(unterminated, out).HasError());
  EXPECT_TRUE(DecodeDaPartitionParameters(std::span<const std::uint8_t>(bytes.data(), 975), out).HasError());
}

}  // namespace
