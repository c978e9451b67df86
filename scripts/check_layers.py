#!/usr/bin/env python3
"""Checks every #include of the source tree against the layer table.

The table (cmake/layers.txt) puts every source folder into a layer; layers are
listed from the bottom up. A file may include headers of its own layer and of
the layers below it, never of a layer above: a lower layer that must reach a
higher one takes a callback or an interface that the higher layer installs.
Folders of the open kind (tests, test kit, fuzz targets, benchmarks) may
include anything, and nothing outside them may include their headers.

A folder without a row of its own belongs to the nearest folder above it that
has one. A folder's message table (generated header messages/<stem>.h) sits in
its folder's layer unless a row names the table itself (FOLDER/messages.txt):
a table shared with a lower folder is placed in that lower layer. A table's
id-only header (messages/<stem>_ids.h) holds numbers only and may be included
from any layer. A folder that no row covers at all is an error: the table must
say where it belongs.

The façade (core/da_api) is reached from above only through its public
headers. A header of the façade is internal when it declares the façade's
process-wide state (defines the DaContext record, or a function without arguments
that hands out a non-const reference to a process-wide object: DaCtx(),
DaJournal(), DaParams(), ...) or includes an internal header: code that
includes it can change that state without going through the entry points.
No file outside core/da_api but the open layer's may include one.

Usage: check_layers.py [--root DIR] [--table FILE]
Exit status 0 when every include is allowed, 1 when one is not (each is named
with its file, line and edge), 2 when the table cannot be read.
"""

import argparse
import os
import re
import sys

SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp", ".inc", ".ipp")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
OPEN = "open"
MESSAGE_TABLE = "/messages.txt"
FACADE = "core/da_api"
# A declaration that hands out a process-wide object of the façade by
# non-const reference, or the record of its state (its definition: a header
# that only names the record, for functions that take it, hands out nothing).
FACADE_STATE = re.compile(r"^\s*(?!const\b)[\w:<>, ]+&\s*Da\w+\(\s*\)\s*;|\bstruct\s+DaContext\s*\{", re.M)
# Generated headers of a table that is not a message table: the include
# prefix and the table they are made from.
GENERATED_TABLES = {"properties/": "core/da_api/properties.txt"}


class TableError(Exception):
    pass


class Table:
    """Folder rows in layers, read from the table file."""

    def __init__(self, path):
        self.path = path
        self.layers = []  # layer names, bottom up; OPEN is not among them
        self.rows = {}  # folder -> layer name
        self.open_patterns = []  # folder names that are open at any depth ("*/tests")
        layer = None
        with open(path, encoding="utf-8") as f:
            for number, line in enumerate(f, 1):
                text = line.split("#", 1)[0].strip()
                if not text:
                    continue
                words = text.split()
                if words[0] == "layer":
                    if len(words) != 2:
                        raise TableError(f"{path}:{number}: expected 'layer NAME'")
                    layer = words[1]
                    if layer != OPEN:
                        if layer in self.layers:
                            raise TableError(f"{path}:{number}: layer {layer} is listed twice")
                        self.layers.append(layer)
                    continue
                if len(words) != 1:
                    raise TableError(f"{path}:{number}: expected one folder per line")
                if layer is None:
                    raise TableError(f"{path}:{number}: folder {words[0]} before the first 'layer' line")
                folder = words[0].strip("/")
                if folder.startswith("*/"):
                    if layer != OPEN:
                        raise TableError(f"{path}:{number}: a '*/' pattern belongs to the open layer")
                    self.open_patterns.append(folder[2:])
                    continue
                if folder in self.rows:
                    raise TableError(f"{path}:{number}: folder {folder} is listed twice")
                self.rows[folder] = layer

    def layer_of(self, folder):
        """The layer of a folder (repository-relative) or of a message table
        (FOLDER/messages.txt), or None when no row covers it."""
        if folder in self.rows:
            return self.rows[folder]
        if folder.endswith(".txt"):  # a table: FOLDER/messages.txt, FOLDER/properties.txt
            folder = os.path.dirname(folder)
        parts = folder.split("/") if folder else []
        if any(p in self.open_patterns for p in parts):
            return OPEN
        for n in range(len(parts), 0, -1):
            layer = self.rows.get("/".join(parts[:n]))
            if layer is not None:
                return layer
        return None

    def rank(self, layer):
        return len(self.layers) if layer == OPEN else self.layers.index(layer)


def source_files(root):
    for folder, subdirs, files in os.walk(root):
        # Build folders and hidden ones (.git) hold no sources of the tree.
        subdirs[:] = sorted(d for d in subdirs if not d.startswith((".", "build")))
        for name in sorted(files):
            if name.endswith(SOURCE_SUFFIXES):
                yield os.path.relpath(os.path.join(folder, name), root)


def message_folders(root, files):
    """Generated message headers: messages/<stem>.h, the stem being the folder
    of the table with '/' as '_' (a second table of a folder adds a suffix)."""
    stems = {}
    for path in files:
        folder = os.path.dirname(path)
        while folder:
            stems.setdefault(folder.replace("/", "_"), folder)
            folder = os.path.dirname(folder)
    return stems


def resolve(root, including, target, stems):
    """The repository-relative folder of an included header (FOLDER/messages.txt
    for a generated message header), or None when the header is not one of the
    tree's (a system or package header in quotes)."""
    for prefix, table in GENERATED_TABLES.items():
        if target.startswith(prefix):
            return table
    if target.startswith("messages/") and target.endswith("_ids.h"):
        return None  # a table's id-only header holds numbers only: any layer may include it
    if target.startswith("messages/"):
        stem = os.path.splitext(target[len("messages/"):])[0]
        while stem:
            if stem in stems:
                return stems[stem] + MESSAGE_TABLE
            stem = stem.rpartition("_")[0]
        return None
    for base in (root, os.path.join(root, os.path.dirname(including))):
        candidate = os.path.normpath(os.path.join(base, target))
        if os.path.isfile(candidate):
            return os.path.dirname(os.path.relpath(candidate, root))
    return None


def check(root, table):
    files = list(source_files(root))
    stems = message_folders(root, files)
    problems = []
    uncovered = set()
    for path in files:
        folder = os.path.dirname(path)
        layer = table.layer_of(folder)
        if layer is None:
            uncovered.add(folder)
            continue
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            text = f.read()
        for match in INCLUDE.finditer(text):
            target_folder = resolve(root, path, match.group(1), stems)
            if target_folder is None or target_folder in (folder, folder + MESSAGE_TABLE):
                continue
            target_layer = table.layer_of(target_folder)
            if target_layer is None:
                uncovered.add(target_folder)
                continue
            if layer == OPEN or table.rank(target_layer) <= table.rank(layer):
                continue
            line = text.count("\n", 0, match.start()) + 1
            problems.append(f'{path}:{line}: includes "{match.group(1)}": edge {folder} ({layer}) -> '
                            f'{target_folder} ({target_layer}) goes up')
    for folder in sorted(uncovered):
        problems.append(f"{folder}: no row of {os.path.relpath(table.path, root)} covers this folder")
    return problems


def under(path, folder):
    return path == folder or path.startswith(folder + "/")


def internal_headers(root, files):
    """The façade's internal headers: those declaring its process-wide state,
    and every header of the façade that includes one, directly or not."""
    headers = [p for p in files if under(p, FACADE) and p.endswith((".h", ".hpp"))
               and not {"tests", "fuzz"}.intersection(p.split("/"))]
    includes = {}
    internal = set()
    for path in headers:
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            text = f.read()
        includes[path] = set(INCLUDE.findall(text))
        if FACADE_STATE.search(text):
            internal.add(path)
    grown = True
    while grown:
        grown = False
        for path in headers:
            if path not in internal and includes[path] & internal:
                internal.add(path)
                grown = True
    return internal


def check_facade(root, table, files):
    """Includes of the façade's internal headers from outside it."""
    internal = internal_headers(root, files)
    problems = []
    for path in files:
        if under(path, FACADE) or table.layer_of(os.path.dirname(path)) in (OPEN, None):
            continue
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            text = f.read()
        for match in INCLUDE.finditer(text):
            if match.group(1) not in internal:
                continue
            line = text.count("\n", 0, match.start()) + 1
            problems.append(f'{path}:{line}: includes "{match.group(1)}", an internal header of the façade '
                            f"(it hands out the façade's process-wide state)")
    return problems


HOW_TO_FIX = """
How to fix: a file may include only its own layer and the layers below it
(bottom up: {layers}; tests, testing, fuzz and bench may include anything).
- Move the code the lower folder needs down to a layer both can use (byte
  layouts go to core/codec), or
- let the lower layer take a callback or an interface that the higher layer or
  the program installs, or
- if a folder sits in the wrong layer or has no row, add or move its row in
  {table} (a new folder otherwise belongs to the nearest folder above it that
  has a row).
Above the façade, use its public calls (core/da_api/da_api.h, DaGetProperty
and DaSetProperty, and the calls of core/da_api/facade_state.h) instead of its
internal headers.
"""


def main(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description="Checks #include edges against the layer table.")
    parser.add_argument("--root", default=os.path.dirname(here), help="repository root")
    parser.add_argument("--table", help="layer table (default: ROOT/cmake/layers.txt)")
    args = parser.parse_args(argv)
    root = os.path.abspath(args.root)
    try:
        table = Table(args.table or os.path.join(root, "cmake", "layers.txt"))
    except (OSError, TableError) as e:
        print(f"check_layers: {e}", file=sys.stderr)
        return 2
    problems = check(root, table) + check_facade(root, table, list(source_files(root)))
    if not problems:
        print(f"check_layers: every include follows {os.path.relpath(table.path, root)}, "
              f"and nothing outside {FACADE} includes the façade's internal headers")
        return 0
    for p in problems:
        print(p, file=sys.stderr)
    print(HOW_TO_FIX.format(layers=" -> ".join(table.layers), table=os.path.relpath(table.path, root)),
          file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
