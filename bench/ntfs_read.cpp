// A 256 MiB file read through the NTFS driver (its unnamed $DATA, 1 MiB per
// call) against ntfscat reading the same file of the same page-cached volume.
// The ratio (ours / ntfscat, below 1 is faster) is the figure that matters;
// ntfscat's time includes starting the process and writing to /dev/null.
#include <benchmark/benchmark.h>

#include <vector>

#include "bench/timer.h"
#include "core/codec/ntfs/ntfs_codec.h"
#include "core/file/filesys/ntfs/ntfs_attribute.h"
#include "core/file/filesys/ntfs/ntfs_driver.h"
#include "testing/image_disk.h"
#include "testing/ntfs_images.h"
#include "testing/testkit.h"

namespace {

constexpr std::uint64_t kFileMiB = 256;
constexpr std::uint64_t kChunk = 1 << 20;

using bench::Seconds;

void ReadLargeFile(benchmark::State& state) {
  testkit::TempDir dir;
  const auto volume = dir / "volume.img";
  testkit::NtfsFormat format;
  format.clusterSize = 4096;
  testkit::MakeNtfsVolume(volume, (kFileMiB + 64) << 20, format);
  const auto file = dir / "big.bin";
  testkit::RunOk({"dd", "if=/dev/urandom", "of=" + file.string(), "bs=1M", "count=" + std::to_string(kFileMiB),
                  "status=none"});
  testkit::RunOk({testkit::FindTool("ntfscp"), "-q", volume.string(), file.string(), "/big.bin"});
  const std::uint64_t inode = testkit::NtfsInodeOf(volume, "/big.bin");
  const std::vector<std::string> cat = {"sh", "-c", "ntfscat -i " + std::to_string(inode) + " " + volume.string() +
                                                        " > /dev/null"};
  testkit::Run(cat);  // both read from the page cache
  testkit::ImageDisk disk(volume);
  ntfs::NTFSDriver driver(&disk, 0, disk.Image().SectorCount(), 0x4E545244, {}, nullptr, 0);
  std::vector<std::uint8_t> buffer(kChunk);
  double oursTotal = 0, toolTotal = 0;
  for (auto _ : state) {
    const double ours = Seconds([&] {
      ntfs::RecordHold record(driver, driver.RecordCache().Open(inode));
      ntfs::AttributeHold data(*record, record->FindAttribute(Codec::Ntfs::kData, u""));
      for (std::uint64_t at = 0; at < (kFileMiB << 20); at += kChunk) {
        benchmark::DoNotOptimize(data->Read(at, kChunk, buffer.data()));
      }
    });
    const double tool = Seconds([&] { testkit::Run(cat); });
    state.SetIterationTime(ours);
    oursTotal += ours;
    toolTotal += tool;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (kFileMiB << 20)));
  state.counters["ntfscat_seconds"] = toolTotal / static_cast<double>(state.iterations());
  state.counters["ratio_to_ntfscat"] = oursTotal / toolTotal;
}

BENCHMARK(ReadLargeFile)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
