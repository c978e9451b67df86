#!/usr/bin/env python3
"""Checks that every error id of the engine is written down once: in a message
table (messages.txt and the other *messages.txt of the tree), from which
tools/msggen.py makes Msg::Id::<Symbol>.

A source outside the open layer (tests, the test kit, fuzz targets and
benchmarks, which may pin the numbers they expect) is refused when its code,
comments and string literals left out, holds a hex number above 0xFFFF that

- is an id of a table (a copy of the table's number), or
- stands where an id goes: right after an error's location (`CORVANE_HERE, 0x…`,
  `where, 0x…`), or as the value of a Common::MessageId constant or array.

Facility-local numbers (below 0x10000, such as the registry's) are left alone.
The way out is a row of the folder's table (`SYMBOL w - ID "TEXT"`, or
`@id SYMBOL ID` for an id raised without a text of the table) and
Msg::Id::SYMBOL at the site.

Usage: check_ids.py [--root DIR]
Exit status 0 when no source holds such a number, 1 when one does (each is
named with its file and line).
"""

import argparse
import os
import re
import sys

SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp", ".inc", ".ipp")
OPEN_TOPS = ("testing", "fuzz", "bench")
OPEN_FOLDERS = ("tests", "fuzz")
HEX = re.compile(r"\b0[xX]([0-9A-Fa-f]+)[uUlL]*\b")
AFTER_LOCATION = re.compile(r"\b(?:CORVANE_HERE|where)\s*,\s*0[xX]([0-9A-Fa-f]+)")
ID_CONSTANT = re.compile(r"\bMessageId\s+\w+\s*(?:\[\s*\w*\s*\])?\s*=\s*\{?([^;]*)")
LOWEST_ID = 0x10000


def walk(root):
    for folder, subdirs, files in os.walk(root):
        subdirs[:] = sorted(d for d in subdirs if not d.startswith((".", "build")))
        for name in sorted(files):
            yield os.path.relpath(os.path.join(folder, name), root)


def table_ids(root):
    """Every id of every message table: {id: 'table:line'}."""
    ids = {}
    for path in walk(root):
        if not path.endswith("messages.txt"):
            continue
        with open(os.path.join(root, path), encoding="utf-8") as f:
            for number, line in enumerate(f, 1):
                words = line.split()
                if not words or words[0].startswith("#") or words[0] == "@range":
                    continue
                text = words[2] if words[0] == "@id" and len(words) == 3 else (
                    words[3] if len(words) > 3 and not words[3].startswith(('"', "'")) else None)
                if text:
                    try:
                        ids.setdefault(int(text, 0), f"{path}:{number}")
                    except ValueError:
                        pass  # msggen reports a bad id
    return ids


def code_only(text):
    """The text with comments, string and character literals blanked (line
    breaks kept, so that line numbers stay)."""
    out = []
    i, n = 0, len(text)
    while i < n:
        if text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("\n" * text.count("\n", i, j))
            i = j
        elif text.startswith('R"', i):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            end = text.find(")" + (m.group(1) if m else "") + '"', i)
            j = n if end < 0 else end + len(m.group(1) if m else "") + 2
            out.append('""' + "\n" * text.count("\n", i, j))
            i = j
        elif text[i] in "\"'":
            quote, j = text[i], i + 1
            while j < n and text[j] != quote and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(quote * 2)
            i = j + 1
        else:
            out.append(text[i])
            i += 1
    return "".join(out)


def is_open(path):
    parts = path.split(os.sep)
    return parts[0] in OPEN_TOPS or any(p in OPEN_FOLDERS for p in parts[:-1])


def check(root):
    ids = table_ids(root)
    problems = []
    for path in walk(root):
        if not path.endswith(SOURCE_SUFFIXES) or is_open(path):
            continue
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            code = code_only(f.read())
        for number, line in enumerate(code.split("\n"), 1):
            found = {}
            for m in HEX.finditer(line):
                value = int(m.group(1), 16)
                if value >= LOWEST_ID and value in ids:
                    found[value] = f"the id of {ids[value]}"
            for m in AFTER_LOCATION.finditer(line):
                value = int(m.group(1), 16)
                if value >= LOWEST_ID:
                    found.setdefault(value, "an id given where an error is made")
            for m in ID_CONSTANT.finditer(line):
                for h in HEX.finditer(m.group(1)):
                    value = int(h.group(1), 16)
                    if value >= LOWEST_ID:
                        found.setdefault(value, "an id given to a MessageId constant")
            for value, why in sorted(found.items()):
                problems.append(f"{path}:{number}: 0x{value:X} is {why}")
    return problems


HOW_TO_FIX = """
How to fix: name the id by its table's symbol, Msg::Id::<Symbol> (header
"messages/<stem>.h", or "messages/<stem>_ids.h", which any layer may include).
An id that no table has yet gets a row in the table of the folder that raises
it: the id column of the row of the text it is raised with, or
"@id Symbol 0x..." when it has no text of the table.
"""


def main(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description="Checks that error ids are written only in the message tables.")
    parser.add_argument("--root", default=os.path.dirname(here), help="repository root")
    args = parser.parse_args(argv)
    problems = check(os.path.abspath(args.root))
    if not problems:
        print("check_ids: every error id is a message table's")
        return 0
    for p in problems:
        print(p, file=sys.stderr)
    print(HOW_TO_FIX, file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
