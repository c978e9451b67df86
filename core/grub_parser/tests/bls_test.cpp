// BLS entries over host folders and over a FAT volume through the FAT driver.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/file/posix_dir.h"
#include "core/grub_parser/bls.h"
#include "messages/core_grub_parser.h"
#include "core/grub_parser/tests/grub_test_util.h"
#include "testing/fat_driver_mount.h"
#include "testing/fat_images.h"
#include "testing/faulty_dir.h"
#include "testing/images.h"
#include "testing/testkit.h"

namespace {

namespace fs = std::filesystem;
using grub_test::ReadText;

// A boot folder whose "loader/entries" holds the given files.
struct BootFolder {
  explicit BootFolder(const std::map<std::string, std::string>& files) {
    // The folders come first because the loop below writes straight into them. With an empty map
    // the test still gets an existing but empty "loader/entries".
    fs::create_directories(Entries());
    for (const auto& [name, text] : files) testkit::WriteFile(Entries() / name, text);
  }
  fs::path Entries() const { return tmp.path() / "loader" / "entries"; }
  std::unique_ptr<posix_dir> Root() const { return std::make_unique<posix_dir>(tmp.path().string()); }
  // Every name in the entries folder.
  std::set<std::string> Names() const {
    // A set, because directory_iterator visits names in no fixed order; tests can then compare the
    // whole folder with a literal set and so notice a file left behind.
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(Entries())) names.insert(entry.path().filename().string());
    return names;
  }
  testkit::TempDir tmp;
};

std::shared_ptr<BLS::Config> OpenConfig(i_dir& root) {
  std::shared_ptr<BLS::Config> config;
  // EXPECT and not ASSERT, since the fatal gtest macros work only in functions returning void.
  // After a failed open the caller still gets the pointer, null as it was, and the tests use it
  // unchecked.
  const Common::Error e = BLS::Open(root, config);
  EXPECT_FALSE(e.HasError()) << std::hex << e.GetCode();
  return config;
}

// The commit tests build their expected text by searching here for "options " and "\ngrub_users".
// There must be one options line, and the grub_users line must follow it directly, or those
// replacements cut out the wrong part.
const std::string kFedora =
    "title Fedora Linux (6.5.6-300.fc39.x86_64) 39 (Workstation Edition)\n"
    "version 6.5.6-300.fc39.x86_64\n"
    "linux /vmlinuz-6.5.6-300.fc39.x86_64\n"
    "initrd /initramfs-6.5.6-300.fc39.x86_64.img\n"
    "options root=UUID=2f1d3a4b-1111-2222-3333-444455556666 ro rhgb quiet\n"
    "grub_users $grub_users\n"
    "grub_arg --unrestricted\n"
    "grub_class fedora\n";

TEST(BlsTest, OnlyEntryFileNamesAreListed) {
  // Of the four files only "a.conf" has an entry name: something before a lower-case ".conf" at
  // the very end. The folder "d.conf" created next is listed too, so a listed name is no promise
  // that an entry can be read from it.
  BootFolder boot({{"a.conf", kFedora}, {".conf", kFedora}, {"b.CONF", kFedora}, {"c.conf.bak", kFedora}});
  fs::create_directory(boot.Entries() / "d.conf");
  auto root = boot.Root();
  auto config = OpenConfig(*root);
  // The stale name shows that ListEntries replaces the content of the vector and does not append
  // to it.
  std::vector<std::u16string> names{u"stale"};
  ASSERT_FALSE(config->ListEntries(names).HasError());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::u16string>{u"a.conf", u"d.conf"}));

  std::shared_ptr<BLS::Entry> entry;
  // These three files exist, so the answer comes from the name alone. "z.conf" below passes the
  // name rule and fails only when it is opened, hence the other code.
  for (const char16_t* name : {u"b.CONF", u".conf", u"c.conf.bak"})
    EXPECT_EQ(config->GetEntry(name, entry).GetCode(), Msg::Id::BlsNotAnEntryName);
  EXPECT_EQ(config->GetEntry(u"z.conf", entry).GetCode(), Msg::Id::BlsCannotOpen);
  EXPECT_FALSE(entry);
}

TEST(BlsTest, OpeningNeedsTheEntriesFolder) {
  testkit::TempDir tmp;
  posix_dir root(tmp.path().string());
  std::shared_ptr<BLS::Config> config;
  Common::Error e = BLS::Open(root, config);
  EXPECT_EQ(e.GetCode(), Msg::Id::BlsNoEntriesFolder);
  ASSERT_NE(e.Head()->cause, nullptr) << "the folder's own error comes along";
  fs::create_directories(tmp / "loader");
  // A plain file in the folder's place must give the same code as a missing folder, so a caller
  // has one case to handle for "no BLS here".
  testkit::WriteFile(tmp / "loader" / "entries", std::string("a file"));
  EXPECT_EQ(BLS::Open(root, config).GetCode(), Msg::Id::BlsNoEntriesFolder);
  EXPECT_FALSE(config);
}

TEST(BlsTest, WhatAnEntryFileHolds) {
  struct Case {
    const char* what;
    std::string file;
    // Zero means that reading succeeds. A row that succeeds with an empty `written` checks only
    // that, which keeps the 1 MiB text out of the comparison.
    Common::MessageId failure = 0;
    std::string written = {};  // ToString after reading
  };
  // A kernel line and a comment that fill `total` bytes.
  auto sized = [](std::size_t total) {
    // The head takes 17 bytes and the final line feed one, so 0x100000 gives 1048576 - 17 - 1 =
    // 1048558 times 'x'. A total below 18 would wrap around in the unsigned subtraction.
    const std::string head = "linux /vmlinuz\n# ";
    return head + std::string(total - head.size() - 1, 'x') + "\n";
  };
  // The size limit is inclusive: 0x100000 bytes pass, one more fails. A key needs a value, and
  // blanks are none. In "linux /v\r\n\r\n" the second line holds a CR, which is not a blank, so it
  // counts as a key without a value, while a line that is really empty is kept. On writing, blanks
  // before the key go, those between key and value become one space, and a missing last line feed
  // is added.
  const Case cases[] = {
      {"exactly 1 MiB", sized(0x100000), 0, ""},
      {"1 MiB and one byte", sized(0x100001), Msg::Id::BlsBadEntry},
      {"empty", "", Msg::Id::BlsBadEntry},
      {"comments only", "# a\n\n  # b\n", Msg::Id::BlsBadEntry},
      {"options alone", "linux /v\noptions\n", Msg::Id::BlsBadEntry},
      {"options and blanks", "linux /v\noptions  \t \n", Msg::Id::BlsBadEntry},
      {"an empty CR LF line", "linux /v\r\n\r\n", Msg::Id::BlsBadEntry},
      {"linux alone", "linux /v", 0, "linux /v\n"},
      {"blanks are kept inside and after the value", "  title   two  words  \nlinux /v\n", 0,
       "title two  words  \nlinux /v\n"},
      {"an indented comment is kept whole", "  # note\nlinux /v\n\n", 0, "  # note\nlinux /v\n\n"},
      {"a tab separator becomes one space", "linux\t/vmlinuz\n", 0, "linux /vmlinuz\n"},
  };
  for (const Case& c : cases) {
    BootFolder boot({{"e.conf", c.file}});
    auto root = boot.Root();
    auto config = OpenConfig(*root);
    std::shared_ptr<BLS::Entry> entry;
    EXPECT_EQ(config->GetEntry(u"e.conf", entry).GetCode(), c.failure) << c.what;
    if (c.failure) {
      EXPECT_FALSE(entry) << c.what;
    } else if (!c.written.empty()) {
      EXPECT_EQ(entry->ToString(), c.written) << c.what;
    }
  }
}

TEST(BlsTest, ValuesOfAnEntry) {
  // The two added lines repeat keys that kFedora already has, one ending in CR LF and one with
  // blanks around key and value, to show how repeated keys are put together.
  BootFolder boot({{"f.conf", kFedora + "initrd /extra.img\r\n  options  quiet  \n"}});
  auto root = boot.Root();
  auto config = OpenConfig(*root);
  std::shared_ptr<BLS::Entry> entry, again;
  ASSERT_FALSE(config->GetEntry(u"f.conf", entry).HasError());
  EXPECT_EQ(entry->GetTitle(), "Fedora Linux (6.5.6-300.fc39.x86_64) 39 (Workstation Edition)");
  EXPECT_EQ(entry->GetLinux(), "/vmlinuz-6.5.6-300.fc39.x86_64");
  // Values of a repeated key come in file order. Lines are cut at the line feed alone, so the CR
  // stays as the last byte of the second value.
  EXPECT_EQ(entry->GetInitrd(),
            (std::vector<std::string>{"/initramfs-6.5.6-300.fc39.x86_64.img", "/extra.img\r"}));
  // The values of both options lines are joined with one space: "... quiet" and "quiet  " give
  // "... quiet quiet  ", with the trailing blanks of the second line kept.
  EXPECT_EQ(entry->GetOptions(), "root=UUID=2f1d3a4b-1111-2222-3333-444455556666 ro rhgb quiet quiet  ");
  EXPECT_TRUE(entry->GetValues("").empty());
  EXPECT_FALSE(entry->IsModified());
  entry->SetValues("", {"x"});
  EXPECT_FALSE(entry->IsModified()) << "an empty key changes nothing";
  // Unlike SetValue of an environment block's variable, which compares first, SetValues marks the
  // entry modified without looking at the old value.
  entry->SetValues("title", {entry->GetTitle()});
  EXPECT_TRUE(entry->IsModified()) << "setting the same title is a change";
  // The second GetEntry hands out the object already changed above. Two objects for one file would
  // each hold their own changes, and CommitEntries could not write both.
  ASSERT_FALSE(config->GetEntry(u"f.conf", again).HasError());
  EXPECT_EQ(again.get(), entry.get()) << "one object per name";
}

TEST(BlsTest, SetValuesUpdatesInPlaceDropsAndAppends) {
  struct Case {
    std::string file;
    std::vector<std::string> initrds;
    std::string written;
  };
  // The first value goes to the first line of the key, the second to the second, and so on.
  // Surplus lines are dropped, surplus values appended at the end. With initrds /a, /b, /c and the
  // value /x, the first line becomes "initrd /x" and the other two vanish; with one line and four
  // values, /2 to /4 land after the title.
  const Case cases[] = {
      {"initrd /a\nlinux /v\ninitrd /b\ninitrd /c\ntitle T\n", {"/x"}, "initrd /x\nlinux /v\ntitle T\n"},
      {"initrd /a\nlinux /v\ntitle T\n", {"/1", "/2", "/3", "/4"},
       "initrd /1\nlinux /v\ntitle T\ninitrd /2\ninitrd /3\ninitrd /4\n"},
      {"initrd /a\nlinux /v\ninitrd /b\n", {}, "linux /v\n"},
  };
  for (const Case& c : cases) {
    std::shared_ptr<BLS::Entry> entry;
    ASSERT_FALSE(BLS::ReadEntry(std::vector<std::uint8_t>(c.file.begin(), c.file.end()), entry).HasError());
    entry->SetValues("initrd", c.initrds);
    EXPECT_EQ(entry->ToString(), c.written) << c.file;
  }
  // CR LF lines read keep their CR; a value set anew ends in LF alone.
  const std::string crlf = "title A\r\nlinux /v\r\noptions a\r\n# end\r\n";
  std::shared_ptr<BLS::Entry> entry;
  ASSERT_FALSE(BLS::ReadEntry(std::vector<std::uint8_t>(crlf.begin(), crlf.end()), entry).HasError());
  // The old CR belonged to the value "a\r" and goes away with it, so the file has mixed line
  // endings afterwards; the lines around it are not touched.
  entry->SetOptions("b c");
  EXPECT_EQ(entry->ToString(), "title A\r\nlinux /v\r\noptions b c\n# end\r\n");
}

TEST(BlsCommitTest, OnlyChangedEntriesAreReplacedWholeWithTheirModeAndOwner) {
  BootFolder boot({{"a.conf", kFedora}, {"b.conf", kFedora}});
  // A new file usually gets a wider mode, such as 0644 under umask 022. With 0600 the check after
  // the commit can tell a kept mode from a default one.
  ASSERT_EQ(::chmod((boot.Entries() / "a.conf").c_str(), 0600), 0);
  // As root the old owner is another one than the writer's; otherwise the
  // writer's own, which a new file would have anyway.
  const uid_t owner = ::geteuid() == 0 ? 1234 : ::geteuid();
  const gid_t group = ::geteuid() == 0 ? 2345 : ::getegid();
  ASSERT_EQ(::chown((boot.Entries() / "a.conf").c_str(), owner, group), 0);
  struct stat before {};
  // Taken before anything is opened, as the baseline for showing that a commit leaves b.conf
  // alone.
  ASSERT_EQ(::stat((boot.Entries() / "b.conf").c_str(), &before), 0);

  auto root = boot.Root();
  auto config = OpenConfig(*root);
  std::shared_ptr<BLS::Entry> a, b;
  ASSERT_FALSE(config->GetEntry(u"a.conf", a).HasError());
  ASSERT_FALSE(config->GetEntry(u"b.conf", b).HasError());
  ASSERT_FALSE(config->CommitEntries().HasError()) << "nothing changed, nothing written";
  a->SetOptions("root=/dev/sdb2 ro");
  ASSERT_FALSE(config->CommitEntries().HasError());

  std::string expected = kFedora;
  // The 8 is the length of "options ". The replaced part runs from there up to, but not including,
  // the line feed before grub_users, so the line ending stays.
  expected.replace(expected.find("options ") + 8, expected.find("\ngrub_users") - expected.find("options ") - 8,
                   "root=/dev/sdb2 ro");
  EXPECT_EQ(ReadText(boot.Entries() / "a.conf"), expected);
  struct stat after {};
  ASSERT_EQ(::stat((boot.Entries() / "a.conf").c_str(), &after), 0);
  // The mask drops the file type bits that st_mode holds beside the permissions.
  EXPECT_EQ(after.st_mode & 07777, 0600u);
  EXPECT_EQ(after.st_uid, owner);
  EXPECT_EQ(after.st_gid, group);
  EXPECT_EQ(boot.Names(), (std::set<std::string>{"a.conf", "b.conf"})) << "no temporary file stays";
  EXPECT_FALSE(a->IsModified());

  // b.conf was never changed: the same file, untouched.
  struct stat bAfter {};
  ASSERT_EQ(::stat((boot.Entries() / "b.conf").c_str(), &bAfter), 0);
  // An entry replaced through a new file would have another inode number; one rewritten in place
  // would keep it but get a new modification time. Both are compared to rule out either way.
  EXPECT_EQ(bAfter.st_ino, before.st_ino);
  EXPECT_EQ(bAfter.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

  // A second commit without changes writes nothing.
  ASSERT_FALSE(config->CommitEntries().HasError());
  struct stat again {};
  ASSERT_EQ(::stat((boot.Entries() / "a.conf").c_str(), &again), 0);
  EXPECT_EQ(again.st_ino, after.st_ino);
}

TEST(BlsCommitTest, AFailedWriteLeavesTheOldEntry) {
  using Fault = testkit::FaultyDir::FileFault;
  for (int fail = 0; fail < 3; ++fail) {
    BootFolder boot({{"a.conf", kFedora}});
    testkit::FaultyDir root(boot.tmp.path().string());
    // The runs break the write, the flush and the rename in turn. Each must end in BlsCannotWrite
    // with the underlying error as its cause.
    if (fail == 0) root.fileFault = Fault::Write;
    if (fail == 1) root.fileFault = Fault::Flush;
    if (fail == 2) root.renameFaults = {Msg::Id::FileAccessDenied};
    auto config = OpenConfig(root);
    std::shared_ptr<BLS::Entry> a;
    ASSERT_FALSE(config->GetEntry(u"a.conf", a).HasError());
    // The new text is many times longer than the old one, so an entry overwritten directly, even
    // in part, would no longer equal kFedora.
    a->SetOptions(std::string(5000, 'o'));
    const Common::Error e = config->CommitEntries();
    EXPECT_EQ(e.GetCode(), Msg::Id::BlsCannotWrite) << fail;
    ASSERT_NE(e.Head()->cause, nullptr);
    EXPECT_EQ(ReadText(boot.Entries() / "a.conf"), kFedora) << fail;
    EXPECT_EQ(boot.Names(), std::set<std::string>{"a.conf"}) << fail;
    // Were the flag cleared here, the next CommitEntries would pass over the entry and the change
    // would be lost without an error.
    EXPECT_TRUE(a->IsModified()) << "an entry not written stays modified";
  }
}

TEST(BlsCommitTest, OnFatTheOldEntryMovesAsideForTheNewOne) {
  testkit::TempDir tmp;
  const fs::path volume = tmp / "esp.img";
  testkit::MakeFat(volume, 32 * 1024 * 1024, "ESP");
  testkit::AddFatFiles(volume, {{"loader/entries/fedora.conf", kFedora}, {"loader/entries/other.conf", kFedora}});
  // Read-only and system are set because a replacement is a new directory entry, which would not
  // have them unless the commit carries them over.
  testkit::RunOk({"mattrib", "-i", volume.string(), "+r", "+s", "::/loader/entries/fedora.conf"});
  const std::string attributes = testkit::FatAttributes(volume).at("/loader/entries/fedora.conf");
  ASSERT_NE(attributes.find('R'), std::string::npos);
  {
    // The inner block ends the mount, after the config and entry that use it, before the image
    // file is read again from outside. Declaring the config ahead of the mount would reverse that
    // order.
    testkit::FatDriverMount mount(volume);
    auto config = OpenConfig(mount.Root());
    std::vector<std::u16string> names;
    ASSERT_FALSE(config->ListEntries(names).HasError());
    EXPECT_EQ(names.size(), 2u);
    std::shared_ptr<BLS::Entry> entry;
    ASSERT_FALSE(config->GetEntry(u"fedora.conf", entry).HasError());
    entry->SetOptions("root=UUID=0000 ro");
    const Common::Error e = config->CommitEntries();
    ASSERT_FALSE(e.HasError()) << std::hex << e.GetCode();
  }
  std::string expected = kFedora;
  expected.replace(expected.find("options ") + 8, expected.find("\ngrub_users") - expected.find("options ") - 8,
                   "root=UUID=0000 ro");
  EXPECT_EQ(testkit::ReadFatFile(volume, "loader/entries/fedora.conf"), expected);
  const testkit::Verdict check = testkit::CheckFat(volume);
  EXPECT_TRUE(check.ok) << check.output;
  // A temporary name left in the folder would not show in the entry's content, so the whole volume
  // is listed and searched for it.
  for (const testkit::FatListing& entry : testkit::ListFat(volume))
    EXPECT_EQ(entry.path.find(".TMP"), std::string::npos) << entry.path;
  EXPECT_EQ(testkit::FatAttributes(volume).at("/loader/entries/fedora.conf"), attributes)
      << "the old attributes are kept";
}

}  // namespace
