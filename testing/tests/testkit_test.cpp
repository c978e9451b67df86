#include "testing/testkit.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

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
