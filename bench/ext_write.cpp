// The ext driver's write paths: a 1 GiB file written through the driver
// (1 MiB per call, from a sector-aligned buffer, so whole blocks go straight
// to the image) against dd writing the same bytes to a plain file beside the
// image; and 20,000 files of one byte created in one directory, where every
// name is checked against the folder's name index and every inode and block
// comes from the next-fit allocators one at a time, against debugfs writing
// the same files in one session (-f), each volume judged by e2fsck -fn.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "bench/timer.h"
#include "core/file/filesys/extfs/extfs.h"
#include "testing/ext_driver_mount.h"
#include "testing/ext_images.h"
#include "testing/testkit.h"

namespace {

constexpr std::uint64_t kFileMiB = 1024;
constexpr std::uint32_t kChunk = 1 << 20;
constexpr int kFiles = 20000;

using bench::Seconds;

void WriteLargeFile(benchmark::State& state) {
  testkit::TempDir dir;
  const auto source = dir / "source.bin";
  testkit::RunOk({"dd", "if=/dev/urandom", "of=" + source.string(), "bs=1M", "count=" + std::to_string(kFileMiB),
                  "status=none"});
  const std::string bytes = testkit::FileBytes(source);
  std::unique_ptr<char, decltype(&std::free)> buffer(static_cast<char*>(std::aligned_alloc(4096, kChunk)), &std::free);
  const auto volume = dir / "volume.img";
  testkit::MakeExt(volume, (kFileMiB + 128) << 20, {"-t", "ext4", "-b", "4096"});
  const std::vector<std::string> dd = {"dd", "if=" + source.string(), "of=" + (dir / "copy.bin").string(), "bs=1M",
                                       "conv=fsync", "status=none"};
  double oursTotal = 0, toolTotal = 0;
  for (auto _ : state) {
    const double ours = Seconds([&] {
      testkit::ExtMount m(volume);
      std::unique_ptr<rio_file> f(m.Root().Create(u"big.bin", false, nullptr));
      std::uint32_t done = 0;
      for (std::uint64_t at = 0; at < (kFileMiB << 20); at += kChunk) {
        std::memcpy(buffer.get(), bytes.data() + at, kChunk);
        f->Write(buffer.get(), kChunk, done);
        benchmark::DoNotOptimize(done);
      }
      f.reset();
    });
    const double tool = Seconds([&] { testkit::Run(dd); });
    {
      testkit::ExtMount m(volume);
      m.Root().Remove(u"big.bin");
    }
    state.SetIterationTime(ours);
    oursTotal += ours;
    toolTotal += tool;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (kFileMiB << 20)));
  state.counters["dd_seconds"] = toolTotal / static_cast<double>(state.iterations());
  state.counters["ratio_to_dd"] = oursTotal / toolTotal;
}

BENCHMARK(WriteLargeFile)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void CreateManyFiles(benchmark::State& state) {
  testkit::TempDir dir;
  const auto made = dir / "made.img";
  testkit::MakeExt(made, 128 << 20, {"-t", "ext4", "-b", "4096", "-N", "25000"});
  const auto volume = dir / "volume.img";
  const auto peer = dir / "peer.img";
  const auto one = dir / "one.txt";
  testkit::WriteFile(one, "x");
  const auto requests = dir / "requests.txt";
  {
    std::string text = "mkdir many\ncd many\n";
    for (int i = 0; i < kFiles; ++i) text += "write " + one.string() + " file-" + std::to_string(i) + "\n";
    testkit::WriteFile(requests, text);
  }
  double oursTotal = 0, peerTotal = 0;
  for (auto _ : state) {
    std::filesystem::copy_file(made, volume, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(made, peer, std::filesystem::copy_options::overwrite_existing);
    const double seconds = Seconds([&] {
      testkit::ExtMount m(volume);
      m.Root().CreateDir(u"many", nullptr);
      std::unique_ptr<rio_dir> many(dynamic_cast<rio_dir*>(m.root->OpenDir(u"many")));
      for (int i = 0; i < kFiles; ++i) {
        std::unique_ptr<rio_file> f(many->Create(testkit::Wide("file-" + std::to_string(i)).c_str(), false, nullptr));
        f->Write("x", 1);
      }
    });
    const double debugfs =
        Seconds([&] { testkit::RunOk({"debugfs", "-w", "-f", requests.string(), peer.string()}); });
    if (!testkit::CheckExt(volume).ok || !testkit::CheckExt(peer).ok) state.SkipWithError("e2fsck -fn found faults");
    state.SetIterationTime(seconds);
    oursTotal += seconds;
    peerTotal += debugfs;
  }
  state.counters["creates_per_second"] =
      benchmark::Counter(static_cast<double>(kFiles) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["debugfs_seconds"] = peerTotal / static_cast<double>(state.iterations());
  state.counters["ratio_to_debugfs"] = oursTotal / peerTotal;
}

BENCHMARK(CreateManyFiles)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
