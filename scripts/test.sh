#!/usr/bin/env bash
# Installs what the build and the tests need, builds with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test through CTest. A compiler
# warning of the project's own sources fails the build. The build uses clang
# 14, the fuzz build's compiler, so that every run proves that each fuzz target
# and everything it links compiles and links with it (the replay programs), and
# it costs less CPU than g++ 12; CC and CXX choose another compiler (CC=gcc
# CXX=g++ builds with g++ 12).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/phase_times.sh
source scripts/jobs.sh

build=${CORVANE_BUILD_DIR:-build/asan}
jobs=$(corvane_build_jobs)
# One test per core keeps the cores only about three quarters busy (tests wait
# on image files and outside tools): twice as many tests run at once as the
# build runs compilers.
test_jobs=${CORVANE_TEST_JOBS:-$(( jobs * 2 ))}
export CC=${CC:-clang-14} CXX=${CXX:-clang++-14}
echo "building with $CXX: $jobs compile jobs, $test_jobs tests at once"
phase setup bash scripts/setup.sh
phase layers python3 scripts/check_layers.py
phase configure cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_SANITIZE=ON -DCORVANE_TESTS=ON \
  -DCORVANE_DEBUG_INFO=lines -DCORVANE_WERROR=ON
# The fuzz build (clang, no tests) is configured too, so a change that only
# the test build's CMake accepts fails here rather than in the next fuzz run.
phase fuzzconfig env CC=clang-14 CXX=clang++-14 cmake -S . -B "${build%/*}/fuzz-configure" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_FUZZ=ON -DCORVANE_TESTS=OFF
phase build cmake --build "$build" -j "$jobs"
phase tests ctest --test-dir "$build" --output-on-failure -j "$test_jobs"
bash scripts/count_tests.sh "$build"
