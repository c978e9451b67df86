// Shared test kit: temporary folders, sparse image files and the runner for the
// outside tools whose verdicts the tests compare against.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace testkit {

// A fresh folder under $TMPDIR, removed with everything in it at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Creates (or truncates) a sparse file of `bytes` bytes.
void MakeSparseFile(const std::filesystem::path& file, std::uint64_t bytes);
std::vector<std::uint8_t> ReadFile(const std::filesystem::path& file);
// The whole file as a string of its bytes.
std::string ReadFileText(const std::filesystem::path& file);
// The bytes as a string, copied at once (a copy through iterators goes byte
// by byte in the sanitized tests, seconds for a volume's worth).
inline std::string AsText(const std::vector<std::uint8_t>& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}
void WriteFile(const std::filesystem::path& file, const void* data, std::size_t size);
void WriteFile(const std::filesystem::path& file, const std::string& text);
// Deterministic pseudo-random bytes that show any sector put in the wrong place.
std::vector<std::uint8_t> NoiseBytes(std::size_t bytes, std::uint32_t seed);
std::vector<std::uint8_t> ReadBytes(const std::filesystem::path& file, std::uint64_t offset, std::size_t count);
void WriteBytes(const std::filesystem::path& file, std::uint64_t offset, const void* data, std::size_t count);
// A file of `sectors` 512-byte sectors, each filled with the low byte of its
// number: a read shows at once which sector it came from.
void WriteNumberedSectors(const std::filesystem::path& file, std::uint64_t sectors);

struct RunResult {
  int exitCode = -1;  // the exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs a program with an argument vector (never through a shell). `input` is
// written to its standard input. Extra environment entries are "NAME=VALUE".
RunResult Run(const std::vector<std::string>& argv, const std::string& input = {},
              const std::vector<std::string>& extraEnv = {});
// Runs and fails the current test (with the tool's output) when the exit code
// is not 0. Returns the standard output.
std::string RunOk(const std::vector<std::string>& argv, const std::string& input = {});
// True when the program is found on PATH (or in /sbin, /usr/sbin).
std::string FindTool(const std::string& name);

// A GoogleTest name made of a text: letters and digits stay, anything else
// becomes '_'.
std::string TestName(const std::string& text);

// Repository root and build folder: from the environment CTest sets, else
// the tree and the build folder the test kit was built from (never the
// working folder).
std::filesystem::path SourceDir();
std::filesystem::path BinaryDir();

}  // namespace testkit
