// The ext driver's hot paths against a peer: a 1 GiB file read through the
// driver (1 MiB per call) against dd reading the file's extents from the same
// page-cached image, and name lookups in a 20,000-entry directory through its
// hashed index against the linear search the driver falls back to when the
// index is unusable (its root's hash version patched to one it does not know).
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/timer.h"
#include "core/common/text_convert.h"
#include "core/file/filesys/extfs/extfs.h"
#include "testing/ext_driver_mount.h"
#include "testing/ext_images.h"
#include "testing/testkit.h"

namespace {

constexpr std::uint64_t kFileMiB = 1024;
constexpr std::uint32_t kChunk = 1 << 20;
constexpr int kNames = 20000;
constexpr int kLookups = 2000;

using bench::Seconds;

void ReadLargeFile(benchmark::State& state) {
  testkit::TempDir dir;
  std::filesystem::create_directories(dir / "src");
  testkit::RunOk({"dd", "if=/dev/urandom", "of=" + (dir / "src/big.bin").string(), "bs=1M",
                  "count=" + std::to_string(kFileMiB), "status=none"});
  const auto volume = dir / "volume.img";
  testkit::MakeExt(volume, (kFileMiB + 128) << 20, {"-t", "ext4", "-b", "4096"}, dir / "src");
  std::filesystem::remove(dir / "src/big.bin");
  // dd of every leaf extent, as debugfs lists them (index lines have no
  // physical range and do not parse).
  std::istringstream extents(testkit::Debugfs(volume, "ex /big.bin"));
  std::string script, line;
  while (std::getline(extents, line)) {
    unsigned level = 0, entries = 0, lstart = 0, lend = 0, pstart = 0, pend = 0, length = 0;
    if (std::sscanf(line.c_str(), " %u/%*u %u/%*u %u - %u %u - %u %u", &level, &entries, &lstart, &lend, &pstart,
                    &pend, &length) == 7 && pend >= pstart && lend >= lstart)
      script += "dd if=" + volume.string() + " of=/dev/null bs=4096 skip=" + std::to_string(pstart) +
                " count=" + std::to_string(length) + " status=none; ";
  }
  const std::vector<std::string> dd = {"sh", "-c", script};
  testkit::Run(dd);  // both read from the page cache
  testkit::ExtMount m(volume);
  std::vector<char> buffer(kChunk);
  double oursTotal = 0, toolTotal = 0;
  for (auto _ : state) {
    const double ours = Seconds([&] {
      std::unique_ptr<ri_file> f(m.root->OpenI(u"big.bin", true));
      std::uint32_t done = 0;
      for (std::uint64_t at = 0; at < (kFileMiB << 20); at += kChunk) {
        f->Read(buffer.data(), kChunk, done);
        benchmark::DoNotOptimize(done);
      }
    });
    const double tool = Seconds([&] { testkit::Run(dd); });
    state.SetIterationTime(ours);
    oursTotal += ours;
    toolTotal += tool;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (kFileMiB << 20)));
  state.counters["dd_seconds"] = toolTotal / static_cast<double>(state.iterations());
  state.counters["ratio_to_dd"] = oursTotal / toolTotal;
}

BENCHMARK(ReadLargeFile)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void LookupIndexedAgainstLinear(benchmark::State& state) {
  testkit::TempDir dir;
  std::filesystem::create_directories(dir / "src/big");
  std::vector<std::u16string> names;
  for (int i = 0; i < kNames; ++i) {
    const std::string name = "entry-" + std::to_string(i * 7919 % 100003);
    std::ofstream(dir / "src/big" / name).flush();
    names.push_back(testkit::Wide(name));
  }
  const auto volume = dir / "volume.img";
  testkit::MakeExt(volume, 64 << 20, {"-t", "ext4", "-b", "4096", "-N", "25000"}, dir / "src");
  testkit::Run({"e2fsck", "-fyD", volume.string()});
  const auto linear = dir / "linear.img";
  std::filesystem::copy_file(volume, linear);
  {
    const std::uint64_t root = std::stoull(testkit::Debugfs(volume, "bmap /big 0"));
    std::fstream f(linear, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(root * 4096 + 28));
    f.put(3);  // an unknown hash version: the driver searches linearly
  }
  auto lookUp = [&](const std::filesystem::path& image) {
    testkit::ExtMount m(image);
    std::unique_ptr<i_dir> big(m.root->OpenDir(u"big"));
    return Seconds([&] {
      for (int i = 0; i < kLookups; ++i) {
        std::unique_ptr<i_dir::iterator> it(big->GetIterator(names[static_cast<std::size_t>(i) * 10].c_str()));
        benchmark::DoNotOptimize(it.get());
      }
    });
  };
  double indexedTotal = 0, linearTotal = 0;
  for (auto _ : state) {
    const double indexed = lookUp(volume);
    const double scanned = lookUp(linear);
    state.SetIterationTime(indexed);
    indexedTotal += indexed;
    linearTotal += scanned;
  }
  state.counters["linear_seconds"] = linearTotal / static_cast<double>(state.iterations());
  state.counters["ratio_to_linear"] = indexedTotal / linearTotal;
}

BENCHMARK(LookupIndexedAgainstLinear)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
