// Replays stored inputs through a fuzz target's entry point without fuzzing, so
// that every input the fuzzers ever found stays a regression test of the
// normal build. Arguments: folders (or files) of inputs; a missing folder is
// an error, an empty one is fine.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace fs = std::filesystem;

static void Replay(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // A copy of exactly the input's size, so that reads past its end are caught.
  std::vector<std::uint8_t> data(bytes.begin(), bytes.end());
  LLVMFuzzerTestOneInput(data.empty() ? nullptr : data.data(), data.size());
}

int main(int argc, char** argv) {
  std::size_t count = 0;
  for (int i = 1; i < argc; ++i) {
    fs::path p = argv[i];
    if (!fs::exists(p)) {
      std::fprintf(stderr, "missing input folder %s\n", p.c_str());
      return 1;
    }
    if (fs::is_regular_file(p)) {
      Replay(p);
      ++count;
      continue;
    }
    for (const auto& entry : fs::recursive_directory_iterator(p)) {
      if (!entry.is_regular_file() || entry.path().filename() == ".keep") continue;
      Replay(entry.path());
      ++count;
    }
  }
  // The empty input must be survived too.
  LLVMFuzzerTestOneInput(nullptr, 0);
  std::printf("replayed %zu inputs\n", count);
  return 0;
}
