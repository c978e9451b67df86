// Loading registry files with many values in one key and many keys: the
// registry text parser and a first lookup through the calls. The fitted
// complexity that the benchmark library prints should read N or NlgN.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "core/platform/registry/reg_file.h"
#include "core/platform/registry/registry_api.h"
#include "testing/testkit.h"

namespace {

std::string ManyValues(std::int64_t n) {
  std::string text = "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software\\Many]\n";
  for (std::int64_t i = 0; i < n; ++i) text += "\"Value" + std::to_string(i) + "\"=dword:00000001\n";
  return text;
}

std::string ManyKeys(std::int64_t n) {
  std::string text = "Windows Registry Editor Version 5.00\n\n";
  for (std::int64_t i = 0; i < n; ++i) text += "[HKEY_LOCAL_MACHINE\\Keys\\K" + std::to_string(i) + "]\n\"N\"=\"x\"\n\n";
  return text;
}

void ParseValues(benchmark::State& state) {
  const std::string text = ManyValues(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(PlatformReg::ParseRegText(text, nullptr, nullptr));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(ParseValues)->RangeMultiplier(4)->Range(1 << 10, 1 << 16)->Complexity();

void ParseKeys(benchmark::State& state) {
  const std::string text = ManyKeys(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(PlatformReg::ParseRegText(text, nullptr, nullptr));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(ParseKeys)->RangeMultiplier(4)->Range(1 << 10, 1 << 16)->Complexity();

// The file as the registry calls see it: load on the first call, then one
// lookup of every value.
void LoadAndQueryEveryValue(benchmark::State& state) {
  testkit::TempDir dir;
  testkit::WriteFile(dir / "registry.reg", ManyValues(state.range(0)));
  ::setenv("CORVANE_REGISTRY", (dir / "registry.reg").c_str(), 1);
  for (auto _ : state) {
    // A new file identity makes the next call load it again.
    state.PauseTiming();
    testkit::WriteFile(dir / "registry.reg", ManyValues(state.range(0)));
    state.ResumeTiming();
    PlatformReg::HKEY key = nullptr;
    PlatformReg::OpenKeyEx(PlatformReg::LocalMachine(), u"Software\\Many", 0, PlatformReg::kKeyRead, &key);
    for (std::int64_t i = 0; i < state.range(0); ++i) {
      const std::string name = "value" + std::to_string(i);
      std::uint32_t size = 0;
      PlatformReg::QueryValueEx(key, std::u16string(name.begin(), name.end()), nullptr, nullptr, &size);
    }
    PlatformReg::CloseKey(key);
  }
  ::unsetenv("CORVANE_REGISTRY");
  state.SetComplexityN(state.range(0));
}
BENCHMARK(LoadAndQueryEveryValue)->RangeMultiplier(4)->Range(1 << 10, 1 << 16)->Complexity();

}  // namespace

BENCHMARK_MAIN();
