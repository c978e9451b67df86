#!/usr/bin/env bash
# Runs random partition-table edit sequences with new seeds through both disk
# models for MINUTES (default 10), in JOBS explorers at once (default 4), each
# starting from its own seed, and prints every failing sequence cut down to
# the edits that matter. The explorer is built in the sanitized configuration
# (clang 14, which CORVANE_SANITIZE picks) and every sequence's child process
# ends with a LeakSanitizer check. Exit code 0 when no sequence failed.
# Usage: scripts/random_edits.sh [MINUTES] [JOBS] [FIRST_SEED]
set -euo pipefail
cd "$(dirname "$0")/.."
minutes=${1:-10}
jobs=${2:-4}
first=${3:-$(date +%s)}
build=${CORVANE_BUILD_DIR:-build/asan}
if [ ! -d "$build" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_SANITIZE=ON -DCORVANE_TESTS=ON
fi
cmake --build "$build" -j "${CORVANE_JOBS:-4}" --target random_edits_explore table_script

# The explorers find the table tool through the build folder, as under CTest.
export CORVANE_BINARY_DIR=$(cd "$build" && pwd) CORVANE_SOURCE_DIR=$PWD
export CORVANE_DRIVES=
# A sequence that leaves memory behind is a finding (the children check).
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=1
logs=$(mktemp -d)
pids=()
for ((i = 0; i < jobs; i++)); do
  # Seeds of one explorer never reach those of the next within a run.
  "$build/core/fdisk/ver2c/tests/random_edits_explore" --minutes "$minutes" \
    --first-seed $(( (first + i * 100000000) % 4294967296 )) >"$logs/$i.log" 2>&1 &
  pids+=($!)
done
status=0
for ((i = 0; i < jobs; i++)); do
  wait "${pids[$i]}" || status=1
  echo "=== explorer $i"
  cat "$logs/$i.log"
done
# The explorers' counts added up.
cat "$logs"/*.log | awk '/^total: /{s += $2; e += $4; f += $6; x += $9}
  END {printf "all explorers: %d sequences, %d edits, %d injected faults, %d failing\n", s, e, f, x}'
rm -rf "$logs"
exit $status
