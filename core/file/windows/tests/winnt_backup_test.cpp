/*
 * Runs files through backup and restore on emulated Windows drives and checks the outcome through
 * the Windows calls and in the host folders behind them. A backup hands its chunks to a
 * ChunkRecorder, and a ChunkListReader replays that list into a restore, sometimes after a test
 * has edited it. The chunk kinds used here are 1 for attributes, 2 for the backup stream, 3 for a
 * raw export, 4 for plain bytes and 5 for times. Failures are injected by function name through
 * WinFs::test, whose state lives outside the fixtures and so has to be reset between cases. Later
 * tests drive the stream writer and reader directly and look at single calls.
 */
#include "core/file/windows/winnt_backup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <functional>
#include <memory>

#include "core/file/backup.h"
#include "core/file/posix_dir.h"
#include "core/file/windows/winnt_dir.h"
#include "core/platform/winfs/winfs.h"
#include "testing/backup_chunks.h"
#include "testing/testkit.h"
#include "testing/win_drives.h"

namespace winnt_backup_test {

namespace fs = std::filesystem;
using testkit::BackupChunk;
using testkit::ChunkListReader;
using testkit::ChunkRecorder;

// Answers questions from a list (give up when it runs out) and counts them.
class ScriptedCallback : public backup_callback {
 public:
  explicit ScriptedCallback(std::deque<int> answers = {}) : answers_(std::move(answers)) {}
  void Progress(std::uint64_t) override {}
  // The code is recorded first, then onAsk runs, and the answer is taken last. A hook can
  // therefore change the file while the operation waits, and a question beyond the script still
  // shows up in asked.
  int AskError(const Common::Error& error, const char16_t*) override {
    asked.push_back(error.GetCode());
    if (onAsk) onAsk();
    if (answers_.empty()) return BackupAnswer::kGiveUp;
    const int a = answers_.front();
    answers_.pop_front();
    return a;
  }
  std::vector<Common::MessageId> asked;
  std::function<void()> onAsk;

 private:
  std::deque<int> answers_;
};

// Stream records of a backup stream: ids and, for sparse blocks, offsets.
struct StreamRecord {
  // For a record that is not sparse the offset stays 0. For a sparse one the length leaves out the
  // 8 offset bytes, so it counts file data alone.
  std::uint32_t id;
  std::uint64_t offset;
  std::uint64_t length;
};
// A header takes 20 bytes: the id at 0, the 64-bit body size at 8 and the name size at 16; the
// word at 4 is passed over. Without a name, a sparse record for 8192 bytes of data has a body size
// of 8200 and fills 8220 bytes of the stream.
std::vector<StreamRecord> RecordsOf(const std::vector<std::uint8_t>& s) {
  std::vector<StreamRecord> out;
  std::size_t at = 0;
  // Stops when less than a full header is left. A stray tail leaves the position short of the
  // stream's size and a body that is cut off carries it past, so the check after the loop notices
  // both.
  while (at + 20 <= s.size()) {
    std::uint32_t id, nameSize;
    std::uint64_t size;
    std::memcpy(&id, &s[at], 4);
    std::memcpy(&size, &s[at + 8], 8);
    std::memcpy(&nameSize, &s[at + 16], 4);
    at += 20 + nameSize;
    std::uint64_t offset = 0, length = size;
    // The body of a sparse block opens with the file offset its data belongs to. The position is
    // not moved past it here, because the size added at the end of the round already includes
    // those 8 bytes.
    if (id == 9) {
      std::memcpy(&offset, &s[at], 8);
      length = size - 8;
    }
    out.push_back({id, offset, length});
    at += size;
  }
  EXPECT_EQ(at, s.size()) << "the stream ends inside a record";
  return out;
}

// A file system reports the end of a file as a hole too, so a file without gaps answers with its
// own size. Only an offset below the size is a real gap: the holed test file answers 8192 against
// a size of 3145728. A file that cannot be opened, or a failed seek, counts as having no hole.
bool HasHole(const fs::path& p) {
  const int fd = open(p.c_str(), O_RDONLY);
  if (fd < 0) return false;
  struct stat st;
  fstat(fd, &st);
  const off_t hole = lseek(fd, 0, SEEK_HOLE);
  close(fd);
  return hole >= 0 && hole < st.st_size;
}

class WinntBackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    c_ = drives_.Map('C');
    d_ = drives_.Map('D');
    fs::create_directories(c_ / "data");
  }
  // A forced error that a test did not use up would otherwise strike the next test that calls the
  // same function.
  void TearDown() override { WinFs::test::Reset(); }

  // 8 KiB of data, a hole to 1 MiB, 4 KiB of data, a hole to 3 MiB.
  fs::path MakeHoledFile() {
    const fs::path p = c_ / "data" / "holed.bin";
    // The file gets its full size before data is put into it, so whatever is not written
    // afterwards stays a hole, including the stretch from 1052672 to the end.
    testkit::MakeSparseFile(p, 3u << 20);
    const auto head = testkit::NoiseBytes(8192, 1), middle = testkit::NoiseBytes(4096, 2);
    testkit::WriteBytes(p, 0, head.data(), head.size());
    testkit::WriteBytes(p, 1u << 20, middle.data(), middle.size());
    // A plain EXPECT, since the ASSERT macros return without a value and cannot stand in a
    // function that returns a path. If this fails, the sparse checks that follow say nothing about
    // the backup code.
    EXPECT_TRUE(HasHole(p)) << "the temporary folder's file system keeps no holes";
    return p;
  }

  // A null name passes a null identifier, which makes the directory itself the thing to back up.
  // The identifier is owned here and outlives the call. With the default callback nobody is asked
  // about a failure.
  Common::Error Backup(const char16_t* dir, const char16_t* name, ChunkRecorder& recorder, std::uint32_t flags = 0,
                       backup_callback* callback = nullptr) {
    winnt_dir directory(dir);
    backup_request request;
    request.writer = &recorder;
    request.callback = callback;
    request.flags = flags;
    std::unique_ptr<the_identifier> id(name ? new the_identifier(name, nullptr, 0) : nullptr);
    return BackupFile(&directory, id.get(), request);
  }

  testkit::WinDrives drives_;
  fs::path c_, d_;
};

TEST_F(WinntBackupTest, AHoledFileComesBackWholeThroughBothRestores) {
  const fs::path source = MakeHoledFile();
  ChunkRecorder recorder;
  ASSERT_FALSE(Backup(u"C:\\data\\", u"holed.bin", recorder).HasError());
  // The order matters to a restore as well: the attributes come first and decide whether a file or
  // a folder is made, and the times come last, after the writes that would change them.
  ASSERT_EQ(recorder.Kinds(), (std::vector<std::uint32_t>{1, 2, 5}));
  const auto records = RecordsOf(recorder.chunks[1].bytes);
  ASSERT_EQ(records.size(), 3u);
  // A file with holes has no ordinary data record with id 1; even the block at offset 0 travels as
  // a sparse one.
  for (const auto& r : records) EXPECT_EQ(r.id, 9u);
  EXPECT_EQ(records[0].offset, 0u);
  EXPECT_EQ(records[0].length, 8192u);
  EXPECT_EQ(records[1].offset, 1u << 20);
  EXPECT_EQ(records[1].length, 4096u);
  // The last data ends at 1048576 + 4096 = 1052672. Without this empty record at 3145728 a restore
  // could not tell that the file goes on, and would make it too short.
  EXPECT_EQ(records[2].offset, 3u << 20);  // the file ends in a hole
  EXPECT_EQ(records[2].length, 0u);
  const auto original = testkit::ReadFile(source);

  // The generic restore into a host folder.
  testkit::TempDir out;
  {
    // The braces end the directory and the reader before the result is looked at. The second
    // restore below makes its own reader and so starts again from the first chunk.
    std::unique_ptr<posix_dir> target(posix_dir::Open(out.path().string()));
    ChunkListReader reader(recorder.chunks);
    restore_request request;
    request.reader = &reader;
    ASSERT_FALSE(RestoreFile(target.get(), u"generic.bin", request, false, nullptr).HasError());
  }
  EXPECT_EQ(testkit::ReadFile(out / "generic.bin"), original);
  // Comparing bytes is not enough, because a hole reads as zeros. A restore that wrote the zeros
  // out would pass the line above and fail here.
  EXPECT_TRUE(HasHole(out / "generic.bin"));

  // The Windows-side restore through the directory of another drive.
  {
    winnt_dir target(u"D:\\");
    ChunkListReader reader(recorder.chunks);
    restore_request request;
    request.reader = &reader;
    ASSERT_FALSE(RestoreFile(&target, u"windows.bin", request, false, nullptr).HasError());
  }
  EXPECT_EQ(testkit::ReadFile(d_ / "windows.bin"), original);
  EXPECT_TRUE(HasHole(d_ / "windows.bin"));
  struct stat a, b;
  ASSERT_EQ(stat(source.c_str(), &a), 0);
  ASSERT_EQ(stat((d_ / "windows.bin").c_str(), &b), 0);
  // Times travel in whole milliseconds, so both sides are cut to that before they are compared: 5
  // s and 123456789 ns becomes 5123. Comparing the nanoseconds themselves would fail on the digits
  // the chunk does not carry.
  EXPECT_EQ(a.st_mtim.tv_sec * 1000 + a.st_mtim.tv_nsec / 1000000,
            b.st_mtim.tv_sec * 1000 + b.st_mtim.tv_nsec / 1000000);
}

// The counterpart of the holed file: 200000 bytes without gaps make a single record with id 1. The
// restore then has to get past a read-only file standing in its way.
TEST_F(WinntBackupTest, APlainFileTravelsAsOneDataRecordAndTakesItsReadOnlyBack) {
  const auto bytes = testkit::NoiseBytes(200000, 7);
  testkit::WriteFile(c_ / "data" / "plain.bin", bytes.data(), bytes.size());
  // Set after the content is written, because the attribute takes the write permission from the
  // host file.
  ASSERT_TRUE(WinFs::SetFileAttributesW(u"C:\\data\\plain.bin", WinFs::kAttrReadOnly));
  ChunkRecorder recorder;
  ASSERT_FALSE(Backup(u"C:\\data\\", u"plain.bin", recorder).HasError());
  ASSERT_EQ(recorder.Kinds(), (std::vector<std::uint32_t>{1, 2, 5}));
  const auto records = RecordsOf(recorder.chunks[1].bytes);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].id, 1u);
  EXPECT_EQ(records[0].length, bytes.size());

  // Over an older read-only file of the same name.
  testkit::WriteFile(d_ / "plain.bin", std::string("old"));
  ASSERT_TRUE(WinFs::SetFileAttributesW(u"D:\\plain.bin", WinFs::kAttrReadOnly));
  ChunkListReader reader(recorder.chunks);
  restore_request request;
  request.reader = &reader;
  // This overload takes a full path in the extended form and a pointer to the request, where the
  // one used above takes a directory and a name.
  ASSERT_FALSE(RestoreFile(u"\\\\?\\D:\\plain.bin", &request).HasError());
  EXPECT_EQ(testkit::ReadFile(d_ / "plain.bin"), bytes);
  EXPECT_NE(WinFs::GetFileAttributesW(u"D:\\plain.bin") & WinFs::kAttrReadOnly, 0u);
}

TEST_F(WinntBackupTest, DataOnlyBackups) {
  testkit::WriteFile(c_ / "data" / "f.txt", std::string("content"));
  const struct {
    const char16_t* name;
    std::vector<std::uint32_t> kinds;
  } cases[] = {
      {u"f.txt", {1, 2}},
      {nullptr, {}},  // the directory itself
  };
  for (const auto& c : cases) {
    ChunkRecorder recorder;
    // With data alone asked for, a file yields its attributes and stream but no times chunk. A
    // directory has no data, so nothing is recorded for it, and that still counts as success.
    const Common::Error e = Backup(u"C:\\data\\", c.name, recorder, BackupFlag::kDataOnly);
    EXPECT_FALSE(e.HasError()) << (c.name ? "file" : "directory");
    EXPECT_EQ(recorder.Kinds(), c.kinds);
  }
}

// On Windows a volume path without the closing backslash opens the volume device and not its root
// folder, so a bare volume gets one. A path that goes on behind the volume is left alone. The
// lower-case globalroot row shows that the prefix is matched without regard to case and that the
// spelling is kept.
TEST_F(WinntBackupTest, VolumeRootsAreOpenedWithTheirBackslash) {
  const struct {
    const char16_t* in;
    const char16_t* out;
  } cases[] = {
      {u"C:", u"C:\\"},
      {u"\\\\?\\C:", u"\\\\?\\C:\\"},
      {u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume2", u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume2\\"},
      {u"\\\\?\\globalroot\\device\\HarddiskVolume2", u"\\\\?\\globalroot\\device\\HarddiskVolume2\\"},
      {u"\\\\?\\Volume{1}", u"\\\\?\\Volume{1}\\"},
      {u"\\\\?\\C:\\data", u"\\\\?\\C:\\data"},
      {u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume2\\x", u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume2\\x"},
  };
  for (const auto& c : cases) EXPECT_EQ(BackupOpenPath(c.in), c.out);
  // The drive's root itself backs up as a directory.
  ChunkRecorder recorder;
  backup_request request;
  request.writer = &recorder;
  ASSERT_FALSE(BackupWindowsFile(u"\\\\?\\C:", &request).HasError());
  ASSERT_EQ(recorder.Kinds(), (std::vector<std::uint32_t>{1, 2, 5}));
  // The attributes are stored low byte first, so the directory bit is found in the first byte of
  // the chunk.
  EXPECT_NE(recorder.chunks[0].bytes[0] & WinFs::kAttrDirectory, 0);
}

// The attributes chunk is what makes a restore create something. A list holding nothing but times
// is accepted, reports no error and leaves the target folder as it was.
TEST_F(WinntBackupTest, ARestoreWithoutAttributesChunkRestoresNothing) {
  std::vector<BackupChunk> chunks = {{5, std::vector<std::uint8_t>(16, 0)}};
  ChunkListReader reader(chunks);
  restore_request request;
  request.reader = &reader;
  EXPECT_FALSE(RestoreFile(u"\\\\?\\D:\\none.bin", &request).HasError());
  EXPECT_FALSE(fs::exists(d_ / "none.bin"));
}

TEST_F(WinntBackupTest, KeepTimesLeavesTheWriteTime) {
  testkit::WriteFile(c_ / "data" / "t.txt", std::string("times"));
  ChunkRecorder recorder;
  ASSERT_FALSE(Backup(u"C:\\data\\", u"t.txt", recorder).HasError());
  // A modification time of 2001-09-09 in the times chunk.
  auto& times = recorder.chunks[2].bytes;
  // The chunk starts with the modification time as 64-bit milliseconds. 1000000000000 ms is
  // 1000000000 s, the number the checks below use.
  const std::int64_t ms = 1000000000000;
  std::memcpy(times.data(), &ms, 8);
  // The order of the passes matters. The first leaves a file stamped 1000000000 s, and the second
  // restores over it with the flag set. A later time then shows that neither the chunk's time nor
  // the old file's was put on, and that the time of the writing stands.
  for (bool keep : {false, true}) {
    ChunkListReader reader(recorder.chunks);
    restore_request request;
    request.reader = &reader;
    request.flags = keep ? RestoreFlag::kKeepTimes : 0;
    ASSERT_FALSE(RestoreFile(u"\\\\?\\D:\\t.txt", &request).HasError());
    struct stat st;
    ASSERT_EQ(stat((d_ / "t.txt").c_str(), &st), 0);
    if (keep)
      EXPECT_GT(st.st_mtim.tv_sec, 1000000000);
    else
      EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
  }
}

// Goes through the chunk lists that a backup in this fixture does not produce. Kind 4 holds the
// bytes themselves, with no stream records around them, and an empty kind 2 stream is enough for a
// folder.
TEST_F(WinntBackupTest, PlainAndEncryptedChunksAndDirectories) {
  const std::vector<std::uint8_t> plain = testkit::NoiseBytes(10000, 4);
  const std::vector<std::uint8_t> times(16, 0);
  const struct {
    const char16_t* path;
    std::vector<BackupChunk> chunks;
    Common::MessageId code;
    bool made;
  } cases[] = {
      {u"\\\\?\\D:\\plain.bin", {{1, testkit::LeWord(0x20)}, {4, plain}, {5, times}}, 0, true},
      // The raw export of an encrypted file cannot be written back here.
      {u"\\\\?\\D:\\raw.bin", {{1, testkit::LeWord(0x4020)}, {3, plain}}, Msg::Id::FileRestoreError, false},
      {u"\\\\?\\D:\\folder", {{1, testkit::LeWord(0x10)}, {2, {}}, {5, times}}, 0, true},
      // Attributes alone make an empty file.
      {u"\\\\?\\D:\\empty.bin", {{1, testkit::LeWord(0x20)}}, 0, true},
  };
  for (const auto& c : cases) {
    ChunkListReader reader(c.chunks);
    restore_request request;
    request.reader = &reader;
    const Common::Error e = RestoreFile(c.path, &request);
    const std::u16string path(c.path);
    const fs::path host = d_ / std::string(path.begin() + 7, path.end());
    EXPECT_EQ(e.GetCode(), c.code) << host;
    EXPECT_EQ(fs::exists(host), c.made) << host;
  }
  EXPECT_EQ(testkit::ReadFile(d_ / "plain.bin"), plain);
  EXPECT_TRUE(fs::is_directory(d_ / "folder"));
  EXPECT_EQ(fs::file_size(d_ / "empty.bin"), 0u);
}

TEST_F(WinntBackupTest, AFailedWriteLeavesNoHalfWrittenFile) {
  // The temporary vector lives until the end of the whole statement, so its data pointer is still
  // valid while the file is written.
  testkit::WriteFile(c_ / "data" / "w.txt", testkit::NoiseBytes(20000, 5).data(), 20000);
  ChunkRecorder recorder;
  ASSERT_FALSE(Backup(u"C:\\data\\", u"w.txt", recorder).HasError());
  // The open with security rights is refused, the user goes on without
  // them, and the write fails part way.
  WinFs::test::ForceError("CreateFileW", WinFs::Err::kAccessDenied);
  // The last argument is the number of calls let through first: two writes succeed and the third
  // meets a full disk, when part of the file is already there.
  WinFs::test::ForceErrorAfter("BackupWrite", WinFs::Err::kDiskFull, 2);
  ScriptedCallback callback({BackupAnswer::kIgnore});
  ChunkListReader reader(recorder.chunks);
  restore_request request;
  request.reader = &reader;
  request.callback = &callback;
  const Common::Error e = RestoreFile(u"\\\\?\\D:\\w.txt", &request);
  EXPECT_EQ(e.GetCode(), Msg::Id::FileRestoreError);
  // The full disk is not put to the user. A second question would have been recorded even though
  // the script has run out of answers, so this comparison would catch it.
  EXPECT_EQ(callback.asked, (std::vector<Common::MessageId>{Msg::Id::FileSecurityWriteError}));
  EXPECT_FALSE(fs::exists(d_ / "w.txt"));
}

// A restore over a file that is there already writes a temporary copy and
// puts it in the old one's place only when complete: a failure at any step
// (a data write, the times, the final rename) leaves the old file with its
// bytes and its read-only bit, and nothing else in the folder.
TEST_F(WinntBackupTest, ARestoreOverAFileThatFailsLeavesTheOldFile) {
  const auto fresh = testkit::NoiseBytes(20000, 11);
  testkit::WriteFile(c_ / "data" / "w.txt", fresh.data(), fresh.size());
  ChunkRecorder recorder;
  ASSERT_FALSE(Backup(u"C:\\data\\", u"w.txt", recorder).HasError());
  const std::string old = "the old contents";
  const struct {
    const char* function;  // "" for none
    std::uint32_t skip;
  } cases[] = {{"BackupWrite", 2}, {"SetFileTime", 0}, {"MoveFileExW", 0}, {"", 0}};
  // The last row forces nothing. It proves that the same setup does replace the file when no step
  // fails, so the other rows are not passing because the restore is refused outright.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.function);
    // The folder is rebuilt for each row, so leftovers of an earlier row cannot be mistaken for a
    // temporary copy of this one. It has to exist again because the drive still points at it.
    fs::remove_all(d_);
    fs::create_directories(d_);
    testkit::WriteFile(d_ / "w.txt", old);
    ASSERT_TRUE(WinFs::SetFileAttributesW(u"D:\\w.txt", WinFs::kAttrReadOnly));
    if (*c.function) WinFs::test::ForceErrorAfter(c.function, WinFs::Err::kDiskFull, c.skip);
    ChunkListReader reader(recorder.chunks);
    restore_request request;
    request.reader = &reader;
    const Common::Error e = RestoreFile(u"\\\\?\\D:\\w.txt", &request);
    // Cleared before the checks, which go through WinFs themselves, and before the next row
    // starts. The result of the restore is already held in e.
    WinFs::test::Reset();
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(d_)) left.push_back(entry.path().filename().string());
    // Holds for the successful row too: there the temporary copy has taken the old name, and in
    // the others it has been removed.
    EXPECT_EQ(left, std::vector<std::string>{"w.txt"});
    if (*c.function) {
      EXPECT_TRUE(e.HasError());
      EXPECT_EQ(testkit::ReadFile(d_ / "w.txt"), std::vector<std::uint8_t>(old.begin(), old.end()));
      EXPECT_TRUE(WinFs::GetFileAttributesW(u"D:\\w.txt") & WinFs::kAttrReadOnly);
    } else {
      EXPECT_FALSE(e.HasError()) << std::hex << e.GetCode();
      EXPECT_EQ(testkit::ReadFile(d_ / "w.txt"), fresh);
    }
  }
}

// A restore that writes no security replaces an existing file through a
// temporary entry: the file keeps the rights the old one had, not the ones
// the temporary took from its folder.
TEST_F(WinntBackupTest, ARestoreWithoutSecurityKeepsTheOldFilesRights) {
  const auto fresh = testkit::NoiseBytes(5000, 12);
  testkit::WriteFile(c_ / "data" / "r.txt", fresh.data(), fresh.size());
  ChunkRecorder recorder;
  ASSERT_FALSE(Backup(u"C:\\data\\", u"r.txt", recorder).HasError());
  fs::remove_all(d_);
  fs::create_directories(d_);
  testkit::WriteFile(d_ / "r.txt", std::string("the old contents"));
  // A DACL of its own (no entries).
  const std::vector<std::uint8_t> dacl = {1, 0, 0x04, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 20, 0, 0, 0,
                                          2, 0, 8,    0,    0, 0, 0, 0};
  ASSERT_TRUE(WinFs::SetFileSecurityW(u"D:\\r.txt", WinFs::kDaclSecurity, dacl.data(), 28));
  const std::vector<std::uint8_t> before = ReadSecurityPart(u"D:\\r.txt", WinFs::kDaclSecurity);
  // Two empty answers would compare as equal at the end, so the test stops here if the rights
  // could not be read. The later check is against what the system reports, not against the bytes
  // handed in above.
  ASSERT_FALSE(before.empty());

  ChunkListReader reader(recorder.chunks);
  restore_request request;
  request.reader = &reader;
  request.flags = RestoreFlag::kNoSecurity;
  const Common::Error e = RestoreFile(u"\\\\?\\D:\\r.txt", &request);
  ASSERT_FALSE(e.HasError()) << std::hex << e.GetCode();
  EXPECT_EQ(testkit::ReadFile(d_ / "r.txt"), fresh);
  EXPECT_EQ(ReadSecurityPart(u"D:\\r.txt", WinFs::kDaclSecurity), before);
}

// Records the progress it is told of.
class ProgressRecorder : public backup_callback {
 public:
  void Progress(std::uint64_t done) override { seen.push_back(done); }
  int AskError(const Common::Error&, const char16_t*) override { return BackupAnswer::kGiveUp; }
  std::vector<std::uint64_t> seen;
};

// Blocks are 4096 bytes, and before each is done half of it is added to what is finished. For
// 10000 bytes that gives 0 + 2048 = 2048, 4096 + 2048 = 6144 and, with 1808 bytes left, 8192 + 904
// = 9096. A 0 comes first and the full 10000 last.
TEST_F(WinntBackupTest, SavingAFileReportsHalfOfEachBlockAhead) {
  const auto bytes = testkit::NoiseBytes(10000, 6);
  testkit::WriteFile(c_ / "data" / "p.bin", bytes.data(), bytes.size());
  FileHandle file;
  ASSERT_TRUE(file.init(u"\\\\?\\C:\\data\\p.bin", WinFs::kGenericRead, WinFs::kOpenExisting, 0, WinFs::kShareRead));
  ChunkRecorder recorder;
  auto chunk = recorder.CreateChunk(ChunkKind::kPlainStream);
  ProgressRecorder progress;
  BackupContext context(&progress, u"C:\\data\\p.bin", true);
  ASSERT_FALSE(SaveFileTo(file, chunk.get(), &context).HasError());
  chunk.reset();
  // SaveFileTo puts out the file's bytes as they are, without the record headers of a backup
  // stream.
  EXPECT_EQ(recorder.chunks[0].bytes, bytes);
  EXPECT_EQ(progress.seen, (std::vector<std::uint64_t>{0, 2048, 6144, 9096, 10000}));
}

// ---------------------------------------------------------------- in use

TEST_F(WinntBackupTest, AnEntryInUseCountsAsRestoredOnlyWhenItHoldsTheData) {
  testkit::WriteFile(c_ / "data" / "busy.txt", std::string("the same bytes"));
  ChunkRecorder recorder;
  // Saved without security, so the stream stands for the content and the rights of the file on the
  // other drive play no part in the result.
  ASSERT_FALSE(Backup(u"C:\\data\\", u"busy.txt", recorder, BackupFlag::kNoSecurity).HasError());
  const struct {
    const char* content;
    bool restored;
  } cases[] = {{"the same bytes", true}, {"other bytes!!!", false}, {"the same", false}};
  // The second content is as long as the saved one, 14 characters, so the size alone cannot tell
  // them apart. The third is a beginning of it, so a comparison that stopped at the shorter end
  // would wrongly accept it.
  for (const auto& c : cases) {
    testkit::WriteFile(d_ / "busy.txt", std::string(c.content));
    struct stat st;
    ASSERT_EQ(stat((c_ / "data" / "busy.txt").c_str(), &st), 0);
    // Both files get the same times, which leaves the data as the thing that decides. The array
    // takes the access time first and the modification time second.
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, (d_ / "busy.txt").c_str(), times, 0), 0);
    // Held open for reading by another program that shares reading only.
    const WinFs::Handle holder =
        WinFs::CreateFileW(u"D:\\busy.txt", WinFs::kGenericRead, WinFs::kShareRead, WinFs::kOpenExisting, 0);
    ASSERT_NE(holder, WinFs::kInvalidHandle);
    WinFs::test::RecordBackupWrites(false);
    ChunkListReader reader(recorder.chunks);
    restore_request request;
    request.reader = &reader;
    const Common::Error e = RestoreFile(u"\\\\?\\D:\\busy.txt", &request);
    WinFs::CloseHandle(holder);
    EXPECT_EQ(e.HasError(), !c.restored) << c.content;
    if (!c.restored) EXPECT_EQ(e.GetCode(), Msg::Id::FileRestoreError);
    // True for the matching row as well: success there comes from comparing the entry with the
    // stream, not from writing it again.
    EXPECT_TRUE(WinFs::test::BackupWrites().empty());
    EXPECT_EQ(testkit::ReadFile(d_ / "busy.txt"),
              std::vector<std::uint8_t>(c.content, c.content + std::strlen(c.content)));
    WinFs::test::Reset();
  }
}

// ---------------------------------------------------------------- DoBackupWrite

// Serves the given pieces, one per Read call.
class PieceSource : public i_file {
 public:
  explicit PieceSource(std::vector<std::vector<std::uint8_t>> pieces) : pieces_(std::move(pieces)) {}
  using i_file::Read;
  // A call takes one piece and moves on, even if the buffer has room for more. A piece longer than
  // count would lose its tail, so pieces must fit the caller's buffer. An empty piece and a
  // used-up list both answer 0 bytes.
  void Read(void* buffer, std::uint32_t count, std::uint32_t& done) override {
    done = 0;
    if (next_ >= pieces_.size()) return;
    const auto& p = pieces_[next_++];
    done = static_cast<std::uint32_t>(std::min<std::size_t>(count, p.size()));
    if (done) std::memcpy(buffer, p.data(), done);
  }

 private:
  std::vector<std::vector<std::uint8_t>> pieces_;
  std::size_t next_ = 0;
};

class DoBackupWriteTest : public WinntBackupTest {
 protected:
  void SetUp() override {
    // The base class maps the drives, so it has to run before the path can be opened.
    WinntBackupTest::SetUp();
    handle_ = WinFs::CreateFileW(u"C:\\data\\w.bin", WinFs::kGenericRead | WinFs::kGenericWrite, 0,
                                 WinFs::kCreateAlways, 0);
    ASSERT_NE(handle_, WinFs::kInvalidHandle);
    WinFs::test::RecordBackupWrites(true);
  }
  void TearDown() override {
    // Closed while the drive is still mapped, and before the base class resets the emulation.
    WinFs::CloseHandle(handle_);
    WinntBackupTest::TearDown();
  }
  WinFs::Handle handle_ = WinFs::kInvalidHandle;
};

// A piece that fills 4096 bytes does not show that the source is at its end, so another read
// follows, and its empty result is passed on as a write of 0 bytes. BackupWrite keeps a context
// between calls, which the closing call with abort set gives back.
TEST_F(DoBackupWriteTest, AFullPieceThenNothingMakesTwoWritesAndTheRelease) {
  PieceSource source({std::vector<std::uint8_t>(4096, 0xAB), {}});
  BackupContext context(nullptr, u"C:\\data\\w.bin", false);
  ASSERT_FALSE(DoBackupWrite(u"\\\\?\\C:\\data\\w.bin", handle_, &source, &context, true).HasError());
  const auto calls = WinFs::test::BackupWrites();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].bytes.size(), 4096u);
  EXPECT_FALSE(calls[0].abort);
  EXPECT_EQ(calls[1].bytes.size(), 0u);
  EXPECT_FALSE(calls[1].abort);
  EXPECT_TRUE(calls[2].abort);
}

TEST_F(DoBackupWriteTest, ADeniedWriteAsksOnlyOnANetworkPath) {
  const struct {
    const char16_t* path;
    bool asks;
  } cases[] = {
      {u"\\\\?\\C:\\data\\w.bin", false},
      {u"C:\\data\\w.bin", false},
      {u"\\\\server\\share\\w.bin", true},
  };
  for (const auto& c : cases) {
    WinFs::test::Reset();
    // The reset drops the calls and the forced error of the previous row, so recording has to be
    // switched on again for this one.
    WinFs::test::RecordBackupWrites(true);
    WinFs::test::ForceError("BackupWrite", WinFs::Err::kAccessDenied);
    PieceSource source({std::vector<std::uint8_t>(100, 1)});
    ScriptedCallback callback({BackupAnswer::kIgnore});
    BackupContext context(&callback, c.path, false);
    // The last argument asks for security to be written, and is what the first recorded call shows
    // in processSecurity. The local rows carry an answer as well, which shows that they end
    // without using it.
    const Common::Error e = DoBackupWrite(c.path, handle_, &source, &context, true);
    EXPECT_EQ(e.HasError(), !c.asks);
    EXPECT_EQ(callback.asked.size(), c.asks ? 1u : 0u);
    const auto calls = WinFs::test::BackupWrites();
    if (c.asks) {
      EXPECT_EQ(callback.asked[0], Msg::Id::FileSecurityWriteError);
      ASSERT_EQ(calls.size(), 3u);  // refused, again without security, release
      EXPECT_TRUE(calls[0].processSecurity);
      EXPECT_FALSE(calls[1].processSecurity);
      // The refused piece is sent again from memory. Reading on instead would lose it, since the
      // source does not go back. At 100 bytes it does not fill a block, so no empty write follows.
      EXPECT_EQ(calls[1].bytes, calls[0].bytes);
    } else {
      EXPECT_EQ(e.GetCode(), Msg::Id::FileRestoreError);
      // The refusal by the system stays in the chain beneath the general restore error, where a
      // caller can still find the reason.
      EXPECT_FALSE(e.FindCode(Msg::Id::FileAccessDenied).IsEmpty());
    }
  }
}

TEST_F(DoBackupWriteTest, AnAlternateStreamTheVolumeCannotHoldIsSkippedOnRequest) {
  // The second piece fails as an alternate stream would.
  WinFs::test::ForceErrorAfter("BackupWrite", WinFs::Err::kPathNotFound, 1);
  PieceSource source({std::vector<std::uint8_t>(4096, 1), std::vector<std::uint8_t>(4096, 2),
                      std::vector<std::uint8_t>(10, 3)});
  ScriptedCallback callback({BackupAnswer::kIgnore});
  BackupContext context(&callback, u"C:\\data\\w.bin", false);
  // Ignoring the refusal ends the writing with success. The 10 bytes of the third piece are not
  // written, though the context is still released.
  EXPECT_FALSE(DoBackupWrite(u"\\\\?\\C:\\data\\w.bin", handle_, &source, &context, true).HasError());
  EXPECT_EQ(callback.asked, (std::vector<Common::MessageId>{Msg::Id::FileStreamNotSupported}));
  EXPECT_EQ(WinFs::test::BackupWrites().size(), 3u);  // written, refused, release
}

// ---------------------------------------------------------------- the read side

TEST_F(WinntBackupTest, NotSupportedIsAFailureOnlyOnTheFirstRead) {
  std::vector<std::uint8_t> stream;
  testkit::AppendStreamRecord(stream, 1, std::vector<std::uint8_t>(100, 5));
  // Reads through BackupRead now come from this record and not from the one-byte file. With its
  // header it is 20 + 100 = 120 bytes, so after a read of 64 there are 56 left, and a following 0
  // cannot be the natural end.
  WinFs::test::ScriptBackupStream(stream);
  testkit::WriteFile(c_ / "data" / "s.bin", std::string("x"));
  const WinFs::Handle h =
      WinFs::CreateFileW(u"C:\\data\\s.bin", WinFs::kGenericRead, WinFs::kShareRead, WinFs::kOpenExisting, 0);
  ASSERT_NE(h, WinFs::kInvalidHandle);
  BackupContext context(nullptr, u"C:\\data\\s.bin", true);
  std::uint8_t buffer[64];
  std::uint32_t done = 0;
  {
    WinFs::test::ForceError("BackupRead", WinFs::Err::kNotSupported);
    NTBackupStream first(h, true, &context);
    first.Read(buffer, sizeof buffer, done);
    EXPECT_EQ(first.LastError().GetCode(), Msg::Id::FileBackupError);
  }
  {
    NTBackupStream later(h, true, &context);
    later.Read(buffer, sizeof buffer, done);
    EXPECT_EQ(done, sizeof buffer);
    // The same system error as above, now after data has arrived. It is taken as the end of the
    // stream: no error is set and 0 bytes are reported.
    WinFs::test::ForceError("BackupRead", WinFs::Err::kNotSupported);
    later.Read(buffer, sizeof buffer, done);
    EXPECT_FALSE(later.Failed());
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(later.SeekSet(0), 64u);  // not supported, the position stays
    EXPECT_EQ(later.LastError().GetCode(), Msg::Id::FileNotSupported);
  }
  WinFs::CloseHandle(h);
}

TEST_F(WinntBackupTest, TheComparatorStopsAtTheFirstDifference) {
  testkit::WriteFile(c_ / "data" / "cmp.bin", testkit::NoiseBytes(100000, 3).data(), 100000);
  ChunkRecorder recorder;
  ASSERT_FALSE(Backup(u"C:\\data\\", u"cmp.bin", recorder).HasError());
  auto same = recorder.chunks[1];
  auto changed = same;
  // Offset 70000 of the stream is byte 69980 of the file, behind the 20-byte header. Flipping one
  // bit is sure to change the byte, whatever the noise holds.
  changed.bytes[70000] ^= 1;
  for (const auto& [chunk, equal] : {std::pair{same, true}, std::pair{changed, false}}) {
    ChunkListReader reader({chunk});
    std::uint8_t kind = 0;
    auto file = reader.NextChunk(kind);
    EXPECT_EQ(CompareWithBackupStream(file.get(), u"\\\\?\\C:\\data\\cmp.bin"), equal);
  }
}

// ---------------------------------------------------------------- repeated passes

class RepeatedBackupTest : public WinntBackupTest {
 protected:
  void SetUp() override {
    WinntBackupTest::SetUp();
    // 5 * 65536 + 100 = 327780 bytes. The failure comes after the header and three blocks, with 20
    // + 196608 = 196628 bytes of the stream already handed on.
    bytes_ = testkit::NoiseBytes(5 * 65536 + 100, 9);
    testkit::WriteFile(c_ / "data" / "big.bin", bytes_.data(), bytes_.size());
    // The header, three blocks of data, then the read fails.
    WinFs::test::ForceErrorAfter("BackupRead", 31, 4);
  }
  std::vector<std::uint8_t> bytes_;
};

TEST_F(RepeatedBackupTest, ARetryContinuesTheStreamWhereTheFailedPassStopped) {
  ScriptedCallback callback({BackupAnswer::kRetry});
  ChunkRecorder recorder;
  ASSERT_FALSE(Backup(u"C:\\data\\", u"big.bin", recorder, BackupFlag::kNoSecurity, &callback).HasError());
  EXPECT_EQ(callback.asked.size(), 1u);
  ASSERT_EQ(recorder.Kinds(), (std::vector<std::uint32_t>{1, 2, 5}));
  const auto& stream = recorder.chunks[1].bytes;
  // A second pass that began at the front again would repeat 196628 bytes in the chunk. The exact
  // size shows that they were skipped, and the comparison below that the two parts meet without a
  // gap.
  ASSERT_EQ(stream.size(), 20 + bytes_.size());
  EXPECT_TRUE(std::equal(bytes_.begin(), bytes_.end(), stream.begin() + 20));
}

TEST_F(RepeatedBackupTest, AFileChangedBetweenPassesEndsTheBackupWithoutAnotherQuestion) {
  ScriptedCallback callback({BackupAnswer::kRetry, BackupAnswer::kRetry});
  callback.onAsk = [&] {
    // Runs while the question is open, so the file has a new modification time when the retry
    // looks at it. UTIME_OMIT leaves the access time alone.
    const timespec times[2] = {{0, UTIME_OMIT}, {1234567890, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (c_ / "data" / "big.bin").c_str(), times, 0), 0);
  };
  ChunkRecorder recorder;
  const Common::Error e = Backup(u"C:\\data\\", u"big.bin", recorder, 0, &callback);
  EXPECT_EQ(e.GetCode(), Msg::Id::FileChanged);
  // The script holds a second retry that is not used: once the file has changed, going on would
  // join two different contents in one stream. The chunks already begun stay in the recording,
  // without times.
  EXPECT_EQ(callback.asked.size(), 1u);
  EXPECT_EQ(recorder.Kinds(), (std::vector<std::uint32_t>{1, 2}));
}

TEST_F(RepeatedBackupTest, WithoutACallbackTheFirstFailureIsTheResult) {
  ChunkRecorder recorder;
  const Common::Error e = Backup(u"C:\\data\\", u"big.bin", recorder);
  EXPECT_EQ(e.GetCode(), Msg::Id::FileReadError);
  const Common::ErrorRecord* r = nullptr;
  // The head says what went wrong, a failed read. The path is kept on a record further down, so
  // the causes are followed until it turns up or the chain ends in null.
  for (r = e.Head(); r && r->messageId != Msg::Id::FileBackupError; r = r->cause) {
  }
  ASSERT_NE(r, nullptr);  // the entry is named in the chain
  EXPECT_STREQ(r->ops->GetFieldNames(r), "Path,Hints,$module");
  EXPECT_EQ(std::u16string(r->ops->GetOtherField(r, "Path")), u"\\\\?\\C:\\data\\big.bin");
  EXPECT_EQ(recorder.Kinds(), (std::vector<std::uint32_t>{1, 2}));
}

}  // namespace winnt_backup_test
