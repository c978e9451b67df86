// A tree copy through the backup pipe against `cp -a` of the same tree: 1 GiB
// in 64 files of 8 MiB and 2048 files of 256 KiB, spread over 32 directories,
// plus a few links. Both copies write into fresh folders of the same file
// system; the figures that matter are the ratios (ours / cp, below 1 is
// faster), against cp alone and against cp followed by a sync of its copy
// (ours flushes each file before it takes its name).
// CORVANE_BENCH_SMALL=1 makes a 64 MiB tree for a quick try.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/timer.h"
#include "core/file/copy.h"
#include "core/file/posix_dir.h"
#include "testing/testkit.h"

namespace {

namespace fs = std::filesystem;

using bench::Seconds;

void WritePart(const fs::path& p, const std::vector<std::uint8_t>& random, std::size_t offset, std::size_t size) {
  testkit::WriteFile(p, random.data() + offset, size);
}

// 32 directories, each with two 8 MiB files and 64 files of 256 KiB (the small
// tree: four 8 MiB files in all and four small files per directory).
std::uint64_t MakeTree(const fs::path& root, bool small) {
  const std::string random = (root.parent_path() / "random").string();
  testkit::RunOk({"dd", "if=/dev/urandom", "of=" + random, "bs=1M", "count=8", "status=none"});
  const std::vector<std::uint8_t> bytes = testkit::ReadFile(random);
  std::uint64_t total = 0;
  for (int d = 0; d < 32; ++d) {
    const fs::path dir = root / ("d" + std::to_string(d)) / "inner";
    fs::create_directories(dir);
    const int bigFiles = small ? (d < 4 ? 1 : 0) : 2;
    for (int i = 0; i < bigFiles; ++i) {
      WritePart(dir / ("big" + std::to_string(i)), bytes, 0, bytes.size());
      total += bytes.size();
    }
    const int smallFiles = small ? 4 : 64;
    for (int i = 0; i < smallFiles; ++i) {
      WritePart(dir / ("small" + std::to_string(i)), bytes, (i % 32) * (256 << 10), 256 << 10);
      total += 256 << 10;
    }
    fs::create_symlink("inner/small0", root / ("d" + std::to_string(d)) / "link");
  }
  return total;
}

void CopyTree(benchmark::State& state) {
  const bool small = std::getenv("CORVANE_BENCH_SMALL") != nullptr;
  testkit::TempDir tmp;
  fs::create_directory(tmp / "src");
  const std::uint64_t bytes = MakeTree(tmp / "src", small);
  std::unique_ptr<posix_dir> source(posix_dir::Open((tmp / "src").string()));
  double ours = 0, theirs = 0, theirsSynced = 0;
  int round = 0;
  for (auto _ : state) {
    const fs::path mine = tmp / ("ours" + std::to_string(round));
    const fs::path cp = tmp / ("cp" + std::to_string(round++));
    fs::create_directory(mine);
    std::unique_ptr<posix_dir> target(posix_dir::Open(mine.string()));
    const double t = Seconds([&] {
      bool restart = false;
      if (AdvancedCopyDirs(source.get(), target.get(), &restart, nullptr).HasError())
        state.SkipWithError("copy failed");
    });
    state.SetIterationTime(t);
    ours += t;
    // cp writes into the page cache only; ours flushes every file before it
    // takes its name, so cp is also timed with the sync of its copy.
    const double copyOnly = Seconds([&] { testkit::RunOk({"cp", "-a", (tmp / "src").string(), cp.string()}); });
    theirs += copyOnly;
    theirsSynced += copyOnly + Seconds([&] { testkit::RunOk({"sync", "-f", cp.string()}); });
    fs::remove_all(mine);
    fs::remove_all(cp);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["cp_seconds"] = theirs / static_cast<double>(state.iterations());
  state.counters["ratio_to_cp"] = ours / theirs;
  state.counters["cp_sync_seconds"] = theirsSynced / static_cast<double>(state.iterations());
  state.counters["ratio_to_cp_sync"] = ours / theirsSynced;
}

BENCHMARK(CopyTree)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
