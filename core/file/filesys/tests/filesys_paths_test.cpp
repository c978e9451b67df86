// Rename, move and directory removal of the driver base over the in-memory
// test driver; the tree afterwards is read back from the driver's own nodes.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/file/filesys/filesys.h"
#include "testing/fake_fs_driver.h"
#include "testing/image_disk.h"
#include "testing/testkit.h"

namespace filesys_paths_test {

struct Volume : testkit::FakeVolume {
  Volume() : FakeVolume(33) {}
  // Gives back a failure raised inside f as an error value, so a test can check its code. Calls
  // expected to succeed are mostly made without it.
  Common::Error Run(const std::function<void()>& f) { return ScopedNewHandler::Run(f); }
};

// The terminating zero is left out: "data" gives four bytes, and an empty text gives an empty
// vector.
std::vector<std::uint8_t> Bytes(const char* text) { return {text, text + std::char_traits<char>::length(text)}; }

TEST(FilesysRename, ACaseOnlyRenameFailsWhereTheFileSystemCallsItAnExistingName) {
  for (bool refuses : {true, false}) {
    Volume v;
    v.driver->refuseRenameToItself = refuses;
    v.driver->AddFile(u"/a/x", Bytes("data"));
    Common::Error e = v.Run([&] { v.driver->Rename(u"/a/x", u"/a/X"); });
    if (refuses) {
      EXPECT_EQ(e.GetCode(), Msg::Id::FileRenameError);
      ASSERT_NE(v.driver->Find(u"/a/x"), nullptr);
      EXPECT_EQ(v.driver->Find(u"/a/x")->name, u"x");  // nothing was removed
      EXPECT_EQ(v.driver->Find(u"/a/x")->data, Bytes("data"));
    } else {
      EXPECT_TRUE(e.IsOk());
      // Find matches names without regard to case, so the old spelling still finds the node and
      // only its stored name shows the change.
      EXPECT_EQ(v.driver->Find(u"/a/x")->name, u"X");
    }
  }
}

TEST(FilesysRename, AFileMovedOntoAnExistingNameReplacesIt) {
  Volume v;
  v.driver->AddFile(u"/a/x", Bytes("new"));
  v.driver->AddFile(u"/b/x", Bytes("old"));
  v.driver->Rename(u"/a/x", u"/b/x");
  EXPECT_EQ(v.driver->Find(u"/a/x"), nullptr);
  ASSERT_NE(v.driver->Find(u"/b/x"), nullptr);
  EXPECT_EQ(v.driver->Find(u"/b/x")->data, Bytes("new"));
  // One child means the old file was replaced, not left beside the new one under the same name.
  EXPECT_EQ(v.driver->Find(u"/b")->children.size(), 1u);
}

TEST(FilesysRename, ADirectoryCannotMoveIntoItselfAndAMoveEmptiesThePathCache) {
  Volume v;
  v.driver->AddDir(u"/a/b");
  v.driver->AddDir(u"/c");
  // The new parent is a child of /a in the first case and a grandchild in the second, so comparing
  // only the parent's own parent with /a would miss the second. /a/b/c is added just for that
  // pass, since the target's parent has to exist.
  for (const char16_t* target : {u"/a/b/a", u"/a/b/c/a"}) {
    if (std::u16string(target) == u"/a/b/c/a") v.driver->AddDir(u"/a/b/c");
    // Character 5 tells the cases apart in a failure message: 97 ('a') for the first target, 99
    // ('c') for the second.
    EXPECT_EQ(v.Run([&] { v.driver->Rename(u"/a", target); }).GetCode(), Msg::Id::FileRenameError) << int(target[5]);
    EXPECT_NE(v.driver->Find(u"/a/b"), nullptr);
  }
  // Fills the cache first, so that the zero after the move proves it was emptied.
  v.driver->OpenPath(u"/a/b");
  EXPECT_GT(v.driver->PathCacheSize(), 0u);
  v.driver->Rename(u"/a", u"/c/a");
  EXPECT_EQ(v.driver->PathCacheSize(), 0u);
  EXPECT_NE(v.driver->Find(u"/c/a/b"), nullptr);
  EXPECT_EQ(v.driver->Find(u"/a"), nullptr);
  // The moved directory is found under its new path.
  EXPECT_EQ(v.driver->OpenPath(u"/c/a/b")->id, v.driver->Find(u"/c/a/b")->id);
}

TEST(FilesysRename, TheRootTakesNoPartInARename) {
  Volume v;
  v.driver->AddDir(u"/a");
  EXPECT_EQ(v.Run([&] { v.driver->Rename(u"/", u"/b"); }).GetCode(), Msg::Id::FileRenameError);
  EXPECT_EQ(v.Run([&] { v.driver->Rename(u"/a", u"/"); }).GetCode(), Msg::Id::FileRenameError);
  EXPECT_NE(v.driver->Find(u"/a"), nullptr);
}

TEST(FilesysRemoveDir, TheRootAUsedDirectoryAndANonEmptyOneStay) {
  Volume v;
  v.driver->AddFile(u"/full/f", Bytes("x"));
  v.driver->AddDir(u"/used");
  v.driver->AddDir(u"/empty/inner");
  FileSystemDriver::DirectoryObject* used = v.driver->OpenPath(u"/used");
  used->AddReference();  // as an open directory adapter would
  // /empty is refused here because it still holds inner; the others are the root, a directory with
  // a file and one with a reference held.
  for (const char16_t* path : {u"/", u"/full", u"/used", u"/empty"}) {
    EXPECT_EQ(v.Run([&] { v.driver->RemoveDir(path); }).GetCode(), Msg::Id::FileDeleteError)
        << std::string(path, path + std::char_traits<char16_t>::length(path));
    EXPECT_NE(v.driver->Find(path), nullptr);
  }
  used->DropReference();

  // An empty, unused directory goes, with every cached path that named it.
  const std::uint64_t inner = v.driver->Find(u"/empty/inner")->id;
  // Resolving the path caches both EMPTY and EMPTY/INNER, which the checks after the removal tell
  // apart.
  v.driver->OpenPath(u"/empty/inner");
  EXPECT_TRUE(v.driver->PathCached(u"EMPTY/INNER"));
  v.driver->RemoveDir(u"/empty/inner");
  EXPECT_EQ(v.driver->Find(u"/empty/inner"), nullptr);
  EXPECT_FALSE(v.driver->PathCached(u"EMPTY/INNER"));
  // The id was taken before the removal, as the node can no longer be looked up by path.
  EXPECT_FALSE(v.driver->DirectoryCached(inner));
  // Unlike the move of a directory above, a removal leaves the cached path of the parent in place.
  EXPECT_TRUE(v.driver->PathCached(u"EMPTY"));
}

}  // namespace filesys_paths_test
