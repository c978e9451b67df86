#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (address and undefined-behaviour
# sanitizers) and runs each for SECONDS (default 60), starting from its seeds
# and regression inputs. Findings land in build/fuzz/artifacts/TARGET/; add
# each one, once fixed, to fuzz/regressions/TARGET/ so the normal build replays it.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
bash scripts/setup.sh
build=build/fuzz
CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCORVANE_FUZZ=ON -DCORVANE_TESTS=OFF >/dev/null
cmake --build "$build" -j "${CORVANE_JOBS:-$(nproc)}"

status=0
printf '%-20s %14s %9s\n' target executions findings
for fuzzer in "$build"/fuzzers/fuzz_*; do
  name=${fuzzer##*/fuzz_}
  work="$build/corpus/$name"
  artifacts="$build/artifacts/$name"
  mkdir -p "$work" "$artifacts"
  seeds=()
  [ -d "fuzz/corpus/$name" ] && seeds+=("fuzz/corpus/$name")
  [ -d "fuzz/regressions/$name" ] && seeds+=("fuzz/regressions/$name")
  log="$build/$name.log"
  set +e
  "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$work" "${seeds[@]}" >"$log" 2>&1
  rc=$?
  set -e
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo '?')
  findings=$(find "$artifacts" -type f | wc -l)
  printf '%-20s %14s %9s\n' "$name" "$execs" "$findings"
  if [ "$rc" -ne 0 ] || [ "$findings" -ne 0 ]; then status=1; tail -30 "$log"; fi
done
exit $status
