// Wall-clock time of one piece of work, for the benchmarks that time a run of
// ours against the same run of a peer tool.
#pragma once

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace bench {

inline double Seconds(const std::function<void()>& run) {
  const auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Processor time (user and system) of this process, or of its finished
// children (the peer tools it ran), so far.
inline double ProcessorSeconds(bool children) {
  rusage usage{};
  getrusage(children ? RUSAGE_CHILDREN : RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec); };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Wall and processor seconds of one run, in-process (`children` false) or of
// the tools it starts.
struct Cost {
  double wall = 0;
  double processor = 0;
};
inline Cost Measure(bool children, const std::function<void()>& run) {
  const double before = ProcessorSeconds(children);
  Cost cost;
  cost.wall = Seconds(run);
  cost.processor = ProcessorSeconds(children) - before;
  return cost;
}

inline double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Times our run and the peer's once per iteration: the iteration's time is
// ours; the counters give the peer's mean seconds ("<peer>_seconds") and our
// time as a multiple of it ("ratio_to_<peer>"). `prepare`, when given, runs
// untimed before each pair (fresh copies of the volumes both change).
inline void TimeAgainstPeer(benchmark::State& state, const std::string& peer, const std::function<void()>& ours,
                            const std::function<void()>& theirs, const std::function<void()>& prepare = {}) {
  double oursTotal = 0, theirsTotal = 0;
  for (auto _ : state) {
    if (prepare) {
      state.PauseTiming();
      prepare();
      state.ResumeTiming();
    }
    const double mine = Seconds(ours);
    const double other = Seconds(theirs);
    state.SetIterationTime(mine);
    oursTotal += mine;
    theirsTotal += other;
  }
  state.counters[peer + "_seconds"] = theirsTotal / static_cast<double>(state.iterations());
  state.counters["ratio_to_" + peer] = oursTotal / theirsTotal;
}

}  // namespace bench
