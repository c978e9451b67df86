// The Windows-semantics directory adapter over the in-memory test driver:
// paths on the adapter drive, files created empty, refusals before the
// driver is asked, the volume label only at the root, control codes, and the
// driver kept mounted while an adapter lives.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/file/control_blocks.h"
#include "core/file/filesys/filesys_adapters.h"
#include "core/file/filesys/filesys_win.h"
#include "testing/fake_fs_driver.h"

namespace filesys_win_test {

using Win = FileSystemDriverWindows;

std::vector<std::uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

struct WinVolume {
  testkit::FakeVolume volume{41};
  testkit::FakeFsDriver& driver() { return *volume.driver; }
  std::unique_ptr<i_dir> Root() { return std::unique_ptr<i_dir>(driver().OpenRootDirectory()); }
  rio_dir& AsRio(i_dir& d) { return dynamic_cast<rio_dir&>(d); }
};

TEST(FilesysWinPaths, DriverPathOfAdapterPaths) {
  struct Case {
    std::u16string adapter;
    std::u16string driver;
  } cases[] = {{u"C:\\", u"/"}, {u"C:\\boot\\", u"/boot"}, {u"C:\\boot\\efi\\", u"/boot/efi"}};
  for (const auto& c : cases) EXPECT_EQ(Win::ToDriverPath(c.adapter), c.driver);
}

TEST(FilesysWinPaths, OpenDirStaysOnTheVolume) {
  WinVolume v;
  v.driver().AddDir(u"/boot/efi");
  auto root = v.Root();
  std::unique_ptr<i_dir> boot(root->OpenDir(u"boot"));
  ASSERT_TRUE(boot);
  EXPECT_EQ(boot->GetPath(), u"C:\\boot\\");
  // ".." of a subdirectory is its parent; ".." of the root is the root again.
  std::unique_ptr<i_dir> up(boot->OpenDir(u".."));
  ASSERT_TRUE(up);
  EXPECT_EQ(up->GetPath(), u"C:\\");
  std::unique_ptr<i_dir> above(root->OpenDir(u".."));
  ASSERT_TRUE(above);
  EXPECT_EQ(above->GetPath(), u"C:\\");
  // Another drive is not this volume.
  EXPECT_FALSE(std::unique_ptr<i_dir>(root->OpenDir(u"D:\\boot")));
  EXPECT_EQ(root->LastError().GetCode(), Msg::Id::FileOpenError);
  // Relations by path, without regard to case.
  std::unique_ptr<i_dir> efi(v.driver().OpenDirectory(u"BOOT\\EFI"));
  ASSERT_TRUE(efi);
  EXPECT_EQ(boot->GetRelation(efi.get()), 1);
  EXPECT_EQ(efi->GetRelation(boot.get()), 2);
  EXPECT_EQ(root->GetRelation(up.get()), 0);
  EXPECT_EQ(root->GetRelation(nullptr), 2);
}

TEST(FilesysWinFiles, CreateEmptiesAnExistingFileAndWritesThrough) {
  WinVolume v;
  v.driver().AddFile(u"/dir/old.txt", Bytes("old contents"));
  auto root = v.Root();
  std::unique_ptr<rio_file> f(v.AsRio(*root).Create(u"dir\\old.txt", true, nullptr));
  ASSERT_TRUE(f) << root->LastError().GetCode();
  EXPECT_EQ(f->GetSize(), 0u);
  f->Write("new", 3);
  f.reset();
  EXPECT_EQ(v.driver().Find(u"/dir/old.txt")->data, Bytes("new"));

  std::unique_ptr<ri_file> r(root->OpenI(u"DIR\\OLD.TXT", true));
  ASSERT_TRUE(r);
  char text[4] = {};
  r->Read(text, 3);
  EXPECT_FALSE(r->Failed());
  EXPECT_EQ(std::string(text), "new");
}

TEST(FilesysWinFiles, RefusedNamesRecordTheOperationsError) {
  WinVolume v;
  auto root = v.Root();
  rio_dir& dir = v.AsRio(*root);
  const int before = v.driver().openDirByIdCalls;
  EXPECT_FALSE(std::unique_ptr<rio_file>(dir.Create(u"a*b", true, nullptr)));
  EXPECT_EQ(root->LastError().GetCode(), Msg::Id::FileCreateError);
  dir.Remove(u"x?y");
  EXPECT_EQ(root->LastError().GetCode(), Msg::Id::FileDeleteError);
  dir.Rename(u"a", u"b|c");
  EXPECT_EQ(root->LastError().GetCode(), Msg::Id::FileRenameError);
  // The root itself is never removed, whatever the driver would say.
  dir.RemoveDir(u".");
  EXPECT_EQ(root->LastError().GetCode(), Msg::Id::FileDeleteError);
  EXPECT_EQ(v.driver().openDirByIdCalls, before);
  // A success clears the error.
  dir.CreateDir(u"made", nullptr);
  EXPECT_FALSE(root->Failed());
  EXPECT_TRUE(v.driver().Find(u"/made"));
}

TEST(FilesysWinDirectories, ListingRenameAndRemovedDirectory) {
  WinVolume v;
  auto root = v.Root();
  std::unique_ptr<i_dir> sub(root->OpenDir(u"later"));  // not resolved until used
  ASSERT_TRUE(sub);
  // An empty directory has no iterator; the root's self iterator is "C:".
  EXPECT_FALSE(std::unique_ptr<i_dir::iterator>(root->GetIterator()));
  std::unique_ptr<i_dir::iterator> self(root->GetSelfIterator());
  ASSERT_TRUE(self);
  EXPECT_EQ(self->FileName(), u"C:");

  v.driver().AddDir(u"/later");
  v.driver().AddFile(u"/later/a.txt", Bytes("a"));
  std::unique_ptr<i_dir::iterator> it(sub->GetIterator());
  ASSERT_TRUE(it);
  EXPECT_EQ(it->FileName(), u"a.txt");
  std::unique_ptr<i_dir::iterator> subSelf(sub->GetSelfIterator());
  ASSERT_TRUE(subSelf);
  EXPECT_EQ(subSelf->FileName(), u"later");
  it.reset();
  subSelf.reset();

  v.AsRio(*root).Rename(u"later\\a.txt", u"later\\b.txt");
  EXPECT_FALSE(root->Failed());
  EXPECT_TRUE(v.driver().Find(u"/later/b.txt"));

  v.AsRio(*sub).Remove(u"b.txt");
  v.AsRio(*root).RemoveDir(u"later");
  ASSERT_FALSE(root->Failed());
  // The adapter caches nothing: its next request meets the driver's refusal.
  EXPECT_FALSE(std::unique_ptr<i_dir::iterator>(sub->GetIterator()));
  EXPECT_TRUE(sub->Failed());
}

TEST(FilesysWinVolume, LabelOnlyAtTheRoot) {
  WinVolume v;
  v.driver().AddDir(u"/sub");
  auto root = v.Root();
  char16_t label[16] = u"junk";
  root->GetVolumeLabel(label, 16);
  EXPECT_FALSE(root->Failed());
  EXPECT_EQ(std::u16string(label), u"FAKE");
  std::unique_ptr<i_dir> sub(root->OpenDir(u"sub"));
  char16_t other[16] = u"junk";
  sub->GetVolumeLabel(other, 16);
  EXPECT_EQ(sub->LastError().GetCode(), Msg::Id::FileNotSupported);
  EXPECT_EQ(other[0], 0);
}

TEST(FilesysWinVolume, ControlCodes) {
  WinVolume v;
  v.driver().AddDir(u"/sub");
  auto root = v.Root();
  std::unique_ptr<i_dir> sub(root->OpenDir(u"sub"));

  NoCacheDirBlock ncdr;
  root->IOCTL(&ncdr);
  ASSERT_TRUE(ncdr.result);
  EXPECT_EQ(ncdr.result->GetSectorSize(), 512u);

  FileSystemTypeBlock type;  // not the adapter's own: handed to the driver
  sub->IOCTL(&type);
  EXPECT_EQ(std::u16string(type.text), u"FAKEFS");

  MakeFilesFirstBlock mkff;
  mkff.first = u"A.TXT";
  sub->IOCTL(&mkff);
  EXPECT_EQ(sub->LastError().GetCode(), Msg::Id::FileNotSupported);

  SetShortNameBlock ssfn;
  ssfn.name = u"sub";
  ssfn.shortName = u"bad/name";
  root->IOCTL(&ssfn);
  EXPECT_EQ(root->LastError().GetCode(), Msg::Id::FileRenameError);
}

TEST(FilesysWinVolume, AdaptersKeepTheDriverMounted) {
  WinVolume v;
  const std::int32_t base = v.driver().ReferenceCountValue();
  {
    auto root = v.Root();
    std::unique_ptr<i_dir> other(v.driver().OpenDirectory(u"x"));
    EXPECT_EQ(v.driver().ReferenceCountValue(), base + 2);
  }
  EXPECT_EQ(v.driver().ReferenceCountValue(), base);
  EXPECT_FALSE(v.driver().OpenDirectory(u"D:\\x"));
}

}  // namespace filesys_win_test
