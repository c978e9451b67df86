#!/usr/bin/env python3
"""Tests of tools/msggen.py: error ids beside texts, and the tables it refuses."""

import os
import subprocess
import sys
import tempfile
import unittest

ROOT = os.environ.get("CORVANE_SOURCE_DIR") or os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MSGGEN = os.path.join(ROOT, "tools", "msggen.py")


def read_text(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


class MsggenTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.tmp.cleanup()

    def run_tool(self, *tables, mode="header"):
        paths = []
        for i, text in enumerate(tables):
            path = os.path.join(self.tmp.name, f"t{i}.txt")
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
            paths.append(path)
        out = os.path.join(self.tmp.name, "out.h")
        args = [MSGGEN, "header", paths[0], out] if mode == "header" else [MSGGEN, "catalog", out, *paths]
        done = subprocess.run([sys.executable, *args], capture_output=True, text=True)
        text = read_text(out) if done.returncode == 0 else ""
        ids = os.path.join(self.tmp.name, "out_ids.h")
        self.ids = read_text(ids) if done.returncode == 0 and mode == "header" else ""
        return done.returncode, text, done.stderr

    def test_ids_beside_texts_and_further_ids(self):
        code, header, err = self.run_tool(
            "@range 10 20\n"
            "Plain      w  -   \"No id.\"\n"
            "WithId     w  12  0x1000E1  \"Has an id.\"\n"
            "Narrow     n  -   0x70015\t\"Narrow with an id.\"\n"
            "@id Second 0x10C469\n")
        self.assertEqual(code, 0, err)
        # Slots are given as before: the id column takes no slot.
        self.assertIn("WideMessage Plain{10};", header)
        self.assertIn("WideMessage WithId{12};", header)
        self.assertIn("NarrowMessage Narrow{11};", header)
        # The ids go into the id-only header, which the table's header includes
        # and which includes nothing of the engine.
        self.assertIn('#include "messages/out_ids.h"', header)
        # No id in the code (the first comment line names the source table,
        # whose temporary folder may happen to hold "0x").
        code_lines = [line for line in header.splitlines() if not line.startswith("//")]
        self.assertNotIn("0x", "\n".join(code_lines))
        self.assertIn("WithId = 0x1000E1;", self.ids)
        self.assertIn("Narrow = 0x70015;", self.ids)
        self.assertIn("Second = 0x10C469;", self.ids)
        self.assertNotIn("Plain =", self.ids)
        self.assertEqual([line for line in self.ids.splitlines() if line.startswith("#include")],
                         ["#include <cstdint>"])
        # The table's UTF-16 texts by id, under the header's name; a narrow text
        # and an id without a text of its own are not among them.
        self.assertIn("inline constexpr ::Common::IdText out[] = {\n    {Id::WithId, WithId},\n};", header)

    def test_refused_tables(self):
        cases = [
            ("an id that is no number", "@range 1 2\nA w - 0xZZ \"t\"\n", "bad error id"),
            ("an id of zero", "@range 1 2\nA w - 0 \"t\"\n", "error id outside"),
            ("an id past 32 bits", "@range 1 2\nA w - 0x100000000 \"t\"\n", "error id outside"),
            ("an @id row without its id", "@range 1 2\n@id A\n", "@id SYMBOL ID"),
            ("an @id named like a text", "@range 1 2\nA w - \"t\"\n@id A 0x10\n", "repeated"),
        ]
        for what, table, message in cases:
            with self.subTest(what):
                code, _, err = self.run_tool(table)
                self.assertNotEqual(code, 0)
                self.assertIn(message, err)

    def test_an_id_symbol_is_unique_across_tables(self):
        code, _, err = self.run_tool("@range 1 2\nA w - \"t\"\n", "@range 3 4\n@id A 0x10\n", mode="catalog")
        self.assertNotEqual(code, 0)
        self.assertIn("already used", err)


if __name__ == "__main__":
    unittest.main()
