#!/usr/bin/env bash
# The house rules in one run of under a minute: run it before every commit;
# CI runs it first (scripts/test.sh). Each check prints one line, "check:
# NAME ok" or "check: NAME FAILED" with what it refused above it:
#   layers  every #include follows cmake/layers.txt, and nothing outside
#           core/da_api includes the façade's internal headers
#   ids     error ids are written only in the message tables
#   maps    every folder over 5,000 lines has a map (README.md), and every
#           file, folder and link a map names exists
#   size    no function over 150 lines but those of scripts/long_functions.txt,
#           and none of those longer than listed
#   format  the changed lines of changed C/C++ files stand as clang-format-14
#           writes them (.clang-format)
#   tidy    clang-tidy-14 (.clang-tidy) finds nothing on the changed lines of
#           changed .cpp files, compiled as the build compiles them
# The first four look at the whole tree; format and tidy at what changed
# since BASE (committed or not, new files included).
#
# Usage: scripts/check.sh [BASE]
#   BASE  the revision changes are counted from; default: the merge-base of
#         HEAD and main (HEAD itself where there is no main)
# CORVANE_BUILD_DIR names the build folder whose compile_commands.json tidy
# uses (default build/asan); without one, tidy is skipped with a line that
# says so. CORVANE_CHECK_JOBS: clang-format and clang-tidy runs at once
# (default 4). Exit status 0 when every check passed, 1 otherwise.
set -uo pipefail
cd "$(dirname "$0")/.."
start=$(date +%s%N)
base=${1:-$(git merge-base HEAD main 2>/dev/null || git rev-parse HEAD)}
if ! git rev-parse --verify --quiet "$base^{commit}" >/dev/null; then
  echo "check: $base is not a revision of this repository"
  exit 1
fi
build=${CORVANE_BUILD_DIR:-build/asan}
jobs=${CORVANE_CHECK_JOBS:-4}
out=$(mktemp -d "${TMPDIR:-/tmp}/corvane-check.XXXXXX")
trap 'rm -rf "$out"' EXIT

# What changed since the base, committed or not, and files git does not track yet.
mapfile -t changed < <({ git diff --name-only --diff-filter=ACMR "$base" --; git ls-files --others --exclude-standard; } |
                         sort -u)

# The tree-wide checks run at once, each into its own file.
tree_check() {
  local name=$1
  shift
  if "$@" >"$out/$name" 2>&1; then echo ok >"$out/$name.rc"; else echo FAILED >"$out/$name.rc"; fi
}
tree_check layers python3 scripts/check_layers.py &
tree_check ids python3 scripts/check_ids.py &
tree_check maps python3 scripts/check_maps.py &
tree_check size python3 scripts/check_function_size.py &

failed=0
report() {
  local name=$1 state=$2
  [ "$state" = ok ] || { cat "$out/$name"; failed=1; }
  echo "check: $name $state"
}

tree_check format python3 scripts/check_changed.py format --base "$base" --jobs "$jobs" "${changed[@]}"
if [ ! -f "$build/compile_commands.json" ]; then
  echo "tidy skipped: no compile commands in $build (configure a build there, or name one with CORVANE_BUILD_DIR)" \
    >"$out/tidy"
  echo skipped >"$out/tidy.rc"
else
  tree_check tidy python3 scripts/check_changed.py tidy --base "$base" --build "$build" --jobs "$jobs" "${changed[@]}"
fi
wait

for name in layers ids maps size format tidy; do
  state=$(cat "$out/$name.rc")
  if [ "$state" = skipped ]; then
    cat "$out/$name"
    echo "check: $name skipped"
  else
    report "$name" "$state"
  fi
done
tenths=$(( ($(date +%s%N) - start) / 100000000 ))
echo "check: ${#changed[@]} files changed since $(git rev-parse --short "$base"), $((tenths / 10)).$((tenths % 10)) s"
exit "$failed"
