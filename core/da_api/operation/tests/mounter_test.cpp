// The volume mounter over a FAT16 partition of a drive-table image, mounted
// by the engine's own driver through the façade's holder id; mtools and
// fsck.fat judge what it sees and what it makes.
#include "core/da_api/operation/mounter.h"

#include <gtest/gtest.h>

#include <string>

#include "core/da_api/tests/facade_fixture.h"
#include "core/da_api/tests/fat_partition_disk.h"
#include "core/file/file.h"
#include "core/platform/winfs/winfs.h"

namespace mounter_test {
namespace {

using parter_operation::Mounter;

std::string Narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }

TEST(MounterPaths, SplitAndSeparator) {
  // No volume: the separator is '\'.
  Mounter mounter;
  struct Case {
    const char16_t* path;
    const char16_t* directory;
    const char16_t* name;
  };
  const Case cases[] = {
      {u"a\\b\\", u"a\\", u"b"}, {u"b", u"", u"b"},         {u"", u"", u""},
      {u"a\\b\\c", u"a\\b\\", u"c"}, {u"\\x", u"\\", u"x"}, {u"a/b", u"", u"a/b"},
  };
  for (const Case& c : cases) {
    std::u16string directory = u"junk", name = u"junk";
    mounter.SplitPath(c.path, directory, name);
    EXPECT_EQ(directory, c.directory) << Narrow(c.path);
    EXPECT_EQ(name, c.name) << Narrow(c.path);
  }
  std::u16string path;
  mounter.EnsureSeparator(path);
  EXPECT_EQ(path, u"\\");
  path = u"a";
  mounter.EnsureSeparator(path);
  mounter.EnsureSeparator(path);
  EXPECT_EQ(path, u"a\\");
}

class MounterVolume : public FacadeTest {
 protected:
  void SetUp() override {
    FacadeTest::SetUp();
    disk_ = testkit::FatPartitionDisk::Make(dir_.path(), "MOUNTED",
                                            {{"DOCS/NOTE.TXT", "a note"}, {"TOP.BIN", std::string(5000, 'x')}});
    Drives("image " + disk_.image.string() + " bus=usb\n");
    Start();
    id_ = SelectStart(testkit::FatPartitionDisk::kStart);
    ASSERT_NE(id_, 0u);
  }

  // The partition as it stands on the image now.
  std::filesystem::path VolumeNow() { return disk_.PartitionNow(dir_ / "now.img"); }

  testkit::FatPartitionDisk disk_;
  std::uint64_t id_ = 0;
};

TEST_F(MounterVolume, LooksUpEntriesOfTheOwnDriver) {
  Mounter mounter;
  mounter.SetVolume(id_);
  EXPECT_TRUE(mounter.IsDirectAccess());
  EXPECT_EQ(mounter.Separator(), u'\\');

  struct Case {
    const char16_t* path;
    int type;
  };
  const Case cases[] = {
      {u"TOP.BIN", FileType::kRegular},       {u"top.bin", FileType::kRegular},
      {u"DOCS", FileType::kDirectory},        {u"DOCS\\", FileType::kDirectory},
      {u"DOCS\\NOTE.TXT", FileType::kRegular}, {u"missing.txt", FileType::kUnknownDrive},
      {u"DOCS\\missing", FileType::kUnknownDrive}, {u"NOPE\\NOTE.TXT", FileType::kUnknownDrive},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mounter.GetEntryType(c.path), c.type) << Narrow(c.path);
    EXPECT_EQ(mounter.Exists(c.path), c.type != FileType::kUnknownDrive) << Narrow(c.path);
  }
  EXPECT_EQ(mounter.GetEntryType(u"DOCS", u"NOTE.TXT"), FileType::kRegular);
  EXPECT_TRUE(mounter.Exists(u"DOCS\\", u"NOTE.TXT"));

  // The iterator over a whole directory, and the path the file layer spells.
  std::unique_ptr<i_dir::iterator> all = mounter.OpenEntry(u"DOCS", u"");
  ASSERT_TRUE(all);
  bool sawNote = false;
  for (; !all->Failed(); all->Next()) sawNote = sawNote || all->FileName() == u"NOTE.TXT";
  EXPECT_TRUE(sawNote);
  const std::u16string full = mounter.GetFullPath(u"DOCS\\NOTE.TXT");
  ASSERT_GE(full.size(), 13u);
  EXPECT_EQ(full.substr(full.size() - 13), u"DOCS\\NOTE.TXT");
  EXPECT_EQ(mounter.GetFullPath(u"NOPE\\X"), u"");

  std::unique_ptr<rio_file> note = mounter.OpenFile(u"DOCS", u"NOTE.TXT");
  ASSERT_TRUE(note);
  char text[7] = {};
  note->Read(text, 6);
  EXPECT_EQ(std::string(text), "a note");
  note.reset();
  EXPECT_FALSE(mounter.OpenFile(u"DOCS\\missing"));
  EXPECT_FALSE(mounter.OpenDirectory(u"TOP.BIN"));
  EXPECT_TRUE(mounter.OpenDirectory(u""));

  // Free bytes: what fsck.fat counts, in clusters of four sectors.
  const std::uint64_t free = mounter.GetFreeSpace();
  mounter.Close();
  const testkit::FatCheck check = testkit::CheckFatCounting(VolumeNow());
  ASSERT_TRUE(check.ok) << check.output;
  EXPECT_EQ(free, static_cast<std::uint64_t>(check.freeClusters) * testkit::FatPartitionDisk::kClusterBytes);
}

TEST_F(MounterVolume, AVolumeTheSystemServesIsNotInDirectAccess) {
  // The system's file layer claims the volume (a refused label query counts
  // as its own): the root is the system's directory.
  Mounter mounter;
  mounter.SetVolume(id_);
  WinFs::test::ForceError("GetVolumeInformationW", 5, 1);
  const bool direct = mounter.IsDirectAccess();
  WinFs::test::Reset();
  EXPECT_FALSE(direct);
  mounter.Close();
  EXPECT_TRUE(mounter.IsDirectAccess());
}

TEST_F(MounterVolume, CreatesDirectoryPathsAndReopensAfterClose) {
  Mounter mounter;
  mounter.SetVolume(id_);
  std::unique_ptr<i_dir> made = mounter.CreateDirectoryPath(u"\\DOCS\\New\\Deeper\\");
  ASSERT_TRUE(made);
  EXPECT_FALSE(made->Failed());
  made.reset();
  EXPECT_TRUE(mounter.CreateDirectoryPath(u"DOCS\\New"));  // existing parts are only opened
  EXPECT_FALSE(mounter.CreateDirectoryPath(u"TOP.BIN\\sub"));  // a file stands in the way
  mounter.Close();
  // Opened again on the next use.
  EXPECT_EQ(mounter.GetEntryType(u"DOCS\\New\\Deeper"), FileType::kDirectory);
  mounter.Close();

  const auto now = VolumeNow();
  EXPECT_TRUE(testkit::CheckFat(now).ok) << testkit::CheckFat(now).output;
  bool deeper = false;
  for (const testkit::FatListing& entry : testkit::ListFat(now))
    deeper = deeper || (entry.path == "/DOCS/New/Deeper" && entry.directory);
  EXPECT_TRUE(deeper);
  EXPECT_EQ(testkit::ReadFatFile(now, "/DOCS/NOTE.TXT"), "a note");
}

TEST_F(MounterVolume, AnUnknownHolderOpensNothing) {
  Mounter mounter;
  mounter.SetVolume(id_ + 1000);
  EXPECT_FALSE(mounter.IsDirectAccess());
  EXPECT_FALSE(mounter.Exists(u"TOP.BIN"));
  EXPECT_EQ(mounter.GetEntryType(u"TOP.BIN"), FileType::kUnknownDrive);
  EXPECT_FALSE(mounter.OpenDirectory(u""));
  EXPECT_FALSE(mounter.CreateDirectoryPath(u"A"));
  EXPECT_FALSE(mounter.OpenFile(u"TOP.BIN"));
  EXPECT_EQ(mounter.GetFreeSpace(), 0u);
  EXPECT_EQ(mounter.GetFullPath(u"TOP.BIN"), u"");
}

}  // namespace
}  // namespace mounter_test
