#!/usr/bin/env python3
"""Tests of tools/propgen.py: what it makes of a table, and the tables it refuses."""

import os
import subprocess
import sys
import tempfile
import unittest

ROOT = os.environ.get("CORVANE_SOURCE_DIR") or os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PROPGEN = os.path.join(ROOT, "tools", "propgen.py")

GOOD = """\
# a comment
2    active       partition GetActive   any       SetActive  journal -
86   label        figure    GetLabel    any       SetLabel   journal text
20   delete       -         -           any       SetDelete  journal -
172  check_now    -         -           any       SetCheck   mode    -
76   -            context   GetDynamic  any       SetDynamic journal -
374  opt_ext4_64bit figure  GetFsFlag   -         -          journal -
401  vol_mount_point partition GetMount -         -          journal -
@constant 76 kIncludeDynamic
@constant 374 kOptExt4Bit64
@name 401 vol_mount_point
"""


class PropgenTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.tmp.cleanup()

    def run_tool(self, text):
        table = os.path.join(self.tmp.name, "properties.txt")
        with open(table, "w", encoding="utf-8") as f:
            f.write(text)
        out = os.path.join(self.tmp.name, "out")
        done = subprocess.run([sys.executable, PROPGEN, table, out], capture_output=True, text=True)
        files = {}
        if done.returncode == 0:
            for name in os.listdir(out):
                with open(os.path.join(out, name), encoding="utf-8") as f:
                    files[name] = f.read()
        return done.returncode, files, done.stderr

    def test_a_table_becomes_numbers_rows_names_and_declarations(self):
        code, files, err = self.run_tool(GOOD)
        self.assertEqual(code, 0, err)
        ids = files["property_ids.h"]
        self.assertIn("kActive = 2;", ids)
        self.assertIn("kCheckNow = 172;", ids)
        self.assertIn("kIncludeDynamic = 76;", ids)  # a number without a name
        self.assertIn("kOptExt4Bit64 = 374;", ids)  # a name whose constant is given
        rows = files["property_rows.inc"].splitlines()
        self.assertIn("{2, Read::kPartition, &GetActive, Write::kAny, &SetActive, Journal::kJournal, Value::kNumber},",
                      rows)
        self.assertIn("{86, Read::kFigure, &GetLabel, Write::kAny, &SetLabel, Journal::kJournal, Value::kText},", rows)
        self.assertIn("{20, Read::kNone, nullptr, Write::kAny, &SetDelete, Journal::kJournal, Value::kNumber},", rows)
        self.assertIn("{172, Read::kNone, nullptr, Write::kAny, &SetCheck, Journal::kMode, Value::kNumber},", rows)
        # Rows go by number whatever the table's order.
        numbers = [int(r[1:r.index(",")]) for r in rows if r.startswith("{")]
        self.assertEqual(numbers, sorted(numbers))
        # Names sorted byte by byte, the extra row beside its twin, no row for 76.
        names = [r for r in files["property_names.inc"].splitlines() if r.startswith("{")]
        self.assertEqual(names, ['{"active", 2},', '{"check_now", 172},', '{"delete", 20},', '{"label", 86},',
                                 '{"opt_ext4_64bit", 374},', '{"vol_mount_point", 401},',
                                 '{"vol_mount_point", 401},'])
        functions = files["property_functions.h"]
        self.assertIn("std::uint64_t GetFsFlag(const GetCall& call);", functions)
        self.assertIn("void SetCheck(SetCall& call);", functions)
        self.assertEqual(functions.count("GetFsFlag("), 1)

    def test_refused_tables(self):
        row = "2 active partition GetActive any SetActive journal -\n"
        cases = [
            ("a row with a column missing", "2 active partition GetActive any SetActive journal\n", "expected"),
            ("a number twice", row + "2 other context GetOther - - journal -\n", "already at"),
            ("a name twice", row + "3 active context GetOther - - journal -\n", "name active already"),
            ("an unknown read group", "2 a volume GetA - - journal -\n", "read group"),
            ("an unknown write need", "2 a - - volume SetA journal -\n", "write need"),
            ("an unknown journal policy", "2 a context GetA - - sometimes -\n", "journal"),
            ("an unknown value kind", "2 a - - any SetA journal path\n", "value"),
            ("a read group without its getter", "2 a context - - - journal -\n", "needs a function"),
            ("a setter without a write need", "2 a - - - SetA journal -\n", "needs a function"),
            ("a value kind on a number that cannot be set", "2 a context GetA - - journal text\n", "without a setter"),
            ("a function named as getter and setter", "2 a context Both any Both journal -\n", "getter and as a setter"),
            ("a number without a name or constant", "76 - context GetA - - journal -\n", "@constant"),
            ("two rows with one constant", "2 a_b context GetA - - journal -\n3 ab - - any SetB journal -\n"
             "@constant 3 kAB\n", "constant kAB already"),
            ("an extra name of an unnamed number", "2 active context GetA - - journal -\n@name 3 other\n",
             "@name for a number"),
            ("a number past the table", "5000 a context GetA - - journal -\n", "number outside"),
            ("a lower-case function", "2 a context getA - - journal -\n", "bad function name"),
        ]
        for what, table, message in cases:
            with self.subTest(what):
                code, _, err = self.run_tool(table)
                self.assertEqual(code, 1, what)
                self.assertIn(message, err, what)


if __name__ == "__main__":
    unittest.main()
