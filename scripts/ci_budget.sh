#!/usr/bin/env bash
# What a CI run costs, in the figures a closing note states: the phase table of
# `.ci/run` on a fresh clone of the committed tree, pinned to CORES cores
# (default 2, as on the smallest CI machine) and without a compiler cache, then
# the size of the tree, the compile and link steps, the tests, the cost per
# thousand lines of C++ and the size at which the tree would reach CI's
# 90-minute limit at that cost.
#   bash scripts/ci_budget.sh [CORES]          clone, run and report
#   bash scripts/ci_budget.sh --log LOG [DIR]  report on the log of a finished
#                                              run (DIR: its clone, for steps and tests)
# The run takes some 15 minutes on two idle cores. Other work on the pinned
# cores makes the wall figures larger; the CPU figures much less so.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

if [ "${1:-}" = "--log" ]; then
  log=${2:?usage: ci_budget.sh --log LOG [DIR]}
  tree=${3:-$here}
else
  cores=${1:-2}
  case "$cores" in (*[!0-9]*|''|0) echo "CORES must be a positive number" >&2; exit 2;; esac
  [ "$cores" -le "$(nproc)" ] || { echo "this machine has only $(nproc) cores" >&2; exit 2; }
  tree=$(mktemp -d /tmp/ci_budget.XXXXXX)
  log=$tree.log
  git -C "$here" clone -q --no-hardlinks "$here" "$tree"
  echo "fresh clone of $(git -C "$tree" log -1 --format=%h) in $tree, on cores 0-$((cores - 1)); log: $log"
  echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
  rc=0
  # CI has no compiler cache: none is used here either.
  (cd "$tree" && env -u CMAKE_CXX_COMPILER_LAUNCHER -u CMAKE_C_COMPILER_LAUNCHER CCACHE_DISABLE=1 CI=true \
     taskset -c "0-$((cores - 1))" bash .ci/run) >"$log" 2>&1 || rc=$?
  echo "load after: $(cut -d' ' -f1-3 /proc/loadavg); .ci/run exit code $rc"
fi

# "time build      wall   12:34  cpu   23:45" -> seconds.
seconds() { local t=$1; echo $(( 10#${t%%:*} * 60 + 10#${t##*:} )); }
declare -A wall cpu disk
names=()
while read -r _ name _ w _ c rest; do
  names+=("$name"); wall[$name]=$(seconds "$w"); cpu[$name]=$(seconds "$c")
  # "disk +3.2G": the peak growth of the build's and the tests' file systems.
  d=$(sed -n 's/.*disk \([-+0-9.]*[MG]\).*/\1/p' <<<"$rest"); disk[$name]=${d:--}
done < <(grep -a '^time ' "$log")
[ "${#names[@]}" -gt 0 ] || { echo "no phase lines in $log" >&2; exit 1; }

lines=$(git -C "$tree" ls-files '*.cpp' '*.h' | (cd "$tree" && xargs cat) | wc -l)
build_dir=$tree/${CORVANE_BUILD_DIR:-build/asan}
compiles=? links=? tests=?
if [ -f "$build_dir/build.ninja" ]; then
  commands=$(ninja -C "$build_dir" -t commands)
  compiles=$(grep -c -- ' -c ' <<<"$commands" || true)
  links=$(grep -v -- ' -c ' <<<"$commands" | grep -cE '[ /](c|g|clang)\+\+(-[0-9]+)? ' || true)
  tests=$(bash "$here/scripts/count_tests.sh" --number "$build_dir" 2>/dev/null || echo ?)
fi

total_wall=0 total_cpu=0
printf '\n%-10s %9s %9s %10s\n' phase wall cpu "disk peak"
for n in "${names[@]}"; do
  printf '%-10s %9s %9s %10s\n' "$n" "$(printf '%d:%02d' $((wall[$n] / 60)) $((wall[$n] % 60)))" \
    "$(printf '%d:%02d' $((cpu[$n] / 60)) $((cpu[$n] % 60)))" "${disk[$n]}"
  total_wall=$((total_wall + wall[$n])); total_cpu=$((total_cpu + cpu[$n]))
done
printf '%-10s %9s %9s\n' total "$(printf '%d:%02d' $((total_wall / 60)) $((total_wall % 60)))" \
  "$(printf '%d:%02d' $((total_cpu / 60)) $((total_cpu % 60)))"
echo
echo "lines of C++: $lines; compile steps: $compiles; link steps: $links; tests: $tests"
kloc() { awk -v s="$1" -v l="$lines" 'BEGIN { printf "%.1f", s * 1000 / l }'; }
for n in build tests; do
  [ -n "${wall[$n]:-}" ] && echo "$n per thousand lines: $(kloc "${wall[$n]}") s wall, $(kloc "${cpu[$n]}") s cpu"
done
grep -a -A3 '^---- disk ' "$log" || true
grep -a "^peak of the tests' temporary\|^the tests left\|^DISK SHORT" "$log" || true
echo "whole run per thousand lines: $(kloc "$total_wall") s wall, $(kloc "$total_cpu") s cpu"
awk -v w="$total_wall" -v l="$lines" 'BEGIN {
  if (w > 0) printf "at this cost per line, CI reaches 45 minutes at %d lines and its 90-minute limit at %d lines\n",
                    l * 2700 / w, l * 5400 / w }'
