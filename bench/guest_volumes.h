// Volumes for the movers' benchmarks: filled by Linux in the test kit's
// guest, and the floor they are timed against, one dd per run of the blocks
// a processor finds in use.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/resizer/library/bitmap.h"
#include "testing/linux_guest.h"
#include "testing/testkit.h"

namespace bench {

// The guest's shell lines that fill the volume mounted at /mnt: `folders`
// folders of `files` small files, and `bigFiles` files of 16 MiB read from
// `source` (/dev/zero or /dev/urandom).
inline std::string FillLines(int folders, int files, int bigFiles, const std::string& source) {
  return "d=0\n"
         "while [ $d -lt " + std::to_string(folders) + " ]; do\n"
         "  mkdir /mnt/d$d\n"
         "  f=0\n"
         "  while [ $f -lt " + std::to_string(files) + " ]; do seq $d $((f * 20 + d)) > /mnt/d$d/file-$f; f=$((f + 1)); done\n"
         "  d=$((d + 1))\n"
         "done\n"
         "mkdir /mnt/big\n"
         "i=0\n"
         "while [ $i -lt " + std::to_string(bigFiles) + " ]; do dd if=" + source +
         " of=/mnt/big/f$i bs=1M count=16 2>/dev/null; i=$((i + 1)); done\n";
}

// Mounts `volume` in the guest with `mount` (options and type), runs
// `lines` and unmounts; false, with the state's error, when the guest did
// not get through.
inline bool FillInGuest(benchmark::State& state, const std::filesystem::path& volume, const std::string& mount,
                        const std::string& lines) {
  const testkit::LinuxGuestRun fill = testkit::LinuxGuest(1800).Run(
      "set -e\nmount " + mount + " $1 /mnt\n" + lines + "umount /mnt\necho filled\n", {volume});
  if (fill.output == "filled\n") return true;
  state.SkipWithError(("the guest did not fill the volume: " + fill.console).c_str());
  return false;
}

// One dd per run of set bits of `used` (blocks of `blockBytes`), from `from`
// into `to` at the same place; the script's path (in `dir`).
inline std::filesystem::path DdUsedRuns(const std::filesystem::path& dir, const resizer::Bitmap& used,
                                        std::uint32_t blockBytes, const std::filesystem::path& from,
                                        const std::filesystem::path& to) {
  std::string script = "set -e\n";
  for (std::uint32_t b = 0; b < used.BitCount();) {
    if (!used.IsSet(b)) {
      ++b;
      continue;
    }
    std::uint32_t e = b;
    while (e < used.BitCount() && used.IsSet(e)) ++e;
    script += "dd if='" + from.string() + "' of='" + to.string() + "' bs=" + std::to_string(blockBytes) +
              " skip=" + std::to_string(b) + " seek=" + std::to_string(b) + " count=" + std::to_string(e - b) +
              " conv=notrunc,sparse status=none\n";
    b = e;
  }
  const std::filesystem::path file = dir / "dd.sh";
  testkit::WriteFile(file, script);
  return file;
}

}  // namespace bench
