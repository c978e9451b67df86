#!/usr/bin/env python3
"""Tests of scripts/check_function_size.py: how the scan measures functions
in the constructs the tree uses, and the list of today's long functions,
which may only shrink. Each case is a small tree of its own."""

import os
import subprocess
import sys
import tempfile
import unittest

from scratch_tree import ROOT

CHECKER = os.path.join(ROOT, "scripts", "check_function_size.py")
sys.path.insert(0, os.path.join(ROOT, "scripts"))
import check_function_size  # noqa: E402


def body(lines):
    """A brace-to-brace block of `lines` lines."""
    return "{\n" + "".join(f"  x += {i};\n" for i in range(lines - 2)) + "}\n"


class MeasureTest(unittest.TestCase):
    def test_constructs(self):
        # (what, source, [(name, length)] expected)
        cases = [
            ("a free function", "int F(int x) " + body(5), [("F", 5)]),
            ("a method defined in its class", "class A {\n public:\n  void M() " + body(4) + "};\n", [("A::M", 4)]),
            ("out of its class, in namespaces", "namespace n {\nnamespace {\n}\nvoid A::B::M() const " + body(3) + "}\n",
             [("A::B::M", 3)]),
            ("a constructor's member initialisers are no bodies",
             "A::A(int x) : b_{x}, c_(x), d_{{1, 2}} " + body(6), [("A::A", 6)]),
            ("braces in strings, characters, comments and directives are not counted",
             'void F() {\n  const char* s = "{{{";\n  char c = \'{\';\n  // }}}\n  /* { */\n#define X {\n'
             '  auto r = R"x({)x";\n}\n', [("F", 8)]),
            ("a digit separator is no character literal", "int F() {\n  return 1'000'000;\n}\n", [("F", 3)]),
            ("lambdas and local classes belong to their function",
             "void F() {\n  auto f = [] {\n    return 1;\n  };\n  struct L {\n    int g() { return 2; }\n  };\n}\n",
             [("F", 8)]),
            ("a test macro is named by its call", "TEST_F(Suite, Case) " + body(4), [("TEST_F(Suite, Case)", 4)]),
            ("an operator", "bool operator==(const A& a, const A& b) " + body(3), [("operator ==", 3)]),
            ("records and initialised variables are no functions",
             "struct S {\n  int a;\n};\nconst int v[] = {1, 2};\nenum class E { kA };\n", []),
        ]
        for what, source, expected in cases:
            with self.subTest(what):
                self.assertEqual([(n, l) for n, _, l in check_function_size.functions(source)], expected)


class ListTest(unittest.TestCase):
    def run_checker(self, files, listed):
        with tempfile.TemporaryDirectory() as root:
            for path, text in files.items():
                os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
                with open(os.path.join(root, path), "w", encoding="utf-8") as f:
                    f.write(text)
            os.makedirs(os.path.join(root, "scripts"), exist_ok=True)
            with open(os.path.join(root, "scripts", "long_functions.txt"), "w", encoding="utf-8") as f:
                f.write("# today's long functions\n" + listed)
            done = subprocess.run([sys.executable, CHECKER, "--root", root], capture_output=True, text=True)
            return done.returncode, done.stdout + done.stderr

    def test_cases(self):
        long = "void Long() " + body(200)
        cases = [
            ("a new function over the limit", {"core/a.cpp": long}, "", 1, ["core/a.cpp:1: Long has 200 lines, more than 150"]),
            ("a listed function as long as listed", {"core/a.cpp": long}, "core/a.cpp Long 200\n", 0, []),
            ("a listed function that shrank", {"core/a.cpp": "void Long() " + body(180)}, "core/a.cpp Long 200\n", 0,
             []),
            ("a listed function that grew", {"core/a.cpp": "void Long() " + body(201)}, "core/a.cpp Long 200\n", 1,
             ["Long has 201 lines, more than the 200 scripts/long_functions.txt allows it"]),
            ("a listed function no longer over the limit", {"core/a.cpp": "void Long() " + body(150)},
             "core/a.cpp Long 200\n", 1, ["scripts/long_functions.txt:2: core/a.cpp Long is gone or no longer over"]),
            ("a listed function that is gone", {"core/a.cpp": ""}, "core/a.cpp Long 200\n", 1, ["take it off the list"]),
        ]
        for what, files, listed, status, texts in cases:
            with self.subTest(what):
                code, report = self.run_checker(files, listed)
                self.assertEqual(code, status, report)
                for text in texts:
                    self.assertIn(text, report)


if __name__ == "__main__":
    unittest.main()
