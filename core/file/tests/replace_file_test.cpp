// The safe file writer over host folders, with directories that fail where a
// disk or a file system could.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/file/posix_dir.h"
#include "core/file/replace_file.h"
#include "testing/faulty_dir.h"
#include "testing/testkit.h"

namespace replace_file_test {
namespace {

namespace fs = std::filesystem;

// Builds the string from a byte range rather than a C string, so zero bytes inside the file
// survive the comparison.
std::string Contents(const fs::path& file) {
  const std::vector<std::uint8_t> bytes = testkit::ReadFile(file);
  return std::string(bytes.begin(), bytes.end());
}

// A set makes the comparison independent of the order in which the host lists the folder.
std::set<std::string> Folder(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

using testkit::FaultyDir;

// Each row injects one kind of failure and states which bytes must remain. Whatever the result,
// the folder must end with the one original name and the original mode.
TEST(ReplaceFileContentsTest, TheOldFileIsReplacedWholeOrKeptWhole) {
  using Fault = FaultyDir::FileFault;
  // Rename faults are used up in order, one per rename, and 0 lets that rename pass. For
  // {FileExists, 0, FileAccessDenied}, replacing is refused, the old file moves aside, and moving
  // the new one in fails. The old file must then return to its name, with no fault left to stop
  // it. With removeFirst, a failing rename has already deleted its target.
  struct Case {
    const char* what;
    Fault fileFault;
    std::vector<Common::MessageId> renameFaults;
    bool removeFirst;
    Common::MessageId result;
    std::string after;  // the file's bytes afterwards
  };
  const std::string fresh = "new contents\n" + std::string(10000, 'n');
  const Case cases[] = {
      {"replaced", Fault::None, {}, false, 0, fresh},
      {"a write fails", Fault::Write, {}, false, Msg::Id::FileDiskFull, "old"},
      {"the flush fails", Fault::Flush, {}, false, Msg::Id::FileWriteError, "old"},
      {"the rename fails", Fault::None, {Msg::Id::FileAccessDenied}, false, Msg::Id::FileAccessDenied, "old"},
      {"the name is taken: the old file moves aside", Fault::None, {Msg::Id::FileExists}, false, 0, fresh},
      {"aside, then the move-in fails", Fault::None, {Msg::Id::FileExists, 0, Msg::Id::FileAccessDenied}, false,
       Msg::Id::FileAccessDenied, "old"},
      {"the old file cannot move aside", Fault::None, {Msg::Id::FileExists, Msg::Id::FileAccessDenied}, false,
       Msg::Id::FileAccessDenied, "old"},
      {"a replacing rename drops the old file, then fails once", Fault::None, {Msg::Id::FileDiskFull}, true, 0, fresh},
  };
  for (const Case& c : cases) {
    // A new folder for each row keeps leftovers of one failure from affecting the next.
    testkit::TempDir tmp;
    testkit::WriteFile(tmp / "grub.cfg", std::string("old"));
    // The mode is set explicitly so that the check below doesn't depend on the umask.
    ASSERT_EQ(::chmod((tmp / "grub.cfg").c_str(), 0600), 0);
    FaultyDir dir(tmp.path().string());
    dir.fileFault = c.fileFault;
    dir.renameFaults = c.renameFaults;
    dir.removeFirst = c.removeFirst;
    EXPECT_EQ(ReplaceFileContents(dir, u"grub.cfg", fresh).GetCode(), c.result) << c.what;
    EXPECT_EQ(Contents(tmp / "grub.cfg"), c.after) << c.what;
    // The comparison covers the whole folder, so it catches both a leftover new file and an old
    // one still set aside.
    EXPECT_EQ(Folder(tmp.path()), std::set<std::string>{"grub.cfg"}) << c.what << ": no temporary file stays";
    struct stat st {};
    ASSERT_EQ(::stat((tmp / "grub.cfg").c_str(), &st), 0);
    // The mask removes the file type bits and keeps the permission and special bits. Replaced
    // files must have taken over 0600, and kept ones must still have it.
    EXPECT_EQ(st.st_mode & 07777, 0600u) << c.what;
  }
}

TEST(ReplaceFileContentsTest, WhenTheOldFileIsGoneTheNewBytesStay) {
  testkit::TempDir tmp;
  testkit::WriteFile(tmp / "fstab", std::string("old"));
  FaultyDir dir(tmp.path().string());
  // One fault alone is overcome by a retry, as in the table's last row. The second fault makes the
  // retry fail too, when the old file no longer exists.
  dir.renameFaults = {Msg::Id::FileDiskFull, Msg::Id::FileDiskFull};
  dir.removeFirst = true;
  EXPECT_EQ(ReplaceFileContents(dir, u"fstab", "new").GetCode(), Msg::Id::FileDiskFull);
  // The old bytes went with the failed replacing rename; the new ones are
  // kept under the temporary name rather than lost too.
  const std::set<std::string> names = Folder(tmp.path());
  // The size must be certain before begin() is dereferenced below.
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(names.begin()->ends_with(".TMP")) << *names.begin();
  EXPECT_EQ(Contents(tmp / *names.begin()), "new");
}

TEST(ReplaceFileContentsTest, OwnerAndModeAreKeptAndANewFileIsMade) {
  testkit::TempDir tmp;
  testkit::WriteFile(tmp / "boot.ini", std::string("old"));
  ASSERT_EQ(::chmod((tmp / "boot.ini").c_str(), 0640), 0);
  // As root the old owner is another than the writer; otherwise the writer.
  const uid_t owner = ::geteuid() == 0 ? 4321 : ::geteuid();
  // Only root may give a file to another owner, so other users keep their own ids and the chown
  // still succeeds.
  const gid_t group = ::geteuid() == 0 ? 5432 : ::getegid();
  ASSERT_EQ(::chown((tmp / "boot.ini").c_str(), owner, group), 0);
  posix_dir dir(tmp.path().string());
  // Leading zero bytes show that the length comes from the string's size. Stopping at a terminator
  // would write nothing.
  ASSERT_FALSE(ReplaceFileContents(dir, u"boot.ini", std::string(3, '\0') + "x").HasError());
  EXPECT_EQ(Contents(tmp / "boot.ini"), std::string(3, '\0') + "x");
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "boot.ini").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, owner);
  EXPECT_EQ(st.st_gid, group);

  // With no old file there is no owner or mode to carry over, and empty contents must still create
  // a file.
  ASSERT_FALSE(ReplaceFileContents(dir, u"new.cfg", "").HasError());
  EXPECT_EQ(Contents(tmp / "new.cfg"), "");
  EXPECT_EQ(Folder(tmp.path()), (std::set<std::string>{"boot.ini", "new.cfg"}));
  EXPECT_EQ(ReplaceFileContents(dir, u"", "x").GetCode(), Msg::Id::FileInvalidArgument);
}

}  // namespace
}  // namespace replace_file_test
