// A large grub.cfg read and written back against grub-script-check reading the
// same file, and one long line through the line reader.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "bench/timer.h"
#include "core/file/memfile/memfile.h"
#include "core/grub_parser/config.h"
#include "core/grub_parser/config_parser.h"
#include "testing/testkit.h"

namespace {

// About 10 MB of menu entries in the shape a distribution's generator writes.
std::string LargeGrubCfg() {
  std::string text = "set default=0\nset timeout=5\n";
  // The loop is bounded by size, not by a number of entries: it stops after the first entry that
  // brings the text to 10,000,000 bytes, so the result overshoots by less than one entry. The
  // counter keeps each title, id and kernel path distinct.
  for (int i = 0; text.size() < 10 * 1000 * 1000; ++i) {
    const std::string n = std::to_string(i);
    text += "menuentry 'Linux " + n + "' --class gnu-linux --class os $menuentry_id_option 'gnulinux-" + n +
            "' {\n\tload_video\n\tinsmod gzio\n\tinsmod part_gpt\n\tinsmod ext2\n\tset root='hd0,gpt2'\n"
            "\tsearch --no-floppy --fs-uuid --set=root 6b7c3a1e-5f0d-4c1e-9d2a-7e2f0b9c8a11\n"
            "\techo\t'Loading Linux " + n + " ...'\n"
            "\tlinux\t/boot/vmlinuz-" + n + " root=UUID=6b7c3a1e-5f0d-4c1e-9d2a-7e2f0b9c8a11 ro quiet\n"
            "\tinitrd\t/boot/initrd.img-" + n + "\n}\n";
  }
  return text;
}

void ParseAndWriteLargeGrubCfg(benchmark::State& state) {
  testkit::TempDir dir;
  const std::string text = LargeGrubCfg();
  // The peer needs a file on disk, while our side parses the same bytes from memory, so its time
  // includes no file read.
  testkit::WriteFile(dir / "grub.cfg", text);
  const std::string file = (dir / "grub.cfg").string();
  bench::TimeAgainstPeer(
      state, "grub_script_check",
      [&text] {
        // A new pointer each pass, so no configuration carries over; an error aborts the run
        // rather than being timed as a quick pass.
        std::shared_ptr<Grub::Config> config;
        if (Grub::ParseConfiguration(text, config).HasError()) std::abort();
        std::string written;
        if (config->ToString(written).HasError()) std::abort();
        benchmark::DoNotOptimize(written);
      },
      [&file] {
        if (testkit::Run({"grub-script-check", file}).exitCode != 0) std::abort();
      });
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(ParseAndWriteLargeGrubCfg)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void ReadOneLongLine(benchmark::State& state) {
  std::unique_ptr<Common::MemoryFile> file(Common::CreateMemoryFile());
  const std::string line(200000, 'x');
  file->o_file::Write(line.data(), static_cast<std::uint32_t>(line.size()));
  // The file now holds 200,001 bytes; the length expected from ReadLine below is 200,000, without
  // the newline.
  file->o_file::Write("\n", 1);
  for (auto _ : state) {
    // The writes above and each earlier pass leave the position past the line, so it must go back
    // to the start.
    file->Rewind();
    // Allocated inside the timed loop, so each pass starts from kLineBufferSize whatever the
    // previous read did to its buffer.
    std::vector<char> buffer(Grub::kLineBufferSize);
    if (Grub::ReadLine(*file, buffer) != static_cast<std::int64_t>(line.size())) std::abort();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}
BENCHMARK(ReadOneLongLine)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
