// Offline hive edits: 10,000 subkeys and 10,000 values added to one key of
// an empty hive and the hive closed, then opened again and every subkey name
// and every value read back; the same content is merged into an empty hive by
// hivexregedit (hivexsh's setval takes at most 1,000 values) and listed by a
// hivexsh script. The counters give the ratio of our time to hivex's (below
// 1 is faster).
//
// HiveDeleteSubkeys: every subkey of a key with 3,000 or 30,000 of them
// deleted in a shuffled order and the hive closed; at 3,000 the same deletes
// run as a hivexsh script ("cd", "del", "commit"). hivexsh finds a key by
// walking its siblings, so 30,000 would take it minutes: that size runs ours
// alone.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <csignal>
#include <functional>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "bench/timer.h"
#include "core/common/registry/raw/reg_raw.h"
#include "core/file/posix_dir.h"
#include "testing/hive_fixture.h"
#include "testing/testkit.h"

namespace {

constexpr int kEntries = 10000;

using bench::Seconds;

std::string Name(const char* prefix, int i) { return prefix + std::to_string(100000 + i); }
std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Adds the subkeys and values through our hive code; false on any failure.
bool WriteOurs(const testkit::TempDir& dir) {
  std::unique_ptr<posix_dir> folder(posix_dir::Open(dir.path().string()));
  std::unique_ptr<Common::RegKey> root, many;
  if (!Common::CreateWindowsRawRegistry(*folder, u"OURS", false, root).IsEmpty()) return false;
  if (!root->CreateSubkey(u"Many", many, 0).IsEmpty()) return false;
  for (int i = 0; i < kEntries; ++i) {
    std::unique_ptr<Common::RegKey> key;
    if (!many->CreateSubkey(Wide(Name("Key", i)), key, 0).IsEmpty()) return false;
    std::unique_ptr<Common::RegValue> value;
    if (!many->CreateValue(Wide(Name("Value", i)), value).IsEmpty()) return false;
    if (!value->SetValue(Common::RegValueData(std::uint32_t(i)), false).IsEmpty()) return false;
  }
  return true;
}

// Lists every subkey name and reads every value; the number of entries seen.
std::size_t ReadOurs(const testkit::TempDir& dir) {
  std::unique_ptr<posix_dir> folder(posix_dir::Open(dir.path().string()));
  std::unique_ptr<Common::RegKey> root, many;
  if (!Common::CreateWindowsRawRegistry(*folder, u"OURS", true, root).IsEmpty()) return 0;
  if (!root->OpenSubkey(u"Many", many).IsEmpty()) return 0;
  std::size_t seen = 0;
  for (auto keys = many->GetKeyIterator(); keys->IsValid(); keys->Next()) {
    std::unique_ptr<Common::RegKey> key = keys->Current();
    std::u16string name;
    if (key && key->GetName(name).IsEmpty()) ++seen;
  }
  for (auto values = many->GetValueIterator(); values->IsValid(); values->Next()) {
    std::unique_ptr<Common::RegValue> value = values->Current();
    Common::RegValueData data;
    if (value && value->GetValue(data, false).IsEmpty()) ++seen;
  }
  return seen;
}

void HiveEdit(benchmark::State& state) {
  std::signal(SIGPIPE, SIG_IGN);  // a failing hivexsh must not end the run
  // hivex's side: hivexregedit merges the same content from a regedit file
  // (hivexsh's setval takes at most 1,000 values), hivexsh lists it.
  std::string reg = "Windows Registry Editor Version 5.00\n\n[\\Many]\n";
  char dword[16];
  for (int i = 0; i < kEntries; ++i) {
    std::snprintf(dword, sizeof dword, "%08x", i);
    reg += "\"" + Name("Value", i) + "\"=dword:" + dword + "\n";
  }
  for (int i = 0; i < kEntries; ++i) reg += "\n[\\Many\\" + Name("Key", i) + "]\n";
  const std::string list = "cd Many\nls\nlsval\n";
  double writeOurs = 0, readOurs = 0, writeHivex = 0, readHivex = 0;
  for (auto _ : state) {
    testkit::TempDir dir;
    testkit::MakeEmptyHive(dir / "OURS");
    testkit::MakeEmptyHive(dir / "HIVEX");
    bool ok = true;
    std::size_t seen = 0;
    const double ourWrite = Seconds([&] { ok = WriteOurs(dir); });
    const double ourRead = Seconds([&] { seen = ReadOurs(dir); });
    if (!ok || seen != 2 * std::size_t{kEntries}) {
      state.SkipWithError("our hive code failed");
      return;
    }
    testkit::RunResult made, listed;
    testkit::WriteFile(dir / "content.reg", reg);
    const double hivexWrite = Seconds([&] {
      made = testkit::Run({"hivexregedit", "--merge", (dir / "HIVEX").string(), (dir / "content.reg").string()});
    });
    const double hivexRead = Seconds([&] { listed = testkit::Run({"hivexsh", (dir / "HIVEX").string()}, list); });
    if (made.exitCode != 0 || listed.exitCode != 0) {
      state.SkipWithError(("hivexsh failed: " + made.err + listed.err).c_str());
      return;
    }
    state.SetIterationTime(ourWrite + ourRead);
    writeOurs += ourWrite;
    readOurs += ourRead;
    writeHivex += hivexWrite;
    readHivex += hivexRead;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["write_seconds"] = writeOurs / n;
  state.counters["read_seconds"] = readOurs / n;
  state.counters["hivexsh_write_seconds"] = writeHivex / n;
  state.counters["hivexsh_read_seconds"] = readHivex / n;
  state.counters["write_ratio"] = writeOurs / writeHivex;
  state.counters["read_ratio"] = readOurs / readHivex;
}
BENCHMARK(HiveEdit)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// Adds `count` subkeys under key Many of hive `name`; false on any failure.
bool AddSubkeys(const testkit::TempDir& dir, const char16_t* name, int count) {
  std::unique_ptr<posix_dir> folder(posix_dir::Open(dir.path().string()));
  std::unique_ptr<Common::RegKey> root, many;
  if (!Common::CreateWindowsRawRegistry(*folder, name, false, root).IsEmpty()) return false;
  if (!root->CreateSubkey(u"Many", many, 0).IsEmpty()) return false;
  for (int i = 0; i < count; ++i) {
    std::unique_ptr<Common::RegKey> key;
    if (!many->CreateSubkey(Wide(Name("Key", i)), key, 0).IsEmpty()) return false;
  }
  return true;
}

void HiveDeleteSubkeys(benchmark::State& state) {
  std::signal(SIGPIPE, SIG_IGN);
  const int count = static_cast<int>(state.range(0));
  const bool peer = count <= 3000;
  std::vector<int> order(static_cast<std::size_t>(count));
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), std::mt19937(67));
  testkit::TempDir made;
  testkit::MakeEmptyHive(made / "OURS");
  testkit::MakeEmptyHive(made / "HIVEX");
  if (!AddSubkeys(made, u"OURS", count)) {
    state.SkipWithError("our hive code failed to add the subkeys");
    return;
  }
  std::string script;
  if (peer) {
    std::string reg = "Windows Registry Editor Version 5.00\n\n[\\Many]\n";
    for (int i = 0; i < count; ++i) reg += "\n[\\Many\\" + Name("Key", i) + "]\n";
    testkit::WriteFile(made / "content.reg", reg);
    const testkit::RunResult merged =
        testkit::Run({"hivexregedit", "--merge", (made / "HIVEX").string(), (made / "content.reg").string()});
    if (merged.exitCode != 0) {
      state.SkipWithError(("hivexregedit failed: " + merged.err).c_str());
      return;
    }
    for (int i : order) script += "cd \\Many\\" + Name("Key", i) + "\ndel\n";
    script += "commit\n";
  }
  const std::vector<std::uint8_t> ours = testkit::ReadFile(made / "OURS");
  const std::vector<std::uint8_t> theirs = testkit::ReadFile(made / "HIVEX");
  double oursTotal = 0, theirsTotal = 0;
  for (auto _ : state) {
    testkit::TempDir dir;
    testkit::WriteFile(dir / "OURS", ours.data(), ours.size());
    testkit::WriteFile(dir / "HIVEX", theirs.data(), theirs.size());
    bool ok = true;
    const double mine = bench::Seconds([&] {
      std::unique_ptr<posix_dir> folder(posix_dir::Open(dir.path().string()));
      std::unique_ptr<Common::RegKey> root, many;
      ok = Common::CreateWindowsRawRegistry(*folder, u"OURS", false, root).IsEmpty() &&
           root->OpenSubkey(u"Many", many).IsEmpty();
      for (std::size_t i = 0; ok && i < order.size(); ++i)
        ok = many->DeleteSubkey(Wide(Name("Key", order[i]))).IsEmpty();
    });
    std::unique_ptr<posix_dir> folder(posix_dir::Open(dir.path().string()));
    std::unique_ptr<Common::RegKey> root, many;
    if (!ok || !Common::CreateWindowsRawRegistry(*folder, u"OURS", true, root).IsEmpty() ||
        !root->OpenSubkey(u"Many", many).IsEmpty() || many->GetKeyIterator()->IsValid()) {
      state.SkipWithError("our hive code failed to delete the subkeys");
      return;
    }
    testkit::RunResult deleted;
    const double other =
        peer ? bench::Seconds([&] { deleted = testkit::Run({"hivexsh", "-w", (dir / "HIVEX").string()}, script); }) : 0;
    if (peer && deleted.exitCode != 0) {
      state.SkipWithError(("hivexsh failed: " + deleted.err).c_str());
      return;
    }
    state.SetIterationTime(mine);
    oursTotal += mine;
    theirsTotal += other;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["seconds"] = oursTotal / n;
  if (peer) {
    state.counters["hivexsh_seconds"] = theirsTotal / n;
    state.counters["ratio_to_hivexsh"] = oursTotal / theirsTotal;
  }
}
BENCHMARK(HiveDeleteSubkeys)->Arg(3000)->Arg(30000)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
