#!/usr/bin/env python3
"""The archive forms of palomir-convert: the work list (--list --studies), one task of it
(--bids DATASET --task-list FILE --task N), and the whole archive through GNU parallel as the
README shows it.

Usage: archive_test.py PATH-TO-palomir-convert PATH-TO-bids-validator [unittest options]
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import archive_fixture
from archive_fixture import bids_test

CONVERT = VALIDATOR = None  # set from argv


def run(*args, **how):
    r = subprocess.run([CONVERT] + list(args), capture_output=True, text=True, **how)
    return r.returncode, r.stdout, r.stderr


class TempCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="palomir-archive-")

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def path(self, *parts):
        return os.path.join(self.tmp, *parts)

    def study(self, relative, subject="r1", session="s1"):
        return archive_fixture.study(self.tmp, relative, subject, session).root


class WorkList(TempCase):
    def test_one_line_per_study_in_natural_order(self):
        studies = [self.study(r) for r in ("lab/study2", "lab/study10", "a/b/c/d/deep")]
        # A study inside a study's folder is that study's business, not a second study.
        self.study("lab/study2/old copy")
        # Hidden folders are passed over, at any level.
        self.study(".trash/study1")
        self.study("lab/.snapshot/study3")
        # A subject file without scan folders is no study; scan folders without a subject file
        # are one (studies are often shared so), but a series kept flat, its reconstruction
        # beside its acqp, does not make the folder above it a study.
        os.makedirs(self.path("notes/1/figures"))
        with open(self.path("notes/subject"), "w") as f:
            f.write("##TITLE=x\n")
        os.makedirs(self.path("loose/5/pdata/1"))
        studies.append(self.path("loose"))
        os.makedirs(self.path("kept/flat"))
        for name in ("acqp", "reco", "2dseq"):
            with open(self.path("kept/flat", name), "w") as f:
                f.write("##TITLE=x\n")
        # A link back up (a loop) and a second way to a study already listed.
        os.symlink(self.tmp, self.path("lab/loop"))
        os.makedirs(self.path("z"))
        os.symlink(self.path("lab/study10"), self.path("z/again"))
        code, stdout, stderr = run("--list", "--studies", self.tmp)
        self.assertEqual((code, stderr), (0, ""))
        self.assertEqual(stdout.splitlines(), [studies[2], studies[0], studies[1], studies[3]])

    def test_a_list_that_leaves_a_study_out_fails_and_says_where(self):
        """What it found is still listed; each place it could not look is named; exit 1."""
        os.chmod(self.tmp, 0o755)
        cases = [
            # name, how the archive leaves a study out, the line that says where
            ("below the depth bound", lambda: self.study("deep/" + "/".join("d%d" % i for i in
                                                                           range(11))),
             "the listing stops 10 levels down: the folders in %s are not searched"
             % self.path("deep", *["d%d" % i for i in range(9)])),
            ("a folder that cannot be read", lambda: (self.study("shut/s"),
                                                  os.chmod(self.path("shut"), 0)), "cannot read the folder %s: its studies are not listed"
             % self.path("shut")),
            ("a name with a line break", lambda: self.study("line\nbreak"),
             "left out, its name holds a line break: " + self.path("line\nbreak")),
        ]
        found = self.study("found")
        # Root reads every folder: the listing is another user's, as on a shared archive.
        as_user = {"user": 65534, "group": 65534} if os.geteuid() == 0 else {}
        for name, leave_out, line in cases:
            with self.subTest(name):
                os.makedirs(self.path("shut"), exist_ok=True)
                leave_out()
                try:
                    code, stdout, stderr = run("--list", "--studies", self.tmp, **as_user)
                finally:
                    os.chmod(self.path("shut"), 0o755)
                    for gone in ("deep", "shut", "line\nbreak"):
                        shutil.rmtree(self.path(gone), ignore_errors=True)
                self.assertEqual((code, stdout), (1, found + "\n"))
                self.assertEqual(stderr, "palomir-convert: %s\npalomir-convert: the list of "
                                 "studies under %s is incomplete\n" % (line, self.tmp))

    def test_paths_are_whole_from_a_relative_archive(self):
        s = self.study("x/y")
        code, stdout, _ = run("--list", "--studies", "x", cwd=self.tmp)
        self.assertEqual((code, stdout), (0, s + "\n"))

    def test_usage_errors(self):
        cases = [
            (["--studies", self.tmp], "--studies goes with --list"),
            (["--list", "--studies", "--json", self.tmp], "--json does not go with --studies"),
            (["--list", "--studies"], "missing operand"),
            (["--list", "--studies", self.path("none")], "ARCHIVE is not a folder"),
            (["--bids", self.tmp, "--task", "1"], "--task needs --task-list"),
            (["--bids", self.tmp, "--task-list", "x"], "--task-list needs --task"),
            (["--task-list", "x", "--task", "1", self.tmp], "go with --bids"),
            (["--bids", self.path("ds"), "--task-list", "x", "--task", "1", self.tmp],
             "--task-list takes DATASET alone"),
            (["--bids", self.path("ds"), "--task-list", "x", "--task", "0"], "from 1, not '0'"),
            (["--bids", self.path("ds"), "--task-list", "x", "--task", "2x"], "not '2x'"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                code, stdout, stderr = run(*args)
                self.assertEqual((code, stdout), (2, ""))
                self.assertIn(message, stderr)


class OneTask(TempCase):
    def write_list(self, lines):
        path = self.path("tasks.txt")
        with open(path, "w") as f:
            f.write("".join(line + "\n" for line in lines))
        return path

    def test_task_n_converts_the_study_on_line_n_alone(self):
        studies = [self.study("a", "ratA"), self.study("b", "ratB"), self.study("c", "ratC")]
        tasks = self.write_list(studies)
        ds = self.path("ds")
        code, stdout, stderr = run("--bids", ds, "--task-list", tasks, "--task", "2")
        self.assertEqual((code, stderr), (0, ""))
        self.assertTrue(stdout.startswith(os.path.join(ds, "sub-ratB", "ses-s1", "anat")), stdout)
        self.assertEqual(sorted(n for n in os.listdir(ds) if n.startswith("sub-")), ["sub-ratB"])
        # Its own participant row: the tables are rebuilt at the end of every task.
        rows = bids_test.read_tsv(os.path.join(ds, "participants.tsv"))
        self.assertEqual([r["participant_id"] for r in rows], ["sub-ratB"])
        # Run again, it writes nothing.
        before = bids_test.snapshot(ds)
        code, stdout, _ = run("--bids", ds, "--task-list", tasks, "--task", "2")
        self.assertEqual(code, 0)
        self.assertIn("Already in the dataset", stdout)
        after = bids_test.snapshot(ds)
        for name in ("participants.tsv", "participants.json"):
            before.pop(name), after.pop(name)
        self.assertEqual(after, before)

    def test_a_task_without_its_study(self):
        gone = self.path("gone")
        one = self.write_list([self.study("a")])
        cases = [
            # list lines, N, exit status, message
            ([self.path("a")], "2", 2, "line 2 is past the end of the task list %s (1 study)"
             % one),
            ([], "1", 2, "the task list %s lists no studies" % one),
            ([self.path("a"), ""], "2", 2, "line 2 of the task list %s is empty" % one),
            ([gone], "1", 1, "palomir-convert: no study folder " + gone),
        ]
        for lines, n, status, message in cases:
            with self.subTest(lines=lines, n=n):
                tasks = self.write_list(lines)
                code, stdout, stderr = run("--bids", self.path("ds"), "--task-list", tasks,
                                           "--task", n)
                self.assertEqual((code, stdout), (status, ""))
                self.assertIn(message, stderr)

    def test_a_task_list_is_a_bounded_regular_file_of_paths(self):
        """Read as the BIDS map is: no device, FIFO or folder, a size bound, no NUL in a line;
        a byte-order mark before the first line is no part of its path."""
        study = self.study("a", "ratA")
        fifo = self.path("fifo")
        os.mkfifo(fifo)
        large = self.path("large")
        with open(large, "wb") as f:
            f.truncate((64 << 20) + 1)  # sparse: nothing is written
        nul = self.path("nul")
        with open(nul, "wb") as f:
            f.write(study.encode() + b"\n\0\0\0\n")
        cases = [
            # the list, N, exit status, the message
            ("/dev/zero", "1", 2, 'Cannot open "/dev/zero": it is a device, not a regular file'),
            (fifo, "1", 2, 'Cannot open "%s": it is a FIFO, not a regular file' % fifo),
            (self.tmp, "1", 2, 'Cannot open "%s": it is a folder, not a regular file' % self.tmp),
            (large, "1", 2, 'Cannot read "%s": the file is larger than 64 MiB' % large),
            (self.path("none"), "1", 2, 'Cannot open "%s": No such file' % self.path("none")),
            (nul, "2", 2, "line 2 of the task list %s holds a NUL byte" % nul),
        ]
        for tasks, n, status, message in cases:
            with self.subTest(tasks):
                code, stdout, stderr = run("--bids", self.path("ds"), "--task-list", tasks,
                                           "--task", n, timeout=20)
                self.assertEqual((code, stdout), (status, ""))
                self.assertIn(message, stderr)
                self.assertFalse(os.path.exists(self.path("ds")))
        code, stdout, stderr = run("--bids", self.path("ds"), "--task-list", nul, "--task", "1")
        self.assertEqual((code, stderr), (0, ""))
        bom = self.path("bom")
        with open(bom, "wb") as f:
            f.write(b"\xef\xbb\xbf" + study.encode() + b"\r\n")
        code, again, stderr = run("--bids", self.path("ds"), "--task-list", bom, "--task", "1")
        self.assertEqual((code, stderr), (0, ""))
        self.assertIn("Already in the dataset (2):", again)


class Parallel(TempCase):
    def shell(self, command):
        return subprocess.run(["bash", "-c", command], capture_output=True, text=True,
                              cwd=self.tmp, env=dict(os.environ, PATH=os.path.dirname(CONVERT)
                                                     + os.pathsep + os.environ["PATH"]))

    def test_the_archive_through_gnu_parallel_then_the_failed_job_again(self):
        archive = self.path("archive")
        studies = archive_fixture.make_archive(archive)
        # The README's commands, as written there.
        r = self.shell("palomir-convert --list --studies archive "
                       "| parallel -j8 --joblog convert.log palomir-convert --bids bids {}")
        self.assertEqual(r.returncode, 1, r.stderr)  # one job failed
        self.assertIn("palomir-convert: the subject file of " + studies[-1], r.stderr)
        r = self.shell("palomir-convert --bids-index bids")
        self.assertEqual(r.returncode, 0, r.stderr)
        dataset = self.path("bids")
        for _, _, _, sub, ses in archive_fixture.GOOD:
            self.assertTrue(os.path.isdir(os.path.join(dataset, sub, ses, "anat")), sub + ses)
        rows = bids_test.read_tsv(os.path.join(dataset, "participants.tsv"))
        self.assertEqual([r["participant_id"] for r in rows],
                         ["sub-mouse03", "sub-rat01", "sub-rat02"])
        self.assertEqual(bids_test.validate(dataset)[0], {})
        # The job log names the failed study; mended, --retry-failed runs that job alone.
        with open(self.path("convert.log")) as f:
            failed = [line.split("\t")[-1].strip() for line in f.readlines()[1:]
                      if line.split("\t")[6] != "0"]
        self.assertEqual(failed, ["palomir-convert --bids bids " + studies[-1].replace(" ", "\\ ")])
        archive_fixture.mend(archive)
        before = bids_test.snapshot(dataset)
        r = self.shell("parallel --retry-failed --joblog convert.log")
        self.assertEqual(r.returncode, 0, r.stderr)
        after = bids_test.snapshot(dataset)
        added = sorted(k for k in after if k not in before)
        self.assertTrue(added and all(k.startswith("sub-rat04") for k in added), added)
        self.assertEqual(bids_test.validate(dataset)[0], {})

    def test_many_tasks_at_once_into_one_dataset_lose_no_row(self):
        # 90 animals, a third of them scanned twice: sessions of one subject land at once too.
        archive = self.path("many")
        expected = {}
        for n in range(120):
            subject, session = "rat%d" % (n % 90), "s%d" % (n // 90 + 1)
            s = bids_test.Study(os.path.join(archive, "%s_%s" % (subject, session)), subject,
                                session, sex="MALE" if n % 2 else "FEMALE", weight=0.3)
            s.scan(1, "Bruker:RARE", "T2_RARE")
            expected.setdefault("sub-" + subject, []).append("ses-" + session)
        for attempt in range(3):
            with self.subTest(attempt=attempt):
                dataset = self.path("bids%d" % attempt)
                r = self.shell("palomir-convert --list --studies many | parallel -j8 "
                               "palomir-convert --bids bids%d {}" % attempt)
                self.assertEqual(r.returncode, 0, r.stderr)
                tables = {n: bids_test.read_text(os.path.join(dataset, n))
                          for n in ("participants.tsv", "participants.json")}
                rows = bids_test.read_tsv(os.path.join(dataset, "participants.tsv"))
                self.assertEqual(sorted(r["participant_id"] for r in rows), sorted(expected))
                for sub, sessions in expected.items():
                    for ses in sessions:
                        scans = bids_test.read_tsv(os.path.join(
                            dataset, sub, ses, "%s_%s_scans.tsv" % (sub, ses)))
                        self.assertEqual(len(scans), 1, sub + ses)
                # What the tasks left is what a rebuild of the whole dataset makes.
                r = self.shell("palomir-convert --bids-index bids%d" % attempt)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual({n: bids_test.read_text(os.path.join(dataset, n))
                                  for n in tables}, tables)


if __name__ == "__main__":
    CONVERT, VALIDATOR = sys.argv[1:3]
    bids_test.VALIDATOR = VALIDATOR
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:])
