/*
 * Drives the registry calls against real files in a temporary folder and checks both what the
 * calls answer and what is left on disk. The fixture points CORVANE_REGISTRY at a file of its own.
 * A test writes starting text there, opens a key below HKEY_LOCAL_MACHINE, calls the API through
 * that handle and often reads the file back as raw bytes or through ParseRegText. The environment
 * variable is the state shared by the test and the calls, so it must be set before the first call.
 * The last test stands outside the fixture and uses hivexregedit as an independent reader and
 * writer of the same format.
 */
#include "core/platform/registry/registry_api.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sys/stat.h>

#include <fcntl.h>

#include <chrono>
#include <csignal>
#include <future>

#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <string>

#include "core/platform/registry/reg_file.h"
#include "core/platform/system/security.h"
#include "testing/hive_fixture.h"
#include "testing/testkit.h"

namespace {

using namespace PlatformReg;

// Puts the byte-order mark FF FE first and then each UTF-16 unit with its low byte first, so u"A"
// becomes FF FE 41 00. Surrogate pairs need no special care because units are copied one by one.
std::string Utf16File(const std::u16string& text) {
  std::string bytes = "\xFF\xFE";
  for (char16_t c : text) bytes.push_back(static_cast<char>(c & 0xFF)), bytes.push_back(static_cast<char>(c >> 8));
  return bytes;
}

// Reads a value in two steps: a null buffer asks for type and size, then a vector of exactly that
// size takes the data. The type is filled by the first call only. Failed checks are EXPECTs, so
// the helper still returns and the caller compares whatever it got. The name is narrowed only for
// the failure message.
std::vector<std::uint8_t> Query(HKEY key, const std::u16string& name, std::uint32_t* type = nullptr) {
  std::uint32_t size = 0;
  EXPECT_EQ(QueryValueEx(key, name, type, nullptr, &size), kSuccess) << std::string(name.begin(), name.end());
  std::vector<std::uint8_t> data(size);
  EXPECT_EQ(QueryValueEx(key, name, nullptr, data.data(), &size), kSuccess);
  return data;
}

// Gives each test its own folder and a registry name inside it. SetUp only names the file and does
// not create it, so a test that writes nothing starts with a missing file, which counts as an
// empty registry.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { Use(dir_ / "registry.reg"); }
  void TearDown() override { ::unsetenv("CORVANE_REGISTRY"); }
  // Moves file_ and the environment variable together, so that direct file access and the registry
  // calls mean the same file. Tests may call it again midway to switch files.
  void Use(const std::filesystem::path& file) {
    file_ = file;
    ::setenv("CORVANE_REGISTRY", file.c_str(), 1);
  }
  // Opens below HKEY_LOCAL_MACHINE. A failure is recorded but does not stop the test, and the
  // result is then the null set here or whatever the call stored. The caller closes the handle.
  HKEY Open(const std::u16string& path, std::uint32_t access = kKeyAllAccess) {
    HKEY h = nullptr;
    EXPECT_EQ(OpenKeyEx(LocalMachine(), path, 0, access, &h), kSuccess);
    return h;
  }
  testkit::TempDir dir_;
  std::filesystem::path file_;
};

// A file as the registry editor exports it: UTF-16LE with a byte-order mark,
// CRLF, hex lists continued over lines, every value form.
TEST_F(RegistryTest, ReadsAnExportedFile) {
  // Two layers of escaping meet in these literals. The Path line reaches the file as "C:\\Program
  // Files\\\"x\"" and must be read as C:\Program Files\"x".
  testkit::WriteFile(file_, Utf16File(u"Windows Registry Editor Version 5.00\r\n\r\n"
                                      u"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\Tessaly\\Settings]\r\n"
                                      u"\"OmbrikSize\"=dword:0000000a\r\n"
                                      u"\"Path\"=\"C:\\\\Program Files\\\\\\\"x\\\"\"\r\n"
                                      u"@=\"default\"\r\n"
                                      u"\"Bin\"=hex:01,02,\\\r\n  03,ff\r\n"
                                      u"\"Multi\"=hex(7):61,00,00,00,62,00,00,00,00,00\r\n"
                                      u"\"Q\"=hex(b):01,00,00,00,00,00,00,00\r\n"
                                      u"\"Empty\"=hex:\r\n"
                                      u"; a comment\r\n"
                                      u"[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\MiniNT]\r\n"));
  // The path is spelled in other letter case than the file on purpose, and the handle is opened
  // for reading only, which the refused SetValueEx further down depends on.
  HKEY h = Open(u"software\\CORVANE\\tessaly\\settings", kKeyRead);
  ASSERT_NE(h, nullptr);
  std::uint32_t type = 0;
  // dword:0000000a is the number 10, handed out as four bytes with the lowest first.
  EXPECT_EQ(Query(h, u"ombriksize", &type), (std::vector<std::uint8_t>{10, 0, 0, 0}));
  EXPECT_EQ(type, kRegDword);
  auto path = Query(h, u"Path", &type);
  EXPECT_EQ(type, kRegSz);
  std::u16string text(reinterpret_cast<const char16_t*>(path.data()), path.size() / 2);
  // The explicit length 21 keeps the terminator in the comparison: 20 visible characters plus one
  // zero. Built from the pointer alone, the string would stop before the zero.
  EXPECT_EQ(text, std::u16string(u"C:\\Program Files\\\"x\"\0", 21));
  EXPECT_EQ(Query(h, u"Bin", &type), (std::vector<std::uint8_t>{1, 2, 3, 0xff}));
  EXPECT_EQ(type, kRegBinary);
  // Five UTF-16 units make ten bytes: a, zero, b, zero, and the final zero that ends the list.
  EXPECT_EQ(Query(h, u"Multi", &type).size(), 10u);
  EXPECT_EQ(type, kRegMultiSz);
  EXPECT_EQ(Query(h, u"Q", &type).size(), 8u);
  EXPECT_EQ(type, kRegQword);
  EXPECT_TRUE(Query(h, u"Empty").empty());
  EXPECT_EQ(Query(h, u"").size(), 16u);  // the default value, "default" and its terminator

  // A buffer of two bytes is too small for Path, so the call must answer with the full size: 21
  // characters of two bytes, 42 in all.
  std::uint32_t size = 2;
  std::uint8_t small[2];
  EXPECT_EQ(QueryValueEx(h, u"Path", nullptr, small, &size), kMoreData);
  EXPECT_EQ(size, 42u);
  EXPECT_EQ(QueryValueEx(h, u"Missing", nullptr, nullptr, &size), kFileNotFound);
  EXPECT_EQ(SetValueEx(h, u"x", kRegDword, small, 2), kAccessDenied);  // opened for reading
  EXPECT_EQ(CloseKey(h), kSuccess);
  // Closing twice must be noticed and answered with an error, so a stale handle is not taken for
  // an open one.
  EXPECT_EQ(CloseKey(h), kInvalidHandle);

  HKEY mini = nullptr;
  EXPECT_EQ(OpenKeyEx(LocalMachine(), u"SYSTEM\\CurrentControlSet\\Control\\MiniNT", 0, kKeyRead, &mini), kSuccess);
  CloseKey(mini);
  // mini still holds the closed handle from above, so the null check after this call proves that a
  // failed open clears the result.
  EXPECT_EQ(OpenKeyEx(LocalMachine(), u"SYSTEM\\Nothing", 0, kKeyRead, &mini), kFileNotFound);
  EXPECT_EQ(mini, nullptr);
}

TEST_F(RegistryTest, MissingFileIsEmptyAndTheFirstChangeWritesIt) {
  HKEY h = nullptr;
  // Looking up a key in a missing file finds nothing and must not create the file as a side
  // effect.
  EXPECT_EQ(OpenKeyEx(LocalMachine(), u"Software", 0, kKeyRead, &h), kFileNotFound);
  EXPECT_FALSE(std::filesystem::exists(file_));
  std::uint32_t disposition = 0;
  // One call creates the whole chain Software, A and B. The handle and the disposition belong to
  // the last key, B.
  ASSERT_EQ(CreateKeyEx(LocalMachine(), u"Software\\A\\B", 0, kKeyAllAccess, nullptr, &h, &disposition), kSuccess);
  EXPECT_EQ(disposition, kCreatedNewKey);
  const std::uint8_t five[4] = {5, 0, 0, 0};
  ASSERT_EQ(SetValueEx(h, u"Size", kRegDword, five, 4), kSuccess);
  const std::uint8_t name[6] = {'a', 0, 'b', 0, 'c', 0};  // no terminator: kept as written
  ASSERT_EQ(SetValueEx(h, u"Name", kRegSz, name, 6), kSuccess);
  CloseKey(h);

  // A fresh reader of the written file (UTF-16LE, CRLF) sees the same.
  auto bytes = testkit::ReadFile(file_);
  ASSERT_GE(bytes.size(), 2u);
  EXPECT_EQ(bytes[0], 0xFF);
  EXPECT_EQ(bytes[1], 0xFE);
  RegTextForm form;
  std::string error;
  // Parsing the bytes directly, rather than asking through the API, shows what really reached the
  // disk and not what the process may hold in memory.
  auto tree = ParseRegText(std::string(bytes.begin(), bytes.end()), &form, &error);
  ASSERT_TRUE(tree) << error;
  EXPECT_TRUE(form.crlf);
  // Steps down from HKEY_LOCAL_MACHINE through Software and A to B. at() throws when a level is
  // missing, which fails the test instead of reading past the end.
  const auto& b = tree->hives[0].subkeys.at(0).subkeys.at(0).subkeys.at(0);
  EXPECT_EQ(b.name, u"B");
  ASSERT_EQ(b.values.size(), 2u);
  // Values stand in the order they were set, Size first and Name second. Name must come back as
  // six bytes, with no terminator added.
  EXPECT_EQ(b.values.at(0).data, std::vector<std::uint8_t>(five, five + 4));
  EXPECT_EQ(b.values.at(1).data, std::vector<std::uint8_t>(name, name + 6));
  EXPECT_EQ(b.values.at(1).type, kRegSz);
  // No temporary file is left beside it.
  int entries = 0;
  // Only counts entries. The single one expected is registry.reg itself.
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir_.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST_F(RegistryTest, RewriteKeepsUtf8AndLineEnds) {
  // Starts from UTF-8 without a byte-order mark and with LF line ends, the opposite of the form a
  // new file gets.
  testkit::WriteFile(file_, "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\K]\n\"V\"=\"Caf\xC3\xA9\"\n");
  HKEY h = Open(u"K");
  const std::uint8_t one[4] = {1, 0, 0, 0};
  ASSERT_EQ(SetValueEx(h, u"W", kRegDword, one, 4), kSuccess);
  CloseKey(h);
  auto bytes = testkit::ReadFile(file_);
  std::string text(bytes.begin(), bytes.end());
  // Compares the whole file byte for byte: W follows V, the line ends stay LF, the é stays the two
  // bytes C3 A9, and a blank line closes the key's block.
  EXPECT_EQ(text,
            "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\K]\n\"V\"=\"Caf\xC3\xA9\"\n"
            "\"W\"=dword:00000001\n\n");
}

// Processes changing the registry at the same time lose none of each other's changes.
TEST_F(RegistryTest, ConcurrentProcessesLoseNoChange) {
  testkit::WriteFile(file_, "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\K]\n");
  constexpr int kProcesses = 4, kValues = 15;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    // The children inherit the environment variable and so work on the same file. They leave
    // through _exit, which skips destructors and gtest's own ending; otherwise a child would carry
    // on with the parent's test run.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Becomes the exit status. At most 15 failures can be counted, which fits in the eight bits
      // a parent can read.
      int failures = 0;
      for (int v = 0; v < kValues; ++v) {
        HKEY h = nullptr;
        // Names such as p2v7 differ between processes and rounds, so no write replaces another and
        // a lost update shows up as a missing value.
        std::string name = "p" + std::to_string(p) + "v" + std::to_string(v);
        const std::uint8_t data[4] = {static_cast<std::uint8_t>(p), static_cast<std::uint8_t>(v), 0, 0};
        if (OpenKeyEx(LocalMachine(), u"K", 0, kKeyAllAccess, &h) != kSuccess ||
            SetValueEx(h, std::u16string(name.begin(), name.end()), kRegDword, data, 4) != kSuccess)
          ++failures;
        CloseKey(h);
      }
      ::_exit(failures);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    // A child killed by a signal fails the WIFEXITED test, so a crash is not mistaken for success.
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  HKEY h = Open(u"K", kKeyRead);
  std::uint32_t subkeys = 0, values = 0;
  ASSERT_EQ(QueryInfoKey(h, &subkeys, &values), kSuccess);
  // Four processes with 15 values each must leave 60. A process that rewrote the file from an old
  // copy would drop values of the others and lower the count.
  EXPECT_EQ(values, static_cast<std::uint32_t>(kProcesses * kValues));
  CloseKey(h);
}

TEST_F(RegistryTest, RewriteKeepsTheFilePermissions) {
  testkit::WriteFile(file_, "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\K]\n");
  ::chmod(file_.c_str(), 0600);
  // A change replaces the file by renaming a new one over it, so the mode 0600 survives only if it
  // is carried over to the new file.
  HKEY h = Open(u"K");
  const std::uint8_t one[4] = {1, 0, 0, 0};
  ASSERT_EQ(SetValueEx(h, u"W", kRegDword, one, 4), kSuccess);
  CloseKey(h);
  struct stat st;
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds and leaves the permission bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(RegistryTest, OnlyHexListsContinueOnTheNextLine) {
  // The comment line contains =hex and ends in a backslash. If it were joined to the next line,
  // Kept would vanish into the comment. The Hex value shows that a real hex list does continue.
  testkit::WriteFile(file_,
                     "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\K]\n"
                     "; a comment =hex that ends in a backslash \\\n"
                     "\"Kept\"=dword:00000001\n"
                     "\"Hex\"=hex:01,\\\n  02\n");
  HKEY h = Open(u"K", kKeyRead);
  EXPECT_EQ(Query(h, u"Kept"), (std::vector<std::uint8_t>{1, 0, 0, 0}));
  EXPECT_EQ(Query(h, u"Hex"), (std::vector<std::uint8_t>{1, 2}));
  // Names with a line break cannot be written to the file, so they are refused.
  const std::uint8_t one[4] = {1, 0, 0, 0};
  // A second handle with full access is needed, since on the read-only one a refusal could come
  // from the access check instead of the name check.
  HKEY w = Open(u"K");
  EXPECT_EQ(SetValueEx(w, u"two\nlines", kRegDword, one, 4), kInvalidParameter);
  HKEY created = nullptr;
  EXPECT_EQ(CreateKeyEx(w, u"a\rb", 0, kKeyAllAccess, nullptr, &created, nullptr), kInvalidParameter);
  CloseKey(w);
  CloseKey(h);
}

// A file that cannot be read answers kBadDb to every call, is never written,
// and RegistryFileProblem names the file, the line and what is wrong.
TEST_F(RegistryTest, DamagedFileIsReportedAndNeverOverwritten) {
  // The problem text leaves out the file name, which the check below puts in front. The dword:1
  // case is refused for standing before any key, not for its short number. The UTF-16 case gives
  // its length 5 explicitly because the text holds a zero byte: a mark, one whole unit and half of
  // another.
  struct Case {
    std::string text;
    const char* problem;
  } cases[] = {
      {"REGEDIT5\n[HKEY_LOCAL_MACHINE\\K]\n", "line 1: not a registry file (header missing)"},
      {"Windows Registry Editor Version 5.00\n[HKEY_NOWHERE\\K]\n", "line 2: unknown root key"},
      {"Windows Registry Editor Version 5.00\n\"V\"=dword:1\n", "line 2: value outside a key"},
      {"Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\K]\n\"V\"=dword:123456789\n",
       "line 3: malformed value data"},
      {"Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\K]\n\"V\"=hex:1,02\n", "line 3: malformed value data"},
      {"Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\K]\n\"V\"=\"open\n", "line 3: malformed value data"},
      {"Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\K\n", "line 2: key line without ']'"},
      {"Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\K]\ngarbage\n", "line 3: neither a key nor a value"},
      {std::string("\xFF\xFEW\x00x", 5), "UTF-16 text of odd length"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.problem);
    // Each case gets a file name not used before (bad0.reg, bad1.reg and so on), so no answer can
    // be left over from the case before it.
    Use(dir_ / ("bad" + std::to_string(n++) + ".reg"));
    testkit::WriteFile(file_, c.text);
    HKEY h = nullptr;
    EXPECT_EQ(OpenKeyEx(LocalMachine(), u"K", 0, kKeyRead, &h), kBadDb);
    // Creating a key would normally rewrite the file, so this is the call that would destroy the
    // damaged text. The comparison below shows that the bytes are untouched.
    EXPECT_EQ(CreateKeyEx(LocalMachine(), u"New", 0, kKeyAllAccess, nullptr, &h, nullptr), kBadDb);
    EXPECT_EQ(RegistryFileProblem(), file_.string() + ": " + c.problem);
    auto after = testkit::ReadFile(file_);
    EXPECT_EQ(std::string(after.begin(), after.end()), c.text);
  }
  // Once the name points to a readable file the problem text must be empty again, although the
  // same process has just met damaged ones.
  Use(dir_ / "good.reg");
  testkit::WriteFile(file_, "Windows Registry Editor Version 5.00\n");
  EXPECT_EQ(RegistryFileProblem(), "");
}

// Keys nest at most 512 levels: a deeper file is refused with a clear error
// before anything walks it, and no call makes a deeper key.
TEST_F(RegistryTest, KeysNestAtMost512Levels) {
  // The root does not count as a level: nested(2) gives HKEY_LOCAL_MACHINE\k\k, two levels deep.
  auto nested = [](std::size_t levels) {
    std::string path = "HKEY_LOCAL_MACHINE";
    for (std::size_t i = 0; i < levels; ++i) path += "\\k";
    return path;
  };
  // 512 is the last depth allowed and 513 the first refused. 30000 is deep enough that a walk
  // recursing once per level could exhaust the stack.
  for (std::size_t levels : {std::size_t{512}, std::size_t{513}, std::size_t{30000}}) {
    SCOPED_TRACE(levels);
    Use(dir_ / ("deep" + std::to_string(levels) + ".reg"));
    const std::string text = "Windows Registry Editor Version 5.00\n\n[" + nested(levels) + "]\n\"V\"=dword:00000001\n";
    testkit::WriteFile(file_, text);
    HKEY h = nullptr;
    // The text starts with one k and the loop adds 511 more, which makes 512 parts in all.
    std::u16string below(u"k");
    for (std::size_t i = 1; i < 512; ++i) below += u"\\k";
    if (levels <= 512) {
      ASSERT_EQ(OpenKeyEx(LocalMachine(), below, 0, kKeyAllAccess, &h), kSuccess);
      EXPECT_EQ(Query(h, u"V"), (std::vector<std::uint8_t>{1, 0, 0, 0}));
      // One level more, by a relative path or a whole one, is refused and the file stays.
      HKEY deeper = nullptr;
      // h already stands at level 512, so even this single-part path would make level 513. The
      // limit therefore has to count from the root and not from the given handle.
      EXPECT_EQ(CreateKeyEx(h, u"k", 0, kKeyAllAccess, nullptr, &deeper, nullptr), kInvalidParameter);
      EXPECT_EQ(CreateKeyEx(LocalMachine(), below + u"\\k", 0, kKeyAllAccess, nullptr, &deeper, nullptr),
                kInvalidParameter);
      CloseKey(h);
      auto after = testkit::ReadFile(file_);
      EXPECT_EQ(std::string(after.begin(), after.end()), text);
    } else {
      EXPECT_EQ(OpenKeyEx(LocalMachine(), u"k", 0, kKeyRead, &h), kBadDb);
      EXPECT_EQ(RegistryFileProblem(), file_.string() + ": line 3: key nested deeper than 512 levels");
    }
  }
}

// A registry name that is not a regular file makes the registry unavailable
// at once: a FIFO without a writer would block a plain open for ever, a device
// would be read as a file.
TEST_F(RegistryTest, OnlyARegularFileIsRead) {
  const std::filesystem::path fifo = dir_ / "fifo.reg";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A FIFO, a device and a folder, one of each kind of name that exists but is not a regular file.
  for (const std::filesystem::path& path : {fifo, std::filesystem::path("/dev/null"), dir_.path()}) {
    SCOPED_TRACE(path.string());
    Use(path);
    // The call runs on a thread of its own so that a hang can be noticed. launch::async is
    // required: a deferred call would not start during wait_for, which would then report it as not
    // ready.
    auto call = std::async(std::launch::async, [] {
      HKEY h = nullptr;
      return OpenKeyEx(LocalMachine(), u"Software", 0, kKeyRead, &h);
    });
    if (call.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      // Let a blocked reader go before the test ends: a writer opens the FIFO.
      int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      call.wait();
      if (writer >= 0) ::close(writer);
      FAIL() << "the registry call waited on " << path;
    }
    EXPECT_EQ(call.get(), kBadDb);
    EXPECT_EQ(RegistryFileProblem(), path.string() + ": not a regular file");
  }
}

TEST_F(RegistryTest, FailedWriteLeavesEverythingAsItWas) {
  const std::string before = "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\K]\n";
  testkit::WriteFile(file_, before);
  // Opened while writing still works, so the same handle can be used before, during and after the
  // failure.
  HKEY h = Open(u"K");
  // A file-size limit below the new file's size makes the write fail, even for root.
  ::signal(SIGXFSZ, SIG_IGN);
  // With SIGXFSZ ignored, a write past the limit returns an error. By default the signal would end
  // the test process.
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  // Sixteen bytes do not even hold the 36-character header. Only the soft limit is lowered; the
  // hard one stays, so the old value can be put back without special rights. The checks made under
  // the limit are EXPECTs, because an ASSERT would return and leave it in force for later tests.
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::uint8_t one[4] = {1, 0, 0, 0};
  EXPECT_EQ(SetValueEx(h, u"W", kRegDword, one, 4), kWriteFault);
  HKEY created = nullptr;
  EXPECT_EQ(CreateKeyEx(LocalMachine(), u"K\\Sub", 0, kKeyAllAccess, nullptr, &created, nullptr), kWriteFault);
  EXPECT_EQ(created, nullptr);
  std::uint32_t size = 0;
  // The value and the subkey must be gone from the registry's answers too, not just from the file:
  // a failed write undoes the change.
  EXPECT_EQ(QueryValueEx(h, u"W", nullptr, nullptr, &size), kFileNotFound);
  HKEY sub = nullptr;
  EXPECT_EQ(OpenKeyEx(LocalMachine(), u"K\\Sub", 0, kKeyRead, &sub), kFileNotFound);
  auto bytes = testkit::ReadFile(file_);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), before);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  // The same change on the same handle succeeds once the limit is lifted, so the failure has left
  // neither the handle nor the registry unusable.
  EXPECT_EQ(SetValueEx(h, u"W", kRegDword, one, 4), kSuccess);
  int entries = 0;  // no temporary file left behind
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir_.path())) ++entries;
  EXPECT_EQ(entries, 1);
  CloseKey(h);
}

TEST_F(RegistryTest, EnumerationAndDeletion) {
  // P gets its own key line only after its subkeys, and Two never gets one. Keys named only as
  // part of a longer path must exist all the same.
  testkit::WriteFile(file_,
                     "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\P\\One]\n[HKEY_LOCAL_MACHINE\\P\\"
                     "Two\\Deep]\n[HKEY_LOCAL_MACHINE\\P]\n\"a\"=dword:1\n\"LongValueName\"=hex:00\n");
  HKEY p = Open(u"P");
  char16_t name[8];
  // Goes in as the buffer size with room for the terminator and comes back as the length without
  // it, here 8 and then 3. It has to be set again before each further call.
  std::uint32_t chars = 8;
  ASSERT_EQ(EnumKeyEx(p, 0, name, &chars), kSuccess);
  EXPECT_EQ(std::u16string(name), u"One");
  EXPECT_EQ(chars, 3u);
  chars = 8;
  EXPECT_EQ(EnumKeyEx(p, 2, name, &chars), kNoMoreItems);
  std::uint32_t type = 0, size = 0;
  chars = 8;
  // LongValueName needs 14 characters with its terminator and the buffer has 8, so the name alone
  // causes kMoreData.
  EXPECT_EQ(EnumValue(p, 1, name, &chars, &type, &size), kMoreData);
  // Two characters are just enough for "a" and its terminator, the smallest buffer that works.
  chars = 2;
  ASSERT_EQ(EnumValue(p, 0, name, &chars, &type, &size), kSuccess);
  EXPECT_EQ(type, kRegDword);
  EXPECT_EQ(size, 4u);
  std::uint32_t subkeys = 0, values = 0;
  ASSERT_EQ(QueryInfoKey(p, &subkeys, &values), kSuccess);
  EXPECT_EQ(subkeys, 2u);
  EXPECT_EQ(values, 2u);

  EXPECT_EQ(DeleteKey(p, u"Two"), kAccessDenied);  // it has a subkey
  // Only the last part of the path is deleted. Two stays, now without subkeys, which is why the
  // next call can remove it.
  EXPECT_EQ(DeleteKey(p, u"two\\DEEP"), kSuccess);
  EXPECT_EQ(DeleteKey(p, u"Two"), kSuccess);
  EXPECT_EQ(DeleteKey(p, u"Two"), kFileNotFound);
  EXPECT_EQ(DeleteValue(p, u"A"), kSuccess);
  EXPECT_EQ(DeleteValue(p, u"A"), kFileNotFound);
  // An empty path means the given key itself, and a root key cannot be deleted.
  EXPECT_EQ(DeleteKey(LocalMachine(), u""), kAccessDenied);

  // A handle opened before the deletion stays a known handle, but its queries answer kKeyDeleted
  // instead of reading a key that is gone.
  HKEY one = Open(u"P\\One");
  EXPECT_EQ(DeleteKey(p, u"One"), kSuccess);
  EXPECT_EQ(QueryInfoKey(one, &subkeys, &values), kKeyDeleted);
  CloseKey(one);
  CloseKey(p);
}

// Enables or disables a privilege of the process token stand-in.
void SetPrivilege(const char* name, bool enable) {
  // A failed ASSERT here leaves only this helper. The calling test records the failure and goes
  // on.
  Platform::Luid luid;
  ASSERT_TRUE(Platform::LookupPrivilegeValue(name, &luid));
  Platform::Handle token = Platform::OpenProcessToken(Platform::kTokenAdjustPrivileges | Platform::kTokenQuery);
  ASSERT_NE(token, Platform::kInvalidHandle);
  Platform::AdjustTokenPrivilege(token, luid, enable ? Platform::kPrivilegeEnabled : 0);
  Platform::CloseHandle(token);
}

TEST_F(RegistryTest, AccessListOwnerAndTakingOwnership) {
  testkit::WriteFile(file_, "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\Locked]\n");
  Platform::SetProcessTokenForTesting(true);  // an administrator: privileges held, not enabled
  HKEY h = Open(u"Locked");
  // The user is denied every right and the owner is another account, S-1-5-18 (the local system),
  // so no right can come from ownership either.
  SecurityDescriptor deny{"S-1-5-18", true, {{CurrentUserSid(), kKeyAllAccess, false, 0}}};
  // h was opened with kKeyAllAccess, which includes kWriteOwner and kWriteDac, the two rights
  // needed to set both parts at once.
  ASSERT_EQ(SetKeySecurity(h, kOwnerSecurityInformation | kDaclSecurityInformation, deny), kSuccess);
  CloseKey(h);

  HKEY k = nullptr;
  EXPECT_EQ(OpenKeyEx(LocalMachine(), u"Locked", 0, kKeyRead, &k), kAccessDenied);
  EXPECT_EQ(DeleteKey(LocalMachine(), u"Locked"), kAccessDenied);
  EXPECT_EQ(OpenKeyEx(LocalMachine(), u"Locked", 0, kWriteOwner, &k), kAccessDenied);  // privilege not enabled
  SetPrivilege("SeTakeOwnershipPrivilege", true);
  ASSERT_EQ(OpenKeyEx(LocalMachine(), u"Locked", 0, kWriteOwner, &k), kSuccess);
  // A handle carries the rights asked for when it was opened. This one has kWriteOwner only, so
  // the access list is out of reach.
  EXPECT_EQ(SetKeySecurity(k, kDaclSecurityInformation, {}), kAccessDenied);  // not opened for that
  // The information bits choose what is replaced. Only the owner is named, so the descriptor's
  // missing access list does not remove the denying one.
  ASSERT_EQ(SetKeySecurity(k, kOwnerSecurityInformation, {CurrentUserSid(), false, {}}), kSuccess);
  CloseKey(k);
  // Switched off again so that the next open can succeed through ownership alone.
  SetPrivilege("SeTakeOwnershipPrivilege", false);
  // The owner may change the access list even though it denies everything.
  ASSERT_EQ(OpenKeyEx(LocalMachine(), u"Locked", 0, kWriteDac, &k), kSuccess);
  // The empty owner is ignored because only the access list is named. The new list allows the user
  // everything, so the deletion refused earlier now succeeds.
  ASSERT_EQ(SetKeySecurity(k, kDaclSecurityInformation, {"", true, {{CurrentUserSid(), kKeyAllAccess, true, 2}}}),
            kSuccess);
  CloseKey(k);
  EXPECT_EQ(DeleteKey(LocalMachine(), u"Locked"), kSuccess);
}

}  // namespace

namespace {

using namespace PlatformReg;

// Takes ints so that character literals and numbers can be mixed, as in {'a', 0} for one UTF-16
// unit. Values must lie between 0 and 255, since each is cut to one byte.
std::vector<std::uint8_t> Bytes(std::initializer_list<int> b) { return std::vector<std::uint8_t>(b.begin(), b.end()); }

// hivex's registry editor reads the file we write into a real hive and
// exports it again; our reader must find in that export exactly what was set.
TEST(RegistryOracle, HivexReadsWhatWeWriteAndWeReadWhatItExports) {
  testkit::TempDir dir;
  // hivexregedit reads UTF-8 files; a rewrite keeps the form the file had.
  testkit::WriteFile(dir / "ours.reg", "Windows Registry Editor Version 5.00\n");
  ::setenv("CORVANE_REGISTRY", (dir / "ours.reg").c_str(), 1);
  struct Value {
    std::u16string name;
    std::uint32_t type;
    std::vector<std::uint8_t> data;
  };
  std::vector<std::uint8_t> big;
  // Multiples of 7 cut to a byte run through all 256 values before they repeat; i = 37 gives 259,
  // stored as 3.
  for (int i = 0; i < 300; ++i) big.push_back(static_cast<std::uint8_t>(i * 7));
  // The entries cover what the text format must escape or spell differently: quotes and
  // backslashes in data and in names, an empty name, empty data, and a string without a
  // terminator, which the quoted form could not express because reading it adds one.
  const std::vector<Value> values = {
      {u"OmbrikSize", kRegDword, Bytes({8, 0, 0, 0})},
      {u"Text", kRegSz, Bytes({'a', 0, '"', 0, '\\', 0, 0, 0})},
      {u"Bare", kRegSz, Bytes({'x', 0, 'y', 0})},  // no terminator
      {u"", kRegSz, Bytes({'d', 0, 0, 0})},       // the default value
      {u"Multi", kRegMultiSz, Bytes({'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0})},
      {u"Q", kRegQword, Bytes({1, 2, 3, 4, 5, 6, 7, 8})},
      {u"Big", kRegBinary, big},
      {u"Empty", kRegBinary, {}},
      {u"Name \"with\" quotes\\", kRegDword, Bytes({1, 0, 0, 0})},
      {u"Caf\u00e9", kRegExpandSz, Bytes({'%', 0, 'X', 0, '%', 0, 0, 0})},
  };
  HKEY key = nullptr;
  ASSERT_EQ(CreateKeyEx(LocalMachine(), u"Software\\Corvane\\Tessaly\\Settings", 0, kKeyAllAccess, nullptr, &key,
                        nullptr),
            kSuccess);
  for (const auto& v : values)
    ASSERT_EQ(SetValueEx(key, v.name, v.type, v.data.data(), static_cast<std::uint32_t>(v.data.size())), kSuccess);
  CloseKey(key);
  // A chain of keys without any values, to show that such keys are written and exported too.
  ASSERT_EQ(CreateKeyEx(LocalMachine(), u"Software\\Empty\\Leaf", 0, kKeyAllAccess, nullptr, &key, nullptr), kSuccess);
  CloseKey(key);
  ::unsetenv("CORVANE_REGISTRY");

  testkit::MakeEmptyHive(dir / "software.hive");
  // The prefix is taken off the key names on the way in, so Software lies directly under the
  // hive's root. The export puts it back, which gives our reader full key names again.
  testkit::RunOk({"hivexregedit", "--merge", "--prefix", "HKEY_LOCAL_MACHINE",
                  (dir / "software.hive").string(), (dir / "ours.reg").string()});
  std::string exported = testkit::RunOk(
      {"hivexregedit", "--export", "--prefix", "HKEY_LOCAL_MACHINE", (dir / "software.hive").string(), "\\"});

  // hivexregedit prints names below U+0100 as Latin-1 bytes; make it UTF-8.
  std::string utf8;
  // Bytes from 0x80 up become two: E9 (é) turns into C3, from its top two bits, and A9, from its
  // low six. ASCII bytes pass unchanged.
  for (unsigned char c : exported) {
    if (c < 0x80) {
      utf8.push_back(static_cast<char>(c));
    } else {
      utf8.push_back(static_cast<char>(0xC0 | (c >> 6)));
      utf8.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  exported = utf8;
  std::string error;
  auto tree = ParseRegText(exported, nullptr, &error);
  ASSERT_TRUE(tree) << error << "\n" << exported;
  const RegKeyNode* node = &tree->hives[0];
  // Follows the path one part at a time with an exact comparison, so the letter case of the key
  // names must have survived as well. The pointers lead into tree, which has to stay alive while
  // they are used.
  for (const char16_t* part : {u"Software", u"Corvane", u"Tessaly", u"Settings"}) {
    const RegKeyNode* next = nullptr;
    for (const auto& k : node->subkeys)
      if (k.name == part) next = &k;
    ASSERT_NE(next, nullptr) << exported;
    node = next;
  }
  // Equal counts rule out extra values. Each value is then looked up by name, so the test does not
  // depend on the order in which the hive returns them.
  ASSERT_EQ(node->values.size(), values.size()) << exported;
  for (const auto& v : values) {
    auto it = std::find_if(node->values.begin(), node->values.end(), [&](const RegValueEntry& e) { return e.name == v.name; });
    ASSERT_NE(it, node->values.end()) << exported;
    EXPECT_EQ(it->type, v.type);
    EXPECT_EQ(it->data, v.data);
  }
  EXPECT_NE(exported.find("[HKEY_LOCAL_MACHINE\\Software\\Empty\\Leaf]"), std::string::npos) << exported;
}

}  // namespace
