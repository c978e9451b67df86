/*
 * Exercises the Windows-style file calls against real host folders and checks both their results
 * and the last-error codes. All tests but the first run on the WinFsTest fixture, whose WinDrives
 * member supplies the mapped drives. A path such as C:\f goes through the calls under test, while
 * drives_.Root() reaches the same entry directly on the host, so a test can prepare a file on one
 * side and check it on the other. TearDown resets the hooks and checks that the test left no
 * handle open.
 */
#include "core/platform/winfs/winfs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <thread>

#include "core/platform/system/win_error.h"
#include "testing/testkit.h"
#include "testing/win_drives.h"

namespace winfs_test {

using namespace WinFs;

std::string Slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class WinFsTest : public ::testing::Test {
 protected:
  // The reset comes first so that a forced failure cannot reach the next test. The count is
  // compared with the one taken when the fixture was built, not with zero, so handles opened
  // earlier do not matter.
  void TearDown() override {
    test::Reset();
    EXPECT_EQ(test::OpenHandleCount(), handlesBefore_);
  }
  Handle Open(const char16_t* path, std::uint32_t access, std::uint32_t share, std::uint32_t disposition,
              std::uint32_t flags = 0) {
    return CreateFileW(path, access, share, disposition, flags);
  }
  testkit::WinDrives drives_;
  std::size_t handlesBefore_ = test::OpenHandleCount();
};

// With the variable unset LoadMap returns no mapped drive, so even a path that names an existing
// host file stops at the drive letter with kPathNotFound.
TEST(WinFsNoMap, WithoutAMapThereAreNoDrivesAndNoHostFileIsReached) {
  unsetenv("CORVANE_WINDRIVES");
  EXPECT_EQ(GetLogicalDrives(), 0u);
  EXPECT_EQ(CreateFileW(u"C:\\etc\\passwd", kGenericRead, kShareRead, kOpenExisting, 0), kInvalidHandle);
  EXPECT_EQ(Platform::GetLastError(), Err::kPathNotFound);
  EXPECT_EQ(GetDriveTypeW(u"C:\\"), kDriveNoRootDir);
}

TEST_F(WinFsTest, PathFormsAnswerTheirWindowsCodes) {
  std::filesystem::create_directories(drives_.Root() / "data");
  // The rows take different exits of Resolve and CreateFileW. A missing folder before the last
  // component gives kPathNotFound, a missing last component kFileNotFound. Dot components are
  // refused before the disk is looked at, so the escape path fails on its form although data
  // exists.
  const struct {
    const char16_t* path;
    std::uint32_t code;
  } cases[] = {
      {u"\\\\srv\\share\\f", Err::kBadNetPath},
      {u"\\\\?\\UNC\\srv\\share\\f", Err::kBadNetPath},
      {u"\\\\?\\Volume{12345678-1234-1234-1234-123456789abc}\\f", Err::kUnrecognizedVolume},
      {u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume2\\f", Err::kUnrecognizedVolume},
      {u"C:\\data\\..\\..\\escape", Err::kInvalidName},
      {u"C:\\data\\.", Err::kInvalidName},
      {u"D:\\f", Err::kPathNotFound},
      {u"C:\\missing\\f", Err::kPathNotFound},
      {u"C:\\data\\missing", Err::kFileNotFound},
      {u"C:\\data\\a*b", Err::kInvalidName},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Open(c.path, kGenericRead, kShareRead, kOpenExisting), kInvalidHandle);
    EXPECT_EQ(Platform::GetLastError(), c.code) << std::string(c.path, c.path + std::char_traits<char16_t>::length(c.path));
  }
}

TEST_F(WinFsTest, NamesResolveWithoutRegardToCaseAndNewFilesKeepTheirSpelling) {
  std::filesystem::create_directories(drives_.Root() / "Data");
  testkit::WriteFile(drives_.Root() / "Data" / "File.TXT", std::string("hello"));
  // Neither component is spelled as on disk, where they are Data and File.TXT, so both have to be
  // found by the search in FindName that ignores case.
  Handle h = Open(u"\\\\?\\c:\\DATA\\file.txt", kGenericRead, kShareRead, kOpenExisting);
  ASSERT_NE(h, kInvalidHandle);
  char buffer[16] = {};
  std::uint32_t done = 0;
  ASSERT_TRUE(ReadFile(h, buffer, sizeof buffer, &done));
  EXPECT_EQ(std::string(buffer, done), "hello");
  EXPECT_TRUE(CloseHandle(h));

  h = Open(u"C:\\data\\New.bin", kGenericWrite, 0, kCreateNew);
  ASSERT_NE(h, kInvalidHandle);
  EXPECT_TRUE(CloseHandle(h));
  EXPECT_TRUE(std::filesystem::exists(drives_.Root() / "Data" / "New.bin"));
  // The lookup finds New.bin under the other spelling, so kCreateNew sees an existing file instead
  // of making a second one.
  EXPECT_EQ(Open(u"C:\\DATA\\NEW.BIN", kGenericWrite, 0, kCreateNew), kInvalidHandle);
  EXPECT_EQ(Platform::GetLastError(), Err::kFileExists);
}

TEST_F(WinFsTest, ShareModesHoldAmongOpenHandles) {
  testkit::WriteFile(drives_.Root() / "f", std::string("x"));
  const struct {
    std::uint32_t access1, share1, access2, share2;
    bool conflict;
  } cases[] = {
      {kGenericRead, kShareRead, kGenericRead, kShareRead, false},
      {kGenericRead, kShareRead, kGenericWrite, kShareRead | kShareWrite, true},
      {kGenericWrite, kShareRead, kGenericRead, kShareRead, true},  // the second denies the first's writing
      {kGenericWrite, kShareRead | kShareWrite, kGenericRead, kShareRead | kShareWrite, false},
      {kGenericRead, 0, kFileReadAttributes, kShareRead | kShareWrite | kShareDelete, false},
      {kDelete, kShareRead | kShareWrite | kShareDelete, kGenericRead, kShareRead | kShareWrite, true},
  };
  for (const auto& c : cases) {
    // The first handle stays open while the second is tried, and the check runs both ways. In the
    // fifth row the second open asks for attributes only, which is neither reading, writing nor
    // deleting, so even a first share mode of 0 lets it in. In the last row the first handle holds
    // delete access that the second does not share.
    const Handle a = Open(u"C:\\f", c.access1, c.share1, kOpenExisting);
    ASSERT_NE(a, kInvalidHandle);
    const Handle b = Open(u"C:\\f", c.access2, c.share2, kOpenExisting);
    EXPECT_EQ(b == kInvalidHandle, c.conflict) << c.access1 << "/" << c.share1 << " " << c.access2 << "/" << c.share2;
    if (b == kInvalidHandle) EXPECT_EQ(Platform::GetLastError(), Err::kSharingViolation);
    else EXPECT_TRUE(CloseHandle(b));
    EXPECT_TRUE(CloseHandle(a));
  }
  // An open file without delete sharing cannot be deleted or renamed.
  const Handle h = Open(u"C:\\f", kGenericRead, kShareRead, kOpenExisting);
  EXPECT_FALSE(DeleteFileW(u"C:\\f"));
  EXPECT_EQ(Platform::GetLastError(), Err::kSharingViolation);
  // The refused delete above left the file in place, so the rename meets the same open handle and
  // fails for the same reason.
  EXPECT_FALSE(MoveFileW(u"C:\\f", u"C:\\g"));
  EXPECT_EQ(Platform::GetLastError(), Err::kSharingViolation);
  EXPECT_TRUE(CloseHandle(h));
  EXPECT_TRUE(DeleteFileW(u"C:\\f"));
  EXPECT_FALSE(std::filesystem::exists(drives_.Root() / "f"));
}

TEST_F(WinFsTest, RangeLocksBlockOtherHandlesUntilReleased) {
  testkit::WriteFile(drives_.Root() / "f", std::string(100, 'a'));
  const std::uint32_t rw = kGenericRead | kGenericWrite, all = kShareRead | kShareWrite;
  const Handle a = Open(u"C:\\f", rw, all, kOpenExisting);
  const Handle b = Open(u"C:\\f", rw, all, kOpenExisting);
  ASSERT_TRUE(LockFileEx(a, kLockExclusive | kLockFailImmediately, 10, 20));
  // The lock covers bytes 10 to 29, so byte 25 is inside it. The request is for a shared lock, but
  // an exclusive one on the other side still conflicts.
  EXPECT_FALSE(LockFileEx(b, kLockFailImmediately, 25, 1));
  EXPECT_EQ(Platform::GetLastError(), Err::kLockViolation);
  char buffer[40];
  std::uint32_t done = 0;
  EXPECT_FALSE(ReadFile(b, buffer, 40, &done));  // bytes 0..39 meet the locked range
  EXPECT_EQ(Platform::GetLastError(), Err::kLockViolation);
  // The owner reads through its own exclusive lock. Its file position is still 0 and the file
  // holds 100 bytes, so all 40 arrive.
  EXPECT_TRUE(ReadFile(a, buffer, 40, &done));
  EXPECT_EQ(done, 40u);
  // A waiting lock is granted once the holder lets go.
  std::thread waiter([&] { EXPECT_TRUE(LockFileEx(b, 0, 25, 1)); });
  // Gives the waiter time to start waiting. If it is slower than that, it finds the range free and
  // succeeds at once, so the test does not depend on the timing.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(UnlockFileEx(a, 10, 20));
  waiter.join();
  // The lock went with the first release, so the same range is no longer found.
  EXPECT_FALSE(UnlockFileEx(a, 10, 20));
  EXPECT_TRUE(CloseHandle(a));
  EXPECT_TRUE(CloseHandle(b));
}

TEST_F(WinFsTest, JunctionsAndSymbolicLinksAreHostLinks) {
  const auto d = drives_.Map('D');
  std::filesystem::create_directories(d / "target");
  ASSERT_TRUE(CreateDirectoryW(u"C:\\link"));
  Handle h = Open(u"C:\\link", kGenericWrite, 0, kOpenExisting, kFlagBackupSemantics | kFlagOpenReparsePoint);
  ASSERT_NE(h, kInvalidHandle);
  // Mount point to D:\target: substitute \??\D:\target, print D:\target.
  const std::u16string sub = u"\\??\\D:\\target", print = u"D:\\target";
  // 16 header bytes, then both names in two-byte units, each with a zero after it: 13 and 9
  // characters give 16 + 2 * 24 = 64 bytes.
  std::vector<std::uint8_t> data(16 + 2 * (sub.size() + print.size() + 2), 0);
  auto put16 = [&](std::size_t at, std::size_t v) {
    data[at] = static_cast<std::uint8_t>(v);
    data[at + 1] = static_cast<std::uint8_t>(v >> 8);
  };
  const std::uint32_t tag = kTagMountPoint;
  std::memcpy(data.data(), &tag, 4);
  // The length at offset 4 leaves out the first 8 bytes, so it is 56 here.
  put16(4, data.size() - 8);
  put16(10, 2 * sub.size());
  // The print name starts after the substitute name and its zero, 26 + 2 = 28 bytes into the text
  // area that begins at 16.
  put16(12, 2 * sub.size() + 2);
  put16(14, 2 * print.size());
  for (std::size_t i = 0; i < sub.size(); ++i) put16(16 + 2 * i, sub[i]);
  for (std::size_t i = 0; i < print.size(); ++i) put16(18 + 2 * sub.size() + 2 * i, print[i]);
  std::uint32_t returned = 0;
  ASSERT_TRUE(DeviceIoControl(h, kFsctlSetReparsePoint, data.data(), static_cast<std::uint32_t>(data.size()), nullptr, 0,
                              &returned));
  EXPECT_TRUE(CloseHandle(h));
  // The target is on a mapped drive, so the link on disk carries the host folder and not the
  // Windows text.
  EXPECT_EQ(std::filesystem::read_symlink(drives_.Root() / "link"), d / "target");

  FindData found;
  const Handle search = FindFirstFileW(u"C:\\link", &found);
  ASSERT_NE(search, kInvalidHandle);
  EXPECT_TRUE(FindClose(search));
  EXPECT_EQ(found.attributes & (kAttrReparsePoint | kAttrDirectory), kAttrReparsePoint | kAttrDirectory);
  EXPECT_EQ(found.reserved0, kTagMountPoint);

  std::filesystem::create_symlink("../x", drives_.Root() / "rel");
  // kFlagOpenReparsePoint opens the link itself, so it does not matter whether ../x exists. Access
  // 0 is enough to ask for the link data.
  h = Open(u"C:\\rel", 0, kShareRead, kOpenExisting, kFlagBackupSemantics | kFlagOpenReparsePoint);
  ASSERT_NE(h, kInvalidHandle);
  std::vector<std::uint8_t> out(kMaxReparseBuffer);
  ASSERT_TRUE(DeviceIoControl(h, kFsctlGetReparsePoint, nullptr, 0, out.data(), kMaxReparseBuffer, &returned));
  EXPECT_TRUE(CloseHandle(h));
  std::uint32_t gotTag = 0, flags = 0;
  std::memcpy(&gotTag, out.data(), 4);
  std::memcpy(&flags, out.data() + 16, 4);
  EXPECT_EQ(gotTag, kTagSymlink);
  EXPECT_EQ(flags, kSymlinkRelative);
  EXPECT_TRUE(RemoveDirectoryW(u"C:\\link"));
  EXPECT_TRUE(std::filesystem::exists(d / "target"));  // the junction goes, its target stays
}

TEST_F(WinFsTest, AllocatedRangesFollowTheHostHoles) {
  const auto f = drives_.Root() / "sparse";
  testkit::MakeSparseFile(f, 1 << 20);
  const std::string block(4096, 'x');
  testkit::WriteBytes(f, 65536, block.data(), block.size());
  Handle h = Open(u"C:\\sparse", kGenericRead | kGenericWrite, kShareRead, kOpenExisting);
  ASSERT_NE(h, kInvalidHandle);
  const std::int64_t query[2] = {0, 1 << 20};
  std::int64_t out[8] = {};
  std::uint32_t returned = 0;
  ASSERT_TRUE(DeviceIoControl(h, kFsctlQueryAllocatedRanges, query, sizeof query, out, sizeof out, &returned));
  // One range is expected, a pair of 64-bit numbers for offset and length, hence 16 bytes. The
  // rest of the file is a hole and is not reported.
  ASSERT_EQ(returned, 16u);
  EXPECT_EQ(out[0], 65536);
  EXPECT_EQ(out[1], 4096);
  // Too small an answer buffer asks for more room.
  EXPECT_FALSE(DeviceIoControl(h, kFsctlQueryAllocatedRanges, query, sizeof query, out, 8, &returned));
  EXPECT_EQ(Platform::GetLastError(), Err::kMoreData);
  // Freeing the range leaves zeroes and no allocation.
  const std::int64_t zero[2] = {65536, 65536 + 4096};
  ASSERT_TRUE(DeviceIoControl(h, kFsctlSetZeroData, zero, sizeof zero, nullptr, 0, &returned));
  ASSERT_TRUE(DeviceIoControl(h, kFsctlQueryAllocatedRanges, query, sizeof query, out, sizeof out, &returned));
  EXPECT_EQ(returned, 0u);
  EXPECT_EQ(testkit::ReadBytes(f, 65536, 4096), std::vector<std::uint8_t>(4096, 0));
  EXPECT_FALSE(DeviceIoControl(h, kFsctlSetCompression, zero, 2, nullptr, 0, &returned));
  EXPECT_EQ(Platform::GetLastError(), Err::kInvalidFunction);
  EXPECT_TRUE(CloseHandle(h));
}

TEST_F(WinFsTest, SecurityPartsAreKeptWithTheEntry) {
  testkit::WriteFile(drives_.Root() / "f", std::string("x"));
  std::uint32_t needed = 0;
  EXPECT_FALSE(GetFileSecurityW(u"C:\\f", kOwnerSecurity, nullptr, 0, &needed));
  EXPECT_EQ(Platform::GetLastError(), Err::kInsufficientBuffer);
  std::vector<std::uint8_t> sd(needed);
  ASSERT_TRUE(GetFileSecurityW(u"C:\\f", kOwnerSecurity, sd.data(), needed, &needed));
  // Owner S-1-22-1-uid: revision 1, two sub-authorities, authority 22.
  std::uint32_t ownerAt = 0, uid = 0;
  std::memcpy(&ownerAt, sd.data() + 4, 4);
  // The owner is the last part of the descriptor: an 8-byte SID head and two 4-byte
  // sub-authorities make 16 bytes. The second sub-authority, at 8 + 4 = 12, holds the user id.
  ASSERT_EQ(needed, ownerAt + 16);
  EXPECT_EQ(sd[ownerAt + 7], 22);
  std::memcpy(&uid, sd.data() + ownerAt + 12, 4);
  EXPECT_EQ(uid, getuid());
  // The SACL cannot be read without having been set.
  EXPECT_FALSE(GetFileSecurityW(u"C:\\f", kSaclSecurity, nullptr, 0, &needed));
  EXPECT_EQ(Platform::GetLastError(), Err::kPrivilegeNotHeld);
  // A DACL set is read back byte for byte; a broken descriptor changes nothing.
  std::vector<std::uint8_t> set = {1, 0, 0x04, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 20, 0, 0, 0,
                                   2, 0, 8,    0,    0, 0, 0, 0};
  // The descriptor has 28 bytes: a 20-byte header whose DACL offset at 16 is 20, then an 8-byte
  // ACL without entries. The control word carries the self-relative and DACL-present flags.
  ASSERT_TRUE(SetFileSecurityW(u"C:\\f", kDaclSecurity, set.data(), static_cast<std::uint32_t>(set.size())));
  std::vector<std::uint8_t> broken = set;
  broken[22] = 200;  // an ACL longer than the descriptor
  EXPECT_FALSE(SetFileSecurityW(u"C:\\f", kDaclSecurity, broken.data(), static_cast<std::uint32_t>(broken.size())));
  std::vector<std::uint8_t> back(64);
  // The buffer is larger than needed, so the size reported by the call is used to cut it before
  // the comparison.
  ASSERT_TRUE(GetFileSecurityW(u"C:\\f", kDaclSecurity, back.data(), 64, &needed));
  back.resize(needed);
  EXPECT_EQ(back, set);
}

TEST_F(WinFsTest, VolumeQueriesAnswerForTheMappedFolder) {
  drives_.Map('E', "removable label=BACKUP");
  std::filesystem::create_directories(drives_.Root('E') / "data");
  std::u16string label, fs;
  ASSERT_TRUE(GetVolumeInformationW(u"\\\\?\\E:\\", &label, nullptr, nullptr, &fs));
  EXPECT_EQ(label, u"BACKUP");
  const std::string mounted = testkit::RunOk({"findmnt", "-n", "-o", "FSTYPE", "--target", drives_.Root('E').string()});
  // The tool ends its output with a newline, which the file system name lacks.
  EXPECT_EQ(std::string(fs.begin(), fs.end()) + "\n", mounted);
  EXPECT_FALSE(GetVolumeInformationW(u"E:\\data\\", &label, nullptr, nullptr, &fs));
  EXPECT_EQ(Platform::GetLastError(), Err::kDirNotRoot);
  std::u16string volume;
  ASSERT_TRUE(GetVolumePathNameW(u"\\\\?\\E:\\data\\", &volume));
  EXPECT_EQ(volume, u"\\\\?\\E:\\");
  EXPECT_EQ(GetDriveTypeW(u"E:\\"), kDriveRemovable);
  EXPECT_EQ(GetDriveTypeW(u"C:\\"), kDriveFixed);
  EXPECT_EQ(GetDriveTypeW(u"E:\\data\\"), kDriveNoRootDir);
  // One bit per letter counted from A: C is bit 2 and E is bit 4.
  EXPECT_EQ(GetLogicalDrives(), (1u << 2) | (1u << 4));
}

TEST_F(WinFsTest, RenamesAtTheNextRestartAreRefused) {
  testkit::WriteFile(drives_.Root() / "f", std::string("x"));
  EXPECT_FALSE(MoveFileExW(u"C:\\f", u"C:\\g", kMoveDelayUntilReboot));
  EXPECT_EQ(Platform::GetLastError(), Err::kNotSupported);
  EXPECT_TRUE(std::filesystem::exists(drives_.Root() / "f"));
}

TEST_F(WinFsTest, ChangeHandlesFireWhenTheFolderChanges) {
  std::filesystem::create_directories(drives_.Root() / "watched");
  const Handle change = FindFirstChangeNotificationW(u"C:\\watched", false, kNotifyFileName);
  ASSERT_NE(change, kInvalidHandle);
  const Handle event = CreateEventW(true, false);
  // The event is at index 0 and the change handle at index 1, so the result of a wait tells which
  // of them was ready.
  const Handle waits[2] = {event, change};
  EXPECT_EQ(WaitForMultipleObjects(2, waits, 0), kWaitTimeout);
  testkit::WriteFile(drives_.Root() / "watched" / "new", std::string("x"));
  EXPECT_EQ(WaitForMultipleObjects(2, waits, 5000), kWaitObject0 + 1);
  // Takes the queued events off the handle; without it the next wait would return at once for the
  // change already seen.
  EXPECT_TRUE(FindNextChangeNotification(change));
  EXPECT_EQ(WaitForMultipleObjects(2, waits, 0), kWaitTimeout);
  EXPECT_TRUE(SetEvent(event));
  EXPECT_EQ(WaitForMultipleObjects(2, waits, 0), kWaitObject0);
  EXPECT_TRUE(ResetEvent(event));
  EXPECT_EQ(WaitForMultipleObjects(2, waits, 0), kWaitTimeout);
  EXPECT_TRUE(FindCloseChangeNotification(change));
  EXPECT_TRUE(CloseHandle(event));
}

TEST_F(WinFsTest, ForcedErrorsFailTheNamedCallOnly) {
  testkit::WriteFile(drives_.Root() / "f", std::string("abc"));
  // With a count of 1 the first ReadFile fails and the later one runs. The open in between is not
  // touched, since failures are kept by function name.
  test::ForceError("ReadFile", Err::kIoDevice, 1);
  const Handle h = Open(u"C:\\f", kGenericRead, kShareRead, kOpenExisting);
  ASSERT_NE(h, kInvalidHandle);
  char b[3];
  // Starts at a value that no read here returns, so that the check below proves the failing call
  // wrote 0.
  std::uint32_t done = 7;
  EXPECT_FALSE(ReadFile(h, b, 3, &done));
  EXPECT_EQ(Platform::GetLastError(), Err::kIoDevice);
  EXPECT_EQ(done, 0u);
  // The forced failure came before any reading, so the file position is still 0 and all three
  // bytes are delivered.
  EXPECT_TRUE(ReadFile(h, b, 3, &done));
  EXPECT_EQ(done, 3u);
  EXPECT_TRUE(CloseHandle(h));
}

TEST_F(WinFsTest, BackupStreamsSeekOnlyInsideARecordAndWriteOnlyData) {
  std::filesystem::create_directories(drives_.Root() / "data");
  const std::string text(5000, 'x');
  testkit::WriteFile(drives_.Root() / "data" / "f", text);
  Handle h = Open(u"C:\\data\\f", kGenericRead, kShareRead, kOpenExisting, kFlagBackupSemantics);
  ASSERT_NE(h, kInvalidHandle);
  void* context = nullptr;
  std::uint8_t header[20];
  std::uint32_t done = 0;
  // Asks for exactly the 20 bytes of the record header, so the stream stands at the first data
  // byte when the seek follows.
  ASSERT_TRUE(BackupRead(h, header, 20, &done, false, true, &context));
  ASSERT_EQ(done, 20u);
  EXPECT_EQ(header[0], kBackupData);
  std::uint32_t low = 0, high = 0;
  // Past the record's 5000 bytes the seek stops at its end.
  EXPECT_FALSE(BackupSeek(h, 6000, 0, &low, &high, &context));
  EXPECT_EQ(Platform::GetLastError(), Err::kSeek);
  EXPECT_EQ(low, 5000u);
  ASSERT_TRUE(BackupRead(h, header, 20, &done, false, true, &context));
  EXPECT_EQ(done, 0u);  // the end of the stream
  // The last call passes the abort flag, which releases the context and sets the pointer back to
  // null.
  ASSERT_TRUE(BackupRead(h, nullptr, 0, nullptr, true, false, &context));
  EXPECT_EQ(context, nullptr);
  CloseHandle(h);

  // A security record and a named stream are read past; the data land.
  std::vector<std::uint8_t> stream;
  // Builds one record: id at 0, size at 8, name size at 16, then the name and the data. The size
  // leaves the name out, so the second record's 15-byte payload with a 4-byte name has size 11.
  auto record = [&](std::uint32_t id, std::uint32_t nameSize, const std::string& payload) {
    std::uint8_t head[20] = {};
    std::memcpy(head, &id, 4);
    const std::uint64_t size = payload.size() - nameSize;
    std::memcpy(head + 8, &size, 8);
    std::memcpy(head + 16, &nameSize, 4);
    stream.insert(stream.end(), head, head + 20);
    stream.insert(stream.end(), payload.begin(), payload.end());
  };
  record(3, 0, "SECURITY");
  record(4, 4, std::string("n\0s\0stream data", 15));
  record(1, 0, "the data");
  h = Open(u"C:\\data\\g", kGenericRead | kGenericWrite, 0, kCreateAlways, 0);
  ASSERT_NE(h, kInvalidHandle);
  // In pieces of 7 bytes, so that headers and names are cut.
  for (std::size_t at = 0; at < stream.size(); at += 7) {
    const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(7, stream.size() - at));
    ASSERT_TRUE(BackupWrite(h, stream.data() + at, n, &done, false, true, &context));
    EXPECT_EQ(done, n);
  }
  ASSERT_TRUE(BackupWrite(h, nullptr, 0, nullptr, true, false, &context));
  CloseHandle(h);
  // The text of the record with id 1 is all that the file holds; nothing of the other two payloads
  // may show up.
  EXPECT_EQ(Slurp(drives_.Root() / "data" / "g"), "the data");
}

}  // namespace winfs_test
