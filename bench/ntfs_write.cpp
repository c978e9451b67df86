// 256 MiB written sequentially (1 MiB per call) into an existing file through
// the NTFS driver, flushed, against ntfscp writing the same bytes as a new
// file onto a copy of the same volume. Each round starts from a fresh copy of
// the volume; the ratio (ours / ntfscp, below 1 is faster) is the figure that
// matters; ntfscp's time includes starting the process.
#include <benchmark/benchmark.h>

#include <filesystem>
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

void WriteLargeFile(benchmark::State& state) {
  testkit::TempDir dir;
  const auto pristine = dir / "pristine.img";
  testkit::NtfsFormat format;
  format.clusterSize = 4096;
  testkit::MakeNtfsVolume(pristine, (kFileMiB + 64) << 20, format);
  const auto seed = dir / "seed.bin";
  testkit::WriteFile(seed, "x", 1);
  testkit::RunOk({testkit::FindTool("ntfscp"), "-q", pristine.string(), seed.string(), "/big.bin"});
  const std::uint64_t inode = testkit::NtfsInodeOf(pristine, "/big.bin");
  const auto file = dir / "big.bin";
  testkit::RunOk({"dd", "if=/dev/urandom", "of=" + file.string(), "bs=1M", "count=" + std::to_string(kFileMiB),
                  "status=none"});
  std::vector<std::uint8_t> bytes(kFileMiB << 20);
  {
    std::FILE* f = std::fopen(file.c_str(), "rb");
    benchmark::DoNotOptimize(std::fread(bytes.data(), 1, bytes.size(), f));
    std::fclose(f);
  }
  const auto volume = dir / "volume.img";
  const auto fresh = [&] {
    std::filesystem::remove(volume);
    testkit::RunOk({"cp", "--sparse=always", pristine.string(), volume.string()});
  };
  double oursTotal = 0, toolTotal = 0;
  std::uint32_t key = 0x4E545752;
  for (auto _ : state) {
    fresh();
    const double ours = Seconds([&] {
      testkit::ImageDisk disk(volume);
      ntfs::NTFSDriver driver(&disk, 0, disk.Image().SectorCount(), key++, {}, nullptr, 0);
      {
        ntfs::RecordHold record(driver, driver.RecordCache().Open(inode));
        ntfs::AttributeHold data(*record, record->FindAttribute(Codec::Ntfs::kData, u""));
        for (std::uint64_t at = 0; at < bytes.size(); at += kChunk) {
          benchmark::DoNotOptimize(data->Write(at, kChunk, bytes.data() + at));
        }
      }
      driver.Flush();
    });
    fresh();
    const double tool = Seconds([&] { testkit::RunOk({testkit::FindTool("ntfscp"), "-q", volume.string(), file.string(), "/new.bin"}); });
    state.SetIterationTime(ours);
    oursTotal += ours;
    toolTotal += tool;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.counters["ntfscp_seconds"] = toolTotal / static_cast<double>(state.iterations());
  state.counters["ratio_to_ntfscp"] = oursTotal / toolTotal;
}

BENCHMARK(WriteLargeFile)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
