#!/usr/bin/env python3
"""Tests of scripts/check.sh on a scratch copy of the tree (a git repository
of its own, committed once): it passes on the copy as it is, and each fault
planted in it fails the check that looks after it."""

import os
import subprocess
import unittest

from scratch_tree import ScratchTreeCase, planted

# What the checks read; every other file is there by name only.
READ_SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp", ".inc", ".ipp", ".asm", ".py", ".sh", ".md", ".txt", ".cmake",
        ".clang-format", ".clang-tidy")


def long_function(lines):
    body = "".join(f"  total += {i};\n" for i in range(lines - 3))
    return f"\nint PlantedLongFunction() {{\n  int total = 0;\n{body}}}\n"


class CheckScriptTest(ScratchTreeCase):
    READ = READ_SUFFIXES

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        git = ["git", "-c", "user.name=check", "-c", "user.email=check@localhost"]
        for step in (["init", "-q", "-b", "main"], ["add", "-A"], ["commit", "-q", "-m", "scratch copy"]):
            subprocess.run(git + step, cwd=cls.root, check=True, capture_output=True)

    def run_check(self, appended=None, build="no-build-here"):
        with planted(self.root, appended):
            done = subprocess.run(["bash", "scripts/check.sh"], cwd=self.root, capture_output=True, text=True,
                                  env=dict(os.environ, CORVANE_BUILD_DIR=build))
        return done.returncode, done.stdout + done.stderr

    def test_cases(self):
        # (what, texts appended to files (made when missing), exit status, texts the output must hold)
        cases = [
            ("the tree as it is", {}, 0,
             ["check: layers ok", "check: ids ok", "check: maps ok", "check: size ok", "check: format ok",
              "tidy skipped: no compile commands in no-build-here", "check: tidy skipped", "0 files changed"]),
            ("a stale map entry", {"core/grub_parser/README.md": "\nThe lines are read in `line_reader.cpp`.\n"}, 1,
             ["core/grub_parser/README.md:", "names line_reader.cpp, which is not in the tree", "check: maps FAILED",
              "check: layers ok", "1 files changed"]),
            ("a 200-line function", {"core/grub_parser/planted.cpp": long_function(200)}, 1,
             ["core/grub_parser/planted.cpp:2: PlantedLongFunction has 200 lines, more than 150",
              "check: size FAILED", "check: maps ok"]),
            ("a 150-line function is fine", {"core/grub_parser/planted.cpp": long_function(150)}, 0,
             ["check: size ok"]),
            ("the processor includes a façade-internal header",
             {"processor/planted.cpp": '#include "core/da_api/context.h"\n'}, 1,
             ['processor/planted.cpp:1: includes "core/da_api/context.h", an internal header of the façade',
              "check: layers FAILED"]),
            ("a changed line clang-format writes otherwise", {"core/grub_parser/common.cpp": "int  Planted( ) {return 1;}\n"},
             1, ["core/grub_parser/common.cpp:", "check: format FAILED", "git clang-format-14"]),
            ("a change without C or C++ lines leaves the format check nothing to refuse", {"core/grub_parser/README.md": "\n"}, 0,
             ["check: format ok"]),
        ]
        for what, appended, status, texts in cases:
            with self.subTest(what):
                code, output = self.run_check(appended)
                self.assertEqual(code, status, output)
                for text in texts:
                    self.assertIn(text, output)


if __name__ == "__main__":
    unittest.main()
