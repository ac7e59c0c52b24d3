#!/usr/bin/env python3
"""The folder walks (--list, --list --studies, --bids, a study given as INPUT) and names outside
any code page, through palomir-convert as a user runs it. The Windows tree runs the program under
wine (RUNNER), where a folder's identity and a name's UTF-16 form come from the system's own
calls, so the same answers are wanted there.

Usage: walks_test.py PATH-TO-palomir-convert PATH-TO-examples/series [RUNNER ...]
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

CONVERT = None
EXAMPLES = None
RUNNER = []

# Outside every single-byte code page: a Latin letter with an accent and a CJK character.
FOLDER = "s\u00e9r\u65e5"
OUTPUT = "ratt\u00e9"


def run(*args, cwd):
    # Wine takes the arguments from the locale's encoding: UTF-8, as the names are.
    env = dict(os.environ, LC_ALL="C.UTF-8", WINEDEBUG="-all")
    p = subprocess.run(RUNNER + [CONVERT, *args], capture_output=True, cwd=cwd, env=env,
                       timeout=120)
    lines = lambda b: b.decode("utf-8").replace("\r\n", "\n").splitlines()
    return p.returncode, lines(p.stdout), lines(p.stderr)


def tail(path):
    """A printed path from its archive folder on, in POSIX separators (wine prints Z:\\...)."""
    path = path.replace("\\", "/")
    return path[path.index("/archive/") + 1:]


class Walks(unittest.TestCase):
    # Each walk below an ASCII folder (the walk alone) and below FOLDER (the walk and the name).
    ROOTS = ("plain", FOLDER)

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="palomir-walks-")
        for root in self.ROOTS:
            for study in ("2024/rat01", "2025/rat01"):
                shutil.copytree(EXAMPLES, os.path.join(self.tmp, root, "archive", study))

    def tearDown(self):
        shutil.rmtree(self.tmp)

    @staticmethod
    def study(root):
        return os.path.join(root, "archive", "2024", "rat01")  # relative to tmp

    def test_list_and_studies_find_every_folder(self):
        for root in self.ROOTS:
            with self.subTest(root):
                code, out, err = run("--list", self.study(root), cwd=self.tmp)
                self.assertEqual((code, err), (0, []))
                self.assertEqual([tail(row.split("\t")[0]) for row in out[1:]],
                                 ["archive/2024/rat01/1", "archive/2024/rat01/2"])
                code, out, err = run("--list", "--studies", os.path.join(root, "archive"),
                                     cwd=self.tmp)
                self.assertEqual((code, err), (0, []))
                self.assertEqual([tail(line) for line in out],
                                 ["archive/2024/rat01", "archive/2025/rat01"])
                self.assertTrue(all(root in line for line in out), out)

    def test_a_study_as_input_is_refused_with_its_reconstructions(self):
        os.mkdir(os.path.join(self.tmp, "out"))
        for root in self.ROOTS:
            with self.subTest(root):
                code, _, err = run(self.study(root), os.path.join("out", "x.img"), cwd=self.tmp)
                self.assertEqual(code, 2)
                self.assertIn("INPUT holds 2 reconstructions, not one", err[0])
                self.assertEqual(os.listdir(os.path.join(self.tmp, "out")), [])

    def test_bids_converts_the_series_of_the_study(self):
        for root in self.ROOTS:
            with self.subTest(root):
                dataset = os.path.join(self.tmp, root, "dataset")
                code, _, err = run("--bids", dataset, self.study(root), cwd=self.tmp)
                self.assertEqual((code, err), (0, []))
                dwi = os.path.join(dataset, "sub-phantom", "ses-example", "dwi")
                self.assertEqual(sorted(os.listdir(dwi)),
                                 ["sub-phantom_ses-example_dwi." + e
                                  for e in ("bval", "bvec", "json", "nii.gz")])

    def test_names_outside_the_code_page_are_read_and_written_as_given(self):
        os.mkdir(os.path.join(self.tmp, "out"))
        for output, names in ((OUTPUT + ".nii.gz", [OUTPUT + ".json", OUTPUT + ".nii.gz"]),
                              (OUTPUT + ".img", [OUTPUT + ".hdr", OUTPUT + ".img"])):
            with self.subTest(output):
                code, out, err = run(os.path.join(self.study(FOLDER), "1"),
                                     os.path.join("out", output), cwd=self.tmp)
                self.assertEqual((code, err), (0, []))
                self.assertTrue(out[-1].replace("\\", "/").endswith("out/" + output), out)
                self.assertEqual(sorted(os.listdir(os.path.join(self.tmp, "out"))), names)
                for name in names:
                    os.remove(os.path.join(self.tmp, "out", name))

if __name__ == "__main__":
    CONVERT, EXAMPLES = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    RUNNER = sys.argv[3:]
    unittest.main(argv=[sys.argv[0]])
