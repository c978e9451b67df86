"""A scratch copy of the source tree for the tests of the house-rule checks,
and faults planted in it one case at a time."""

import contextlib
import os
import shutil
import tempfile
import unittest

ROOT = os.environ.get("CORVANE_SOURCE_DIR") or os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def copy_tree(destination, read_suffixes, source=ROOT):
    """Copies the tree without its build folders and hidden ones: files whose
    names end in one of `read_suffixes` with their contents, every other file
    as an empty file of the same name (the checks look only at its name)."""
    for folder, subdirs, files in os.walk(source):
        subdirs[:] = [d for d in subdirs if not d.startswith((".", "build"))]
        target = os.path.join(destination, os.path.relpath(folder, source))
        os.makedirs(target, exist_ok=True)
        for name in files:
            if name == ".git":
                continue  # a worktree's link to its repository
            if name.endswith(read_suffixes):
                shutil.copyfile(os.path.join(folder, name), os.path.join(target, name))
            else:
                open(os.path.join(target, name), "w").close()


@contextlib.contextmanager
def planted(root, appended=None, removed=()):
    """Appends each text to its file (made when missing) and moves the
    removed paths aside; on leaving, the tree is as it was."""
    saved = {}
    aside = []
    try:
        for path, text in (appended or {}).items():
            full = os.path.join(root, path)
            saved[full] = None
            if os.path.exists(full):
                with open(full, encoding="utf-8") as f:
                    saved[full] = f.read()
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "a", encoding="utf-8") as f:
                f.write(text)
        for path in removed:
            full = os.path.join(root, path)
            os.rename(full, full + ".aside")
            aside.append(full)
        yield
    finally:
        for full in aside:
            os.rename(full + ".aside", full)
        for full, text in saved.items():
            if text is None:
                os.remove(full)
                folder = os.path.dirname(full)
                while folder != root and not os.listdir(folder):
                    os.rmdir(folder)
                    folder = os.path.dirname(folder)
            else:
                with open(full, "w", encoding="utf-8") as f:
                    f.write(text)


class ScratchTreeCase(unittest.TestCase):
    """Tests that work on one scratch copy of the tree (`self.root`), made
    once for the class with the files of READ copied whole."""

    READ = ()

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.root = os.path.join(cls.tmp.name, "tree")
        copy_tree(cls.root, cls.READ)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()
