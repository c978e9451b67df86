// The directory cache and path resolution of the driver base, over the
// in-memory test driver (which counts the lookups it is asked for).
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/file/filesys/filesys.h"
#include "testing/fake_fs_driver.h"
#include "testing/image_disk.h"
#include "testing/testkit.h"

namespace filesys_directories_test {

struct Tree : testkit::FakeVolume {
  Tree() : FakeVolume(9) {}
};

TEST(FilesysPaths, TheRootIsIdZeroAndCachesNoPath) {
  Tree t;
  FileSystemDriver::DirectoryObject* root = t.driver->OpenPath(u"/");
  EXPECT_EQ(root, t.driver->GetDirectory(0));
  EXPECT_EQ(t.driver->PathCacheSize(), 0u);
  EXPECT_EQ(t.driver->findSubdirCalls, 0);
}

TEST(FilesysPaths, ResolvedPrefixesAreCachedUpperCasedAndReused) {
  Tree t;
  t.driver->AddDir(u"/a/b/c");
  t.driver->AddDir(u"/a/b/d");
  FileSystemDriver::DirectoryObject* c = t.driver->OpenPath(u"/a/B/c");
  EXPECT_EQ(c->id, t.driver->Find(u"/a/b/c")->id);
  EXPECT_EQ(t.driver->findSubdirCalls, 3);
  for (const char16_t* key : {u"A", u"A/B", u"A/B/C"}) EXPECT_TRUE(t.driver->PathCached(key));
  EXPECT_EQ(t.driver->PathCacheSize(), 3u);

  FileSystemDriver::DirectoryObject* d = t.driver->OpenPath(u"/A/b/D");
  EXPECT_EQ(d->id, t.driver->Find(u"/a/b/d")->id);
  EXPECT_EQ(t.driver->findSubdirCalls, 4);
  // A path already resolved costs no lookup and no new object.
  const int opened = t.driver->openDirByIdCalls;
  EXPECT_EQ(t.driver->OpenPath(u"/a/b/c"), c);
  EXPECT_EQ(t.driver->findSubdirCalls, 4);
  EXPECT_EQ(t.driver->openDirByIdCalls, opened);
}

TEST(FilesysPaths, AMissingComponentFailsAndKeepsWhatWasFound) {
  Tree t;
  t.driver->AddDir(u"/a/b");
  Common::Error e = ScopedNewHandler::Run([&] { t.driver->OpenPath(u"/a/x/c"); });
  EXPECT_EQ(e.GetCode(), Msg::Id::FileOpenError);
  EXPECT_TRUE(t.driver->PathCached(u"A"));
  EXPECT_EQ(t.driver->PathCacheSize(), 1u);
}

TEST(FilesysPaths, ThePathCacheEmptiesWhenItGrowsPast256Entries) {
  Tree t;
  for (int i = 0; i < 257; ++i) t.driver->AddDir(u"/d" + std::u16string(1, char16_t(u'A' + i / 26)) +
                                                 std::u16string(1, char16_t(u'a' + i % 26)));
  int n = 0;
  for (auto& child : t.driver->Root().children) {
    t.driver->OpenPath(u"/" + child->name);
    ++n;
    EXPECT_EQ(t.driver->PathCacheSize(), n <= 256 ? std::size_t(n) : 0u) << n;
  }
  EXPECT_EQ(n, 257);
}

TEST(FilesysPaths, UnusedDirectoriesAreTrimmedToEightLeastRecentlyUsedFirst) {
  Tree t;
  for (int i = 0; i < 10; ++i) t.driver->AddDir(u"/d" + std::u16string(1, char16_t(u'0' + i)));
  // Nine directories and the root are alive; d0 stays in use.
  FileSystemDriver::DirectoryObject* held = t.driver->OpenPath(u"/d0");
  held->AddReference();
  for (int i = 1; i < 9; ++i) t.driver->OpenPath(u"/d" + std::u16string(1, char16_t(u'0' + i)));
  // Ten were alive after /d8: d1 and d2 went (d0 is used; the root is used
  // again by every lookup that starts from it).
  EXPECT_EQ(t.driver->DirectoryCount(), 8u);
  FileSystemDriver::DirectoryObject* last = t.driver->OpenPath(u"/d9");
  EXPECT_EQ(t.driver->DirectoryCount(), 8u);
  EXPECT_TRUE(t.driver->DirectoryCached(held->id));
  EXPECT_TRUE(t.driver->DirectoryCached(last->id));
  EXPECT_TRUE(t.driver->DirectoryCached(0));
  for (const char16_t* gone : {u"/d1", u"/d2", u"/d3"})
    EXPECT_FALSE(t.driver->DirectoryCached(t.driver->Find(gone)->id)) << static_cast<int>(gone[2]);
  EXPECT_TRUE(t.driver->DirectoryCached(t.driver->Find(u"/d4")->id));
  held->DropReference();
}

}  // namespace filesys_directories_test
