// The Windows path normaliser, name checks and error translation.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "core/file/posix_dir.h"
#include "core/file/windows_dir.h"
#include "core/platform/system/win_error.h"
#include "testing/testkit.h"

namespace windows_dir_test {

// Accepted paths come out absolute with a trailing backslash, except the drive list, which is the
// empty string. From C:\data\, one ".." gives C:\, a second gives the drive list, and a third is
// refused. "c:x" continues from the base because the drive matches, while "D:x" starts at the root
// of D.
TEST(WindowsPathTest, NormaliserTable) {
  const std::u16string c255(255, u'n'), c256(256, u'n');
  // The stream flag permits one "name:stream" part, which must be the last. Without it, a colon
  // after anything but a single drive letter is refused.
  struct Case {
    std::u16string base;
    std::u16string name;
    bool stream;
    const char16_t* expected;  // null: refused
  };
  const Case cases[] = {
      {u"C:\\data\\", u"..\\..\\..\\x", false, nullptr},  // above the drive list
      {u"C:\\data\\", u"..\\..", false, u""},              // the drive list itself
      {u"C:\\data\\", u"D:x", false, u"D:\\x\\"},
      {u"C:\\data\\", u"c:x", false, u"C:\\data\\x\\"},
      {u"C:\\data\\", u"c:\\x/y\\\\z", false, u"C:\\x\\y\\z\\"},
      {u"C:\\data\\", u"\\\\?\\UNC\\srv\\sh\\f", false, u"\\\\srv\\sh\\f\\"},
      {u"C:\\data\\", u"\\\\?\\c:\\f", false, u"C:\\f\\"},
      {u"C:\\data\\", u"\\\\?\\", false, nullptr},
      {u"C:\\data\\", u"\\\\?\\Volume{1}\\a", false, u"\\\\?\\Volume{1}\\a\\"},
      {u"C:\\data\\", u"\\\\srv\\sh", false, u"\\\\srv\\sh\\"},
      {u"\\\\srv\\sh\\d\\", u"\\x", false, u"\\\\srv\\sh\\x\\"},
      {u"", u"\\x", false, nullptr},  // no root to go to
      // A single letter before ':' names a drive, so streams are shown on
      // longer names.
      {u"C:\\d\\", u"a:b", true, u"A:\\b\\"},
      {u"C:\\d\\", u"ab:c", false, nullptr},
      {u"C:\\d\\", u"ab:c", true, u"C:\\d\\ab:c\\"},
      {u"C:\\d\\", u"ab:c\\e", true, nullptr},  // no separator after a stream
      {u"C:\\d\\", u"ab:c:e", true, nullptr},    // one stream only
      {u"C:\\d\\", u"e\\:s", true, u"C:\\d\\e:s\\"},
      {u"C:\\d\\", u"a?b", false, nullptr},
      {u"C:\\d\\", u"./a/.", false, u"C:\\d\\a\\"},
      {u"C:\\d\\", u"", false, nullptr},
  };
  for (const Case& c : cases) {
    // A known starting value lets the refused cases prove that the output was not touched.
    std::u16string out = u"unchanged";
    const bool ok = NormalizeWindowsPath(c.base, c.name.c_str(), out, c.stream);
    // Narrowing each 16-bit unit to a char is lossless here because the names in the table are
    // ASCII.
    const std::string label(c.name.begin(), c.name.end());
    if (!c.expected) {
      EXPECT_FALSE(ok) << label;
      EXPECT_EQ(out, u"unchanged") << "a refused name leaves the output alone: " << label;
    } else {
      ASSERT_TRUE(ok) << label;
      EXPECT_EQ(out, std::u16string(c.expected)) << label;
    }
  }
  // The limit is per component: 255 characters pass and 256 are refused, though the whole path is
  // longer than 255 in both.
  std::u16string out;
  EXPECT_TRUE(NormalizeWindowsPath(u"C:\\", c255.c_str(), out, false));
  EXPECT_EQ(out, u"C:\\" + c255 + u"\\");
  EXPECT_FALSE(NormalizeWindowsPath(u"C:\\", c256.c_str(), out, false));
}

TEST(WindowsPathTest, FileNameRules) {
  const std::u16string c255(255, u'n'), c256(256, u'n');
  EXPECT_TRUE(windows_dir::IsValidFileName(c255.c_str(), false));
  EXPECT_FALSE(windows_dir::IsValidFileName(c256.c_str(), false));
  // Covers the empty name, the two dot entries, separators, a colon, a reserved character and a
  // control character. Three dots are an ordinary name, as the next check shows.
  for (const char16_t* bad : {u"", u".", u"..", u"a:b", u"a/b", u"a\\b", u"a|b", u"a\x1f"})
    EXPECT_FALSE(windows_dir::IsValidFileName(bad, false));
  EXPECT_TRUE(windows_dir::IsValidFileName(u"...", false));
  // With the flag set, a drive name is expected instead: a letter and a colon with nothing after
  // it.
  EXPECT_TRUE(windows_dir::IsValidFileName(u"e:", true));
  EXPECT_FALSE(windows_dir::IsValidFileName(u"e:\\", true));
  EXPECT_FALSE(windows_dir::IsValidFileName(u"ab", true));
  // The root includes its closing backslash: 4 characters for the prefix, 9 for Volume{x} and 1
  // for the separator make 14.
  EXPECT_EQ(WindowsRootLength(u"\\\\?\\Volume{x}\\dir\\"), 14u);
  EXPECT_EQ(WindowsRootLength(u"C:\\a\\"), 3u);
  // A server without a share is not a complete root, so its length is 0.
  EXPECT_EQ(WindowsRootLength(u"\\\\srv\\"), 0u);
}

TEST(WindowsErrorTest, LastErrorIsTranslatedAndNamesTheFunction) {
  // 112 is the Windows code for a full disk. It must win over the write error passed as fallback.
  Platform::SetLastError(112);
  const Common::Error e = FileErrorFromWindows(CORVANE_HERE, "WriteFile", Msg::Id::FileWriteError);
  EXPECT_EQ(e.GetCode(), Msg::Id::FileDiskFull);
  const Common::ErrorRecord* r = e.Head();
  EXPECT_STREQ(r->ops->GetStringField(r, "function"), "WriteFile");
  EXPECT_STREQ(r->ops->GetFieldNames(r), "function,$module");
  ASSERT_NE(r->cause, nullptr);
  // The cause keeps the system code as an HRESULT: 0x80070000 combined with 112, which is 0x70.
  EXPECT_EQ(r->cause->ops->GetNumberField(r->cause, "code"), 0x80070070u);

  // This code has no translation, so the caller's fallback id is the result.
  Platform::SetLastError(9999);
  EXPECT_EQ(FileErrorFromWindows(CORVANE_HERE, "ReadFile", Msg::Id::FileReadError).GetCode(), Msg::Id::FileReadError);
  // Host errors take the same road, so a host directory and a Windows one
  // report one failure alike.
  EXPECT_EQ(FileErrorFromErrno(CORVANE_HERE, EEXIST, "mkdir", Msg::Id::FileCreateError).GetCode(), Msg::Id::FileExists);
  // ENOTDIR means that a component used as a directory is something else, so it is reported as a
  // missing path and not as the fallback.
  EXPECT_EQ(FileErrorFromErrno(CORVANE_HERE, ENOTDIR, "open", Msg::Id::FileOpenError).GetCode(),
            Msg::Id::FilePathNotFound);
  EXPECT_EQ(FileErrorFromErrno(CORVANE_HERE, EIO, "read", Msg::Id::FileReadError).GetCode(), Msg::Id::FileReadError);
}

TEST(WindowsDirTest, DriveListSelfEntryAndPathSplit) {
  // The iterator starts on an entry for the drive list itself, with an empty name.
  windows_dir::root_iterator root;
  EXPECT_EQ(root.FileType(), FileType::kDriveListRoot);
  EXPECT_EQ(root.FileName(), u"");
  root.Next();
  EXPECT_EQ(root.LastError().GetCode(), Msg::Id::FileEndOfFile) << "the drive list has one self entry only";

  testkit::TempDir tmp;
  std::filesystem::create_directories(tmp / "a" / "b");
  std::unique_ptr<posix_dir> dir(posix_dir::Open(tmp.path().string()));
  // The split falls after the last separator of either kind, here the backslash. That leaves
  // "a/b\" as the directory to open, and on the host a backslash is just part of a name.
  const char16_t* path = u"a/b\\c";
  std::unique_ptr<i_dir> holder(OpenPathDirOf(*dir, path));
  EXPECT_FALSE(holder) << "a/b\\ is no host directory";
  EXPECT_EQ(std::u16string(path), u"a/b\\c") << "a failed open leaves the pointer";
  path = u"a/b/c";
  holder.reset(OpenPathDirOf(*dir, path));
  ASSERT_TRUE(holder);
  EXPECT_EQ(std::u16string(path), u"c");
  // Compares the directories themselves, so a different spelling of the same path still passes.
  EXPECT_TRUE(std::filesystem::equivalent(std::filesystem::path(holder->GetPath()), tmp / "a" / "b"));
}

}  // namespace windows_dir_test
