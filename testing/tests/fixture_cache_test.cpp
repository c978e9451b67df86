// The shared fixture cache: one recipe run for many processes, a new folder
// for a new key, nothing kept from a failed recipe, and copies that keep the
// holes of an image.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <string>

#include "testing/fixture_cache.h"
#include "testing/scoped_env.h"
#include "testing/testkit.h"

namespace fixture_cache_test {
namespace {

namespace fs = std::filesystem;

// Each test keeps its cache in its own folder (the cache lies under the
// build folder that CORVANE_BINARY_DIR names).
struct OwnCache {
  testkit::TempDir dir;
  testkit::ScopedEnv binaryDir{"CORVANE_BINARY_DIR", dir.path().string()};
};

// Appends a line to `log` (opened for appending, so that lines of several
// processes never overwrite each other) and writes the fixture's file.
void CountingRecipe(const fs::path& log, const fs::path& folder, const std::string& text) {
  std::ofstream(log, std::ios::app) << "made\n";
  testkit::WriteFile(folder / "data.txt", text);
}

std::size_t Lines(const fs::path& file) {
  std::ifstream in(file);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

std::string Text(const fs::path& file) {
  const auto bytes = testkit::ReadFile(file);
  return std::string(bytes.begin(), bytes.end());
}

TEST(FixtureCache, ProcessesAskingAtOnceShareOneMaking) {
  OwnCache cache;
  const fs::path log = cache.dir / "log";
  const std::string name = "shared";
  constexpr int kChildren = 6;
  // The children wait on a pipe until every one of them is started, then ask
  // at once: end of file on the pipe releases them together.
  int start[2];
  ASSERT_EQ(::pipe(start), 0);
  pid_t children[kChildren];
  for (pid_t& child : children) {
    child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(start[1]);
      char byte;
      while (::read(start[0], &byte, 1) > 0) {
      }
      int status = 1;
      try {
        const fs::path folder = testkit::SharedFixture(name, "1", [&](const fs::path& f) { CountingRecipe(log, f, "one"); });
        status = Text(folder / "data.txt") == "one" ? 0 : 2;
      } catch (...) {
        status = 3;  // reported through the exit status below
      }
      ::_exit(status);
    }
  }
  ::close(start[0]);
  ::close(start[1]);
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  EXPECT_EQ(Lines(log), 1u);
  // This process finds it made too.
  const fs::path folder = testkit::SharedFixture(name, "1", [&](const fs::path& f) { CountingRecipe(log, f, "one"); });
  EXPECT_EQ(Text(folder / "data.txt"), "one");
  EXPECT_EQ(Lines(log), 1u);

  // A new key makes it again and drops the old folder.
  const fs::path second = testkit::SharedFixture(name, "2", [&](const fs::path& f) { CountingRecipe(log, f, "two"); });
  EXPECT_NE(second, folder);
  EXPECT_EQ(Text(second / "data.txt"), "two");
  EXPECT_EQ(Lines(log), 2u);
  EXPECT_FALSE(fs::exists(folder));
}

TEST(FixtureCache, AFailedRecipeLeavesNothingAndIsTriedAgain) {
  OwnCache cache;
  const fs::path log = cache.dir / "log";
  const std::string name = "failing";
  fs::path half;
  EXPECT_THROW(testkit::SharedFixture(name, "1",
                                      [&](const fs::path& f) {
                                        half = f;
                                        testkit::WriteFile(f / "data.txt", std::string("half"));
                                        throw std::runtime_error("tool failed");
                                      }),
               std::runtime_error);
  EXPECT_FALSE(half.empty());
  EXPECT_FALSE(fs::exists(half));
  const fs::path folder = testkit::SharedFixture(name, "1", [&](const fs::path& f) { CountingRecipe(log, f, "whole"); });
  EXPECT_EQ(Text(folder / "data.txt"), "whole");
  EXPECT_EQ(Lines(log), 1u);
}

TEST(FixtureCache, NamesThatAreNotPlainFileNamesAreRefused) {
  OwnCache cache;
  for (const std::string name : {"", "..", "a/b", "a@b", "x y"}) {
    EXPECT_THROW(testkit::SharedFixture(name, "1", [](const fs::path&) {}), std::invalid_argument) << name;
  }
}

TEST(FixtureCache, CopiesKeepEveryByteAndEveryHole) {
  testkit::TempDir dir;
  const fs::path from = dir / "from.img", to = dir / "to.img";
  constexpr std::uint64_t kMiB = 1024 * 1024;
  testkit::MakeSparseFile(from, 64 * kMiB + 3);
  // Data at the start, in the middle (over a 1 MiB boundary) and in the last
  // partial block; holes between them and at the end of a 4 KiB block.
  const auto head = testkit::NoiseBytes(10000, 1), middle = testkit::NoiseBytes(3 * kMiB, 2),
             tail = testkit::NoiseBytes(3, 3);
  testkit::WriteBytes(from, 0, head.data(), head.size());
  testkit::WriteBytes(from, 20 * kMiB - 5, middle.data(), middle.size());
  testkit::WriteBytes(from, 64 * kMiB, tail.data(), tail.size());
  testkit::WriteFile(to, std::string("an older, longer file that the copy replaces"));
  testkit::CopyImage(from, to);
  EXPECT_EQ(testkit::ReadFile(to), testkit::ReadFile(from));
  struct stat a {}, b {};
  ASSERT_EQ(::stat(from.c_str(), &a), 0);
  ASSERT_EQ(::stat(to.c_str(), &b), 0);
  EXPECT_EQ(b.st_size, a.st_size);
  // Allocated blocks: as many as the source's, give or take the file
  // system's own rounding; a copy that filled the holes would take 64 MiB.
  EXPECT_LE(b.st_blocks * 512, a.st_blocks * 512 + 64 * 1024);
  EXPECT_THROW(testkit::CopyImage(dir / "missing", dir / "out"), std::runtime_error);
}

}  // namespace
}  // namespace fixture_cache_test
