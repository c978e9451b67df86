// Replays stored inputs through a fuzz target's entry point without fuzzing, so
// that every input the fuzzers ever found stays a regression test of the
// normal build. Arguments: the target's name, then folders (or files) of
// inputs; a missing folder is an error, an empty one is fine.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "fuzz/replay_targets.h"

namespace fs = std::filesystem;

// The entry point of the target named on the command line.
static int (*Entry)(const std::uint8_t* data, std::size_t size) = nullptr;

static void Replay(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // A copy of exactly the input's size, so that reads past its end are caught.
  std::vector<std::uint8_t> data(bytes.begin(), bytes.end());
  Entry(data.empty() ? nullptr : data.data(), data.size());
}

int main(int argc, char** argv) {
  for (std::size_t t = 0; argc > 1 && t < kFuzzReplayTargetCount; ++t) {
    if (std::strcmp(argv[1], kFuzzReplayTargets[t].name) == 0) Entry = kFuzzReplayTargets[t].entry;
  }
  if (!Entry) {
    std::fprintf(stderr, "usage: %s TARGET [INPUT_FOLDER_OR_FILE]...\ntargets:", argv[0]);
    for (std::size_t t = 0; t < kFuzzReplayTargetCount; ++t) std::fprintf(stderr, " %s", kFuzzReplayTargets[t].name);
    std::fprintf(stderr, "\n");
    return 2;
  }
  std::size_t count = 0;
  for (int i = 2; i < argc; ++i) {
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
  Entry(nullptr, 0);
  std::printf("replayed %zu inputs\n", count);
  return 0;
}
