#!/usr/bin/env bash
# Installs what the build and the tests need, builds with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test through CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/phase_times.sh

build=${CORVANE_BUILD_DIR:-build/asan}
jobs=${CORVANE_JOBS:-$(( $(nproc) < 4 ? $(nproc) : 4 ))}
# One test per core keeps the cores only about three quarters busy (tests wait
# on image files and outside tools): twice as many tests run at once as the
# build runs compilers.
test_jobs=${CORVANE_TEST_JOBS:-$(( jobs * 2 ))}
phase setup bash scripts/setup.sh
phase layers python3 scripts/check_layers.py
phase configure cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_SANITIZE=ON -DCORVANE_TESTS=ON \
  -DCORVANE_DEBUG_INFO=lines
phase build cmake --build "$build" -j "$jobs"
phase tests ctest --test-dir "$build" --output-on-failure -j "$test_jobs"
