// A 256 MiB stream of an XPRESS WIM archive (32 KiB chunks; text that
// compresses, with a stored chunk of noise in every sixteen) read through
// Wim::OpenWofFile, 1 MiB per call, against `wimextract --to-stdout` of the
// same page-cached archive. The ratio (ours / wimextract, below 1 is faster)
// is the figure that matters; wimextract's time includes starting the
// process, checking the stream's hash and writing to /dev/null.
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/timer.h"
#include "core/file/posix_dir.h"
#include "core/file/wim/wim.h"
#include "testing/testkit.h"
#include "testing/wim_archives.h"

namespace {

constexpr std::uint64_t kFileMiB = 256;
constexpr std::uint32_t kChunk = 1 << 20;
constexpr std::uint32_t kXpressChunk = 32768;

using bench::Seconds;

void WriteSource(const std::filesystem::path& file) {
  std::string text;
  for (unsigned line = 0; text.size() < 15 * kXpressChunk; ++line) {
    text += "record " + std::to_string(line * 2654435761u % 100003) + " state=ok bytes=" + std::to_string(line) + "\n";
  }
  text.resize(15 * kXpressChunk);
  const auto noise = testkit::NoiseBytes(kXpressChunk, 11);
  const std::string block = text + std::string(noise.begin(), noise.end());
  std::string all;
  while (all.size() < (kFileMiB << 20)) all += block;
  all.resize(kFileMiB << 20);
  testkit::WriteFile(file, all);
}

void ReadXpressStream(benchmark::State& state) {
  testkit::TempDir dir;
  std::filesystem::create_directories(dir / "src");
  WriteSource(dir / "src" / "big.bin");
  const auto wim = dir / "big.wim";
  testkit::WimCapture(dir / "src", wim, {"--compress=XPRESS", "--chunk-size=" + std::to_string(kXpressChunk)});
  const testkit::WimBlob blob = testkit::FindWimBlob(testkit::WimLookupTable(wim), dir / "src" / "big.bin");
  std::filesystem::remove(dir / "src" / "big.bin");
  const std::vector<std::string> extract = {"sh", "-c", "wimextract " + wim.string() + " 1 /big.bin --to-stdout > /dev/null"};
  testkit::Run(extract);  // both read from the page cache

  const int fd = ::open(wim.c_str(), O_RDONLY | O_CLOEXEC);
  auto archive = std::make_shared<posix_file>(fd, false);
  std::shared_ptr<Wim::ArchivePart> part;
  if (Wim::ArchivePart::OpenFirstPart(archive, part).HasError()) {
    state.SkipWithError("the archive's header was refused");
    return;
  }
  const Wim::ResourceEntry entry{blob.uncompressedSize, blob.storedSize, blob.offset};
  std::vector<std::uint8_t> buffer(kChunk);
  double oursTotal = 0, toolTotal = 0;
  for (auto _ : state) {
    bool failed = false;
    const double ours = Seconds([&] {
      std::unique_ptr<ri_file> file;
      if (Wim::OpenWofFile(archive, part->Header(), entry, file).HasError()) {
        failed = true;
        return;
      }
      std::uint32_t done = 0;
      do {
        file->Read(buffer.data(), kChunk, done);
        benchmark::DoNotOptimize(buffer.data());
      } while (done != 0 && !file->Failed());
      failed = file->Failed();
    });
    if (failed) {
      state.SkipWithError("the stream could not be read");
      break;
    }
    const double tool = Seconds([&] { testkit::Run(extract); });
    state.SetIterationTime(ours);
    oursTotal += ours;
    toolTotal += tool;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (kFileMiB << 20)));
  state.counters["wimextract_seconds"] = toolTotal / static_cast<double>(state.iterations());
  state.counters["ratio_to_wimextract"] = oursTotal / toolTotal;
}

BENCHMARK(ReadXpressStream)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
