#!/usr/bin/env bash
# Reformats every C and C++ file git tracks with clang-format-14 and the
# tree's .clang-format, for the one commit that brings the whole tree to the
# style (scripts/check.sh holds changed lines to it from then on). It refuses
# to start while a tracked file has uncommitted changes, so that the reformat
# commit holds nothing else, and ends with the share of lines it changed.
#
# Usage: scripts/format_tree.sh        then review, build, test, and commit
#   CORVANE_FORMAT_JOBS  clang-format runs at once (default 4)
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -n "$(git status --porcelain --untracked-files=no)" ]; then
  echo "format_tree: commit or stash your changes first: the reformat goes into a commit of its own"
  exit 1
fi
jobs=${CORVANE_FORMAT_JOBS:-4}
files=$(git ls-files '*.h' '*.hpp' '*.c' '*.cc' '*.cpp' '*.inc' '*.ipp')
total=$(xargs cat <<<"$files" | wc -l)
xargs -P "$jobs" -n 40 clang-format-14 -i --style=file <<<"$files"
changed=$(git diff --numstat | awk '{lines += $2} END {print lines + 0}')
echo "format_tree: $(git diff --name-only | wc -l) files changed, $changed of $total lines ($(awk -v c="$changed" \
  -v t="$total" 'BEGIN {printf "%.1f", 100 * c / t}') %)"
