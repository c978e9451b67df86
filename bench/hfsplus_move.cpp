// The HFS+ processor's copy of a guest-written 1 GiB volume to another image
// against dd of the same used ranges (one dd per run of used blocks, from the
// allocation file as the processor reads it). The volume is our journaled
// HFS+ format, filled by Linux in the guest (mounted with force past its
// journal): 20 directories of 100 small files and 24 files of 16 MiB,
// unmounted cleanly. Both copies read from the page cache.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "bench/guest_volumes.h"
#include "bench/timer.h"
#include "core/resizer/generic/kinds.h"
#include "core/resizer/generic/operation.h"
#include "core/resizer/hfsplus/hfsplus_processor.h"
#include "testing/image_disk.h"
#include "testing/resizer_records.h"
#include "testing/scoped_env.h"
#include "testing/testkit.h"

namespace {

constexpr std::uint64_t kBytes = std::uint64_t{1} << 30;

void Move(benchmark::State& state) {
  resizer::RegisterHFSPlusProcessor();
  testkit::TempDir dir;
  testkit::ScopedEnv drives("CORVANE_DRIVES", (dir / "drives").string());
  const auto volume = dir / "hfs.img";
  testkit::MakeSparseFile(volume, kBytes);
  {
    testkit::ImageDisk disk(volume);
    resizer::PartitionParameters record = testkit::PlaceRecord(&disk, 0, kBytes / 512);
    resizer::TargetParameters target;
    target.kind = resizer::kFSHFSPlus;
    if (resizer::FormatPartition(record, target).HasError()) {
      state.SkipWithError("format failed");
      return;
    }
  }
  if (!bench::FillInGuest(state, volume, "-t hfsplus -o force", bench::FillLines(20, 100, 24, "/dev/urandom")))
    return;

  // The used runs, as dd commands over the same blocks.
  testkit::ImageDisk disk(volume);
  resizer::Bitmap used;
  std::uint32_t blockBytes = 0;
  {
    resizer::HFSPlusProcessor p;
    p.SetPlacement(&disk, 512, 0, kBytes / 512, nullptr, 0);
    p.ReadSuperblock();
    p.ReadControlStructures(0, nullptr);
    p.GetBitmap(used);
    blockBytes = p.BlockSize();
  }
  const auto copy = dir / "copy.img";
  const auto ddCopy = dir / "dd.img";
  const auto scriptFile = bench::DdUsedRuns(dir.path(), used, blockBytes, volume, ddCopy);
  testkit::Run({"sh", "-c", "cat '" + volume.string() + "' > /dev/null"});  // into the page cache

  bench::TimeAgainstPeer(
      state, "dd",
      [&] {
        std::filesystem::remove(copy);
        testkit::MakeSparseFile(copy, kBytes);
        testkit::ImageDisk to(copy);
        resizer::PartitionParameters source = testkit::PlaceRecord(&disk, 0, kBytes / 512);
        source.candidateKinds = 1u << resizer::kFSHFSPlus;
        resizer::PartitionParameters destination = testkit::PlaceRecord(&to, 0, kBytes / 512);
        resizer::TargetParameters wanted;
        wanted.kind = resizer::kFSHFSPlus;
        if (resizer::ResizePartition(destination, source, wanted, nullptr).HasError()) state.SkipWithError("move failed");
      },
      [&] {
        std::filesystem::remove(ddCopy);
        testkit::MakeSparseFile(ddCopy, kBytes);
        testkit::Run({"sh", scriptFile.string()});
      });
}
BENCHMARK(Move)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
