// Wall-clock time of one piece of work, for the benchmarks that time a run of
// ours against the same run of a peer tool.
#pragma once

#include <chrono>
#include <functional>

namespace bench {

inline double Seconds(const std::function<void()>& run) {
  const auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace bench
