#!/usr/bin/env python3
"""Checks that no function of the source tree is longer than LIMIT lines.

A function's length is the count of lines from the line of its opening
brace to that of its closing brace, both included. Lambdas and
local classes count as part of the function that holds them.

The functions that were already longer when the rule came in are listed in
scripts/long_functions.txt with their length then ("FILE NAME LENGTH"); such
a function may stay as long as it is, or grow shorter, never longer. The
list may only shrink: an entry whose function is gone, renamed or no longer
over the limit is reported, so that it is taken off.

The sources are scanned, not compiled: comments, string literals and
preprocessor lines are set aside, and a brace at namespace or class scope
that follows a parameter list opens a function body. The name is the
qualified name before that list (a test's macro call as written, such as
"TEST_F(Suite, Case)").

Usage: check_function_size.py [--root DIR] [--list] [FILE...]
With files, only those are scanned (the list's entries of other files are
not judged). --list prints every function over the limit as a list entry.
Exit status 0 when every function keeps to the rule, 1 otherwise.
"""

import argparse
import bisect
import os
import re
import sys

LIMIT = 150
SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp", ".inc", ".ipp")
LIST = "scripts/long_functions.txt"
NOT_FUNCTIONS = {"if", "for", "while", "switch", "catch", "return", "sizeof", "decltype", "alignof", "noexcept",
                 "static_assert", "requires"}


NEXT = re.compile(r"[\"'/#]")
REST_OF = {'"': re.compile(r'(?:\\.|[^"\\\n])*"?'), "'": re.compile(r"(?:\\.|[^'\\\n])*'?")}
RAW_OPEN = re.compile(r'"([^(\s]{0,16})\(')


def blank_out(text):
    """The text with comments, string and character literals (raw ones
    too) and preprocessor lines (with their continuations) replaced by
    blanks; line ends are kept. A quote inside a number (1'000) stays."""
    out = []
    pos = 0  # where the search goes on
    copied = 0  # what the output holds
    n = len(text)
    while True:
        m = NEXT.search(text, pos)
        if not m:
            break
        p = m.start()
        c = text[p]
        end = None
        if c == "/":
            if text.startswith("//", p):
                end = text.find("\n", p)
            elif text.startswith("/*", p):
                end = text.find("*/", p + 2)
                end = -1 if end < 0 else end + 2
            else:
                pos = p + 1
                continue
        elif c == "#":
            if text[text.rfind("\n", 0, p) + 1:p].strip():
                pos = p + 1
                continue
            end = p
            while True:
                end = text.find("\n", end)
                if end < 0 or text[end - 1] != "\\":
                    break
                end += 1
        elif c == '"' and p > 0 and text[p - 1] == "R" and RAW_OPEN.match(text, p):
            delim = RAW_OPEN.match(text, p).group(1)
            end = text.find(")" + delim + '"', p)
            end = -1 if end < 0 else end + len(delim) + 2
        else:
            if c == "'":
                word = p
                while word > 0 and (text[word - 1].isalnum() or text[word - 1] == "_"):
                    word -= 1
                if word < p and text[word].isdigit():
                    pos = p + 1  # a digit separator
                    continue
            end = REST_OF[c].match(text, p + 1).end()
        if end < 0:
            end = n
        out.append(text[copied:p])
        out.append(re.sub(r"[^\n]", " ", text[p:end]))
        pos = copied = end
    out.append(text[copied:])
    return "".join(out)


WORD = re.compile(r"[A-Za-z_]\w*|::|->|\S")
MARK = re.compile(r"[{};]")


def after_closing(words, k, open_, close):
    """The index after the word that closes words[k] (an `open_`)."""
    depth = 0
    while k < len(words):
        depth += words[k] == open_
        depth -= words[k] == close
        k += 1
        if depth == 0:
            break
    return k


def qualified_from(words, k):
    """Where the qualified name that ends with words[k] begins."""
    while k >= 2 and words[k - 1] == "::":
        k -= 2
    return k


def function_name(header):
    """The qualified name before the first top-level parameter list of a
    header, or None when the header is no function's."""
    words = WORD.findall(header)
    # Leading template parameter lists do not name anything.
    while words[:2] == ["template", "<"]:
        words = words[after_closing(words, 1, "<", ">"):]
    if "(" not in words:
        return None
    p = words.index("(")
    if p >= 1 and words[p - 1] == "operator" and p + 2 < len(words) and words[p + 1] == ")":
        p = words.index("(", p + 2) if "(" in words[p + 2:] else p  # operator()(...)
    before = words[:words.index("operator")] if "operator" in words[:p] else words[:p]
    if "=" in before or words[0] in ("namespace", "extern", "class", "struct", "union", "enum", "typedef", "using"):
        return None
    if "operator" in words[:p]:
        return "".join(words[qualified_from(words, words.index("operator")):p]).replace("operator", "operator ")
    name = words[p - 1] if p > 0 else ""
    if not name or name in NOT_FUNCTIONS or not re.match(r"[A-Za-z_~]", name):
        return None
    if name.isupper() and len(name) > 1:
        # A macro that defines a function, such as TEST(Suite, Case).
        end = after_closing(words, p, "(", ")")
        return name + "(" + " ".join(words[p + 1:end - 1]).replace(" ,", ",") + ")"
    start = qualified_from(words, p - 1)
    if start >= 1 and words[start - 1] == "~":
        start -= 1
    return "".join(words[start:p])


def member_initialiser_brace(header):
    """True when a brace after `header` initialises a member in a
    constructor's initialiser list ("A::A(int x) : b_{x}")."""
    close = header.rfind(")")
    if close < 0 or not re.search(r"(?<!:):(?!:)", header[close:]) and not re.search(r"\)\s*:(?!:)", header):
        return False
    tail = header.rstrip()
    return bool(re.search(r"(?:[A-Za-z_]\w*|>)$", tail)) and not re.search(
        r"\b(?:const|override|final|noexcept|mutable|try)$", tail)


def functions(text):
    """(name, first line, length) of every function body in the text."""
    text = blank_out(text)
    marks = [(m.start(), m.group()) for m in MARK.finditer(text)]
    # The mark that closes each "{".
    match = {}
    stack = []
    for k, (_, c) in enumerate(marks):
        if c == "{":
            stack.append(k)
        elif c == "}" and stack:
            match[stack.pop()] = k
    newlines = [m.start() for m in re.finditer("\n", text)]

    def line_of(pos):
        return bisect.bisect_right(newlines, pos - 1) + 1

    found = []

    def scan(k, end, owner, start):
        """The marks k..end of one namespace or class scope, whose text
        begins at `start`."""
        header_from = start
        while k < end:
            pos, c = marks[k]
            if c == ";":
                header_from = pos + 1
                k += 1
                continue
            if c == "}":
                k += 1
                header_from = pos + 1
                continue
            close = match.get(k, len(marks) - 1)
            header = text[header_from:pos]
            words = WORD.findall(header)
            if words[:1] in (["namespace"], ["extern"]) or (words[:1] == ["inline"] and "namespace" in words):
                scan(k + 1, close, "", pos + 1)
            elif any(w in ("class", "struct", "union") for w in words) and "(" not in words and "=" not in words:
                name = next((words[n + 1] for n in range(len(words) - 1)
                             if words[n] in ("class", "struct", "union") and re.match(r"\w+$", words[n + 1])), "")
                scan(k + 1, close, name, pos + 1)
            elif "(" in words and member_initialiser_brace(header):
                k = close + 1
                continue
            elif "(" in words:
                name = function_name(header)
                if name:
                    if owner and "::" not in name and "(" not in name:
                        name = owner + "::" + name
                    first = line_of(pos)
                    found.append((name, first, line_of(marks[close][0]) - first + 1))
            k = close + 1
            header_from = marks[close][0] + 1 if close < len(marks) else len(text)
        return k

    scan(0, len(marks), "", 0)
    return found


def source_files(root):
    for folder, subdirs, files in os.walk(root):
        subdirs[:] = sorted(d for d in subdirs if not d.startswith((".", "build")))
        for name in sorted(files):
            if name.endswith(SUFFIXES):
                yield os.path.relpath(os.path.join(folder, name), root).replace(os.sep, "/")


def read_list(root):
    entries = {}
    path = os.path.join(root, LIST)
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            for number, line in enumerate(f, 1):
                text = line.split("#", 1)[0].strip()
                if not text:
                    continue
                file, rest = text.split(" ", 1)
                name, length = rest.rsplit(" ", 1)
                entries.setdefault((file, name), []).append((int(length), number))
    return entries


def long_functions(root, files):
    for path in files:
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            text = f.read()
        for name, line, length in functions(text):
            if length > LIMIT:
                yield path, name, line, length


def main(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description="Checks that no function is longer than the limit.")
    parser.add_argument("--root", default=os.path.dirname(here), help="repository root")
    parser.add_argument("--list", action="store_true", help="print the functions over the limit as list entries")
    parser.add_argument("files", nargs="*", help="files to scan (repository-relative); default: the whole tree")
    args = parser.parse_args(argv)
    root = os.path.abspath(args.root)
    files = [f for f in args.files if f.endswith(SUFFIXES) and os.path.exists(os.path.join(root, f))] \
        if args.files else list(source_files(root))
    found = sorted(long_functions(root, files))
    if args.list:
        for path, name, _, length in found:
            print(f"{path} {name} {length}")
        return 0
    allowed = read_list(root)
    problems = []
    seen = set()
    for path, name, line, length in found:
        listed = allowed.get((path, name), [])
        fitting = [entry for entry in listed if entry[0] >= length and (path, name, entry) not in seen]
        if fitting:
            seen.add((path, name, max(fitting)))
            continue
        if listed:
            problems.append(f"{path}:{line}: {name} has {length} lines, more than the {max(listed)[0]} "
                            f"{LIST} allows it (a listed function may only shrink)")
        else:
            problems.append(f"{path}:{line}: {name} has {length} lines, more than {LIMIT}")
    scanned = set(files)
    for (path, name), entries in sorted(allowed.items()):
        if path not in scanned:
            continue
        for entry in entries:
            if (path, name, entry) not in seen:
                problems.append(f"{LIST}:{entry[1]}: {path} {name} is gone or no longer over {LIMIT} lines: "
                                f"take it off the list")
    if not problems:
        print(f"check_function_size: no function is over {LIMIT} lines but the listed ones, none grew")
        return 0
    for p in problems:
        print(p, file=sys.stderr)
    print(f"\nHow to fix: split the function at its own steps (each a named function of its own) until it has "
          f"at most {LIMIT} lines.", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
