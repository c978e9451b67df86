// The HFS+ allocation bitmap's free-run index against a plain bit scan: the
// index built from 2^24 bits (Rebuild), and FindArea on a bitmap of a
// million free runs against scanning the bits for the first run that is long
// enough.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "bench/timer.h"
#include "core/file/filesys/hfsplus/hfsplus_bitmap.h"

namespace {

constexpr std::uint32_t kBits = 1u << 24;

// About a million free runs of 1 to 15 blocks between used runs of 1 to 17.
std::vector<std::uint8_t> RunsImage() {
  std::vector<std::uint8_t> image(kBits / 8, 0);
  std::mt19937 random(89);
  std::uniform_int_distribution<std::uint32_t> freeLength(1, 15), usedLength(1, 17);
  for (std::uint32_t b = 0; b < kBits;) {
    b += freeLength(random);
    for (std::uint32_t n = usedLength(random); n && b < kBits; --n, ++b)
      image[b / 8] |= static_cast<std::uint8_t>(0x80u >> (b % 8));
  }
  return image;
}

bool Used(const std::vector<std::uint8_t>& image, std::uint32_t b) { return (image[b / 8] >> (7 - b % 8)) & 1; }

// The plain scan: the first run of at least `length` clear bits from `from`.
std::uint32_t ScanFor(const std::vector<std::uint8_t>& image, std::uint32_t from, std::uint32_t length) {
  std::uint32_t run = 0;
  for (std::uint32_t b = from; b < kBits; ++b) {
    run = Used(image, b) ? 0 : run + 1;
    if (run == length) return b + 1 - length;
  }
  return kBits;
}

void BM_RebuildAgainstABitScan(benchmark::State& state) {
  const std::vector<std::uint8_t> image = RunsImage();
  hfsplus::Bitmap bitmap(image.data(), image.size(), kBits);
  std::size_t runs = 0;
  bench::TimeAgainstPeer(
      state, "bit_scan", [&] { bitmap.Rebuild(); },
      [&] {
        runs = 0;
        bool inRun = false;
        for (std::uint32_t b = 0; b < kBits; ++b) {
          const bool clear = !Used(image, b);
          if (clear && !inRun) ++runs;
          inRun = clear;
        }
        benchmark::DoNotOptimize(runs);
      });
  state.counters["free_runs"] = static_cast<double>(bitmap.FreeExtentCount());
}
BENCHMARK(BM_RebuildAgainstABitScan)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_FindAreaAgainstABitScan(benchmark::State& state) {
  const std::vector<std::uint8_t> image = RunsImage();
  hfsplus::Bitmap bitmap(image.data(), image.size(), kBits);
  // 1,000 requests of 8 to 15 blocks from places spread over the volume.
  std::mt19937 random(7);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> requests(1000);
  for (auto& [from, length] : requests) {
    from = std::uniform_int_distribution<std::uint32_t>(1, kBits - 1)(random);
    length = std::uniform_int_distribution<std::uint32_t>(8, 15)(random);
  }
  bench::TimeAgainstPeer(
      state, "bit_scan",
      [&] {
        for (const auto& [from, length] : requests)
          benchmark::DoNotOptimize(bitmap.FindArea(length, hfsplus::BlockArea(from, kBits - 1)));
      },
      [&] {
        for (const auto& [from, length] : requests) benchmark::DoNotOptimize(ScanFor(image, from, length));
      });
  state.counters["free_runs"] = static_cast<double>(bitmap.FreeExtentCount());
}
BENCHMARK(BM_FindAreaAgainstABitScan)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
