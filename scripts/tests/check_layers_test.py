#!/usr/bin/env python3
"""Tests of scripts/check_layers.py on a copy of the source tree, changed by
one case at a time."""

import os
import subprocess
import sys
import unittest

from scratch_tree import ROOT, ScratchTreeCase, planted

CHECKER = os.path.join(ROOT, "scripts", "check_layers.py")


class CheckLayersTest(ScratchTreeCase):
    READ = (".h", ".cpp", ".txt")  # what the checker reads: the sources and the table

    def run_checker(self, files):
        """Appends each text to its file (made when missing), runs the checker,
        and puts the tree back as it was."""
        with planted(self.root, files):
            done = subprocess.run([sys.executable, CHECKER, "--root", self.root], capture_output=True, text=True)
        return done.returncode, done.stdout + done.stderr

    def test_cases(self):
        # (what, texts appended to files (made when missing), exit status, texts the report must hold)
        up = '#include "core/fdisk/engine.h"\n'
        cases = [
            ("the tree as it is", {}, 0, ["every include follows cmake/layers.txt", "nothing outside core/da_api includes"]),
            ("a lower layer includes a higher one", {"core/common/error.cpp": up}, 1,
             ["core/common/error.cpp:", '"core/fdisk/engine.h"', "edge core/common (common) -> core/fdisk (fdisk)",
              "How to fix"]),
            ("a generated message header of a higher folder",
             {"core/file/dir.cpp": '#include "messages/core_fdisk_windows.h"\n'}, 1,
             ["core/file/dir.cpp:", "edge core/file (file) -> core/fdisk/messages.txt (fdisk)"]),
            ("a message table placed below its folder serves that layer, not lower ones",
             {"core/resizer/library/a.cpp": '#include "messages/core_resizer.h"\n',
              "core/fdisk/a.cpp": '#include "messages/core_resizer.h"\n'}, 1,
             ["edge core/fdisk (fdisk) -> core/resizer/messages.txt (resizer_library)"]),
            ("any layer may include a table's id-only header",
             {"core/codec/a.cpp": '#include "messages/core_da_api_ids.h"\n'}, 0, []),
            ("the generated property numbers belong to the façade's layer",
             {"core/fdisk/a.cpp": '#include "properties/property_ids.h"\n',
              "processor/a.cpp": '#include "properties/property_ids.h"\n'}, 1,
             ["edge core/fdisk (fdisk) -> core/da_api/properties.txt (da_api)"]),
            ("a new folder takes the layer of its parent",
             {"core/resizer/newkind/a.cpp": up + '#include "core/da_api/x.h"\n', "core/da_api/x.h": ""}, 1,
             ["core/resizer/newkind/a.cpp:2:", "edge core/resizer/newkind (resizers) -> core/da_api (da_api)"]),
            ("a new folder may include its parent's layer and below", {"core/resizer/newkind/a.cpp": up}, 0, []),
            ("a folder that no row covers", {"gadgets/a.cpp": ""}, 1, ["gadgets: no row of cmake/layers.txt covers"]),
            ("tests may include anything", {"core/codec/tests/a.cpp": '#include "exe/engine_seam.h"\n'}, 0, []),
            ("production code never includes the test kit", {"exe/a.cpp": '#include "testing/testkit.h"\n'}, 1,
             ["edge exe (exe) -> testing (open)"]),
            ("the processor includes the façade's context", {"processor/a.cpp": '#include "core/da_api/context.h"\n'},
             1, ['processor/a.cpp:1: includes "core/da_api/context.h", an internal header of the façade']),
            ("a façade header that hands out its state by reference is internal",
             {"core/da_api/new_state.h": "struct DaThing;\nDaThing& DaThings();\n",
              "exe/a.cpp": '#include "core/da_api/new_state.h"\n'}, 1,
             ['exe/a.cpp:1: includes "core/da_api/new_state.h", an internal header']),
            ("a façade header that only names the context for the functions taking it is public",
             {"core/da_api/takes_context.h": "struct DaContext;\nvoid DaThing(DaContext& ctx);\n",
              "processor/a.cpp": '#include "core/da_api/takes_context.h"\n'}, 0, []),
            ("so is a façade header that includes an internal one",
             {"core/da_api/wrapper.h": '#include "core/da_api/params.h"\n',
              "core/restore_aw/a.cpp": '#include "core/da_api/wrapper.h"\n'}, 1,
             ['core/restore_aw/a.cpp:1: includes "core/da_api/wrapper.h", an internal header']),
            ("the façade's public calls and its own files are fine",
             {"processor/a.cpp": '#include "core/da_api/da_api.h"\n',
              "core/da_api/zarn/a.cpp": '#include "core/da_api/context.h"\n'}, 0, []),
            ("tests may include the façade's internals",
             {"processor/tests/a.cpp": '#include "core/da_api/context.h"\n'}, 0, []),
            ("a broken table", {"cmake/layers.txt": "core/elsewhere extra words\n"}, 2,
             ["expected one folder per line"]),
        ]
        for what, files, status, texts in cases:
            with self.subTest(what):
                code, out = self.run_checker(files)
                self.assertEqual(code, status, out)
                for t in texts:
                    self.assertIn(t, out)


if __name__ == "__main__":
    unittest.main()
