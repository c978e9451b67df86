// The JFS processor's full check against fsck.jfs -n -f on the same
// page-cached 4 GiB aggregate, written by the Linux guest (mkfs.jfs, then
// 40 directories of 500 files and 64 files of 16 MiB, unmounted cleanly).
#include <benchmark/benchmark.h>

#include <string>

#include "bench/guest_volumes.h"
#include "bench/timer.h"
#include "core/resizer/jfs/jfs_processor.h"
#include "testing/image_disk.h"
#include "testing/testkit.h"

namespace {

constexpr std::uint64_t kBytes = std::uint64_t{4} << 30;

void FullCheck(benchmark::State& state) {
  testkit::TempDir dir;
  const auto volume = dir / "jfs.img";
  testkit::MakeSparseFile(volume, kBytes);
  testkit::RunOk({testkit::FindTool("mkfs.jfs"), "-q", volume.string()});
  const std::string lines =
      "d=0\n"
      "while [ $d -lt 40 ]; do\n"
      "  mkdir /mnt/d$d\n"
      "  f=0\n"
      "  while [ $f -lt 500 ]; do echo $d $f > /mnt/d$d/file-$f; f=$((f + 1)); done\n"
      "  d=$((d + 1))\n"
      "done\n"
      "mkdir /mnt/big\n"
      "i=0\n"
      "while [ $i -lt 64 ]; do dd if=/dev/zero of=/mnt/big/f$i bs=1M count=16 2>/dev/null; i=$((i + 1)); done\n";
  if (!bench::FillInGuest(state, volume, "-t jfs", lines)) return;
  const std::vector<std::string> fsck = {testkit::FindTool("fsck.jfs"), "-n", "-f", volume.string()};
  testkit::Run(fsck);  // both read from the page cache
  testkit::ImageDisk disk(volume);
  bench::TimeAgainstPeer(
      state, "fsck_jfs",
      [&] {
        resizer::JFSProcessor p;
        p.SetPlacement(&disk, 512, 0, kBytes / 512, nullptr, 0);
        p.ReadSuperblock();
        p.ReadControlStructures(0, nullptr);
        benchmark::DoNotOptimize(p.FreeBlocks());
      },
      [&] { testkit::Run(fsck); });
}
BENCHMARK(FullCheck)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
