#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (address and undefined-behaviour
# sanitizers) and runs each for SECONDS (default 60), starting from its seeds
# and regression inputs. CORVANE_FUZZ_JOBS targets (default 6) run at once.
# Findings land in build/fuzz/artifacts/TARGET/ (the report counts those of
# this run); add each one, once fixed, to
# fuzz/regressions/TARGET/ so the normal build replays it.
# fuzz/options/TARGET holds extra libFuzzer flags of a target (a larger
# -max_len where inputs are naturally large, a shorter -timeout so that a slow
# input is a finding).
# Usage: scripts/fuzz.sh [SECONDS] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
source scripts/jobs.sh
bash scripts/setup.sh
build=build/fuzz
CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCORVANE_FUZZ=ON -DCORVANE_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(corvane_build_jobs)"

jobs=${CORVANE_FUZZ_JOBS:-6}
names=()
if [ "$#" -gt 0 ]; then
  names=("$@")
else
  for fuzzer in "$build"/fuzzers/fuzz_*; do names+=("${fuzzer##*/fuzz_}"); done
fi

# One fuzzing run; its exit code is kept in TARGET.rc beside its log.
run_one() {
  local name=$1
  local work="$build/corpus/$name" artifacts="$build/artifacts/$name" log="$build/$name.log"
  mkdir -p "$work" "$artifacts"
  touch "$build/$name.start"
  local seeds=()
  [ -d "fuzz/corpus/$name" ] && seeds+=("fuzz/corpus/$name")
  [ -d "fuzz/regressions/$name" ] && seeds+=("fuzz/regressions/$name")
  local options=()
  [ -f "fuzz/options/$name" ] && read -ra options < "fuzz/options/$name"
  local rc=0
  "$build/fuzzers/fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    "${options[@]}" -artifact_prefix="$artifacts/" "$work" "${seeds[@]}" >"$log" 2>&1 || rc=$?
  echo "$rc" >"$build/$name.rc"
}

echo "running ${#names[@]} targets for ${seconds} s each, $jobs at once"
running=0
for name in "${names[@]}"; do
  [ -x "$build/fuzzers/fuzz_$name" ] || { echo "no fuzz target $name" >&2; exit 2; }
  rm -f "$build/$name.rc"
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  run_one "$name" &
  running=$((running + 1))
done
wait || true

status=0
printf '%-20s %14s %9s\n' target executions findings
for name in "${names[@]}"; do
  log="$build/$name.log"
  rc=$(cat "$build/$name.rc" 2>/dev/null || echo '?')
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo '?')
  # Only what this run found: older findings stay in the folder for reference.
  # libFuzzer also keeps every input that took over 10 s (slow-unit-*), which
  # on a loaded machine is a large seed rather than a fault; the -timeout
  # above turns a really slow input into a timeout-* finding.
  findings=$(find "$build/artifacts/$name" -type f -newer "$build/$name.start" ! -name 'slow-unit-*' | wc -l)
  printf '%-20s %14s %9s\n' "$name" "$execs" "$findings"
  if [ "$rc" != 0 ] || [ "$findings" -ne 0 ]; then
    status=1
    echo "--- $name (exit code $rc), end of $log:"
    tail -30 "$log"
  fi
done
exit $status
