#include "testing/testkit.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/scoped_env.h"

namespace {

TEST(TestKit, RunPassesArgumentsVerbatimAndInput) {
  // An argument with shell metacharacters arrives as one argument, unexpanded.
  auto r = testkit::Run({"printf", "%s|", "a b", "$HOME;`x`"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "a b|$HOME;`x`|");
  auto cat = testkit::Run({"cat"}, std::string(200000, 'x'));
  EXPECT_EQ(cat.out.size(), 200000u);
  EXPECT_EQ(testkit::Run({"false"}).exitCode, 1);
  EXPECT_EQ(testkit::Run({"no-such-tool-here"}).exitCode, 127);
}

TEST(TestKit, SparseImageAndTempDir) {
  std::filesystem::path kept;
  {
    testkit::TempDir dir;
    kept = dir.path();
    auto img = dir / "disk.img";
    testkit::MakeSparseFile(img, 64ull << 20);
    EXPECT_EQ(std::filesystem::file_size(img), 64ull << 20);
    const char data[] = "hello";
    testkit::WriteBytes(img, 1 << 20, data, 5);
    EXPECT_EQ(testkit::ReadBytes(img, 1 << 20, 5), (std::vector<std::uint8_t>{'h', 'e', 'l', 'l', 'o'}));
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

// A pid that no process has: a child that has ended and was waited for.
pid_t EndedPid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

// Folders of test processes that ended long ago are removed by the next
// process that makes one in the same place; nothing else there is touched.
TEST(TestKit, TempDirSweepsOnlyOldFoldersOfEndedOwners) {
  namespace fs = std::filesystem;
  testkit::TempDir root;
  const testkit::ScopedEnv tmp("TMPDIR", root.path().string());
  const std::string ended = std::to_string(EndedPid());
  const std::string running = std::to_string(::getppid());
  struct Case {
    std::string name;
    bool old;
    bool swept;
  };
  const Case cases[] = {
      {"corvane-test-" + ended + "-aB3dE9", true, true},
      {"corvane-test-" + ended + "-fresh1", false, false},    // its owner may be a test still going
      {"corvane-test-" + running + "-live12", true, false},  // the owner is running
      {"corvane-test-aB3dE9", true, false},                   // another scheme's name
      {"someone-else-" + ended + "-aB3dE9", true, false},
  };
  for (const Case& c : cases) {
    fs::create_directories(root / c.name / "inner");
    testkit::WriteFile(root / c.name / "inner" / "file", "x");
    if (c.old) fs::last_write_time(root / c.name, fs::file_time_type::clock::now() - std::chrono::hours(2));
  }
  {
    testkit::TempDir first;  // the first folder of this process under that root
    EXPECT_EQ(first.path().parent_path(), root.path());
  }
  for (const Case& c : cases) EXPECT_EQ(fs::exists(root / c.name), !c.swept) << c.name;
}

// A folder whose TempDir is never destroyed is removed when the process that
// made it exits, and one that a child left by ending without its destructors
// (as a death test's child does) is removed when the first test process
// exits.
TEST(TestKit, TempDirsLeftByAProcessAreRemovedWhenItExits) {
  namespace fs = std::filesystem;
  testkit::TempDir work;
  const testkit::ScopedEnv tmp("TMPDIR", work.path().string());
  const fs::path list = work / "made";
  // A fresh owner: the program runs this test's helper below as a process of its own.
  const testkit::RunResult run = testkit::Run(
      {"/proc/self/exe", "--gtest_filter=TestKit.DISABLED_HelperLeavesFolders", "--gtest_also_run_disabled_tests"}, {},
      {"CORVANE_TEST_OWNER=", "CORVANE_TEST_FOLDER_LIST=" + list.string()});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  const std::string made = testkit::ReadFileText(list);
  std::vector<fs::path> folders;
  for (std::size_t at = 0, end; (end = made.find('\n', at)) != std::string::npos; at = end + 1)
    folders.emplace_back(made.substr(at, end - at));
  ASSERT_EQ(folders.size(), 2u) << made;
  for (const fs::path& folder : folders) {
    EXPECT_EQ(folder.parent_path(), work.path());
    EXPECT_FALSE(fs::exists(folder)) << folder;
  }
}

// Run by the test above only: leaves one folder through a TempDir never
// destroyed and one through a child that ends at once.
TEST(TestKit, DISABLED_HelperLeavesFolders) {
  const char* list = std::getenv("CORVANE_TEST_FOLDER_LIST");
  ASSERT_NE(list, nullptr);
  static testkit::TempDir* kept = new testkit::TempDir;
  std::string made = kept->path().string() + "\n";
  testkit::WriteFile(list, made);
  const pid_t child = ::fork();
  if (child == 0) {
    static testkit::TempDir* childs = new testkit::TempDir;
    testkit::WriteFile(list, made + childs->path().string() + "\n");
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  const std::string both = testkit::ReadFileText(list);
  ASSERT_GT(both.size(), made.size());
  const std::string childs = both.substr(made.size(), both.size() - made.size() - 1);
  // Both are still there until this process exits.
  EXPECT_TRUE(std::filesystem::exists(kept->path()));
  EXPECT_TRUE(std::filesystem::exists(childs));
}

TEST(TestKit, ReadFileReturnsEveryByteAroundTheBlockSize) {
  testkit::TempDir dir;
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{1} << 20, (std::size_t{1} << 20) + 1,
                           (std::size_t{3} << 20) - 7}) {
    SCOPED_TRACE(size);
    std::vector<std::uint8_t> data(size);
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 7 + i / 4093);
    const auto file = dir / "data.bin";
    testkit::WriteFile(file, data.data(), data.size());
    EXPECT_EQ(testkit::ReadFile(file), data);
  }
  EXPECT_THROW(testkit::ReadFile(dir / "missing"), std::runtime_error);
  // A file without a size grows the buffer as it reads.
  const std::string status = testkit::ReadFileText("/proc/self/status");
  EXPECT_NE(status.find("\nPid:"), std::string::npos) << status;
  testkit::WriteFile(dir / "text.txt", std::string("a\0b\n", 4));
  EXPECT_EQ(testkit::ReadFileText(dir / "text.txt"), std::string("a\0b\n", 4));
}

}  // namespace
