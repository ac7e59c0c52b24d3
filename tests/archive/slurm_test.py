#!/usr/bin/env python3
"""scripts/slurm/convert-archive.sh on a real one-node Slurm cluster (Debian's slurm-wlm and
munge), started by the test in a temporary folder and stopped again, daemon by daemon.

Usage: slurm_test.py PATH-TO-palomir-convert PATH-TO-bids-validator PATH-TO-convert-archive.sh
                     [unittest options]

Runs as root (CI does): slurmctld and slurmd as root (SlurmUser=root), munged as the munge user.
The archive is the fixture of archive_fixture.py: four good studies and one whose subject file
does not read; its task fails, the final job names it, and after the study is mended the
resubmission the final job prints adds its session alone. Before it, an archive whose listing
leaves a study out submits nothing; while it is held in the queue, a second archive is submitted
into the same dataset in a job folder of its own.
"""

import os
import pwd
import signal
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import archive_fixture
from archive_fixture import bids_test

CONVERT = VALIDATOR = JOB_SCRIPT = None  # set from argv


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(what, check, seconds):
    """Polls check() until it is true; fails the test after the deadline."""
    deadline = time.monotonic() + seconds
    while not check():
        if time.monotonic() > deadline:
            raise AssertionError("gave up waiting for " + what)
        time.sleep(0.2)


class OneNodeCluster:
    """munged, slurmctld and slurmd in a folder of their own; stop() ends each by its pid."""

    def __init__(self, folder):
        self.folder = folder
        self.daemons = []  # (name, Popen)
        self.env = dict(os.environ, SLURM_CONF=os.path.join(folder, "slurm.conf"))

    def start(self):
        os.chmod(self.folder, 0o755)
        munge = pwd.getpwnam("munge")
        mdir = os.path.join(self.folder, "munge")
        os.mkdir(mdir)
        os.chown(mdir, munge.pw_uid, munge.pw_gid)
        os.chmod(mdir, 0o755)  # clients must reach the socket
        # A key of its own: the machine's key (if any) is left alone.
        key = os.path.join(mdir, "munge.key")
        subprocess.run(["mungekey", "--create", "--keyfile", key], check=True,
                       capture_output=True)
        os.chown(key, munge.pw_uid, munge.pw_gid)
        os.chmod(key, 0o600)
        self.socket = os.path.join(mdir, "munge.socket")
        self.spawn("munged", ["munged", "--foreground", "--socket", self.socket, "--key-file", key,
                              "--pid-file", os.path.join(mdir, "munged.pid"),
                              "--log-file", os.path.join(mdir, "munged.log"),
                              "--seed-file", os.path.join(mdir, "munged.seed")],
                   user=munge.pw_uid, group=munge.pw_gid, extra_groups=[])
        wait_for("munged's socket", lambda: self.running() and os.path.exists(self.socket), 10)

        host = socket.gethostname().split(".")[0]
        cpus = min(4, os.cpu_count() or 1)
        with open("/proc/meminfo") as f:
            total_mib = int(f.readline().split()[1]) // 1024
        memory = min(4096, total_mib // 2)
        f = self.folder
        conf = "\n".join([
            "ClusterName=palomirtest",
            "SlurmctldHost=%s(127.0.0.1)" % host,
            "SlurmUser=root",
            "SlurmctldPort=%d" % free_port(),
            "SlurmdPort=%d" % free_port(),
            "AuthType=auth/munge",
            "CredType=cred/munge",
            "AuthInfo=socket=" + self.socket,
            "StateSaveLocation=%s/state" % f,
            "SlurmdSpoolDir=%s/spool" % f,
            "SlurmctldPidFile=%s/slurmctld.pid" % f,
            "SlurmdPidFile=%s/slurmd.pid" % f,
            "SlurmctldLogFile=%s/slurmctld.log" % f,
            "SlurmdLogFile=%s/slurmd.log" % f,
            "ProctrackType=proctrack/linuxproc",
            "TaskPlugin=task/none",
            "SelectType=select/cons_tres",
            "SelectTypeParameters=CR_Core_Memory",
            "JobAcctGatherType=jobacct_gather/none",
            "AccountingStorageType=accounting_storage/none",
            "MpiDefault=none",
            "ReturnToService=2",
            # Dependent jobs start soon after their array ends, not at the next minute.
            "SchedulerType=sched/builtin",
            "SchedulerParameters=sched_interval=1",
            "NodeName=%s NodeAddr=127.0.0.1 CPUs=%d RealMemory=%d State=UNKNOWN"
            % (host, cpus, memory),
            "PartitionName=test Nodes=%s Default=YES MaxTime=INFINITE State=UP" % host,
            "",
        ])
        os.mkdir(os.path.join(f, "state"))
        os.mkdir(os.path.join(f, "spool"))
        with open(self.env["SLURM_CONF"], "w") as out:
            out.write(conf)
        self.spawn("slurmctld", ["slurmctld", "-D", "-i"])
        self.spawn("slurmd", ["slurmd", "-D"])
        wait_for("the node to be idle", lambda: self.running() and (self.slurm(
            "sinfo", "-h", "-o", "%T") or "").strip() == "idle", 30)

    def running(self):
        """True while every daemon runs; fails the test as soon as one has ended."""
        for name, p in self.daemons:
            if p.poll() is not None:
                raise AssertionError("%s ended (status %d)" % (name, p.returncode))
        return True

    def spawn(self, name, argv, **how):
        log = open(os.path.join(self.folder, name + ".out"), "wb")
        with log:
            self.daemons.append((name, subprocess.Popen(argv, env=self.env, stdout=log,
                                                        stderr=subprocess.STDOUT, **how)))
        if self.daemons[-1][1].poll() is not None:
            raise AssertionError(name + " did not start: " + self.log(name))

    def slurm(self, *argv):
        """A client command's output; None when it failed (the controller not answering)."""
        r = subprocess.run(list(argv), env=self.env, capture_output=True, text=True)
        return r.stdout if r.returncode == 0 else None

    def log(self, name):
        for path in (name + ".log", name + ".out", "munge/" + name + ".log"):
            try:
                with open(os.path.join(self.folder, path), errors="replace") as f:
                    return f.read()[-3000:]
            except OSError:
                pass
        return ""

    def stop(self):
        """Every daemon started, newest first, by its pid: SIGTERM, then SIGKILL after 10 s."""
        # Jobs still running (a test that failed or was stopped) end first, with their steps.
        if any(name == "slurmctld" and p.poll() is None for name, p in self.daemons):
            subprocess.run(["scancel", "--full", "--user", "root"], env=self.env,
                           capture_output=True, timeout=10)
            deadline = time.monotonic() + 5
            while self.slurm("squeue", "-h") not in ("", None) and time.monotonic() < deadline:
                time.sleep(0.2)
        for name, p in reversed(self.daemons):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        self.daemons.clear()


class SlurmArchive(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="palomir-slurm-")
        os.chmod(self.tmp, 0o755)  # munged, not root, must reach its own folder inside
        self.cluster = OneNodeCluster(os.path.join(self.tmp, "cluster"))
        os.mkdir(self.cluster.folder)

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def start(self, argv):
        """Runs the job script (or the resubmission it printed): its job folder, its two job
        ids and its final job's log."""
        r = subprocess.run(argv, env=self.cluster.env, capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        ids = re.findall(r"^(?:array|index) job (\d+)", r.stdout, re.M)
        self.assertEqual(len(ids), 2, r.stdout)
        folder = re.search(r"^job folder (\S+):", r.stdout, re.M).group(1)
        index_log = re.search(r"in (\S+/index-\d+\.log)", r.stdout).group(1)
        self.assertTrue(index_log.startswith(folder + "/logs/"), r.stdout)
        return folder, ids, index_log

    def finish(self, ids, index_log):
        """Waits for the jobs; the final job's log."""
        wait_for("the jobs", lambda: self.cluster.running() and self.cluster.slurm(
            "squeue", "-h", "-j", ",".join(ids)) == "", 40)
        wait_for("the index log", lambda: os.path.exists(index_log), 5)
        with open(index_log) as f:
            return f.read()

    def submit(self, argv):
        """Runs the job script and waits for its two jobs."""
        folder, ids, index_log = self.start(argv)
        return folder, ids, self.finish(ids, index_log)

    def test_the_archive_as_a_job_array_then_the_failed_task_resubmitted(self):
        self.assertEqual(os.geteuid(), 0, "the one-node cluster runs as root, as in CI")
        started = time.monotonic()
        try:
            self.cluster.start()
            self.run_archive()
        except BaseException:
            for name in ("slurmctld", "slurmd", "munged"):
                sys.stderr.write("---- %s\n%s\n" % (name, self.cluster.log(name)))
            raise
        finally:
            self.cluster.stop()
        sys.stderr.write("one-node Slurm test: %.1f s\n" % (time.monotonic() - started))

    def run_archive(self):
        archive, dataset = os.path.join(self.tmp, "archive"), os.path.join(self.tmp, "bids")
        studies = archive_fixture.make_archive(archive)
        broken = studies.index(os.path.join(archive, archive_fixture.BROKEN[0])) + 1
        script = ["bash", JOB_SCRIPT, "--convert", CONVERT, "--validator", VALIDATOR,
                  "--max-running", "3", "--mem", "64M"]

        # A listing that leaves a study out (here one below the walk's depth bound) submits
        # nothing, and leaves no job folder.
        partial = os.path.join(self.tmp, "partial")
        archive_fixture.study(partial, "shallow", "rat07", "baseline")
        archive_fixture.study(partial, "/".join("d%d" % i for i in range(12)), "rat08", "baseline")
        r = subprocess.run(script + [partial, dataset], env=self.cluster.env,
                           capture_output=True, text=True)
        self.assertEqual((r.returncode, r.stdout), (1, ""), r.stderr)
        self.assertIn("the listing stops 10 levels down", r.stderr)
        self.assertIn("nothing submitted", r.stderr)
        self.assertEqual(self.cluster.slurm("squeue", "-h"), "")
        self.assertEqual(os.listdir(dataset + ".jobs"), [])

        # The first submission is held in the queue while a second archive is submitted into
        # the same dataset: each has its own job folder, task list and statuses.
        first, ids, first_log = self.start(script + ["--sbatch-option", "--hold", archive,
                                                      dataset])
        second_archive = os.path.join(self.tmp, "archive2")
        other = archive_fixture.study(second_archive, "2026/rat05", "rat05", "baseline").root
        second, _, log = self.submit(script + [second_archive, dataset])
        self.assertNotEqual(first, second)
        self.assertEqual(os.path.dirname(first), dataset + ".jobs")
        self.assertEqual(os.path.dirname(second), dataset + ".jobs")
        for folder, listed in ((first, studies), (second, [other])):
            with open(os.path.join(folder, "tasks.txt")) as f:
                self.assertEqual(f.read().splitlines(), listed)
        self.assertIn("All 1 tasks converted their study.", log)
        self.assertTrue(os.path.isdir(os.path.join(dataset, "sub-rat05", "ses-baseline", "anat")))
        self.assertIsNotNone(self.cluster.slurm("scontrol", "release", ",".join(ids)))
        log = self.finish(ids, first_log)
        array_state = self.cluster.slurm("scontrol", "show", "job", ids[0])

        # Every good study is in the dataset, the tables list every subject converted.
        for _, _, _, sub, ses in archive_fixture.GOOD:
            self.assertTrue(os.path.isdir(os.path.join(dataset, sub, ses, "anat")), sub + ses)
        self.assertFalse(os.path.exists(os.path.join(dataset, "sub-rat04")))
        rows = bids_test.read_tsv(os.path.join(dataset, "participants.tsv"))
        self.assertEqual([r["participant_id"] for r in rows],
                         ["sub-mouse03", "sub-rat01", "sub-rat02", "sub-rat05"])
        # The final job names the failed task with its study, and how to resubmit it.
        self.assertIn("FAILED task %d (exit 1): %s;" % (broken, studies[broken - 1]), log)
        self.assertEqual(log.count("FAILED"), 1, log)
        self.assertIn("bids-validator 1.15.0", log)
        self.assertIn("ExitCode=1:0", array_state)  # Slurm saw the failed task too
        errors, _ = bids_test.validate(dataset)
        self.assertEqual(errors, {})
        resubmit = log.split("resubmit exactly those:\n", 1)[1].splitlines()[0]
        self.assertIn("--tasks %d " % broken, resubmit)
        self.assertIn("--submission %s " % first, resubmit)
        # The printed line repeats the submission's own sbatch options; the hold was the test's.
        resubmit = resubmit.replace(" --sbatch-option --hold", "")

        # Mended, the resubmitted task adds the missing session and nothing else, in the first
        # submission's own job folder.
        archive_fixture.mend(archive)
        before = bids_test.snapshot(dataset)
        folder, _, log = self.submit(["bash", "-c", resubmit])
        self.assertEqual(folder, first)
        self.assertEqual(sorted(os.listdir(dataset + ".jobs")),
                         sorted(os.path.basename(f) for f in (first, second)))
        self.assertIn("All 5 tasks converted their study.", log)
        after = bids_test.snapshot(dataset)
        replaced = {"participants.tsv", "participants.json"}
        self.assertEqual({k: v for k, v in after.items() if k in before and k not in replaced},
                         {k: v for k, v in before.items() if k not in replaced})
        added = sorted(k for k in after if k not in before)
        self.assertTrue(added and all(k.startswith("sub-rat04") for k in added), added)
        self.assertIn("sub-rat04/ses-baseline/anat", added)
        rows = bids_test.read_tsv(os.path.join(dataset, "participants.tsv"))
        self.assertIn("sub-rat04", [r["participant_id"] for r in rows])
        self.assertEqual(bids_test.validate(dataset)[0], {})


def end_on_sigterm(signum, frame):
    raise SystemExit(128 + signum)  # so that the daemons are stopped on the way out


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, end_on_sigterm)
    CONVERT, VALIDATOR, JOB_SCRIPT = sys.argv[1:4]
    bids_test.VALIDATOR = VALIDATOR
    unittest.main(argv=[sys.argv[0]] + sys.argv[4:])
