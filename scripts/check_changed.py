#!/usr/bin/env python3
"""The checks that look at the lines a change touched: clang-format (the
style of .clang-format) on changed C/C++ files, and clang-tidy (the checks of
.clang-tidy) on changed .cpp files, with the compile commands of a build
folder. A line counts as changed when it differs from the base revision in
the working tree; every line of a file git does not track yet counts.

format: each changed line must stand as clang-format-14 writes it.

tidy: the build compiles most sources in batches (one translation unit that
includes several .cpp files), so a source is checked inside its batch, with
the batch's own command: the diagnostics shown are those on the file's
changed lines. A source with a command of its own is checked alone. A file
no compile command reaches (a new one not yet configured) is named and
skipped.

Usage: check_changed.py format --base REV FILE...
       check_changed.py tidy --base REV --build DIR [--jobs N] FILE...
Exit status 0 when no changed line is refused, 1 otherwise.
"""

import argparse
import concurrent.futures
import json
import os
import re
import subprocess
import sys

TIDY = "clang-tidy-14"
FORMAT = "clang-format-14"
CPP = (".h", ".hpp", ".c", ".cc", ".cpp", ".inc", ".ipp")
BATCH_INCLUDE = re.compile(r'^#include "([^"]+\.cpp)"', re.M)
HUNK = re.compile(r"^@@ -\S+ \+(\d+)(?:,(\d+))? @@", re.M)


def changed_lines(root, base, path):
    """[first, last] ranges of the lines a change added or altered; the
    whole file when git does not track it yet."""
    tracked = subprocess.run(["git", "ls-files", "--error-unmatch", path], cwd=root, capture_output=True).returncode == 0
    if not tracked:
        with open(os.path.join(root, path), "rb") as f:
            return [[1, max(1, f.read().count(b"\n") + 1)]]
    diff = subprocess.run(["git", "diff", "-U0", base, "--", path], cwd=root, capture_output=True, text=True).stdout
    ranges = []
    for m in HUNK.finditer(diff):
        first, count = int(m.group(1)), int(m.group(2) if m.group(2) is not None else 1)
        if count:
            ranges.append([first, first + count - 1])
    return ranges


def commands(build, root):
    """{source: (translation unit, directory)}: the source's own entry, or
    the batch that includes it."""
    with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as f:
        entries = json.load(f)
    units = {}
    for entry in entries:
        unit = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
        units[unit] = (unit, entry["directory"])
        if "_batch" in os.path.basename(unit) and os.path.exists(unit):
            with open(unit, encoding="utf-8", errors="replace") as f:
                for source in BATCH_INCLUDE.findall(f.read()):
                    full = os.path.normpath(source if os.path.isabs(source) else os.path.join(root, source))
                    units.setdefault(full, (unit, entry["directory"]))
    return units


def run_unit(build, unit, files, filters):
    names = "|".join(re.escape(f) for f in files)
    line_filter = json.dumps([{"name": f, "lines": filters[f]} for f in files])
    done = subprocess.run([TIDY, "-p", build, "--quiet", f"--header-filter=^({names})$", f"--line-filter={line_filter}",
                           "--checks=-readability-function-size", unit], capture_output=True, text=True)
    found = [line for line in done.stdout.splitlines() if re.search(r": (warning|error): ", line)]
    return unit, done.stdout if found else "", found


def check_format(root, base, files, jobs):
    def one(path):
        ranges = changed_lines(root, base, path)
        if not ranges:
            return path, ""
        done = subprocess.run([FORMAT, "--style=file", "--dry-run", "--Werror"] +
                              [f"--lines={a}:{b}" for a, b in ranges] + [path], cwd=root, capture_output=True, text=True)
        return path, done.stderr if done.returncode else ""

    failed = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        for path, text in pool.map(one, [f for f in files if f.endswith(CPP)]):
            if text:
                failed.append(path)
                sys.stdout.write(text)
    if failed:
        print(f"format: {len(failed)} files have changed lines that clang-format-14 writes otherwise; "
              f"mend them with: git clang-format-14 {base}")
        return 1
    return 0


def check_tidy(root, base, build, files, jobs):
    build = os.path.abspath(build)
    units = commands(build, root)
    groups = {}
    filters = {}
    for path in [f for f in files if f.endswith(".cpp")]:
        full = os.path.normpath(os.path.join(root, path))
        if full not in units:
            print(f"tidy: {path} has no compile command in {build} (configure the build again to check it); skipped")
            continue
        ranges = changed_lines(root, base, path)
        if ranges:
            filters[full] = ranges
            groups.setdefault(units[full][0], []).append(full)
    failed = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        for unit, text, found in pool.map(lambda item: run_unit(build, item[0], item[1], filters), groups.items()):
            if found:
                failed += len(found)
                sys.stdout.write(text)
    if failed:
        print(f"tidy: {failed} diagnostics on changed lines")
        return 1
    return 0


def main(argv):
    parser = argparse.ArgumentParser(description="Checks the changed lines of changed files.")
    parser.add_argument("what", choices=("format", "tidy"))
    parser.add_argument("--base", required=True, help="the revision changes are counted from")
    parser.add_argument("--build", help="the build folder whose compile_commands.json tidy uses")
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("files", nargs="*", help="repository-relative paths")
    args = parser.parse_intermixed_args(argv)
    root = subprocess.run(["git", "rev-parse", "--show-toplevel"], capture_output=True, text=True).stdout.strip()
    files = [f for f in args.files if os.path.isfile(os.path.join(root, f))]
    if args.what == "format":
        return check_format(root, args.base, files, args.jobs)
    if not args.build:
        parser.error("tidy needs --build")
    return check_tidy(root, args.base, args.build, files, args.jobs)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
