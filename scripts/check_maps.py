#!/usr/bin/env python3
"""Checks the folder maps: every folder that needs a map has one, and every
file and folder a map names exists.

A map is the README.md of the folder it describes. The source lines of a
folder that has no map fall to the nearest map above it, so a folder's load
is its own source lines plus the loads of its subfolders that have no map of
their own; a folder whose load is above LIMIT lines needs a map. Test, fuzz
and fixture folders are described by their parent's map and never need one
of their own; the repository root's README is the map of the top folders.

Every README.md of the tree and every page under docs/ is read. Outside
fenced code blocks, a name counts as a path when it is a Markdown link's
target, or a backquoted name without blanks that ends in a source or
document suffix (".h", ".cpp", ".py", ".md", ...), ends in "/", or starts
with a top folder of the tree ("core/", "scripts/", ...); "a.h/.cpp" and
"`a.h` `.cpp`" name both files. A path is looked for beside the map, then
from the repository root, then anywhere in the tree by its last parts
("cfg_os/boot_restore.h"); a file name without "/" may also be one the
generators in tools/ write, and a folder name alone ("zarn_da/") in a
folder's map is looked for below that folder only. A top-folder path without a
suffix may name a file by its stem ("exe/tests/boot_repair_test"). Names
with "<", "*", "…" or "$" are patterns, names written in capitals stand for
any name (fuzz/corpus/NAME), and headers generated from the tables
(messages/, properties/) and paths in build folders are not looked for.

Usage: check_maps.py [--root DIR]
Exit status 0 when every map is there and every name it gives exists, 1
otherwise (each problem is named with its map and line).
"""

import argparse
import os
import re
import sys

LIMIT = 5000
SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp", ".inc", ".ipp", ".asm", ".py", ".sh")
# Folders described by their parent's map.
DESCRIBED_BY_PARENT = {"tests", "fuzz", "fixtures", "corpus", "regressions", "options"}
NAMED_SUFFIXES = SOURCE_SUFFIXES + (".md", ".txt", ".cmake", ".json", ".xml.in")
TOP_FOLDERS = ("core/", "processor/", "exe/", "testing/", "scripts/", "bench/", "fuzz/", "tools/", "cmake/",
               "docs/")
# Headers the build generates from the message and property tables.
GENERATED_PREFIXES = ("messages/", "properties/", "generated/")
PATTERN_MARKS = ("<", ">", "*", "…", "$", "{", "}", "(", ")", "\\", "|", ",", "=", "'", '"')
LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")
GENERATED_NAME = re.compile(r"[A-Za-z0-9_.-]+\.(?:h|inc|cpp)\b")
SPAN = re.compile(r"`([^`\n]+)`")
MAP = "README.md"


def skipped(name):
    return name.startswith((".", "build"))


def source_lines(path):
    with open(path, "rb") as f:
        return f.read().count(b"\n")


def folders_needing_maps(root):
    """(folder, load) of every folder whose load is above LIMIT and that has
    no map of its own."""
    loads = {}
    missing = []
    for folder, subdirs, files in os.walk(root, topdown=False):
        rel = os.path.relpath(folder, root)
        if rel != "." and any(skipped(p) for p in rel.split(os.sep)):
            continue
        load = sum(source_lines(os.path.join(folder, f)) for f in files if f.endswith(SOURCE_SUFFIXES))
        for d in subdirs:
            child = os.path.join(folder, d)
            if not skipped(d) and not os.path.isfile(os.path.join(child, MAP)):
                load += loads.get(child, 0)
        loads[folder] = load
        parts = [] if rel == "." else rel.split(os.sep)
        if load > LIMIT and not os.path.isfile(os.path.join(folder, MAP)) and \
                not DESCRIBED_BY_PARENT.intersection(parts):
            missing.append(("/".join(parts) or ".", load))
    return sorted(missing)


def map_files(root):
    for folder, subdirs, files in os.walk(root):
        subdirs[:] = sorted(d for d in subdirs if not skipped(d))
        rel = os.path.relpath(folder, root)
        for name in sorted(files):
            if name == MAP or (rel.split(os.sep)[0] == "docs" and name.endswith(".md")):
                yield os.path.normpath(os.path.join(rel, name))


class Tree:
    """Every file and folder of the tree, for the searches by last parts."""

    def __init__(self, root):
        self.paths = set()
        self.stems = set()
        self.generated = set()  # file names the generators of tools/ write
        for folder, subdirs, files in os.walk(root):
            subdirs[:] = [d for d in subdirs if not skipped(d)]
            rel = os.path.relpath(folder, root)
            rel = "" if rel == "." else rel.replace(os.sep, "/")
            for name in subdirs + files:
                path = f"{rel}/{name}" if rel else name
                self.paths.add(path)
                if name in files:
                    self.stems.add(os.path.splitext(path)[0])
            for name in files:
                if rel == "tools" and name.endswith(".py"):
                    with open(os.path.join(folder, name), encoding="utf-8", errors="replace") as f:
                        self.generated.update(GENERATED_NAME.findall(f.read()))

    def index(self):
        """The paths by their last part, made on first use."""
        if not hasattr(self, "_by_leaf"):
            self._by_leaf = {}
            for path in self.paths:
                self._by_leaf.setdefault(path.rsplit("/", 1)[-1], []).append(path)
        return self._by_leaf

    def exists(self, path):
        return path.strip("/") in self.paths

    def below(self, folder, name):
        """True when some path below `folder` ("" for the whole tree) ends in `name`."""
        name = name.strip("/")
        prefix = f"{folder}/" if folder else ""
        candidates = self.index().get(name.rsplit("/", 1)[-1], ())
        return any(p.startswith(prefix) and (p == prefix + name or p.endswith("/" + name)) for p in candidates)


def names_of(text):
    """(line, name, is_link) of every name the map gives outside fenced code."""
    fenced = False
    for number, line in enumerate(text.splitlines(), 1):
        if line.lstrip().startswith("```"):
            fenced = not fenced
            continue
        if fenced:
            continue
        for match in LINK.finditer(line):
            yield number, match.group(1), True
        previous = None
        for match in SPAN.finditer(line):
            name = match.group(1).strip()
            # "`a.h` `.cpp`" names a.h and a.cpp.
            if previous and re.fullmatch(r"\.[a-z]+", name) and not line[previous.end():match.start()].strip():
                stem = os.path.splitext(previous.group(1).strip())[0]
                if stem:
                    yield number, stem + name, False
            else:
                yield number, name, False
            previous = match if not re.fullmatch(r"\.[a-z]+", name) else previous


def is_placeholder(name):
    """A part written in capitals (NAME, TARGET) stands for any name."""
    return any(re.fullmatch(r"[A-Z][A-Z0-9_]*", part) for part in name.strip("/").split("/"))


def is_path(name):
    if not name or any(c.isspace() for c in name) or any(m in name for m in PATTERN_MARKS):
        return False
    if name.startswith((".", "/", "-", "build/") + GENERATED_PREFIXES) or "://" in name or is_placeholder(name):
        return False
    return name.endswith(NAMED_SUFFIXES) or name.endswith("/") or name.startswith(TOP_FOLDERS) or \
        bool(re.search(r"\.h/\.cpp$", name))


def expand(name):
    if name.endswith(".h/.cpp"):
        return [name[:-len("/.cpp")], name[:-len(".h/.cpp")] + ".cpp"]
    return [name]


def resolves(tree, map_path, name, is_link):
    folder = os.path.dirname(map_path).replace(os.sep, "/")
    wide = folder == "" or folder.split("/")[0] == "docs"
    if is_link:
        target = name.split("#", 1)[0]
        if not target or re.match(r"^[a-z]+:", target):
            return True
        joined = os.path.normpath(os.path.join(folder, target)).replace(os.sep, "/")
        return not joined.startswith("..") and tree.exists(joined)
    beside = os.path.normpath(os.path.join(folder, name)).replace(os.sep, "/")
    if tree.exists(beside) or tree.exists(name):
        return True
    if name.startswith(TOP_FOLDERS) and not name.endswith("/") and \
            (name in tree.stems or beside in tree.stems):
        return True
    if "/" not in name.strip("/"):
        if name.endswith("/") and not wide:
            return tree.below(folder, name)
        return tree.below("", name) or name in tree.generated
    return tree.below("", name)


def stale_names(root, tree):
    problems = []
    for map_path in map_files(root):
        with open(os.path.join(root, map_path), encoding="utf-8") as f:
            text = f.read()
        for number, name, is_link in names_of(text):
            if not is_link and not is_path(name):
                continue
            for one in ([name] if is_link else expand(name)):
                if not resolves(tree, map_path, one, is_link):
                    problems.append(f"{map_path}:{number}: names {one}, which is not in the tree")
    return problems


HOW_TO_FIX = """
How to fix: a folder whose source lines (with those of its subfolders that
have no map) pass {limit} gets a map, README.md in the folder: what the
folder does, its files in the order a reader needs them, how data flows
through it, and where its tests and fixtures are. A map that names a file
or folder that was moved or removed is mended where it names it.
"""


def main(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description="Checks that the folder maps exist and name existing paths.")
    parser.add_argument("--root", default=os.path.dirname(here), help="repository root")
    args = parser.parse_args(argv)
    root = os.path.abspath(args.root)
    problems = [f"{folder}: {load} source lines and no map ({folder}/{MAP})"
                for folder, load in folders_needing_maps(root)]
    problems += stale_names(root, Tree(root))
    if not problems:
        print(f"check_maps: every folder over {LIMIT} lines has a map, and every path a map names exists")
        return 0
    for p in problems:
        print(p, file=sys.stderr)
    print(HOW_TO_FIX.format(limit=LIMIT), file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
