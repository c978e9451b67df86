// Emulated computers: a reader object's disks opened as disks of the model,
// edited and committed through the façade like local disks.
#include "core/da_api/emulated_computer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "core/common/checksum.h"
#include "core/da_api/commit.h"
#include "core/da_api/context.h"
#include "core/da_api/da_api.h"
#include "core/da_api/strid.h"
#include "core/da_api/tests/facade_fixture.h"
#include "core/fdisk/holder.h"
#include "core/fdisk/queries.h"
#include "messages/core_da_api.h"
#include "testing/archive_fixture.h"
#include "testing/images.h"
#include "testing/recording_builder.h"
#include "testing/fixture_cache.h"

namespace {

using namespace DaProp;

// A reader whose disks can be taken away, as a reader of a changing source
// would lose them.
class LosingReader : public testkit::CmpEmulatedReader {
 public:
  // Emptying the list tells the computer nothing. Its disks look unchanged until the next
  // RefreshDiskList asks the reader again.
  void LoseAll() { disks_.clear(); }
  void SetName(std::string name) { name_ = std::move(name); }
};

// Gives the tests a 48 MiB MBR image with a FAT volume holding files at sector 2048 and a second
// partition at 34816 that gets no file system. Tests change the image through the façade, then
// read the file directly with testkit, so the façade's own view isn't what confirms the result.
class EmulatedComputerTest : public FacadeTest {
 protected:
  void SetUp() override {
    FacadeTest::SetUp();
    // No local drives: every disk the façade sees comes from the reader.
    Drives("");
    Start();
    image_ = dir_ / "emulated.img";
    // 48 MiB is 98,304 sectors. The partitions take 2048 to 34815 and 34816 to 43007, with no gap
    // between them, so an off-by-one at the border would land in the neighbour.
    testkit::MakeSparseFile(image_, 48 * testkit::kMiB);
    testkit::WriteMbrTable(image_, {{2048, 32768, "e"}, {34816, 8192, "83"}});
    const auto volume = dir_ / "fat.vol";
    // The volume is built in a file of its own, exactly as long as the partition (32768 sectors,
    // 16 MiB), so copying it in at byte 2048 * 512 fills the first partition and touches nothing
    // else.
    testkit::MakeFat(volume, 32768 * 512, "EMU", 16, 2048);
    testkit::AddFatFiles(volume, testkit::SampleFiles(6, 20000, 5));
    testkit::CopyInto(image_, 2048 * 512, volume);
    // Reading the expected files back from the image, with the same helper the tests use later,
    // lets the two maps be compared directly.
    files_ = testkit::ReadAllFiles(image_, 2048);
  }

  // Opens an emulated computer over the image through the façade; the
  // façade owns the reader from then on.
  emulated_computer* OpenOverImage(LosingReader*& reader, const std::string& name = "") {
    auto made = std::make_unique<LosingReader>();
    made->SetName(name);
    // The second path is the state that changes are measured against. Here the image is compared
    // with itself; the snapshot tests pass a saved copy instead.
    made->Add(std::make_shared<testkit::CmpTrackedDisk>(image_, image_, "state-1"));
    // The raw pointer is taken before release() empties the unique_ptr. Callers may use it to
    // steer the reader but must not delete it.
    reader = made.get();
    DaSetProperty(kOpenEmulated, reinterpret_cast<std::uintptr_t>(made.release()));
    // An ASSERT can't be used in a function that returns a value, so a failed open is only
    // recorded here and each caller checks the returned computer for null.
    EXPECT_TRUE(DaGetLastError().IsOk()) << std::hex << DaGetLastError().GetCode();
    return AsEmulatedComputer(DaCurrentComputer(DaCtx()));
  }

  std::filesystem::path image_;
  std::map<std::string, std::string> files_;
};

TEST_F(EmulatedComputerTest, TheReadersDisksAreEditedAndCommittedLikeLocalDisks) {
  LosingReader* reader = nullptr;
  emulated_computer* computer = OpenOverImage(reader);
  ASSERT_NE(computer, nullptr);
  EXPECT_EQ(DaGetProperty(kComputerEmulated), 1u);
  EXPECT_EQ(DaGetProperty(kEmulatedComputerReader), reinterpret_cast<std::uintptr_t>(reader));
  EXPECT_EQ(DaGetProperty(kDisks), 1u);
  auto* disk = dynamic_cast<emulated_disk*>(computer->FirstDisk());
  ASSERT_NE(disk, nullptr);
  EXPECT_EQ(disk->EmulatedName(), "Disk:1");
  EXPECT_EQ(disk->SectorCount(), 48 * testkit::kMiB / 512);

  // The model found both partitions of the image; the second goes.
  ASSERT_NE(SelectStart(2048), 0u);
  // SelectStart gives the id of the partition that starts at the sector; 0 means none was found.
  const std::uint64_t second = SelectStart(34816);
  ASSERT_NE(second, 0u);
  // With kTmp at 0 the delete is journalled into the plan that DaCommitOperations carries out. The
  // id has to be set before kDelete, which acts on the selected partition.
  DaSetProperty(kTmp, 0);
  DaSetProperty(kId, second);
  DaSetProperty(kDelete, 0);
  // This checks the planning step alone; the image is examined only after the commit has reported
  // its own result.
  ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << DaGetLastError().GetCode();
  DaCommitOperations(nullptr);
  ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << DaGetLastError().GetCode();

  // The table on the image changed through the reader's device; the file
  // system beside it did not.
  const testkit::TableDump table = testkit::ReadTable(image_);
  ASSERT_EQ(table.partitions.size(), 1u);
  EXPECT_EQ(table.partitions[0].start, 2048u);
  EXPECT_EQ(testkit::ReadAllFiles(image_, 2048), files_);
  EXPECT_TRUE(testkit::CheckFatAt(image_, 2048, 32768, dir_.path()).ok);
}

TEST_F(EmulatedComputerTest, ADiskTheReaderLosesIsGoneAndTheComputerSaysWhy) {
  LosingReader* reader = nullptr;
  emulated_computer* computer = OpenOverImage(reader);
  ASSERT_NE(computer, nullptr);
  ASSERT_NE(computer->FirstDisk(), nullptr);
  // A clean record before the loss shows that the error found below comes from the refresh.
  EXPECT_TRUE(computer->ErrorRecord().IsOk());
  reader->LoseAll();
  (void)computer->RefreshDiskList(0);
  // The lost disk stays in the computer's list and is flagged as gone, so FirstDisk still returns
  // an object.
  auto* disk = dynamic_cast<emulated_disk*>(computer->FirstDisk());
  ASSERT_NE(disk, nullptr);
  EXPECT_TRUE(disk->IsGone());
  const Common::Error why = computer->ErrorRecord().FindCode(0x1000BD);
  EXPECT_TRUE(why.HasError());
  EXPECT_EQ(why.GetText(), u"Failed to open the emulated disk because failed to obtain its parameters.");
}

TEST_F(EmulatedComputerTest, TransfersWithoutABufferOrADeviceAreRefused) {
  LosingReader* reader = nullptr;
  emulated_computer* computer = OpenOverImage(reader);
  ASSERT_NE(computer, nullptr);
  auto* disk = dynamic_cast<emulated_disk*>(computer->FirstDisk());
  ASSERT_NE(disk, nullptr);
  // The disk has a working device here, so this code is about the null buffer alone, for reads and
  // writes alike.
  EXPECT_EQ(disk->OpInt(Fdisk::kIoRead, 0, nullptr, 1).GetCode(), 0x1000EBu);
  EXPECT_EQ(disk->OpInt(Fdisk::kIoWrite, 0, nullptr, 1).GetCode(), 0x1000EBu);
  std::vector<std::uint8_t> sector(512);
  // The same read with a buffer succeeds, which rules out the sector or the count as the cause of
  // the refusals above.
  ASSERT_TRUE(disk->OpInt(Fdisk::kIoRead, 0, sector.data(), 1).IsOk());
  EXPECT_EQ(sector, testkit::ReadBytes(image_, 0, 512));

  // A disk index the computer never resolved opens nothing.
  bool opened = true;
  // The reader has one disk, so index 7 matches nothing. The flag starts as true, so the false
  // below must have been written by the constructor.
  emulated_disk unknown(computer, 7, opened);
  EXPECT_FALSE(opened);
  EXPECT_EQ(unknown.OpInt(Fdisk::kIoRead, 0, sector.data(), 1).GetCode(), 0x1000ECu);
}

TEST_F(EmulatedComputerTest, VolumesTakeTheirLettersOnceAndANamedVolumeHasItsDigestAsGuid) {
  // The letter mask and the volume identifiers work without a reader, so a bare computer is
  // enough.
  emulated_computer computer(nullptr);
  const std::uint32_t all = computer.SavedFreeLetters();
  EXPECT_EQ(all, 0xFFFFFFFFu);
  EmulatedVolHandler volume(&computer);
  EXPECT_TRUE(volume.VolCreateInt(nullptr, 0, 0, 'E').IsOk());
  // Bit 0 stands for C, so E is bit 2 and the mask falls from 0xFFFFFFFF to 0xFFFFFFFB.
  EXPECT_EQ(computer.SavedFreeLetters(), all & ~(1u << 2));
  EmulatedVolHandler again(&computer);
  // Taking a letter that is already taken succeeds and leaves the mask alone: the bit is cleared,
  // not toggled.
  EXPECT_TRUE(again.VolCreateInt(nullptr, 0, 0, 'E').IsOk());
  EXPECT_EQ(computer.SavedFreeLetters(), all & ~(1u << 2));
  std::uint32_t mask = 0;
  EXPECT_TRUE(computer.SbGetFreeLetters(mask).IsOk());
  EXPECT_EQ(mask, all & ~(1u << 2));

  volume.SetVolumeName("x");
  GuidBytes guid{};
  ASSERT_TRUE(volume.VolGetGuid(guid).IsOk());
  std::uint8_t digest[16];
  Common::ComputeStringMd5("x", digest);
  EXPECT_EQ(0, std::memcmp(guid.data(), digest, 16));
  // Without a name the stored identifier answers.
  GuidBytes stored{};
  // One non-zero byte sets this identifier apart from a blank one, and guid still holds the MD5
  // digest, so equality proves that the call overwrote it.
  stored[0] = 0x42;
  again.SetVolumeGuid(stored);
  ASSERT_TRUE(again.VolGetGuid(guid).IsOk());
  EXPECT_EQ(guid, stored);
}

TEST_F(EmulatedComputerTest, StrIdsNameTheComputerByItsEscapedNameAndTheDiskByItsReaderId) {
  LosingReader* reader = nullptr;
  // Parentheses delimit the name inside an id and % starts an escape, so all three are written as
  // hex codes: ( as %28, ) as %29 and % as %25.
  emulated_computer* computer = OpenOverImage(reader, "a(b)%c");
  ASSERT_NE(computer, nullptr);
  std::unique_ptr<char16_t[]> text(FormatComputerStrId(computer, -1));
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::u16string(text.get()), u"\\comp_emu(a%28b%29%25c)");
  StrIdResolution found;
  EXPECT_EQ(FindComputerByStrId(nullptr, text.get(), found), computer);

  std::unique_ptr<char16_t[]> diskText(FormatDiskStrId(computer->FirstDisk(), false, true));
  ASSERT_NE(diskText, nullptr);
  EXPECT_EQ(std::u16string(diskText.get()), u"\\comp_emu(a%28b%29%25c)\\hd_emu(Disk:1)");
  StrIdResolution foundDisk;
  // The reader's id is matched without regard to case: disk:1 finds the disk that is formatted as
  // Disk:1.
  EXPECT_EQ(FindDiskByStrId(nullptr, u"\\comp_emu(a%28b%29%25c)\\hd_emu(disk:1)", foundDisk), computer->FirstDisk());
  StrIdResolution none;
  EXPECT_EQ(FindComputerByStrId(nullptr, u"\\comp_emu(a(b)%c)", none), nullptr);
}

TEST_F(EmulatedComputerTest, AComputerWithoutReaderCannotBeOpened) {
  DaSetProperty(kOpenEmulated, 0);
  EXPECT_EQ(DaGetLastError().GetCode(), 0x2160013u);
  // Starting at 5 shows that the failing call itself sets the count to 0, so a caller that ignores
  // the error sees no disks.
  std::uint32_t count = 5;
  emulated_computer empty(nullptr);
  EXPECT_EQ(empty.SbGetDiskCnt(count).GetCode(), 0x1000BCu);
  EXPECT_EQ(count, 0u);
}

}  // namespace

namespace {

TEST_F(EmulatedComputerTest, AVolumesSnapshotReadsItsSectorsAndAsksTheReaderWhatChanged) {
  // The reader's disk tracks the image's changes since a saved copy.
  const auto saved = dir_ / "saved.img";
  // The copy must be taken before the noise is written; the differences between the two files are
  // what the reader reports as changed.
  testkit::CopyImage(image_, saved);
  const std::vector<std::uint8_t> noise = testkit::NoiseBytes(2 * 512, 3);
  // Disk sectors 2148 and 2149, which are sectors 100 and 101 of the first volume.
  testkit::WriteBytes(image_, (2048 + 100) * 512, noise.data(), noise.size());
  testkit::WriteBytes(image_, 40000 * 512, noise.data(), 512);  // in the second partition
  auto reader = std::make_unique<LosingReader>();
  reader->Add(std::make_shared<testkit::CmpTrackedDisk>(image_, saved, "state-1"));
  DaSetProperty(kOpenEmulated, reinterpret_cast<std::uintptr_t>(reader.release()));
  emulated_computer* computer = AsEmulatedComputer(DaCurrentComputer(DaCtx()));
  ASSERT_NE(computer, nullptr);
  holder* h = FindHolderById(static_cast<std::uint32_t>(SelectStart(2048)));
  ASSERT_NE(h, nullptr);
  auto* volume = dynamic_cast<EmulatedVolHandler*>(h->VolHandler());
  ASSERT_NE(volume, nullptr);
  ASSERT_TRUE(volume->IsBound());
  ASSERT_TRUE(volume->CanSnapshot());
  std::unique_ptr<Fdisk::SnapshotVolume> snapshot(volume->CreateSnapshotVolume());
  ASSERT_NE(snapshot, nullptr);
  EXPECT_EQ(snapshot->SectorCount(), 32768u);
  std::vector<std::uint8_t> read(2 * 512);
  // The snapshot counts from the start of the volume: its sector 100 is disk sector 2148.
  ASSERT_TRUE(snapshot->IoOp(Fdisk::kIoRead, 100, read.data(), 2).IsOk());
  EXPECT_EQ(read, noise);
  EXPECT_EQ(snapshot->GetTrackingId(), "state-1");
  std::vector<Fdisk::SectorRange> changed;
  ASSERT_TRUE(snapshot->GetChangedSectors("state-1", {0, 32768}, changed).IsOk());
  ASSERT_EQ(changed.size(), 1u);  // the change in the other partition is outside the volume
  // The reader's disk sector 2148 comes back less the volume's start, 2148 - 2048 = 100, and the
  // two neighbouring sectors form one range.
  EXPECT_EQ(changed[0].first, 100u);
  EXPECT_EQ(changed[0].count, 2u);
  // The view is read-only.
  EXPECT_TRUE(snapshot->IoOp(Fdisk::kIoWrite, 0, read.data(), 1).HasError());
}

}  // namespace

namespace {

TEST_F(EmulatedComputerTest, AWholeDisksSnapshotSeesEveryChangeAndAWholeDiskBackupReadsThroughIt) {
  const auto saved = dir_ / "saved.img";
  testkit::CopyImage(image_, saved);
  const std::vector<std::uint8_t> noise = testkit::NoiseBytes(2 * 512, 5);
  testkit::WriteBytes(image_, (2048 + 100) * 512, noise.data(), noise.size());
  testkit::WriteBytes(image_, 40000 * 512, noise.data(), 512);
  auto reader = std::make_unique<LosingReader>();
  reader->Add(std::make_shared<testkit::CmpTrackedDisk>(image_, saved, "state-1"));
  DaSetProperty(kOpenEmulated, reinterpret_cast<std::uintptr_t>(reader.release()));
  emulated_computer* computer = AsEmulatedComputer(DaCurrentComputer(DaCtx()));
  ASSERT_NE(computer, nullptr);
  auto* disk = dynamic_cast<emulated_disk*>(computer->FirstDisk());
  ASSERT_NE(disk, nullptr);
  const std::uint64_t sectors = 48 * testkit::kMiB / 512;

  // The disk's own snapshot spans it from sector 0 and reports changes as
  // disk sectors, in both partitions.
  ASSERT_TRUE(disk->CanSnapshot());
  std::unique_ptr<Fdisk::SnapshotVolume> snapshot(disk->CreateSnapshotVolume());
  ASSERT_NE(snapshot, nullptr);
  EXPECT_EQ(snapshot->SectorCount(), sectors);
  std::vector<std::uint8_t> read(2 * 512);
  ASSERT_TRUE(snapshot->IoOp(Fdisk::kIoRead, 2048 + 100, read.data(), 2).IsOk());
  EXPECT_EQ(read, noise);
  std::vector<Fdisk::SectorRange> changed;
  ASSERT_TRUE(snapshot->GetChangedSectors("state-1", {0, sectors}, changed).IsOk());
  ASSERT_EQ(changed.size(), 2u);
  // The snapshot starts at sector 0, so nothing is subtracted: the change that was sector 100 of
  // the volume is 2148 here.
  EXPECT_EQ(changed[0].first, 2148u);
  EXPECT_EQ(changed[0].count, 2u);
  EXPECT_EQ(changed[1].first, 40000u);
  EXPECT_TRUE(snapshot->IoOp(Fdisk::kIoWrite, 0, read.data(), 1).HasError());

  // A backup of the disk as one region hands the builder the disk as its
  // snapshot source; what the builder reads through it is the disk.
  DaSetProperty(kCurDisk, disk->GetDiskNumber());
  DaSetProperty(kBackupDisk, 4);
  testkit::RecordingBuilder builder;
  // This must be set before the commit, since the builder reads its sources while the commit runs.
  builder.readSources = true;
  DaSetProperty(kAutoCloseArchive, 0);
  // The builder is a local object passed by address and stays owned by the test, unlike the
  // reader, which was released to the façade.
  DaSetProperty(kBackupCommit, reinterpret_cast<std::uintptr_t>(&builder));
  ASSERT_TRUE(DaGetLastError().IsOk()) << std::hex << DaGetLastError().GetCode();
  const std::vector<testkit::BuilderCall> sources = builder.Of("source");
  ASSERT_EQ(sources.size(), 1u);
  // The disk went over as one source, so no partition is announced separately.
  EXPECT_TRUE(builder.Of("partition").empty());
  EXPECT_EQ(sources[0].id, disk->GetDiskNumber());
  EXPECT_EQ(sources[0].start, 0u);
  EXPECT_EQ(sources[0].sectors, sectors);
  EXPECT_EQ(sources[0].wholeCopy, 1);
  EXPECT_EQ(sources[0].snapshotSectors, sectors);
  EXPECT_EQ(sources[0].snapshotTracking, "state-1");
  // Sector 0 holds the partition table and lies in no partition, so matching it shows that the
  // source covers the disk itself.
  EXPECT_EQ(sources[0].snapshotFirstSector, testkit::ReadBytes(image_, 0, 512));

  // A disk the reader lost gives no snapshot.
  disk->MarkGone();
  // The query and the creation must agree: a gone disk answers false and yields null, so callers
  // need to check the pointer.
  EXPECT_FALSE(disk->CanSnapshot());
  EXPECT_EQ(disk->CreateSnapshotVolume(), nullptr);
}

}  // namespace
