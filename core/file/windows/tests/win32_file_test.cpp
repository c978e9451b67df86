/*
 * Exercises the files that a win32_dir opens, with drive C: mapped to a host folder so that
 * results can be checked from outside. A test gets a file from root_, calls it, and then looks at
 * LastError, at the returned counts or at the host file itself. Hooks in WinFs::test force error
 * codes, cap the bytes that can be written and record write sizes; TearDown resets them so that
 * one test's hooks do not reach the next.
 */
#include "core/file/windows/win32_file.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <memory>

#include "core/file/control_blocks.h"
#include "core/file/windows/winnt_dir.h"
#include "core/platform/system/win_error.h"
#include "testing/testkit.h"
#include "testing/win_drives.h"

namespace win32_file_test {

class Win32FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::unique_ptr<win32_dir> list(win32_dir::OpenDefault());
    root_.reset(list->OpenWin32Dir(u"C:\\"));
    ASSERT_TRUE(root_);
  }
  void TearDown() override { WinFs::test::Reset(); }
  std::unique_ptr<rio_file> Create(const char16_t* name) {
    std::unique_ptr<rio_file> f(root_->Create(name, true, nullptr));
    EXPECT_TRUE(f) << std::hex << root_->LastError().GetCode();
    return f;
  }

  testkit::WinDrives drives_;
  std::unique_ptr<win32_dir> root_;
};

TEST_F(Win32FileTest, ReadWriteSeekPastFourGigabytesAndTruncate) {
  auto f = Create(u"f.bin");
  ASSERT_TRUE(f);
  f->Write("0123456789", 10);
  // The low word 0xFFFFFFFF is a position like any other.
  EXPECT_EQ(f->SeekSet(0xFFFFFFFF), 0xFFFFFFFFu);
  // Windows' SetFilePointer returns this same low word to signal failure, so the word alone cannot
  // decide whether the seek worked.
  EXPECT_FALSE(f->Failed());
  f->Write("!", 1);
  // 0xFFFFFFFF + 1 = 0x100000000, the first size that needs more than 32 bits.
  EXPECT_EQ(std::filesystem::file_size(drives_.Root() / "f.bin"), 0x100000000u);
  f->Truncate(5);
  EXPECT_FALSE(f->Failed());
  EXPECT_EQ(f->SeekCurrent(0), 0x100000000u);  // the position stays where it was
  EXPECT_EQ(std::filesystem::file_size(drives_.Root() / "f.bin"), 5u);
  f->SeekSet(0);
  char buffer[8] = {};
  std::uint32_t done = 0;
  f->Read(buffer, 8, done);
  EXPECT_EQ(std::string(buffer, done), "01234");
  EXPECT_EQ(f->GetSize(), 5u);
  f->SeekSet(-1);
  // Offset -1 is refused while 0xFFFFFFFF was accepted; cut to 32 bits the two would be the same
  // number.
  EXPECT_EQ(f->LastError().GetCode(), Msg::Id::FileSeekError);
}

TEST_F(Win32FileTest, ConflictingLocksFailWithTheLockError) {
  auto a = Create(u"locked");
  // The name in different case must lead to the same host file, or the locks below would not meet.
  std::unique_ptr<rio_file> b(root_->OpenIO(u"LOCKED", true));
  ASSERT_TRUE(a && b);
  a->LockExclusive(0, 10, false);
  ASSERT_FALSE(a->Failed());
  // Byte 5 lies inside a's exclusive range 0 to 9, so even a shared lock asked for through another
  // handle conflicts.
  b->LockShared(5, 1, false);
  EXPECT_EQ(b->LastError().GetCode(), Msg::Id::FileLockFailed);
  a->Unlock(0, 10);
  EXPECT_FALSE(a->Failed());
  a->Unlock(0, 10);  // nothing is locked any more
  EXPECT_EQ(a->LastError().GetCode(), Msg::Id::FileLockFailed);
}

TEST_F(Win32FileTest, EveryWindowsCodeOfTheTableGivesItsMessage) {
  testkit::WriteFile(drives_.Root() / "r", std::string("abc"));
  const struct {
    std::uint32_t code;
    Common::MessageId id;
  } cases[] = {
      {1, Msg::Id::FileNotSupported},     {1005, Msg::Id::FileNotSupported},  {2, Msg::Id::FileNotFound},
      {3, Msg::Id::FilePathNotFound},     {5, Msg::Id::FileAccessDenied},     {32, Msg::Id::FileAccessDenied},
      {1326, Msg::Id::FileAccessDenied},  {8, Msg::Id::FileNoMemory},         {18, Msg::Id::FileEndOfFile},
      {38, Msg::Id::FileEndOfFile},       {19, Msg::Id::FileReadOnly},        {21, Msg::Id::FileDriveNotReady},
      {33, Msg::Id::FileLockFailed},      {39, Msg::Id::FileDiskFull},        {112, Msg::Id::FileDiskFull},
      {53, Msg::Id::FileNetworkDisconnected}, {67, Msg::Id::FileNetworkDisconnected},
      {1203, Msg::Id::FileNetworkDisconnected}, {1231, Msg::Id::FileNetworkDisconnected},
      {1232, Msg::Id::FileNetworkDisconnected}, {123, Msg::Id::FileRenameError}, {183, Msg::Id::FileExists},
      {1219, Msg::Id::FileExists},        {1223, Msg::Id::FileCanceled},      {31, Msg::Id::FileReadError},
  };
  for (const auto& c : cases) {
    // A new file object for each case, so that an error kept from the one before cannot pass for
    // this one's.
    std::unique_ptr<rio_file> f(root_->OpenIO(u"r", true));
    ASSERT_TRUE(f);
    WinFs::test::ForceError("ReadFile", c.code, 2);  // the lock-violation retry reads twice
    char buffer[3];
    std::uint32_t done = 0;
    f->Read(buffer, 3, done);
    WinFs::test::Reset();
    EXPECT_EQ(f->LastError().GetCode(), c.id) << "code " << c.code;
    const Common::ErrorRecord* head = f->LastError().Head();
    ASSERT_TRUE(head && head->cause);
    // The head carries the library's message and its cause the Windows code as an HRESULT: code 5
    // becomes 0x80070005.
    EXPECT_EQ(head->cause->kindWord, 0x80070000u | c.code);
    EXPECT_STREQ(head->ops->GetStringField(head, "function"), "ReadFile");
  }
}

TEST_F(Win32FileTest, OnlyAFullDiskEndsAWriteQuietly) {
  const struct {
    std::uint32_t code;
    Common::MessageId id;
  } cases[] = {
      {WinFs::Err::kDiskFull, Msg::Id::FileDiskFull},          {WinFs::Err::kHandleDiskFull, Msg::Id::FileDiskFull},
      {WinFs::Err::kAccessDenied, Msg::Id::FileAccessDenied},  {WinFs::Err::kWriteProtect, Msg::Id::FileReadOnly},
      {WinFs::Err::kInvalidParameter, Msg::Id::FileWriteError},
  };
  // kInvalidParameter ends up as FileWriteError, the message of the operation itself.
  for (const auto& c : cases) {
    auto f = Create(u"w");
    WinFs::test::ForceError("WriteFile", c.code, 1);
    f->Write("abcd", 4);
    EXPECT_EQ(f->LastError().GetCode(), c.id) << "code " << c.code;
  }
  // A disk that fills in the middle of a write keeps the part that fit.
  auto f = Create(u"full");
  WinFs::test::SetWriteBudget(100);
  const std::vector<std::uint8_t> data = testkit::NoiseBytes(1000, 7);
  std::uint32_t done = 0;
  f->Write(data.data(), 1000, done);
  // The form with done reports a short write through the count, 100 of 1000, and sets no error.
  // The form without it has no count to return, so the write below fails with FileDiskFull.
  EXPECT_FALSE(f->Failed());
  EXPECT_EQ(done, 100u);
  f->SeekSet(0);
  f->Write(data.data(), 1000);
  EXPECT_EQ(f->LastError().GetCode(), Msg::Id::FileDiskFull);
  EXPECT_EQ(testkit::ReadFile(drives_.Root() / "full"), std::vector<std::uint8_t>(data.begin(), data.begin() + 100));
}

TEST_F(Win32FileTest, UnbufferedFilesMoveWholeSectors) {
  std::unique_ptr<rio_file> early(root_->OpenNoCache(u"u", win32_dir::kNoCacheCreate, false));
  EXPECT_FALSE(early);  // the sector size was never asked
  EXPECT_EQ(root_->LastError().GetCode(), Msg::Id::FileNotSupported);

  // Asking once makes the directory remember the size, which turns the refusal above into success
  // for the same call.
  ASSERT_EQ(root_->GetSectorSize(), 512u);
  std::unique_ptr<rio_file> f(root_->OpenNoCache(u"u", win32_dir::kNoCacheCreate, false));
  ASSERT_TRUE(f);
  const std::vector<std::uint8_t> data = testkit::NoiseBytes(262144, 3);
  std::uint32_t done = 0;
  f->Write(data.data(), 1000, done);
  // 1000 is cut down to whole sectors: one of 512 bytes, with the other 488 left to the caller.
  EXPECT_EQ(done, 512u);
  EXPECT_EQ(std::filesystem::file_size(drives_.Root() / "u"), 512u);

  // The system runs short of resources above 64 KiB: the chunk halves until it
  // fits, and the file keeps the smaller size for its next write.
  WinFs::test::Reset();
  WinFs::test::FailWritesAbove(65536, WinFs::Err::kNoSystemResources);
  f->SeekSet(0);
  f->Write(data.data(), 262144, done);
  EXPECT_FALSE(f->Failed());
  EXPECT_EQ(done, 262144u);
  auto* nocache = dynamic_cast<win32_nocache_file*>(f.get());
  ASSERT_TRUE(nocache);
  // Halving 262144 gives 131072, still too large, and then 65536, which the limit lets through.
  EXPECT_LT(nocache->LargestTransfer(), 262144u);
  for (std::uint32_t size : WinFs::test::WriteSizes()) EXPECT_EQ(size % 512, 0u);
  // Index of the next call's first write, which has to start at the smaller size and not fail its
  // way down again.
  const std::size_t before = WinFs::test::WriteSizes().size();
  f->Write(data.data(), 131072, done);
  EXPECT_EQ(done, 131072u);
  EXPECT_LE(WinFs::test::WriteSizes().at(before), 65536u);
  EXPECT_EQ(testkit::ReadBytes(drives_.Root() / "u", 262144, 131072),
            std::vector<std::uint8_t>(data.begin(), data.begin() + 131072));
}

TEST_F(Win32FileTest, FileTimesAndAllocationMapComeFromTheHostFile) {
  auto f = Create(u"t");
  f->Write("x", 1);
  struct stat before;
  ASSERT_EQ(stat((drives_.Root() / "t").c_str(), &before), 0);
  FileTimesBlock times;
  times.times.modification = 1'000'000'000'000;  // 2001-09-09 01:46:40 UTC
  f->IOCTL(&times);
  ASSERT_FALSE(f->Failed());
  struct stat after;
  ASSERT_EQ(stat((drives_.Root() / "t").c_str(), &after), 0);
  // Block times count milliseconds, so the value is 1000 times the host's seconds.
  EXPECT_EQ(after.st_mtim.tv_sec, 1'000'000'000);
  EXPECT_EQ(after.st_atim.tv_sec, before.st_atim.tv_sec);  // a zero time is left alone

  // Truncate also lengthens: one byte becomes 1 MiB. Zeroing that whole range gives its storage
  // back, so the map has no ranges left to list.
  f->Truncate(1 << 20);
  ZeroDataBlock zero;
  zero.offset = 0;
  zero.length = 1 << 20;
  f->IOCTL(&zero);
  ASSERT_FALSE(f->Failed());
  AllocationMapBlock map;
  map.length = 1 << 20;
  f->IOCTL(&map);
  // The caller owns the map that the block returns.
  std::unique_ptr<Win32AllocationMap> ranges(static_cast<Win32AllocationMap*>(map.result));
  ASSERT_TRUE(ranges);
  EXPECT_EQ(ranges->count, 0u);

  CompressionBlock compress;
  compress.compress = 1;
  f->IOCTL(&compress);
  EXPECT_EQ(f->LastError().GetCode(), Msg::Id::FileNotSupported);
}

}  // namespace win32_file_test

namespace win32_file_test {

TEST_F(Win32FileTest, DeviceControlsReportThroughTheirBlockOnly) {
  auto f = Create(u"d");
  f->Truncate(8192);
  f->SeekSet(4096);
  f->Write("data", 4);
  // Offset and length of the range asked about; the data written at 4096 lies inside it.
  const std::int64_t query[2] = {0, 8192};
  std::int64_t ranges[4] = {};
  DeviceControlBlock control;
  control.controlCode = WinFs::kFsctlQueryAllocatedRanges;
  control.input = query;
  control.inputSize = sizeof query;
  control.output = ranges;
  control.outputSize = sizeof ranges;
  f->IOCTL(&control);
  EXPECT_EQ(control.windowsError, 0u);
  // Each range comes back as a 64-bit offset and length, 16 bytes; the buffer has room for two.
  EXPECT_EQ(control.returned % 16, 0u);
  EXPECT_GE(control.returned, 16u);
  control.controlCode = WinFs::kFsctlGetRetrievalPointers;
  f->IOCTL(&control);
  EXPECT_EQ(control.windowsError, WinFs::Err::kInvalidFunction);
  EXPECT_FALSE(f->Failed());  // the file's own error stays clear
  // Unlike the device control, a refusal of this block goes to the file's own error.
  PriorityHintBlock hint;
  f->IOCTL(&hint);
  EXPECT_EQ(f->LastError().GetCode(), Msg::Id::FileNotSupported);
}

TEST_F(Win32FileTest, TheUnknownTimeOfOldFileSystemsReadsAsZero) {
  std::tm t{};
  t.tm_year = 80;
  t.tm_mday = 1;
  t.tm_isdst = -1;
  // Local midnight on 1 January 1980, where FAT dates begin; the -1 above lets mktime settle
  // daylight saving time.
  const std::time_t marker = std::mktime(&t);
  const auto path = drives_.Root() / "old";
  testkit::WriteFile(path, std::string("x"));
  // Access time first, then modification time. The marker itself reads as zero, but the access
  // time, just one second later, comes back as a real time in milliseconds.
  const timespec times[2] = {{marker + 1, 0}, {marker, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  std::unique_ptr<i_dir::iterator> it(root_->GetIterator(u"old"));
  ASSERT_TRUE(it);
  EXPECT_EQ(it->ModificationTime(), 0);
  EXPECT_EQ(it->AccessTime(), (static_cast<std::int64_t>(marker) + 1) * 1000);
}

}  // namespace win32_file_test
