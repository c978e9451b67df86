// The raw-copy processor against dd on the same bytes: a 256 MiB area copied
// image to image (reads and the write thread overlap) and the same area moved
// up by 64 MiB over itself on one image (copied from the end backwards). The
// figure that matters is the ratio (ours / dd, below 1 is faster).
#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "bench/timer.h"
#include "core/resizer/generic/kinds.h"
#include "core/resizer/generic/operation.h"
#include "testing/image_disk.h"
#include "testing/testkit.h"

namespace {

constexpr std::uint64_t kAreaMiB = 256;
constexpr std::uint64_t kShiftMiB = 64;
constexpr std::uint64_t kSectorsPerMiB = 2048;

using bench::Seconds;

resizer::PartitionParameters Record(Fdisk::SimpleDisk* disk, std::uint64_t startMiB) {
  resizer::PartitionParameters r;
  r.disk = disk;
  r.sectorSize = 512;
  r.startSector = startMiB * kSectorsPerMiB;
  r.partitionSectors = kAreaMiB * kSectorsPerMiB;
  return r;
}

void Copy(benchmark::State& state, bool overlapping) {
  resizer::RegisterNoFSProcessor();
  testkit::TempDir dir;
  const std::string source = (dir / "source.img").string();
  const std::string target = overlapping ? source : (dir / "target.img").string();
  const std::string size = std::to_string(kAreaMiB + kShiftMiB);
  // Real blocks, not holes, on both sides.
  testkit::RunOk({"dd", "if=/dev/urandom", "of=" + source, "bs=1M", "count=" + size, "status=none"});
  if (!overlapping) testkit::RunOk({"dd", "if=/dev/zero", "of=" + target, "bs=1M", "count=" + size, "status=none"});
  testkit::ImageDisk from(source);
  std::unique_ptr<testkit::ImageDisk> to;
  if (!overlapping) to = std::make_unique<testkit::ImageDisk>(target);
  const std::vector<std::string> dd = {"dd", "if=" + source, "of=" + target, "bs=16M",
                                       "count=" + std::to_string(kAreaMiB / 16), "conv=notrunc", "status=none",
                                       overlapping ? "seek=" + std::to_string(kShiftMiB / 16) : "seek=0"};
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    resizer::PartitionParameters src = Record(&from, 0);
    resizer::PartitionParameters dst = Record(overlapping ? &from : to.get(), overlapping ? kShiftMiB : 0);
    resizer::TargetParameters wanted;
    const double t = Seconds([&] {
      if (resizer::QueryPartitionInfo(src).HasError() || resizer::ResizePartition(dst, src, wanted, nullptr).HasError())
        state.SkipWithError("copy failed");
    });
    state.SetIterationTime(t);
    ours += t;
    // dd copies forward only, so its overlapping run reads what it already
    // wrote; the time still stands for moving the same bytes once.
    theirs += Seconds([&] { testkit::Run(dd); });
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (kAreaMiB << 20)));
  state.counters["dd_seconds"] = theirs / static_cast<double>(state.iterations());
  state.counters["ratio_to_dd"] = ours / theirs;
}

void ImageToImage(benchmark::State& state) { Copy(state, false); }
void MoveUpOverItself(benchmark::State& state) { Copy(state, true); }
BENCHMARK(ImageToImage)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(MoveUpOverItself)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
