/*
 * Checks the change journal and file record readers against a simulated volume. The fixture maps
 * drive C before each test and resets the simulation afterwards. Most tests send a control block
 * through winnt_dir's IOCTL, which fills the holder the block points to, and some then change the
 * journal under an open reader. A failed request must leave the caller's earlier object or data as
 * it was.
 */
#include "core/file/windows/winnt_usn.h"

#include <gtest/gtest.h>

#include <memory>

#include "core/file/control_blocks.h"
#include "core/file/windows/winnt_dir.h"
#include "core/platform/winfs/winfs.h"
#include "testing/thrown_code.h"
#include "testing/win_drives.h"

namespace winnt_usn_test {

WinFs::JournalEntry Entry(std::uint64_t reference, const std::u16string& name) {
  WinFs::JournalEntry e;
  e.fileReference = reference;
  e.parentReference = 5;
  e.name = name;
  e.reason = 0x100;  // file created
  return e;
}

class UsnTest : public ::testing::Test {
 protected:
  void SetUp() override { drives_.Map('C'); }
  void TearDown() override { WinFs::test::Reset(); }

  // The journal of drive C through "USNJ".
  std::unique_ptr<UsnJournal> OpenJournal() {
    winnt_dir root(u"C:\\");
    UsnJournalBlock block;
    std::unique_ptr<UsnJournal> journal;
    block.holder = &journal;
    root.IOCTL(&block);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function returns
    // a pointer. Callers therefore check the result themselves before using it.
    EXPECT_FALSE(root.Failed());
    return journal;
  }

  testkit::WinDrives drives_;
};

TEST_F(UsnTest, WithoutAJournalTheHolderKeepsItsObject) {
  WinFs::test::InstallJournal('C', 7, 4096);
  std::unique_ptr<UsnJournal> journal = OpenJournal();
  ASSERT_TRUE(journal);
  const UsnJournal* before = journal.get();
  WinFs::test::Reset();  // the journal is gone
  winnt_dir data(u"C:\\");
  UsnJournalBlock block;
  block.holder = &journal;
  data.IOCTL(&block);
  const Common::Error& e = data.LastError();
  EXPECT_EQ(e.GetCode(), Msg::Id::FileReadError);
  ASSERT_TRUE(e.Head() && e.Head()->cause);
  // The cause carries the Win32 error in HRESULT form: 0x80070000 marks the Win32 facility and the
  // low 16 bits hold the code.
  EXPECT_EQ(e.Head()->cause->kindWord, 0x80070000u | WinFs::Err::kJournalNotActive);
  EXPECT_EQ(journal.get(), before);
}

TEST_F(UsnTest, ReadersStartAtTheOldestValidRecordAndRefuseEarlierStarts) {
  WinFs::test::InstallJournal('C', 7, 4096);
  WinFs::test::AppendJournal('C', Entry(0x10001, u"gone.txt"));
  const std::int64_t kept = WinFs::test::AppendJournal('C', Entry(0x10002, u"kept.txt"));
  WinFs::test::PurgeJournal('C', kept);
  std::unique_ptr<UsnJournal> journal = OpenJournal();
  ASSERT_TRUE(journal);
  EXPECT_EQ(journal->GetJournalData()->LowestValidUsn, kept);

  std::unique_ptr<UsnJournalReader> reader;
  Common::Error out;
  // Start 0 stands for the oldest record still valid, not for a literal position, so after the
  // purge the first read gives kept.
  journal->CreateReader(out, 0, reader);
  ASSERT_FALSE(out.HasError());
  const UsnRecord* r = reader->Read();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Usn, kept);
  EXPECT_EQ(r->Name(), u"kept.txt");
  EXPECT_EQ(r->MajorVersion, 2);

  const UsnJournalReader* first = reader.get();
  // Unlike 0, an explicit start is not moved forward: 4096 now lies below kept, so the request
  // fails and reader keeps the object it had.
  journal->CreateReader(out, 4096, reader);  // below the valid range
  EXPECT_EQ(out.GetCode(), Msg::Id::FileUsnNoData);
  EXPECT_EQ(reader.get(), first);
  reader.reset();
}

TEST_F(UsnTest, AGapIsReportedOnceAndTheReaderGoesOnAfterIt) {
  WinFs::test::InstallJournal('C', 7, 0x8000);
  WinFs::test::AppendJournal('C', Entry(0x10001, u"one"));
  std::unique_ptr<UsnJournal> journal = OpenJournal();
  ASSERT_TRUE(journal);
  std::unique_ptr<UsnJournalReader> reader;
  Common::Error out;
  journal->CreateReader(out, 0, reader);
  ASSERT_FALSE(out.HasError());
  ASSERT_NE(reader->Read(), nullptr);
  // Null without a throw means the reader has caught up; it stays usable and sees records appended
  // later.
  EXPECT_EQ(reader->Read(), nullptr);  // nothing new
  EXPECT_EQ(reader->Read(), nullptr);

  // New changes come one after the other without a gap.
  const std::int64_t two = WinFs::test::AppendJournal('C', Entry(0x10002, u"two"));
  const UsnRecord* r = reader->Read();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Usn, two);
  EXPECT_EQ(reader->Read(), nullptr);

  // Three more, of which the first is purged before the reader sees it.
  const std::int64_t lost = WinFs::test::AppendJournal('C', Entry(0x10003, u"lost"));
  const std::int64_t four = WinFs::test::AppendJournal('C', Entry(0x10004, u"four"));
  WinFs::test::AppendJournal('C', Entry(0x10005, u"five"));
  WinFs::test::PurgeJournal('C', four);
  ASSERT_GT(four, lost);
  // The reader had still to read lost, which the purge removed. One throw reports the gap, and the
  // next read resumes at the oldest record left, four.
  EXPECT_EQ(testkit::ThrownCode([&] { reader->Read(); }), Msg::Id::FileUsnEntryNotFound);
  r = reader->Read();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Name(), u"four");
  r = reader->Read();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Name(), u"five");
  EXPECT_EQ(reader->Read(), nullptr);

  // A journal made anew.
  WinFs::test::ResetJournal('C', 8);
  WinFs::test::AppendJournal('C', Entry(0x10006, u"six"));
  // The reader was opened on journal 7 and now meets journal 8. That is reported once as well, and
  // the same reader then continues in the new journal.
  EXPECT_EQ(testkit::ThrownCode([&] { reader->Read(); }), Msg::Id::FileUsnEntryNotFound);
  r = reader->Read();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Name(), u"six");
  reader.reset();
}

TEST_F(UsnTest, FileRecordsAreFoundByTheirReferenceOnly) {
  WinFs::test::InstallJournal('C', 7, 0);
  WinFs::test::SetJournalFile('C', 0x10005, 5, u"a.txt");
  WinFs::test::SetJournalFile('C', 0x10007, 0x10005, u"b.txt");
  winnt_dir root(u"C:\\");
  FileRecordReaderBlock block;
  std::unique_ptr<FileRecordInfoReader> files;
  block.holder = &files;
  root.IOCTL(&block);
  ASSERT_TRUE(files);
  FileRecordInfo info;
  Common::Error out;
  files->GetFileRecordInfo(out, 0x10007, info);
  ASSERT_FALSE(out.HasError());
  EXPECT_EQ(info.name, u"b.txt");
  EXPECT_EQ(info.parent, 0x10005u);
  // A deleted file: the volume would answer the next one.
  files->GetFileRecordInfo(out, 0x10006, info);
  // 0x10006 lies between the two stored references, so an answer for a neighbour must not be taken
  // for it. The lookup fails and info keeps the values of the previous one.
  EXPECT_EQ(out.GetCode(), Msg::Id::FileUsnEntryNotFound);
  EXPECT_EQ(info.name, u"b.txt");
  EXPECT_EQ(info.parent, 0x10005u);
}

TEST_F(UsnTest, AVolumeWithoutMapOrJournalOpensNothing) {
  EXPECT_EQ(testkit::ThrownCode([] { UsnJournalImpl journal(u"\\\\?\\C:\\"); }), Msg::Id::FileReadError);
  EXPECT_EQ(testkit::ThrownCode([] { UsnJournalImpl journal(u"\\\\?\\Q:\\"); }), Msg::Id::FilePathNotFound);
  // A destructor does not run for an object whose constructor threw, so this count shows that no
  // volume handle stays open on that path.
  EXPECT_EQ(WinFs::test::OpenHandleCount(), 0u);
}

}  // namespace winnt_usn_test
