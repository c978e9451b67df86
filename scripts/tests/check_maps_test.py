#!/usr/bin/env python3
"""Tests of scripts/check_maps.py on a copy of the source tree, changed by one
case at a time."""

import os
import subprocess
import sys
import unittest

from scratch_tree import ROOT, ScratchTreeCase, planted

CHECKER = os.path.join(ROOT, "scripts", "check_maps.py")
MAP = "core/products/zarn/cfg_os/grub_supp/README.md"
# What the checker reads; every other file is there by name only.
READ_SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp", ".inc", ".ipp", ".asm", ".py", ".sh", ".md", ".txt", ".cmake")


class CheckMapsTest(ScratchTreeCase):
    READ = READ_SUFFIXES

    def run_checker(self, appended=None, removed=()):
        with planted(self.root, appended, removed):
            done = subprocess.run([sys.executable, CHECKER, "--root", self.root], capture_output=True, text=True)
        return done.returncode, done.stdout + done.stderr

    def test_cases(self):
        big = "".join(f"int f{i}();\n" for i in range(5100))
        # (what, texts appended, paths removed, exit status, texts the report must hold)
        cases = [
            ("the tree as it is", {}, (), 0, ["every folder over 5000 lines has a map"]),
            ("a map names a file that is gone", {MAP: "\nSee `grub3.cpp`.\n"}, (), 1,
             [f"{MAP}:", "names grub3.cpp, which is not in the tree", "How to fix"]),
            ("a file a map names is removed", {}, ("core/products/zarn/cfg_os/grub_supp/grub2_internal.cpp",), 1,
             [f"{MAP}:", "names grub2_internal.cpp"]),
            ("a map's link leads nowhere", {MAP: "\n[gone](../gone/README.md)\n"}, (), 1,
             ["names ../gone/README.md"]),
            ("a folder name of a folder's map is looked for below it", {MAP: "\nIn `zarn_da/`.\n"}, (), 1,
             ["names zarn_da/"]),
            ("a path from the root", {MAP: "\nSee `core/products/zarn/zarn_da/lookups.h`.\n"}, (), 0, []),
            ("a top-folder path by its stem", {MAP: "\nSee `exe/tests/boot_repair_test`.\n"}, (), 0, []),
            ("a top-folder path that is not there", {MAP: "\nSee `exe/tests/no_such_test`.\n"}, (), 1,
             ["names exe/tests/no_such_test"]),
            ("patterns, placeholders, generated headers and code blocks are not looked for",
             {MAP: "\n`messages/<folder>.h` `fuzz/corpus/NAME` `messages/core_x.h` `core/platform/*`\n"
                   "```\ncat gone.cpp\n```\n`property_ids.h`\n"}, (), 0, []),
            ("a big new folder without a map", {"core/newthing/a.cpp": big}, (), 1,
             ["core/newthing: 5100 source lines and no map (core/newthing/README.md)"]),
            ("a big new folder with a map", {"core/newthing/a.cpp": big, "core/newthing/README.md": "# New\n"},
             (), 0, []),
            ("a folder's lines go to its parent's map when it has none",
             {"core/newthing/a/a.cpp": big[:len(big) // 2], "core/newthing/b/b.cpp": big[:len(big) // 2 + 200]},
             (), 1, ["core/newthing: 5200 source lines and no map"]),
            ("a tests folder needs no map of its own: its lines are its parent's",
             {"core/restore_aw/bootability/tests/big_test.cpp": big}, (), 0, []),
            ("a tests folder's lines can bring its parent over the limit",
             {"core/activator/new/tests/big_test.cpp": big}, (), 1,
             ["core/activator/new: ", "no map (core/activator/new/README.md)"]),
            ("a map removed from a big folder", {}, ("core/restore_aw/bootability/README.md",), 1,
             ["core/restore_aw/bootability:", "no map (core/restore_aw/bootability/README.md)",
              "core/restore_aw/README.md:", "names bootability/README.md"]),
        ]
        for what, appended, removed, status, texts in cases:
            with self.subTest(what):
                code, report = self.run_checker(appended, removed)
                self.assertEqual(code, status, report)
                for text in texts:
                    self.assertIn(text, report)


if __name__ == "__main__":
    unittest.main()
