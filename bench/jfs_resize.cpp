// The JFS processor's shrink of a guest-written 3 GiB aggregate holding
// about 1 GB into 2 GiB of another image, against the floor: dd of the
// aggregate's used ranges (one dd per run of used blocks, from the bitmap
// the processor's full check builds). The aggregate is mkfs.jfs's, filled
// by Linux in the guest (20 directories of 100 small files and 60 files of
// 16 MiB), unmounted cleanly. Both copies read from the page cache.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "bench/guest_volumes.h"
#include "bench/timer.h"
#include "core/resizer/generic/kinds.h"
#include "core/resizer/generic/operation.h"
#include "core/resizer/jfs/jfs_processor.h"
#include "testing/image_disk.h"
#include "testing/resizer_records.h"
#include "testing/scoped_env.h"
#include "testing/testkit.h"

namespace {

constexpr std::uint64_t kBytes = std::uint64_t{3} << 30;
constexpr std::uint64_t kSmaller = std::uint64_t{2} << 30;

void Shrink(benchmark::State& state) {
  resizer::RegisterJFSProcessor();
  testkit::TempDir dir;
  testkit::ScopedEnv drives("CORVANE_DRIVES", (dir / "drives").string());
  const auto volume = dir / "jfs.img";
  testkit::MakeSparseFile(volume, kBytes);
  testkit::RunOk({testkit::FindTool("mkfs.jfs"), "-q", volume.string()});
  if (!bench::FillInGuest(state, volume, "-t jfs", bench::FillLines(20, 100, 60, "/dev/zero"))) return;

  // The used runs, as dd commands over the same blocks.
  testkit::ImageDisk disk(volume);
  resizer::Bitmap used;
  {
    resizer::JFSProcessor p;
    p.SetPlacement(&disk, 512, 0, kBytes / 512, nullptr, 0);
    p.ReadSuperblock();
    p.ReadControlStructures(0, nullptr);
    p.GetBitmap(used);
  }
  const auto copy = dir / "copy.img";
  const auto ddCopy = dir / "dd.img";
  const auto scriptFile = bench::DdUsedRuns(dir.path(), used, 4096, volume, ddCopy);
  testkit::Run({"sh", "-c", "cat '" + volume.string() + "' > /dev/null"});  // into the page cache

  bench::TimeAgainstPeer(
      state, "dd",
      [&] {
        std::filesystem::remove(copy);
        testkit::MakeSparseFile(copy, kSmaller);
        testkit::ImageDisk to(copy);
        resizer::PartitionParameters source = testkit::PlaceRecord(&disk, 0, kBytes / 512);
        source.candidateKinds = 1u << resizer::kFSJFS;
        resizer::PartitionParameters destination = testkit::PlaceRecord(&to, 0, kSmaller / 512);
        resizer::TargetParameters wanted;
        wanted.kind = resizer::kFSJFS;
        if (resizer::ResizePartition(destination, source, wanted, nullptr).HasError())
          state.SkipWithError("shrink failed");
      },
      [&] {
        std::filesystem::remove(ddCopy);
        testkit::MakeSparseFile(ddCopy, kBytes);
        testkit::Run({"sh", scriptFile.string()});
      });
}
BENCHMARK(Shrink)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
