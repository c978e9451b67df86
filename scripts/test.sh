#!/usr/bin/env bash
# Installs what the build and the tests need, builds with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test through CTest. A compiler
# warning of the project's own sources fails the build. The build uses clang
# 14, the fuzz build's compiler, so that every run proves that each fuzz target
# and everything it links compiles and links with it (the replay programs), and
# it costs less CPU than g++ 12; CC and CXX choose another clang (the
# sanitized build refuses g++: its AddressSanitizer lacks the allocator hooks
# the test kit installs).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/phase_times.sh
source scripts/jobs.sh
source scripts/disk_use.sh

build=${CORVANE_BUILD_DIR:-build/asan}
jobs=$(corvane_build_jobs)
# One test per core keeps the cores only about three quarters busy (tests wait
# on image files and outside tools): twice as many tests run at once as the
# build runs compilers.
test_jobs=${CORVANE_TEST_JOBS:-$(( jobs * 2 ))}
export CC=${CC:-clang-14} CXX=${CXX:-clang++-14}
echo "building with $CXX: $jobs compile jobs, $test_jobs tests at once"

# The tests make their image files in a temporary folder of this run's own
# (their TMPDIR), removed when the run ends: its size is watched, and what a
# test leaves behind is named and never piles up.
mkdir -p "$build"
test_tmp=$(mktemp -d "${TMPDIR:-/tmp}/corvane-ci.XXXXXX")
trap 'disk_stop; rm -rf "$test_tmp"; phase_report' EXIT
disk_track "$test_tmp" "$build/fixture_cache"
disk_watch "$build" "$test_tmp"
# What a clean run needs at its peak (KiB, measured on a clean run): the build
# folder, its fixture cache included, and the tests' temporary files. The
# build folder already there counts towards it.
have_kib=$(du -skx "$build" | cut -f1)
need_build_kib=$(( 3584 * 1024 ))
need_tmp_kib=$(( 1536 * 1024 ))
disk_need "$build" $(( need_build_kib > have_kib ? need_build_kib - have_kib : 0 )) "$test_tmp" "$need_tmp_kib"
disk_free "at the start"
phase setup bash scripts/setup.sh
phase check bash scripts/check.sh
phase configure cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_SANITIZE=ON -DCORVANE_TESTS=ON \
  -DCORVANE_DEBUG_INFO=lines -DCORVANE_WERROR=ON
# The fuzz build (clang, no tests) is configured too, so a change that only
# the test build's CMake accepts fails here rather than in the next fuzz run.
phase fuzzconfig env CC=clang-14 CXX=clang++-14 cmake -S . -B "${build%/*}/fuzz-configure" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_FUZZ=ON -DCORVANE_TESTS=OFF
build_rc=0
# glibc.malloc.hugetlb=1: the compilers and linkers take transparent huge
# pages for their heaps (a sanitized batch compiles in some 400 MB): an eighth
# of the page faults, each of which costs tens of microseconds on a virtual
# machine whose memory the host has taken back. Nothing but page sizes changes.
phase build env GLIBC_TUNABLES="${GLIBC_TUNABLES:+$GLIBC_TUNABLES:}glibc.malloc.hugetlb=1" \
  cmake --build "$build" -j "$jobs" || build_rc=$?
disk_free "after the build"
[ "$build_rc" = 0 ] || exit "$build_rc"
tests_rc=0
phase tests env TMPDIR="$test_tmp" ctest --test-dir "$build" --output-on-failure -j "$test_jobs" || tests_rc=$?
disk_free "after the tests"
echo "peak of the tests' temporary files and fixture cache: $(disk_human "$(disk_peak 0 3)")"
left=$(find "$test_tmp" -mindepth 1 -maxdepth 1 | sed "s|^$test_tmp/||" | sort)
[ -z "$left" ] || echo "the tests left $(wc -l <<<"$left") folders or files in their temporary folder: $(head -20 <<<"$left" | paste -sd' ')"
bash scripts/count_tests.sh "$build"
exit "$tests_rc"
