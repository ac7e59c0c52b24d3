#!/usr/bin/env python3
"""palomir-convert --list STUDY as a user runs it: tabs into a pipe, aligned columns on a
terminal, exit 0; usage errors exit 2.

Usage: list_test.py PATH-TO-palomir-convert PATH-TO-examples/series [unittest options]
"""

import os
import pty
import subprocess
import sys
import unittest

CONVERT = None
EXAMPLES = None

HEADER = ["SCAN", "RECO", "PROTOCOL", "METHOD", "MATRIX", "SLICES", "VOLUMES", "TYPE",
          "VISU_PARS", "NOTE"]


def run(*args):
    p = subprocess.run([CONVERT, *args], capture_output=True, text=True, timeout=60)
    return p.returncode, p.stdout.splitlines(), p.stderr.splitlines()


class List(unittest.TestCase):
    def test_example_study_into_a_pipe(self):
        code, stdout, stderr = run("--list", EXAMPLES)
        self.assertEqual((code, stderr), (0, []))
        rows = [line.split("\t") for line in stdout]
        self.assertEqual(rows[0], HEADER)
        self.assertEqual([r[:2] for r in rows[1:]], [["1", "1"], ["2", "1"]])
        self.assertEqual(rows[1][2:9], ["1_Localizer", "FLASH", "32x32", "3", "1", "int16", "yes"])

    def test_terminal_gets_aligned_columns(self):
        leader, follower = pty.openpty()
        try:
            p = subprocess.run([CONVERT, "--list", EXAMPLES], stdout=follower,
                               stderr=subprocess.PIPE, timeout=60)
            os.close(follower)
            follower = -1
            out = b""
            while True:
                try:
                    chunk = os.read(leader, 65536)
                except OSError:
                    break
                if not chunk:
                    break
                out += chunk
        finally:
            if follower >= 0:
                os.close(follower)
            os.close(leader)
        self.assertEqual(p.returncode, 0)
        lines = out.decode().replace("\r\n", "\n").splitlines()
        self.assertEqual(lines[0].split(), HEADER)
        self.assertNotIn("\t", out.decode())
        # Every row's method starts under the header's METHOD.
        column = lines[0].index("METHOD")
        self.assertEqual([line[column:].split()[0] for line in lines[1:]],
                         ["FLASH", "DtiStandard"])

    def test_usage_errors(self):
        for args in (["--list"], ["--list", "a", "b"], ["--list", "/no/such/study"],
                     ["--list", "--batch", EXAMPLES]):
            with self.subTest(args=args):
                code, stdout, stderr = run(*args)
                self.assertEqual((code, stdout), (2, []))
                self.assertTrue(stderr[0].startswith("palomir-convert: "), stderr)


if __name__ == "__main__":
    CONVERT, EXAMPLES = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:])
