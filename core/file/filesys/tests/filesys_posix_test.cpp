// The POSIX-semantics directory adapter: the path joiner and relation rules,
// and the adapter over the in-memory test driver with case-sensitive names:
// entries named through '/' paths, refusals before the driver is asked, the
// volume label only at the root, files created empty, and control codes.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/file/control_blocks.h"
#include "core/file/filesys/filesys_posix.h"
#include "testing/fake_fs_driver.h"

namespace filesys_posix_test {

using Posix = FileSystemDriverPosix;

std::vector<std::uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

TEST(FilesysPosixPaths, JoinPath) {
  struct Case {
    std::u16string base, path, joined;
  } cases[] = {
      {u"/", u"a//b/./c/..", u"/a/b"},
      {u"/a", u"/x", u"/x"},
      {u"/", u"..", u"/"},
      {u"/a", u"..", u"/"},
      {u"/a/b", u"../c", u"/a/c"},
      {u"/a", u"b/", u"/a/b"},
      {u"/a", u"", u"/a"},
      {u"/a", u"../../..", u"/"},
      // Relative bases: components joined with '/', ".." drops the last one.
      {u"", u"a/b", u"a/b"},
      {u"", u"a/../b", u"b"},
      {u"a", u"..", u""},
      {u"grub", u"x/./y", u"grub/x/y"},
  };
  for (const auto& c : cases) {
    std::u16string base = c.base;
    Posix::JoinPath(base, c.path);
    EXPECT_EQ(base, c.joined) << std::string(c.base.begin(), c.base.end()) << " + "
                              << std::string(c.path.begin(), c.path.end());
  }
}

TEST(FilesysPosixPaths, SimpleNamesAndRelations) {
  EXPECT_TRUE(Posix::IsSimpleName(u"a.txt"));
  EXPECT_TRUE(Posix::IsSimpleName(u"..."));
  for (const char16_t* bad : {u"", u".", u"..", u"a/b", u"/"}) EXPECT_FALSE(Posix::IsSimpleName(bad));

  struct Case {
    std::u16string a, b;
    int relation;
  } cases[] = {
      {u"/a", u"/ab", 2},   {u"/a", u"/a/b", 1}, {u"/", u"/a", 1},   {u"/a", u"/a", 0},
      {u"/a/b", u"/a", 2},  {u"/a", u"/b", 2},   {u"/A", u"/a", 2},  {u"/a/b", u"/a/bc/d", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(Posix::ComparePaths(c.a, c.b), c.relation);
}

// The in-memory driver with case-sensitive names, served by this adapter.
struct PosixVolume {
  testkit::TempDir dir;
  std::unique_ptr<testkit::ImageDisk> disk;
  std::unique_ptr<testkit::FakeFsDriver> driver;
  PosixVolume() {
    testkit::MakeSparseFile(dir / "volume.img", 64 * 512);
    disk = std::make_unique<testkit::ImageDisk>(dir / "volume.img");
    driver = std::make_unique<testkit::FakeFsDriver>(disk.get(), 0, 64, 133, false);
    driver->AddReference();  // the mount's: adapters never delete the driver
  }
  std::unique_ptr<Posix::DirReference> At(const std::u16string& path) {
    return std::make_unique<Posix::DirReference>(driver.get(), path);
  }
};

TEST(FilesysPosixAdapter, PathsAndLookupsAreCaseSensitive) {
  PosixVolume v;
  v.driver->AddFile(u"/etc/fstab", Bytes("tab"));
  v.driver->AddFile(u"/etc/FSTAB", Bytes("TAB"));
  auto root = v.At(u"/");
  EXPECT_EQ(root->GetPath(), u"/");

  std::unique_ptr<i_dir> etc(root->OpenDir(u"etc/"));
  ASSERT_TRUE(etc);
  EXPECT_EQ(etc->GetPath(), u"/etc/");
  EXPECT_EQ(root->GetRelation(etc.get()), 1);
  EXPECT_EQ(etc->GetRelation(root.get()), 2);
  std::unique_ptr<i_dir> up(etc->OpenDir(u".."));
  ASSERT_TRUE(up);
  EXPECT_EQ(up->GetPath(), u"/");
  EXPECT_EQ(up->GetRelation(root.get()), 0);

  for (auto [name, text] : {std::pair{u"etc/fstab", "tab"}, std::pair{u"/etc/FSTAB", "TAB"}}) {
    std::unique_ptr<ri_file> f(root->OpenI(name, true));
    ASSERT_TRUE(f) << root->LastError().GetCode();
    char buffer[4] = {};
    f->Read(buffer, 3);
    EXPECT_EQ(std::string(buffer), text);
  }
  EXPECT_FALSE(std::unique_ptr<ri_file>(root->OpenI(u"etc/Fstab", true)));
  EXPECT_TRUE(root->Failed());

  // The separator is '/' alone: a backslash is part of a name.
  EXPECT_TRUE(root->IsSeparator(u'/'));
  EXPECT_FALSE(root->IsSeparator(u'\\'));
  EXPECT_FALSE(std::unique_ptr<ri_file>(root->OpenI(u"etc\\fstab", true)));

  // A path dir opener keeps the leaf for the caller.
  const char16_t* path = u"etc/fstab";
  std::unique_ptr<i_dir> holder(root->OpenPathDir(path));
  ASSERT_TRUE(holder);
  EXPECT_EQ(holder->GetPath(), u"/etc/");
  EXPECT_EQ(std::u16string(path), u"fstab");
}

TEST(FilesysPosixAdapter, RefusalsAndLateFailures) {
  PosixVolume v;
  v.driver->AddFile(u"/dir/a", Bytes("a"));
  auto root = v.At(u"/");
  const int before = v.driver->openDirByIdCalls;
  // Names that are not one component are refused before any search.
  for (const char16_t* bad : {u"dir/a", u".", u"..", u""}) {
    EXPECT_FALSE(std::unique_ptr<i_dir::iterator>(root->GetIterator(bad)));
    EXPECT_EQ(root->LastError().GetCode(), Msg::Id::FileOpenError);
  }
  EXPECT_EQ(v.driver->openDirByIdCalls, before);
  rio_dir& rio = *root;
  EXPECT_FALSE(std::unique_ptr<rio_file>(rio.Create(u"", true, nullptr)));
  EXPECT_EQ(root->LastError().GetCode(), Msg::Id::FileCreateError);
  rio.Remove(u"");
  EXPECT_EQ(root->LastError().GetCode(), Msg::Id::FileDeleteError);
  rio.Rename(u"dir/a", u"");
  EXPECT_EQ(root->LastError().GetCode(), Msg::Id::FileRenameError);
  rio.RemoveDir(u".");
  EXPECT_EQ(root->LastError().GetCode(), Msg::Id::FileDeleteError);
  RestoreControlBlock restore;
  restore.name = u"dir/a";
  root->IOCTL(&restore);
  EXPECT_EQ(root->LastError().GetCode(), Msg::Id::FileNotFound);

  // A directory that does not exist opens; its first use fails, and a later
  // success on the same reference clears the error.
  std::unique_ptr<i_dir> missing(root->OpenDir(u"nowhere"));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->Failed());
  EXPECT_FALSE(std::unique_ptr<i_dir::iterator>(missing->GetIterator()));
  EXPECT_TRUE(missing->Failed());
  v.driver->AddDir(u"/nowhere");
  v.driver->AddFile(u"/nowhere/x", Bytes("x"));
  v.driver->ClearPathCache();
  std::unique_ptr<i_dir::iterator> it(missing->GetIterator());
  ASSERT_TRUE(it);
  EXPECT_FALSE(missing->Failed());
  EXPECT_EQ(it->FileName(), u"x");
}

TEST(FilesysPosixAdapter, LabelOnlyAtTheRootAndCreateEmpties) {
  PosixVolume v;
  v.driver->AddFile(u"/sub/old", Bytes("old contents"));
  auto root = v.At(u"/");
  char16_t label[16] = {u'x'};
  root->GetVolumeLabel(label, 16);
  EXPECT_FALSE(root->Failed());
  EXPECT_EQ(std::u16string(label), u"FAKE");

  auto sub = v.At(u"/sub");
  label[0] = u'x';
  sub->GetVolumeLabel(label, 16);
  EXPECT_EQ(sub->LastError().GetCode(), Msg::Id::FileNotSupported);
  EXPECT_EQ(label[0], 0);

  std::unique_ptr<rio_file> f(sub->Create(u"old", true, nullptr));
  ASSERT_TRUE(f) << sub->LastError().GetCode();
  EXPECT_EQ(f->GetSize(), 0u);
  f->Write("new", 3);
  f.reset();
  EXPECT_EQ(v.driver->Find(u"/sub/old")->data, Bytes("new"));

  // The uncached opener takes one component only.
  EXPECT_FALSE(std::unique_ptr<rio_file>(sub->OpenNoCache(u"x/y", 1, true)));
  EXPECT_EQ(sub->LastError().GetCode(), Msg::Id::FileOpenError);
  EXPECT_FALSE(std::unique_ptr<rio_file>(sub->OpenNoCache(u"..", 2, true)));
  EXPECT_EQ(sub->LastError().GetCode(), Msg::Id::FileCreateError);
  std::unique_ptr<rio_file> nc(sub->OpenNoCache(u"old", 1, true));
  ASSERT_TRUE(nc);
  EXPECT_EQ(nc->GetSize(), 3u);
}

TEST(FilesysPosixAdapter, SelfIteratorsAndEntryTimes) {
  PosixVolume v;
  v.driver->AddFile(u"/a/b/file", Bytes("f"));
  auto root = v.At(u"/");
  std::unique_ptr<i_dir::iterator> self(root->GetSelfIterator());
  ASSERT_TRUE(self);
  EXPECT_EQ(self->FileName(), u"/");
  auto b = v.At(u"/a/b");
  std::unique_ptr<i_dir::iterator> bSelf(b->GetSelfIterator());
  ASSERT_TRUE(bSelf);
  EXPECT_EQ(bSelf->FileName(), u"b");

  EntryTimesBlock times;
  times.name = u"b/file";
  times.times.modification = 1'600'000'000'000;
  auto a = v.At(u"/a");
  // The request reaches the entry's directory object (which cannot set
  // times in the test driver); an empty name never gets that far.
  a->IOCTL(&times);
  EXPECT_EQ(a->LastError().GetCode(), Msg::Id::FileNotSupported);
  times.name = u"";
  a->IOCTL(&times);
  EXPECT_EQ(a->LastError().GetCode(), Msg::Id::FileOpenError);

  NoCacheDirBlock nocache;
  a->IOCTL(&nocache);
  EXPECT_EQ(nocache.result, static_cast<nocache_dir*>(a.get()));
}

}  // namespace filesys_posix_test
