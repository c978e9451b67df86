/*
 * Tests directories that browse the Windows shell's namespace, using a tree of nodes installed for
 * the purpose. The fixture builds the tree, creates host folders for its nodes under C: and opens
 * the desktop. From there the tests open folders by name, list them and resolve links, or use
 * winnt_dir::OpenSpecialDir, which turns a folder number into a directory with the shell's help.
 * The last test posts change events and waits for listeners to hear of them, so the recorder
 * guards its list with a lock.
 */
#include "core/file/windows/win32_shell.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "core/file/windows/change_notify.h"
#include "core/file/windows/winnt_dir.h"
#include "core/platform/winfs/winfs_shell.h"
#include "testing/scoped_env.h"
#include "testing/win_drives.h"

namespace win32_shell_test {

namespace Shell = WinFs::Shell;
using Shell::Node;

constexpr char16_t kComputer[] = u"::{20D04FE0-3AEA-1069-A2D8-08002B30309D}";

// A folder without a path is only an ancestor: it is not on a disk itself but claims to lead to
// one. With a path it is part of the file system as well.
Node Folder(const std::u16string& name, const std::u16string& path, std::vector<Node> children = {}) {
  Node n;
  n.name = name;
  n.path = path;
  n.attributes = Shell::kAttrFolder | Shell::kAttrBrowsable |
                 (path.empty() ? Shell::kAttrFileSysAncestor : Shell::kAttrFileSystem | Shell::kAttrFileSysAncestor);
  n.find.attributes = WinFs::kAttrDirectory;
  n.children = std::move(children);
  return n;
}

Node Outside(const std::u16string& name) {
  Node n;
  n.name = name;
  n.attributes = Shell::kAttrFolder | Shell::kAttrBrowsable;  // neither file system nor leading to it
  return n;
}

// Runs until Next fails, so the iterator is left holding the error that ended the walk; callers
// check that it is FileEndOfFile. A null iterator gives an empty list.
std::vector<std::u16string> Names(i_dir::iterator* it) {
  std::vector<std::u16string> names;
  for (; it && !it->Failed(); it->Next()) names.push_back(it->FileName());
  return names;
}

// Uses no fixture because the namespace has to be absent, and the fixture installs one.
TEST(ShellNoNamespace, ThereIsNoDesktopAndNoSpecialFolder) {
  testkit::WinDrives drives;
  EXPECT_EQ(win32_shell_dir::OpenDesktopRoot(), nullptr);
  winnt_dir root(u"C:\\");
  for (int which : {143, 144, 145, 156}) {
    EXPECT_EQ(root.OpenSpecialDir(which), nullptr);
    EXPECT_EQ(root.LastError().GetCode(), Msg::Id::FileOpenError) << which;
  }
}

class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(drives_.Root() / "docs" / "deep");
    std::filesystem::create_directories(drives_.Root() / "ProgramData");
    Node link;
    link.name = u"docs.lnk";
    link.attributes = Shell::kAttrLink | Shell::kAttrFileSystem;
    link.linkTarget = u"C:\\docs\\";
    Shell::test::InstallNamespace({
        Folder(kComputer, u"", {Folder(u"C:", u"C:\\", {Folder(u"docs", u"C:\\docs\\", {Folder(u"deep", u"C:\\docs\\deep\\")}),
                                                         Folder(u"ProgramData", u"C:\\ProgramData\\")})}),
        Outside(u"Printers"),
        Folder(u"Outer", u"", {Outside(u"Fax"), Outside(u"Scanner")}),
        link,
    });
    // OpenSpecialDir(143) finds this path. Numbers 144 and 145 get none, which the tests below
    // rely on.
    Shell::test::SetFolderPath(0x23, u"C:\\ProgramData\\");
    desktop_.reset(win32_shell_dir::OpenDesktopRoot());
    ASSERT_TRUE(desktop_);
  }
  void TearDown() override {
    // Closed while the namespace it came from is still installed; as a member it would otherwise
    // live until after TearDown.
    desktop_.reset();
    Shell::test::Uninstall();
  }
  win32_shell_dir* Open(const char16_t* name) {
    auto* d = dynamic_cast<win32_shell_dir*>(desktop_->OpenDir(name));
    EXPECT_TRUE(d) << desktop_->LastError().GetCode();
    return d;
  }

  testkit::WinDrives drives_;
  std::unique_ptr<win32_shell_dir> desktop_;
};

TEST_F(ShellTest, TheDesktopIsItsOwnParentAndFoldersLeadBackToIt) {
  std::unique_ptr<i_dir> up(desktop_->OpenDir(u".."));
  ASSERT_TRUE(up);
  // 0 means the same folder and 1 means that the other lies below, not just directly: deep is four
  // steps down, through Computer, C: and docs.
  EXPECT_EQ(desktop_->GetRelation(up.get()), 0);
  std::unique_ptr<win32_shell_dir> deep(Open(u"C:\\docs\\deep"));
  ASSERT_TRUE(deep);
  EXPECT_EQ(desktop_->GetRelation(deep.get()), 1);
  EXPECT_EQ(deep->GetPath(), u"C:\\docs\\deep\\");
  std::unique_ptr<i_dir> parent(deep->OpenDir(u".."));
  ASSERT_TRUE(parent);
  EXPECT_EQ(parent->GetPath(), u"C:\\docs\\");
  // A folder with a path resolves names through the file system.
  std::unique_ptr<i_dir> again(parent->OpenDir(u"deep"));
  ASSERT_TRUE(again);
  EXPECT_EQ(deep->GetRelation(again.get()), 0);
  EXPECT_EQ(desktop_->OpenDir(u"nothing"), nullptr);
  EXPECT_EQ(desktop_->LastError().GetCode(), Msg::Id::FileNotFound);  // the shell's "file not found"
  EXPECT_STREQ(desktop_->LastError().Head()->ops->GetStringField(desktop_->LastError().Head(), "function"),
               "ParseDisplayName");
  EXPECT_EQ(desktop_->OpenI(u"docs.lnk", false), nullptr);
  EXPECT_EQ(desktop_->LastError().GetCode(), Msg::Id::FileNotSupported);
}

TEST_F(ShellTest, OnlyItemsOfTheFileSystemAreListed) {
  std::unique_ptr<i_dir::iterator> it(desktop_->GetIterator());
  // Printers is missing because it has neither file system bit. Outer is listed since it claims to
  // lead there, although both its children lack the bits and its own listing comes out empty.
  EXPECT_EQ(Names(it.get()), (std::vector<std::u16string>{kComputer, u"Outer", u"docs.lnk"}));
  EXPECT_EQ(it->LastError().GetCode(), Msg::Id::FileEndOfFile);
  std::unique_ptr<win32_shell_dir> outer(Open(u"Outer"));
  ASSERT_TRUE(outer);
  std::unique_ptr<i_dir::iterator> none(outer->GetIterator());
  EXPECT_TRUE(Names(none.get()).empty());
  EXPECT_EQ(none->LastError().GetCode(), Msg::Id::FileEndOfFile);
}

TEST_F(ShellTest, ItemsTellTheirKind) {
  const struct {
    const char16_t* folder;
    const char16_t* name;
    int type;
  } cases[] = {
      {u"", kComputer, 138},
      {kComputer, u"C:", 131},  // a fixed drive
      {u"C:\\", u"docs", 128},
      {u"", u"docs.lnk", 6},
  };
  for (const auto& c : cases) {
    // The desktop cases open "." so that folder gets an object of its own and desktop_ keeps its.
    std::unique_ptr<win32_shell_dir> folder(*c.folder ? Open(c.folder) : Open(u"."));
    ASSERT_TRUE(folder);
    std::unique_ptr<i_dir::iterator> it(folder->GetIterator(c.name));
    ASSERT_TRUE(it);
    EXPECT_EQ(it->FileType(), c.type) << std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name));
  }
  std::unique_ptr<i_dir> computer(desktop_->OpenSpecialDir(138));
  ASSERT_TRUE(computer);
  std::unique_ptr<i_dir::iterator> self(computer->GetSelfIterator());
  EXPECT_EQ(self->FileType(), 138);
}

TEST_F(ShellTest, SpecialFoldersOpenAsWindowsDirectories) {
  winnt_dir root(u"C:\\");
  std::unique_ptr<i_dir> common(root.OpenSpecialDir(143));
  ASSERT_TRUE(common) << root.LastError().GetCode();
  EXPECT_EQ(common->GetPath(), u"C:\\ProgramData\\");
  EXPECT_NE(dynamic_cast<win32_dir*>(common.get()), nullptr);
  // A special folder the shell has no path for.
  EXPECT_EQ(root.OpenSpecialDir(144), nullptr);
  // No folder names are set here either, so building the path from the profile, as tested further
  // down, is no way out.
  EXPECT_EQ(root.LastError().GetCode(), Msg::Id::FileOpenError);
}

TEST_F(ShellTest, ALinkResolvesToItsTarget) {
  std::unique_ptr<i_dir::iterator> it(desktop_->GetIterator(u"docs.lnk"));
  ASSERT_TRUE(it);
  std::unique_ptr<file_identifier> link(it->GetIdentifier());
  std::pair<i_dir*, file_identifier*> target{nullptr, nullptr};
  desktop_->ResolveSymLinks(target, link.get(), 1);
  std::unique_ptr<i_dir> folder(target.first);
  std::unique_ptr<file_identifier> item(target.second);
  ASSERT_TRUE(folder && item);
  EXPECT_EQ(folder->GetPath(), u"C:\\");
  std::unique_ptr<i_dir> opened(folder->OpenDir(item.get()));
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->GetPath(), u"C:\\docs\\");
}

TEST_F(ShellTest, DriveRootsTellFloppiesAndLostConnections) {
  drives_.Map('A', "floppy");
  drives_.Map('E', "removable");
  drives_.AddLine("N: - disconnected");
  Shell::test::InstallNamespace({Folder(kComputer, u"",
                                        {Folder(u"A:", u"A:\\"), Folder(u"E:", u"E:\\"), Folder(u"N:", u"N:\\"),
                                         Folder(u"Q:", u"Q:\\")})});
  // N: is known but its connection is lost, while no drive is mapped for Q:; the types 132 and 137
  // keep the two apart.
  const struct {
    const char16_t* name;
    int type;
  } cases[] = {{u"A:", 129}, {u"E:", 130}, {u"N:", 132}, {u"Q:", 137}};
  std::unique_ptr<win32_shell_dir> computer(Open(kComputer));
  ASSERT_TRUE(computer);
  for (const auto& c : cases) {
    std::unique_ptr<i_dir::iterator> it(computer->GetIterator(c.name));
    ASSERT_TRUE(it);
    EXPECT_EQ(it->FileType(), c.type) << static_cast<char>(c.name[0]);
  }
}

// A shared folder the shell gives no path for lies beside the user's profile,
// under the folder library's localized name; it is made when missing.
TEST_F(ShellTest, ASharedFolderWithoutAShellPathIsBuiltFromTheProfile) {
  const std::filesystem::path allUsers = drives_.Root() / "Users" / "All Users";
  // The profile's last part is replaced by All Users, so alice gives C:\Users\All Users, and the
  // folder's name in the shell's language follows. Language 1031 takes Anwendungsdaten in the
  // first case; bob's list has no such entry and falls back to 1033. A profile such as nobody,
  // without a backslash, has no parent to build on.
  const struct {
    const char* profile;
    std::map<std::uint16_t, std::u16string> names;
    std::uint16_t shellLanguage;
    const char16_t* path;  // null: refused
    const char* host;
  } cases[] = {
      {"C:\\Users\\alice", {{1031, u"Anwendungsdaten"}, {1033, u"Application Data"}}, 1031,
       u"C:\\Users\\All Users\\Anwendungsdaten\\", "Anwendungsdaten"},
      {"C:\\Users\\bob", {{1033, u"Application Data"}}, 1031, u"C:\\Users\\All Users\\Application Data\\",
       "Application Data"},
      {"C:\\Users\\alice", {}, 0, nullptr, nullptr},  // no folder library
      {"nobody", {{1033, u"Application Data"}}, 0, nullptr, nullptr},
      {"C:\\Users\\a\\", {{1033, u"Application Data"}}, 0, nullptr, nullptr},  // "C:\\Users\\a\\All Users" does not exist
  };
  // The tree lists both results from the start, while on the host neither exists until the code
  // under test makes it.
  Node users = Folder(u"Users", u"C:\\Users\\",
                      {Folder(u"All Users", u"C:\\Users\\All Users\\",
                              {Folder(u"Anwendungsdaten", u"C:\\Users\\All Users\\Anwendungsdaten\\"),
                               Folder(u"Application Data", u"C:\\Users\\All Users\\Application Data\\")})});
  for (const auto& c : cases) {
    // Clears what an earlier case made, so a folder found later was made in this pass.
    std::filesystem::remove_all(drives_.Root() / "Users");
    std::filesystem::create_directories(allUsers);
    Shell::test::InstallNamespace({Folder(kComputer, u"", {Folder(u"C:", u"C:\\", {users})})});
    Shell::test::SetFolderNames(c.names, c.shellLanguage);
    testkit::ScopedEnv profile("USERPROFILE", c.profile);
    winnt_dir root(u"C:\\");
    std::unique_ptr<i_dir> shared(root.OpenSpecialDir(144));
    if (!c.path) {
      EXPECT_EQ(shared, nullptr) << c.profile;
      EXPECT_EQ(root.LastError().GetCode(), Msg::Id::FileOpenError) << c.profile;
      // A refusal must leave nothing created.
      EXPECT_TRUE(std::filesystem::is_empty(allUsers)) << c.profile;
      continue;
    }
    ASSERT_TRUE(shared) << c.profile << " " << root.LastError().GetCode();
    EXPECT_EQ(shared->GetPath(), c.path);
    EXPECT_TRUE(std::filesystem::is_directory(allUsers / c.host)) << c.profile;
    // The second time the folder is there and is only opened.
    std::unique_ptr<i_dir> again(root.OpenSpecialDir(144));
    EXPECT_TRUE(again) << c.profile;
  }
}

// A profile too long for the folder names to follow it is refused.
TEST_F(ShellTest, AProfileTooLongForTheSharedFolderIsRefused) {
  Shell::test::SetFolderNames({{1033, u"Application Data"}}, 0);
  // The profile has 3 + 250 + 3 = 256 characters, within Windows' classic limit of 260. Without
  // \me 253 remain, and \All Users brings them to 263, too long before the folder's name is even
  // added.
  testkit::ScopedEnv profile("USERPROFILE", "C:\\" + std::string(250, 'p') + "\\me");
  winnt_dir root(u"C:\\");
  EXPECT_EQ(root.OpenSpecialDir(145), nullptr);
  EXPECT_EQ(root.LastError().GetCode(), Msg::Id::FileOpenError);
}

// Records the folders it is told of.
class Recorder : public ChangeListener {
 public:
  // Keeps the folder's item list and not the pointer, so a record does not depend on how long the
  // directory lives.
  void OnChange(i_dir* directory) override {
    std::lock_guard<std::mutex> hold(lock_);
    seen.push_back(dynamic_cast<win32_shell_dir*>(directory)->List());
    changed_.notify_all();
  }
  // Waits until `count` changes came (a guard against a hang, not a timing).
  bool WaitFor(std::size_t count) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, std::chrono::seconds(60), [&] { return seen.size() >= count; });
  }
  std::size_t Count() {
    std::lock_guard<std::mutex> hold(lock_);
    return seen.size();
  }
  std::vector<Shell::IdList> seen;

 private:
  std::mutex lock_;
  std::condition_variable changed_;
};

TEST_F(ShellTest, ListenersShareNumbersAndAChangeWaitingIsDeliveredOnce) {
  // Made with new and given up with Release below, after the inner block has closed the
  // directories that report to them.
  auto* first = new Recorder;
  auto* second = new Recorder;
  {
    std::unique_ptr<win32_shell_dir> docs(Open(u"C:\\docs"));
    std::unique_ptr<win32_shell_dir> drive(Open(u"C:\\"));
    std::unique_ptr<win32_shell_dir> computer(Open(kComputer));
    ASSERT_TRUE(docs && drive && computer);
    docs->EnableNotification(first);
    drive->EnableNotification(first);
    computer->EnableNotification(second);
    // The message number belongs to the listener: the two directories with first share 1024, and
    // second gets the next one.
    EXPECT_EQ(docs->NotificationMessage(), 1024u);
    EXPECT_EQ(drive->NotificationMessage(), 1024u);
    EXPECT_EQ(computer->NotificationMessage(), 1025u);

    // The event names the new item, docs plus new.txt; the folder reported is the one that
    // contains it.
    const Shell::IdList created = Shell::JoinLists(docs->List(), Shell::MakeList({u"new.txt"}));
    Shell::test::PostEvent(Shell::kEventCreate, created);
    Shell::test::PostEvent(Shell::kEventCreate, created);
    // Messages are handled in order: once the second listener heard of its
    // change, both reports of the first change were handled.
    Shell::test::PostEvent(Shell::kEventUpdateDir, computer->List());
    ASSERT_TRUE(second->WaitFor(1));
    // One report for two events, because the second came while docs had not yet been resumed.
    // drive shares the listener but is not told of a change one level further down.
    EXPECT_EQ(first->Count(), 1u);
    EXPECT_EQ(first->seen[0], docs->List());

    // Once the folder was looked at again, a further change is reported.
    docs->ResumeNotification();
    Shell::test::PostEvent(Shell::kEventCreate, created);
    ASSERT_TRUE(first->WaitFor(2));
    EXPECT_EQ(first->seen[1], docs->List());
  }
  first->Release();
  second->Release();
}

}  // namespace win32_shell_test
