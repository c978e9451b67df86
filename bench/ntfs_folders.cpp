// The NTFS driver's folder index through the file adapters: 20,000 empty
// files created in one folder of a fresh volume against wimapply putting the
// same tree on another, and a lookup of every one of those names. Ratios
// (ours / peer, below 1 is faster) are the figures that matter.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/timer.h"
#include "core/common/text_convert.h"
#include "core/file/dir.h"
#include "core/file/file.h"
#include "core/file/filesys/ntfs/ntfs_driver.h"
#include "testing/image_disk.h"
#include "testing/ntfs_images.h"
#include "testing/scoped_env.h"
#include "testing/testkit.h"

namespace {

constexpr int kFiles = 20000;
constexpr std::uint64_t kVolumeBytes = std::uint64_t{256} << 20;

using bench::Seconds;

std::string NameOf(int i) { return "Some long file name " + std::to_string(i) + ".txt"; }

void CreateAndLookUp(benchmark::State& state) {
  testkit::TempDir dir;
  testkit::WriteFile(dir / "drives.txt", std::string());
  testkit::ScopedEnv env("CORVANE_DRIVES", (dir / "drives.txt").string());
  // The peer's tree: the same names, empty, in one folder.
  const auto host = dir / "host";
  std::filesystem::create_directories(host / "many");
  for (int i = 0; i < kFiles; ++i) testkit::WriteFile(host / "many" / NameOf(i), std::string());
  const auto wim = dir / "tree.wim";
  testkit::RunOk({"wimcapture", host.string(), wim.string(), "--compress=none"});
  double createTotal = 0, lookupTotal = 0, wimapplyTotal = 0;
  std::uint32_t key = 0x4E420000;
  for (auto _ : state) {
    const auto volume = dir / "ours.img";
    testkit::MakeNtfsVolume(volume, kVolumeBytes, {});
    {
      testkit::ImageDisk disk(volume);
      auto* driver = new ntfs::NTFSDriver(&disk, 0, disk.Image().SectorCount(), key++, {}, nullptr, 0);
      std::unique_ptr<i_dir> root(driver->OpenRootDirectory());
      auto& rw = dynamic_cast<rio_dir&>(*root);
      rw.CreateDir(u"many", nullptr);
      const double create = Seconds([&] {
        for (int i = 0; i < kFiles; ++i) {
          const std::u16string name = u"many\\" + Common::NarrowToWide(NameOf(i));
          std::unique_ptr<rio_file> f(rw.Create(name.c_str(), false, nullptr));
        }
        driver->Flush();
      });
      createTotal += create;
      state.SetIterationTime(create);
      std::unique_ptr<i_dir> many(root->OpenDir(u"many"));
      lookupTotal += Seconds([&] {
        for (int i = 0; i < kFiles; ++i) {
          std::unique_ptr<ri_file> f(many->OpenI(Common::NarrowToWide(NameOf(i)).c_str(), true));
        }
      });
    }
    const auto peer = dir / "peer.img";
    testkit::MakeNtfsVolume(peer, kVolumeBytes, {});
    wimapplyTotal += Seconds([&] { testkit::RunOk({"wimapply", wim.string(), "1", peer.string()}); });
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["create_s"] = createTotal / n;
  state.counters["lookup_s"] = lookupTotal / n;
  state.counters["wimapply_s"] = wimapplyTotal / n;
  state.counters["create_ratio_to_wimapply"] = createTotal / wimapplyTotal;
  state.counters["files"] = kFiles;
}

BENCHMARK(CreateAndLookUp)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
