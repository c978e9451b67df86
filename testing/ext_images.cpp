#include "testing/ext_images.h"

#include <gtest/gtest.h>

#include <fstream>

namespace testkit {

void MakeExt(const std::filesystem::path& volume, std::uint64_t bytes, const std::vector<std::string>& options,
             const std::filesystem::path& source) {
  MakeSparseFile(volume, bytes);
  std::vector<std::string> argv = {"mke2fs", "-F", "-q"};
  argv.insert(argv.end(), options.begin(), options.end());
  if (!source.empty()) {
    argv.push_back("-d");
    argv.push_back(source.string());
  }
  argv.push_back(volume.string());
  RunOk(argv);
}

std::string Debugfs(const std::filesystem::path& volume, const std::string& request, bool writable) {
  std::vector<std::string> argv = {"debugfs"};
  if (writable) argv.push_back("-w");
  argv.insert(argv.end(), {"-R", request, volume.string()});
  return RunOk(argv);
}

std::string DebugfsBatch(const std::filesystem::path& volume, const std::vector<std::string>& requests) {
  const std::filesystem::path script = volume.string() + ".debugfs";
  {
    std::ofstream out(script);
    for (const auto& r : requests) out << r << "\n";
  }
  std::string output = RunOk({"debugfs", "-f", script.string(), volume.string()});
  std::filesystem::remove(script);
  return output;
}

Verdict CheckExt(const std::filesystem::path& volume) {
  RunResult r = Run({"e2fsck", "-fn", volume.string()});
  return {r.exitCode == 0, r.out + r.err};
}

}  // namespace testkit
