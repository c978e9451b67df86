/*
 * Checks host directories and open files against real entries in a temporary folder. Each test
 * opens a directory on that folder, gets files, iterators or subdirectories from it, and compares
 * results with the error each object holds. A file's error stays pending until cleared and stops
 * later reads, while a directory's error is replaced by its next operation. The last tests cover
 * the identifiers that name directory items and the default link resolution.
 */
#include <gtest/gtest.h>

#include <memory>

#include "core/file/dir.h"
#include "core/file/file.h"
#include "core/file/posix_dir.h"
#include "testing/testkit.h"

namespace {

// The caller must declare the temporary folder before this directory and the files opened from it.
// Locals are destroyed in reverse order, so handles then close before the folder goes.
std::unique_ptr<posix_dir> OpenTemp(const testkit::TempDir& tmp) {
  return std::unique_ptr<posix_dir>(posix_dir::Open(tmp.path().string()));
}

TEST(FileLayerTest, ExactReadRecordsEndOfFileAndStaysStuck) {
  testkit::TempDir tmp;
  testkit::WriteFile(tmp / "f", std::string("abc"));
  auto dir = OpenTemp(tmp);
  std::unique_ptr<ri_file> f(dir->OpenI(u"f", false));
  ASSERT_TRUE(f) << "open failed";
  char buf[8] = {};
  // Asking for zero bytes is met in full by zero bytes, so it must not count as reaching the end.
  f->Read(buf, 0);
  EXPECT_FALSE(f->Failed());
  // Without a count argument the read must deliver everything asked for. Only 3 of the 5 bytes
  // exist, so the shortfall becomes an end-of-file error.
  f->Read(buf, 5);
  EXPECT_EQ(f->LastError().GetCode(), Msg::Id::FileEndOfFile);
  // 99 can't be a real result here, so a 0 afterwards proves that the refused read still wrote the
  // count.
  std::uint32_t done = 99;
  f->SeekSet(0);
  f->Read(buf, 2, done);
  EXPECT_EQ(done, 0u) << "a pending error stops every further read";
  EXPECT_EQ(f->LastError().GetCode(), Msg::Id::FileEndOfFile);
}

TEST(FileLayerTest, RewindAndGetSizeKeepPosition) {
  testkit::TempDir tmp;
  testkit::WriteFile(tmp / "f", std::string("0123456789"));
  auto dir = OpenTemp(tmp);
  std::unique_ptr<rio_file> f(dir->OpenIO(u"f", false));
  ASSERT_TRUE(f);
  // Position 4 is neither start nor end, so a size query that moved the position and failed to
  // restore it would show.
  f->SeekSet(4);
  EXPECT_EQ(f->GetSize(), 10u);
  EXPECT_EQ(f->GetPosition(), 4u);
  EXPECT_EQ(f->Rewind(), 0u);
  char c = 0;
  f->Read(&c, 1);
  EXPECT_EQ(c, '0');
  // The one-byte read left the position at 1. That is still inside the 3 remaining bytes, so
  // truncating must not move it.
  f->Truncate(3);
  EXPECT_EQ(f->GetSize(), 3u);
  EXPECT_EQ(f->GetPosition(), 1u);
  // Two bytes written at position 1 follow the kept '0' and end exactly at the truncated size,
  // giving "0xy".
  f->Write("xy", 2);
  EXPECT_FALSE(f->Failed());
  EXPECT_EQ(testkit::ReadFile(tmp / "f"), (std::vector<std::uint8_t>{'0', 'x', 'y'}));
}

TEST(FileLayerTest, ControlDefaults) {
  testkit::TempDir tmp;
  testkit::WriteFile(tmp / "f", std::string("x"));
  auto dir = OpenTemp(tmp);
  std::unique_ptr<ri_file> f(dir->OpenI(u"f", false));
  // The first character lands in the lowest byte: 'G' is 0x47 and 'C' is 0x43, hence 0x43455347.
  ControlBlock block{MakeControlCode("GSEC")};
  EXPECT_EQ(block.code, 0x43455347u);
  char buf[4];
  f->Read(buf, 4);  // leaves 0x40002 pending
  f->IOCTL(&block);
  EXPECT_EQ(f->LastError().GetCode(), Msg::Id::FileEndOfFile) << "a file keeps its pending failure";
  // The directory has no pending error, so here the default answer for an unknown control code
  // becomes visible.
  dir->IOCTL(&block);
  EXPECT_EQ(dir->LastError().GetCode(), Msg::Id::FileNotSupported);
}

// Locks belong to the open file: a second open of the same file, even in this
// process, is kept out of an exclusive range until it is unlocked or closed.
TEST(FileLayerTest, HostFileLocksExcludeOtherOpens) {
  testkit::TempDir tmp;
  testkit::WriteFile(tmp / "f", std::string("data"));
  auto dir = OpenTemp(tmp);
  std::unique_ptr<rio_file> first(dir->OpenIO(u"f", false));
  std::unique_ptr<rio_file> second(dir->OpenIO(u"f", false));
  std::unique_ptr<ri_file> reader(dir->OpenI(u"f", false));
  ASSERT_TRUE(first && second && reader);
  // A length of 0 doesn't mean an empty range: this lock also blocks the reader's one-byte lock at
  // offset 0. The false argument asks for an immediate failure rather than a wait.
  first->LockExclusive(0, 0, false);
  EXPECT_FALSE(first->Failed());
  second->LockExclusive(0, 0, false);
  EXPECT_EQ(second->LastError().GetCode(), Msg::Id::FileLockFailed);
  // The error would otherwise stay pending and spoil the check after the second attempt.
  second->ClearError();
  reader->LockShared(0, 1, false);
  EXPECT_EQ(reader->LastError().GetCode(), Msg::Id::FileLockFailed);
  reader->ClearError();
  first->Unlock(0, 0);
  second->LockExclusive(0, 0, false);
  EXPECT_FALSE(second->Failed());
  second.reset();  // closing releases its lock
  reader->LockShared(0, 1, false);
  EXPECT_FALSE(reader->Failed());
  first->LockExclusive(0, 0, false);
  EXPECT_EQ(first->LastError().GetCode(), Msg::Id::FileLockFailed) << "the reader's shared lock holds";
}

TEST(FileLayerTest, DirectoryOpenFailuresAndSuccessReplaceTheError) {
  testkit::TempDir tmp;
  auto dir = OpenTemp(tmp);
  EXPECT_EQ(dir->OpenI(u"missing", false), nullptr);
  EXPECT_EQ(dir->LastError().GetCode(), Msg::Id::FileNotFound);
  EXPECT_EQ(dir->OpenI(u"", false), nullptr);
  EXPECT_TRUE(dir->Failed());
  // The name goes to the host as UTF-8, where U+00E9 becomes the two bytes C3 A9.
  std::unique_ptr<rio_file> created(dir->Create(u"n\u00e9w", false, nullptr));
  ASSERT_TRUE(created);
  EXPECT_FALSE(dir->Failed()) << "a successful open clears the directory's error";
  EXPECT_TRUE(std::filesystem::exists(tmp / "n\xC3\xA9w"));
  dir->CreateDir(u"sub", nullptr);
  EXPECT_FALSE(dir->Failed());
  dir->CreateDir(u"sub", nullptr);
  EXPECT_EQ(dir->LastError().GetCode(), Msg::Id::FileExists);
}

TEST(FileLayerTest, IteratorWalksEntriesThenRecordsEnd) {
  testkit::TempDir tmp;
  testkit::WriteFile(tmp / "b", std::string("12"));
  std::filesystem::create_directory(tmp / "a");
  auto dir = OpenTemp(tmp);
  // A new iterator already stands on its first entry, so the name is read before any Next. "a"
  // comes first although "b" was made earlier.
  std::unique_ptr<i_dir::iterator> it(dir->GetIterator());
  ASSERT_TRUE(it);
  ASSERT_FALSE(it->Failed());
  EXPECT_EQ(it->FileName(), u"a");
  EXPECT_EQ(it->FileType(), FileType::kDirectory);
  it->Next();
  EXPECT_EQ(it->FileName(), u"b");
  EXPECT_EQ(it->Size(), 2u);
  it->Next();
  EXPECT_EQ(it->LastError().GetCode(), Msg::Id::FileEndOfFile);
  std::unique_ptr<i_dir> sub(dir->OpenDir(u"a"));
  ASSERT_TRUE(sub);
  // The result tells where the argument lies: 1 for below this directory, 2 for above it, and 0
  // for the same directory, as the last test shows.
  EXPECT_EQ(dir->GetRelation(sub.get()), 1);
  EXPECT_EQ(sub->GetRelation(dir.get()), 2);
  // An empty directory still gives an iterator, but one that is at its end from the start.
  std::unique_ptr<i_dir::iterator> empty(sub->GetIterator());
  EXPECT_EQ(empty->LastError().GetCode(), Msg::Id::FileEndOfFile);
}

TEST(FileLayerTest, OpenPathDirAdvancesToLastComponent) {
  testkit::TempDir tmp;
  std::filesystem::create_directories(tmp / "x" / "y");
  auto dir = OpenTemp(tmp);
  // OpenPathDir advances the caller's pointer past the directories it opened, and leaves it
  // untouched on failure.
  const char16_t* path = u"x/y/file";
  std::unique_ptr<i_dir> d(dir->OpenPathDir(path));
  ASSERT_TRUE(d);
  EXPECT_EQ(std::u16string(path), u"file");
  const char16_t* bad = u"nope/file";
  EXPECT_EQ(dir->OpenPathDir(bad), nullptr);
  EXPECT_EQ(std::u16string(bad), u"nope/file");
}

TEST(FileLayerTest, EmptyIdentitiesShareOneStaticBuffer) {
  the_identifier a(nullptr, nullptr, 0);
  the_identifier b(u"", nullptr, 0);
  EXPECT_TRUE(a.IsStaticEmpty());
  EXPECT_TRUE(b.IsStaticEmpty());
  // Deleting a clone must not free the buffer that empty identifiers share. Repeating it would
  // expose a wrong release.
  for (int i = 0; i < 3; ++i) delete a.Clone();
  EXPECT_TRUE(a.IsStaticEmpty());
  EXPECT_EQ(a.Name()[0], 0);

  const std::uint8_t key[3] = {1, 2, 3};
  the_identifier c(u"name", key, 3);
  std::unique_ptr<file_identifier> copy(c.Clone());
  auto* t = dynamic_cast<the_identifier*>(copy.get());
  ASSERT_TRUE(t);
  EXPECT_EQ(std::u16string(t->Name()), u"name");
  ASSERT_EQ(t->KeyLength(), 3u);
  EXPECT_EQ(t->Key()[2], 3);
}

TEST(FileLayerTest, ResolveSymLinksDefaultGivesThisDirectoryAndTheItem) {
  testkit::TempDir tmp;
  auto dir = OpenTemp(tmp);
  the_identifier item(u"x", nullptr, 0);
  std::pair<i_dir*, file_identifier*> result{};
  // The qualified call bypasses virtual dispatch, so the base class default runs even if posix_dir
  // overrides it. Both returned pointers belong to the caller.
  dir->i_dir::ResolveSymLinks(result, &item, 0);
  std::unique_ptr<i_dir> d(result.first);
  std::unique_ptr<file_identifier> id(result.second);
  ASSERT_TRUE(d);
  ASSERT_TRUE(id);
  EXPECT_EQ(dir->GetRelation(d.get()), 0);
}

}  // namespace
