// The driver base's uncached read (ReadNoCacheAligned, 1 MiB per call, with
// a few cached buffers in the range as a driver's metadata would be) against
// dd reading the same range of the same page-cached image, and the cost of a
// GetBuffer that finds its buffer cached. The ratio (ours / dd, below 1 is
// faster) is the figure that matters; absolute times depend on the machine.
#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <new>
#include <vector>

#include "bench/timer.h"
#include "core/file/filesys/filesys.h"
#include "testing/fake_fs_driver.h"
#include "testing/image_disk.h"
#include "testing/testkit.h"

namespace {

constexpr std::uint64_t kImageMiB = 256;
constexpr std::uint64_t kChunkSectors = 2048;  // 1 MiB per call, as dd's bs=1M

using bench::Seconds;

void UncachedRead(benchmark::State& state) {
  testkit::TempDir dir;
  const std::string image = (dir / "volume.img").string();
  testkit::RunOk({"dd", "if=/dev/urandom", "of=" + image, "bs=1M", "count=" + std::to_string(kImageMiB),
                  "status=none"});
  testkit::ImageDisk disk(image);
  testkit::FakeFsDriver driver(&disk, 0, (kImageMiB << 20) / 512, 1);
  // Metadata a driver keeps cached inside the range: every 16 MiB, 8 sectors.
  std::vector<FileSystemDriver::Buffer> metadata;
  for (std::uint64_t s = 0; s < (kImageMiB << 20) / 512; s += 32768) metadata.push_back(driver.GetBuffer(s, 8));
  auto* buffer = static_cast<std::uint8_t*>(::operator new(kChunkSectors * 512, std::align_val_t{512}));
  const std::uint64_t sectors = (kImageMiB << 20) / 512;
  const std::vector<std::string> dd = {"dd", "if=" + image, "of=/dev/null", "bs=1M", "status=none"};
  testkit::Run(dd);  // both read from the page cache
  double oursTotal = 0, ddTotal = 0;
  for (auto _ : state) {
    const double ours = Seconds([&] {
      for (std::uint64_t s = 0; s < sectors; s += kChunkSectors) driver.ReadNoCacheAligned(buffer, s, kChunkSectors);
    });
    const double tool = Seconds([&] { testkit::Run(dd); });
    state.SetIterationTime(ours);
    oursTotal += ours;
    ddTotal += tool;
  }
  ::operator delete(buffer, std::align_val_t{512});
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (kImageMiB << 20)));
  state.counters["dd_seconds"] = ddTotal / static_cast<double>(state.iterations());
  state.counters["ratio_to_dd"] = oursTotal / ddTotal;
}

void CachedBufferHit(benchmark::State& state) {
  testkit::TempDir dir;
  const auto image = dir / "volume.img";
  testkit::MakeSparseFile(image, 16 << 20);
  testkit::ImageDisk disk(image);
  testkit::FakeFsDriver driver(&disk, 0, (16 << 20) / 512, 2);
  // 500 buffers of 8 sectors cached (2.3 MB, within the budget, so a
  // released buffer stays), looked up in turn.
  for (std::uint64_t s = 0; s < 4000; s += 8) driver.GetBuffer(s, 8);
  std::uint64_t s = 0;
  for (auto _ : state) {
    FileSystemDriver::Buffer b = driver.GetBuffer(s, 8);
    benchmark::DoNotOptimize(b.Data());
    s = (s + 8) % 4000;
  }
}

BENCHMARK(UncachedRead)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(CachedBufferHit);

}  // namespace

BENCHMARK_MAIN();
