// Sequential sector reads and writes through the disk access library against
// dd on the same image file. The figure that matters is the ratio (library
// time / dd time, below 1 is faster), not the absolute time, which depends on
// the machine and its page cache.
#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <vector>

#include "bench/timer.h"
#include "core/platform/drvgate/drvgate.h"
#include "testing/scoped_env.h"
#include "testing/testkit.h"

namespace {

constexpr std::uint64_t kImageMiB = 256;
constexpr std::uint64_t kChunkSectors = 2048;  // 1 MiB per call, as dd's bs=1M

using bench::Seconds;

void Sequential(benchmark::State& state, bool write) {
  testkit::TempDir dir;
  const std::string image = (dir / "seq.img").string();
  testkit::MakeSparseFile(image, kImageMiB << 20);
  // Fill it once so that reads see real blocks, not holes.
  testkit::RunOk({"dd", "if=/dev/zero", "of=" + image, "bs=1M", "count=" + std::to_string(kImageMiB), "conv=notrunc",
                  "status=none"});
  testkit::WriteFile(dir / "drives.txt", "image " + image + "\n");
  testkit::ScopedEnv env("CORVANE_DRIVES", (dir / "drives.txt").string());
  drvgate::InitOptions options;
  drvgate::InitStatus status;
  if (drvgate::sbInitLibEx(&options, &status) != drvgate::kSuccess) {
    state.SkipWithError("library did not start");
    return;
  }
  drvgate::Handle drive = 0;
  drvgate::sbOpenDrive(1, &drive);
  std::vector<std::uint8_t> buffer(kChunkSectors * 512, 0x5A);
  const std::uint64_t sectors = (kImageMiB << 20) / 512;
  const std::vector<std::string> dd =
      write ? std::vector<std::string>{"dd", "if=/dev/zero", "of=" + image, "bs=1M", "count=" + std::to_string(kImageMiB),
                                       "conv=notrunc", "status=none"}
            : std::vector<std::string>{"dd", "if=" + image, "of=/dev/null", "bs=1M", "status=none"};
  double libTotal = 0, ddTotal = 0;
  for (auto _ : state) {
    double lib = Seconds([&] {
      for (std::uint64_t s = 0; s < sectors; s += kChunkSectors) {
        drvgate::Status st = write ? drvgate::sbWriteDrive(drive, s, kChunkSectors, buffer.data())
                                   : drvgate::sbReadDrive(drive, s, kChunkSectors, buffer.data());
        if (st != drvgate::kSuccess) state.SkipWithError("transfer failed");
      }
    });
    double tool = Seconds([&] { testkit::Run(dd); });
    state.SetIterationTime(lib);
    libTotal += lib;
    ddTotal += tool;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (kImageMiB << 20)));
  state.counters["dd_seconds"] = ddTotal / static_cast<double>(state.iterations());
  state.counters["ratio_to_dd"] = libTotal / ddTotal;
  drvgate::sbClose(drive);
  drvgate::sbDoneLib();
}

void SequentialRead(benchmark::State& state) { Sequential(state, false); }
void SequentialWrite(benchmark::State& state) { Sequential(state, true); }
BENCHMARK(SequentialRead)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(SequentialWrite)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
