// The Windows disk, volume and computer over the disk access library: status
// errors, locks, letters, identities and start-up, with the library's own
// fault hooks.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "core/common/status_error.h"
#include "core/fdisk/disk_w.h"
#include "core/fdisk/engine.h"
#include "core/fdisk/holder.h"
#include "core/fdisk/stddisk.h"
#include "messages/core_fdisk_windows_ids.h"
#include "testing/windows_fixture.h"
#include "core/fdisk/ver2/arch/windows/win_errors.h"
#include "core/fdisk/volume_w.h"
#include "core/platform/system/os_info.h"
#include "core/platform/wmi/wmi.h"

namespace {

// Walks from the outermost record down the cause links, so index 0 is the error a caller sees and
// the last index is the root cause. An empty error gives an empty vector. The pointers are raw and
// point into the error's own chain, so the tests keep the error in a local while they read them.
std::vector<Common::ErrorRecord*> Chain(const Common::Error& e) {
  std::vector<Common::ErrorRecord*> out;
  for (Common::ErrorRecord* r = e.Head(); r; r = r->cause) out.push_back(r);
  return out;
}

// Goes through the record's ops table, so it works for different record kinds. A name the record
// does not know can come back as 0, as the "Blocks" check below shows, so an expected 0 does not
// prove that the field exists.
std::uint64_t Field(const Common::ErrorRecord* r, const char* name) { return r->ops->GetNumberField(r, name); }

// Gives the tests one MBR disk on USB and one GPT disk on SATA, because error codes, GUIDs and
// partition creation differ between the two table styles. The faults are then injected below the
// model, at the library's own functions.
class WindowsPartsTest : public WindowsModelTest {
 protected:
  void SetUp() override {
    WindowsModelTest::SetUp();
    usb_ = dir_ / "usb.img";
    testkit::MakeSparseFile(usb_, 64 * testkit::kMiB);
    // The first partition ends at 2048 + 40960 = 43008, exactly where the second one starts. The
    // first is the FAT volume and the second the NTFS volume that the tests pick by index 0 and 1.
    testkit::WriteMbrTable(usb_, {{2048, 40960, "c"}, {43008, 0, "7"}});
    gpt_ = dir_ / "gpt.img";
    testkit::MakeSparseFile(gpt_, 64 * testkit::kMiB);
    // The partition ends at sector 2048 + 20480 = 22528, so the space behind it stays free. The
    // creation tests rely on this when they place a partition at 30720.
    testkit::WriteGptTable(gpt_, {{2048, 20480, "0700", "first"}});
    // The order of the two lines decides the order of the disks in the model: Usb() takes the
    // first disk and Gpt() the one after it.
    Table("image " + usb_.string() + " bus=usb\nimage " + gpt_.string() + " bus=sata\n");
  }

  disk_w* Usb(LocalComputerWithWindowsImpl* c) { return dynamic_cast<disk_w*>(c->FirstDisk()); }
  disk_w* Gpt(LocalComputerWithWindowsImpl* c) { return dynamic_cast<disk_w*>(c->FirstDisk()->NextDisk()); }
  // Gives null both for a holder without a volume and for a handler of another class, since
  // dynamic_cast passes a null pointer through.
  win_vol_handler* VolumeOf(holder* h) { return dynamic_cast<win_vol_handler*>(h->VolHandler()); }

  std::filesystem::path usb_, gpt_;
};

// ---------------------------------------------------------------- status errors

TEST_F(WindowsPartsTest, FailedDriveReadsCarryTheLibraryStatusAsCause) {
  LocalComputerWithWindowsImpl* computer = Load();
  ASSERT_NE(computer, nullptr);
  disk_w* disk = Usb(computer);
  std::vector<std::uint8_t> sector(512);
  // One forced library status and the shape of the error chain it must lead to.
  struct Case {
    drvgate::Status status;
    bool statusRecord;  // a record with id 9 and field "code"
    bool osCause;       // the status record has the Windows code as its cause
  };
  // 5 is a plain Windows code, and 0x80070017 is an HRESULT that wraps one (0x17 = 23), so both
  // have a system error to name as cause. 0x80042316 belongs to another facility and ends the
  // chain at the status record. The bare 23 takes the CRC path, although the wrapped 23 does not.
  const Case cases[] = {{5, true, true}, {0x80042316, true, false}, {0x80070017, true, true}, {23, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // The count of 1 lets the fault hit a single library call, so it is used up before the next
    // case sets its own status.
    drvgate::test::ForceStatus("sbReadDrive", c.status, 1);
    const Common::Error error = disk->OpInt(Fdisk::kIoRead, 0, sector.data(), 1);
    const auto chain = Chain(error);
    // Must stop the test here, because chain[1] is read below without a further check.
    ASSERT_GE(chain.size(), 2u);
    EXPECT_EQ(chain[0]->messageId, 0x1000D7u);
    EXPECT_EQ(error.GetText(), u"Failed to read the snapshot manager drive.");
    if (c.statusRecord) {
      EXPECT_EQ(chain[1]->messageId, Common::kStatusMessageId);
      EXPECT_EQ(Field(chain[1], "code"), c.status);
      // Three records are the failed read, the status record and the Windows error; without a
      // system error the chain ends after two.
      EXPECT_EQ(chain.size(), c.osCause ? 3u : 2u);
    } else {
      // CRC error: the text record takes the status record's place.
      EXPECT_EQ(chain[1]->messageId, 0x100155u);
      EXPECT_EQ(chain[1]->GetText(), u"CRC error.");
      EXPECT_EQ(chain.size(), 2u);
      EXPECT_TRUE(error.FindCode(Common::kStatusMessageId).IsEmpty());
    }
  }
  // A bad sector of the library gives the same CRC chain.
  drvgate::test::SetBadSectors(usb_.string(), {7});
  const Common::Error bad = disk->OpInt(Fdisk::kIoRead, 7, sector.data(), 1);
  ASSERT_FALSE(bad.FindCode(0x100155).IsEmpty());
}

// Needs no disks, so it runs without the fixture. The count is 2^32 + 5 = 4294967301; a field cut
// to 32 bits would answer 5 and fail the check.
TEST(WindowsErrors, BlockCountRecordAnswersItsCount) {
  const Common::Error error =
      Fdisk::MakeBlockCountError(CORVANE_HERE, Msg::Id::WinBlockBitmapTooLarge, u"Bitmap too large.", (1ull << 32) + 5);
  ASSERT_FALSE(error.IsEmpty());
  const Common::ErrorRecord* r = error.Head();
  EXPECT_EQ(Field(r, "blocks"), (1ull << 32) + 5);
  // Field names are case-sensitive, and an unknown name gives 0 instead of an error.
  EXPECT_EQ(Field(r, "Blocks"), 0u);
  EXPECT_STREQ(r->ops->GetFieldNames(r), "blocks,$module");
  EXPECT_EQ(error.GetText(), u"Bitmap too large.");
  // Adding a cause to a copy of the error must keep the extra number of the head record, not just
  // its id and text.
  const Common::Error copy = Common::Error(error).AddError(Common::Error(CORVANE_HERE, 1, u"cause"));
  EXPECT_EQ(Field(copy.Head(), "blocks"), (1ull << 32) + 5);
  // Message id 0 means no error, so the result is empty whatever text and count are given.
  EXPECT_TRUE(Fdisk::MakeBlockCountError(CORVANE_HERE, 0, u"x", 1).IsEmpty());
}

// ---------------------------------------------------------------- disks

TEST_F(WindowsPartsTest, DiskOperationsWithoutHandleNeverReachTheLibrary) {
  LocalComputerWithWindowsImpl* computer = Load();
  disk_w* disk = Usb(computer);
  std::vector<std::uint8_t> sector(512);
  // The drive is still open here, so these codes come from the argument checks: a missing buffer
  // has one code for reading and another for writing, and an unknown operation has a third.
  EXPECT_EQ(disk->OpInt(Fdisk::kIoRead, 0, nullptr, 1).GetCode(), 0x1000D5u);
  EXPECT_EQ(disk->OpInt(Fdisk::kIoWrite, 0, nullptr, 1).GetCode(), 0x1000D8u);
  EXPECT_EQ(disk->OpInt(9, 0, sector.data(), 1).GetCode(), 0x1000DBu);
  EXPECT_TRUE(disk->Close().IsOk());
  EXPECT_TRUE(disk->Close().IsOk());  // the second close does nothing
  // Closing also drops the library's number of the drive, so id 0 marks a disk without a handle.
  EXPECT_EQ(disk->GetId(), 0u);
  // Without a count the fault stays in force. A read that got through would come back as 0x1000D7,
  // the code of a failed library read, so 0x1000D6 below shows that the missing handle was noticed
  // first.
  drvgate::test::ForceStatus("sbReadDrive", 5);  // would fail any library read
  EXPECT_EQ(disk->OpInt(Fdisk::kIoRead, 0, sector.data(), 1).GetCode(), 0x1000D6u);
  EXPECT_EQ(disk->OpInt(Fdisk::kIoWrite, 0, sector.data(), 1).GetCode(), 0x1000D9u);
  // 0x1000DC stands for the missing handle; an invalidation that the library itself refuses gives
  // 0x1000DD, as the next test shows.
  EXPECT_EQ(disk->OpInt(Fdisk::kIoInvalidate, 0, nullptr, 0).GetCode(), 0x1000DCu);
}

TEST_F(WindowsPartsTest, DiskLockLettersAndOnlineStateReportLibraryFailures) {
  LocalComputerWithWindowsImpl* computer = Load();
  disk_w* disk = Usb(computer);
  // A lock held elsewhere: the owner is asked; when that fails there is no owner text.
  drvgate::test::ForceStatus("sbLockDrive", drvgate::kLockViolation, 1);
  // Two faults are armed in advance, because a single LockDrive call runs into both: first the
  // refused lock, then the question for its owner. The failed second step must not replace the
  // lock error.
  drvgate::test::ForceStatus("sbGetLockDriveOwner", drvgate::kInvalidFunction, 1);
  Common::Error error = disk->LockDrive(u"test", false);
  EXPECT_EQ(error.GetCode(), 0x100003u);
  EXPECT_TRUE(disk->LockOwner().empty());
  // The real lock and unlock go through.
  ASSERT_TRUE(disk->LockDrive(u"test", false).IsOk());
  EXPECT_TRUE(disk->UnlockDrive().IsOk());

  drvgate::test::ForceStatus("sbMakeDriveOffline", drvgate::kAccessDenied, 1);
  error = disk->SetOnlineState(false);
  EXPECT_EQ(error.GetCode(), 0x10C465u);
  EXPECT_EQ(error.GetText(), u"Cannot make disk online.");

  std::uint8_t pending = 0;
  // A letter that takes effect later counts as success, and the pending output is the sole sign of
  // it. Callers have to look at it even when the result is OK.
  drvgate::test::ForceStatus("sbSetVolumeLetterEx", drvgate::kLetterPending, 1);
  EXPECT_TRUE(disk->VolSetLetter(2048, 40960, 'K', pending).IsOk());
  EXPECT_EQ(pending, 1);
  // Reset so that the 1 checked below must come from the next call: a letter that already exists
  // is an error, yet it sets pending as well.
  pending = 0;
  drvgate::test::ForceStatus("sbSetVolumeLetterEx", drvgate::kAlreadyExists, 1);
  EXPECT_EQ(disk->VolSetLetter(2048, 40960, 'K', pending).GetCode(), 0x100010u);
  EXPECT_EQ(pending, 1);

  // A failed invalidation marks a pending change of the computer.
  computer->ClearPendingChange();
  drvgate::test::ForceStatus("sbInvalidateDrive", drvgate::kAccessDenied, 1);
  EXPECT_EQ(disk->OpInt(Fdisk::kIoInvalidate, 0, nullptr, 0).GetCode(), 0x1000DDu);
  EXPECT_TRUE(computer->PendingChange());
}

TEST_F(WindowsPartsTest, InvalidateInAutopartModeNeverCallsTheLibrary) {
  // Option bit 0x4 switches autopart mode on, which the next line confirms before the test relies
  // on it.
  LocalComputerWithWindowsImpl* computer = Load(0x4);
  ASSERT_TRUE(AutopartMode());
  // The fault has no count, so an invalidation that reached the library would fail. The OK result
  // therefore shows that the call was skipped.
  drvgate::test::ForceStatus("sbInvalidateDrive", drvgate::kAccessDenied);
  EXPECT_TRUE(Usb(computer)->OpInt(Fdisk::kIoInvalidate, 0, nullptr, 0).IsOk());
}

TEST_F(WindowsPartsTest, InitializingADriveWritesAnEmptyTableOfTheStyle) {
  LocalComputerWithWindowsImpl* computer = Load();
  // The argument picks the table style: 8 writes GPT and 2 writes MBR, which sfdisk calls "dos".
  // The second call runs on a disk that already holds a GPT, so it also shows one style replacing
  // the other. The results are read back from the image, not from the model.
  ASSERT_TRUE(Usb(computer)->InitializeInt(8).IsOk());
  const testkit::TableDump gpt = testkit::ReadTable(usb_);
  EXPECT_EQ(gpt.label, "gpt");
  EXPECT_TRUE(gpt.partitions.empty());
  ASSERT_TRUE(Usb(computer)->InitializeInt(2).IsOk());
  EXPECT_EQ(testkit::ReadTable(usb_).label, "dos");
  EXPECT_TRUE(Usb(computer)->InitializeInt(0).IsOk());  // nothing to do
  EXPECT_EQ(testkit::ReadTable(usb_).label, "dos");
}

// ---------------------------------------------------------------- volumes

TEST_F(WindowsPartsTest, VolumeLockFailsWhileFilesAreOpenOnIt) {
  LocalComputerWithWindowsImpl* computer = Load();
  holder* fat = Partitions(Usb(computer))[0];
  win_vol_handler* volume = VolumeOf(fat);
  ASSERT_NE(volume, nullptr);
  // The open files are tied to the image and the first sector of the partition, so they block this
  // volume and not its neighbour on the same disk.
  drvgate::test::SetOpenFiles(usb_.string(), fat->FirstSector(), {u"/media/PX/boot.cfg", u"/media/PX/log.txt"});

  Common::Error error = volume->VolLockFull();
  EXPECT_EQ(error.GetCode(), 0x100031u);
  // Unlike the locked BitLocker case further down, the lock error keeps the library's status in
  // its chain.
  EXPECT_FALSE(error.FindCode(Common::kStatusMessageId).IsEmpty());
  std::u16string files;
  ASSERT_TRUE(volume->VolGetOpenFiles(files).IsOk());
  EXPECT_NE(files.find(u"/media/PX/boot.cfg"), std::u16string::npos);
  EXPECT_NE(files.find(u"/media/PX/log.txt"), std::u16string::npos);
  // The interactive lock, with nobody to ask, gives up.
  EXPECT_TRUE(volume->SmartLock(1, fat->GetId(), true).HasError());

  // An empty list removes the open files again. The same handler can then be locked, so the
  // earlier failure left nothing behind in it.
  drvgate::test::SetOpenFiles(usb_.string(), fat->FirstSector(), {});
  ASSERT_TRUE(volume->VolGetOpenFiles(files).IsOk());
  EXPECT_TRUE(files.empty());
  EXPECT_TRUE(volume->VolLockFull().IsOk());
  EXPECT_TRUE(volume->VolUnlock().IsOk());
}

TEST_F(WindowsPartsTest, VolumeReadsWritesAndFailures) {
  LocalComputerWithWindowsImpl* computer = Load();
  holder* ntfs = Partitions(Usb(computer))[1];
  win_vol_handler* volume = VolumeOf(ntfs);
  std::vector<std::uint8_t> data(1024, 0x5A);
  // Sector numbers are relative to the volume. Sector 3 of the partition at 43008 is sector 43011
  // of the disk, or byte 22021632 of the image, where the next line looks for the two sectors.
  ASSERT_TRUE(volume->OpInt(Fdisk::kIoWrite, 3, data.data(), 2).IsOk());
  EXPECT_EQ(testkit::ReadBytes(usb_, (ntfs->FirstSector() + 3) * 512, 1024), data);
  // A fresh zeroed buffer, so that a read which did nothing could not pass the comparison.
  std::vector<std::uint8_t> back(1024);
  ASSERT_TRUE(volume->OpInt(Fdisk::kIoRead, 3, back.data(), 2).IsOk());
  EXPECT_EQ(back, data);
  std::uint64_t writes = 0;
  ASSERT_TRUE(volume->VolGetWriteCounter(writes).IsOk());
  // A lower bound is enough, since the counter may also include writes other than the one made
  // here.
  EXPECT_GE(writes, 1u);

  // Invalidation is an operation of the disk; the volume refuses it with its own code, with no
  // fault needed.
  EXPECT_EQ(volume->OpInt(Fdisk::kIoInvalidate, 0, nullptr, 0).GetCode(), 0x1000D4u);
  // A locked BitLocker volume is reported alone, without the status.
  for (drvgate::Status s : {drvgate::kBitLockerLocked, drvgate::Status{0x80310017}}) {
    // The locked state can arrive under two status values, and both must lead to the same single
    // record. Callers can then recognise it by the head code alone.
    drvgate::test::ForceStatus("sbReadVolume", s, 1);
    const Common::Error error = volume->OpInt(Fdisk::kIoRead, 0, back.data(), 1);
    EXPECT_EQ(error.GetCode(), 0x100166u);
    EXPECT_EQ(Chain(error).size(), 1u);
  }
  // The contrast to the loop above: an ordinary read fault gets the general code for a failed
  // volume read.
  drvgate::test::ForceStatus("sbReadVolume", drvgate::kReadFault, 1);
  EXPECT_EQ(volume->OpInt(Fdisk::kIoRead, 0, back.data(), 1).GetCode(), 0x1000D0u);

  // Letters: a pending assignment succeeds and says so.
  std::uint8_t pending = 0;
  drvgate::test::ForceStatus("sbSetVolumeLetter", drvgate::kLetterPending, 1);
  EXPECT_TRUE(volume->VolSetLetter('Q', pending).IsOk());
  EXPECT_EQ(pending, 1);
  // The fault is used up, so this request reaches the library. The letter is then checked through
  // the query and at the start of the display name.
  ASSERT_TRUE(volume->VolSetLetter('Q', pending).IsOk());
  std::uint8_t letter = 0;
  ASSERT_TRUE(volume->VolGetLetter(letter).IsOk());
  EXPECT_EQ(letter, 'Q');
  EXPECT_EQ(volume->GetDisplayName().substr(0, 2), u"Q:");
}

// Compares the GUID in text form, so it also covers the order in which GuidText turns the bytes
// into digits. The model's answer comes from the library, the expected one from the table in the
// image.
TEST_F(WindowsPartsTest, GptVolumeGuidIsThePartitionGuidThatSgdiskWrote) {
  LocalComputerWithWindowsImpl* computer = Load();
  holder* part = Partitions(Gpt(computer))[0];
  win_vol_handler* volume = VolumeOf(part);
  GuidBytes guid{};
  ASSERT_TRUE(volume->VolGetGuid(guid).IsOk());
  EXPECT_EQ(GuidText(guid), testkit::ReadTable(gpt_).partitions[0].uuid);
  std::vector<HolderLocation> locations;
  std::uint32_t kind = 0;
  ASSERT_TRUE(volume->VolGetLocations(locations, kind).IsOk());
  // The same number that InitializeInt takes for a GPT disk.
  EXPECT_EQ(kind, 8u);
  ASSERT_EQ(locations.size(), 1u);
  EXPECT_EQ(locations[0].firstSector, 2048u);
  EXPECT_EQ(locations[0].sectorCount, 20480u);
}

TEST_F(WindowsPartsTest, ShortUniqueIdGivesNoGuidOnceAndZeroAfterwards) {
  LocalComputerWithWindowsImpl* computer = Load();
  // An MBR volume's unique id is the disk signature and the offset: 12 bytes.
  vol_handler* opened = nullptr;
  // Opens a second handler for the volume instead of using the holder's, because the answer
  // depends on whether that handler has been asked before.
  ASSERT_TRUE(computer->SbOpenVolume(VolumeOf(Partitions(Usb(computer))[0])->GetId(), opened).IsOk());
  ASSERT_NE(opened, nullptr);
  // SbOpenVolume hands over a reference; the deleter gives it back when the test ends.
  std::unique_ptr<vol_handler, void (*)(vol_handler*)> volume(opened, [](vol_handler* v) { v->ReleaseRef(); });
  GuidBytes guid{};
  // Twelve bytes cannot fill a 16-byte GUID, so the first query fails and leaves zeros. The second
  // one succeeds with the same zeros, so an OK result does not prove that there is a real GUID:
  // callers must check for zero too.
  EXPECT_EQ(volume->VolGetGuid(guid).GetCode(), 0x1000C4u);
  EXPECT_EQ(guid, GuidBytes{});
  EXPECT_TRUE(volume->VolGetGuid(guid).IsOk());
  EXPECT_EQ(guid, GuidBytes{});
}

TEST_F(WindowsPartsTest, QueriesOfAVolumeNotCreatedYetFailAndChangesSucceed) {
  LocalComputerWithWindowsImpl* computer = Load();
  // The handler exists but has neither a handle nor a partition behind it. Queries have nothing to
  // answer and fail, each with a code of its own, while locking, unmounting, deleting and setting
  // a letter have nothing to do and report success.
  vol_handler* fresh = computer->CreateVolumeHandler();
  ASSERT_NE(fresh, nullptr);
  auto* volume = dynamic_cast<win_vol_handler*>(fresh);
  std::uint32_t flags = 0;
  std::uint8_t letter = 0, pending = 0;
  std::u16string text;
  GuidBytes guid{};
  std::uint64_t counter = 0;
  EXPECT_EQ(volume->VolGetFlags(flags).GetCode(), 0x1000C0u);
  EXPECT_EQ(volume->VolGetLetter(letter).GetCode(), 0x10008Cu);
  EXPECT_EQ(volume->VolGetPath(text).GetCode(), 0x1000C9u);
  EXPECT_EQ(volume->VolGetOpenFiles(text).GetCode(), 0x100036u);
  EXPECT_EQ(volume->VolGetWriteCounter(counter).GetCode(), 0x100039u);
  EXPECT_EQ(volume->VolGetGuid(guid).GetCode(), 0x1000C2u);
  EXPECT_TRUE(volume->VolLockFull().IsOk());
  EXPECT_TRUE(volume->VolLockFast().IsOk());
  EXPECT_TRUE(volume->VolUnlock().IsOk());
  EXPECT_TRUE(volume->VolUmount().IsOk());
  EXPECT_TRUE(volume->VolDelete().IsOk());
  EXPECT_TRUE(volume->VolSetLetter('X', pending).IsOk());
  // Success without a handle must not claim that a letter is on its way.
  EXPECT_EQ(pending, 0);
  EXPECT_FALSE(volume->CanSnapshot());
  // Creating is the exception among the changes: without a disk it is refused.
  EXPECT_EQ(volume->VolCreateInt(nullptr, 0, 1, 0).GetCode(), 0x100024u);
  fresh->ReleaseRef();
}

TEST_F(WindowsPartsTest, CreatedGptVolumeTakesTheFirst36CharactersOfItsName) {
  LocalComputerWithWindowsImpl* computer = Load();
  auto* volume = dynamic_cast<win_vol_handler*>(computer->CreateVolumeHandler());
  VolumeCreateRecord record;
  // Lies behind the existing partition, which ends at sector 22528, so the new one becomes the
  // second entry of the table.
  record.firstSector = 30720;
  record.sectorCount = 8192;
  // 26 letters and 10 digits make the 36 characters that a GPT entry has room for; the final
  // "abcd" is what gets cut.
  record.name = u"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcd";  // 40 characters
  ASSERT_TRUE(volume->VolCreateExInt(Gpt(computer), 0, record).IsOk());
  EXPECT_NE(volume->Handle(), 0u);
  EXPECT_NE(volume->GetId(), 0u);
  const testkit::TableDump dump = testkit::ReadTable(gpt_);
  // The size is asserted before entry 1 is read, and the dump comes from the image, so it shows
  // what the library wrote to the disk.
  ASSERT_EQ(dump.partitions.size(), 2u);
  EXPECT_EQ(dump.partitions[1].start, 30720u);
  EXPECT_EQ(dump.partitions[1].size, 8192u);
  EXPECT_EQ(dump.partitions[1].name, "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789");
  EXPECT_TRUE(testkit::VerifyGpt(gpt_).ok);
  // Deleting it removes the partition and leaves the handler without handle.
  ASSERT_TRUE(volume->VolDelete().IsOk());
  EXPECT_EQ(volume->Handle(), 0u);
  EXPECT_EQ(volume->GetId(), 0u);
  EXPECT_EQ(testkit::ReadTable(gpt_).partitions.size(), 1u);
  volume->ReleaseRef();
}

// A handle of 0 does not by itself mean that a volume was not created: in this mode Created() and
// the id say so, while Handle() stays 0.
TEST_F(WindowsPartsTest, VolumeCreatedInAutopartModeKeepsItsIndexButNoHandle) {
  LocalComputerWithWindowsImpl* computer = Load(0x4);
  auto* volume = dynamic_cast<win_vol_handler*>(computer->CreateVolumeHandler());
  ASSERT_TRUE(volume->VolCreateInt(Gpt(computer), 30720, 8192, 0).IsOk());
  EXPECT_EQ(volume->Handle(), 0u);
  EXPECT_NE(volume->GetId(), 0u);
  EXPECT_TRUE(volume->Created());
  volume->ReleaseRef();
}

// ---------------------------------------------------------------- computer

TEST_F(WindowsPartsTest, EmulationModeWithoutMatchingOptionsStopsTheStartUp) {
  // The status has to be set before the computer is made, because start-up reads it.
  // GetLocalComputer is called directly here, since this start-up is meant to fail.
  drvgate::test::SetInitStatus(drvgate::kInitStatusEmulation, 0);
  auto* computer = dynamic_cast<LocalComputerWithWindowsImpl*>(GetLocalComputer(0));
  ASSERT_NE(computer, nullptr);
  EXPECT_EQ(computer->ErrorRecord().GetCode(), 0x100006u);
  // Start-up stops once the library is ready and before disks are read, so the computer object
  // exists with an error stored in it and an empty disk list.
  EXPECT_EQ(computer->StateWord(), kWinStateLibraryReady);
  EXPECT_EQ(computer->FirstDisk(), nullptr);
  std::uint32_t count = 0;
  // A refresh of a computer that stopped early reports no changes instead of failing.
  EXPECT_EQ(RefreshDisks(computer, 0), 0u);
  EXPECT_TRUE(computer->SbGetDiskCnt(count).IsOk());  // the library itself runs
}

TEST_F(WindowsPartsTest, EmulationModeIsAcceptedWhenAsked) {
  drvgate::test::SetInitStatus(drvgate::kInitStatusEmulation | drvgate::kInitStatusPendingChange, 0);
  // Option 0x1 accepts emulation, so the same status no longer stops the start-up. The second bit
  // of the status is carried over as the computer's pending change.
  LocalComputerWithWindowsImpl* computer = Load(0x1);
  EXPECT_TRUE(computer->ErrorRecord().IsEmpty());
  EXPECT_EQ(computer->StateWord(), kWinStateNotifying);
  EXPECT_TRUE(computer->PendingChange());
  EXPECT_NE(computer->FirstDisk(), nullptr);
}

TEST_F(WindowsPartsTest, AutopartSwitchedOnLaterKeepsTheFirstCallsOptionBit) {
  LocalComputerWithWindowsImpl* computer = Load(0);
  EXPECT_FALSE(AutopartMode());
  // This bit is set by a first call without autopart and must survive the later switch, so it
  // tells how the computer was started, not the present mode. AutopartMode() tells the mode.
  EXPECT_NE(computer->Options() & 0x20000, 0u);
  EXPECT_EQ(OfflineDriveMask(), 0x80u);
  ASSERT_TRUE(computer->RefreshStartupFlags(0x4 | 0x2).IsOk());
  EXPECT_TRUE(AutopartMode());
  EXPECT_NE(computer->Options() & 0x20000, 0u);
  // The mask follows the current flags: it drops from 0x80 to 0 with the switch, in contrast to
  // the option bit above.
  EXPECT_EQ(OfflineDriveMask(), 0u);
  drvgate::test::ForceStatus("sbSetGlobalFlags", drvgate::kAccessDenied, 1);
  EXPECT_EQ(computer->RefreshStartupFlags(0x4).GetCode(), 0x100007u);
  EXPECT_TRUE(computer->ErrorRecord().IsEmpty());  // past start-up: not stored
}

TEST_F(WindowsPartsTest, LibraryEventsBecomeChangeRecordsOfTheComputer) {
  LocalComputerWithWindowsImpl* computer = Load();
  // Counts under the engine lock, because the library's thread may add records to the list while
  // it is being walked.
  auto countChanges = [&] {
    std::size_t n = 0;
    FdiskEngineLockEnter();
    for (ChangeRecord* r = computer->FirstChange(); r; r = r->next) ++n;
    FdiskEngineLockLeave();
    return n;
  };
  const std::size_t before = countChanges();
  drvgate::EventRecord event;
  event.size = 12;  // another size
  event.code = drvgate::kEventDriveChanged;
  event.number = 1;
  SbEventCallback(&event);
  SbEventCallback(nullptr);
  // Puts the default size back, so that the next event is turned down for its code and not for its
  // size.
  event = drvgate::EventRecord{};
  event.code = 32;
  SbEventCallback(&event);
  event.code = drvgate::kEventDriveRangeChanged;
  event.number = 2;  // not the range form
  event.drive = 1;
  event.sectorCount = 5;
  SbEventCallback(&event);
  // Four calls were made, with a wrong size, a null pointer, an unknown code and a range event of
  // the wrong form. None may leave a record or set the event word.
  EXPECT_EQ(countChanges(), before);
  EXPECT_EQ(computer->EventWord(), 0u);

  // Keeps the code, drive 1 and the count of 5 from the refused event. With number 1 the range
  // form is valid, and exactly one record appears.
  event.number = 1;
  event.firstSector = 100;
  SbEventCallback(&event);
  ASSERT_EQ(countChanges(), before + 1);

  // At state 4 the computer's own notifications go round through the library.
  ASSERT_EQ(computer->StateWord(), kWinStateNotifying);
  // The call returns before the record exists: the notice comes back on the library's thread, so
  // the loop below polls for it and takes the lock anew for each look.
  ASSERT_TRUE(computer->SbNotifyVolume(7).IsOk());
  bool seen = false;
  // 10 ms apart for up to a minute: a loaded machine may hold the library's thread back.
  for (int i = 0; i < 6000 && !seen; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    FdiskEngineLockEnter();
    for (ChangeRecord* r = computer->FirstChange(); r; r = r->next) seen |= r->volumeId == 7;
    FdiskEngineLockLeave();
  }
  EXPECT_TRUE(seen);
  drvgate::test::ForceStatus("sbNotify", drvgate::kNotReady, 1);
  EXPECT_EQ(computer->SbNotifyDisks().GetCode(), 0x10000Au);
}

TEST_F(WindowsPartsTest, OpenVolumeStatuses) {
  LocalComputerWithWindowsImpl* computer = Load();
  vol_handler* volume = nullptr;
  // A missing volume is an ordinary answer, OK with a null pointer, so callers that walk the
  // volume numbers can skip gaps. Other statuses, such as the denied access below, are errors.
  drvgate::test::ForceStatus("sbOpenVolume", drvgate::kNoSuchVolume, 1);
  EXPECT_TRUE(computer->SbOpenVolume(1, volume).IsOk());
  EXPECT_EQ(volume, nullptr);
  drvgate::test::ForceStatus("sbOpenVolume", drvgate::kAccessDenied, 1);
  const Common::Error error = computer->SbOpenVolume(1, volume);
  EXPECT_EQ(error.GetCode(), 0x100022u);
  EXPECT_FALSE(error.FindCode(Common::kStatusMessageId).IsEmpty());
  drvgate::test::ForceStatus("sbGetDrives", drvgate::kNotReady, 1);
  // Starts at 7 so that the 0 checked afterwards shows that the failed call cleared the output.
  std::uint32_t count = 7;
  EXPECT_EQ(computer->SbGetDiskCnt(count).GetCode(), 0x100008u);
  EXPECT_EQ(count, 0u);
  std::uint32_t index = 0;
  EXPECT_TRUE(computer->SbGetVolIndexByDir(u"D:\\", index).IsOk());
  // The first USB volume received the letter D, so its root directory must lead to the same index
  // that the model keeps as the volume's id.
  EXPECT_EQ(index, VolumeOf(Partitions(Usb(computer))[0])->GetId());
}

TEST_F(WindowsPartsTest, AwaitAttachesTheVolumeOfANewPartition) {
  LocalComputerWithWindowsImpl* computer = Load();
  // The GPT disk gets a partition through the library, as a holder would make it.
  auto* made = dynamic_cast<win_vol_handler*>(computer->CreateVolumeHandler());
  ASSERT_TRUE(made->VolCreateInt(Gpt(computer), 30720, 8192, 0).IsOk());
  // Gives up the handler but not the partition, which is on the disk by now and which the model
  // has yet to find.
  made->ReleaseRef();
  FdiskEngineLockEnter();
  // Marks the disk as changed by hand, under the engine lock, so the refresh that follows reads it
  // again without waiting for the library's own event.
  computer->OnDiskChanged(Gpt(computer)->GetId());
  FdiskEngineLockLeave();
  RefreshDisks(computer, 0);
  std::vector<holder*> parts = Partitions(Gpt(computer));
  ASSERT_EQ(parts.size(), 2u);
  // Takes away the volume that the refresh may already have attached, so that the one found at the
  // end must come from Await.
  parts[1]->SetVolHandler(nullptr);
  // The local computer's easy-volume disks are the ones that can wait.
  auto* easy = dynamic_cast<win_disk_easy_vol*>(FindOrAddEasyVolumeDisk(computer, "waiting", 16));
  ASSERT_NE(easy, nullptr);
  ASSERT_TRUE(easy->Await(parts[1]).IsOk());
  ASSERT_NE(parts[1]->VolHandler(), nullptr);
  EXPECT_NE(parts[1]->VolHandler()->GetId(), 0u);
}

TEST_F(WindowsPartsTest, SystemRestoreOfAVolumeGoesByItsPath) {
  namespace W = Platform::Wmi;
  // The repository is shared by the whole process, so it is emptied here and again at the end;
  // otherwise the classes and the call log would leak between tests.
  W::Repository::Reset();
  testkit::ScopedEnv registry("CORVANE_REGISTRY", (dir_ / "registry.reg").string());
  LocalComputerWithWindowsImpl* computer = Load();
  win_vol_handler* volume = VolumeOf(Partitions(Usb(computer))[0]);
  std::u16string path;
  ASSERT_TRUE(volume->VolGetPath(path).IsOk());
  ASSERT_FALSE(path.empty());

  // A volume not created yet has no path: nothing is asked.
  vol_handler* fresh = computer->CreateVolumeHandler();
  // 9 is neither of the two valid answers, so the 0 below must have been written by the call, even
  // though it returned false.
  std::uint8_t on = 9;
  EXPECT_FALSE(fresh->EnableSystemRestore(true));
  EXPECT_FALSE(fresh->IsSystemRestoreEnabled(on));
  EXPECT_EQ(on, 0);
  fresh->ReleaseRef();
  EXPECT_TRUE(W::Repository::Log().empty());

  // Without the service the switch fails; with it, the volume's path is the drive.
  EXPECT_FALSE(volume->EnableSystemRestore(false));
  W::Repository::AddNamespace(u"ROOT\\default")
      ->AddClass(u"SystemRestore", {{u"Disable", true, {u"Drive"},
                                     [](W::ClassObject*, const W::ClassObject*, W::Ptr<W::ClassObject>& out) {
                                       // The method answers with a non-zero ReturnValue, and
                                       // switching off still counts as done.
                                       out = W::Namespace::Output({{u"ReturnValue", W::Variant::I4(1058)}});
                                       return W::kSOk;
                                     }}});
  EXPECT_TRUE(volume->EnableSystemRestore(false));
  auto calls = W::Repository::LogOf(W::Call::ExecMethod);
  ASSERT_FALSE(calls.empty());
  // The last method call must carry the volume's path, not its letter, as the value of its first
  // parameter.
  EXPECT_EQ(calls.back().values.at(0).second.bstr, path);

  // Vista and later: the volume list of the registry.
  std::string value;
  // Narrowing is enough because a volume path consists of ASCII characters.
  for (char16_t c : path) value += static_cast<char>(c);
  testkit::WriteFile(dir_ / "registry.reg",
                     "Windows Registry Editor Version 5.00\n\n"
                     "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\SPP\\Clients]\n"
                     "\"{09F7EDC5-294E-4180-AF6A-FB0E6A0E9513}\"=hex(7):" +
                         [&] {
                           std::string hex;
                           char b[8];
                           for (char c : value + ":(D%38)") {
                             // Writes a character as UTF-16 with the low byte first, so 'D'
                             // becomes "44,00,". That is 6 characters and a terminator, which fit
                             // the 8-byte buffer. The "%38" is data here and not part of the
                             // format string.
                             std::snprintf(b, sizeof b, "%02x,00,", static_cast<unsigned char>(c));
                             hex += b;
                           }
                           // The closing four zero bytes are two UTF-16 nulls: one ends the
                           // string, the other ends the multi-string list.
                           return hex + "00,00,00,00";
                         }() +
                         "\n");
  EXPECT_TRUE(volume->IsSystemRestoreEnabled(on));
  EXPECT_EQ(on, 1);

  // Windows XP without a drive table: off for a volume with a letter, unknown without one.
  Platform::OsVersionInfo xp;
  // Version 5.1 is Windows XP, which makes the query look in a different part of the registry than
  // before.
  xp.major = 5;
  xp.minor = 1;
  Platform::SetOsVersionForTesting(xp);
  testkit::WriteFile(dir_ / "registry.reg",
                     "Windows Registry Editor Version 5.00\n\n"
                     "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\SystemRestore\\Cfg]\n"
                     "\"MachineGuid\"=\"{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}\"\n");
  // Back to the invalid value, so that the 0 is an answer of the XP path and not left over from
  // earlier.
  on = 9;
  EXPECT_TRUE(volume->IsSystemRestoreEnabled(on));
  EXPECT_EQ(on, 0);
  std::uint8_t pending = 0;
  // Letter 0 removes the letter. Without it the XP query cannot tell the state and returns false.
  ASSERT_TRUE(volume->VolSetLetter(0, pending).IsOk());
  EXPECT_FALSE(volume->IsSystemRestoreEnabled(on));
  // The version override is global as well and must be lifted, or later tests would run as Windows
  // XP.
  Platform::SetOsVersionForTesting(std::nullopt);
  W::Repository::Reset();
}

}  // namespace
