#!/usr/bin/env python3
"""Tests of scripts/check_ids.py on a small tree of one table and one source
per case."""

import os
import subprocess
import sys
import tempfile
import unittest

ROOT = os.environ.get("CORVANE_SOURCE_DIR") or os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CHECKER = os.path.join(ROOT, "scripts", "check_ids.py")

TABLE = """\
@range 1 9
FileReadError  w  -  0x40001  "Error occurred while reading the file."
@id FilePipeClosed 0x40027
Plain          w  -  "No id."
"""


class CheckIdsTest(unittest.TestCase):
    def run_checker(self, files):
        with tempfile.TemporaryDirectory() as root:
            os.makedirs(os.path.join(root, "core/file"))
            with open(os.path.join(root, "core/file/messages.txt"), "w", encoding="utf-8") as f:
                f.write(TABLE)
            for path, text in files.items():
                full = os.path.join(root, path)
                os.makedirs(os.path.dirname(full), exist_ok=True)
                with open(full, "w", encoding="utf-8") as f:
                    f.write(text)
            done = subprocess.run([sys.executable, CHECKER, "--root", root], capture_output=True, text=True)
            return done.returncode, done.stdout + done.stderr

    def test_cases(self):
        # (what, files, exit status, texts the report must hold)
        cases = [
            ("ids named by their symbols",
             {"core/file/a.cpp": "Common::Error e(CORVANE_HERE, Msg::Id::FileReadError, Msg::FileReadError);\n"
                                 "const auto n = 0x12345;  // a number that is no id\n"}, 0,
             ["every error id is a message table's"]),
            ("a copy of a table's id",
             {"core/fdisk/a.cpp": "int f(Common::MessageId id) { return id == 0x40027; }\n"}, 1,
             ["core/fdisk/a.cpp:1: 0x40027 is the id of core/file/messages.txt:3", "How to fix"]),
            ("a copy in a switch, in lower case",
             {"processor/a.cpp": "switch (id) {\n  case 0x40001u: return 1;\n}\n"}, 1,
             ["processor/a.cpp:2: 0x40001 is the id of core/file/messages.txt:2"]),
            ("an id no table has, given where an error is made",
             {"core/da_api/a.cpp": "return Common::Error(CORVANE_HERE, 0x2160099, text);\n"
                                   "Fail(where,0x2160098);\n"}, 1,
             ["core/da_api/a.cpp:1: 0x2160099 is an id given where an error is made", "core/da_api/a.cpp:2: 0x2160098"]),
            ("an id no table has, as a MessageId constant or array",
             {"core/resizer/a.h": "inline constexpr Common::MessageId kFooId = 0x70077;\n"
                                  "constexpr Common::MessageId kQuiet[] = {0x70078, 0x70079};\n"}, 1,
             ["core/resizer/a.h:1: 0x70077 is an id given to a MessageId constant", "core/resizer/a.h:2: 0x70078",
              "core/resizer/a.h:2: 0x70079"]),
            ("ids in comments and texts",
             {"core/file/a.cpp": "// raises 0x40001 when the read is short\n/* 0x40027\n   0x40001 */\n"
                                 "const char* s = \"0x40001\"; const char16_t* w = u\"CORVANE_HERE, 0x2160099\";\n"}, 0, []),
            ("facility-local numbers", {"core/common/registry/a.cpp": "RegError(CORVANE_HERE, 0x4D, text);\n"}, 0, []),
            ("tests, the test kit and fuzz targets may pin the numbers",
             {"core/file/tests/a_test.cpp": "EXPECT_EQ(e.GetCode(), 0x40001u);\n",
              "testing/kit.h": "constexpr Common::MessageId kId = 0x40001;\n",
              "core/file/fuzz/a_fuzz.cpp": "Common::Error(CORVANE_HERE, 0x2160099, t);\n"}, 0, []),
        ]
        for what, files, status, texts in cases:
            with self.subTest(what):
                code, out = self.run_checker(files)
                self.assertEqual(code, status, out)
                for t in texts:
                    self.assertIn(t, out)


if __name__ == "__main__":
    unittest.main()
