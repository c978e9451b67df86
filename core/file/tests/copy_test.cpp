// Tree and file copies, judged by diff, stat and readlink.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/file/copy.h"
#include "core/file/posix_dir.h"
#include "core/file/utils.h"
#include "testing/testkit.h"

namespace copy_test {

namespace fs = std::filesystem;

std::unique_ptr<posix_dir> Open(const fs::path& p) { return std::unique_ptr<posix_dir>(posix_dir::Open(p.string())); }

// The pattern repeats every 251 bytes, which does not divide a 64 KiB block. Swapped or repeated
// blocks therefore change the contents and cannot pass a comparison unnoticed.
void WriteSized(const fs::path& p, std::size_t size, char seed) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(seed + i * 7 % 251);
  testkit::WriteFile(p, data);
}

// The access time is set 100 seconds before the modification time, so a copy that confuses the two
// is caught. Links get their own times. The value of ms must stay below 1000, because the
// nanosecond field has to be less than a full second.
void SetTimes(const fs::path& p, std::int64_t seconds, long ms) {
  const struct timespec t[2] = {{seconds - 100, 0}, {seconds, ms * 1000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << p;
}

struct stat Lstat(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

// The fixture tree: files, empty directories, links, a sparse file and two
// large files (10 MiB, then 5 MiB in name order).
void MakeTree(const fs::path& src) {
  // Creates src and sub on the way, so the calls below can already write into both.
  fs::create_directories(src / "sub" / "empty2");
  fs::create_directories(src / "empty");
  testkit::WriteFile(src / "a.txt", std::string("alpha\n"));
  WriteSized(src / "sub" / "big10", 10 << 20, 'x');
  WriteSized(src / "sub" / "big5", 5 << 20, 'y');
  fs::create_symlink("a.txt", src / "link");
  fs::create_symlink("sub", src / "dirlink");
  // The target does not exist, so the copy has to take the link as text.
  fs::create_symlink("/nonexistent/target", src / "sub" / "dangling");
  {
    const int fd = ::open((src / "sparse").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    // Four bytes at 1 MiB, then a length of 3 MiB, leave a hole both before and after the data.
    ASSERT_EQ(::pwrite(fd, "data", 4, 1 << 20), 4);
    ASSERT_EQ(::ftruncate(fd, 3 << 20), 0);
    ::close(fd);
  }
  ::chmod((src / "a.txt").c_str(), 0600);
  ::chmod((src / "sub").c_str(), 0750);
  ::chmod(src.c_str(), 0711);  // the top directory's own permissions reach the target
  // The times come last because creating an entry changes the modification time of its directory.
  // Each path gets its own time, from 1600001000 for a.txt to 1600011000 for the top directory, so
  // times given to the wrong entry are noticed.
  std::int64_t t = 1600000000;
  for (const char* p : {"a.txt", "sub/big10", "sub/big5", "link", "dirlink", "sub/dangling", "sparse", "sub/empty2",
                        "empty", "sub", "."})
    SetTimes(src / p, t += 1000, 250);
}

class RecordingCallback : public advanced_copy_callback {
 public:
  // Takes the lock because the backup half of a copy runs on its own thread. The tests read the
  // lists without it, but only after the copy has returned.
  void Progress(std::uint64_t done) override {
    std::lock_guard<std::mutex> lock(mutex);
    progress.push_back(done);
  }
  // Becomes true once the latest reported progress reaches cancelAfter. With cancelAfter at 0 the
  // copy is not cancelled.
  bool IsCancelled() override {
    std::lock_guard<std::mutex> lock(mutex);
    return cancelAfter != 0 && !progress.empty() && progress.back() >= cancelAfter;
  }
  // Gives up on the first error, so that the copy ends with it instead of waiting for someone to
  // choose.
  int AskError(const Common::Error&, const char16_t*) override { return BackupAnswer::kGiveUp; }
  void SetCurrentItem(const std::u16string& path) override {
    std::lock_guard<std::mutex> lock(mutex);
    items.push_back(path);
  }
  std::mutex mutex;
  std::vector<std::uint64_t> progress;
  std::vector<std::u16string> items;
  // Set by a test before the copy starts and left alone while it runs.
  std::uint64_t cancelAfter = 0;
};

TEST(AdvancedCopyDirsTest, HostTreeCopiesWholeWithTimesLinksAndProgress) {
  testkit::TempDir tmp;
  MakeTree(tmp / "src");
  fs::create_directory(tmp / "dst");
  auto src = Open(tmp / "src");
  auto dst = Open(tmp / "dst");
  RecordingCallback cb;
  bool restart = false;
  const Common::Error e = AdvancedCopyDirs(src.get(), dst.get(), &restart, &cb);
  ASSERT_FALSE(e.HasError()) << std::string(e.GetText().begin(), e.GetText().end());
  EXPECT_FALSE(restart);

  // Compares names and contents and treats links as links. Without --no-dereference the dangling
  // link could not be compared.
  testkit::RunOk({"diff", "-r", "--no-dereference", (tmp / "src").string(), (tmp / "dst").string()});
  // diff looks at neither times nor modes, so these are checked entry by entry.
  for (const char* p : {"a.txt", "sub/big10", "sub/big5", "link", "dirlink", "sub/dangling", "sparse", "sub/empty2",
                        "empty", "sub", "."}) {
    const struct stat a = Lstat(tmp / "src" / p), b = Lstat(tmp / "dst" / p);
    EXPECT_EQ(a.st_mtim.tv_sec, b.st_mtim.tv_sec) << p;
    EXPECT_EQ(a.st_mtim.tv_nsec, b.st_mtim.tv_nsec) << p;
    EXPECT_EQ(a.st_mode, b.st_mode) << p << ": type and permissions, the top directory's included";
  }
  EXPECT_EQ(fs::read_symlink(tmp / "dst" / "dirlink"), fs::path("sub")) << "a link to a directory stays a link";
  EXPECT_EQ(fs::read_symlink(tmp / "dst" / "sub" / "dangling"), fs::path("/nonexistent/target"));

  std::uint64_t total = 0;
  // Directories add nothing to the progress. A link counts with the length of its target text and
  // the sparse file with its full 3 MiB, holes included. The sum is 18874401.
  for (const char* p : {"a.txt", "sub/big10", "sub/big5", "link", "dirlink", "sub/dangling", "sparse"})
    total += static_cast<std::uint64_t>(Lstat(tmp / "src" / p).st_size);
  ASSERT_FALSE(cb.progress.empty());
  // Equal neighbours are allowed, but the reported total may not go backwards.
  for (std::size_t i = 1; i < cb.progress.size(); ++i) ASSERT_LE(cb.progress[i - 1], cb.progress[i]) << i;
  EXPECT_EQ(cb.progress.back(), total);
  ASSERT_FALSE(cb.items.empty());
  // Compares the entries themselves, since the reported path may be spelled differently.
  EXPECT_TRUE(fs::equivalent(fs::path(cb.items.front()), tmp / "src"))
      << "the top level copies the source directory itself first";
}

TEST(AdvancedCopyDirsTest, CancelKeepsFinishedEntriesAndLeavesNoTemporaryFile) {
  testkit::TempDir tmp;
  MakeTree(tmp / "src");
  fs::create_directory(tmp / "dst");
  auto src = Open(tmp / "src");
  auto dst = Open(tmp / "dst");
  RecordingCallback cb;
  // Entries go in name order: a.txt, dirlink, empty, link, sparse, then sub.
  std::uint64_t before = 0;
  for (const char* p : {"a.txt", "dirlink", "link", "sparse"}) before += Lstat(tmp / "src" / p).st_size;
  // Within sub, big10 sorts before big5, so it is complete when the limit is reached. The
  // threshold is 3145742 + 11534336 = 14680078 bytes.
  cb.cancelAfter = before + (10 << 20) + (1 << 20);  // one MiB into the 5 MiB file
  bool restart = false;
  EXPECT_EQ(AdvancedCopyDirs(src.get(), dst.get(), &restart, &cb).GetCode(), Msg::Id::FileCanceled);
  testkit::RunOk({"cmp", (tmp / "src/sub/big10").string(), (tmp / "dst/sub/big10").string()});  // finished: kept
  EXPECT_FALSE(fs::exists(tmp / "dst" / "sub" / "big5"));
  // A cancelled file exists only under its temporary name until it is complete. The search covers
  // the whole tree, because that name would appear beside its target.
  for (const auto& e : fs::recursive_directory_iterator(tmp / "dst"))
    EXPECT_EQ(e.path().string().find(".TMP"), std::string::npos) << e.path();
}

TEST(AdvancedCopyDirsTest, TargetLinkIsNeverWrittenThrough) {
  testkit::TempDir tmp;
  fs::create_directories(tmp / "src" / "sub");
  testkit::WriteFile(tmp / "src" / "sub" / "f", std::string("payload"));
  fs::create_directories(tmp / "dst");
  fs::create_directories(tmp / "outside");
  // The target already has a link where the source has a directory. Following it would put the
  // payload into outside.
  fs::create_directory_symlink(tmp / "outside", tmp / "dst" / "sub");
  auto src = Open(tmp / "src");
  auto dst = Open(tmp / "dst");
  bool restart = false;
  // The link in the way is not reported as an error. The checks below show that it stays and that
  // nothing went through it.
  EXPECT_FALSE(AdvancedCopyDirs(src.get(), dst.get(), &restart, nullptr).HasError());
  EXPECT_TRUE(fs::is_empty(tmp / "outside"));
  EXPECT_TRUE(fs::is_symlink(tmp / "dst" / "sub"));
}

TEST(AdvancedCopyDirsTest, TargetInsideTheSourceIsNotCopiedIntoItself) {
  testkit::TempDir tmp;
  fs::create_directories(tmp / "src" / "inner");
  testkit::WriteFile(tmp / "src" / "f", std::string("x"));
  auto src = Open(tmp / "src");
  // The target is also one of the source's own entries, so a plain walk would find its own output
  // and descend into it again and again.
  auto dst = Open(tmp / "src" / "inner");
  bool restart = false;
  EXPECT_FALSE(AdvancedCopyDirs(src.get(), dst.get(), &restart, nullptr).HasError());
  EXPECT_TRUE(fs::exists(tmp / "src" / "inner" / "f"));
  EXPECT_TRUE(fs::is_empty(tmp / "src" / "inner" / "inner")) << "the copy stops at the target itself";
}

TEST(AdvancedCopyDirsTest, EmptySourceCopiesNothing) {
  testkit::TempDir tmp;
  fs::create_directories(tmp / "src");
  fs::create_directories(tmp / "dst");
  auto src = Open(tmp / "src");
  auto dst = Open(tmp / "dst");
  // Both the restart flag and the callback may be null.
  EXPECT_FALSE(AdvancedCopyDirs(src.get(), dst.get(), nullptr, nullptr).HasError());
  EXPECT_TRUE(fs::is_empty(tmp / "dst"));
}

// A file whose second read fails, as a disk with a bad sector would.
class FailingReadFile : public ri_file {
 public:
  explicit FailingReadFile(ri_file* inner) : inner_(inner) {}
  using i_file::Read;
  // The counter is raised after the comparison, so the first call passes through and the second
  // records the error. From then on Failed() ends each call early, with done at 0.
  void Read(void* buffer, std::uint32_t count, std::uint32_t& done) override {
    done = 0;
    if (Failed()) return;
    if (reads_++ == 1) {
      RecordFileError(*this, CORVANE_HERE, Msg::Id::FileReadError);
      return;
    }
    inner_->Read(buffer, count, done);
  }
  std::uint64_t SeekSet(std::int64_t o) override { return inner_->SeekSet(o); }
  std::uint64_t SeekCurrent(std::int64_t o) override { return inner_->SeekCurrent(o); }
  std::uint64_t SeekEnd(std::int64_t o) override { return inner_->SeekEnd(o); }

 private:
  // Owns the wrapped file, so deleting the wrapper closes it.
  std::unique_ptr<ri_file> inner_;
  int reads_ = 0;
};

class FailingReadDir : public posix_dir {
 public:
  using posix_dir::posix_dir;
  using posix_dir::OpenI;
  // Wraps the file that the iterator names. A failed open stays null, so the caller still sees it
  // as a failure. The other OpenI overloads remain visible through the using declaration.
  ri_file* OpenI(iterator* it, bool share) override {
    ri_file* f = posix_dir::OpenI(it, share);
    return f ? new FailingReadFile(f) : nullptr;
  }
};

TEST(CopyEntryThroughPipeTest, FailedBackupNeverReplacesTheTarget) {
  testkit::TempDir tmp;
  fs::create_directories(tmp / "src");
  WriteSized(tmp / "src" / "f", 100000, 'n');  // more than one piece of the plain stream
  fs::create_directories(tmp / "dst");
  testkit::WriteFile(tmp / "dst" / "f", std::string("old"));
  FailingReadDir src((tmp / "src").string());
  auto dst = Open(tmp / "dst");
  const the_identifier id(u"f", nullptr, 0);
  // The order matters: the first pass must leave "old" in place, and the second then works on that
  // same file and ends with it removed.
  for (bool replaceSafely : {true, false}) {
    // The restoring side already has the first piece when the second read fails. It must learn of
    // the failure, or it would take the short data for a complete file.
    const Common::Error e = CopyEntryThroughPipe(&src, &id, dst.get(), u"f", replaceSafely, nullptr, nullptr, 0, 0);
    EXPECT_EQ(e.GetCode(), Msg::Id::FileReadError);
    if (replaceSafely) {
      const auto old = testkit::ReadFile(tmp / "dst" / "f");
      EXPECT_EQ(std::string(old.begin(), old.end()), "old") << "the old file stays whole";
      // One entry means that the temporary file is gone as well.
      EXPECT_EQ(std::distance(fs::directory_iterator(tmp / "dst"), fs::directory_iterator()), 1);
    } else {
      EXPECT_FALSE(fs::exists(tmp / "dst" / "f")) << "a half-written file is removed";
    }
  }
}

TEST(MountDirNameTest, NamesOfDriveDirectories) {
  struct Case {
    const char16_t* file;
    const char16_t* display;
    const char16_t* label;
    const char16_t* expected;
  };
  // A display name that differs from the drive name is used as it is. Otherwise the label and
  // drive letter form the name, with "Drive" for an empty or null label. Without a display name
  // the path is used: each run of slashes becomes one space, the outer ones vanish, and "/" leaves
  // nothing, which gives "root".
  const Case cases[] = {
      {u"E:", u"E:", u"DATA", u"DATA(E)"},
      {u"E:", u"E:", u"", u"Drive(E)"},
      {u"E:", u"E:", nullptr, u"Drive(E)"},
      {u"E:", u"Backup disk", u"DATA", u"Backup disk"},
      {u"share", u"", u"", u"share"},
      {u"//srv//x", u"", nullptr, u"srv x"},
      {u"/", u"", nullptr, u"root"},
      {u"E:", u"E:", u"a?b*c ", u"abc(E)"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(MakeMountDirName(c.file, c.display, c.label), std::u16string(c.expected));
  std::u16string s = u"::a**b?";
  // With true, a run of forbidden characters becomes a single space and the ends are trimmed. The
  // string is changed in place.
  CleanFileName(s, true);
  EXPECT_EQ(s, u"a b");
  s = u"  ::  ";
  // Nothing usable is left here, so callers must be ready for an empty result.
  CleanFileName(s, false);
  EXPECT_EQ(s, u"");
}

// Counts the reads that reach a host file.
class CountingInput : public i_file {
 public:
  explicit CountingInput(ri_file* inner) : inner_(inner) {}
  using i_file::Read;
  // The count is stored after the inner read, so the final read that returns 0 is recorded too.
  void Read(void* buffer, std::uint32_t count, std::uint32_t& done) override {
    inner_->Read(buffer, count, done);
    reads.push_back(done);
  }
  std::vector<std::uint32_t> reads;

 private:
  // Borrowed, not owned: the file must outlive this object.
  ri_file* inner_;
};

TEST(SimpleCopyFileTest, CopiesToTheEndInBufferSizedReads) {
  testkit::TempDir tmp;
  // One byte more than the buffer size, so the copy needs a full read and a very short one.
  WriteSized(tmp / "in", 65537, 'a');
  testkit::WriteFile(tmp / "empty", std::string());
  auto dir = Open(tmp.path());
  std::unique_ptr<ri_file> in(dir->OpenI(u"in", false));
  std::unique_ptr<rio_file> out(dir->Create(u"out", false, nullptr));
  CountingInput counting(in.get());
  std::uint64_t copied = 0;
  ASSERT_FALSE(SimpleCopyFile(&counting, out.get(), &copied, kSimpleCopyBufferSize).HasError());
  // The short read of one byte does not end the copy. Only a read of 0 bytes does, hence the third
  // entry.
  EXPECT_EQ(counting.reads, (std::vector<std::uint32_t>{65536, 1, 0}));
  EXPECT_EQ(copied, 65537u);
  // Closes the target before another process compares it.
  out.reset();
  testkit::RunOk({"cmp", (tmp / "in").string(), (tmp / "out").string()});

  std::unique_ptr<ri_file> empty(dir->OpenI(u"empty", false));
  std::unique_ptr<rio_file> out2(dir->Create(u"out2", false, nullptr));
  EXPECT_FALSE(SimpleCopyFile(empty.get(), out2.get()).HasError());
  EXPECT_EQ(fs::file_size(tmp / "out2"), 0u);
  // A null source is reported as a read error instead of being dereferenced.
  EXPECT_EQ(SimpleCopyFile(nullptr, out2.get()).GetCode(), Msg::Id::FileReadError);
}

}  // namespace copy_test
