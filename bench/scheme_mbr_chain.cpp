// How long the MBR scheme takes to load a disk whose extended partition holds
// a chain of N logical partitions. The time per partition must stay flat as N
// grows (no quadratic walk over the chain).
#include <benchmark/benchmark.h>

#include <filesystem>

#include "core/fdisk/plaindisk.h"
#include "core/fdisk/ver2c/mbr/partitions.h"
#include "core/fdisk/walker.h"
#include "testing/ebr_chain.h"
#include "testing/image_disk.h"
#include "testing/testkit.h"

namespace {

// An image holding a chain of `count` EBRs.
std::filesystem::path MakeChain(const testkit::TempDir& dir, std::uint32_t count) {
  const auto image = dir / "chain.img";
  testkit::MakeSparseFile(image, (2048ull + count * 64ull + 2048) * 512);
  testkit::WriteEbrChain(image, count);
  return image;
}

void LoadChain(benchmark::State& state) {
  const auto count = static_cast<std::uint32_t>(state.range(0));
  testkit::TempDir dir;
  const auto image = MakeChain(dir, count);
  testkit::ImageDisk disk(image);
  for (auto _ : state) {
    Fdisk::Mbr::Partitions list(&disk);
    if (!list.Load().IsOk()) state.SkipWithError("load failed");
    list.Renumber();
    benchmark::DoNotOptimize(list.GetRegions().size());
  }
  state.SetItemsProcessed(state.iterations() * count);
  state.SetComplexityN(count);
}
BENCHMARK(LoadChain)->RangeMultiplier(10)->Range(10, 10000)->Unit(benchmark::kMillisecond)->Complexity();

// The disk model's refresh of the same chains: each holder the walk meets is
// checked for overlaps with the holders met before it, up to the chain's
// bound of 16,384 EBRs.
void WalkChain(benchmark::State& state) {
  const auto count = static_cast<std::uint32_t>(state.range(0));
  testkit::TempDir dir;
  const auto image = MakeChain(dir, count);
  for (auto _ : state) {
    testkit::ImagePlainDisk disk(image);
    WalkDisk(&disk, kWalkBuildList | kWalkUpdateRecord);
    benchmark::DoNotOptimize(disk.CurrentHolders().Count());
  }
  state.SetItemsProcessed(state.iterations() * count);
  state.SetComplexityN(count);
}
BENCHMARK(WalkChain)->RangeMultiplier(4)->Range(1024, 16384)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace

BENCHMARK_MAIN();
