#!/usr/bin/env bash
# A compiler and linker launcher that logs the CPU time of every build step,
# for finding where a build's CPU goes:
#   cmake ... -DCMAKE_CXX_COMPILER_LAUNCHER="/path/scripts/step_cpu.sh;LOG" \
#             -DCMAKE_CXX_LINKER_LAUNCHER="/path/scripts/step_cpu.sh;LOG" \
#             -DCMAKE_C_COMPILER_LAUNCHER=... -DCORVANE_TEST_PCH=ON
# Each step appends "USER SYS WALL OUTPUT" (seconds) to LOG. mold links in a
# child process that its parent does not wait for, so that neither `time` nor
# a shell counts it: links run with --no-fork here. `bash scripts/step_cpu.sh
# --report LOG` sums the log by kind of step and lists the costliest.
set -euo pipefail
if [ "${1:-}" = "--report" ]; then
  log=${2:?usage: step_cpu.sh --report LOG [TOP]}
  top=${3:-30}
  awk '{cpu = $1 + $2; total += cpu
        kind = "library"
        if ($4 ~ /\/tests\/CMakeFiles\/|_tests\.dir\//) kind = "test source"
        if ($4 ~ /fuzz_replay\.dir\//) kind = "fuzz replay source"
        if ($4 !~ /\.o$/) kind = ($4 ~ /\.a$/ ? "archive" : "link")
        if ($4 ~ /corvane_test_pch/) kind = "precompiled header"
        sum[kind] += cpu; n[kind]++ }
       END { printf "%d steps, %.0f CPU s\n", NR, total
             for (k in sum) printf "  %-20s %4d steps %8.0f CPU s (%4.1f %%)\n", k, n[k], sum[k], 100 * sum[k] / total }' "$log"
  echo "costliest steps (CPU s, user + system):"
  awk '{printf "%8.1f  %s\n", $1 + $2, $4}' "$log" | sort -rn | head -"$top"
  exit 0
fi
log=$1; shift
out=unknown link=1
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
  case "${args[i]}" in
    -o) out=${args[i + 1]} ;;
    -c) link=0 ;;
  esac
done
if [ "$link" = 1 ] && [[ " $* " == *" -fuse-ld=mold "* ]]; then
  set -- "$@" -Wl,--no-fork
fi
exec /usr/bin/time -a -o "$log" -f "%U %S %e $out" "$@"
