// Wall-clock time of one piece of work, for the benchmarks that time a run of
// ours against the same run of a peer tool.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <string>

namespace bench {

inline double Seconds(const std::function<void()>& run) {
  const auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Times our run and the peer's once per iteration: the iteration's time is
// ours; the counters give the peer's mean seconds ("<peer>_seconds") and our
// time as a multiple of it ("ratio_to_<peer>").
inline void TimeAgainstPeer(benchmark::State& state, const std::string& peer, const std::function<void()>& ours,
                            const std::function<void()>& theirs) {
  double oursTotal = 0, theirsTotal = 0;
  for (auto _ : state) {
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
