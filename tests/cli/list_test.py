#!/usr/bin/env python3
"""palomir-convert --list STUDY as a user runs it: tabs into a pipe, aligned columns on a
terminal, exit 0; usage errors exit 2.

Usage: list_test.py PATH-TO-palomir-convert PATH-TO-examples/series [unittest options]
"""

import json
import os
import pty
import shutil
import signal
import subprocess
import tempfile
import sys
import tempfile
import unittest

CONVERT = None
EXAMPLES = None

HEADER = ["SCAN", "RECO", "PROTOCOL", "METHOD", "MATRIX", "SLICES", "VOLUMES", "TYPE",
          "VISU_PARS", "TR_MS", "TE_MS", "FOV_MM", "VOXEL_MM", "POSITION", "NOTE"]


def run(*args):
    p = subprocess.run([CONVERT, *args], capture_output=True, text=True, timeout=60)
    return p.returncode, p.stdout.splitlines(), p.stderr.splitlines()


class List(unittest.TestCase):
    def test_example_study_into_a_pipe(self):
        code, stdout, stderr = run("--list", EXAMPLES)
        self.assertEqual((code, stderr), (0, []))
        rows = [line.split("\t") for line in stdout]
        self.assertEqual(rows[0], HEADER)
        # In a pipe SCAN is the whole path, which converts as INPUT.
        self.assertEqual([r[:2] for r in rows[1:]],
                         [[os.path.join(EXAMPLES, "1"), "1"], [os.path.join(EXAMPLES, "2"), "1"]])
        self.assertEqual(rows[1][2:], ["1_Localizer", "FLASH", "32x32", "3", "1", "int16", "yes",
                                       "100", "4", "32x32", "1x1x1.5", "Head_Prone", ""])
        self.assertEqual(rows[2][9:14], ["2000", "20", "16x16", "1x1x2", "Head_Prone"])

    def test_a_long_path_in_a_pipe_is_whole_and_converts_as_input(self):
        with tempfile.TemporaryDirectory(prefix="palomir-list-") as tmp:
            study = os.path.join(tmp, *["a-rather-long-folder-name-%d" % i for i in range(6)])
            shutil.copytree(os.path.join(EXAMPLES, "1"), os.path.join(study, "1"))
            code, stdout, stderr = run("--list", study)
            self.assertEqual((code, stderr), (0, []))
            scan = stdout[1].split("\t")[0]
            self.assertEqual(scan, os.path.join(study, "1"))
            out = os.path.join(tmp, "anatomy")
            self.assertEqual(run(scan, out), (0, [out + ".img"], []))

    def test_json_parses_back_to_the_same_rows(self):
        code, stdout, stderr = run("--list", "--json", EXAMPLES)
        self.assertEqual((code, stderr), (0, []))
        entries = json.loads("\n".join(stdout))
        _, table, _ = run("--list", EXAMPLES)
        rows = [line.split("\t") for line in table[1:]]
        self.assertEqual(len(entries), len(rows))
        for entry, row in zip(entries, rows):
            self.assertEqual(list(entry), [h.lower() for h in HEADER])
            self.assertIs(entry["visu_pars"], row[8] == "yes")
            self.assertEqual([entry[h.lower()] or "" for h in HEADER if h != "VISU_PARS"],
                             row[:8] + row[9:])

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
                     ["--list", "--batch", EXAMPLES], ["--json", EXAMPLES]):
            with self.subTest(args=args):
                code, stdout, stderr = run(*args)
                self.assertEqual((code, stdout), (2, []))
                self.assertTrue(stderr[0].startswith("palomir-convert: "), stderr)

    def test_a_lost_standard_output_fails_the_command(self):
        # A full disk, and a pipe closed while SIGPIPE is ignored (as under some shells).
        for args in (["--list", EXAMPLES], ["--version"], ["--help"]):
            with self.subTest(args=args, into="/dev/full"):
                with open("/dev/full", "w") as full:
                    p = subprocess.run([CONVERT, *args], stdout=full, stderr=subprocess.PIPE,
                                       text=True, timeout=60)
                self.assertEqual(p.returncode, 1)
                self.assertIn("palomir-convert: cannot write standard output", p.stderr)
        with self.subTest(into="a closed pipe"):
            reader, writer = os.pipe()
            os.close(reader)
            p = subprocess.run([CONVERT, "--list", EXAMPLES], stdout=writer,
                               stderr=subprocess.PIPE, text=True, timeout=60,
                               preexec_fn=lambda: signal.signal(signal.SIGPIPE, signal.SIG_IGN))
            os.close(writer)
            self.assertEqual(p.returncode, 1)
            self.assertIn("cannot write standard output", p.stderr)

    def test_hidden_leftovers_of_a_killed_run_are_passed_over(self):
        # What SIGKILL or a power loss leaves: hidden temporaries beside the outputs, and in a
        # study a hidden scan folder. The listing and the next run into the folder ignore them.
        with tempfile.TemporaryDirectory() as tmp:
            study = os.path.join(tmp, "study")
            shutil.copytree(EXAMPLES, study)
            shutil.copytree(os.path.join(study, "1"), os.path.join(study, ".1.4242-1.part"))
            for name in (".1.4242-2.part", os.path.join("1", "pdata", ".1.4242-3.part")):
                with open(os.path.join(study, name), "w") as f:
                    f.write("half a file")
            out = os.path.join(tmp, "out")
            os.mkdir(out)
            leftovers = [".scan.img.4242-1.part", ".scan.hdr.4242-2.part"]
            for name in leftovers:
                with open(os.path.join(out, name), "w") as f:
                    f.write("half a file")
            code, stdout, stderr = run("--list", study)
            self.assertEqual((code, stderr), (0, []))
            self.assertEqual([line.split("\t")[:2] for line in stdout[1:]],
                             [[os.path.join(study, "1"), "1"], [os.path.join(study, "2"), "1"]])
            code, stdout, stderr = run(os.path.join(study, "1"), os.path.join(out, "scan"))
            self.assertEqual((code, stderr), (0, []))
            self.assertEqual(sorted(os.listdir(out)), sorted(leftovers + ["scan.hdr", "scan.img"]))
            for name in leftovers:
                with open(os.path.join(out, name)) as f:
                    self.assertEqual(f.read(), "half a file")


if __name__ == "__main__":
    CONVERT, EXAMPLES = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:])
