#!/usr/bin/env bash
# Prints how many tests a configured build runs: each GoogleTest suite is one
# CTest entry (CORVANE_TEST_GROUPS), so CTest's own total counts entries; this
# counts the tests behind them as well. With --number, only the number of tests.
# usage: bash scripts/count_tests.sh [--number] [BUILD_DIR]
set -euo pipefail
number=0
if [ "${1:-}" = "--number" ]; then number=1; shift; fi
build=${1:-build/asan}
entries=$(ctest --test-dir "$build" -N | sed -n 's/^Total Tests: //p')
gtest_entries=$(find "$build" -name '*_groups.cmake' -exec cat {} + | grep -c '^add_test(' || true)
gtests=$(find "$build" -name '*_groups.count' -exec cat {} + | awk '{n += $1} END {print n + 0}')
tests=$(( gtests + entries - gtest_entries ))
if [ "$number" = 1 ]; then echo "$tests"; exit 0; fi
echo "tests: $tests ($gtests GoogleTest tests in $gtest_entries CTest entries, $(( entries - gtest_entries )) other entries)"
