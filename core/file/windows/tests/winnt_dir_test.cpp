/*
 * Checks directories and their entries on emulated Windows drives, comparing what the code reports
 * with what the host's own calls and tools see. The first tests need no drive: they cover path
 * forms, reparse data and iterators made from a path alone. The WinntDirTest fixture then opens
 * the drive list, the root of C: and its data folder, and works through those three objects. Most
 * operations return nothing and leave their outcome in LastError of the directory or iterator,
 * which the next operation replaces, so it is read right after each call. Control blocks passed to
 * IOCTL carry both the request and its answer.
 */
#include "core/file/windows/winnt_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <sstream>

#include "core/file/control_blocks.h"
#include "core/platform/system/network.h"
#include "core/platform/system/win_error.h"
#include "testing/testkit.h"
#include "testing/win_drives.h"

namespace winnt_dir_test {

// Casts each UTF-16 unit to a char, which keeps ASCII text intact. The tests use it for names and
// messages of that kind.
std::string Narrow(const std::u16string& s) { return std::string(s.begin(), s.end()); }

// Null means that there is no error record, or that the record names no system function. A test
// below relies on the second meaning to show that no system call was made.
const char* FunctionField(const Common::Error& e) {
  const Common::ErrorRecord* r = e.Head();
  return r ? r->ops->GetStringField(r, "function") : nullptr;
}
// Turns a missing record or field into an empty string, because a string must not be built from a
// null pointer.
std::u16string PathField(const Common::Error& e) {
  const Common::ErrorRecord* r = e.Head();
  const char16_t* p = r ? r->ops->GetOtherField(r, "path") : nullptr;
  return p ? p : u"";
}

TEST(WinntDirPaths, NtFormsOfNames) {
  const struct {
    const char16_t* dir;
    const char16_t* name;
    const char16_t* nt;
  } cases[] = {
      {u"C:\\data\\", u"f", u"\\\\?\\C:\\data\\f"},
      {u"\\\\srv\\sh\\", u"f", u"\\\\?\\UNC\\srv\\sh\\f"},
      {u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume2\\", u"f", u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume2\\f"},
      {u"C:\\data\\", u"..\\x", u"\\\\?\\C:\\x"},
      {u"C:\\data\\", u"D:\\y", u"\\\\?\\D:\\y"},
  };
  for (const auto& c : cases) {
    winnt_dir d(c.dir);
    std::u16string out;
    ASSERT_TRUE(d.MakeNtPath(c.name, out)) << Narrow(c.dir);
    EXPECT_EQ(out, c.nt);
  }
  std::u16string out;
  EXPECT_TRUE(winnt_dir(u"C:\\data\\").GetNtDirPath(out));
  EXPECT_EQ(out, u"\\\\?\\C:\\data\\");
  EXPECT_FALSE(winnt_dir(u"").GetNtDirPath(out));  // the drive list has no path
}

TEST(WinntDirPaths, JunctionDataToADriveRoot) {
  const std::vector<std::uint8_t> b = BuildJunctionData(u"\\\\?\\D:\\", u"D:\\");
  // 16 bytes stand before the names. The first takes 14 bytes and a 2-byte end, the second 6 and
  // 2, which makes 16 + 16 + 8 = 40. The data length checked below leaves out the first 8 bytes,
  // hence 32.
  ASSERT_EQ(b.size(), 40u);
  auto get16 = [&](std::size_t at) { return b[at] | b[at + 1] << 8; };
  // The top byte is widened to unsigned before the shift, since 0xA0 moved up by 24 bits does not
  // fit a signed int.
  EXPECT_EQ(b[0] | b[1] << 8 | b[2] << 16 | std::uint32_t(b[3]) << 24, 0xA0000003u);
  EXPECT_EQ(get16(4), 32);   // reparse data length
  EXPECT_EQ(get16(8), 0);    // substitute offset
  EXPECT_EQ(get16(10), 14);  // \??\D:\ is 7 characters
  EXPECT_EQ(get16(12), 16);  // print offset
  EXPECT_EQ(get16(14), 6);   // D:\ is 3 characters
  std::u16string sub, print;
  // The offsets count from the start of the name area at byte 16, so the second name, at offset
  // 16, is read from byte 32.
  for (int i = 0; i < 7; ++i) sub.push_back(static_cast<char16_t>(get16(16 + 2 * i)));
  for (int i = 0; i < 3; ++i) print.push_back(static_cast<char16_t>(get16(32 + 2 * i)));
  EXPECT_EQ(sub, u"\\??\\D:\\");
  EXPECT_EQ(print, u"D:\\");
  std::u16string target;
  // Closes the circle: the parser turns the built data back into the plain drive path.
  ASSERT_TRUE(ParseReparseTarget(b, target));
  EXPECT_EQ(target, u"D:\\");
}

std::vector<std::uint8_t> ReparseBuffer(std::uint32_t tag, const std::u16string& sub, std::uint32_t flags) {
  // Symbolic link data has a 4-byte flags word in front of the names, which moves them from byte
  // 16 to 20.
  const std::size_t area = tag == 0xA000000C ? 20 : 16;
  std::vector<std::uint8_t> b(area + 2 * sub.size() + 2, 0);
  std::memcpy(b.data(), &tag, 4);
  const std::uint16_t length = static_cast<std::uint16_t>(2 * sub.size());
  std::memcpy(b.data() + 10, &length, 2);
  if (area == 20) std::memcpy(b.data() + 16, &flags, 4);
  for (std::size_t i = 0; i < sub.size(); ++i) std::memcpy(b.data() + area + 2 * i, &sub[i], 2);
  return b;
}

TEST(WinntDirPaths, ReparseTargets) {
  const struct {
    std::uint32_t tag;
    const char16_t* sub;
    std::uint32_t flags;
    bool ok;
    const char16_t* target;
  } cases[] = {
      {0xA0000003, u"\\??\\D:\\", 0, true, u"D:\\"},
      {0xA0000003, u"\\??\\D:", 0, true, u"D:\\"},
      {0xA0000003, u"\\??\\Volume{1b3c}\\", 0, true, u"\\\\?\\Volume{1b3c}\\"},
      {0xA000000C, u"\\??\\UNC\\s\\h", 0, true, u"\\\\?\\UNC\\s\\h"},
      {0xA000000C, u"..\\x", 1, true, u"..\\x"},
      {0xA000000C, u"C:\\x", 0, false, u""},  // absolute without the NT prefix
      {0x80000009, u"\\??\\D:\\", 0, false, u""},
  };
  for (const auto& c : cases) {
    std::u16string target;
    EXPECT_EQ(ParseReparseTarget(ReparseBuffer(c.tag, c.sub, c.flags), target), c.ok) << Narrow(c.sub);
    EXPECT_EQ(target, c.target);
  }
  std::vector<std::uint8_t> truncated = ReparseBuffer(0xA0000003, u"\\??\\D:\\data", 0);
  // The full buffer is 16 + 22 + 2 = 40 bytes for 11 characters. Cut to 20 it still claims a name
  // of 22 bytes with 4 of them present, so the parser has to hold the length against the buffer.
  truncated.resize(20);
  std::u16string target;
  EXPECT_FALSE(ParseReparseTarget(truncated, target));
}

TEST(WinntDirPaths, PathClasses) {
  // In these four paths the answer is yes where exactly one backslash follows the server's name,
  // whether or not a share stands behind it. None names no share level, and two lead into the
  // share.
  EXPECT_TRUE(IsShareLevelPath(u"\\\\?\\UNC\\server\\share"));
  EXPECT_TRUE(IsShareLevelPath(u"\\\\?\\UNC\\server\\"));
  EXPECT_FALSE(IsShareLevelPath(u"\\\\?\\UNC\\server"));
  EXPECT_FALSE(IsShareLevelPath(u"\\\\?\\UNC\\server\\share\\"));
  // A volume root ends right behind its volume name and backslash. The device test further down
  // draws the same line for GLOBALROOT paths.
  EXPECT_TRUE(IsVolumeRootPath(u"\\\\?\\C:\\"));
  EXPECT_TRUE(IsVolumeRootPath(u"\\\\?\\Volume{x}\\"));
  EXPECT_FALSE(IsVolumeRootPath(u"\\\\?\\C:\\d\\"));
  EXPECT_TRUE(IsDeviceRootPath(u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume2\\"));
  EXPECT_FALSE(IsDeviceRootPath(u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume2\\x\\"));
}

TEST(WinntDirSelf, ShareAndVolumeSelfIterators) {
  winnt_dir share(u"\\\\server\\share\\");
  // No drive or share is set up in this test, so the iterator has to be built from the path text.
  // The name it gives has lost the closing backslash.
  std::unique_ptr<i_dir::iterator> it(share.GetSelfIterator());
  ASSERT_TRUE(it);
  EXPECT_EQ(it->FileName(), u"\\\\server\\share");
  EXPECT_EQ(it->FileType(), 142);
  // The two kinds of self iterator differ here: stepping on from a share is not supported, while
  // stepping on from a volume reaches an ordinary end.
  it->Next();
  EXPECT_EQ(it->LastError().GetCode(), Msg::Id::FileNotSupported);

  winnt_dir::volume_self_iterator volume(u"Volume{1b3c}", 131);
  EXPECT_EQ(volume.FileName(), u"Volume{1b3c}");
  EXPECT_EQ(volume.FileType(), 131);
  volume.Next();
  EXPECT_EQ(volume.LastError().GetCode(), Msg::Id::FileEndOfFile);

  // This system has no volumes by GUID: the root is not found.
  winnt_dir guid(u"\\\\?\\Volume{1b3c}\\");
  // A missing root gives a null iterator, with the reason left on the directory and not on the
  // iterator.
  EXPECT_FALSE(guid.GetSelfIterator());
  EXPECT_EQ(guid.LastError().GetCode(), Msg::Id::FileNotFound);
}

class WinntDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder is made on the host first, so that it is there when a directory is opened on it.
    std::filesystem::create_directories(drives_.Root() / "data");
    root_.reset(static_cast<winnt_dir*>(list_->OpenWin32Dir(u"C:\\")));
    data_.reset(static_cast<winnt_dir*>(list_->OpenWin32Dir(u"C:\\data\\")));
  }
  void TearDown() override { WinFs::test::Reset(); }

  // Declared first on purpose: members are built from the top and destroyed from the bottom, so
  // the drives are mapped before list_ opens and outlast the directories that use them.
  testkit::WinDrives drives_;
  std::unique_ptr<win32_dir> list_{win32_dir::OpenDefault()};
  std::unique_ptr<winnt_dir> root_;
  std::unique_ptr<winnt_dir> data_;
};

TEST_F(WinntDirTest, ListingMatchesTheHostListing) {
  const auto d = drives_.Root() / "data";
  testkit::WriteFile(d / "Alpha.txt", std::string(1234, 'a'));
  testkit::WriteFile(d / "b", std::string());
  testkit::WriteFile(d / "long name with spaces.dat", std::string(70000, 'c'));
  std::filesystem::create_directories(d / "Sub");
  std::map<std::string, std::pair<std::uint64_t, std::int64_t>> ours;
  std::unique_ptr<i_dir::iterator> it(data_->GetIterator());
  ASSERT_TRUE(it);
  // Reaching the end counts as a failure of the iterator, so the loop stops on it. The check below
  // makes sure that it was the end and not a real error that cut the listing short.
  for (; !it->Failed(); it->Next())
    ours[Narrow(it->FileName())] = {it->FileType() == FileType::kDirectory ? 0 : it->Size(),
                                    it->ModificationTime() / 1000};
  EXPECT_EQ(it->LastError().GetCode(), Msg::Id::FileEndOfFile);

  std::map<std::string, std::pair<std::uint64_t, std::int64_t>> theirs;
  // With times as plain seconds the date is a single word, which keeps the columns easy to split.
  // Our own times are in milliseconds and were divided by 1000 above to match.
  std::istringstream ls(testkit::RunOk({"ls", "-la", "--time-style=+%s", d.string()}));
  std::string line;
  while (std::getline(ls, line)) {
    std::istringstream words(line);
    std::string mode, links, owner, group, name;
    std::uint64_t size = 0;
    std::int64_t time = 0;
    if (!(words >> mode >> links >> owner >> group >> size >> time)) continue;  // "total"
    // The rest of the line is the name. Reading it as a word would stop at the first space and
    // lose most of the name of the longest file.
    std::getline(words >> std::ws, name);
    // Left out on this side because the Windows listing is expected without them; if it returned
    // them, the maps would differ.
    if (name == "." || name == "..") continue;
    // A directory's size on the host has no counterpart in the other listing, so both sides use 0
    // for it.
    theirs[name] = {mode[0] == 'd' ? 0 : size, time};
  }
  EXPECT_EQ(ours, theirs);
}

TEST_F(WinntDirTest, EmptyAndMissingEntries) {
  std::unique_ptr<i_dir::iterator> it(data_->GetIterator());
  ASSERT_TRUE(it);  // an empty directory stands at its end
  EXPECT_EQ(it->LastError().GetCode(), Msg::Id::FileEndOfFile);
  EXPECT_EQ(it->FileName(), u"");
  EXPECT_FALSE(data_->Failed());

  // Asking for one name differs from listing: an absent name gives no iterator at all and puts the
  // error on the directory, while an empty listing is a success.
  EXPECT_FALSE(data_->GetIterator(u"x"));
  EXPECT_EQ(data_->LastError().GetCode(), Msg::Id::FileNotFound);
  EXPECT_STREQ(FunctionField(data_->LastError()), "FindFirstFileW");

  data_->Remove(u"missing");
  EXPECT_EQ(data_->LastError().GetCode(), Msg::Id::FileNotFound);
  EXPECT_STREQ(FunctionField(data_->LastError()), "DeleteFileW");
  EXPECT_EQ(PathField(data_->LastError()), u"\\\\?\\C:\\data\\missing");

  data_->Rename(u"missing", u"other");
  EXPECT_EQ(data_->LastError().GetCode(), Msg::Id::FileNotFound);
  EXPECT_STREQ(FunctionField(data_->LastError()), "MoveFileW");
  // Of the two names in a rename, the error carries the source, in the extended form that was
  // handed to the system.
  EXPECT_EQ(PathField(data_->LastError()), u"\\\\?\\C:\\data\\missing");

  // The new link comes first and the existing entry second, the reverse of the order in Rename.
  data_->CreateHardLink(u"link", u"missing");
  EXPECT_EQ(data_->LastError().GetCode(), Msg::Id::FileNotFound);
  EXPECT_STREQ(FunctionField(data_->LastError()), "CreateHardLinkW");
}

TEST_F(WinntDirTest, EntriesChangeOnTheHost) {
  const auto d = drives_.Root() / "data";
  data_->CreateDir(u"Folder", nullptr);
  ASSERT_FALSE(data_->Failed());
  EXPECT_TRUE(std::filesystem::is_directory(d / "Folder"));
  std::unique_ptr<rio_file> f(data_->Create(u"f", false, nullptr));
  ASSERT_TRUE(f);
  f->Write("abc", 3);
  // Gives up the file before it is renamed. On Windows an open handle that does not share deletion
  // blocks the rename.
  f.reset();
  // The file was created as f. Here, with G below and with folder at the end, the names are found
  // although their case differs from the entry's.
  data_->Rename(u"F", u"g");
  ASSERT_FALSE(data_->Failed());
  data_->CreateHardLink(u"h", u"g");
  ASSERT_FALSE(data_->Failed());
  std::unique_ptr<i_dir::iterator> it(data_->GetIterator(u"G"));
  ASSERT_TRUE(it);
  struct stat st;
  ASSERT_EQ(stat((d / "g").c_str(), &st), 0);
  EXPECT_EQ(it->HardLinkCount(), 2);
  EXPECT_EQ(it->InodeId(), st.st_ino);
  // The owner is the host user's number behind a fixed prefix, so user 1000 reads as
  // S-1-22-1-1000. It is built from getuid so that the test runs under whatever account starts it.
  EXPECT_EQ(it->OwnerSID(), u"S-1-22-1-" + [] {
    const std::string s = std::to_string(getuid());
    return std::u16string(s.begin(), s.end());
  }());
  data_->SetDOSAttributes(u"g", WinFs::kAttrReadOnly | WinFs::kAttrHidden);
  ASSERT_FALSE(data_->Failed());
  ASSERT_EQ(stat((d / "g").c_str(), &st), 0);
  // Read-only shows on the host as the loss of the write permission for owner, group and others
  // alike.
  EXPECT_EQ(st.st_mode & 0222, 0u);
  data_->Remove(u"g");  // read-only
  EXPECT_EQ(data_->LastError().GetCode(), Msg::Id::FileAccessDenied);
  // The deletion above failed because of the attribute, so clearing it is what lets the second
  // attempt through.
  data_->SetDOSAttributes(u"g", 0);
  data_->Remove(u"g");
  EXPECT_FALSE(data_->Failed());
  data_->RemoveDir(u"folder");
  EXPECT_FALSE(data_->Failed());
  EXPECT_FALSE(std::filesystem::exists(d / "Folder"));
}

TEST_F(WinntDirTest, JunctionsAnswerTheirTargets) {
  const auto dRoot = drives_.Map('D');
  root_->CreateSymLink(u"j", u"D:\\", 0, 0);
  ASSERT_FALSE(root_->Failed()) << std::hex << root_->LastError().GetCode();
  // On the host the junction is a symbolic link to the folder behind D:, not to the Windows text.
  EXPECT_EQ(std::filesystem::read_symlink(drives_.Root() / "j"), dRoot);
  // These two links hold Windows text that leads nowhere on the host. Their type and target must
  // therefore come from the link itself, without following it.
  std::filesystem::create_symlink("..\\x", drives_.Root() / "rel");
  std::filesystem::create_symlink("\\??\\Volume{1b3c}\\", drives_.Root() / "vol");
  const struct {
    const char16_t* name;
    int type;
    const char16_t* target;
  } cases[] = {
      {u"j", 150, u"D:\\"},
      {u"rel", FileType::kSymLinkFile, u"..\\x"},
      {u"vol", 150, u"\\\\?\\Volume{1b3c}\\"},
      {u"data", FileType::kDirectory, u""},
  };
  for (const auto& c : cases) {
    std::unique_ptr<i_dir::iterator> it(root_->GetIterator(c.name));
    ASSERT_TRUE(it) << Narrow(c.name);
    EXPECT_EQ(it->FileType(), c.type) << Narrow(c.name);
    EXPECT_EQ(it->SymbolicLinkTarget(), c.target) << Narrow(c.name);
  }
  // A junction whose two names need more than 16384 bytes is refused and leaves nothing.
  std::u16string deep = u"D:";
  // Each round adds 201 characters, so the path has 2 + 40 * 201 = 8042, or 16084 bytes. One name
  // would still fit into 16384; the refusal comes from needing it twice.
  for (int i = 0; i < 40; ++i) deep += u"\\" + std::u16string(200, static_cast<char16_t>(u'a' + i % 26));
  root_->CreateSymLink(u"big", deep.c_str(), 0, 0);
  EXPECT_EQ(root_->LastError().GetCode(), Msg::Id::FileCreateError);
  EXPECT_FALSE(std::filesystem::exists(drives_.Root() / "big"));
}

TEST_F(WinntDirTest, VolumeQueries) {
  EXPECT_EQ(list_->GetDriveType(), FileType::kUnknownDrive);
  // Set to 1 beforehand, so that the zero sum below proves the failing call cleared them. The
  // label gets an x for the same reason.
  std::uint64_t total = 1, free = 1, available = 1;
  list_->GetDriveSize(&total, &free, &available);
  EXPECT_EQ(list_->LastError().GetCode(), Msg::Id::FileReadError);
  EXPECT_EQ(total + free + available, 0u);

  char16_t label[32] = {u'x'};
  data_->GetVolumeLabel(label, 32);
  EXPECT_EQ(data_->LastError().GetCode(), Msg::Id::FileReadError);
  EXPECT_EQ(label[0], 0);
  EXPECT_EQ(data_->GetDriveType(), FileType::kFixedDrive);  // through the volume path
  data_->GetDriveSize(&total, &free, &available);
  ASSERT_FALSE(data_->Failed());
  EXPECT_GT(total, 0u);
  // Space that is free on the volume may be closed to the calling user, so the two numbers can
  // differ in this direction.
  EXPECT_GE(free, available);
  EXPECT_EQ(data_->GetSectorSize(), 512u);
}

TEST_F(WinntDirTest, ControlCodes) {
  const auto d = drives_.Root() / "data";
  testkit::WriteFile(d / "e", std::string("x"));
  struct stat before, after;
  ASSERT_EQ(stat((d / "e").c_str(), &before), 0);
  // Times left at 0 mean no change, not the start of the epoch. The nanoseconds are compared too,
  // because writing back a rounded time would alter them.
  EntryTimesBlock zero;
  zero.name = u"e";
  data_->IOCTL(&zero);
  ASSERT_FALSE(data_->Failed());
  ASSERT_EQ(stat((d / "e").c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_atim.tv_nsec, before.st_atim.tv_nsec);
  EntryTimesBlock set;
  set.name = u"e";
  // Split by 1000, this gives 1500000000 s and 123 ms, and the latter is 123000000 ns in the
  // host's record.
  set.times.modification = 1'500'000'000'123;
  data_->IOCTL(&set);
  ASSERT_EQ(stat((d / "e").c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, 1'500'000'000);
  EXPECT_EQ(after.st_mtim.tv_nsec, 123'000'000);

  FileSystemTypeBlock type;
  data_->IOCTL(&type);
  ASSERT_FALSE(data_->Failed());
  // The tool ends its answer with a line break, so one is added to our text. The host itself is
  // asked because the type depends on where the temporary folder lies.
  EXPECT_EQ(Narrow(type.text) + "\n", testkit::RunOk({"findmnt", "-n", "-o", "FSTYPE", "--target", d.string()}));

  winnt_dir share(u"\\\\srv\\sh\\");
  WinFs::test::ForceError("MoveFileExW", WinFs::Err::kAccessDenied, 0);
  PendingRenameBlock rename;
  rename.source = u"a";
  rename.target = u"b";
  share.IOCTL(&rename);
  EXPECT_EQ(share.LastError().GetCode(), Msg::Id::FileRenameError);  // no call was made
  // The forced error is a trap. Had the share's path been passed on, the record would name
  // MoveFileExW; without a function name the refusal must have come first.
  EXPECT_EQ(FunctionField(share.LastError()), nullptr);
  // The trap has to go before the local case, or the refusal expected next could be the forced
  // one.
  WinFs::test::Reset();
  // A rename at the next restart is refused: the file stays where it is.
  rename.source = u"e";
  data_->IOCTL(&rename);
  EXPECT_EQ(data_->LastError().GetCode(), Msg::Id::FileRenameError);
  EXPECT_STREQ(FunctionField(data_->LastError()), "MoveFileExW");
  EXPECT_TRUE(std::filesystem::exists(d / "e"));

  CompressionBlock compress;
  compress.compress = 1;
  data_->IOCTL(&compress);
  EXPECT_EQ(data_->LastError().GetCode(), Msg::Id::FileNotSupported);
  const char codes[][5] = {"SSFN"};
  for (const auto& code : codes) {
    ControlBlock block;
    // The code is made from four letters, which together with the closing zero explains the
    // array's width of 5. One that the directory does not handle is reported and not passed over.
    block.code = MakeControlCode(code);
    data_->IOCTL(&block);
    EXPECT_EQ(data_->LastError().GetCode(), Msg::Id::FileNotSupported) << code;
  }
}

TEST_F(WinntDirTest, SecurityPartsTravelFromOneEntryToAnother) {
  const auto d = drives_.Root() / "data";
  testkit::WriteFile(d / "src", std::string("x"));
  testkit::WriteFile(d / "dst", std::string("y"));
  // A DACL on the source, so that every readable part is present.
  const std::vector<std::uint8_t> dacl = {1, 0, 0x04, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 20, 0, 0, 0,
                                          2, 0, 8,    0,    0, 0, 0, 0};
  ASSERT_TRUE(WinFs::SetFileSecurityW(u"C:\\data\\src", WinFs::kDaclSecurity, dacl.data(), 28));

  std::unique_ptr<i_dir::iterator> it(data_->GetIterator(u"src"));
  ASSERT_TRUE(it);
  RawSecurityBlock get;
  it->IOCTL(&get);
  ASSERT_FALSE(it->Failed());
  SecurityParts parts;
  ASSERT_TRUE(parts.Parse({static_cast<const std::uint8_t*>(get.data), get.length}));
  EXPECT_EQ(parts.part[0].size(), 28u);  // DACL
  EXPECT_FALSE(parts.part[1].empty());   // group
  EXPECT_FALSE(parts.part[2].empty());   // owner
  EXPECT_TRUE(parts.part[3].empty());    // the SACL cannot be read here
  // The block opens with four 4-byte lengths, followed by the parts in the order of the comments
  // above. The missing SACL has length 0 and takes no room.
  EXPECT_EQ(get.length, 16 + parts.part[0].size() + parts.part[1].size() + parts.part[2].size());

  data_->Remove(u"nothing");  // leaves an error that the next code replaces
  SetRawSecurityBlock put;
  put.name = u"dst";
  put.data = get.data;
  put.length = get.length;
  data_->IOCTL(&put);
  ASSERT_FALSE(data_->Failed());
  std::unique_ptr<i_dir::iterator> copy(data_->GetIterator(u"dst"));
  RawSecurityBlock check;
  copy->IOCTL(&check);
  // Has to stop the test on a mismatch, since the comparison of memory below reads this many bytes
  // from both blocks.
  ASSERT_EQ(check.length, get.length);
  EXPECT_EQ(std::memcmp(check.data, get.data, get.length), 0);

  // Four zero lengths change nothing and report success.
  const std::uint8_t empty[16] = {};
  data_->Remove(u"nothing");
  put.data = empty;
  put.length = 16;
  data_->IOCTL(&put);
  EXPECT_FALSE(data_->Failed());
  // A length that runs past the block is refused before anything is applied.
  const std::uint8_t overrun[16] = {200};
  put.data = overrun;
  // The first length claims 200 bytes, but the block is still 16 long and ends with its lengths,
  // so there is no data for the part to point at.
  data_->IOCTL(&put);
  EXPECT_EQ(data_->LastError().GetCode(), Msg::Id::FileInvalidArgument);
  // A failing part is reported after the others were applied.
  testkit::WriteFile(d / "third", std::string("z"));
  WinFs::test::ForceError("SetFileSecurityW", 1338, 1);  // the DACL, applied first
  put.name = u"third";
  put.data = get.data;
  put.length = get.length;
  // The parts are applied one by one and a failure does not stop the rest. The caller gets an
  // error although group and owner have already changed; nothing is rolled back.
  data_->IOCTL(&put);
  EXPECT_EQ(data_->LastError().GetCode(), Msg::Id::FileWriteError);
  EXPECT_STREQ(FunctionField(data_->LastError()), "SetFileSecurityW");
  std::unique_ptr<i_dir::iterator> third(data_->GetIterator(u"third"));
  RawSecurityBlock partial;
  third->IOCTL(&partial);
  SecurityParts applied;
  ASSERT_TRUE(applied.Parse({static_cast<const std::uint8_t*>(partial.data), partial.length}));
  EXPECT_NE(applied.part[0], parts.part[0]);  // the DACL stayed as it was
  EXPECT_EQ(applied.part[1], parts.part[1]);
  EXPECT_EQ(applied.part[2], parts.part[2]);
}

TEST_F(WinntDirTest, DriveListAndRelations) {
  drives_.Map('E');
  // E: was mapped after the list was opened and still shows up, so the drives are gathered when
  // the listing starts. They come in order of their letters and without a backslash.
  std::unique_ptr<i_dir::iterator> it(list_->GetIterator());
  ASSERT_TRUE(it);
  EXPECT_EQ(it->FileName(), u"C:");
  EXPECT_EQ(it->FileType(), FileType::kFixedDrive);
  it->Next();
  EXPECT_EQ(it->FileName(), u"E:");
  it->Next();
  EXPECT_EQ(it->LastError().GetCode(), Msg::Id::FileEndOfFile);
  std::unique_ptr<i_dir::iterator> self(root_->GetSelfIterator());
  ASSERT_TRUE(self);
  EXPECT_EQ(self->FileName(), u"C:");

  std::unique_ptr<i_dir> special(data_->OpenSpecialDir(FileType::kDriveListRoot));
  ASSERT_TRUE(special);
  EXPECT_EQ(special->GetPath(), u"");
  winnt_dir a(u"C:\\a\\"), below(u"C:\\A\\b\\"), other(u"C:\\ab\\");
  EXPECT_EQ(a.GetRelation(&below), 1);
  EXPECT_EQ(a.GetRelation(&other), 2);
  EXPECT_EQ(a.GetRelation(&a), 0);

  drives_.AddLine("TEMP C:\\data\\");
  // The folder for type 149 comes from the TEMP line just added to the drive map, not from the
  // host's own temporary folder.
  std::unique_ptr<i_dir> temp(root_->OpenSpecialDir(149));
  ASSERT_TRUE(temp);
  EXPECT_EQ(temp->GetPath(), u"C:\\data\\");
}

}  // namespace winnt_dir_test

namespace winnt_dir_test {

// A long name also occupies a generated short one, so renaming onto that short name collides with
// a file whose visible name is different. The rename must go through, and both files must keep
// their content.
TEST_F(WinntDirTest, ARenameOntoAnotherEntrysShortNameMovesThatShortNameAside) {
  const auto d = drives_.Root() / "data";
  testkit::WriteFile(d / "Long name.txt", std::string("long"));
  testkit::WriteFile(d / "a", std::string("a"));
  std::unique_ptr<i_dir::iterator> before(data_->GetIterator(u"Long name.txt"));
  ASSERT_TRUE(before);
  EXPECT_EQ(before->ShortName(), u"LONGNA~1.TXT");
  // The listing of the old name is let go before the rename changes the names in the folder.
  before.reset();
  data_->Rename(u"a", u"LONGNA~1.TXT");
  ASSERT_FALSE(data_->Failed()) << std::hex << data_->LastError().GetCode();
  EXPECT_EQ(testkit::RunOk({"cat", (d / "LONGNA~1.TXT").string()}), "a");
  EXPECT_EQ(testkit::RunOk({"cat", (d / "Long name.txt").string()}), "long");
  // The other file is put aside under this name while the rename runs, so it must be gone
  // afterwards.
  EXPECT_FALSE(std::filesystem::exists(d / "_vtq_temp"));
  std::unique_ptr<i_dir::iterator> after(data_->GetIterator(u"Long name.txt"));
  ASSERT_TRUE(after);
  // The number ~1 now belongs to the renamed file as its real name, so the long one moves on to
  // ~2.
  EXPECT_EQ(after->ShortName(), u"LONGNA~2.TXT");
  // A name that is neither a short name nor free is refused as it stands.
  testkit::WriteFile(d / "b", std::string("b"));
  data_->Rename(u"b", u"Long name.txt");
  // The clash is now with a real name, where making room would mean touching the other file's
  // visible name.
  EXPECT_EQ(data_->LastError().GetCode(), Msg::Id::FileExists);
}

}  // namespace winnt_dir_test

namespace winnt_dir_test {

TEST_F(WinntDirTest, LinksResolveToTheirTargetsDirectory) {
  const auto dRoot = drives_.Map('D');
  std::filesystem::create_directories(dRoot / "target");
  root_->CreateSymLink(u"j", u"D:\\target", 0, 0);
  ASSERT_FALSE(root_->Failed());
  the_identifier entry(u"j", nullptr, 0);
  std::pair<i_dir*, file_identifier*> resolved{nullptr, nullptr};
  root_->ResolveSymLinks(resolved, &entry, 0);
  std::unique_ptr<i_dir> dir(resolved.first);
  std::unique_ptr<file_identifier> id(resolved.second);
  ASSERT_TRUE(dir && id);
  EXPECT_EQ(dir->GetPath(), u"D:\\");
  EXPECT_EQ(std::u16string(static_cast<the_identifier*>(id.get())->Name()), u"target");
  // An entry without a link resolves to itself in this directory.
  the_identifier plain(u"data", nullptr, 0);
  // The pair is used again without clearing it. That loses nothing, as the pointers from the first
  // call already have owners.
  root_->ResolveSymLinks(resolved, &plain, 0);
  std::unique_ptr<i_dir> same(resolved.first);
  std::unique_ptr<file_identifier> sameId(resolved.second);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->GetPath(), u"C:\\");
}

TEST_F(WinntDirTest, DirectoryControlCodesOfTheWin32Level) {
  PhysLocationRecord where;
  data_->IOCTL(&where);
  ASSERT_FALSE(data_->Failed());
  EXPECT_EQ(std::u16string(where.path), u"C:\\data\\");
  NoCacheDirBlock nocache;
  data_->IOCTL(&nocache);
  // The cast takes the address of the same base part that the block reports. With several base
  // classes it may differ from the address of the whole object.
  EXPECT_EQ(nocache.result, static_cast<nocache_dir*>(data_.get()));

  // An empty set of network resources replaces the real network, so the connection is recorded and
  // not attempted.
  Platform::SetNetworkForTesting(std::vector<Platform::NetResource>{});
  SetPasswordBlock password;
  password.user = u"bob";
  password.password = u"pw";
  password.target = u"\\\\server\\share\\";
  data_->IOCTL(&password);
  EXPECT_FALSE(data_->Failed());
  const auto calls = Platform::ConnectCallsForTesting();
  ASSERT_EQ(calls.size(), 1u);
  // The share is cut from the target: the login is made to the server as a whole.
  EXPECT_EQ(calls[0].remoteName, u"\\\\server");
  password.target = nullptr;  // this directory's own drive is local
  data_->IOCTL(&password);
  EXPECT_EQ(data_->LastError().GetCode(), Msg::Id::FileNotSupported);
  // Gives the process its real network back; the replacement is not part of the fixture and would
  // outlive the test.
  Platform::SetNetworkForTesting(std::nullopt);
}

// A security source whose descriptor carries one DACL.
std::vector<std::uint8_t> g_dacl = {1, 0, 0x04, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 20, 0, 0, 0,
                                    2, 0, 8,    0,    0, 0, 0, 0};
// Returns a copy on the heap, so the release below can delete it and leave the shared bytes
// untouched. The two belong together: the value travels as a bare pointer and must be deleted as
// the type it was made with.
void* ProduceDacl(const security_source*) { return new std::vector<std::uint8_t>(g_dacl); }
void ReleaseDacl(void* value) { delete static_cast<std::vector<std::uint8_t>*>(value); }

TEST_F(WinntDirTest, NewDirectoriesTakeTheSourcesAccessRights) {
  security_source source;
  source.produce = ProduceDacl;
  source.release = ReleaseDacl;
  data_->CreateDir(u"secured", &source);
  ASSERT_FALSE(data_->Failed());
  std::vector<std::uint8_t> back(64);
  std::uint32_t needed = 0;
  ASSERT_TRUE(WinFs::GetFileSecurityW(u"C:\\data\\secured", WinFs::kDaclSecurity, back.data(), 64, &needed));
  // The buffer is larger than needed, and the unused zeros behind the descriptor would spoil the
  // comparison.
  back.resize(needed);
  EXPECT_EQ(back, g_dacl);
  // Without a source the DACL goes again.
  data_->SetAccessRights(u"secured", nullptr);
  ASSERT_FALSE(data_->Failed());
  // Brings the buffer back to 64 bytes. It was cut to the length of the first answer, while the
  // next call is told that it may write 64.
  back.assign(64, 0);
  ASSERT_TRUE(WinFs::GetFileSecurityW(u"C:\\data\\secured", WinFs::kDaclSecurity, back.data(), 64, &needed));
  EXPECT_EQ(needed, 20u);
  EXPECT_EQ(back[2] & 0x04, 0);  // no DACL present
}

}  // namespace winnt_dir_test

namespace winnt_dir_test {

TEST_F(WinntDirTest, TheCurrentDirectoryComesFromTheMapAndIsKept) {
  drives_.AddLine("CWD c:\\data");
  std::unique_ptr<win32_dir> current(win32_dir::OpenCurrentDir());
  ASSERT_TRUE(current);
  // The map gives the path in lower case and without an ending; the directory comes out with a
  // capital drive letter and a closing backslash.
  EXPECT_EQ(current->GetPath(), u"C:\\data\\");
  std::unique_ptr<rio_file> f(current->Create(u"here.txt", false, nullptr));
  ASSERT_TRUE(f);
  EXPECT_TRUE(std::filesystem::exists(drives_.Root() / "data" / "here.txt"));
}

}  // namespace winnt_dir_test

namespace winnt_dir_test {

TEST_F(WinntDirTest, AnAccessDeniedDeletionOfANameThatIsNotThereReadsAsNotFound) {
  // The system refuses the deletion, and a second look finds nothing under the name.
  WinFs::test::ForceError("DeleteFileW", WinFs::Err::kAccessDenied, 1);
  // This answers the second look. Both forced errors are set for one call, so the whole exchange
  // is scripted: refused first, then not found.
  WinFs::test::ForceError("CreateFileW", WinFs::Err::kFileNotFound, 1);
  data_->Remove(u"ghost");
  EXPECT_EQ(data_->LastError().GetCode(), Msg::Id::FileNotFound);
  const Common::ErrorRecord* head = data_->LastError().Head();
  ASSERT_TRUE(head && head->cause);
  // The original refusal is kept as the cause. The value is the Windows form 0x80070000 with the
  // system error 5, access denied, in its low part.
  EXPECT_EQ(head->cause->kindWord, 0x80070005u);
  // A name that is there keeps the refusal.
  testkit::WriteFile(drives_.Root() / "data" / "kept", std::string("x"));
  WinFs::test::ForceError("DeleteFileW", WinFs::Err::kAccessDenied, 1);
  data_->Remove(u"kept");
  EXPECT_EQ(data_->LastError().GetCode(), Msg::Id::FileAccessDenied);
  EXPECT_TRUE(std::filesystem::exists(drives_.Root() / "data" / "kept"));
  // The second look opens the entry when it exists, so this shows that the handle was closed
  // again.
  EXPECT_EQ(WinFs::test::OpenHandleCount(), 0u);
}

}  // namespace winnt_dir_test
