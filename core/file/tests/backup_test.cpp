// Generic file backup and restore over host directories.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <set>

#include "core/file/backup.h"
#include "core/file/posix_dir.h"
#include "testing/backup_chunks.h"
#include "testing/testkit.h"

namespace backup_test {

namespace fs = std::filesystem;
using testkit::BackupChunk;
using testkit::ChunkListReader;
using testkit::ChunkRecorder;

// Byte i is i * 31 + seed modulo 256. Seed 5 gives 5, 36, 67 and so on, so tests with different
// seeds get different contents.
std::vector<std::uint8_t> Pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 31 + seed);
  return v;
}

std::unique_ptr<posix_dir> Open(const fs::path& p) { return std::unique_ptr<posix_dir>(posix_dir::Open(p.string())); }

// Collects the entry names in a set, which makes comparisons independent of the order in which the
// host lists them. Temporary entries left behind are listed too, and many tests rely on that.
std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

std::string Text(const fs::path& p) {
  const auto bytes = testkit::ReadFile(p);
  return std::string(bytes.begin(), bytes.end());
}

// Uses lstat so that a link is examined itself and not its target. On failure the test is marked
// failed and the zeroed structure is returned, so the caller carries on with zeros.
struct stat Lstat(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

TEST(GenericRestoreTest, SparseBlockLeavesAHoleBeforeIt) {
  testkit::TempDir tmp;
  auto dir = Open(tmp.path());
  std::vector<std::uint8_t> stream;
  const auto data = Pattern(4096, 5);
  // One record with 4096 data bytes placed at 1 MiB, and nothing that describes the bytes before
  // it.
  testkit::AppendSparseRecord(stream, 1048576, data);
  ChunkListReader reader({{ChunkKind::kWindowsStream, stream}});
  ASSERT_FALSE(RestoreFile(dir.get(), u"sparse", {&reader, nullptr, 0}, false, nullptr).HasError());

  const fs::path p = tmp / "sparse";
  // 1048576 + 4096 = 1052672: the skipped part counts towards the length.
  EXPECT_EQ(Lstat(p).st_size, 1052672);
  const int fd = ::open(p.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // SEEK_HOLE answers 0 only when the host file system really keeps the start unallocated. A file
  // filled with written zeros would read the same but fail here.
  EXPECT_EQ(::lseek(fd, 0, SEEK_HOLE), 0) << "the first MiB is a hole";
  EXPECT_EQ(::lseek(fd, 0, SEEK_DATA), 1048576);
  std::vector<std::uint8_t> tail(4096);
  // pread takes its own offset, so the position moved by the two lseek calls does not matter.
  ASSERT_EQ(::pread(fd, tail.data(), tail.size(), 1048576), 4096);
  ::close(fd);
  EXPECT_EQ(tail, data);
}

TEST(GenericRestoreTest, FinalEmptySparseRecordGivesTheFileItsLength) {
  testkit::TempDir tmp;
  auto dir = Open(tmp.path());
  std::vector<std::uint8_t> stream;
  testkit::AppendSparseRecord(stream, 1048576, Pattern(4096, 1));
  // This record carries an offset and no data. The first record ends at 1052672, so the length of
  // 2097152 can only come from this offset.
  testkit::AppendSparseRecord(stream, 2097152, {});
  ChunkListReader reader({{ChunkKind::kWindowsStream, stream}});
  ASSERT_FALSE(RestoreFile(dir.get(), u"f", {&reader, nullptr, 0}, false, nullptr).HasError());
  EXPECT_EQ(Lstat(tmp / "f").st_size, 2097152);
}

TEST(GenericRestoreTest, CorruptStreamsAndKindConflictsLeaveNoFile) {
  struct Case {
    const char* what;
    std::vector<BackupChunk> chunks;
    Common::MessageId code;
  };
  // The first region covers 8192 to 8291 and the second starts at 4096, before that end.
  std::vector<std::uint8_t> backwards;
  testkit::AppendSparseRecord(backwards, 8192, Pattern(100, 1));
  testkit::AppendSparseRecord(backwards, 4096, Pattern(100, 2));
  // The offset is above 2^63 - 1 and would turn negative as a signed file offset. It must be
  // refused before any seek uses it.
  std::vector<std::uint8_t> farSparse;
  testkit::AppendSparseRecord(farSparse, 0x8000000000000010ull, Pattern(16, 3));
  // Five bytes are too few for the 8-byte offset with which a sparse block begins.
  std::vector<std::uint8_t> shortSparse;
  testkit::AppendStreamRecord(shortSparse, BackupCodec::kStreamSparseBlock, Pattern(5, 0));
  // Only the size field is wrong here. The four zero words below fill the head up to its 20 bytes,
  // so the refusal comes from the size and not from a cut record.
  std::vector<std::uint8_t> posixTooBig = testkit::LeWord(BackupCodec::kPosixMaxSize + 1);
  for (std::uint32_t w : {0u, 0u, 0u, 0u}) {
    auto b = testkit::LeWord(w);
    posixTooBig.insert(posixTooBig.end(), b.begin(), b.end());
  }
  const Case cases[] = {
      {"regions backwards", {{ChunkKind::kWindowsStream, backwards}}, Msg::Id::FileCorrupted},
      {"sparse offset past the largest file offset", {{ChunkKind::kWindowsStream, farSparse}}, Msg::Id::FileCorrupted},
      {"sparse record without offset", {{ChunkKind::kWindowsStream, shortSparse}}, Msg::Id::FileCorrupted},
      {"cut stream header", {{ChunkKind::kWindowsStream, Pattern(7, 0)}}, Msg::Id::FileEndOfFile},
      {"oversized POSIX record", {{ChunkKind::kPlainStream, Pattern(10, 0)}, {ChunkKind::kPosixEntry, posixTooBig}},
       Msg::Id::FileCorrupted},
      {"link without its target", {{ChunkKind::kPosixEntry, [] {
                                      // Starts from a valid link record and cuts it to 22 bytes:
                                      // the 20-byte head and the 2-byte target length. That length
                                      // still claims three characters, but none follow.
                                      BackupCodec::PosixRecord r;
                                      r.type = FileType::kSymLinkFile;
                                      r.linkTarget = u"abc";
                                      auto b = *BackupCodec::EncodePosixRecord(r);
                                      b.resize(22);
                                      // Lowers the size field, which comes first in little-endian
                                      // order, to the new length. Without this the record would
                                      // disagree with its own size, and the missing target would
                                      // not be what is tested.
                                      b[0] = 22;
                                      return b;
                                    }()}},
       Msg::Id::FileCorrupted},
  };
  for (const Case& c : cases) {
    // Each case gets its own directory, so an entry left by one case cannot show up in the next.
    testkit::TempDir tmp;
    auto dir = Open(tmp.path());
    ChunkListReader reader(c.chunks);
    // With false as the fourth argument there is no old entry to preserve. What is checked is that
    // a failed restore takes away whatever it had already created.
    const Common::Error e = RestoreFile(dir.get(), u"f", {&reader, nullptr, 0}, false, nullptr);
    EXPECT_EQ(e.GetCode(), c.code) << c.what;
    EXPECT_TRUE(Names(tmp.path()).empty()) << c.what << ": the half-restored file is removed";
  }
}

TEST(GenericRestoreTest, DirectoryThenFileIsCorruptAndOnlyTheDirectoryStays) {
  testkit::TempDir tmp;
  auto dir = Open(tmp.path());
  BackupCodec::PosixRecord file;
  file.type = FileType::kRegular;
  file.permissions = 0644;
  // The first chunk makes x a directory, and the second describes a regular file. The kinds
  // conflict only once the directory exists, which is why it remains while the restore fails.
  ChunkListReader reader(
      {{ChunkKind::kAttributes, testkit::LeWord(DosAttribute::kDirectory)},
       {ChunkKind::kPosixEntry, *BackupCodec::EncodePosixRecord(file)}});
  EXPECT_EQ(RestoreFile(dir.get(), u"x", {&reader, nullptr, 0}, false, nullptr).GetCode(), Msg::Id::FileCorrupted);
  EXPECT_TRUE(fs::is_directory(tmp / "x")) << "a created directory stays";
  EXPECT_EQ(Names(tmp.path()), std::set<std::string>{"x"});
  EXPECT_TRUE(fs::is_empty(tmp / "x"));
}

TEST(GenericBackupTest, ChunksOfFilesByFlags) {
  testkit::TempDir tmp;
  testkit::WriteFile(tmp / "data", std::string(40000, 'd'));
  testkit::WriteFile(tmp / "empty", std::string());
  ::chmod((tmp / "data").c_str(), 0640);
  auto dir = Open(tmp.path());
  const the_identifier data(u"data", nullptr, 0), empty(u"empty", nullptr, 0);

  ChunkRecorder all;
  ASSERT_FALSE(BackupFile(dir.get(), &data, {&all, nullptr, 0}).HasError());
  // The second chunk, kind 4, holds the file's data, and the fourth, kind 6, holds the POSIX
  // record. The checks below index the chunks by this order.
  EXPECT_EQ(all.Kinds(), (std::vector<std::uint32_t>{1, 4, 5, 6}));
  EXPECT_EQ(all.chunks[1].bytes, std::vector<std::uint8_t>(40000, 'd'));
  // The head decoder takes a span of exactly 20 bytes, so the chunk must hold at least that many.
  const auto posix = BackupCodec::DecodePosixHead(std::span<const std::uint8_t, 20>(all.chunks[3].bytes.data(), 20));
  EXPECT_EQ(posix.permissions, 0640);
  // The record's owner is signed, while getuid returns an unsigned value. The cast makes both the
  // same type.
  EXPECT_EQ(static_cast<std::uint32_t>(posix.owner), ::getuid());

  ChunkRecorder none;
  ASSERT_FALSE(BackupFile(dir.get(), &empty, {&none, nullptr, 0}).HasError());
  EXPECT_EQ(none.Kinds(), (std::vector<std::uint32_t>{1, 5, 6})) << "an empty file has no data chunk";

  ChunkRecorder dataOnly;
  ASSERT_FALSE(BackupFile(dir.get(), &data, {&dataOnly, nullptr, BackupFlag::kDataOnly}).HasError());
  EXPECT_EQ(dataOnly.Kinds(), (std::vector<std::uint32_t>{4}));

  const the_identifier missing(u"missing", nullptr, 0);
  ChunkRecorder nothing;
  // A missing name must fail before anything is sent, so that a restoring side is not given the
  // start of an entry that does not exist.
  EXPECT_EQ(BackupFile(dir.get(), &missing, {&nothing, nullptr, 0}).GetCode(), Msg::Id::FileEndOfFile);
  EXPECT_TRUE(nothing.chunks.empty());
}

// A host directory that answers the backup block itself, with a failure.
class AnsweringDir : public posix_dir {
 public:
  using posix_dir::posix_dir;
  // Answers only the backup request by recording an error on the directory. Other control codes go
  // to the host directory, so the rest of its behaviour is unchanged.
  void IOCTL(ControlBlock* control) override {
    if (control->code == ControlCode::kBackup) RecordFileError(*this, CORVANE_HERE, Msg::Id::FileAccessDenied);
    else posix_dir::IOCTL(control);
  }
};

// The file is an ordinary one that the generic backup could read. The denial and the empty
// recorder together show that the directory's own answer is final, with no fallback to the generic
// path.
TEST(GenericBackupTest, DirectoryThatAnswersItselfIsNotBackedUpGenerically) {
  testkit::TempDir tmp;
  testkit::WriteFile(tmp / "f", std::string("x"));
  AnsweringDir dir(tmp.path().string());
  const the_identifier f(u"f", nullptr, 0);
  ChunkRecorder rec;
  EXPECT_EQ(BackupFile(&dir, &f, {&rec, nullptr, 0}).GetCode(), Msg::Id::FileAccessDenied);
  EXPECT_TRUE(rec.chunks.empty());
}

TEST(GenericBackupTest, RoundTripKeepsDataTimesPermissionsAndLinks) {
  testkit::TempDir src, dst;
  testkit::WriteFile(src / "file", std::string(70000, 'q'));
  ::chmod((src / "file").c_str(), 0600);
  // Access time first, modification time second. They differ, so mixing them up would be noticed,
  // and the fraction of 0.123 seconds checks that more than whole seconds survive.
  const struct timespec times[2] = {{1500000000, 0}, {1600000000, 123000000}};
  // Comes after the file is written and its mode set, because writing would change the
  // modification time again.
  ASSERT_EQ(::utimensat(AT_FDCWD, (src / "file").c_str(), times, 0), 0);
  // The target does not exist. The link can therefore only be carried over as text, and any
  // attempt to follow it would fail.
  fs::create_symlink("../somewhere/else", src / "link");
  // Without AT_SYMLINK_NOFOLLOW the call would look for the missing target instead of setting the
  // link's own times.
  ASSERT_EQ(::utimensat(AT_FDCWD, (src / "link").c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  auto from = Open(src.path());
  auto to = Open(dst.path());
  for (const char16_t* name : {u"file", u"link"}) {
    const the_identifier id(name, nullptr, 0);
    ChunkRecorder rec;
    ASSERT_FALSE(BackupFile(from.get(), &id, {&rec, nullptr, 0}).HasError());
    // Replays exactly the chunks that the backup recorded, so both halves must agree on kinds,
    // order and layout.
    ChunkListReader reader(rec.chunks);
    ASSERT_FALSE(RestoreFile(to.get(), name, {&reader, nullptr, 0}, true, nullptr).HasError());
  }
  EXPECT_EQ(Text(dst / "file"), std::string(70000, 'q'));
  const struct stat f = Lstat(dst / "file");
  // The mask drops the file type bits and keeps the permissions with the set-id and sticky bits.
  EXPECT_EQ(f.st_mode & 07777, 0600u);
  EXPECT_EQ(f.st_mtim.tv_sec, 1600000000);
  EXPECT_EQ(f.st_mtim.tv_nsec, 123000000);
  EXPECT_EQ(fs::read_symlink(dst / "link"), fs::path("../somewhere/else"));
  EXPECT_EQ(Lstat(dst / "link").st_mtim.tv_sec, 1600000000);
  EXPECT_EQ(Names(dst.path()), (std::set<std::string>{"file", "link"})) << "no temporary entry remains";
}

// A host directory whose renames fail on chosen calls with chosen codes.
class RenameFailingDir : public posix_dir {
 public:
  using posix_dir::posix_dir;
  // Call n looks at failures[n]. A nonzero code is recorded without renaming anything. A zero, or
  // a call past the end of the list, does the real rename.
  void Rename(const char16_t* oldName, const char16_t* newName) override {
    const std::size_t call = calls++;
    if (call < failures.size() && failures[call] != 0) RecordFileError(*this, CORVANE_HERE, failures[call]);
    else posix_dir::Rename(oldName, newName);
  }
  std::vector<Common::MessageId> failures;
  std::size_t calls = 0;
};

// A replacement goes through a temporary name, so the host's old file must survive each failure.
// The cases script the results of successive renames and then look at the contents, the returned
// code and the remaining names.
TEST(ReplaceSafelyTest, ReplacesOrLeavesTheOldEntryWhole) {
  struct Case {
    const char* what;
    std::vector<Common::MessageId> failures;  // per Rename call, 0 = real rename
    Common::MessageId result;
  };
  // When the name is taken, the second rename moves the old entry aside and the third moves the
  // new one in. In the case with three codes the third fails, so a fourth rename, past the list
  // and therefore real, must bring the old entry back. The old contents under f prove it.
  const Case cases[] = {
      {"plain replacement", {}, 0},
      {"final rename refused", {Msg::Id::FileAccessDenied}, Msg::Id::FileAccessDenied},
      {"name taken, then the move-in fails",
       {Msg::Id::FileExists, 0, Msg::Id::FileAccessDenied},
       Msg::Id::FileAccessDenied},
      {"name taken and the old entry cannot move aside",
       {Msg::Id::FileExists, Msg::Id::FileAccessDenied},
       Msg::Id::FileNotSupported},  // host directories refuse renames at restart
      {"name taken, moved aside and replaced", {Msg::Id::FileExists}, 0},
  };
  for (const Case& c : cases) {
    testkit::TempDir tmp;
    testkit::WriteFile(tmp / "f", std::string("old contents"));
    RenameFailingDir dir(tmp.path().string());
    dir.failures = c.failures;
    ChunkListReader reader({{ChunkKind::kPlainStream, Pattern(100, 9)}});
    bool restart = false;
    const Common::Error e = RestoreFile(&dir, u"f", {&reader, nullptr, 0}, true, &restart);
    EXPECT_EQ(e.GetCode(), c.result) << c.what;
    // The flag must stay false in the failing cases as well, since no replacement was put off to a
    // restart.
    EXPECT_FALSE(restart) << c.what;
    // The temporary vector lives until the end of the full expression, long enough for the string
    // to copy its 100 bytes.
    const auto expected = c.result == 0 ? std::string(reinterpret_cast<const char*>(Pattern(100, 9).data()), 100)
                                        : std::string("old contents");
    EXPECT_EQ(Text(tmp / "f"), expected) << c.what;
    EXPECT_EQ(Names(tmp.path()), std::set<std::string>{"f"}) << c.what << ": no temporary entry remains";
  }
}

TEST(TempNameTest, TwelveCharactersOfTheAlphabet) {
  // A single name could miss a wrong character by luck. Twenty names give 160 characters to check.
  for (int i = 0; i < 20; ++i) {
    const std::u16string name = MakeTempName();
    // Has to stop the test on failure, because substr(8) throws for a name shorter than eight
    // characters.
    ASSERT_EQ(name.size(), 12u);
    EXPECT_EQ(name.substr(8), u".TMP");
    // Ten digits and the letters A to V make an alphabet of 32 characters.
    for (char16_t c : name.substr(0, 8)) EXPECT_TRUE((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'V'));
  }
}

}  // namespace backup_test
